/*
 * Stacks a progress bar over a row that holds the status line, and passes calls on to these two
 * widgets. The block keeps no progress or text of its own. A slide started through bar() is ended
 * with set_moving(false), not by set_progress() or reset().
 */
#include "ui/progress_block.h"

#include "ui/elided_line.h"
#include "ui/flat_bar.h"
#include "ui/ui_common.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace fendrel::ui {

ProgressBlock::ProgressBlock(const QString& status, QWidget* parent) : QWidget(parent) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(14, 10, 14, 0);
  stack->setSpacing(4);
  bar_ = new FlatBar(this);
  bar_->setObjectName(QStringLiteral("progress"));
  stack->addWidget(bar_);

  status_ = new ElidedLine(this);
  status_->setObjectName(QStringLiteral("status"));
  status_->setFont(ui_font(9));
  set_text_color(status_, MUTED);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_->set_text(status);
  status_row_ = new QHBoxLayout;
  status_row_->setContentsMargins(0, 0, 0, 0);
  status_row_->setSpacing(12);
  status_row_->addWidget(status_, 1);
  stack->addLayout(status_row_);
}

void ProgressBlock::set_progress(int done, int total) {
  // The maximum goes first because the clamp reads it: 7 of 5 shows 5, and 0 of 0 becomes 0 of 1,
  // an empty bar. Unclamped, QProgressBar would ignore a value outside its range.
  bar_->setMaximum(std::max(1, total));
  bar_->setValue(std::clamp(done, 0, bar_->maximum()));
}

void ProgressBlock::reset() {
  bar_->setMaximum(100);
  bar_->setValue(0);
}

void ProgressBlock::set_status(const QString& text, const QString& tail) {
  status_->set_text(text, tail);
}

void ProgressBlock::set_status_color(const QString& color) {
  set_text_color(status_, color);
}

QString ProgressBlock::status() const {
  // The label's own text() may be the shortened one.
  return status_->full_text();
}

void ProgressBlock::add_beside_status(QWidget* widget) {
  status_row_->addWidget(widget);
}

}  // namespace fendrel::ui
