/*
 * Puts the program into the desktop's applications menu or takes it out, by calling desktop_entry
 * and turning its exceptions into a log line, a message box and a false result. At start-up
 * control runs from offer_at_start through _should_ask to the question, then through add and _add,
 * which hands the drawn icons to desktop_entry::install. The Settings window enters at add and
 * remove directly and reads the state back with present. No state is kept here: each call looks up
 * the data folder and the executable again.
 */
#include "app/menu_entry.h"

#include "app/desktop_entry.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config_manager.h"
#include "config/version.h"
#include "ui/dialogs.h"
#include "ui/ui_common.h"

#include <QBuffer>
#include <QImage>

#include <exception>
#include <system_error>

namespace fendrel::app::menu_entry {

namespace fs = std::filesystem;

namespace {

const log::Logger LOG{"collector_app"};

// Gives false in every case, so a catch block can report the failure and leave its function in one
// return statement.
bool _refused(QWidget* parent, const char* why) {
  LOG.warning("Could not add the applications menu entry: {}", why);
  ui::dialogs::error(parent,
                     QStringLiteral("The menu entry could not be added.\n") + ui::qtext(why));
  return false;
}

}  // namespace

bool offered() {
  return desktop_entry::supported();
}

// A lookup that throws counts as "no entry", so a caller that picks its text by this result then
// offers to add one.
bool present() {
  if (!offered()) return false;
  try {
    return desktop_entry::starts(desktop_entry::data_home(), config::current_exe());
  } catch (const std::exception&) {
    return false;
  }
}

// A logo that cannot be loaded gives an empty map, not an error, and _add passes that map on to
// install as it is.
std::map<int, std::string> icon_pngs() {
  std::map<int, std::string> out;
  const QImage logo(ui::asset_path(QStringLiteral("logo.png")));
  if (logo.isNull()) return out;
  const QImage source = logo.convertToFormat(QImage::Format_ARGB32);
  for (int size : desktop_entry::ICON_SIZES) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The size is a bounding box because the aspect ratio is kept: a 200x100 logo at size 48
    // becomes 48x24. Each size is scaled from the full logo, not from the previous result, so blur
    // does not add up.
    source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation).save(&buffer, "PNG");
    out[size] = bytes.toStdString();
  }
  return out;
}

bool add(QWidget* parent) {
  fs::path exe;
  try {
    exe = config::current_exe();
  } catch (const std::exception& e) {
    return _refused(parent, e.what());
  }
  return _add(parent, exe);
}

bool _add(QWidget* parent, const fs::path& exe) {
  try {
    desktop_entry::install(desktop_entry::data_home(), exe, icon_pngs());
    LOG.info("Added the applications menu entry for {}", text::path_utf8(exe));
    return true;
  } catch (const std::exception& e) {
    return _refused(parent, e.what());
  }
}

bool remove(QWidget* parent) {
  try {
    desktop_entry::remove(desktop_entry::data_home());
    LOG.info("Removed the applications menu entry.");
    return true;
  } catch (const std::exception& e) {
    LOG.warning("Could not remove the applications menu entry: {}", e.what());
    ui::dialogs::error(
        parent, QStringLiteral("The menu entry could not be removed.\n") + ui::qtext(e.what()));
    return false;
  }
}

bool _should_ask(const fs::path& exe, bool packaged) {
  // A development build runs from its build folder: a menu entry there would
  // outlive the next clean build.
  if (!packaged || !offered()) return false;
  if (desktop_entry::asked(exe.parent_path())) return false;
  // An entry is there already (added by hand, for this program or for another
  // copy that is still there): no question. One that names a program that is
  // gone (the folder was moved) is no reason to keep quiet.
  const fs::path data_home = desktop_entry::data_home();
  std::error_code ec;
  if (fs::exists(desktop_entry::entry_path(data_home), ec)) {
    const auto named = desktop_entry::installed_exe(data_home);
    // An entry that names no program also means no question. If it names /home/a/old/app and that
    // file is gone, all three tests fail and the folder test below decides. With `ec`, a failed
    // lookup reads as "does not exist" instead of throwing.
    if (!named || *named == exe || fs::exists(*named, ec)) return false;
  }
  return desktop_entry::in_users_own_folder(exe);
}

void offer_at_start(QWidget* window) {
#ifdef FENDREL_PACKAGED
  constexpr bool packaged = true;
#else
  constexpr bool packaged = false;
#endif
  fs::path exe;
  try {
    exe = config::current_exe();
  } catch (const std::exception&) {
    return;
  }
  if (!_should_ask(exe, packaged)) return;
  const bool yes = ui::dialogs::ask_yes_no(
      window, QStringLiteral("Add %1 to your applications menu?\n\nYou can add or remove it later "
                             "in Settings.")
                  .arg(ui::qtext(version::PRODUCT_NAME)));
  try {
    // Either answer is stored, and before add runs, so an add that fails does not bring the
    // question back at the next start. The folder passed here is the one _should_ask looks up with
    // asked().
    desktop_entry::remember_answer(exe.parent_path(), yes);
  } catch (const std::exception& e) {
    // Asked again next time; nothing else is lost.
    LOG.warning("Could not remember the menu entry answer: {}", e.what());
  }
  if (yes) add(window);
}

}  // namespace fendrel::app::menu_entry
