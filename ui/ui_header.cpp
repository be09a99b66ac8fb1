// The header band every window opens with, and the links it and the other
// windows show.
#include "ui/ui_common.h"

#include "base/log.h"
#include "config/version.h"
#include "ui/ui_kit.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QUrl>
#include <QVBoxLayout>

#include <functional>
#include <utility>

namespace fendrel::ui {

namespace {

const log::Logger LOG{"ui_common"};

// Marks the kit's links for the accessibility factory below.
constexpr const char* LINK_PROPERTY = "fendrelLink";

// A link: does its action (most open an address) on a click, or on Enter or
// Space once Tab has brought the keyboard to it, and then shows a dotted ring
// in its own colour. One Tab stop, whatever its text.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, std::function<void()> action, QWidget* parent)
      : QLabel(text, parent), action_(std::move(action)) {
    setTextFormat(Qt::PlainText);
    setFocusPolicy(Qt::TabFocus);
    setProperty(LINK_PROPERTY, true);
  }

  void activate() const {
    if (action_) action_();
  }

 protected:
  // On press, not on release: a link reacts as soon as it is clicked.
  void mousePressEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton) {
      activate();
      event->accept();
      return;
    }
    QLabel::mousePressEvent(event);
  }

  void keyPressEvent(QKeyEvent* event) override {
    switch (event->key()) {
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Space:
        activate();
        event->accept();
        return;
      default:
        QLabel::keyPressEvent(event);
    }
  }

  // The ring shows once the keyboard has moved the focus, as on the buttons.
  void paintEvent(QPaintEvent* event) override {
    QLabel::paintEvent(event);
    if (!hasFocus() || !window()->testAttribute(Qt::WA_KeyboardFocusChange)) return;
    QPainter painter(this);
    painter.setPen(QPen(palette().color(QPalette::WindowText), 1, Qt::DotLine));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }

 private:
  std::function<void()> action_;
};

// What a screen reader is told of a link: its role, its text (or the name
// given), the address as its description, and the one action, press.
class LinkAccessible : public QAccessibleWidget {
 public:
  explicit LinkAccessible(QWidget* link) : QAccessibleWidget(link, QAccessible::Link) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name && widget()->accessibleName().isEmpty())
      return static_cast<const QLabel*>(widget())->text();
    if (kind == QAccessible::Description && widget()->accessibleDescription().isEmpty())
      return widget()->toolTip();
    return QAccessibleWidget::text(kind);
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& action) override {
    if (action == pressAction()) static_cast<const LinkLabel*>(widget())->activate();
  }
};

QAccessibleInterface* link_accessible(const QString& class_name, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (class_name != u"QLabel" || !widget || !widget->property(LINK_PROPERTY).toBool())
    return nullptr;
  return new LinkAccessible(widget);
}

}  // namespace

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

namespace {

QLabel* make_link(QWidget* parent, const QString& text, std::function<void()> action,
                  const QString& color, const QString& bg, int size, bool underline) {
  static const bool factory_installed = [] {
    QAccessible::installFactory(link_accessible);
    return true;
  }();
  (void)factory_installed;
  auto* label = new LinkLabel(text, std::move(action), parent);
  // Anything that asked for the label's interface while it was still only a
  // QLabel (its constructor) got a plain text one, which Qt keeps: let go of
  // it so that the next question reaches the factory.
  if (QAccessibleInterface* early = QAccessible::queryAccessibleInterface(label);
      early && early->role() != QAccessible::Link)
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(early));
  QFont font = ui_font(size);
  font.setUnderline(underline);
  label->setFont(font);
  set_text_color(label, color.isEmpty() ? QString(NAVY) : color);
  set_background(label, bg.isEmpty() ? QString(CARD) : bg);
  label->setCursor(Qt::PointingHandCursor);
  return label;
}

}  // namespace

QLabel* link_label(QWidget* parent, const QString& text, const QString& url, const QString& color,
                   const QString& bg, int size, bool underline) {
  QLabel* label = make_link(
      parent, text, [url] { open_url(url); }, color, bg, size, underline);
  label->setToolTip(url);
  return label;
}

QLabel* action_link(QWidget* parent, const QString& text, std::function<void()> action,
                    const QString& color, const QString& bg, int size, bool underline) {
  return make_link(parent, text, std::move(action), color, bg, size, underline);
}

QFrame* header(QWidget* parent, const QString& subtitle) {
  QFrame* band = bordered_box(parent, NAVY, QString());
  band->setObjectName(QStringLiteral("headerBand"));
  auto* row = new QHBoxLayout(band);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(0);

  auto logo = load_image(QStringLiteral("logo_dark.png"), 5);
  if (!logo) logo = load_image(QStringLiteral("logo.png"), 5);
  if (logo) {
    auto* picture = new QLabel(band);
    picture->setObjectName(QStringLiteral("headerLogo"));
    picture->setAccessibleName(QStringLiteral("%1 logo").arg(qtext(version::PRODUCT_NAME)));
    picture->setPixmap(QPixmap::fromImage(*logo));
    row->addWidget(picture, 0, Qt::AlignVCenter);
    row->addSpacing(12);
  }

  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->setContentsMargins(0, 0, 0, 0);
  auto* name = label(band, qtext(version::PRODUCT_NAME), 13, true, QStringLiteral("#FFFFFF"));
  name->setObjectName(QStringLiteral("headerName"));
  auto* sub =
      label(band, subtitle.isEmpty() ? QString(DEFAULT_SUBTITLE) : subtitle, 9, false, HEADER_TEXT);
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
  auto* ver = label(band, QStringLiteral("v") + qtext(version::VERSION), 10, true, GOLD);
  ver->setObjectName(QStringLiteral("headerVersion"));
  row->addWidget(ver, 0, Qt::AlignVCenter);

  detail_kit::append_block(parent, band);
  return band;
}

}  // namespace fendrel::ui
