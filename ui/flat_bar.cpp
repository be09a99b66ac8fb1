/*
 * Paints a rounded progress bar in one of two modes, chosen by whether the timer runs. While it
 * runs, each tick advances step_ and asks for a repaint; otherwise the fill follows the value and
 * range of QProgressBar.
 */
#include "ui/flat_bar.h"

#include "ui/ui_common.h"

#include <QPainter>

#include <algorithm>
#include <cstdlib>

namespace fendrel::ui {

namespace {

// Steps of the sliding block from one end to the other and back.
constexpr int STEPS_PER_SWEEP = 100;

}  // namespace

FlatBar::FlatBar(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 100);
  setValue(0);
  setTextVisible(false);
  setFixedHeight(12);
  timer_.setInterval(12);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    // Counts 0 to 199 and wraps, so a round trip takes 200 ticks of 12 ms, about 2.4 seconds.
    step_ = (step_ + 1) % (2 * STEPS_PER_SWEEP);
    update();
  });
}

void FlatBar::set_moving(bool moving) {
  if (moving) {
    setRange(0, 0);
    step_ = 0;
    timer_.start();
  } else {
    timer_.stop();
    setRange(0, 100);
    setValue(0);
  }
  update();
}

void FlatBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Half a pixel inwards, so the 1-pixel outline falls on whole pixels and is not cut off at the
  // edge.
  const QRectF track = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  const qreal radius = track.height() / 2;
  painter.setPen(QPen(QColor(LINE), 1));
  painter.setBrush(QColor("#E9EDF3"));
  painter.drawRoundedRect(track, radius, radius);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(NAVY));
  if (timer_.isActive()) {
    // A block a quarter of the track wide, going to and fro.
    const qreal block = std::max(track.height(), track.width() / 4);
    // Rises, then falls: step 0 gives 0, 100 gives 100, 150 gives 50 and 199 gives 1.
    const int position = STEPS_PER_SWEEP - std::abs(step_ - STEPS_PER_SWEEP);
    const qreal x = track.left() + (track.width() - block) * position / STEPS_PER_SWEEP;
    painter.drawRoundedRect(QRectF(x, track.top(), block, track.height()), radius, radius);
    return;
  }
  const int span = maximum() - minimum();
  if (span <= 0 || value() <= minimum()) return;
  const qreal share = qreal(value() - minimum()) / span;
  QRectF fill = track;
  // Never narrower than high, so the ends stay round.
  fill.setWidth(std::max(track.height(), track.width() * share));
  painter.drawRoundedRect(fill, radius, radius);
}

}  // namespace fendrel::ui
