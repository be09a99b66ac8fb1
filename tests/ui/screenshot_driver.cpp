// Renders the main window in three states for tools/screenshot: idle; a run
// in progress; a finished run with a "warn" summary and "What failed?"; the
// same topic after earlier NC music, with the caution and "Credits"; then
// the Settings window with one key typed, the checksum error box of an
// update, the box of an unsigned update and the menu-entry question. The runs
// are real fonts-only collections against a loopback server. Then the Shop
// music window: with the built-in presets, during a find, with a list of rated
// tracks (two NC, one without a licence), after a download with one failed
// track into a long folder, its "What failed?" box, an Internet Archive that
// did not answer, and its report dialog, against the real rating service and a
// loopback Commons and Archive.
//
//   ui_screenshot_driver OUT_DIR [SERVICE_ADDRESS]
//
// The Linux build starts the rating service itself when no address is given.
//
// Two more uses, by the environment: FENDREL_A11Y_CHECK=1 checks each window
// through Qt's accessibility interface as it is drawn (tests/ui/a11y_check.h),
// prints each fault and ends with status 1 when there was one; and
// FENDREL_A11Y_PAUSE=1 prints "ready NAME" with each window and holds it open,
// serving events, until a line arrives on standard input (tools/a11y-check
// walks the window's AT-SPI tree meanwhile).
// The Windows build has no service of its own: tools/screenshot --windows
// starts ui_screenshot_service on Linux and hands its address over loopback.
// The same source builds on both systems, so it waits with helpers of its own
// in place of Qt Test, which the Windows Qt leaves out.
#include "app/collector_app.h"
#include "app/main_window.h"
#include "app/settings_window.h"
#include "base/json_io.h"
#include "base/text.h"
#include "shopmusic/pcserver.h"
#include "shopmusic/shopmusic_ui.h"
#ifdef FENDREL_PLAYER
#include "player/player_ui.h"
#include "player/player_ui_hours.h"
#include "tests/player/tone.h"
#endif
#include "tests/support/raw_server.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/a11y_check.h"
#ifdef FENDREL_SCREENSHOT_OWN_SERVICE
#include "tests/ui/screenshot_service.h"
#endif
#include "tests/ui/shop_pages.h"
#include "tests/ui/shop_window_access.h"
#include "ui/dialogs.h"
#include "ui/flat_bar.h"
#include "update/updater.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#ifndef _WIN32
#include <poll.h>
#endif

using namespace fendrel;
namespace fs = std::filesystem;

namespace {

// Runs the event loop until `done` holds or `ms` milliseconds pass; says
// whether it held. Deferred deletions run too, as they would between events.
template <class Done>
bool wait_until(Done done, int ms) {
  const QDeadlineTimer deadline(ms, Qt::PreciseTimer);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(
        QEventLoop::AllEvents, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (done()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Keeps the event loop running for `ms` milliseconds.
void wait_for(int ms) {
  wait_until([] { return false; }, ms);
}

// Fonts 2 and 4 answer 503; the others arrive whole, or trickle when `slow`.
testing::RawServer::Script fonts(std::atomic<bool>& slow) {
  return [&slow](testing::RawServer::Connection& c) {
    const std::string& head = c.request_head();
    if (head.find("Inter-Bold") != std::string::npos ||
        head.find("latin-700-normal") != std::string::npos ||
        head.find("Montserrat-Bold") != std::string::npos) {
      c.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (slow) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\nConnection: close\r\n\r\n");
      while (slow && c.send(std::string(1024, 'f')) && c.pause(std::chrono::milliseconds(20))) {
      }
      return;
    }
    const std::string body(60000, 'f');
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
  };
}

bool env_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// Faults the accessibility check found in all windows so far.
int a11y_faults = 0;

// Holds the window open, serving its events, until standard input gives a
// line. (AT-SPI is Linux's: the Windows build does not hold.)
void hold_until_told(const std::string& name) {
#ifdef _WIN32
  (void)name;
#else
  std::printf("ready %s\n", name.c_str());
  std::fflush(stdout);
  for (;;) {
    wait_for(50);
    pollfd in{0, POLLIN, 0};
    if (poll(&in, 1, 0) != 1) continue;
    char c = 0;
    while (std::fread(&c, 1, 1, stdin) == 1 && c != '\n') {
    }
    return;
  }
#endif
}

bool save(QWidget* window, const fs::path& file) {
  wait_for(400);  // let the window paint
  const bool ok = window->grab().save(QString::fromStdU16String(file.u16string()));
  std::printf("%s %s\n", ok ? "wrote" : "could not write", text::path_utf8(file).c_str());
  const std::string name = text::path_utf8(file.stem());
  if (env_on("FENDREL_A11Y_CHECK")) {
    const auto faults = testing::accessibility_faults(window);
    for (const auto& f : faults)
      std::printf("accessibility: %s: %s: %s\n", name.c_str(), f.path.toStdString().c_str(),
                  f.what.toStdString().c_str());
    a11y_faults += static_cast<int>(faults.size());
  }
  if (env_on("FENDREL_A11Y_PAUSE")) {
    // The keyboard goes to this window, as if the user had just opened it.
    window->raise();
    window->activateWindow();
    wait_for(200);
    hold_until_told(name);
  }
  return ok;
}

// The window as it looks with `focused` reached by Tab, in the active window.
bool save_focused(QWidget* window, QWidget* focused, const fs::path& file) {
  window->raise();
  window->activateWindow();
  wait_until([&] { return window->isActiveWindow(); }, 2000);
  // What a Tab press does besides moving the focus: the window then shows
  // where the keyboard is (a click would not).
  window->setAttribute(Qt::WA_KeyboardFocusChange);
  focused->setFocus(Qt::TabFocusReason);
  if (!focused->hasFocus()) {
    std::printf("could not give the keyboard to %s\n", text::path_utf8(file.stem()).c_str());
    return false;
  }
  const bool ok = save(window, file);
  focused->clearFocus();
  return ok;
}

// `service`: the rating service's address, holding the votes and the report
// of testing::ScreenshotService.
bool shop_music(app::CollectorApp& application, const fs::path& out, const std::string& service) {
  using testing::Json;
  // What the Commons handler reads, made before the hosts and so gone after
  // them: a reply still on its way when this returns reads nothing freed.
  std::atomic<int> delay_ms{0};
  Json pages = Json::array();
  testing::FakeHost commons;
  testing::FakeHost files;
  const char* titles[] = {"Nocturne in E-flat major, Op. 9 No. 2",
                          "Gymnop\u00e9die No. 1",
                          "Clair de lune (Suite bergamasque)",
                          "Prelude in D-flat major, Op. 28 No. 15 \"Raindrop\"",
                          "Arabesque No. 1",
                          "Consolation No. 3 in D-flat major",
                          "Reverie",
                          "Song without words, Op. 19 No. 1",
                          "Barcarolle in F-sharp major, Op. 60",
                          "Tr\u00e4umerei (Kinderszenen, Op. 15 No. 7)",
                          "Nocturne in C-sharp minor, B. 49",
                          "Moment musical No. 3"};
  int n = 0;
  for (const char* title : titles) {
    const std::string path = "/audio/" + std::to_string(++n) + ".ogg";
    files.generated(path, 150'000 + 10'000 * n);
    const char* licence = n == 5 || n == 10 ? "CC BY-NC-SA 3.0"
                          : n == 11         ? "see the recording's page"
                          : n % 4 == 0      ? "CC0"
                          : n % 3 == 0      ? "CC BY 4.0"
                                            : "CC BY-SA 4.0";
    pages.push_back(testing::commons_page(std::string(title) + ".ogg", files.url(path),
                                          150'000 + 10'000 * n, 95.0 + 37 * n, licence));
  }
  commons.handler("/w/api.php", [&](const testing::Recorded&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    res.set_content(Json{{"batchcomplete", true}, {"query", {{"pages", pages}}}}.dump(),
                    "application/json");
  });
  // Built-in presets: the service cannot be reached.
  application.set_shop_music_addresses(
      {shopmusic::Endpoints::all_at(commons.base()), "http://127.0.0.1:1/fendrel"});
  shopmusic::ShopMusicWindow* offline = application.open_shop_music();
  bool ok = wait_until([&] { return !offline->presets().empty(); }, 20000);
  ok = save(offline, out / "shop_presets.png") && ok;
  offline->close();

  application.set_shop_music_addresses({shopmusic::Endpoints::all_at(commons.base()), service});
  shopmusic::ShopMusicWindow* w = application.open_shop_music();
  ok = wait_until([&] { return !w->presets().empty(); }, 20000) && ok;
  delay_ms = 3000;
  w->on_find();
  wait_for(600);
  ok = save(w, out / "shop_finding.png") && ok;
  ok = wait_until([&] { return !w->busy(); }, 20000) && ok;
  for (int row : {2, 7}) {
    QTreeWidget* list = in(w).list();
    const QRect rect = list->visualItemRect(list->topLevelItem(row));
    in(w)._on_click({list->header()->sectionViewportPosition(0) + 5, rect.top() + 4});
  }
  in(w).list()->setCurrentItem(in(w).list()->topLevelItem(1));
  ok = save(w, out / "shop_list.png") && ok;

  // One file is gone, and the music goes into a deep folder, as under a
  // Windows profile with synced documents.
  files.text("/audio/3.ogg", "gone", 404);
  config::Settings cfg = *application.config();
  cfg["assets_root"] = text::path_utf8(
      config::assets_root(cfg) / "Users" / "Margarethe Oberholzer-Lindqvist" /
      "OneDrive - Blumenladen am Marktplatz" / "Documents" / "Korvant Fendrel" / "Media library");
  application.save_config(cfg);
  w->on_download();
  ok = wait_until([&] { return !w->busy(); }, 30000) && ok;
  ok = save(w, out / "shop_downloaded.png") && ok;

  std::optional<ui::dialogs::Request> box;
  ui::dialogs::set_answerer([&box](const ui::dialogs::Request& r) {
    box = r;
    return true;
  });
  {
    // The link pressed from the keyboard.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(in(w).what_failed_link(), &space);
  }
  ui::dialogs::set_answerer([](const ui::dialogs::Request&) { return true; });
  ok = box.has_value() && ok;
  if (box) {
    const auto shown = ui::dialogs::make_box(*box);
    shown->show();
    ok = save(shown.get(), out / "shop_what_failed.png") && ok;
  }

  in(w).list()->setCurrentItem(in(w).list()->topLevelItem(1));
  w->on_report();
  auto* dialog = static_cast<shopmusic::ReportWindow*>(w->findChild<QDialog*>("reportWindow"));
  ok = dialog != nullptr && ok;
  if (dialog) {
    in(dialog).detail()->setPlainText("It stops after about ten seconds.");
    ok = save(dialog, out / "shop_report.png") && ok;
    dialog->close();
  }
  // "Vintage jazz" from an Internet Archive whose item details all fail.
  Json docs = Json::array();
  for (int i = 0; i < 7; ++i) {
    docs.push_back({{"identifier", "jazz" + std::to_string(i)}});
    commons.text("/metadata/jazz" + std::to_string(i), "<html>Service Unavailable</html>", 503,
                 "text/html");
  }
  commons.json("/advancedsearch.php", {{"response", {{"numFound", 7}, {"docs", docs}}}});
  in(w).preset_box()->setCurrentIndex(3);
  in(w)._on_preset(3);
  delay_ms = 0;
  w->on_find();
  ok = wait_until([&] { return !w->busy(); }, 30000) && ok;
  ok = save(w, out / "shop_outage.png") && ok;
  w->close();
  return ok;
}

#ifdef FENDREL_PLAYER
// The Shop player on a folder of four tracks, one of them NC, one without a
// licence, one damaged: as it opens, while it plays, and its opening hours.
bool shop_player(app::CollectorApp& application, const fs::path& out) {
  // Sound into nothing, at a sound card's pace.
  qputenv("SDL_AUDIODRIVER", "dummy");
  const fs::path folder = application.assets_root() / "music" / "Cafe - relaxed mornings";
  fs::create_directories(folder);
  using shopmusic::Track;
  testing::write_tone(folder / "Morning light [1].flac",
                      {.format = testing::FLAC, .seconds = 200, .peak_dbfs = -9});
  testing::write_tone(folder / "Sunday market [2].ogg",
                      {.format = testing::VORBIS, .seconds = 20, .peak_dbfs = -30});
  testing::write_tone(folder / "Late night [3].wav", {.seconds = 10});
  testing::write_all(folder / "Old tape [4].mp3", std::string(3000, '\x33'));
  shopmusic::write_playlist(
      folder,
      {{Track{.title = "Morning light",
              .author = "Ana Ribeiro",
              .license_name = "CC BY 4.0",
              .license_code = "by",
              .page_url = "https://commons.wikimedia.org/wiki/File:Morning_light.flac",
              .seconds = 200,
              .source = "commons"},
        "Morning light [1].flac"},
       {Track{.title = "Sunday market",
              .author = "The Quiet Band",
              .license_name = "CC0 1.0",
              .license_code = "cc0",
              .seconds = 20,
              .source = "freesound"},
        "Sunday market [2].ogg"},
       {Track{.title = "Late night",
              .author = "Bo",
              .license_name = "CC BY-NC 3.0",
              .license_code = "nc",
              .seconds = 10,
              .source = "jamendo"},
        "Late night [3].wav"},
       {Track{.title = "Old tape", .license_code = "unknown", .seconds = 95, .source = "archive"},
        "Old tape [4].mp3"}});
  auto* w = player::ShopPlayerWindow::show_folder(application, folder);
  bool ok = wait_until([&] { return w->status().startsWith("Every track"); }, 20000);
  ok = save(w, out / "player.png") && ok;
  w->on_play_pause();
  ok = wait_until([&] { return w->now_playing().contains("Morning light"); }, 5000) && ok;
  wait_for(1500);
  ok = save(w, out / "player_playing.png") && ok;
  // A later track: its row is the current one, not only the bold one.
  w->on_next();
  ok = wait_until([&] { return w->now_playing().contains("Sunday market"); }, 10000) && ok;
  wait_for(1500);
  ok = save(w, out / "player_next_track.png") && ok;
  player::Week week{};
  for (int d = 0; d < 6; ++d) week[static_cast<std::size_t>(d)] = {true, 9 * 60, 18 * 60 + 30};
  player::HoursDialog hours(week, w);
  hours.show();
  ok = save(&hours, out / "player_hours.png") && ok;
  hours.close();
  w->close();
  return ok;
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef FENDREL_SCREENSHOT_OWN_SERVICE
  constexpr int least = 2;  // without an address, the driver starts the service itself
#else
  constexpr int least = 3;
#endif
  if (argc < least || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR %s\n", argv[0],
                 least == 2 ? "[SERVICE_ADDRESS]" : "SERVICE_ADDRESS");
    return 2;
  }
  std::string service = argc == 3 ? argv[2] : "";
#ifdef FENDREL_SCREENSHOT_OWN_SERVICE
  std::optional<testing::ScreenshotService> own_service;
  if (argc == 2) service = own_service.emplace().base();
#endif
  if (service.empty()) {
    std::fprintf(stderr, "%s: the service address is empty\n", argv[0]);
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  fs::create_directories(out);
  // The program reads its assets from its own folder; the build puts a copy
  // beside this driver, and the driver's folder for the run gets that copy.
  const fs::path assets = config::current_exe().parent_path() / "assets";
  testing::TempDir base;
  fs::create_directories(base / "assets");
  for (const char* name : {"icon.ico", "logo.png", "logo_dark.png"})
    fs::copy_file(assets / name, base / "assets" / name);
  config::set_base_dir_for_tests(base.path());
  ui::dialogs::set_answerer([](const ui::dialogs::Request&) { return true; });

  int qt_argc = 1;
  QApplication qt(qt_argc, argv);
  std::atomic<bool> slow{true};
  testing::RawServer server(fonts(slow));
  app::CollectorApp application;
  collect::Options options;
  options.endpoints.fontsource = options.endpoints.montserrat = options.endpoints.opensans =
      server.url("");
  options.pause = std::chrono::milliseconds(0);
  application.set_collect_options(options);
  app::MainWindow* window = application.root();
  window->inputs()->topic_edit()->setText("Autumn sale");
  window->inputs()->query_edit()->setText("autumn leaves, warm colours");
  window->show();
  bool ok = save(window, out / "main_idle.png");

  window->go_button()->click();
  ok = wait_until([&] { return window->progress()->bar()->value() >= 2; }, 20000) && ok;
  ok = save(window, out / "main_running.png") && ok;

  slow = false;  // the trickling font ends, the run finishes with two failures
  ok = wait_until([&] { return !application.busy(); }, 60000) && ok;
  ok = save(window, out / "main_finished.png") && ok;

  // The same topic again after an earlier run had brought music and sounds
  // that may not promote a business: the caution beside the summary.
  if (const auto& topic = application.last_topic_path()) {
    json_io::Json manifest = json_io::Json::parse(testing::read_all(*topic / "manifest.json"));
    const auto earlier = [&](const char* file, const char* source, const char* url,
                             const char* author, const char* licence) {
      manifest["items"].push_back({{"file", file},
                                   {"source", source},
                                   {"source_url", url},
                                   {"author", author},
                                   {"license", licence},
                                   {"downloaded_at", "2026-10-02T09:14:00Z"}});
    };
    earlier("music/jamendo_1532771.mp3", "jamendo", "https://www.jamendo.com/track/1532771",
            "Lena Sky", "http://creativecommons.org/licenses/by-nc-sa/3.0/");
    earlier("music/jamendo_1532772.mp3", "jamendo", "https://www.jamendo.com/track/1532772",
            "The Bells", "http://creativecommons.org/licenses/by-nc/3.0/");
    earlier("music/jamendo_1532790.mp3", "jamendo", "https://www.jamendo.com/track/1532790",
            "Kevin Hart", "http://creativecommons.org/licenses/by-nc-nd/3.0/");
    earlier("music/jamendo_1532800.mp3", "jamendo", "https://www.jamendo.com/track/1532800", "Nod",
            "http://creativecommons.org/licenses/by/3.0/");
    earlier("sfx/freesound_4711.mp3", "freesound", "https://freesound.org/s/4711/", "kayak",
            "http://creativecommons.org/licenses/sampling+/1.0/");
    earlier("backgrounds/pexels_2014422.jpg", "pexels", "https://www.pexels.com/photo/2014422/",
            "Ana Ruiz", "Pexels License");
    earlier("backgrounds/unsplash_Ab3xY.jpg", "unsplash", "https://unsplash.com/photos/Ab3xY",
            "Tom Hill", "Unsplash License");
    testing::write_all(*topic / "manifest.json", json_io::to_text(manifest, 2));
    window->go_button()->click();
    ok = wait_until([&] { return !application.busy(); }, 60000) && ok;
    ok = save(window, out / "main_caution.png") && ok;
    std::error_code ec;
    fs::copy_file(*topic / "CREDITS.html", out / "CREDITS.html",
                  fs::copy_options::overwrite_existing, ec);
    fs::copy_file(*topic / "CREDITS.txt", out / "CREDITS.txt", fs::copy_options::overwrite_existing,
                  ec);
  }

  // Where Tab has brought the keyboard: a flat button, and a link.
  ok = save_focused(window, window->settings_button(), out / "focus_flat_button.png") && ok;

  auto* settings = new app::SettingsWindow(application);
  settings->key_entry("pexels_key")->setText("a-key-that-stays-hidden");
  settings->show();
  ok = save(settings, out / "settings.png") && ok;
  QLabel* key_link = nullptr;
  for (QLabel* label : settings->findChildren<QLabel*>())
    if (label->focusPolicy() == Qt::TabFocus && label->accessibleName().contains(u"Pexels"))
      key_link = label;
  ok = key_link && save_focused(settings, key_link, out / "focus_link.png") && ok;
  if (settings->menu_link())
    ok = save_focused(settings, settings->menu_link(), out / "focus_menu_link.png") && ok;

  // The error box of an update whose file does not match the manifest: its
  // three lines each on one line, the two digests in one column.
  const QString checksum =
      QStringLiteral(
          "The update could not be installed.\nChecksum mismatch. The file may be corrupted or "
          "tampered with, so it will not be installed.\n  expected: %1\n  actual:   %2")
          .arg(QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"),
               QStringLiteral("60303ae22b998861bce3b28f33eec1be758a213c86c93c076dbe9f558c11c752"));
  const auto box = ui::dialogs::make_box({ui::dialogs::Kind::Error, "Korvant Fendrel", checksum,
                                          window->windowIcon(), window, ui::dialogs::Lines::Keep});
  box->show();
  ok = save(box.get(), out / "update_checksum.png") && ok;
  box->hide();

  // An update the maker did not sign, refused; and the first start's menu question.
  const auto unsigned_box = ui::dialogs::make_box(
      {ui::dialogs::Kind::Error, "Korvant Fendrel", QString::fromUtf8(update::NOT_SIGNED_TEXT),
       window->windowIcon(), window, ui::dialogs::Lines::Wrap});
  unsigned_box->show();
  ok = save(unsigned_box.get(), out / "update_not_signed.png") && ok;
  unsigned_box->hide();
  const auto question = ui::dialogs::make_box(
      {ui::dialogs::Kind::Question, "Korvant Fendrel",
       QStringLiteral("Add Korvant Fendrel to your applications menu?\n\nYou can add or remove it "
                      "later in Settings."),
       window->windowIcon(), window, ui::dialogs::Lines::Wrap});
  question->show();
  ok = save(question.get(), out / "menu_question.png") && ok;
  question->hide();

  ok = shop_music(application, out, service) && ok;
#ifdef FENDREL_PLAYER
  ok = shop_player(application, out) && ok;
#endif
  if (env_on("FENDREL_A11Y_CHECK"))
    std::printf("accessibility: %d fault(s) in all windows\n", a11y_faults);
  std::fflush(stdout);
  return ok && a11y_faults == 0 ? 0 : 1;
}
