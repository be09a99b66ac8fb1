// The preset card of the Shop music window, "1. Choose the kind of music":
// the box of presets with Find music and Stop beside it, and under them the
// note on the chosen preset. UI thread only.
#pragma once

#include "shopmusic/shopmusic.h"

#include <QWidget>

#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace fendrel::shopmusic {

class PresetCard : public QWidget {
 public:
  explicit PresetCard(QWidget* parent);

  // One entry per preset, in order; a preset not made for the business is
  // marked "(general)".
  void set_presets(const std::vector<Preset>& presets);
  // The note on `preset`: its description and about how many tracks it finds.
  void describe(const Preset& preset);

  QComboBox* presets() const { return combo_; }
  QLabel* note() const { return note_; }
  QPushButton* find_button() const { return find_btn_; }
  QPushButton* stop_button() const { return stop_btn_; }

 private:
  QComboBox* combo_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* find_btn_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
};

}  // namespace fendrel::shopmusic
