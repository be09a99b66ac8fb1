#include "ui/ui_common.h"

#include "base/text.h"

#include "base/log.h"
#include "config/config_manager.h"
#include "config/version.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QStyleOptionSpinBox>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace fendrel::ui {

namespace {

const log::Logger LOG{"ui_common"};

// Appends `block` as a full-width row of `parent`'s vertical stack.
void append_block(QWidget* parent, QWidget* block) {
  auto* box = qobject_cast<QBoxLayout*>(parent->layout());
  if (!box) {
    box = new QVBoxLayout(parent);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
  }
  box->addWidget(block);
}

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

class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, QString url, QWidget* parent)
      : QLabel(text, parent), url_(std::move(url)) {}

 protected:
  // On press, not on release: a link reacts as soon as it is clicked.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      open_url(url_);
      event->accept();
      return;
    }
    QLabel::mousePressEvent(event);
  }

 private:
  QString url_;
};

QImage subsampled(const QImage& source, int factor) {
  const int w = (source.width() + factor - 1) / factor;
  const int h = (source.height() + factor - 1) / factor;
  QImage out(w, h, QImage::Format_ARGB32);
  if (source.format() == QImage::Format_Indexed8) {
    // A palette image is picked from directly: converting every pixel first
    // costs more than the picking. The 256 possible indices are converted
    // once instead, so each colour is exactly what a conversion would give.
    QImage indices(256, 1, QImage::Format_Indexed8);
    indices.setColorTable(source.colorTable());
    for (int i = 0; i < 256; ++i) indices.scanLine(0)[i] = static_cast<uchar>(i);
    const QImage colors = indices.convertToFormat(QImage::Format_ARGB32);
    const auto* color = reinterpret_cast<const QRgb*>(colors.constScanLine(0));
    for (int y = 0; y < h; ++y) {
      const uchar* in = source.constScanLine(y * factor);
      auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
      for (int x = 0; x < w; ++x) row[x] = color[in[x * factor]];
    }
    return out;
  }
  const QImage src = source.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y * factor));
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < w; ++x) row[x] = in[x * factor];
  }
  return out;
}

int g_disk_reads = 0;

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

QLabel* label(QWidget* parent, const QString& text, int size, bool bold, const QString& color) {
  return text_label(parent, text, ui_font(size, bold), color);
}

QFrame* bordered_box(QWidget* parent, const QString& fill, const QString& border) {
  return new Panel(parent, QColor(fill), QColor(border));
}

QString asset_path(const QString& name) {
  const auto path = config::RESOURCE_DIR() / "assets" / name.toStdU16String();
  return QString::fromStdU16String(path.generic_u16string());
}

std::optional<QImage> load_image(const QString& name, int subsample) {
  // Leaked on purpose: images stay valid for every window until the process
  // ends, and no static destructor can run after the toolkit is gone.
  static auto* cache = new std::map<std::pair<QString, int>, std::optional<QImage>>();
  const auto key = std::make_pair(name, subsample);
  if (auto it = cache->find(key); it != cache->end()) return it->second;

  std::optional<QImage> result;
  const QString path = asset_path(name);
  if (QFile::exists(path)) {
    ++g_disk_reads;
    // Read by the format its suffix names: asked to guess, the reader loads
    // every image plugin to ask each whether it knows the file, and that
    // costs more than decoding the logos themselves.
    QImageReader reader(path, QFileInfo(path).suffix().toLower().toLatin1());
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    if (image.isNull()) {
      LOG.debug("Could not load the image {}: {}", path.toStdString(),
                reader.errorString().toStdString());
    } else {
      result = subsample > 1 ? subsampled(image, subsample) : image;
    }
  }
  cache->emplace(key, result);
  return result;
}

int _image_disk_reads() {
  return g_disk_reads;
}

void apply_icon(QWidget* window) {
  if (!window) return;
#ifdef _WIN32
  const QString ico = asset_path(QStringLiteral("icon.ico"));
  if (QFile::exists(ico)) {
    const QIcon icon(ico);
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
      window->setWindowIcon(icon);
      return;
    }
  }
#endif
  if (auto image = load_image(QStringLiteral("logo.png"), 8))
    window->setWindowIcon(QIcon(QPixmap::fromImage(*image)));
}

void open_url(const QString& url) {
  const QUrl address(url);
  const QString scheme = address.scheme().toLower();
  if (!address.isValid() || (scheme != u"http" && scheme != u"https")) {
    LOG.warning("Not opening {}: only http and https addresses are opened.", url.toStdString());
    return;
  }
  if (!QDesktopServices::openUrl(address))
    LOG.warning("Could not open {}: {}", url.toStdString(), "no web browser could be started");
}

QLabel* link_label(QWidget* parent, const QString& text, const QString& url, const QString& color,
                   const QString& bg, int size, bool underline) {
  auto* label = new LinkLabel(text, url, parent);
  QFont font = ui_font(size);
  font.setUnderline(underline);
  label->setFont(font);
  set_text_color(label, color.isEmpty() ? QString(NAVY) : color);
  set_background(label, bg.isEmpty() ? QString(CARD) : bg);
  label->setCursor(Qt::PointingHandCursor);
  label->setToolTip(url);
  return label;
}

QFrame* header(QWidget* parent, const QString& subtitle) {
  auto* band = new Panel(parent, QColor(NAVY), QColor());
  band->setObjectName(QStringLiteral("headerBand"));
  auto* row = new QHBoxLayout(band);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(0);

  auto logo = load_image(QStringLiteral("logo_dark.png"), 5);
  if (!logo) logo = load_image(QStringLiteral("logo.png"), 5);
  if (logo) {
    auto* picture = new QLabel(band);
    picture->setObjectName(QStringLiteral("headerLogo"));
    picture->setPixmap(QPixmap::fromImage(*logo));
    row->addWidget(picture, 0, Qt::AlignVCenter);
    row->addSpacing(12);
  }

  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->setContentsMargins(0, 0, 0, 0);
  auto* name =
      text_label(band, qtext(version::PRODUCT_NAME), ui_font(13, true), QStringLiteral("#FFFFFF"));
  name->setObjectName(QStringLiteral("headerName"));
  auto* sub = text_label(band, subtitle.isEmpty() ? QString(DEFAULT_SUBTITLE) : subtitle,
                         ui_font(9), HEADER_TEXT);
  sub->setObjectName(QStringLiteral("headerSubtitle"));
  texts->addWidget(name);
  texts->addWidget(sub);
  row->addLayout(texts);
  row->addStretch(1);

  auto* manual =
      link_label(band, QStringLiteral("Manual"), qtext(version::MANUAL_URL), HEADER_TEXT, NAVY, 9);
  manual->setObjectName(QStringLiteral("headerManual"));
  row->addWidget(manual, 0, Qt::AlignVCenter);
  row->addSpacing(6);
  auto* bar = new QLabel(QStringLiteral("|"), band);
  set_text_color(bar, HEADER_SEPARATOR);
  row->addWidget(bar, 0, Qt::AlignVCenter);
  row->addSpacing(10);
  // The website in short form: no scheme, no trailing slash.
  QString site = qtext(version::WEBSITE_URL);
  site.remove(QStringLiteral("https://")).remove(QStringLiteral("http://"));
  while (site.endsWith(u'/')) site.chop(1);
  auto* web = link_label(band, site, qtext(version::WEBSITE_URL), HEADER_TEXT, NAVY, 9);
  web->setObjectName(QStringLiteral("headerWebsite"));
  row->addWidget(web, 0, Qt::AlignVCenter);
  row->addSpacing(10);
  auto* ver =
      text_label(band, QStringLiteral("v") + qtext(version::VERSION), ui_font(10, true), GOLD);
  ver->setObjectName(QStringLiteral("headerVersion"));
  row->addWidget(ver, 0, Qt::AlignVCenter);

  append_block(parent, band);
  return band;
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

QStyle* style_buttons(QWidget* root) {
  (void)root;  // the styles hold for the whole application, not one window
  // Qt has no "clam" theme: the current theme stays and draws everything else.
  if (auto* proxy = dynamic_cast<ButtonStyleProxy*>(QApplication::style())) return proxy;
  auto* proxy = new ButtonStyleProxy(QApplication::style()->name());
  QApplication::setStyle(proxy);  // the application owns it
  return proxy;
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

QPoint _center_point(int screen_width, int screen_height, int width, int height) {
  return {std::max(0, (screen_width - width) / 2), std::max(0, (screen_height - height) / 3)};
}

void center(QWidget* window, int width, int height) {
  if (!window) return;
  if (auto* layout = window->layout()) layout->activate();
  window->resize(width, height);
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->geometry();
  window->move(area.topLeft() + _center_point(area.width(), area.height(), width, height));
}

}  // namespace fendrel::ui
