// Real collection runs through CollectorApp against loopback servers: a clean
// run, a stopped run, and closing the window in the middle of a download,
// answered No (nothing changes) and then Yes (the window goes at once, the
// worker removes its partial file, its later posts are dropped).
#include "app/collector_app.h"
#include "app/main_window.h"
#include "tests/support/raw_server.h"
#include "tests/ui/ui_fixture.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <atomic>
#include <memory>

using namespace fendrel;
using app::CollectorApp;
namespace fs = std::filesystem;

namespace {

std::atomic<int> g_pieces_sent{0};

// Every request gets a font-sized body: whole and fast, or trickling forever.
testing::RawServer::Script font_server(bool stall) {
  return [stall](testing::RawServer::Connection& c) {
    if (!stall) {
      const std::string body(4096, 'f');
      c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\nConnection: close\r\n\r\n");
    // A little at a time, so the file exists and the stop is seen at the next piece.
    while (c.send(std::string(512, 'f')) && c.pause(std::chrono::milliseconds(50))) ++g_pieces_sent;
  };
}

collect::Options loopback(const testing::RawServer& server) {
  collect::Options options;
  const std::string base = server.url("");
  options.endpoints.fontsource = base;
  options.endpoints.montserrat = base;
  options.endpoints.opensans = base;
  options.pause = std::chrono::milliseconds(0);
  return options;
}

// The downloaded files under `dir`.
std::vector<fs::path> downloaded_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    // Not the records the run writes beside the files.
    if (e.is_regular_file() && e.path().filename() != "manifest.json" &&
        e.path().filename() != "CREDITS.txt" && e.path().filename() != "CREDITS.html" &&
        e.path().filename() != "OFL.txt")
      out.push_back(e.path());
  return out;
}

}  // namespace

class CollectionRunTest : public QObject {
  Q_OBJECT

  std::unique_ptr<testing::UiFixture> fx;
  std::unique_ptr<CollectorApp> app;

  void start_fonts_run(const testing::RawServer& server, const char* topic) {
    app->set_collect_options(loopback(server));
    for (const auto& key : config::COUNT_KEYS)
      app->root()->inputs()->count_box(key.setting)->set_count(0);
    app->root()->inputs()->fonts_box()->setChecked(true);
    app->root()->inputs()->topic_edit()->setText(topic);
    app->root()->go_button()->click();
  }
  fs::path topic_dir(const char* name) { return fx->dir / "assets_library" / name; }

 private slots:
  void init() {
    fx = std::make_unique<testing::UiFixture>();
    app = std::make_unique<CollectorApp>();
    app->root()->show();
  }
  void cleanup() {
    app.reset();
    fx.reset();
  }

  void a_clean_fonts_run_ends_done_with_an_ok_summary() {
    testing::RawServer server(font_server(false));
    start_fonts_run(server, "Clean run");
    QVERIFY(app->busy());
    QVERIFY(!app->root()->go_button()->isEnabled());
    QVERIFY(app->root()->stop_button()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(!app->busy(), 30000);
    QCOMPARE(app->root()->progress()->status(), QString("Done."));
    QCOMPARE(downloaded_files(topic_dir("Clean-run")).size(), std::size_t(5));
    QCOMPARE(app->last_result()->downloaded(), 5);
    auto* strip = app->root()->summary_area()->findChild<QFrame*>("notice");
    QCOMPARE(strip->property("kind").toString(), QString("ok"));
    QVERIFY(!app->root()->summary_area()->findChild<QPushButton*>("whatFailed"));
    // The inputs were saved before the run.
    QVERIFY(testing::read_all(config::CONFIG_PATH()).find("\"last_topic\": \"Clean run\"") !=
            std::string::npos);
    QVERIFY(app->root()->details()->text().contains("Fonts 5/5"));
  }

  void stop_ends_the_run_and_removes_the_partial_file() {
    testing::RawServer server(font_server(true));
    start_fonts_run(server, "Stopped run");
    QTRY_VERIFY_WITH_TIMEOUT(!downloaded_files(topic_dir("Stopped-run")).empty(), 20000);
    app->root()->stop_button()->click();
    QVERIFY(!app->root()->stop_button()->isEnabled());
    QCOMPARE(app->root()->progress()->status(), QString("Stopping after the current file…"));
    QTRY_VERIFY_WITH_TIMEOUT(!app->busy(), 20000);
    QCOMPARE(app->root()->progress()->status(), QString("Stopped."));
    QVERIFY(app->last_result()->stopped);
    QVERIFY(downloaded_files(topic_dir("Stopped-run")).empty());
    QCOMPARE(app->root()->summary_area()->findChild<QFrame*>("notice")->property("kind").toString(),
             QString("warn"));
    QVERIFY(app->root()->details()->text().contains("Stopping…"));
  }

  void an_error_inside_the_engine_becomes_an_unexpected_failure() {
    testing::RawServer server(font_server(false));
    // A manifest that is JSON but not an object makes the engine give up.
    fs::create_directories(topic_dir("Broken-manifest"));
    testing::write_all(topic_dir("Broken-manifest") / "manifest.json", "[1, 2, 3]");
    start_fonts_run(server, "Broken manifest");
    QTRY_VERIFY_WITH_TIMEOUT(!app->busy(), 20000);
    const auto& result = *app->last_result();
    QVERIFY(!result.failures.empty());
    QCOMPARE(result.failures.back().first, std::string("(unexpected)"));
    QVERIFY(result.failed >= 1);
    const std::string log = fx->log_text();
    QVERIFY(log.find("ERROR   collector_app: [ERROR] Collecting crashed: ") != std::string::npos);
    QVERIFY(app->root()->details()->text().contains("  Something went wrong: "));
    QVERIFY(app->root()->summary_area()->findChild<QPushButton*>("whatFailed"));
    QVERIFY(app->root()->go_button()->isEnabled());
  }

  void closing_during_a_run_asks_and_on_yes_waits_only_for_the_worker() {
    testing::RawServer server(font_server(true));
    start_fonts_run(server, "Closing run");
    QTRY_VERIFY_WITH_TIMEOUT(!downloaded_files(topic_dir("Closing-run")).empty(), 20000);

    // No: the window stays and the run goes on.
    fx->answer_yes = false;
    QPointer<app::MainWindow> window = app->root();
    QVERIFY(!window->close());
    QCOMPARE(fx->dialogs.size(), std::size_t(1));
    QCOMPARE(fx->dialogs[0].kind, ui::dialogs::Kind::Question);
    QCOMPARE(fx->dialogs[0].text, QString("Files are still being collected.\n\nStop and close?"));
    const int pieces_before = g_pieces_sent.load();
    QTest::qWait(300);
    QVERIFY(!window.isNull());
    QVERIFY(app->busy());
    QVERIFY(g_pieces_sent.load() > pieces_before);  // the download still runs
    QVERIFY(!downloaded_files(topic_dir("Closing-run")).empty());

    // Yes: the window goes at once; the worker winds down on its own.
    fx->answer_yes = true;
    QVERIFY(window->close());
    QTRY_VERIFY(window.isNull());
    app->wait_for_worker();
    QVERIFY(downloaded_files(topic_dir("Closing-run")).empty());
    // Its last posts (lines, progress, the result) were dropped.
    QTest::qWait(50);
    QVERIFY(!app->last_result());
    QVERIFY(app->busy());
    app->log("after the window");  // from the UI thread, with no window: nothing happens
  }
};

QTEST_MAIN(CollectionRunTest)
#include "collection_run_test.moc"
