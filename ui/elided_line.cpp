/*
 * Keeps the full text and works out the visible string again when the text, the width or the font
 * changes. Each of these ends in fit(), which starts from the stored text, so a label that grows
 * shows more of the tail again.
 */
#include "ui/elided_line.h"

#include <QEvent>
#include <QFontMetrics>

#include <algorithm>

namespace fendrel::ui {

ElidedLine::ElidedLine(QWidget* parent) : QLabel(parent) {
  // The line takes the width it is given; a long text must not widen the window.
  setMinimumWidth(1);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLine::set_text(const QString& text, const QString& tail) {
  text_ = text;
  tail_ = !tail.isEmpty() && text.endsWith(tail) ? tail : QString();
  fit();
}

void ElidedLine::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fit();
}

void ElidedLine::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) fit();
}

void ElidedLine::fit() {
  if (tail_.isEmpty()) {
    setText(text_);
    setToolTip({});
    return;
  }
  const QFontMetrics metrics(font());
  const QString head = text_.left(text_.size() - tail_.size());
  // A label 300 pixels wide with a head of 80 leaves 220 for the tail.
  const int room = std::max(0, contentsRect().width() - metrics.horizontalAdvance(head));
  setText(head + metrics.elidedText(tail_, Qt::ElideMiddle, room));
  setToolTip(tail_);
}

}  // namespace fendrel::ui
