// The main window and CollectorApp without a collection run: layout and first
// values, the start checks, remembering inputs, the details pane, the summary,
// the failures box, progress texts, notices, folders and the close question.
#include "app/main_window.h"
#include "app/collector_app.h"
#include "config/version.h"
#include "license/credits.h"
#include "tests/ui/a11y_check.h"
#include "tests/ui/ui_fixture.h"
#include "ui/flat_bar.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>

#include <fstream>
#include <memory>
#include <thread>

using namespace fendrel;
using app::CollectorApp;
namespace fs = std::filesystem;

namespace {

// Builds a result as a run would leave it, with topic_path unset. For example, (4, 3, false) adds
// photos with 4 and 7 and lists pexels_0.jpg to pexels_2.jpg as failures.
collect::Result result_with(long long downloaded, int failures, bool stopped) {
  collect::Result r;
  // With nothing downloaded no photos entry is made at all, so result_with(0, 3, false) holds
  // failures alone.
  if (downloaded) r.add("photos", downloaded, downloaded + failures);
  for (int i = 0; i < failures; ++i)
    r.failures.emplace_back("pexels_" + std::to_string(i) + ".jpg", "503 Server Error: Busy");
  r.failed = failures;
  r.stopped = stopped;
  return r;
}

// Collects the texts of the push buttons anywhere below `area`, in object tree order. It does not
// ask whether they are on screen, so it also works in tests that never show the window.
QStringList visible_button_texts(QWidget* area) {
  QStringList out;
  for (auto* b : area->findChildren<QPushButton*>()) out << b->text();
  return out;
}

}  // namespace

// Most tests call CollectorApp's own steps directly (start, _finished, _show_summary) and then
// read the widgets, the saved settings file, the log or the dialogs recorded by the fixture. No
// test here starts a real collection. Where an effect arrives through the event loop, a QTRY_
// macro waits for it; a plain check means the effect must be there when the call returns.
class MainWindowTest : public QObject {
  Q_OBJECT

  std::unique_ptr<testing::UiFixture> fx;
  // Declared after fx, so that it would also be destroyed before it, the same order as in
  // cleanup().
  std::unique_ptr<CollectorApp> app;

  // Asks the app each time instead of keeping a pointer, because a test may replace the app and
  // with it the window.
  app::MainWindow* w() { return app->root(); }
  // Reads the file from disk, so it shows what was really saved and not what the app holds in
  // memory.
  std::string config_text() { return testing::read_all(config::CONFIG_PATH()); }

 private slots:
  // Runs before each test and before each data row, so no row sees inputs, dialogs or log lines
  // left by another.
  void init() {
    // The fixture must come first: the app names a folder under fx->dir in its start lines as soon
    // as it is built.
    fx = std::make_unique<testing::UiFixture>();
    app = std::make_unique<CollectorApp>();
  }
  void cleanup() {
    // The app goes while the fixture it works in still exists.
    app.reset();
    fx.reset();
  }

  void builds_the_window_with_its_first_values() {
    QCOMPARE(w()->windowTitle(), QString("Korvant Fendrel"));
    QCOMPARE(w()->size(), QSize(780, 700));
    QVERIFY(!w()->windowIcon().isNull());
    QCOMPARE(w()->progress()->status(), QString("Ready."));
    QCOMPARE(w()->progress()->bar()->value(), 0);
    QCOMPARE(w()->progress()->bar()->maximum(), 100);
    QVERIFY(w()->go_button()->isEnabled());
    QVERIFY(!w()->stop_button()->isEnabled());
    QCOMPARE(w()->inputs()->count_box("count_photos")->count(), 12);
    QCOMPARE(w()->inputs()->count_box("count_sfx")->count(), 5);
    QVERIFY(w()->inputs()->want_fonts());

    // A new app has logged exactly two lines, the version and the target folder. Later tests count
    // on these two when they work out line numbers.
    const QStringList lines = w()->details()->text().split('\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].endsWith("  Korvant Fendrel v" + QString::fromUtf8(version::VERSION)));
    // Each line starts with the time as HH:MM:SS and two spaces, which is why the other tests
    // compare line ends.
    QVERIFY(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d  ").match(lines[0]).hasMatch());
    QVERIFY(lines[1].endsWith("  Files go to: " +
                              QString::fromStdString((fx->dir / "assets_library").string())));

    // No key yet: the info notice with the manual link.
    auto* text = w()->notice_area()->findChild<QLabel*>("noticeText");
    QVERIFY(text);
    QCOMPARE(text->text(), QString("No stock site key yet. Open Settings and add a free Pexels or "
                                   "Pixabay key - fonts work without any key."));
    QCOMPARE(w()->notice_area()->findChild<QLabel*>("noticeLink")->text(),
             QString("Open Settings"));
  }

  void shows_the_last_inputs_from_the_settings() {
    config::Settings cfg = *app->config();
    cfg["last_topic"] = "Autumn sale";
    cfg["last_query"] = "leaves";
    cfg["count_icons"] = 0;
    cfg["want_fonts"] = false;
    // Written straight to the file, not through app->save_config(), so the values can reach a
    // window only by being read at the next start.
    config::save_config(cfg);
    // The second app is built before the assignment destroys the first. From here on w() gives the
    // new window.
    app = std::make_unique<CollectorApp>();
    QCOMPARE(w()->inputs()->topic(), QString("Autumn sale"));
    QCOMPARE(w()->inputs()->query(), QString("leaves"));
    QCOMPARE(w()->inputs()->count_box("count_icons")->count(), 0);
    QVERIFY(!w()->inputs()->want_fonts());
  }

  void start_refuses_a_blank_topic_and_saves_nothing() {
    const std::string before = config_text();
    // A tab and an ideographic space (U+3000) among the blanks: a topic made of Unicode white
    // space counts as empty too.
    w()->inputs()->topic_edit()->setText(" \t\u3000 ");
    app->start();
    QCOMPARE(fx->dialogs.size(), std::size_t(1));
    QCOMPARE(fx->dialogs[0].kind, ui::dialogs::Kind::Warning);
    QCOMPARE(fx->dialogs[0].title, QString("Korvant Fendrel"));
    QCOMPARE(fx->dialogs[0].text, QString("Type a topic first - it becomes the folder name."));
    QVERIFY(!app->busy());
    // Comparing the whole file shows that the refusal comes before the inputs are remembered.
    QCOMPARE(config_text(), before);
  }

  void start_without_key_or_fonts_warns_and_saves_nothing() {
    const std::string before = config_text();
    // The topic is valid, so the blank topic check passes and the key check is reached. Fonts need
    // no key, so they have to be off for the run to have nothing to do.
    w()->inputs()->topic_edit()->setText("Spring");
    w()->inputs()->fonts_box()->setChecked(false);
    app->start();
    QCOMPARE(fx->dialogs.size(), std::size_t(1));
    QCOMPARE(fx->dialogs[0].kind, ui::dialogs::Kind::Warning);
    QCOMPARE(fx->dialogs[0].text,
             QString("There is no stock site key yet, so there is nothing to download.\n\n"
                     "Open Settings and add a free Pexels or Pixabay key."));
    QVERIFY(!app->busy());
    QVERIFY(w()->go_button()->isEnabled());
    QCOMPARE(config_text(), before);
  }

  // The rows run against count_photos, whose default is 12 and whose cap is 40. A number outside 0
  // to 40 falls back to 12 with a warning, so 99 is not cut down to 40. Text that is no number
  // becomes 0, which is in range and so gives no warning.
  void remembered_counts_are_read_leniently_and_ranged_by_the_store_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("saved");
    QTest::addColumn<bool>("warned");
    QTest::newRow("in range") << "7" << 7 << false;
    QTest::newRow("cap") << "40" << 40 << false;
    QTest::newRow("above the cap gives the default") << "99" << 12 << true;
    QTest::newRow("negative gives the default") << "-1" << 12 << true;
    QTest::newRow("fraction keeps its whole part") << "7.9" << 7 << false;
    QTest::newRow("text gives 0") << "abc" << 0 << false;
    QTest::newRow("empty gives 0") << "" << 0 << false;
    QTest::newRow("blanks around") << "  9 " << 9 << false;
  }
  void remembered_counts_are_read_leniently_and_ranged_by_the_store() {
    QFETCH(QString, typed);
    QFETCH(int, saved);
    QFETCH(bool, warned);
    w()->inputs()->topic_edit()->setText("  Summer  ");
    w()->inputs()->query_edit()->setText(" beach ");
    // The text goes into the line edit itself, not through set_count(), so that input such as
    // "abc" or "7.9" reaches _remember_inputs() as typed.
    w()->inputs()->count_box("count_photos")->lineEdit()->setText(typed);
    app->_remember_inputs();
    const auto file = nlohmann::ordered_json::parse(config_text());
    QCOMPARE(file["count_photos"].get<int>(), saved);
    QCOMPARE(file["last_topic"].get<std::string>(), std::string("Summer"));
    QCOMPARE(file["last_query"].get<std::string>(), std::string("beach"));
    // The saved file and the settings in memory must agree, or the running app would go on with
    // the refused number.
    QCOMPARE((*app->config())["count_photos"].get<int>(), saved);
    // The warning quotes the typed text and not the replacement: for the row "-1" the line reads
    // count_photos=-1 and ends with using 12.
    const bool logged = fx->log_text().find("WARNING config_manager: count_photos=" +
                                            typed.trimmed().toStdString() +
                                            " is out of range; using 12.") != std::string::npos;
    QCOMPARE(logged, warned);
  }

  void count_box_arrows_stay_within_0_and_40() {
    auto* box = w()->inputs()->count_box("count_videos");
    box->set_count(39);
    // 39 + 5 would be 44 and stops at 40; below, 1 - 3 would be -2 and stops at 0.
    box->stepBy(5);
    QCOMPARE(box->count(), 40);
    box->set_count(1);
    box->stepBy(-3);
    QCOMPARE(box->count(), 0);
  }

  void details_pane_keeps_the_newest_800_lines() {
    for (int i = 0; i < 801; ++i) app->log("line " + std::to_string(i));
    // 2 start lines + 801: the oldest three went.
    QCOMPARE(w()->details()->line_count(), app::LOG_MAX_LINES);
    QVERIFY(w()->details()->text().split('\n').first().endsWith("  line 1"));
    QVERIFY(w()->details()->text().endsWith("  line 800"));

    app->log("first\nsecond\nthird");
    QCOMPARE(w()->details()->line_count(), app::LOG_MAX_LINES);
    QVERIFY(w()->details()->text().split('\n').first().endsWith("  line 4"));
    // The pane follows the end.
    auto* bar = w()->details()->pane()->verticalScrollBar();
    QCOMPARE(bar->value(), bar->maximum());
  }

  void log_from_a_worker_arrives_in_order() {
    // The UI thread sits in join() while the worker logs, so log() must not wait for the UI
    // thread; if it did, both would hang.
    std::thread([this] {
      for (int i = 0; i < 50; ++i) app->log("from worker " + std::to_string(i));
    }).join();
    // The lines have been posted but not yet shown. The wait runs the event loop that delivers
    // them, after which there are 2 start lines and 50 new ones.
    QTRY_VERIFY(w()->details()->text().endsWith("  from worker 49"));
    QCOMPARE(w()->details()->line_count(), 52);
  }

  // The rows cover appends below the cap, across it and beyond a whole pane. For example, 700 +
  // 150 = 850 drops the 50 oldest. In the last row each of the 60 texts holds three lines, so 700
  // + 180 = 880 drops 80.
  void batches_keep_order_and_the_cap_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("batch");
    QTest::addColumn<int>("newlines_in_each");  // extra line breaks inside each text
    QTest::newRow("small batch appends") << 10 << 20 << 0;
    QTest::newRow("large batch into a short pane") << 10 << 150 << 0;
    QTest::newRow("large batch past the cap") << 700 << 150 << 0;
    QTest::newRow("more than a pane") << 300 << 1000 << 0;
    QTest::newRow("texts with line breaks") << 700 << 60 << 2;
  }
  void batches_keep_order_and_the_cap() {
    QFETCH(int, before);
    QFETCH(int, batch);
    QFETCH(int, newlines_in_each);
    auto* pane = w()->details();
    // Removes the two start lines, so that the pane holds just what the row puts in.
    pane->pane()->clear();
    QStringList old, fresh, expected;
    for (int i = 0; i < before; ++i) old << QString("old %1").arg(i);
    pane->append_lines(old);
    for (int i = 0; i < batch; ++i) {
      QString text = QString("new %1").arg(i);
      for (int k = 0; k < newlines_in_each; ++k) text += QString("\n  more %1.%2").arg(i).arg(k);
      fresh << text;
    }
    pane->append_lines(fresh);
    // Joining and splitting again turns a text with line breaks into separate lines, since the cap
    // counts lines and not texts. The newest 800 of these are the expected content, however
    // append_lines() gets there.
    expected = (old + fresh).join('\n').split('\n');
    if (expected.size() > app::LOG_MAX_LINES)
      expected = expected.mid(expected.size() - app::LOG_MAX_LINES);
    QCOMPARE(pane->line_count(), int(expected.size()));
    QCOMPARE(pane->text(), expected.join('\n'));
  }

  // A stop outranks the rest: it gives "warn" even with failures and no files. Otherwise "bad"
  // needs failures with nothing downloaded, failures beside some files give "warn", and a run
  // without failures is "ok" even when it found nothing new.
  void summary_kind_data() {
    QTest::addColumn<int>("downloaded");
    QTest::addColumn<int>("failures");
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<QString>("kind");
    QTest::newRow("clean") << 5 << 0 << false << "ok";
    QTest::newRow("nothing new, nothing failed") << 0 << 0 << false << "ok";
    QTest::newRow("failed with nothing") << 0 << 3 << false << "bad";
    QTest::newRow("failed with some") << 4 << 3 << false << "warn";
    QTest::newRow("stopped") << 2 << 0 << true << "warn";
    QTest::newRow("stopped with nothing and failures") << 0 << 2 << true << "warn";
  }
  void summary_kind() {
    QFETCH(int, downloaded);
    QFETCH(int, failures);
    QFETCH(bool, stopped);
    QFETCH(QString, kind);
    const auto result = result_with(downloaded, failures, stopped);
    // The kind is checked twice, as computed and as the property on the strip, so a strip that
    // ignores the computed kind fails too.
    QCOMPARE(QString::fromStdString(std::string(app::_summary_kind(result))), kind);
    app->_show_summary(result);
    auto* strip = w()->summary_area()->findChild<QFrame*>("notice");
    QVERIFY(strip);
    QCOMPARE(strip->property("kind").toString(), kind);
    QStringList expected{"Open folder"};
    if (failures) expected << "What failed?";
    QCOMPARE(visible_button_texts(w()->summary_area()), expected);
  }

  void summary_replaces_the_previous_one_and_names_the_folder() {
    auto result = result_with(2, 0, false);
    result.topic_path = fx->dir / "assets_library" / "Spring";
    app->_show_summary(result_with(0, 1, false));
    app->_show_summary(result);
    // No event loop runs between the two calls, so the old strip must have left the area by the
    // time _show_summary() returns.
    QCOMPARE(w()->summary_area()->findChildren<QFrame*>("notice").size(), 1);
    const QString text = w()->summary_area()->findChild<QLabel*>("noticeText")->text();
    QCOMPARE(text, QString::fromStdString(result.summary()) + "\n" +
                       QString::fromStdString(result.topic_path->string()));
  }

  // The caution stands beside the summary, whose own text stays as it is; the
  // Credits button writes the page afresh and hands it to the browser.
  void caution_and_credits_beside_the_summary() {
    const fs::path topic = fx->dir / "assets_library" / "Spring";
    fs::create_directories(topic);
    // Four items, three of them restricted. One NonCommercial licence is given as a URL and one in
    // words, and both must count, which makes 2 music tracks. The Sampling+ sound makes 1 sound
    // effect, and the Pexels photo is not counted.
    testing::write_all(
        topic / "manifest.json",
        "{\"topic\": \"Spring\", \"items\": ["
        "{\"file\": \"music/jamendo_1.mp3\", \"source\": \"jamendo\", \"author\": \"A\", "
        "\"license\": \"http://creativecommons.org/licenses/by-nc/3.0/\"},"
        "{\"file\": \"music/jamendo_2.mp3\", \"source\": \"jamendo\", \"author\": \"B\", "
        "\"license\": \"Attribution NonCommercial\"},"
        "{\"file\": \"sfx/freesound_3.mp3\", \"source\": \"freesound\", \"author\": \"C\", "
        "\"license\": \"http://creativecommons.org/licenses/sampling+/1.0/\"},"
        "{\"file\": \"backgrounds/pexels_4.jpg\", \"source\": \"pexels\", \"author\": \"D\", "
        "\"license\": \"Pexels License\"}]}");
    // The one failure brings in the "What failed?" button, so the button order below is checked
    // with all three present.
    auto result = result_with(4, 1, false);
    result.topic_path = topic;
    result.caution = license::promotion_caution(license::write_credits(topic));
    QCOMPARE(QString::fromStdString(result.caution),
             QString("2 music tracks and 1 sound effect may not be used to promote your business "
                     "(NC, Sampling+). They are listed in CREDITS.txt."));
    // Positions, focus and the accessibility check need a window that is really shown.
    w()->show();
    app->_show_summary(result);

    auto* summary = w()->summary_area()->findChild<QFrame*>("notice");
    QVERIFY(summary);
    QCOMPARE(
        summary->findChild<QLabel*>("noticeText")->text(),
        QString::fromStdString(result.summary()) + "\n" + QString::fromStdString(topic.string()));
    auto* caution = w()->summary_area()->findChild<QFrame*>("promotionCaution");
    QVERIFY(caution);
    QCOMPARE(caution->property("kind").toString(), QString("warn"));
    QCOMPARE(caution->findChild<QLabel*>("noticeText")->text(),
             QString::fromStdString(result.caution));
    // Both positions are mapped to the window so that they can be compared: the caution's top must
    // be at or below the summary's bottom. The layout settles in the event loop, hence the wait.
    QTRY_VERIFY(caution->mapTo(w(), QPoint(0, 0)).y() >=
                summary->mapTo(w(), QPoint(0, summary->height())).y());
    QCOMPARE(visible_button_texts(w()->summary_area()),
             (QStringList{"Open folder", "What failed?", "&Credits"}));
    auto* credits = w()->summary_area()->findChild<QPushButton*>("summaryCredits");
    QVERIFY(credits);
    QTRY_VERIFY(credits->isVisible());
    // Tab goes from the summary's last button on to the details pane.
    w()->activateWindow();
    credits->setFocus(Qt::TabFocusReason);
    // The window becomes active some time after the request, and until then the application has no
    // focus widget. Tab is pressed only once the button really has the focus.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(credits));
    QTest::keyClick(credits, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w()->details()->pane()));
    const auto faults = testing::accessibility_faults(w());
    QVERIFY2(faults.empty(), qPrintable(testing::describe(faults)));

    // Alt+C presses it; the page is written again from manifest.json first.
    fs::remove(topic / "CREDITS.html");
    const fs::path script = fx->dir / "browser.sh";
    const fs::path got = fx->dir / "opened.txt";
    testing::write_all(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + got.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    app::set_open_folder_command(QString::fromStdString(script.string()));
    w()->activateWindow();
    QTest::keyClick(w(), Qt::Key_C, Qt::AltModifier);
    // The shell creates the file before printf fills it, so existence alone could be seen too
    // early.
    QTRY_VERIFY(fs::exists(got) && fs::file_size(got) > 0);
    // The command is set for the whole process and not per app, so it is put back for the tests
    // that follow.
    app::set_open_folder_command("xdg-open");
    QCOMPARE(testing::read_all(got), (topic / "CREDITS.html").string());
    QVERIFY(testing::read_all(topic / "CREDITS.html").find("jamendo_2.mp3") != std::string::npos);
    QVERIFY(fx->dialogs.empty());

    // Without a caution there is no strip; without a topic no Credits button.
    app->_show_summary(result_with(2, 0, false));
    QVERIFY(!w()->summary_area()->findChild<QFrame*>("promotionCaution"));
    QCOMPARE(visible_button_texts(w()->summary_area()), QStringList{"Open folder"});
  }

  // The box lists up to 20 failures: 25 leaves "(and 5 more)", while exactly 20 ends with its last
  // entry and has no such line.
  void failures_box_lists_twenty_data() {
    QTest::addColumn<int>("failures");
    QTest::addColumn<QString>("tail");
    QTest::newRow("25") << 25 << "\n\n(and 5 more)";
    QTest::newRow("20") << 20 << "pexels_19.jpg\n    503 Server Error: Busy";
    QTest::newRow("1") << 1 << "pexels_0.jpg\n    503 Server Error: Busy";
  }
  void failures_box_lists_twenty() {
    QFETCH(int, failures);
    QFETCH(QString, tail);
    auto result = result_with(0, failures, false);
    result.failed = 1;  // the list counts, not the failed number
    const QString text = app::_failures_text(result);
    // The expected opening runs on into the second entry, which a single failure does not have, so
    // that row is let through here and checked by its tail instead.
    QVERIFY(text.startsWith("These could not be downloaded. Most often the site was busy or the "
                            "key is wrong - run it again and they are usually picked up.\n\n"
                            "pexels_0.jpg\n    503 Server Error: Busy\npexels_1.jpg") ||
            failures == 1);
    QVERIFY2(text.endsWith(tail), qPrintable(text.right(60)));
    QCOMPARE(text.count(".jpg\n    503"), std::min(failures, 20));

    app->_show_summary(result);
    // The button must lead to the same text that _failures_text() gives, so the dialog is compared
    // with it whole.
    w()->summary_area()->findChild<QPushButton*>("whatFailed")->click();
    QCOMPARE(fx->dialogs.size(), std::size_t(1));
    QCOMPARE(fx->dialogs[0].kind, ui::dialogs::Kind::Information);
    QCOMPARE(fx->dialogs[0].text, text);
  }

  void progress_text_cuts_the_label_to_60_characters() {
    const std::string label(100, 'x');
    QCOMPARE(app::_progress_text(3, 12, label), "3 of 12   " + QString(60, 'x'));
    std::string wide;
    // 70 letters take 140 bytes. The cut counts characters, so 60 letters remain; a cut at 60
    // bytes would leave 30.
    for (int i = 0; i < 70; ++i) wide += "\xC3\xA9";  // é, two bytes each
    QCOMPARE(app::_progress_text(1, 2, wide), "1 of 2   " + QString(60, QChar(0xE9)));
    QCOMPARE(app::_progress_text(5, 5, ""), QString("5 of 5   "));

    // A total of 0 appears as it is in the text, but the bar gets at least 1, because Qt shows a
    // bar with the range 0 to 0 as a busy indicator.
    app->_on_progress(4, 0, std::string(100, 'y'));
    QTRY_COMPARE(w()->progress()->status(), "4 of 0   " + QString(60, 'y'));
    QCOMPARE(w()->progress()->bar()->maximum(), 1);  // never below 1
  }

  void finished_shows_the_result_and_returns_to_idle() {
    auto result = result_with(3, 0, true);
    result.topic_path = fx->dir / "topic";
    // No run was started; _finished() alone has to set the status, the buttons, the remembered
    // folder, the details pane and the log. The stopped flag gives "Stopped." although three files
    // came in.
    app->_finished(result);
    QVERIFY(!app->busy());
    QCOMPARE(w()->progress()->status(), QString("Stopped."));
    QVERIFY(w()->go_button()->isEnabled());
    QVERIFY(!w()->stop_button()->isEnabled());
    QCOMPARE(*app->last_topic_path(), fx->dir / "topic");
    QVERIFY(w()->details()->text().endsWith(QString::fromStdString(result.summary())));
    QVERIFY(fx->log_text().find("INFO    collector_app: Collect finished: " + result.summary()) !=
            std::string::npos);
    // This result has no topic_path, so the folder of the earlier one must be forgotten and not
    // kept.
    app->_finished(result_with(1, 0, false));
    QCOMPARE(w()->progress()->status(), QString("Done."));
    QVERIFY(!app->last_topic_path());
  }

  void saving_a_key_removes_the_notice_at_once() {
    QVERIFY(w()->notice_area()->findChild<QLabel*>("noticeText"));
    config::Settings cfg = *app->config();
    cfg["pixabay_key"] = "abc123";
    // Unlike config::save_config(), the app's own method also brings the window up to date, and
    // the notice is gone without any event loop turn.
    app->save_config(cfg);
    QVERIFY(!w()->notice_area()->findChild<QLabel*>("noticeText"));
    QVERIFY(fx->log_text().find("INFO    collector_app: Settings saved.") != std::string::npos);
    QVERIFY(config_text().find("\"pixabay_key\": \"abc123\"") != std::string::npos);
    // A key of blanks counts as no key, so the notice comes back.
    cfg["pixabay_key"] = "   ";
    app->save_config(cfg);
    QVERIFY(w()->notice_area()->findChild<QLabel*>("noticeText"));
  }

  void open_folder_before_any_run_uses_the_assets_root() {
    app->open_topic();  // assets_library does not exist yet
    QCOMPARE(fx->dialogs.size(), std::size_t(1));
    QCOMPARE(fx->dialogs[0].kind, ui::dialogs::Kind::Warning);
    QCOMPARE(fx->dialogs[0].text, QString("That folder does not exist yet."));

    // With the folder there, the opener gets its absolute path.
    fs::create_directories(fx->dir / "assets_library");
    const fs::path script = fx->dir / "opener.sh";
    const fs::path got = fx->dir / "opened.txt";
    testing::write_all(script, "#!/bin/sh\nprintf '%s' \"$1\" > '" + got.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    app::set_open_folder_command(QString::fromStdString(script.string()));
    app->open_topic();
    QTRY_VERIFY(fs::exists(got) && fs::file_size(got) > 0);
    QCOMPARE(testing::read_all(got), (fx->dir / "assets_library").string());
    // Still the one dialog from the missing folder: a successful opening shows nothing.
    QCOMPARE(fx->dialogs.size(), std::size_t(1));

    // A program that does not exist makes the start itself fail, which is the path to the Error
    // dialog.
    app::set_open_folder_command("/nonexistent/opener");
    app->open_path(fx->dir / "assets_library");
    QCOMPARE(fx->dialogs.size(), std::size_t(2));
    QCOMPARE(fx->dialogs[1].kind, ui::dialogs::Kind::Error);
    QVERIFY(fx->dialogs[1].text.startsWith("Could not open the folder.\n"));
    // The text must be longer than its fixed first line, so a reason has to follow it.
    QVERIFY(fx->dialogs[1].text.size() > QString("Could not open the folder.\n").size());
    app::set_open_folder_command("xdg-open");
  }

  void closing_while_idle_asks_nothing() {
    // The window is deleted after it closes. A QPointer turns null at that moment, where a plain
    // pointer would dangle.
    QPointer<app::MainWindow> window = w();
    window->show();
    QVERIFY(window->close());
    QVERIFY(fx->dialogs.empty());
    // close() returns before the window is deleted, so the test waits for that. cleanup() then
    // destroys an app whose window has already gone.
    QTRY_VERIFY(window.isNull());
  }

  void already_open_message_has_text_and_icon() {
    // A free function that is given neither the app nor its window, so it has to find the title
    // and the icon by itself.
    app::_show_already_open();
    QCOMPARE(fx->dialogs.size(), std::size_t(1));
    QCOMPARE(fx->dialogs[0].kind, ui::dialogs::Kind::Information);
    QCOMPARE(fx->dialogs[0].title, QString("Korvant Fendrel"));
    QCOMPARE(fx->dialogs[0].text,
             QString("Korvant Fendrel is already open.\n\nLook for its window on the taskbar."));
    QVERIFY(fx->dialogs[0].had_icon);
  }
};

// The test program's main() creates the QApplication that the widgets need, then runs the private
// slots in the order they are declared.
QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
