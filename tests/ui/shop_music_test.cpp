// The Shop music window and its report dialog, as real widgets against the
// real rating service (SQLite, loopback) and a loopback Commons and file host.
#include "app/collector_app.h"
#include "app/main_window.h"
#include "base/text.h"
#include "shopmusic/pcserver.h"
#include "shopmusic/shopmusic_ui.h"
#include "tests/support/raw_server.h"
#include "tests/ui/shop_fixture.h"
#include "tests/ui/shop_window_access.h"
#include "tests/ui/test_host.h"
#include "tests/ui/ui_fixture.h"
#include "ui/flat_bar.h"
#include "ui/host.h"
#include "ui/ui_common.h"

#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <QFrame>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace fendrel;
using shopmusic::ShopMusicWindow;
using shopmusic::Track;
using testing::Json;
namespace fs = std::filesystem;

namespace {

using testing::TestHost;

// A rating service that offers no presets at once (so windows take the
// built-in ones) and holds every other answer until it is let go, then says yes.
class HeldService {
 public:
  HeldService()
      : server_([this](testing::RawServer::Connection& c) {
          // The request head is read once, before the wait, and decides both whether this
          // connection is held and which body it gets.
          const bool presets = c.request_head().find("media_presets.php") != std::string::npos;
          // Looks at the flag every 10 ms. The loop also ends when pause() returns false, so the
          // handler does not depend on release() alone.
          while (!presets && !released_ && c.pause(std::chrono::milliseconds(10))) {
          }
          const std::string body =
              presets ? R"({"ok": false})" : R"({"ok": true, "message": "Thank you, held."})";
          c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        }) {}
  // The destructor body runs before the members are destroyed, so waiting handlers are let go
  // before server_ is taken down. A test may therefore end with a request still held.
  ~HeldService() { release(); }
  void release() { released_ = true; }
  std::string base() const { return server_.url("/fendrel"); }
  // Counts the presets request too. A window makes that one when it opens, so the tests wait for 2
  // to know that the scores call, the vote or the report has arrived.
  int connections() const { return server_.connections(); }

 private:
  // Declared before server_, so it exists before the first connection and until the server has
  // been destroyed.
  std::atomic<bool> released_{false};
  testing::RawServer server_;
};

// rfind with position 0 tries the very start of the line and nothing after it, which makes this a
// prefix test.
bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& line : lines)
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

// The texts run from the top row down, so an index found in one column, such as a title, picks the
// same row in another.
QStringList column(QTreeWidget* list, int c) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(c);
  return out;
}

// A point 5 pixels right of and 4 below the cell's top left corner, in the coordinates of the
// list's viewport. Mouse events have to be sent to the viewport for it to fit. The row has to
// exist, since its item is not checked for null.
QPoint cell(QTreeWidget* list, int row, int c) {
  const QRect rect = list->visualItemRect(list->topLevelItem(row));
  return {list->header()->sectionViewportPosition(c) + 5, rect.top() + 4};
}

}  // namespace

// The tests drive real windows on the GUI thread while searches, votes, reports and downloads run
// on workers. Calls such as on_find() return at once, and QTRY macros run the event loop until the
// answer has come in. Each test has its own service, hosts and application, made in init and
// released in cleanup.
class ShopMusicTest : public QObject {
  Q_OBJECT

  std::unique_ptr<testing::UiFixture> fx;
  std::unique_ptr<testing::LocalService> service;
  std::unique_ptr<testing::FakeHost> commons;
  std::unique_ptr<testing::FakeHost> files;
  std::unique_ptr<app::CollectorApp> app;

  // Sends the searches to the loopback Commons and the ratings to the given base. The tests call
  // it before they open the window that is to use these addresses.
  void use_service(const std::string& base) {
    app->set_shop_music_addresses({shopmusic::Endpoints::all_at(commons->base()), base});
  }

  // A window with its presets loaded.
  ShopMusicWindow* open_window() {
    ShopMusicWindow* w = app->open_shop_music();
    // QTRY_VERIFY leaves its function with a plain return, which does not compile in one that
    // returns a pointer, hence the void lambda. After a timeout the failure is recorded and the
    // window is still returned.
    [&] { QTRY_VERIFY_WITH_TIMEOUT(!w->presets().empty(), 20000); }();
    return w;
  }

  // `n` Commons tracks "Track 1".. with 300 kB files on the file host.
  void serve_tracks(int n) {
    Json pages = Json::array();
    for (int i = 1; i <= n; ++i) {
      // Track i lies at /a/i.ogg, and tests rely on this: they replace the reply for /a/2.ogg or
      // /a/3.ogg to make that one track fail.
      const std::string path = "/a/" + std::to_string(i) + ".ogg";
      files->generated(path, 300'000);
      pages.push_back(
          testing::commons_page("Track " + std::to_string(i) + ".ogg", files->url(path)));
    }
    // A later call puts a new list in place of the old one, which lets a test search twice with
    // different results.
    testing::serve_commons(*commons, pages);
  }

  void find(ShopMusicWindow* w) {
    // Starts the search and returns while it is running, so busy() and the moving bar can be
    // checked before events are processed. A check that fails in this helper ends the helper, not
    // the test that called it.
    w->on_find();
    QVERIFY(w->busy());
    QVERIFY(in(w).bar()->moving());
    QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 20000);
  }

  QString details() { return app->root()->details()->text(); }

 private slots:
  void init() {
    fx = std::make_unique<testing::UiFixture>();
    service = std::make_unique<testing::LocalService>();
    commons = std::make_unique<testing::FakeHost>();
    files = std::make_unique<testing::FakeHost>();
    app = std::make_unique<app::CollectorApp>();
    // Needs both commons and app, so it comes last.
    use_service(service->base());
  }
  void cleanup() {
    // The reverse of init: the application goes first, while the servers its workers may be
    // talking to are still up.
    app.reset();
    files.reset();
    commons.reset();
    service.reset();
    fx.reset();
  }

  // Each click makes a window of its own. Closing the first leaves the second alone, and the
  // second goes with the main window that owns it.
  void main_window_opens_independent_windows_that_close_with_it() {
    app->root()->show();
    QPushButton* button = app->root()->shop_music_button();
    QCOMPARE(button->text(), QString("Shop &music..."));  // Alt+M
    // In the button row, to the left of Settings.
    QVERIFY(button->x() < app->root()->settings_button()->x());
    button->click();
    button->click();
    // The class has no meta-object of its own: found by name.
    const auto windows = app->root()->findChildren<QWidget*>("shopMusicWindow");
    QCOMPARE(windows.size(), 2);
    QPointer<ShopMusicWindow> first = static_cast<ShopMusicWindow*>(windows[0]);
    QPointer<ShopMusicWindow> second = static_cast<ShopMusicWindow*>(windows[1]);
    QVERIFY(!first->isModal());
    QCOMPARE(first->windowTitle(), QString("Shop music"));
    QCOMPARE(first->size(), QSize(860, 700));
    // No events have been processed since the clicks, so the answer with the presets cannot have
    // been handled yet. The two messages further down depend on that as well.
    QCOMPARE(first->status(), QString("Loading the list for your business type..."));
    QVERIFY(in(first).find_button()->isEnabled());
    QVERIFY(!in(first).stop_button()->isEnabled());
    QVERIFY(in(first).download_button()->isEnabled());
    // Before the presets arrive: nothing to find or download yet.
    first->on_find();
    first->on_download();
    QCOMPARE(fx->dialogs.size(), std::size_t(2));
    QCOMPARE(fx->dialogs[0].text, QString("Choose a kind of music first."));
    QCOMPARE(fx->dialogs[1].text, QString("Tick at least one track."));

    QTreeWidget* list = in(first).list();
    const QStringList headings{"", "Title", "Length", "Licence", "Rating"};
    for (int c = 0; c < 5; ++c) QCOMPARE(list->headerItem()->text(c), headings[c]);
    QCOMPARE(list->columnWidth(0), 34);
    QCOMPARE(list->columnWidth(2), 66);
    QCOMPARE(list->columnWidth(4), 90);
    QVERIFY(list->columnWidth(1) >= 420);  // the title takes the spare width

    first->close();
    // The window is deleted some time after close() returns, and QTRY_VERIFY runs the event loop
    // until then.
    QTRY_VERIFY(first.isNull());
    QVERIFY(!second.isNull());
    app.reset();  // the main window goes, and its shop-music window with it
    // Checked without waiting: a child widget is destroyed together with its parent. The reset in
    // cleanup then finds an empty pointer, which does no harm.
    QVERIFY(second.isNull());
  }

  void builtin_presets_when_the_service_has_none() {
    use_service("http://127.0.0.1:1/fendrel");  // nothing listens there
    ShopMusicWindow* w = open_window();
    // With the service out of reach the window takes over the whole built-in list and says so in a
    // notice, instead of staying empty.
    QCOMPARE(w->presets().size(), shopmusic::PRESETS.size());
    QCOMPARE(in(w).preset_box()->count(), 9);
    QCOMPARE(in(w).preset_box()->itemText(0), QString("Calm piano  (general)"));
    QCOMPARE(in(w).preset_box()->currentIndex(), 0);
    QCOMPARE(in(w).preset_note()->text(),
             QString::fromUtf8("Chopin's nocturnes and other quiet piano pieces.   \u00B7   about "
                               "15 track(s)"));
    QCOMPARE(w->status(), QString("9 list(s) ready."));
    const auto notices = in(w).notice_area()->findChildren<QLabel*>("noticeText");
    QCOMPARE(notices.size(), 1);
    QVERIFY(notices[0]->text().startsWith("Using the built-in lists."));

    in(w).preset_box()->setCurrentIndex(3);
    // The handler is called with the same index by hand, so the note for list 3 is in place
    // whether or not setting the index has already brought it up.
    in(w)._on_preset(3);
    QVERIFY(in(w).preset_note()->text().endsWith(QString::fromUtf8("\u00B7   about 25 track(s)")));
  }

  void business_presets_from_the_service() {
    service::Industry general;
    general.name = "General";
    general.presets = Json::array({{{"name", "Quiet"}, {"source", "commons"}, {"query", "q"}}});
    service::Industry cafe;
    cafe.id = "cafe";
    cafe.name = "Cafe";
    cafe.presets = Json::array({{{"name", "Cafe mornings"},
                                 {"source", "commons"},
                                 {"query", "q"},
                                 {"description", "Bright and easy."},
                                 {"count", 12},
                                 {"for_industry", true}}});
    service->store().put_industries({general, cafe});
    // Ties this machine's own id to the cafe type. It has to happen before the window opens,
    // because that is when the window asks for its presets.
    QVERIFY(service->store().assign(pcserver::machine_id(), "cafe"));

    ShopMusicWindow* w = open_window();
    // Two lists: the one of the cafe type and the one of the general type. The list of the
    // business type comes first, and the general one carries the "(general)" mark.
    QCOMPARE(w->status(), QString("Business type: Cafe - 2 list(s) ready."));
    QCOMPARE(in(w).preset_box()->itemText(0), QString("Cafe mornings"));
    QCOMPARE(in(w).preset_box()->itemText(1), QString("Quiet  (general)"));
    QCOMPARE(in(w).preset_note()->text(),
             QString::fromUtf8("Bright and easy.   \u00B7   about 12 track(s)"));
    QVERIFY(in(w).notice_area()->findChildren<QLabel*>("noticeText").isEmpty());
  }

  void find_ticks_every_track_and_shows_the_community_rating() {
    serve_tracks(16);
    service::Store& store = service->store();
    // Track 1: two reports and a good balance; 2: +5; 3: -2; 16 blocked.
    for (int m = 0; m < 5; ++m) store.vote("m" + std::to_string(m), "commons:File:Track 2.ogg", 1);
    for (int m = 0; m < 2; ++m) store.vote("m" + std::to_string(m), "commons:File:Track 3.ogg", -1);
    for (int m = 0; m < 5; ++m) store.vote("m" + std::to_string(m), "commons:File:Track 1.ogg", 1);
    store.report("commons:File:Track 1.ogg", "broken", "", Json::object());
    store.report("commons:File:Track 1.ogg", "broken", "", Json::object());
    // A blocked track is left out of the list, so 16 tracks served make 15 rows, and the headings
    // below count to 15.
    store.set_blocked("commons:File:Track 16.ogg", true);

    ShopMusicWindow* w = open_window();
    find(w);
    QTreeWidget* list = in(w).list();
    QCOMPARE(list->topLevelItemCount(), 15);
    QCOMPARE(column(list, 0), QStringList(15, "V"));
    QCOMPARE(in(w).count_heading()->text(),
             QString("2. Pick the tracks you want  (15 of 15 ticked)"));
    QCOMPARE(w->status(), QString("15 track(s) found. Untick the ones you do not want."));
    QCOMPARE(in(w).bar()->value(), 0);
    QVERIFY(!in(w).bar()->moving());
    const QStringList titles = column(list, 1);
    const QStringList ratings = column(list, 4);
    // Reports win over votes: Track 1 has five votes up, as Track 2 has, but its two reports are
    // shown in place of +5. The cells are looked up by title, so the test does not rest on the
    // order of the rows.
    QCOMPARE(ratings[titles.indexOf("Track 1")], QString("2 report(s)"));
    QCOMPARE(ratings[titles.indexOf("Track 2")], QString("+5"));
    QCOMPARE(ratings[titles.indexOf("Track 3")], QString("-2"));
    QCOMPARE(ratings[titles.indexOf("Track 4")], QString("-"));
    QVERIFY(!titles.contains("Track 16"));
    // 75 seconds are shown as 1:15.
    QCOMPARE(column(list, 2)[0], QString("1:15"));
    QCOMPARE(column(list, 3)[0], QString("BY-SA"));

    // Two separate presses on row 3's tick cell: ticked again, row 3 selected.
    QWidget* viewport = list->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, cell(list, 3, 0));
    // The tick changes on the press already, before the button is released.
    QCOMPARE(list->topLevelItem(3)->text(0), QString());
    QCOMPARE(in(w).count_heading()->text(),
             QString("2. Pick the tracks you want  (14 of 15 ticked)"));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, cell(list, 3, 0));
    // Waits longer than the double-click time. Otherwise Qt would take the second press for the
    // second half of a double click, and the test would not be about two single presses.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mousePress(viewport, Qt::LeftButton, {}, cell(list, 3, 0));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, cell(list, 3, 0));
    QCOMPARE(list->topLevelItem(3)->text(0), QString("V"));
    QCOMPARE(w->selected_track()->title, w->tracks()[3].title);
    // A press on a title only selects.
    QTest::qWait(QApplication::doubleClickInterval() + 50);
    QTest::mouseClick(viewport, Qt::LeftButton, {}, cell(list, 5, 1));
    // Still 15, so a press in the title column has moved the selection without touching the tick.
    QCOMPARE(w->checked().size(), std::size_t(15));
    QCOMPARE(w->selected_track()->title, w->tracks()[5].title);

    in(w)._check_all(false);
    QCOMPARE(column(list, 0), QStringList(15, ""));
    QCOMPARE(in(w).count_heading()->text(),
             QString("2. Pick the tracks you want  (0 of 15 ticked)"));
    w->on_download();
    QCOMPARE(fx->dialogs.back().text, QString("Tick at least one track."));
    in(w)._check_all(true);
    QCOMPARE(w->checked().size(), std::size_t(15));
  }

  void search_messages_reach_the_details_pane_whole() {
    // A newer service may name a catalogue this copy does not know.
    const std::string source(95, 'x');
    service::Industry general;
    general.name = "General";
    general.presets = Json::array({{{"name", "Future"}, {"source", source}, {"query", "q"}}});
    service->store().put_industries({general});
    ShopMusicWindow* w = open_window();
    find(w);
    const QString message =
        QString::fromStdString("Unknown source '" + source + "' - update the program.");
    // The message has 134 characters: 16 before the source, 95 of the source and 23 after it. It
    // has to stay longer than 120 for the test to show that a long message arrives uncut.
    QVERIFY(message.size() > 120);
    QVERIFY(details().contains(message));
    QCOMPARE(w->status(), QString("Nothing was found for that list. Try another one."));
    QCOMPARE(in(w).count_heading()->text(),
             QString("2. Pick the tracks you want  (0 of 0 ticked)"));
  }

  void votes_go_to_the_service_on_worker_threads() {
    testing::FakeHost* host = commons.get();
    // Without its extension the first file name is empty, which gives a track that has a key but
    // no title.
    testing::serve_commons(*host,
                           Json::array({testing::commons_page(".ogg", files->url("/t.ogg")),
                                        testing::commons_page("Named.ogg", files->url("/n.ogg"))}));
    files->generated("/t.ogg", 200'000);
    files->generated("/n.ogg", 200'000);
    ShopMusicWindow* w = open_window();
    // Nothing is selected yet, so this vote ends in a message and is not sent.
    w->on_vote(1);
    QCOMPARE(fx->dialogs.back().text, QString("Select a track in the list first."));
    find(w);
    // A track without a title shows its key, and is rated under it.
    QCOMPARE(in(w).list()->topLevelItem(0)->text(1), QString("commons:File:.ogg"));
    in(w).list()->setCurrentItem(in(w).list()->topLevelItem(0));
    w->on_vote(1);
    // The vote runs on a worker, and its line comes to the details pane when the answer has been
    // handled. The tally read from the store below then has the vote in it.
    QTRY_VERIFY(details().contains("Rated: commons:File:.ogg"));
    QVERIFY(!w->status().isEmpty());
    QCOMPARE(service->store().tallies({"commons:File:.ogg"})["commons:File:.ogg"].up, 1);
    // The list keeps what it showed.
    QCOMPARE(in(w).list()->topLevelItem(0)->text(4), QString("-"));

    // An unreachable service: its message in the status line, no details line.
    use_service("http://127.0.0.1:1/fendrel");
    ShopMusicWindow* offline = open_window();
    // The search still works, since Commons is up and just the rating service is unreachable. The
    // list comes without scores.
    find(offline);
    in(offline).list()->setCurrentItem(in(offline).list()->topLevelItem(1));
    const QString before = details();
    offline->on_vote(-1);
    // Waits for the search message to be replaced. The comparison after it shows that a failed
    // vote adds no line to the details pane.
    QTRY_VERIFY(offline->status() != QString("2 track(s) found. Untick the ones you do not want."));
    QCOMPARE(details(), before);
  }

  void download_counts_saved_already_there_and_failed() {
    serve_tracks(3);
    // Replaces the file that serve_tracks has just set up, so it has to come after that call.
    files->text("/a/3.ogg", "gone", 404);
    ShopMusicWindow* w = open_window();
    QPointer<ShopMusicWindow> guard = w;
    w->on_open_folder();
    QCOMPARE(fx->dialogs.back().text, QString("Nothing has been downloaded into that folder yet."));
    // Nothing to play in the shop until the folder holds a playlist.
    auto* play_in_shop = w->findChild<QPushButton*>("playInShop");
    QVERIFY(play_in_shop && !play_in_shop->isEnabled());
    find(w);
    const fs::path folder = fx->dir / "assets_library" / "shop_music" / "Calm piano";
    const Track& second = w->tracks()[1];
    fs::create_directories(folder);
    // The file made here has 200,000 bytes and the one on the host 300,000, yet the track counts
    // as already there. The name is taken from the track itself, so it is the one the download
    // looks for.
    testing::write_all(folder / second.filename(), std::string(200'000, 'x'));

    w->on_download();
    QVERIFY(w->busy());
    QVERIFY(!in(w).find_button()->isEnabled());
    QVERIFY(in(w).stop_button()->isEnabled());
    // Of three tracks one is fetched, one was there and one gets a 404. The status counts the one
    // that was there as saved too, which makes 2 saved, 1 already there and 1 failed.
    QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 20000);
    QVERIFY(w->status().startsWith(
        "2 track(s) saved - 1 already there - 1 could not be downloaded   ->   "));
    QVERIFY(w->status().endsWith(ui::native_path(folder)));
    QCOMPARE(in(w).bar()->value(), 100);
    QVERIFY(details().contains("Could not get Track 3 ("));
    QVERIFY(details().contains("Shop music saved to: " + ui::native_path(folder)));
    QVERIFY(details().contains("A CREDITS.txt file is in that folder - keep it with the music."));
    QVERIFY(fs::exists(folder / "CREDITS.txt"));
    QCOMPARE(*w->last_folder(), folder);
    QVERIFY(play_in_shop->isEnabled());

    // Open folder opens that download's folder even with another preset chosen.
    const fs::path opened = fx->dir / "opened.txt";
    const fs::path script = fx->dir / "opener.sh";
    // The script stands in the place of the program that opens folders and writes its first
    // argument to a file. printf '%s' adds no line break, so the file can be compared with the
    // path as it is.
    testing::write_all(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    app::set_open_folder_command(QString::fromStdString(script.string()));
    in(w).preset_box()->setCurrentIndex(4);
    w->on_open_folder();
    // The shell creates the file before printf fills it, so the wait is for content and not just
    // for the file.
    QTRY_VERIFY(fs::exists(opened) && fs::file_size(opened) > 0);
    QCOMPARE(testing::read_all(opened), folder.string());
    // The command is a setting of the whole process, not of one window, so it is put back for the
    // tests that follow.
    app::set_open_folder_command("xdg-open");
  }

  void a_stopped_download_keeps_its_progress() {
    // Declared before the server, whose handler reads it by reference, so it outlives the handler.
    std::atomic<bool> held{true};
    testing::RawServer slow([&held](testing::RawServer::Connection& c) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n");
      // 1000 bytes every 20 ms make the 300,000 bytes last about 6 seconds, which leaves time to
      // stop in the middle of this track.
      while (held && c.send(std::string(1000, 's')) && c.pause(std::chrono::milliseconds(20))) {
      }
    });
    files->generated("/a/1.ogg", 300'000);
    testing::serve_commons(*commons,
                           Json::array({testing::commons_page("One.ogg", files->url("/a/1.ogg")),
                                        testing::commons_page("Two.ogg", slow.url("/2.ogg"))}));
    ShopMusicWindow* w = open_window();
    find(w);
    w->on_download();
    // One of two tracks finished is 50 percent. The same value after the stop shows that the bar
    // neither falls back to 0 nor jumps to 100.
    QTRY_VERIFY_WITH_TIMEOUT(in(w).bar()->value() == 50, 20000);
    w->on_stop();
    QCOMPARE(w->status(), QString("Stopping..."));
    QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 20000);
    held = false;
    QCOMPARE(in(w).bar()->value(), 50);
    QVERIFY(w->status().startsWith("1 track(s) saved - stopped   ->   "));
  }

  void closing_during_a_find_drops_its_result() {
    HeldService held;  // the scores call waits, so the find is still running
    use_service(held.base());
    serve_tracks(2);
    ShopMusicWindow* w = open_window();  // presets: held too, so the built-in ones
    QPointer<ShopMusicWindow> guard = w;
    // The find helper would wait for the end of the search, which does not come while the service
    // is held, so the search is started directly.
    w->on_find();
    QTRY_VERIFY(held.connections() >= 2);
    const QString before = details();
    // The fixture now answers the question with no, so close() returns false and the window stays
    // with its search still running.
    fx->answer_yes = false;
    QVERIFY(!w->close());
    QCOMPARE(fx->dialogs.back().text, QString("Still working.\n\nStop and close?"));
    QVERIFY(!guard.isNull());
    fx->answer_yes = true;
    QVERIFY(w->close());
    QTRY_VERIFY(guard.isNull());
    held.release();
    // Gives a late result 300 ms of event processing to show up. The details pane has to stay as
    // it was, though the search could finish after the release.
    QTest::qWait(300);
    QCOMPARE(details(), before);
  }

  void closing_while_a_vote_runs_asks_nothing() {
    HeldService held;
    use_service(held.base());
    ShopMusicWindow* w = open_window();
    QPointer<ShopMusicWindow> guard = w;
    // Hands the window a search result directly. A real search would wait for its scores from the
    // held service and not end.
    in(w)._find_done({Track{.key = "commons:File:x.ogg", .title = "x"}}, {});
    in(w).list()->setCurrentItem(in(w).list()->topLevelItem(0));
    w->on_vote(1);
    QTRY_VERIFY(held.connections() >= 2);  // the vote is on its way
    // Counted just before closing, so a question about running work would show up as one box more.
    const std::size_t boxes = fx->dialogs.size();
    QVERIFY(w->close());
    QTRY_VERIFY(guard.isNull());
    QCOMPARE(fx->dialogs.size(), boxes);
  }

  void report_dialog_sends_and_closes_on_success() {
    serve_tracks(1);
    ShopMusicWindow* w = open_window();
    find(w);
    in(w).list()->setCurrentItem(in(w).list()->topLevelItem(0));
    w->on_report();
    // The dialog is found by its object name as a child of the window. The cast is static, so that
    // name has to stay with ReportWindow.
    auto* dialog = static_cast<shopmusic::ReportWindow*>(w->findChild<QDialog*>("reportWindow"));
    QVERIFY(dialog);
    QPointer<shopmusic::ReportWindow> guard = dialog;
    QCOMPARE(dialog->windowTitle(), QString("Report a problem"));
    QCOMPARE(dialog->windowModality(), Qt::ApplicationModal);
    QCOMPARE(dialog->size(), QSize(500, 420));
    // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    QCOMPARE(dialog->reason(), std::string("broken"));
    QCOMPARE(dialog->parentWidget(), w);
    in(dialog)._send();
    // The button is off while the report is on its way, so a second press cannot send it twice.
    QVERIFY(!in(dialog).send_button()->isEnabled());
    QTRY_VERIFY(guard.isNull());
    QCOMPARE(w->status(), QString("Thank you. We will check this file."));
    // The store is read directly: one report arrived, with the reason that was chosen from the
    // start and an empty note.
    const auto reports = service->store().reports(10);
    QCOMPARE(reports.size(), std::size_t(1));
    QCOMPARE(reports[0].reason, std::string("broken"));
    QCOMPARE(reports[0].detail, std::string());
  }

  void report_dialog_failure_cancel_and_closed_window() {
    use_service("http://127.0.0.1:1/fendrel");
    const Track track{.key = "commons:File:" + std::string(120, 'k'),
                      .title = std::string(120, 'T')};
    ShopMusicWindow* w = open_window();
    // The window becomes the dialog's parent and owns it, so the test does not delete it.
    auto* dialog = new shopmusic::ReportWindow(w, track);
    dialog->show();
    QCOMPARE(in(dialog).title_label()->text(), QString(80, 'T'));
    dialog->set_reason("license");
    in(dialog).detail()->setPlainText("  \n\t ");
    QCOMPARE(dialog->note(), std::string());
    // The limit of 500 counts characters, not bytes: 700 of these letters are cut to 500, which
    // are still 1000 bytes in UTF-8.
    in(dialog).detail()->setPlainText(QString(700, u'\u00E9'));
    QCOMPARE(QString::fromStdString(dialog->note()), QString(500, u'\u00E9'));
    in(dialog)._send();
    // The button coming back is the sign that the failed answer has been handled. The dialog stays
    // open with its reason kept, so the user can try again.
    QTRY_VERIFY(in(dialog).send_button()->isEnabled());
    QCOMPARE(w->status(), QString("Could not reach Korvant. The report was not sent."));
    QCOMPARE(fx->dialogs.back().kind, ui::dialogs::Kind::Warning);
    QCOMPARE(fx->dialogs.back().text, QString("Could not reach Korvant. The report was not sent."));
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->reason(), std::string("license"));

    // Cancelled before the answer: only the status line hears of it.
    HeldService held;
    // The catalogue addresses stay at their defaults, since no search is made in this window.
    app->set_shop_music_addresses({{}, held.base()});
    ShopMusicWindow* w2 = open_window();
    auto* second = new shopmusic::ReportWindow(w2, track);
    QPointer<shopmusic::ReportWindow> guard = second;
    second->show();
    in(second)._send();
    QTRY_VERIFY(held.connections() >= 2);
    const std::size_t boxes = fx->dialogs.size();
    second->close();
    QTRY_VERIFY(guard.isNull());
    held.release();
    // The report had been sent before the dialog closed, so its answer still goes to the window
    // that owned the dialog, but without a box.
    QTRY_COMPARE(w2->status(), QString("Thank you, held."));
    QCOMPARE(fx->dialogs.size(), boxes);
  }

  void report_answer_after_the_window_closed_is_dropped() {
    HeldService held;
    use_service(held.base());
    ShopMusicWindow* w = open_window();
    QPointer<ShopMusicWindow> guard = w;
    auto* dialog = new shopmusic::ReportWindow(w, Track{.key = "commons:File:x.ogg"});
    dialog->show();
    in(dialog)._send();
    QTRY_VERIFY(held.connections() >= 2);
    // Closing the window takes the dialog along, so the answer released below has neither a status
    // line nor a dialog to go to.
    w->close();
    QTRY_VERIFY(guard.isNull());
    const std::size_t boxes = fx->dialogs.size();
    held.release();
    QTest::qWait(300);
    QCOMPARE(fx->dialogs.size(), boxes);
  }

  void a_failed_track_is_marked_and_listed_by_what_failed() {
    serve_tracks(3);
    files->text("/a/2.ogg", "gone", 404);
    ShopMusicWindow* w = open_window();
    find(w);
    QVERIFY(in(w).what_failed_link()->isHidden());
    w->on_download();
    QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 20000);

    QTreeWidget* list = in(w).list();
    const int failed = column(list, 1).indexOf("Track 2");
    QCOMPARE(in(w).failed_rows().size(), std::size_t(1));
    // The map is keyed by the row in the list, and the row is looked up by title rather than taken
    // to be the second.
    QCOMPARE(in(w).failed_rows().begin()->first, failed);
    // The mark covers the whole row, so all five columns have to carry the reason and the colour.
    for (int c = 0; c < 5; ++c) {
      QVERIFY(list->topLevelItem(failed)->toolTip(c).startsWith("Could not be downloaded: 404"));
      QCOMPARE(list->topLevelItem(failed)->foreground(c).color(), QColor(ui::BAD));
    }
    const int saved = column(list, 1).indexOf("Track 1");
    QVERIFY(list->topLevelItem(saved)->toolTip(1).isEmpty());
    // Two saved, one missed: a warning, as the main window's summary has it.
    QCOMPARE(in(w).status_line()->palette().color(QPalette::WindowText), QColor(ui::WARN));

    // The link beside the status line opens the box that names it and says why.
    QVERIFY(in(w).what_failed_link()->isVisible());
    QCOMPARE(in(w).what_failed_link()->y(), in(w).status_line()->y());
    QTest::mouseClick(in(w).what_failed_link(), Qt::LeftButton);
    QCOMPARE(fx->dialogs.back().kind, ui::dialogs::Kind::Information);
    QVERIFY(fx->dialogs.back().text.startsWith("These could not be downloaded."));
    QVERIFY(fx->dialogs.back().text.endsWith("\n\nTrack 2\n    404 Client Error: Not Found"));

    // Once the track is there, the next download clears the mark and the link.
    files->generated("/a/2.ogg", 300'000);
    // The list was not searched again, so the same three rows are downloaded once more, and this
    // time the host has the missing file.
    w->on_download();
    // Hidden as soon as the new download starts, before any result, so the link does not show
    // failures of the download before.
    QVERIFY(in(w).what_failed_link()->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 20000);
    QVERIFY(in(w).failed_rows().empty());
    QVERIFY(list->topLevelItem(failed)->toolTip(1).isEmpty());
    QVERIFY(in(w).what_failed_link()->isHidden());
    QCOMPARE(in(w).status_line()->palette().color(QPalette::WindowText), QColor(ui::MUTED));
  }

  void an_outage_is_not_an_empty_list() {
    ShopMusicWindow* w = open_window();
    in(w).preset_box()->setCurrentIndex(3);  // "Vintage jazz", from the Internet Archive
    QCOMPARE(w->selected_preset()->source, std::string("archive"));
    // Answers the archive's search with the given items. The commons host serves this as well,
    // because use_service points the addresses of all catalogues at it.
    const auto serve_docs = [&](const Json& docs) {
      commons->json("/advancedsearch.php",
                    {{"response", {{"numFound", docs.size()}, {"docs", docs}}}});
    };
    Json docs = Json::array();
    for (int i = 0; i < 7; ++i) {
      docs.push_back({{"identifier", "jazz" + std::to_string(i)}, {"title", "Jazz"}});
      commons->text("/metadata/jazz" + std::to_string(i), "<html>Service Unavailable</html>", 503,
                    "text/html");
    }
    serve_docs(docs);
    find(w);
    // The search itself answered, but the metadata of all seven items gave a 503. That is reported
    // as an outage in the error colour, while an empty answer below gets the plain message in the
    // muted colour.
    QCOMPARE(w->status(),
             QString("The Internet Archive did not answer for 7 of 7 items. Try again later."));
    QCOMPARE(in(w).status_line()->palette().color(QPalette::WindowText), QColor(ui::BAD));

    serve_docs(Json::array());  // it answered, with nothing
    find(w);
    QCOMPARE(w->status(), QString("Nothing was found for that list. Try another one."));
    QCOMPARE(in(w).status_line()->palette().color(QPalette::WindowText), QColor(ui::MUTED));

    // Now the search request itself fails, so there are no items to count and the status names the
    // catalogue alone.
    commons->text("/advancedsearch.php", "<html>Service Unavailable</html>", 503, "text/html");
    find(w);
    QCOMPARE(w->status(), QString("The Internet Archive did not answer. Try again later."));
    QVERIFY(details().contains("Internet Archive did not answer with a list. Try again later."));
  }

  void find_status_names_the_catalogue_that_did_not_answer() {
    using shopmusic::SearchTrouble;
    struct Case {
      std::size_t found;
      const char* source;
      SearchTrouble trouble;
      const char* status;
    };
    // unanswered means that the search got no reply, while unchecked of checked counts items whose
    // details did not come. When tracks were found all the same, the trouble is added in brackets:
    // 4 found with 3 of 9 unchecked gives both sentences.
    const Case cases[] = {
        {0, "commons", {.unanswered = true}, "Wikimedia Commons did not answer. Try again later."},
        {0, "jamendo", {.unanswered = true}, "Jamendo did not answer. Try again later."},
        {0, "freesound", {.unanswered = true}, "Freesound did not answer. Try again later."},
        {0,
         "archive",
         {.unchecked = 3, .checked = 9},
         "The Internet Archive did not answer for 3 of 9 items. Try again later."},
        {0, "archive", {}, "Nothing was found for that list. Try another one."},
        {4,
         "archive",
         {.unchecked = 3, .checked = 9},
         "4 track(s) found. Untick the ones you do not want. (The Internet Archive did not answer "
         "for 3 of 9 items.)"},
        {4, "jamendo", {}, "4 track(s) found. Untick the ones you do not want."},
    };
    for (const Case& c : cases)
      QCOMPARE(shopmusic::_find_status(c.found, c.source, c.trouble), QString(c.status));
  }

  void licences_a_shop_cannot_use_are_marked_and_counted() {
    // The four tracks share one file, since this test looks at the list and downloads nothing.
    files->generated("/l.ogg", 300'000);
    const std::string url = files->url("/l.ogg");
    testing::serve_commons(
        *commons,
        Json::array({testing::commons_page("Free.ogg", url, 300'000, 75, "CC BY-SA 4.0"),
                     testing::commons_page("Cafe 1.ogg", url, 300'000, 75, "CC BY-NC 4.0"),
                     testing::commons_page("Cafe 2.ogg", url, 300'000, 75, "CC BY-NC-SA 3.0"),
                     testing::commons_page("Who.ogg", url, 300'000, 75, "see the page")}));
    ShopMusicWindow* w = open_window();
    find(w);
    QTreeWidget* list = in(w).list();
    const QStringList titles = column(list, 1);
    const QStringList codes = column(list, 3);
    QCOMPARE(codes[titles.indexOf("Cafe 1")], QString("NC"));
    QCOMPARE(codes[titles.indexOf("Who")], QString("UNKNOWN"));
    const auto tip = [&](const char* title) {
      return list->topLevelItem(titles.indexOf(title))->toolTip(3);
    };
    const auto colour = [&](const char* title) {
      return list->topLevelItem(titles.indexOf(title))->foreground(3).color();
    };
    QCOMPARE(tip("Cafe 2"), QString("NC: the author does not allow use in a business."));
    QCOMPARE(tip("Who"),
             QString("No licence found: check the track's page before playing it in public."));
    QCOMPARE(tip("Free"), QString());
    QCOMPARE(colour("Cafe 1"), QColor(ui::WARN));
    QCOMPARE(colour("Who"), QColor(ui::WARN));
    QVERIFY(colour("Free") != QColor(ui::WARN));
    // Still listed and ticked: the caution is for the user to act on.
    QCOMPARE(w->checked().size(), std::size_t(4));

    const auto cautions = in(w).notice_area()->findChildren<QFrame*>("licenceCaution");
    // One frame sums up both kinds: the two NC tracks and the one whose licence text was not
    // recognised. Free is in neither count.
    QCOMPARE(cautions.size(), 1);
    QCOMPARE(cautions[0]->findChild<QLabel*>("noticeText")->text(),
             QString("2 track(s) marked NC: the author does not allow use in a business. 1 "
                     "track(s) without a licence: check the track's page before playing it in "
                     "public."));
    // A list without such tracks has no caution.
    serve_tracks(2);
    find(w);
    // The caution belongs to the last search, so a new result without such tracks has to take it
    // away.
    QVERIFY(in(w).notice_area()->findChildren<QFrame*>("licenceCaution").isEmpty());
  }

  void a_long_folder_is_shortened_in_the_middle() {
    serve_tracks(1);
    // The download folder's path, "shop_music/Calm piano" included, is 300 characters.
    const std::string tail = "/shop_music/Calm piano";
    const std::string base = fx->dir.path().string() + "/";
    // What is left for two folder names and the slash between them. If base had 40 characters,
    // with 22 for the tail, room would be 238: 119 of p, the slash and 118 of q. Two names are
    // used because common file systems limit a single one to 255 bytes.
    const std::size_t room = 300 - base.size() - tail.size();
    const std::string root =
        base + std::string(room / 2, 'p') + "/" + std::string(room - room / 2 - 1, 'q');
    config::Settings cfg = *app->config();
    cfg["assets_root"] = root;
    app->save_config(cfg);
    const QString folder = ui::native_path(fs::path(root) / "shop_music" / "Calm piano");
    QCOMPARE(folder.size(), 300);

    ShopMusicWindow* w = open_window();
    find(w);
    w->on_download();
    QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 20000);
    QLabel* line = in(w).status_line();
    // status() keeps the whole text, while the label shows a shortened one. The full folder can
    // still be read in the tooltip.
    QCOMPARE(w->status(), "1 track(s) saved   ->   " + folder);
    QCOMPARE(line->toolTip(), folder);
    const QString shown = line->text();
    QVERIFY(shown.startsWith(QString("1 track(s) saved   ->   ") + folder.left(8)));
    QVERIFY(shown.contains(QChar(0x2026)));
    QVERIFY(shown.endsWith("piano"));
    // The shortened text has to fit the width inside the label's margins, measured in the label's
    // own font.
    QVERIFY(line->fontMetrics().horizontalAdvance(shown) <= line->contentsRect().width());
    // A wider window shows more of it.
    w->resize(1400, 700);
    QTRY_VERIFY(line->text().size() > shown.size());
    QCOMPARE(line->toolTip(), folder);
  }

  void quitting_during_a_download_removes_the_partial_file() {
    std::atomic<bool> held{true};
    testing::RawServer stalled([&held](testing::RawServer::Connection& c) {
      // Half the body, then nothing more until let go.
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n");
      // With half of the promised length sent, the client has bytes to write but cannot take the
      // file for finished.
      c.send(std::string(150'000, 's'));
      while (held && c.pause(std::chrono::milliseconds(20))) {
      }
    });
    testing::serve_commons(*commons,
                           Json::array({testing::commons_page("Slow.ogg", stalled.url("/s.ogg"))}));
    ShopMusicWindow* w = open_window();
    find(w);
    const fs::path folder = fx->dir / "assets_library" / "shop_music" / "Calm piano";
    const fs::path part = folder / (w->tracks()[0].filename() + ".part");
    w->on_download();
    // Waits until the partial file has content, so that there is something to remove when the
    // program quits.
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(part) && fs::file_size(part) > 0, 20000);

    // What the program does when its main window is closed: the loop ends,
    // the workers are waited for as long as quitting allows, the process ends.
    QVERIFY(app->root()->close());
    QTRY_VERIFY(app->root() == nullptr);
    app->wait_for_worker();
    // The server is still holding the connection at this point, so the file is gone because the
    // download was stopped and not because the transfer ended.
    QVERIFY(!fs::exists(part));
    QCOMPARE(app->shop_workers()->running(), std::size_t(0));
    held = false;
  }

  void a_window_needs_only_its_host() {
    serve_tracks(2);
    files->text("/a/2.ogg", "gone", 404);
    const fs::path assets = fx->dir / "host_assets";
    TestHost host(assets);
    // Built on a TestHost and not through CollectorApp, which shows that the window gets its
    // settings, output and workers through the host interface. It is released by close(), as the
    // guard below confirms.
    auto* w =
        new ShopMusicWindow(host, {shopmusic::Endpoints::all_at(commons->base()), service->base()});
    QPointer<ShopMusicWindow> guard = w;
    w->show();
    QTRY_VERIFY_WITH_TIMEOUT(!w->presets().empty(), 20000);
    find(w);
    w->on_download();
    QTRY_VERIFY_WITH_TIMEOUT(!w->busy(), 20000);

    // The folder comes from the host's settings, the lines go to the host,
    // and both workers were registered with the host's gate.
    const fs::path folder = assets / "shop_music" / "Calm piano";
    QVERIFY(fs::exists(folder / "CREDITS.txt"));
    QVERIFY(fs::exists(folder / w->tracks()[0].filename()));
    const auto lines = host.lines();
    QVERIFY(has_line_starting(lines, "Could not get Track 2 ("));
    QVERIFY(
        has_line_starting(lines, "Shop music saved to: " + ui::native_path(folder).toStdString()));
    // One entry for the search and one for the download.
    QCOMPARE(host.stops.size(), std::size_t(2));
    QVERIFY(host.stops[0] == host.stops[1]);  // the window's one stop flag
    w->on_open_folder();
    QCOMPARE(host.opened, std::vector<fs::path>{folder});
    // The main window knows nothing of it.
    QVERIFY(!details().contains("Shop music saved to:"));

    w->close();
    QTRY_VERIFY(guard.isNull());
  }

  void pure_pieces() {
    const fs::path root = "/r";
    // Each pair is a preset name and the folder made from it. Path parts that lead upwards and
    // characters such as a colon or an asterisk are dropped, spaces and dots at the ends are cut,
    // and a name with nothing left becomes "music".
    const std::pair<const char*, const char*> folders[] = {
        {"Calm piano", "Calm piano"},  {"../x", "x"},     {". .", "music"}, {"", "music"},
        {" Caf\u00e9. ", "Caf\u00e9"}, {"a:b*c?", "abc"},
    };
    for (const auto& [name, folder] : folders)
      QCOMPARE(shopmusic::_dest_folder({.name = name}, root),
               root / "shop_music" / text::utf8_path(folder));

    shopmusic::DownloadResult eight;
    for (int i = 0; i < 8; ++i) eight.failed.emplace_back("t" + std::to_string(i), "404 Not Found");
    const auto lines = shopmusic::_download_details(eight, root);
    // Eight failures give six lines, so the details pane is not flooded by a long list. The status
    // line still counts all eight.
    QCOMPARE(lines.size(), std::size_t(6));
    QCOMPARE(lines[0], std::string("Could not get t0 (404 Not Found)"));
    QCOMPARE(shopmusic::_download_status(eight, root),
             "0 track(s) saved - 8 could not be downloaded   ->   " + ui::native_path(root));

    // A track without title, length or votes: the key takes the place of the title, the length
    // stays blank and the rating is a dash. The false leaves the tick cell empty.
    const auto texts = shopmusic::_row_texts({.key = "k", .seconds = 0, .votes = 0}, false);
    QCOMPARE(texts[0], QString());
    QCOMPARE(texts[1], QString("k"));
    QCOMPARE(texts[2], QString());
    QCOMPARE(texts[4], QString("-"));
  }
};

// The widgets need the QApplication that this macro creates. The generated .moc file is included
// after the class because the Q_OBJECT class is defined here and not in a header.
QTEST_MAIN(ShopMusicTest)
#include "shop_music_test.moc"
