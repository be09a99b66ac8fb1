// The two main jobs done with the keyboard alone, as someone who uses no
// pointer does them: every step is a key press sent where the keyboard's
// focus is, and a control is reached by pressing Tab or its Alt key. A collection run
// (topic typed, counts set, Start, Stop), then in Shop music a search, a row
// unticked with Space, a vote and the download.
#include "app/collector_app.h"
#include "app/main_window.h"
#include "app/settings_window.h"
#include "tests/support/raw_server.h"
#include "tests/ui/shop_fixture.h"
#include "tests/ui/shop_window_access.h"
#include "tests/ui/ui_fixture.h"
#include "ui/progress_block.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace fendrel;
using shopmusic::ShopMusicWindow;
using testing::Json;
namespace fs = std::filesystem;

namespace {

// Where the keyboard's key presses go: the focused control, else the active window.
QWidget* keyboard_target() {
  if (QWidget* w = QApplication::focusWidget()) return w;
  return QApplication::activeWindow();
}

void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* target = keyboard_target();
  QVERIFY2(target, "no window has the keyboard");
  QTest::keyClick(target, key, modifiers);
}

void type(const QString& text) {
  QWidget* target = keyboard_target();
  QVERIFY2(target, "no window has the keyboard");
  QTest::keyClicks(target, text);
}

// Presses Tab until `target` has the focus. Fails when a whole round of the
// window's controls goes by without it.
void tab_to(QWidget* target) {
  for (int presses = 0; presses < 80; ++presses) {
    if (QApplication::focusWidget() == target) return;
    press(Qt::Key_Tab);
  }
  QFAIL(qPrintable(
      QStringLiteral("Tab never reaches %1 \"%2\"")
          .arg(QString::fromUtf8(target->metaObject()->className()), target->accessibleName())));
}

// A window the user has just opened gets the keyboard (the window manager's
// part, which a bare X server does not play).
void bring_forward(QWidget* window) {
  window->raise();
  window->activateWindow();
  // Not qWaitForWindowActive: a window counts as active with its transient
  // parent, before the keyboard has come to it.
  QTRY_COMPARE(QApplication::activeWindow(), window);
}

// The shown window of type W, as a window manager would list it.
template <class W>
W* shown_window() {
  for (QWidget* top : QApplication::topLevelWidgets())
    if (auto* w = dynamic_cast<W*>(top); w && w->isVisible()) return w;
  return nullptr;
}

}  // namespace

class KeyboardOnlyTest : public QObject {
  Q_OBJECT

  std::unique_ptr<testing::UiFixture> fx;
  std::unique_ptr<app::CollectorApp> app;

 private slots:
  void init() {
    fx = std::make_unique<testing::UiFixture>();
    app = std::make_unique<app::CollectorApp>();
    app->root()->show();
    bring_forward(app->root());
  }
  void cleanup() {
    app.reset();
    fx.reset();
  }

  void a_collection_run_typed_started_and_stopped() {
    // Fonts that trickle, so the run is still going when Stop is pressed.
    testing::RawServer server([](testing::RawServer::Connection& c) {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\nConnection: close\r\n\r\n");
      while (c.send(std::string(512, 'f')) && c.pause(std::chrono::milliseconds(50))) {
      }
    });
    collect::Options options;
    options.endpoints.fontsource = options.endpoints.montserrat = options.endpoints.opensans =
        server.url("");
    options.pause = std::chrono::milliseconds(0);
    app->set_collect_options(options);
    app::MainWindow* w = app->root();
    app::InputsCard* inputs = w->inputs();
    // Typing goes to the topic field at once.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(inputs->topic_edit()));

    // Settings opens by its Alt key with the keyboard in the first key field,
    // and Escape closes it.
    press(Qt::Key_E, Qt::AltModifier);
    // A button's Alt key clicks it a moment later, as a click is shown.
    QPointer<app::SettingsWindow> settings;
    QTRY_VERIFY2((settings = shown_window<app::SettingsWindow>()),
                 "Alt+E opened no Settings window");
    bring_forward(settings);
    QCOMPARE(QApplication::focusWidget(),
             static_cast<QWidget*>(settings->key_entry(config::key::PEXELS)));
    press(Qt::Key_Escape);
    QTRY_VERIFY(settings.isNull());
    bring_forward(w);

    tab_to(inputs->topic_edit());
    press(Qt::Key_A, Qt::ControlModifier);
    type(QStringLiteral("Keyboard run"));
    QCOMPARE(inputs->topic(), QStringLiteral("Keyboard run"));
    for (const auto& key : config::COUNT_KEYS) {
      tab_to(inputs->count_box(key.setting));
      press(Qt::Key_A, Qt::ControlModifier);
      type(QStringLiteral("0"));
      QCOMPARE(inputs->count_box(key.setting)->count(), 0LL);
    }
    tab_to(inputs->fonts_box());
    if (!inputs->fonts_box()->isChecked()) press(Qt::Key_Space);
    QVERIFY(inputs->fonts_box()->isChecked());

    tab_to(w->go_button());
    press(Qt::Key_Space);
    QVERIFY(app->busy());
    const fs::path topic = fx->dir / "assets_library" / "Keyboard-run";
    QTRY_VERIFY_WITH_TIMEOUT(fs::exists(topic) && !fs::is_empty(topic), 20000);
    // Stop by its Alt key, from wherever the focus is.
    press(Qt::Key_T, Qt::AltModifier);
    QTRY_VERIFY_WITH_TIMEOUT(!app->busy(), 20000);
    QCOMPARE(w->progress()->status(), QStringLiteral("Stopped."));
    QVERIFY(app->last_result()->stopped);
  }

  void a_shop_music_search_tick_vote_and_download() {
    testing::LocalService service;
    testing::FakeHost commons;
    testing::FakeHost files;
    Json pages = Json::array();
    for (int i = 1; i <= 3; ++i) {
      const std::string path = "/a/" + std::to_string(i) + ".ogg";
      files.generated(path, 300'000);
      pages.push_back(
          testing::commons_page("Track " + std::to_string(i) + ".ogg", files.url(path)));
    }
    testing::serve_commons(commons, pages);
    app->set_shop_music_addresses({shopmusic::Endpoints::all_at(commons.base()), service.base()});

    tab_to(app->root()->shop_music_button());
    press(Qt::Key_Space);
    QPointer<ShopMusicWindow> w = shown_window<ShopMusicWindow>();
    QVERIFY2(w, "Space on \"Shop music...\" opened no window");
    bring_forward(w);
    // The keyboard starts at the kind of music.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(in(w).preset_box()));
    QTRY_VERIFY_WITH_TIMEOUT(!w->presets().empty(), 20000);

    tab_to(in(w).find_button());
    press(Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(!w->busy() && w->tracks().size() == 3, 20000);
    QCOMPARE(w->checked().size(), std::size_t(3));

    // Into the list (its first row becomes the current one), down a row, and
    // Space unticks it.
    tab_to(in(w).list());
    press(Qt::Key_Down);
    press(Qt::Key_Space);
    QCOMPARE(w->checked(), (std::set<int>{0, 2}));
    QCOMPARE(w->selected_track()->title.value_or(""), std::string("Track 2"));

    auto* rating = w->findChild<QPushButton*>(QStringLiteral("good"));
    QVERIFY(rating);
    tab_to(rating);
    press(Qt::Key_Space);
    QTRY_VERIFY_WITH_TIMEOUT(
        service.store().tallies({"commons:File:Track 2.ogg"})["commons:File:Track 2.ogg"].up == 1,
        20000);

    press(Qt::Key_D, Qt::AltModifier);  // "Download the ticked tracks"
    QTRY_VERIFY_WITH_TIMEOUT(!w->busy() && w->last_folder(), 20000);
    const fs::path folder = *w->last_folder();
    QVERIFY(fs::exists(folder / "CREDITS.txt"));
    QVERIFY(fs::exists(folder / w->tracks()[0].filename()));
    QVERIFY(!fs::exists(folder / w->tracks()[1].filename()));
    QVERIFY(fs::exists(folder / w->tracks()[2].filename()));

    // And the window closes from its Close button.
    tab_to(w->findChild<QPushButton*>(QStringLiteral("close")));
    press(Qt::Key_Space);
    QTRY_VERIFY(!w || !w->isVisible());
  }
};

QTEST_MAIN(KeyboardOnlyTest)
#include "keyboard_only_test.moc"
