// The progress bar of every window: a flat track with a navy fill, painted
// here rather than by the theme (the theme's gradients go through Qt's image
// threads for every repaint).
//
// Determinate by default. `set_moving(true)` makes it indeterminate: a navy
// block slides to and fro, one step every 12 ms, until `set_moving(false)`,
// which leaves it determinate at 0.
#pragma once

#include <QProgressBar>
#include <QTimer>

namespace fendrel::ui {

class FlatBar : public QProgressBar {
 public:
  explicit FlatBar(QWidget* parent = nullptr);
  void set_moving(bool moving);
  bool moving() const { return timer_.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QTimer timer_;
  int step_ = 0;
};

}  // namespace fendrel::ui
