#include "ui/ui_common.h"

#include "ui/ui_kit.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <utility>
#include <vector>

namespace fendrel::ui {

namespace {

using detail_kit::append_block;

QLabel* text_label(QWidget* parent, const QString& text, const QFont& font, const QString& color) {
  auto* label = new QLabel(text, parent);
  label->setFont(font);
  set_text_color(label, color);
  return label;
}

// A plain block in one colour with an optional 1-pixel border, painted by
// hand: cheaper than a style sheet, which would restyle every child.
class Panel : public QFrame {
 public:
  Panel(QWidget* parent, QColor fill, QColor border)
      : QFrame(parent), fill_(fill), border_(border) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), fill_);
    if (border_.isValid()) {
      painter.setPen(border_);
      painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
  }

 private:
  QColor fill_;
  QColor border_;
};

// Wrapped text whose height for a width is worked out once per width. The
// layouts ask the same question many times while a window is first laid out,
// and a selectable label answers each by laying out a whole text document
// twice. The answers are kept while everything they depend on stays the same.
class WrappedLabel : public QLabel {
 public:
  using QLabel::QLabel;

  int heightForWidth(int width) const override {
    Shape now{text(),   font(),   contentsMargins(), minimumSize(),
              margin(), indent(), alignment(),       wordWrap()};
    if (!(now == shape_)) {
      shape_ = std::move(now);
      heights_.clear();
    }
    for (const auto& [w, h] : heights_)
      if (w == width) return h;
    const int height = QLabel::heightForWidth(width);
    if (heights_.size() >= 4) heights_.erase(heights_.begin());
    heights_.emplace_back(width, height);
    return height;
  }

 private:
  struct Shape {
    QString text;
    QFont font;
    QMargins contents;
    QSize minimum;
    int margin = -1;
    int indent = -1;
    Qt::Alignment alignment;
    bool wrap = false;
    bool operator==(const Shape&) const = default;
  };
  mutable Shape shape_;
  mutable std::vector<std::pair<int, int>> heights_;
};

}  // namespace

QLabel* label(QWidget* parent, const QString& text, int size, bool bold, const QString& color) {
  return text_label(parent, text, ui_font(size, bold), color);
}

QFrame* bordered_box(QWidget* parent, const QString& fill, const QString& border) {
  return new Panel(parent, QColor(fill), QColor(border));
}

QFrame* notice(QWidget* parent, std::string_view kind, const QString& text,
               const QString& action_text, const QString& action_url) {
  const NoticeColors colors = notice_colors(kind);
  auto* strip = new Panel(parent, QColor(colors.background), QColor());
  strip->setObjectName(QStringLiteral("notice"));
  strip->setProperty("kind", qtext(kind));
  auto* stack = new QVBoxLayout(strip);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  auto* row = new QHBoxLayout;
  row->setContentsMargins(14, 8, 14, 8);
  row->setSpacing(12);
  auto* label = new WrappedLabel(text, strip);
  label->setFont(ui_font(9));
  set_text_color(label, colors.text);
  label->setObjectName(QStringLiteral("noticeText"));
  label->setWordWrap(true);
  label->setMaximumWidth(620);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Selectable with the pointer, but no stop for Tab: a screen reader reads
  // the strip where it stands, and its link, if any, takes the focus.
  label->setFocusPolicy(Qt::NoFocus);
  // No alignment on the item: an aligned item loses its height-for-width,
  // and the wrapped lines would be cut off.
  row->addWidget(label, 1);
  row->addStretch(0);
  if (!action_text.isEmpty() && !action_url.isEmpty()) {
    auto* link = link_label(strip, action_text, action_url, colors.text, colors.background, 9);
    link->setObjectName(QStringLiteral("noticeLink"));
    row->addWidget(link, 0, Qt::AlignRight | Qt::AlignVCenter);
  }
  stack->addLayout(row);
  append_block(parent, strip);
  return strip;
}

QFrame* card(QWidget* parent, const QString& title) {
  auto* outer = new QWidget(parent);
  auto* margin = new QVBoxLayout(outer);
  margin->setContentsMargins(14, 12, 14, 0);
  margin->setSpacing(0);
  auto* box = new Panel(outer, QColor(CARD), QColor(LINE));
  box->setObjectName(QStringLiteral("card"));
  auto* stack = new QVBoxLayout(box);
  stack->setContentsMargins(1, 1, 1, 1);  // inside the border
  stack->setSpacing(0);
  if (!title.isEmpty()) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(12, 10, 12, 0);
    auto* label = text_label(box, title, ui_font(10, true), INK);
    label->setObjectName(QStringLiteral("cardTitle"));
    row->addWidget(label);
    stack->addLayout(row);
  }
  margin->addWidget(box);
  append_block(parent, outer);
  return box;
}

QPoint _center_point(int screen_width, int screen_height, int width, int height) {
  return {std::max(0, (screen_width - width) / 2), std::max(0, (screen_height - height) / 3)};
}

Placement _fit(const QRect& area, const QSize& designed, const QSize& frame) {
  const QSize size(std::max(1, std::min(designed.width(), area.width() - frame.width())),
                   std::max(1, std::min(designed.height(), area.height() - frame.height())));
  const QSize outer = size + frame;
  return {
      area.topLeft() + _center_point(area.width(), area.height(), outer.width(), outer.height()),
      size};
}

void center(QWidget* window, int width, int height) {
  if (!window) return;
  if (auto* layout = window->layout()) layout->activate();
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) {
    window->resize(width, height);
    return;
  }
  // Before the window is shown its frame is not known: a title bar of the
  // style's height and thin borders stand in for it.
  QSize frame = window->frameGeometry().size() - window->geometry().size();
  if (!window->isVisible() || frame.isEmpty()) {
    const int title = window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
    frame = QSize(2 * 4, title + 2 * 4);
  }
  const Placement at = _fit(screen->availableGeometry(), QSize(width, height), frame);
  if (at.size.width() < window->minimumWidth() || at.size.height() < window->minimumHeight())
    window->setMinimumSize(window->minimumSize().boundedTo(at.size));
  window->resize(at.size);
  window->move(at.frame_corner);
}

}  // namespace fendrel::ui
