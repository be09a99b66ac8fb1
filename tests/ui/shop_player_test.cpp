// The Shop player window on a real folder, playing through SDL's disk output:
// the list as the playlist gives it with NC and unknown licences marked in
// words, Space to play and pause, the credit line on show and in
// now-playing.txt, its settings kept in player.json, the opening hours
// starting and ending the music, and a folder without a playlist refused;
// the level heard said with the volume, and the list's cursor on the track
// heard.
#include "player/player_ui.h"
#include "player/player_ui_hours.h"
#include "shopmusic/shopmusic.h"
#include "tests/player/tone.h"
#include "tests/support/scoped_env.h"
#include "tests/ui/test_host.h"
#include "tests/ui/ui_fixture.h"
#include "ui/ui_post.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QTreeWidget>

using namespace fendrel;
using player::ShopPlayerWindow;
namespace fs = std::filesystem;

namespace {

// Asks the condition about every 20 ms and gives false once more than ms have passed. qWait runs
// the event loop between the checks, which lets the posts of the player's threads reach the
// window; a plain sleep would hold them back. The condition is asked before the clock, so one that
// already holds returns at once.
template <class Done>
bool wait_until(Done done, int ms = 10000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

// Qt runs the private slots in the order they are declared, on this one object, so the music
// folder and player.json pass from one test to the next. A test that depends on particular
// settings names a file of its own, such as follow.json or hours.json.
class ShopPlayerTest : public QObject {
  Q_OBJECT

  testing::UiFixture fixture;
  ui::PostGate gate;  // the player's threads reach the window through posts
  fs::path music;
  std::unique_ptr<testing::ScopedEnv> driver, file;

  // The rows of the list follow the order written here, and the tests address them by number: 0 is
  // BY, 1 is NC and 2 has no known licence.
  void make_folder() {
    music = fixture.dir / "assets" / "music" / "Café";
    fs::create_directories(music);
    using shopmusic::Track;
    testing::write_tone(music / "Morning [1].flac",
                        {.format = testing::FLAC, .seconds = 30, .peak_dbfs = -10});
    testing::write_tone(music / "Strictly NC [2].wav", {.seconds = 5});
    testing::write_tone(music / "No licence [3].ogg", {.format = testing::VORBIS, .seconds = 5});
    shopmusic::write_playlist(
        music, {{Track{.title = "Morning",
                       .author = "Ana",
                       .license_name = "CC BY 4.0",
                       .license_code = "by",
                       .page_url = "https://commons.example/Morning",
                       .seconds = 30,
                       .source = "commons"},
                 "Morning [1].flac"},
                {Track{.title = "Strictly NC", .author = "Bo", .license_code = "nc", .seconds = 5},
                 "Strictly NC [2].wav"},
                {Track{.title = "No licence", .license_code = "unknown", .seconds = 5},
                 "No licence [3].ogg"}});
  }

 private slots:
  void initTestCase() {
    // SDL picks its audio driver from the environment when its audio starts, so both variables
    // have to be in place before the first window plays. The disk driver writes the samples to the
    // named file, and no sound device is needed.
    driver = std::make_unique<testing::ScopedEnv>("SDL_AUDIODRIVER", "disk");
    file = std::make_unique<testing::ScopedEnv>("SDL_DISKAUDIOFILE",
                                                (fixture.dir / "played.raw").string());
    make_folder();
  }

  void theListReadsAsThePlaylistWithItsCautionsInWords() {
    testing::TestHost host(fixture.dir / "assets");
    ShopPlayerWindow w(host, fixture.dir / "player.json");
    QVERIFY(w.open_folder(music));
    QTreeWidget* list = w.track_list();
    QCOMPARE(list->topLevelItemCount(), 3);
    const QTreeWidgetItem* first = list->topLevelItem(0);
    QCOMPARE(first->text(ShopPlayerWindow::TITLE), QStringLiteral("Morning"));
    QCOMPARE(first->text(ShopPlayerWindow::AUTHOR), QStringLiteral("Ana"));
    // The column shows the licence code in capitals, by as BY, and not the fuller name CC BY 4.0
    // that the credit line uses.
    QCOMPARE(first->text(ShopPlayerWindow::LICENCE), QStringLiteral("BY"));
    QCOMPARE(first->text(ShopPlayerWindow::LENGTH), QStringLiteral("0:30"));
    QCOMPARE(first->data(ShopPlayerWindow::TITLE, Qt::AccessibleTextRole).toString(),
             QStringLiteral("Morning, Ana, licence BY, 0:30"));
    const QTreeWidgetItem* nc = list->topLevelItem(1);
    QVERIFY(nc->toolTip(ShopPlayerWindow::TITLE).contains("does not allow use in a business"));
    QVERIFY(nc->data(ShopPlayerWindow::TITLE, Qt::AccessibleDescriptionRole)
                .toString()
                .contains("Not played unless"));
    const QTreeWidgetItem* unknown = list->topLevelItem(2);
    QCOMPARE(unknown->text(ShopPlayerWindow::LICENCE), QStringLiteral("UNKNOWN"));
    QVERIFY(unknown->toolTip(ShopPlayerWindow::TITLE).contains("No licence found"));
    // The NC setting lifts the dimming and the words that go with it.
    w.findChild<QCheckBox*>("playNc")->setChecked(true);
    // The item fetched before the tick is read again here, so the setting has to change the rows
    // in place; rebuilding the list would leave this pointer dangling.
    QVERIFY(!nc->toolTip(ShopPlayerWindow::TITLE).contains("Not played unless"));
  }

  void spacePlaysAndPausesAndTheCreditIsOnShow() {
    testing::TestHost host(fixture.dir / "assets");
    // On the heap, as the program opens it: closing deletes it.
    QPointer<ShopPlayerWindow> window = new ShopPlayerWindow(host, fixture.dir / "player.json");
    ShopPlayerWindow& w = *window;
    w.show();
    QVERIFY(w.open_folder(music));
    w.track_list()->setFocus();
    QTest::keyClick(w.track_list(), Qt::Key_Space);
    const QString credit = QStringLiteral(
        "Now playing: Title: Morning | Author: Ana | Licence: CC BY 4.0 | Source: "
        "https://commons.example/Morning");
    QVERIFY2(wait_until([&] { return w.now_playing() == credit; }), qPrintable(w.now_playing()));
    // Dropping the 13 characters of "Now playing: " leaves the text the file holds, with a line
    // end added. The file is read without a wait, so it has to be written by the time the window
    // shows the credit.
    QCOMPARE(testing::read_all(music / "now-playing.txt"),
             credit.mid(13).toStdString() + std::string("\n"));
    auto* play = w.findChild<QPushButton*>("play");
    QVERIFY(wait_until([&] { return play->text() == QStringLiteral("P&ause"); }));
    QTest::keyClick(w.track_list(), Qt::Key_Space);
    QVERIFY(wait_until([&] { return play->text() == QStringLiteral("&Play"); }));
    QVERIFY(host.lines().front().rfind("Shop player: 3 track(s) from ", 0) == 0);
    QTest::keyClick(w.track_list(), Qt::Key_Space);
    QVERIFY(wait_until([&] { return play->text() == QStringLiteral("P&ause"); }));
    w.close();
    // The window's sound fades out with it, and nothing is credited any more.
    QVERIFY(wait_until([&] { return window.isNull(); }));
    QCOMPARE(testing::read_all(music / "now-playing.txt"), std::string());
  }

  void theStatusSaysTheLevelHeardWithTheVolume() {
    testing::TestHost host(fixture.dir / "assets");
    ShopPlayerWindow w(host, fixture.dir / "level.json");
    QVERIFY(w.open_folder(music));
    // The tracks are measured after open_folder returns, so the test waits for the sentence that
    // reports the end of it before it compares any figure.
    QVERIFY2(wait_until([&] { return w.status().startsWith("Every track is measured"); }),
             qPrintable(w.status()));
    // The default volume, 80 %, plays the -18 LUFS target 5.8 dB lower.
    QCOMPARE(w.status(),
             QStringLiteral("Every track is measured: at 80 % volume they play at -23.8 LUFS."));
    auto* volume = w.findChild<QSlider*>("volume");
    volume->setValue(100);
    QCOMPARE(w.status(),
             QStringLiteral("Every track is measured: at full volume they play at -18.0 LUFS."));
    // The expected levels fit a gain of the slider's fraction cubed, that is 60 x log10(fraction)
    // dB: 0.8 gives -5.8 and 0.5 gives -18.1. With the target at -14 the sum is -32.1; a plain
    // linear gain would lose 6 dB and give -20.0.
    volume->setValue(50);
    w.findChild<QDoubleSpinBox*>("target")->setValue(-14);
    QCOMPARE(w.status(),
             QStringLiteral("Every track is measured: at 50 % volume they play at -32.1 LUFS."));
    // Zero has no finite level in decibels, so the status has a sentence of its own for it.
    volume->setValue(0);
    QCOMPARE(w.status(), QStringLiteral("Every track is measured; the volume is at 0 %, so "
                                        "nothing is heard."));
    // Opened again, the folder's tracks are known from loudness.json at once.
    ShopPlayerWindow again(host, fixture.dir / "level.json");
    QVERIFY(again.open_folder(music));
    // No wait here: the result must be there when open_folder returns. Just the beginning is
    // compared, since the rest depends on the volume, which was left at 0 above.
    QVERIFY2(again.status().startsWith("Every track is measured"), qPrintable(again.status()));
  }

  // The cursor follows the music if it stands on the playing row when the track changes; once the
  // user has moved it elsewhere it stays put. The steps take playing row and cursor through 1/1,
  // 1/3, 2/3, 2/2 and 3/3, then start again from row 1.
  void theListsCursorGoesWithThePlayingTrackButNotUnderTheUser() {
    const fs::path folder = fixture.dir / "assets" / "music" / "Four";
    fs::create_directories(folder);
    std::vector<std::pair<shopmusic::Track, std::string>> tracks;
    for (int i = 1; i <= 5; ++i) {
      const std::string file = "Track " + std::to_string(i) + ".wav";
      testing::write_tone(folder / file, {.seconds = 30});
      tracks.push_back(
          {shopmusic::Track{.title = "Track " + std::to_string(i), .license_code = "by"}, file});
    }
    shopmusic::write_playlist(folder, tracks);
    player::PlayerSettings settings;
    // No crossfade, so no overlap of two tracks comes between on_next and the credit the test
    // waits for.
    settings.crossfade_seconds = 0;
    player::save_player_settings(settings, fixture.dir / "follow.json");
    testing::TestHost host(fixture.dir / "assets");
    ShopPlayerWindow w(host, fixture.dir / "follow.json");
    w.show();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QVERIFY(w.open_folder(folder));
    QTreeWidget* list = w.track_list();
    // Rows count from 0 and titles from 1, so row 1 waits for "Track 2 |". The bar after the
    // number closes the title, which would keep Track 1 from matching a Track 10.
    const auto playing = [&](int row) {
      return wait_until(
          [&] { return w.now_playing().contains(QStringLiteral("Track %1 |").arg(row + 1)); });
    };
    const auto cursor = [&] { return list->indexOfTopLevelItem(list->currentItem()); };
    // Qt keeps the current item and the selection apart, so moving one can leave the other behind;
    // the test checks both.
    const auto selected = [&](int row) {
      return list->selectedItems() == QList<QTreeWidgetItem*>{list->topLevelItem(row)};
    };
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Space);
    QVERIFY(playing(0));
    w.on_next();
    QVERIFY(playing(1));
    QCOMPARE(cursor(), 1);
    QVERIFY(selected(1));

    // The user looks through the list: the next track does not take the row from them.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    QCOMPARE(cursor(), 3);
    w.on_next();
    QVERIFY(playing(2));
    QCOMPARE(cursor(), 3);
    QVERIFY(selected(3));
    // Back on the playing row, the cursor goes with the music again.
    QTest::keyClick(list, Qt::Key_Up);
    QCOMPARE(cursor(), 2);
    w.on_next();
    QVERIFY(playing(3));
    QCOMPARE(cursor(), 3);
    // A row the user plays is followed from there on.
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Return);
    QVERIFY(playing(1));
    w.on_next();
    QVERIFY(playing(2));
    QCOMPARE(cursor(), 2);
    QVERIFY(selected(2));
    w.close();
  }

  void settingsAreKeptInTheirOwnFile() {
    testing::TestHost host(fixture.dir / "assets");
    const fs::path path = fixture.dir / "kept.json";
    {
      // The inner block destroys the first window before the second is built, so the values found
      // there must have come from the file.
      ShopPlayerWindow w(host, path);
      w.findChild<QSpinBox*>("crossfade")->setValue(9);
      w.findChild<QCheckBox*>("shuffle")->setChecked(true);
    }
    ShopPlayerWindow again(host, path);
    QCOMPARE(again.settings().crossfade_seconds, 9);
    QVERIFY(again.settings().shuffle);
    QCOMPARE(again.findChild<QSpinBox*>("crossfade")->value(), 9);
    QVERIFY2(!fs::exists(fixture.dir / "config.json"), "config.json is not the player's");
  }

  void theOpeningHoursStartAndEndTheMusic() {
    testing::TestHost host(fixture.dir / "assets");
    ShopPlayerWindow w(host, fixture.dir / "hours.json");
    QVERIFY(w.open_folder(music));
    {
      // The dialog is filled in and read but not accepted; the same hours are written to the file
      // further down for the part that plays.
      player::HoursDialog dialog(w.settings().hours, &w);
      const auto& tuesday = dialog.rows()[1];
      tuesday.open->setChecked(true);
      tuesday.from->setTime(QTime(9, 0));
      tuesday.to->setTime(QTime(18, 0));
      // Times are kept as minutes after midnight: 9:00 is 540 and 18:00 is 1080. Index 1 is
      // Tuesday, with Monday at 0.
      QCOMPARE(dialog.week()[1], (player::Hours{true, 9 * 60, 18 * 60}));
      QVERIFY(!dialog.week()[0].open);
    }
    player::PlayerSettings settings = w.settings();
    settings.hours[1] = {true, 9 * 60, 18 * 60};
    player::save_player_settings(settings, fixture.dir / "hours.json");
    ShopPlayerWindow shop(host, fixture.dir / "hours.json");
    QVERIFY(shop.open_folder(music));
    auto* play = shop.findChild<QPushButton*>("play");
    // The fourth value is the weekday, 1 for Tuesday, which 15 December 2026 is; the last is the
    // minute of the day, here 539, one short of opening.
    const player::LocalTime before{2026, 12, 15, 1, 8 * 60 + 59};
    const player::LocalTime opening{2026, 12, 15, 1, 9 * 60};
    const player::LocalTime closing{2026, 12, 15, 1, 18 * 60};
    // Ticking first at a closed minute makes the second tick a crossing from closed to open.
    shop.tick_hours(before);
    shop.tick_hours(opening);
    QVERIFY(wait_until([&] { return play->text() == QStringLiteral("P&ause"); }));
    // The range takes in its first minute and leaves out its last: 540 starts the music, 1080 ends
    // it.
    shop.tick_hours(closing);
    // Five seconds of fading, then the player stops by itself.
    QVERIFY(wait_until([&] { return play->text() == QStringLiteral("&Play"); }, 15000));
    QCOMPARE(testing::read_all(music / "now-playing.txt"), std::string());
  }

  void aFolderWithoutAPlaylistIsRefused() {
    testing::TestHost host(fixture.dir / "assets");
    ShopPlayerWindow w(host, fixture.dir / "player.json");
    fixture.dialogs.clear();
    fs::create_directories(fixture.dir / "empty");
    QVERIFY(!w.open_folder(fixture.dir / "empty"));
    QCOMPARE(fixture.dialogs.size(), std::size_t{1});
    QCOMPARE(fixture.dialogs[0].kind, ui::dialogs::Kind::Warning);
    QVERIFY(w.playlist() == std::nullopt);
  }

  // Last: the event loop ends here.
  void quittingWhilePlayingLeavesNothingCredited() {
    testing::TestHost host(fixture.dir / "assets");
    QPointer<ShopPlayerWindow> window = new ShopPlayerWindow(host, fixture.dir / "player.json");
    ShopPlayerWindow& w = *window;
    w.show();
    QVERIFY(w.open_folder(music));
    w.track_list()->setFocus();
    QTest::keyClick(w.track_list(), Qt::Key_Space);
    QVERIFY(wait_until([&] { return !testing::read_all(music / "now-playing.txt").empty(); }));
    // The program's quit ends the event loop and then the process, without
    // running the windows' destructors.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    // The quit is queued because it has to come while the loop runs. When exec returns the window
    // has not been deleted by the test, so the credit must have been cleared by the quitting
    // itself, not by a destructor.
    QCoreApplication::exec();
    QCOMPARE(testing::read_all(music / "now-playing.txt"), std::string());
    delete window.data();
  }
};

}  // namespace

QTEST_MAIN(ShopPlayerTest)
#include "shop_player_test.moc"
