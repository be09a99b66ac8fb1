/*
 * Shows the settings as editable fields and writes them back in one go on Save. The constructor
 * stacks a header, a scroll area with three cards and a button row; the card builders fill the
 * fields from one config object and register them in vars_, flags_ and assets_var_, which _save
 * later reads. The order matters: body_ must exist before the cards, the key fields before the
 * focus is set, and everything before the height is measured. The applications-menu link stands
 * apart from this: it acts at once and does not wait for Save.
 */
#include "app/settings_window.h"

#include "app/collector_app.h"
#include "app/menu_entry.h"
#include "base/log.h"
#include "base/text.h"
#include "config/version.h"
#include "ui/dialogs.h"
#include "ui/ui_common.h"

#include <QCheckBox>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace fendrel::app {
namespace {

const log::Logger LOG{"collector_app"};

QLabel* label(QWidget* parent, const QString& text, int size, bool bold, const char* color) {
  return ui::label(parent, text, size, bold, QString::fromLatin1(color));
}

// Used for every text field on Save, so a key pasted with a space or line end around it is stored
// without it.
std::string trimmed(const QLineEdit* entry) {
  return text::trim(entry->text().toStdString());
}

// The true/false settings of the Updates card, with their texts.
constexpr std::pair<const char*, const char*> UPDATE_OPTIONS[] = {
    {config::key::UPDATE_ENABLED, "Check for updates automatically"},
    {config::key::UPDATE_AUTO_INSTALL, "Install them without asking"},
};

}  // namespace

SettingsWindow::SettingsWindow(CollectorApp& app) : QWidget(app.root(), Qt::Window), app_(app) {
  // Every way of closing (Escape, the Close button, a successful Save) ends in deletion of the
  // object, so no pointer to this window or its fields may be kept past close().
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("settingsWindow"));
  setWindowTitle(ui::qtext(version::PRODUCT_NAME) + QStringLiteral(" - Settings"));
  // Escape closes it, as it closes a dialog: nothing unsaved is written.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, &QWidget::close);
  ui::set_background(this, QString::fromLatin1(ui::BG));
  ui::apply_icon(this);

  // Read once at opening: a setting changed elsewhere while the window is open does not show up in
  // the fields.
  const auto cfg = app_.config();
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  ui::header(this, QStringLiteral("Where the files come from"));

  // On a screen too low for the settings they scroll; the buttons stay in sight.
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("settingsScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  // The cards take the width of the visible area, which lets the horizontal scroll bar stay off.
  scroll->setWidgetResizable(true);
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  body_ = new QWidget(scroll);
  ui::set_background(body_, QString::fromLatin1(ui::BG));
  scroll->setWidget(body_);
  stack->addWidget(scroll, 1);

  _build_keys(*cfg);
  _build_folder(*cfg);
  _build_updates(*cfg);
  // This function sets no layout on body_ itself, so the line depends on the kit calls above
  // having given it a QVBoxLayout. The stretch takes the spare height, which keeps the cards
  // together at the top.
  qobject_cast<QVBoxLayout*>(body_->layout())->addStretch(1);
  _build_buttons(stack);
  // The keyboard starts in the first key field, not in the header's first link.
  key_entry(config::key::PEXELS)->setFocus();

  // Tall enough for every card without scrolling wherever the screen allows.
  layout()->activate();
  // A scroll area's own size hint is capped and says little about its content, so it is taken out
  // and the full height of the cards put in. With a window hint of 350 and a scroll hint of 200,
  // `around` is 150; cards of 560 then give 710, while cards of 400 give 550 and the minimum of
  // 620 applies.
  const int around = sizeHint().height() - scroll->sizeHint().height();  // header and buttons
  ui::center(this, 720, std::max(620, around + body_->sizeHint().height()));
}

// Adds one field per entry of config::SOURCES and files it in vars_ under the source's settings
// key. _save walks that map, so a source added to the table is shown and stored without further
// code here.
void SettingsWindow::_build_keys(const config::Settings& cfg) {
  // Stock site keys.
  QFrame* keys = ui::card(body_, QStringLiteral("Stock site keys"));
  auto* keys_stack = qobject_cast<QVBoxLayout*>(keys->layout());
  QLabel* intro =
      label(keys,
            QStringLiteral("These are free accounts you open yourself on each site. One "
                           "key is enough to start: with Pexels or Pixabay you already get "
                           "photos. Fonts need no key at all."),
            9, false, ui::MUTED);
  intro->setWordWrap(true);
  intro->setMaximumWidth(650);
  intro->setContentsMargins(12, 4, 12, 8);
  keys_stack->addWidget(intro);

  auto* grid = new QGridLayout;
  grid->setContentsMargins(12, 0, 12, 12);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);
  int row = 0;
  for (const config::Source& source : config::SOURCES) {
    QLabel* name = label(keys, ui::qtext(source.label), 9, true, ui::INK);
    name->setContentsMargins(0, 6, 0, 0);
    grid->addWidget(name, row, 0, Qt::AlignLeft | Qt::AlignVCenter);

    auto* entry = new QLineEdit(ui::qtext(config::text_setting(cfg, source.settings_key)), keys);
    name->setBuddy(entry);
    // "Pexels key", "Jamendo client id": what a listener must type, and where.
    const QString caption = ui::qtext(source.label);
    // Splits a label of the form "name (what)". For "Jamendo (client id)" `open` is 7, the service
    // is "Jamendo", and the text from position 9, "client id)", loses its last character. This
    // relies on the label ending with the bracket. Without " (" the whole label is the service and
    // "key" is used.
    const qsizetype open = caption.indexOf(QStringLiteral(" ("));
    const QString service = open < 0 ? caption : caption.left(open);
    const QString what = open < 0 ? QStringLiteral("key") : caption.mid(open + 2).chopped(1);
    entry->setAccessibleName(service + QLatin1Char(' ') + what);
    // Bullets only (the kit's style draws "•"); the key itself is never on screen.
    entry->setEchoMode(QLineEdit::Password);
    entry->setFont(ui::ui_font(9));
    // Measured in the font set just above, so setFont has to come first for the 52 characters to
    // fit the real text size.
    entry->setMinimumWidth(entry->fontMetrics().averageCharWidth() * 52);
    // The grid has no vertical spacing, so that the hint sits right under its field. The gap
    // between sources comes from this cell's top margin of 6, which matches the margin on the name
    // label and keeps the two level.
    auto* entry_cell = new QVBoxLayout;
    entry_cell->setContentsMargins(0, 6, 0, 0);
    entry_cell->addWidget(entry);
    grid->addLayout(entry_cell, row, 1);
    vars_[std::string(source.settings_key)] = entry;

    auto* hint_row = new QHBoxLayout;
    hint_row->setContentsMargins(0, 0, 0, 0);
    hint_row->setSpacing(0);
    hint_row->addWidget(
        label(keys, QStringLiteral("for %1 · ").arg(ui::qtext(source.gives)), 8, false, ui::MUTED));
    QLabel* get_key = ui::link_label(keys, QStringLiteral("get a free key"),
                                     ui::qtext(source.key_page), {}, {}, 8);
    get_key->setAccessibleName(QStringLiteral("Get a free %1 %2").arg(service, what));
    hint_row->addWidget(get_key);
    hint_row->addStretch(1);
    grid->addLayout(hint_row, row + 1, 1);
    // Each source takes two grid rows, the field and the hint below it: the third source uses rows
    // 4 and 5.
    row += 2;
  }
  keys_stack->addLayout(grid);
}

void SettingsWindow::_build_folder(const config::Settings& cfg) {
  // Where to keep the files.
  QFrame* where = ui::card(body_, QStringLiteral("Where to keep the files"));
  auto* where_stack = qobject_cast<QVBoxLayout*>(where->layout());
  auto* folder_row = new QHBoxLayout;
  folder_row->setContentsMargins(12, 6, 12, 4);
  folder_row->setSpacing(8);
  // Shows the folder that assets_root works out from the settings, in the system's notation. Save
  // stores whatever stands here, so this path is written even when the user never touched the
  // field.
  assets_var_ = new QLineEdit(ui::native_path(config::assets_root(cfg)), where);
  assets_var_->setAccessibleName(QStringLiteral("Folder for the files"));
  assets_var_->setFont(ui::ui_font(9));
  folder_row->addWidget(assets_var_, 1);
  QPushButton* browse = ui::make_button(QStringLiteral("&Browse…"), ui::ButtonStyle::Ghost, where);
  connect(browse, &QPushButton::clicked, this, &SettingsWindow::_browse);
  folder_row->addWidget(browse);
  where_stack->addLayout(folder_row);
  QLabel* folder_hint =
      label(where,
            QStringLiteral("Each topic gets its own folder here, with backgrounds / "
                           "icons / music / sfx / fonts inside."),
            8, false, ui::MUTED);
  folder_hint->setWordWrap(true);
  assets_var_->setAccessibleDescription(folder_hint->text());
  folder_hint->setContentsMargins(12, 0, 12, 12);
  where_stack->addWidget(folder_hint);
}

void SettingsWindow::_build_updates(const config::Settings& cfg) {
  // Updates.
  QFrame* updates = ui::card(body_, QStringLiteral("Updates"));
  auto* updates_stack = qobject_cast<QVBoxLayout*>(updates->layout());
  auto* updates_body = new QVBoxLayout;
  updates_body->setContentsMargins(12, 6, 12, 12);
  updates_body->setSpacing(0);
  for (const auto& [key, text] : UPDATE_OPTIONS) {
    auto* box = new QCheckBox(QString::fromLatin1(text), updates);
    box->setChecked(config::flag_setting(cfg, key));
    box->setFont(ui::ui_font(9));
    ui::set_text_color(box, QString::fromLatin1(ui::INK));
    updates_body->addWidget(box);
    // _save reads the boxes through this map, and update_box() and auto_install_box() look them up
    // with at(), which throws if their key is dropped from UPDATE_OPTIONS.
    flags_[key] = box;
  }
  check_now_ = ui::make_button(QStringLiteral("Check now"), ui::ButtonStyle::Ghost, updates);
  // Works on the saved settings, not on what is unsaved here.
  connect(check_now_, &QPushButton::clicked, this, [this] { app_.check_update_now(); });
  updates_body->addSpacing(4);
  updates_body->addWidget(check_now_, 0, Qt::AlignLeft);
  updates_stack->addLayout(updates_body);
}

void SettingsWindow::_build_buttons(QVBoxLayout* stack) {
  // Save, Open log, Close.
  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(14, 14, 14, 14);
  buttons->setSpacing(8);
  // The letters after "&" are Alt shortcuts: S, L and C here, B on the Browse button. A new button
  // needs a letter of its own, since Qt does not click a button whose shortcut is ambiguous.
  QPushButton* save = ui::make_button(QStringLiteral("&Save"), ui::ButtonStyle::Primary, this);
  QPushButton* open_log =
      ui::make_button(QStringLiteral("Open &log"), ui::ButtonStyle::Ghost, this);
  QPushButton* close_button =
      ui::make_button(QStringLiteral("&Close"), ui::ButtonStyle::Ghost, this);
  connect(save, &QPushButton::clicked, this, &SettingsWindow::_save);
  connect(open_log, &QPushButton::clicked, this,
          [this] { open_folder(config::LOG_PATH().parent_path(), this); });
  connect(close_button, &QPushButton::clicked, this, &QWidget::close);
  buttons->addWidget(save);
  buttons->addWidget(open_log);
  // Where no menu is offered, menu_link_ stays null and the row simply lacks the link; code that
  // uses it has to allow for that.
  if (menu_entry::offered()) {
    // The kit's link: one Tab stop with the ring of every other link.
    menu_link_ = ui::action_link(
        this, QString(), [this] { _toggle_menu_entry(); }, {}, QString::fromLatin1(ui::BG));
    menu_link_->setObjectName(QStringLiteral("menuLink"));
    buttons->addSpacing(8);
    buttons->addWidget(menu_link_, 0, Qt::AlignVCenter);
    // Made after Close, it stands before it: Tab follows the row.
    setTabOrder(open_log, menu_link_);
    setTabOrder(menu_link_, close_button);
    // The link was made with an empty text; its wording is set here and nowhere else in this
    // function.
    _show_menu_state();
  }
  buttons->addStretch(1);
  buttons->addWidget(close_button);
  stack->addLayout(buttons);
}

// Asks present() afresh and remembers nothing, so the wording follows the entry that is really
// there.
void SettingsWindow::_show_menu_state() {
  if (!menu_link_) return;
  const QString text = menu_entry::present() ? QStringLiteral("Remove from the applications menu")
                                             : QStringLiteral("Add to the applications menu");
  menu_link_->setText(text);
  menu_link_->setToolTip(menu_entry::present()
                             ? QStringLiteral("Takes the program out of your desktop's menu")
                             : QStringLiteral("Puts the program in your desktop's menu"));
}

void SettingsWindow::_toggle_menu_entry() {
  if (menu_entry::present())
    menu_entry::remove(this);
  else
    menu_entry::add(this);
  // The results of add and remove are not needed: both report their own failures, and after a
  // failed attempt the refreshed link still offers the same action.
  _show_menu_state();
}

void SettingsWindow::_browse() {
  const auto picked = ui::dialogs::pick_folder(
      this, QStringLiteral("Choose where to keep the files"), assets_var_->text());
  // A cancelled dialog leaves the field as it was. A chosen folder changes only the field too; it
  // takes effect with Save.
  if (!picked || picked->isEmpty()) return;
  // The system's own form: its separators, no "." parts, "x/.." folded away.
  assets_var_->setText(QDir::toNativeSeparators(QDir::cleanPath(*picked)));
}

void SettingsWindow::_save() {
  // Starts from a copy of the settings as they are now, not as they were at opening, so values
  // that have no field in this window keep their current state. Only the shown keys are
  // overwritten.
  config::Settings cfg = *app_.config();
  for (const auto& [key, entry] : vars_) cfg[key] = trimmed(entry);
  cfg[config::key::ASSETS_ROOT] = trimmed(assets_var_);
  for (const auto& [key, box] : flags_) cfg[key] = box->isChecked();
  try {
    app_.save_config(cfg);
  } catch (const std::exception& e) {
    // The keys the user typed are still in the entries; say why they were not stored.
    LOG.error("Could not save the settings: {}", e.what());
    ui::dialogs::error(this,
                       QStringLiteral("The settings could not be saved.\n") + ui::qtext(e.what()));
    // Leaves before close(), which would delete the window and the typed entries with it; the user
    // can correct the cause and press Save again.
    return;
  }
  ui::dialogs::info(this, QStringLiteral("Saved."));
  // Comes last because the message box above is owned by this window, and closing it leads to its
  // deletion.
  close();
}

}  // namespace fendrel::app
