// Every window on a screen smaller than its designed size (a 1024x600
// netbook, set by this test's offscreen screen): it opens inside the screen's
// available area, centred in it, with room for every control its layout
// holds, so the lists and the details pane shrink and nothing is cut off.
// The arithmetic itself is ui_common_test's.
#include "app/collector_app.h"
#include "app/main_window.h"
#include "player/player_ui.h"
#include "shopmusic/shopmusic_ui.h"
#include "tests/ui/ui_fixture.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QTest>

using namespace fendrel;

namespace {

class WindowFitTest : public QObject {
  Q_OBJECT

  static void fits(QWidget* window, const char* what) {
    QVERIFY2(window, what);
    window->show();
    QTest::qWait(50);
    const QRect area = window->screen()->availableGeometry();
    QVERIFY2(area.width() <= 1024 && area.height() <= 600, "the test's screen is the small one");
    const QRect frame = window->frameGeometry();
    QVERIFY2(area.contains(frame), qPrintable(QStringLiteral("%1 at %2,%3 %4x%5")
                                                  .arg(what)
                                                  .arg(frame.x())
                                                  .arg(frame.y())
                                                  .arg(frame.width())
                                                  .arg(frame.height())));
    // Centred across, to within the borders allowed for a frame not yet known
    // when the window is placed (this platform draws none).
    const int left = frame.left() - area.left(), right = area.right() - frame.right();
    QVERIFY2(std::abs(left - right) <= 8, what);
    const QSize needed = window->layout()->minimumSize();
    QVERIFY2(needed.width() <= window->width() && needed.height() <= window->height(),
             qPrintable(QStringLiteral("%1 needs %2x%3, has %4x%5")
                            .arg(what)
                            .arg(needed.width())
                            .arg(needed.height())
                            .arg(window->width())
                            .arg(window->height())));
  }

 private slots:
  void everyWindowOpensInsideASmallScreen() {
    testing::UiFixture fx;
    app::CollectorApp application;
    fits(application.root(), "main window");
    fits(application.open_shop_music(), "Shop music");
    application.open_settings();
    QWidget* settings = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->objectName() == QStringLiteral("settingsWindow")) settings = w;
    fits(settings, "Settings");
    fits(new player::ShopPlayerWindow(application, fx.dir / "player.json"), "Shop player");
  }
};

}  // namespace

QTEST_MAIN(WindowFitTest)
#include "window_fit_test.moc"
