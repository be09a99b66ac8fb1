// The window kit's look: fonts, colours, the Primary and Ghost buttons.
#include "ui/ui_common.h"

#include "base/text.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QStyleOptionSpinBox>

#include <cmath>

namespace fendrel::ui {

namespace {

// The Primary and Ghost buttons, drawn over whatever theme is current.
class ButtonStyleProxy : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;

  static std::optional<ButtonStyle> kind_of(const QWidget* w) {
    if (!w) return std::nullopt;
    const QVariant v = w->property("buttonStyle");
    if (!v.isValid()) return std::nullopt;
    return v.toString() == u"Primary" ? ButtonStyle::Primary : ButtonStyle::Ghost;
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto kind = kind_of(widget);
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (element != CE_PushButton || !kind || !button) {
      QProxyStyle::drawControl(element, option, painter, widget);
      return;
    }
    const bool enabled = option->state & State_Enabled;
    const bool active = enabled && (option->state & (State_MouseOver | State_Sunken | State_On));
    QColor fill, text, border;
    if (*kind == ButtonStyle::Primary) {
      fill = QColor(!enabled ? PRIMARY_DISABLED : active ? NAVY_DARK : NAVY);
      text = QColor(enabled ? "#FFFFFF" : "#F1F4F8");
    } else {
      fill = QColor(active ? GHOST_ACTIVE : CARD);
      text = QColor(enabled ? NAVY : PRIMARY_DISABLED);
      border = QColor(enabled ? "#C9D1DC" : LINE);
    }
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(border.isValid() ? QPen(border, 1) : QPen(Qt::NoPen));
    painter->setBrush(fill);
    painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    // A dotted ring inside the edge shows keyboard focus: navy on Ghost, white
    // on Primary, whose navy fill would hide a navy ring.
    if ((option->state & State_HasFocus) && (option->state & State_KeyboardFocusChange)) {
      painter->setPen(
          QPen(QColor(*kind == ButtonStyle::Primary ? "#FFFFFF" : NAVY), 1, Qt::DotLine));
      painter->setBrush(Qt::NoBrush);
      painter->drawRoundedRect(QRectF(option->rect).adjusted(2.5, 2.5, -2.5, -2.5), 3, 3);
    }
    painter->setPen(text);
    painter->drawText(option->rect, Qt::AlignCenter | Qt::TextShowMnemonic, button->text);
    painter->restore();
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget) const override {
    const auto kind = kind_of(widget);
    if (type != CT_PushButton || !kind)
      return QProxyStyle::sizeFromContents(type, option, contents, widget);
    // Padding 14 x 7 without a border (Primary), 12 x 6 inside a 1-pixel border (Ghost).
    const QSize pad = *kind == ButtonStyle::Primary ? QSize(14, 7) : QSize(13, 7);
    return {contents.width() + 2 * pad.width(), contents.height() + 2 * pad.height()};
  }

  // Text fields and spin boxes at 125 % or 150 % under the Windows theme: the
  // theme draws their frames with lines one device pixel wide, and at a
  // scale between whole numbers some of those lines fall between pixels and
  // vanish, so a field loses its edges. There the frame is drawn here, as
  // filled rectangles that always cover a pixel, in the Windows 10 colours
  // of an edit box; at 100 % and 200 % the theme's own frame stays.
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    const auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option);
    if (element == PE_PanelLineEdit && frame && _theme_lines_vanish(painter)) {
      painter->fillRect(option->rect, option->palette.brush(QPalette::Base));
      if (frame->lineWidth > 0) _field_frame(option, painter);
      return;
    }
    if (element == PE_FrameLineEdit && _theme_lines_vanish(painter)) {
      _field_frame(option, painter);
      return;
    }
    QProxyStyle::drawPrimitive(element, option, painter, widget);
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    const auto* spin = qstyleoption_cast<const QStyleOptionSpinBox*>(option);
    if (control == CC_SpinBox && spin && spin->frame && _theme_lines_vanish(painter)) {
      QStyleOptionSpinBox unframed = *spin;
      unframed.frame = false;
      painter->fillRect(option->rect, option->palette.brush(QPalette::Base));
      QProxyStyle::drawComplexControl(control, &unframed, painter, widget);
      _field_frame(option, painter);
      return;
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
  }

  // Masked entries show a bullet for every character, whatever the theme's own choice.
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return 0x2022;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }

 private:
  bool _theme_lines_vanish(const QPainter* painter) const {
    if (!painter || !painter->device() || !baseStyle()) return false;
    const qreal ratio = painter->device()->devicePixelRatioF();
    return ratio != std::floor(ratio) &&
           baseStyle()->name().compare(u"windowsvista", Qt::CaseInsensitive) == 0;
  }

  static void _field_frame(const QStyleOption* option, QPainter* painter) {
    const QStyle::State state = option->state;
    const QColor color(!(state & State_Enabled)    ? "#CCCCCC"
                       : (state & State_HasFocus)  ? "#0078D7"
                       : (state & State_MouseOver) ? "#171717"
                                                   : "#7A7A7A");
    const QRect r = option->rect;
    painter->fillRect(QRect(r.left(), r.top(), r.width(), 1), color);
    painter->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), color);
    painter->fillRect(QRect(r.left(), r.top(), 1, r.height()), color);
    painter->fillRect(QRect(r.right(), r.top(), 1, r.height()), color);
  }
};

}  // namespace

NoticeColors notice_colors(std::string_view kind) {
  if (kind == "ok") return {"#DCFCE7", "#166534"};
  if (kind == "warn") return {"#FEF3C7", "#92400E"};
  if (kind == "bad") return {"#FEE2E2", "#991B1B"};
  return {"#E0F2FE", "#075985"};
}

namespace {

// Whether `family` is installed: looked up in the list of installed families,
// which the font database has at hand once it is loaded. hasFamily would first
// run the name through the system's substitution rules (fontconfig), a second
// full pass over its configuration per name asked.
bool installed(const QString& family) {
  static const QStringList all = QFontDatabase::families();
  return all.contains(family, Qt::CaseInsensitive);
}

}  // namespace

QString qtext(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString native_path(const std::filesystem::path& path) {
  return QDir::toNativeSeparators(qtext(text::path_utf8(path)));
}

QString font_family() {
  static const QString family = [] {
    const QString wanted = QStringLiteral("Segoe UI");
    if (installed(wanted)) return wanted;
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  }();
  return family;
}

QFont ui_font(int point_size, bool bold) {
  QFont font(font_family(), point_size);
  font.setBold(bold);
  return font;
}

QFont mono_font(int point_size) {
  static const QString family = [] {
    const QString wanted = QStringLiteral("Consolas");
    if (installed(wanted)) return wanted;
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  }();
  QFont font(family, point_size);
  font.setStyleHint(QFont::Monospace);
  return font;
}

void set_text_color(QWidget* widget, const QString& color) {
  QPalette palette = widget->palette();
  const QColor c(color);
  palette.setColor(QPalette::WindowText, c);
  palette.setColor(QPalette::Text, c);
  palette.setColor(QPalette::ButtonText, c);
  widget->setPalette(palette);
}

void set_background(QWidget* widget, const QString& color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, QColor(color));
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

QStyle* style_buttons(QWidget* root) {
  (void)root;  // the styles hold for the whole application, not one window
  // Qt has no "clam" theme: the current theme stays and draws everything else.
  if (auto* proxy = dynamic_cast<ButtonStyleProxy*>(QApplication::style())) return proxy;
  auto* proxy = new ButtonStyleProxy(QApplication::style()->name());
  QApplication::setStyle(proxy);  // the application owns it
  return proxy;
}

namespace {

// A dotted ring over a list or a text view while it has the keyboard, drawn
// by a child above it that takes no clicks: the theme draws none around
// such views, and a view with nothing in it, or nothing selectable, would
// not show where the keyboard is at all.
class FocusRing : public QWidget {
 public:
  explicit FocusRing(QAbstractScrollArea* area) : QWidget(area), area_(area) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setGeometry(area->rect());
    area->installEventFilter(this);
    raise();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == area_) {
      switch (event->type()) {
        case QEvent::Resize:
          setGeometry(area_->rect());
          raise();
          break;
        case QEvent::FocusIn:
        case QEvent::FocusOut:
          update();
          break;
        default:
          break;
      }
    }
    return QWidget::eventFilter(watched, event);
  }

  void paintEvent(QPaintEvent*) override {
    if (!area_->hasFocus() || !window()->testAttribute(Qt::WA_KeyboardFocusChange)) return;
    QPainter painter(this);
    painter.setPen(QPen(QColor(NAVY), 1, Qt::DotLine));
    painter.drawRect(rect().adjusted(1, 1, -2, -2));
  }

 private:
  QAbstractScrollArea* area_;
};

}  // namespace

void show_focus_ring(QAbstractScrollArea* area) {
  if (area) new FocusRing(area);
}

QPushButton* make_button(const QString& text, ButtonStyle style, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setProperty("buttonStyle", style == ButtonStyle::Primary ? QStringLiteral("Primary")
                                                                   : QStringLiteral("Ghost"));
  button->setCursor(Qt::PointingHandCursor);
  button->setAttribute(Qt::WA_Hover);  // the active colour follows the pointer
  button->setFont(ui_font(9, style == ButtonStyle::Primary));
  if (style == ButtonStyle::Primary) button->setFocusPolicy(Qt::TabFocus);
  return button;
}

}  // namespace fendrel::ui
