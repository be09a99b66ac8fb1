// The shop's opening hours, edited: one row per day, Monday first, each
// closed or open from one time to another. UI thread only.
#pragma once

#include "player/schedule.h"

#include <QDialog>

#include <array>

class QCheckBox;
class QTimeEdit;

namespace fendrel::player {

class HoursDialog : public QDialog {
 public:
  HoursDialog(const Week& week, QWidget* parent);

  // The week as the rows show it now.
  Week week() const;

  struct Row {
    QCheckBox* open = nullptr;
    QTimeEdit* from = nullptr;
    QTimeEdit* to = nullptr;
  };
  const std::array<Row, 7>& rows() const { return rows_; }

 private:
  std::array<Row, 7> rows_{};
};

// One line on the week: "Today the shop is open 09:00-18:00.", "Today the
// shop is closed.", or that no hours are set.
QString hours_summary(const Week& week, int weekday);

}  // namespace fendrel::player
