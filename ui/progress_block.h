// The progress block of a window: a flat bar (maximum 100, value 0 at first)
// over a status line, with room at the right of that line for a small widget
// such as a link. The status line takes the width it is given and may shorten
// a long trailing part (a folder) in the middle; the whole text stays its
// `status()`, the whole part its tooltip. UI thread only.
#pragma once

#include <QString>
#include <QWidget>

class QHBoxLayout;

namespace fendrel::ui {

class ElidedLine;
class FlatBar;

class ProgressBlock : public QWidget {
 public:
  // Margins of 14 pixels at the sides and 10 above, none below; a window
  // that wants air below sets the layout's margins itself.
  explicit ProgressBlock(const QString& status, QWidget* parent = nullptr);

  // Maximum becomes max(1, total), value `done` (clamped into 0..maximum).
  void set_progress(int done, int total);
  // Maximum 100, value 0.
  void reset();
  // `tail`, when `text` ends with it, is the part that may be shortened.
  void set_status(const QString& text, const QString& tail = {});
  // The status line's colour.
  void set_status_color(const QString& color);
  QString status() const;

  FlatBar* bar() const { return bar_; }
  ElidedLine* status_line() const { return status_; }
  // Places `widget` at the right end of the status line, 12 pixels after it.
  void add_beside_status(QWidget* widget);

 private:
  FlatBar* bar_ = nullptr;
  ElidedLine* status_ = nullptr;
  QHBoxLayout* status_row_ = nullptr;
};

}  // namespace fendrel::ui
