// The "What to collect" card of the main window: topic, search words, the five
// counts and the fonts choice. It only shows and reports values; saving them
// is the application's job.
//
// The count boxes step from 0 to 40 but, like a plain entry, accept whatever
// is typed; `count` reads the typed text leniently (whole part of a number,
// 0 for anything else) and the settings store then applies its own range.
#pragma once

#include "config/config_manager.h"

#include <QAbstractSpinBox>
#include <QWidget>

#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace fendrel::app {

// The whole part of a typed number; 0 for empty or non-numeric text.
long long _parse_count(const QString& text);

class CountBox : public QAbstractSpinBox {
 public:
  explicit CountBox(QWidget* parent = nullptr);
  using QAbstractSpinBox::lineEdit;  // the typed text is the value
  void set_count(long long value);
  long long count() const;
  void stepBy(int steps) override;

 protected:
  StepEnabled stepEnabled() const override;
};

class InputsCard : public QWidget {
 public:
  explicit InputsCard(QWidget* parent = nullptr);

  // Shows last_topic, last_query, the counts (0 when absent) and want_fonts
  // (ticked when absent).
  void show_settings(const config::Settings& settings);

  QString topic() const;  // as typed
  QString query() const;  // as typed
  std::vector<std::pair<std::string, long long>> counts() const;
  bool want_fonts() const;

  QLineEdit* topic_edit() const { return topic_; }
  QLineEdit* query_edit() const { return query_; }
  CountBox* count_box(const std::string& key) const;
  QCheckBox* fonts_box() const { return fonts_; }

 private:
  QLineEdit* topic_ = nullptr;
  QLineEdit* query_ = nullptr;
  std::vector<std::pair<std::string, CountBox*>> counts_;
  QCheckBox* fonts_ = nullptr;
};

}  // namespace fendrel::app
