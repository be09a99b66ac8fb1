// The rating row of the Shop music window: "Selected track:" with Good, Not
// good and "Report a problem...", and at the right the hint that a
// double-click plays a row on its original site. What the buttons do is the
// window's. UI thread only.
#pragma once

#include <QWidget>

class QPushButton;

namespace fendrel::shopmusic {

class RatingRow : public QWidget {
 public:
  explicit RatingRow(QWidget* parent);

  QPushButton* good_button() const { return good_; }
  QPushButton* bad_button() const { return bad_; }
  QPushButton* report_button() const { return report_; }

 private:
  QPushButton* good_ = nullptr;
  QPushButton* bad_ = nullptr;
  QPushButton* report_ = nullptr;
};

}  // namespace fendrel::shopmusic
