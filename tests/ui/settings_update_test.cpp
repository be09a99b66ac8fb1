// The Settings window and the update flow of CollectorApp: keys saved trimmed
// and shown masked, the folder entry, Close, the main window's Settings
// button; manual and automatic checks against a loopback HTTPS manifest, the
// postponement while a collection runs, and one worker at a time.
#include "app/collector_app.h"
#include "app/desktop_entry.h"
#include "app/main_window.h"
#include "app/menu_entry.h"
#include "app/settings_window.h"
#include "config/version.h"
#include "tests/support/raw_server.h"
#include "tests/ui/ui_fixture.h"
#include "tests/update/https_fixture.h"
#include "tests/update/signing.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using namespace fendrel;
using app::CollectorApp;
using app::SettingsWindow;
namespace fs = std::filesystem;

namespace {

// EVP_Digest hashes the buffer in one call and sets n to the digest length, 32 bytes for SHA-256,
// so the result has 64 hex digits. The width of two keeps a leading zero: byte 10 becomes "0a",
// not "a".
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Looks by object name among the direct children of the main window. A closed window stays in this
// list until Qt has deleted it, which is why open_settings_window compares two lists.
QList<QWidget*> settings_windows(QWidget* main) {
  return main->findChildren<QWidget*>("settingsWindow", Qt::FindDirectChildrenOnly);
}

// Clicks the main window's Settings button and returns the window that was not there before the
// click, or null if the click opened none. The window has to exist when click() returns, since no
// events are processed in between. The cast holds as long as the object name belongs to
// SettingsWindow alone.
SettingsWindow* open_settings_window(QWidget* main) {
  // Taken before the click: a test that closes one window and opens the next may still find the
  // old one here, waiting to be deleted.
  const auto before = settings_windows(main);
  for (QPushButton* b : main->findChildren<QPushButton*>())
    if (QString(b->text()).remove('&') == "Settings") b->click();
  for (QWidget* s : settings_windows(main))
    if (!before.contains(s)) return static_cast<SettingsWindow*>(s);
  return nullptr;
}

// An update server: a manifest offering 9.9.9 for this system and the file.
struct UpdateServer {
  // The routes are set before https starts to serve. The handlers capture this, so the object has
  // to stay where it was built, as a local variable of a test does.
  explicit UpdateServer(const fs::path& dir, int manifest_delay_ms = 0) : https(dir) {
    https.routes().Get("/manifest.json",
                       [this, manifest_delay_ms](const httplib::Request&, httplib::Response& res) {
                         ++manifest_requests;
                         std::this_thread::sleep_for(std::chrono::milliseconds(manifest_delay_ms));
                         // Built anew for each request from the current program, so the digest and
                         // the signature belong to the bytes that the download route serves. The
                         // doubled braces are fmt's escape for a literal brace.
                         const std::string manifest = fmt::format(
                             R"({{"version": "9.9.9", "linux": {{"url": "{}", "sha256": "{}", )"
                             R"("signature": "{}"}}}})",
                             https.url("/fendrel-9.9.9"), sha256_hex(program), signature());
                         res.set_content(manifest, "application/json");
                       });
    https.routes().Get("/fendrel-9.9.9", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the wait below. With hold_download set, downloads == 1 therefore means that
      // the request has arrived and its body is still held back.
      ++downloads;
      while (hold_download) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content(program, "application/octet-stream");
    });
    https.start();
  }
  // The ELF magic number and 4096 filler bytes, 4100 in all. The literal is split because \x7FE
  // would be read as one hex escape, E being a hex digit.
  std::string program = std::string(
                            "\x7F"
                            "ELF",
                            4) +
                        std::string(4096, '\x01');
  // Atomic, because the handlers change it on the server's side while the test reads it on its own
  // thread.
  std::atomic<int> manifest_requests{0};
  std::atomic<int> downloads{0};
  std::atomic<bool> hold_download{false};  // the download waits while set
  testing::SigningKey signed_by;           // the maker's key, as far as the program knows
  // The maker's signature of `program` released as 9.9.9 for Linux.
  std::string signature() const { return signed_by.sign_release("linux", "9.9.9", program); }
  // Declared last, so it is built after the members that its handlers read and destroyed before
  // them.
  testing::HttpsServer https;
};

// A font host whose bodies trickle forever: keeps a collection busy.
testing::RawServer::Script trickle() {
  // At 512 bytes every 50 ms the promised 4,000,000 bytes take 7813 sends, about 390 seconds,
  // which is far beyond the 20 second limits of the tests.
  return [](testing::RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\nConnection: close\r\n\r\n");
    // Goes on until send or pause returns false. Nothing else leaves the loop, so both results
    // have to be checked or the handler would not return.
    while (c.send(std::string(512, 'f')) && c.pause(std::chrono::milliseconds(50))) {
    }
  };
}

}  // namespace

// QTest runs init, one test slot and cleanup in turn, so each test gets a fresh fixture, temporary
// folder and application. The helpers above the slots section are plain methods and are not run as
// tests.
class SettingsUpdateTest : public QObject {
  Q_OBJECT

  std::unique_ptr<testing::UiFixture> fx;
  // Downloads land here, not in the real temporary folder.
  std::unique_ptr<testing::PrivateTempFolder> tmp;
  std::unique_ptr<CollectorApp> app;
  // Null when the variable was not set at all, which cleanup tells apart from a variable set to an
  // empty string.
  QByteArray saved_data_home;

  // Points the application at the loopback manifest. The address and auto-install go through the
  // saved settings, the session options and the public key straight to the update flow. They
  // belong to the current CollectorApp, so a test that makes a new one has to call this again.
  void use_update_server(const UpdateServer& server, bool auto_install = true) {
    config::Settings cfg = *app->config();
    cfg["update_url"] = server.https.url("/manifest.json");
    cfg["update_auto_install"] = auto_install;
    app->save_config(cfg);
    app->update_flow().set_session_options(server.https.trusting());
    app->update_flow().set_public_key(server.signed_by.public_b64());
  }
  // Starts a fonts-only collection that stays busy until stopped.
  void start_busy_run(testing::RawServer& fonts) {
    collect::Options options;
    options.endpoints.fontsource = options.endpoints.montserrat = options.endpoints.opensans =
        fonts.url("");
    options.pause = std::chrono::milliseconds(0);
    // Set before the click below, because the click starts the run.
    app->set_collect_options(options);
    app->root()->inputs()->topic_edit()->setText("Busy");
    app->root()->inputs()->fonts_box()->setChecked(true);
    app->root()->go_button()->click();
  }
  bool dialog_starting(const QString& text) {
    for (const auto& d : fx->dialogs)
      if (d.text.startsWith(text)) return true;
    return false;
  }
  // Matches the whole text among the boxes recorded since init. Inside QTRY_VERIFY it also waits
  // for a box that a worker's answer brings up later.
  bool dialog_with(const QString& text) {
    for (const auto& d : fx->dialogs)
      if (d.text == text) return true;
    return false;
  }

 private slots:
  // The order matters: the fixture provides the folder that the variable names, and the variable
  // is set before the application is built, so that the menu code finds the test's folder and not
  // the user's.
  void init() {
    fx = std::make_unique<testing::UiFixture>();
    // The applications menu of this test alone.
    saved_data_home = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((fx->dir / "share").string()));
    tmp = std::make_unique<testing::PrivateTempFolder>();
    app = std::make_unique<CollectorApp>();
    app->root()->show();
  }
  void cleanup() {
    // The application goes first, while the folders it works in still exist and the variable still
    // names the test's menu.
    app.reset();
    tmp.reset();
    fx.reset();
    if (saved_data_home.isNull())
      qunsetenv("XDG_DATA_HOME");
    else
      qputenv("XDG_DATA_HOME", saved_data_home);
  }

  // One link does both jobs, and its text tells which one the next press will do. The test adds
  // the entry with the mouse, checks that a new window finds the same state, then removes the
  // entry with the keyboard.
  void the_menu_link_adds_and_removes_the_entry() {
    const fs::path share = fx->dir / "share";
    const fs::path entry = app::desktop_entry::entry_path(share);
    SettingsWindow* s = open_settings_window(app->root());
    QVERIFY(s);
    QLabel* link = s->menu_link();
    QVERIFY(link && link->isVisible());
    QVERIFY(link->text().contains("Add to the applications menu"));
    // One Tab stop between "Open log" and Close, as every link is.
    s->activateWindow();
    // Keyboard focus belongs to the active window, so the Tab presses below count only once the
    // window system has activated this one.
    QVERIFY(QTest::qWaitForWindowActive(s));
    QPushButton* open_log = nullptr;
    for (auto* button : s->findChildren<QPushButton*>())
      if (button->text() == QStringLiteral("Open &log")) open_log = button;
    QVERIFY(open_log);
    open_log->setFocus(Qt::TabFocusReason);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), link);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QVERIFY(qobject_cast<QPushButton*>(QApplication::focusWidget()));
    QCOMPARE(qobject_cast<QPushButton*>(QApplication::focusWidget())->text(),
             QStringLiteral("&Close"));

    QTest::mouseClick(link, Qt::LeftButton);
    QVERIFY(fs::exists(entry));
    QCOMPARE(app::desktop_entry::installed_exe(share), std::optional(config::current_exe()));
    // An image file that is missing or cannot be read gives a QImage of size 0 x 0, so this one
    // comparison covers both presence and size.
    for (int size : app::desktop_entry::ICON_SIZES) {
      const QImage icon(
          QString::fromStdString(app::desktop_entry::icon_path(share, size).string()));
      QCOMPARE(icon.size(), QSize(size, size));
    }
    QVERIFY(link->text().contains("Remove from the applications menu"));
    QVERIFY(fx->dialogs.empty());  // one click, no box
    // A new window shows the state as it is.
    s->close();
    s = open_settings_window(app->root());
    QVERIFY(s->menu_link()->text().contains("Remove from the applications menu"));

    // From the keyboard, as every link: Space (or Enter) once Tab is on it.
    QTest::keyClick(s->menu_link(), Qt::Key_Space);
    QVERIFY(!fs::exists(entry));
    QVERIFY(!fs::exists(app::desktop_entry::icon_path(share, 48)));
    QVERIFY(s->menu_link()->text().contains("Add to the applications menu"));
  }

  // An entry file exists here but names a program in another folder, so present() is false and the
  // link offers to add. Pressing it writes the entry again with the running program's path.
  void an_entry_for_another_path_is_not_this_programs() {
    // Written from where the folder was before it moved.
    const fs::path share = fx->dir / "share";
    app::desktop_entry::install(share, fx->dir / "old place" / "fendrel", {});
    QVERIFY(!app::menu_entry::present());
    SettingsWindow* s = open_settings_window(app->root());
    QVERIFY(s->menu_link()->text().contains("Add to the applications menu"));
    QTest::keyClick(s->menu_link(), Qt::Key_Return);
    QCOMPARE(app::desktop_entry::installed_exe(share), std::optional(config::current_exe()));
    QVERIFY(app::menu_entry::present());
    QVERIFY(s->menu_link()->text().contains("Remove from the applications menu"));
  }

  // A percent sign introduces a field code in the Exec line of a desktop entry. The path is
  // refused before anything is written: the box appears and the entry file does not.
  void a_path_no_menu_can_start_is_refused_with_the_reason() {
    const fs::path exe = fx->dir / "100% Sale" / "fendrel";
    QVERIFY(!app::menu_entry::_add(app->root(), exe));
    QVERIFY(!fs::exists(app::desktop_entry::entry_path(fx->dir / "share")));
    QCOMPARE(fx->dialogs.size(), std::size_t(1));
    QVERIFY(fx->dialogs[0].kind == ui::dialogs::Kind::Error);
    QCOMPARE(fx->dialogs[0].text,
             QString::fromStdString("The menu entry could not be added.\n" +
                                    *app::desktop_entry::refusal(exe.string())));
    QVERIFY(fx->dialogs[0].text.contains(QString::fromStdString(exe.string())));
  }

  // The second argument says whether the build is packaged. The steps share one program folder and
  // one menu, and each starts from what the one before it left, so their order matters.
  void the_menu_question_is_for_a_packaged_first_start_only() {
    const fs::path exe = fx->dir / "unpacked" / "fendrel";
    fs::create_directories(exe.parent_path());
    QVERIFY(!app::menu_entry::_should_ask(exe, false));  // a development build never asks
    QVERIFY(app::menu_entry::_should_ask(exe, true));
    app::desktop_entry::remember_answer(exe.parent_path(), false);
    QVERIFY(!app::menu_entry::_should_ask(exe, true));  // asked once
    // Forgets the answer again. Otherwise it would keep the next checks false by itself and hide
    // whether the menu entry does so too.
    fs::remove(exe.parent_path() / app::desktop_entry::ASKED_FILE);
    const fs::path share = fx->dir / "share";
    app::desktop_entry::install(share, exe, {});
    QVERIFY(!app::menu_entry::_should_ask(exe, true));  // there already
    // Another copy's entry, while that copy is there: no question.
    const fs::path other = fx->dir / "other copy" / "fendrel";
    fs::create_directories(other.parent_path());
    // The file has to exist: an entry for a program that is there keeps the question away, while
    // one for a missing program, as further down, does not.
    testing::write_all(other, "another copy");
    app::desktop_entry::install(share, other, {});
    QVERIFY(!app::menu_entry::_should_ask(exe, true));
    // The folder was moved: the entry names a program that is gone, and the
    // answer given in the old place holds there only.
    app::desktop_entry::install(share, fx->dir / "old place" / "fendrel", {});
    QVERIFY(app::menu_entry::_should_ask(exe, true));
    // The file holds the answer and, on its second line, the folder it was given in. That folder
    // is not the one exe is in, so the answer does not count and the question comes up again.
    testing::write_all(exe.parent_path() / app::desktop_entry::ASKED_FILE,
                       "yes\n" + (fx->dir / "old place").string() + "\n");
    QVERIFY(app::menu_entry::_should_ask(exe, true));
    // This development build asks nothing at its start.
    app::menu_entry::offer_at_start(app->root());
    QVERIFY(fx->dialogs.empty());
  }

  void saving_trims_keys_and_removes_the_no_key_notice() {
    QVERIFY(app->root()->notice_area()->findChild<QFrame*>("notice"));
    SettingsWindow* s = open_settings_window(app->root());
    QVERIFY(s);
    QCOMPARE(s->windowTitle(), QString("Korvant Fendrel - Settings"));
    // 720 x 620, or taller where the system's font needs more room than Segoe UI:
    // on a screen that holds it, every card shows without scrolling.
    QCOMPARE(s->width(), 720);
    QVERIFY(s->height() >= 620);
    s->show();
    QApplication::processEvents();
    auto* scroll = s->findChild<QScrollArea*>("settingsScroll");
    QVERIFY(scroll);
    // A maximum of 0 means that the content fits and there is nothing to scroll.
    QCOMPARE(scroll->verticalScrollBar()->maximum(), 0);
    QVERIFY(!s->isModal());
    QLineEdit* pexels = s->key_entry("pexels_key");
    QCOMPARE(pexels->echoMode(), QLineEdit::Password);
    QCOMPARE(pexels->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, pexels),
             0x2022);
    QCOMPARE(
        s->assets_entry()->text(),
        QDir::toNativeSeparators(QString::fromStdString((fx->dir / "assets_library").string())));
    pexels->setText("  abc123\n");
    for (QPushButton* b : s->findChildren<QPushButton*>())
      if (QString(b->text()).remove('&') == "Save") b->click();

    QCOMPARE(app->config()->at("pexels_key").get<std::string>(), std::string("abc123"));
    // The settings in memory do not prove that anything reached the disk, so the file is read as
    // well.
    const std::string file = testing::read_all(config::CONFIG_PATH());
    QVERIFY(file.find("\"pexels_key\": \"abc123\"") != std::string::npos);
    QVERIFY(dialog_with("Saved."));
    QVERIFY(fx->log_text().find("INFO    collector_app: Settings saved.") != std::string::npos);
    QVERIFY(!app->root()->notice_area()->findChild<QFrame*>("notice"));  // gone at once
    // Saving without touching the folder stores the folder in use.
    QCOMPARE(app->config()->at("assets_root").get<std::string>(),
             std::string((fx->dir / "assets_library").string()));
  }

  void an_emptied_folder_is_stored_empty_and_browse_gives_the_normal_form() {
    SettingsWindow* s = open_settings_window(app->root());
    // The double slash and the single dot collapse and x/.. cancels itself out, which leaves
    // /srv/media/shop in the entry.
    ui::dialogs::set_folder_answerer([](const QString&, const QString&) {
      return std::optional<QString>("/srv//media/./x/../shop");
    });
    s->_browse();
    QCOMPARE(s->assets_entry()->text(), QString("/srv/media/shop"));
    ui::dialogs::set_folder_answerer([](const QString&, const QString&) { return std::nullopt; });
    s->_browse();  // cancelled: unchanged
    QCOMPARE(s->assets_entry()->text(), QString("/srv/media/shop"));
    ui::dialogs::set_folder_answerer({});

    // Three spaces are trimmed to an empty string, which is stored as it is. assets_root() then
    // turns the empty setting into the default folder.
    s->assets_entry()->setText("   ");
    s->_save();
    QCOMPARE(app->config()->at("assets_root").get<std::string>(), std::string(""));
    QCOMPARE(config::assets_root(*app->config()), fx->dir / "assets_library");
  }

  void close_drops_changes_and_a_failed_save_keeps_the_window() {
    const std::string before = testing::read_all(config::CONFIG_PATH());
    QPointer<SettingsWindow> s = open_settings_window(app->root());
    s->key_entry("freesound_key")->setText("typed but not saved");
    s->update_box()->setChecked(false);
    for (QPushButton* b : s->findChildren<QPushButton*>())
      if (QString(b->text()).remove('&') == "Close") b->click();
    QTRY_VERIFY(s.isNull());
    QCOMPARE(testing::read_all(config::CONFIG_PATH()), before);

    s = open_settings_window(app->root());
    // A folder in the place of the temporary file stops the save before config.json is touched, so
    // the comparison with the old content at the end holds as well.
    fs::create_directory(fx->dir / "config.json.tmp");  // the write fails
    s->key_entry("freesound_key")->setText("kept in the entry");
    s->_save();
    QVERIFY(!s.isNull());
    QVERIFY(s->isVisible());
    QVERIFY(!dialog_with("Saved."));
    QCOMPARE(fx->dialogs.back().kind, ui::dialogs::Kind::Error);
    QCOMPARE(s->key_entry("freesound_key")->text(), QString("kept in the entry"));
    QCOMPARE(testing::read_all(config::CONFIG_PATH()), before);
  }

  void no_key_and_no_fonts_opens_the_settings_window() {
    app->root()->inputs()->topic_edit()->setText("Spring");
    app->root()->inputs()->fonts_box()->setChecked(false);
    app->root()->go_button()->click();
    QCOMPARE(fx->dialogs.size(), std::size_t(1));
    QCOMPARE(settings_windows(app->root()).size(), qsizetype(1));
  }

  void an_empty_update_address_means_latest_without_a_request() {
    config::Settings cfg = *app->config();
    cfg["update_url"] = "";
    app->save_config(cfg);
    app->check_update_now();
    const std::string version(version::VERSION);
    QTRY_VERIFY(
        dialog_with(QString::fromStdString("You are on the latest version (v" + version + ").")));
    QVERIFY(fx->log_text().find("Update check: already on the latest version (v" + version + ")") !=
            std::string::npos);
  }

  // The check finds 9.9.9 while a collection runs and is put off before the download. After the
  // run the flow starts over from the manifest, which makes two manifest requests and one
  // download.
  void a_manual_check_during_a_run_waits_and_runs_again_as_manual() {
    UpdateServer server(fx->dir / "pki");
    use_update_server(server, /*auto_install=*/false);
    testing::RawServer fonts(trickle());
    start_busy_run(fonts);
    QVERIFY(app->busy());

    app->check_update_now();
    // postponed_update() is empty while nothing waits; otherwise its value says whether the check
    // was manual. It has to be true here, or auto_install = false would hold the install back
    // after the run.
    QTRY_VERIFY_WITH_TIMEOUT(app->update_flow().postponed_update() == std::optional<bool>(true),
                             20000);
    QVERIFY(
        dialog_with("Files are being collected right now. The update will be installed after "
                    "that finishes."));
    QVERIFY(fx->log_text().find("Collecting is in progress. The update to v9.9.9 is postponed.") !=
            std::string::npos);
    QCOMPARE(server.downloads.load(), 0);

    app->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!app->busy(), 20000);
    // Again from the manifest, as a manual check, so auto-install off does not hold it back:
    // it downloads, verifies, and (in a development build) refuses to replace itself.
    QTRY_VERIFY_WITH_TIMEOUT(server.downloads.load() == 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(
        dialog_with("The update could not be installed.\nAutomatic replacement is not supported "
                    "when running from source."),
        20000);
    QCOMPARE(server.manifest_requests.load(), 2);
    QVERIFY(!app->update_flow().postponed_update());
    QVERIFY(fx->log_text().find("ERROR   collector_app: [ERROR] Could not install the update: ") !=
            std::string::npos);
    QTRY_VERIFY(tmp->names().empty());  // the download that was not installed is gone
  }

  void an_update_signed_by_another_key_is_refused() {
    UpdateServer server(fx->dir / "pki");
    use_update_server(server);
    // The host serves a file whose digest matches, but the program trusts another key.
    const testing::SigningKey makers_key;
    // Replaces the key that use_update_server has just set, so it has to come after that call. The
    // digest still matches, which leaves the signature as the reason for the refusal.
    app->update_flow().set_public_key(makers_key.public_b64());
    app->check_update_now();
    QTRY_VERIFY_WITH_TIMEOUT(
        dialog_with("The update is not signed by Korvant. It was not installed."), 20000);
    QVERIFY(fx->log_text().find("WARNING updater: Refused update v9.9.9: its signature does not "
                                "match version 9.9.9 of the linux program with this file's "
                                "digest under the built-in public key.") != std::string::npos);
    QVERIFY(fx->log_text().find("Could not install the update") == std::string::npos);
    QTRY_VERIFY(tmp->names().empty());
  }

  void an_install_waits_for_a_run_that_started_during_the_download() {
    UpdateServer server(fx->dir / "pki");
    // Set before the check starts, or the download could be over before the run is under way.
    server.hold_download = true;
    use_update_server(server);
    testing::RawServer fonts(trickle());
    app->check_update_now();
    QTRY_VERIFY_WITH_TIMEOUT(server.downloads.load() == 1, 20000);
    start_busy_run(fonts);  // while the new version is on its way
    QVERIFY(app->busy());
    server.hold_download = false;

    QTRY_VERIFY_WITH_TIMEOUT(app->update_flow().postponed_update() == std::optional<bool>(true),
                             20000);
    QVERIFY(
        dialog_with("Files are being collected right now. The update will be installed after "
                    "that finishes."));
    QVERIFY(!dialog_starting("The update could not be installed."));
    QVERIFY(app->busy());
    QTRY_VERIFY(tmp->names().empty());

    // At the run's end the whole flow runs again, download included.
    app->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!app->busy(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(dialog_starting("The update could not be installed."), 20000);
    // Two of each: the first download was dropped with its temporary file, so the flow after the
    // run fetches everything again.
    QCOMPARE(server.manifest_requests.load(), 2);
    QCOMPARE(server.downloads.load(), 2);
    QTRY_VERIFY(tmp->names().empty());
  }

  // An install and a collection exclude each other. After _begin_install() has returned true the
  // Go button starts nothing until _end_install(), and while a run is on _begin_install() returns
  // false.
  void no_run_starts_while_an_update_is_put_in_place() {
    QVERIFY(app->_begin_install());
    app->root()->inputs()->topic_edit()->setText("Spring");
    app->root()->inputs()->fonts_box()->setChecked(true);
    app->root()->go_button()->click();
    QVERIFY(!app->busy());
    QVERIFY(app->root()->go_button()->isEnabled());

    app->_end_install();  // the install failed: runs may start again
    testing::RawServer fonts(trickle());
    start_busy_run(fonts);
    QVERIFY(app->busy());
    QVERIFY(!app->_begin_install());  // and no swap while it runs
    app->stop();
    QTRY_VERIFY_WITH_TIMEOUT(!app->busy(), 20000);
  }

  // The check waits on a clock of the test's own instead of 20 real seconds.
  void the_automatic_check_comes_20_s_after_the_loop_starts_when_enabled() {
    UpdateServer server(fx->dir / "pki");
    // The disabled pass comes first and shares the server with the enabled one, so the single
    // request counted at the end belongs to the enabled pass.
    for (const bool enabled : {false, true}) {
      app = std::make_unique<CollectorApp>();
      use_update_server(server, /*auto_install=*/false);
      config::Settings cfg = *app->config();
      cfg["update_enabled"] = enabled;
      app->save_config(cfg);
      std::vector<std::pair<int, std::function<void()>>> scheduled;
      bool before_the_loop = false;
      // Records the delay and the task instead of starting a timer. Loop level 0 means that no
      // event loop was running on this thread at that moment, so the check was scheduled before
      // run() entered its loop.
      app->update_flow().set_scheduler([&](int ms, std::function<void()> task) {
        before_the_loop = QThread::currentThread()->loopLevel() == 0;
        scheduled.emplace_back(ms, std::move(task));
      });
      // The loop starts, and the window closes at once, which ends it.
      QTimer::singleShot(0, [w = QPointer<QWidget>(app->root())] {
        if (w) w->close();
      });
      app->run();
      if (!enabled) {
        QVERIFY(scheduled.empty());
        continue;
      }
      QCOMPARE(scheduled.size(), std::size_t(1));
      QCOMPARE(scheduled[0].first, 20'000);
      QVERIFY(before_the_loop);
      QCOMPARE(server.manifest_requests.load(), 0);
      scheduled[0].second();  // 20 s have passed
      QTRY_VERIFY_WITH_TIMEOUT(server.manifest_requests.load() == 1, 20000);
      QTRY_VERIFY_WITH_TIMEOUT(!app->update_flow().worker_running(), 20000);
    }
    QCOMPARE(server.manifest_requests.load(), 1);
  }

  void the_checksum_box_keeps_each_line_on_one_line() {
    // The two arguments are as long as a SHA-256 digest in hex, 64 characters. Three line breaks
    // make four lines.
    const QString text = QStringLiteral(
                             "The update could not be installed.\nChecksum mismatch. The file may "
                             "be corrupted or tampered with, so it will not be installed.\n"
                             "  expected: %1\n  actual:   %2")
                             .arg(QString(64, u'a'), QString(64, u'0'));
    int heights[2] = {};
    for (const auto lines : {ui::dialogs::Lines::Keep, ui::dialogs::Lines::Wrap}) {
      ui::dialogs::Request request{
          ui::dialogs::Kind::Error, "Korvant Fendrel", text, {}, app->root(), lines};
      const auto box = ui::dialogs::make_box(request);
      box->show();
      QVERIFY(QTest::qWaitForWindowExposed(box.get()));
      // The object name that QMessageBox gives to its text label.
      const auto* label = box->findChild<QLabel*>("qt_msgbox_label");
      QVERIFY(label);
      heights[lines == ui::dialogs::Lines::Keep ? 0 : 1] = label->height();
      // The limit of five line spacings leaves some room over the four lines, but not enough for a
      // fifth.
      if (lines == ui::dialogs::Lines::Keep) {
        // Four lines, not one more, and the box still fits on the screen.
        QVERIFY2(label->height() < 5 * label->fontMetrics().lineSpacing(),
                 qPrintable(QString::number(label->height())));
        QVERIFY(box->width() <= box->screen()->availableGeometry().width());
      }
    }
    // The same text left to the system wraps: the check above would see it.
    QVERIFY2(heights[1] > heights[0], qPrintable(QString("%1 %2").arg(heights[0]).arg(heights[1])));
  }

  void an_automatic_check_without_auto_install_only_logs() {
    UpdateServer server(fx->dir / "pki");
    use_update_server(server, /*auto_install=*/false);
    // False marks the check as automatic. With auto_install off such a check ends at the log line,
    // without a download or a box.
    app->_start_update_check(false);
    QTRY_VERIFY_WITH_TIMEOUT(
        fx->log_text().find("INFO    collector_app: Update available: v9.9.9") != std::string::npos,
        20000);
    QTRY_VERIFY(!app->update_flow().worker_running());
    QCOMPARE(server.downloads.load(), 0);
    QVERIFY(fx->dialogs.empty());
  }

  void two_quick_presses_start_one_check() {
    // The 400 ms delay keeps the first check waiting for its manifest when the second press comes.
    // Without it the first could already be over, and a second request would be right.
    UpdateServer server(fx->dir / "pki", /*manifest_delay_ms=*/400);
    use_update_server(server, false);
    config::Settings cfg = *app->config();
    SettingsWindow* s = open_settings_window(app->root());
    s->check_now_button()->click();
    s->check_now_button()->click();
    QTRY_VERIFY_WITH_TIMEOUT(!app->update_flow().worker_running(), 20000);
    QCOMPARE(server.manifest_requests.load(), 1);
  }
};

// Makes the QApplication that the widgets need and runs the slots. The .moc include is needed
// because the Q_OBJECT class is defined in this .cpp file and not in a header.
QTEST_MAIN(SettingsUpdateTest)
#include "settings_update_test.moc"
