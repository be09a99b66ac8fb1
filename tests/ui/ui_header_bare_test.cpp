// The header and the icon without any asset: no logo, no gap, no failure.
#include "tests/ui/ui_fixture.h"
#include "ui/ui_common.h"

#include <QLabel>
#include <QTest>

using namespace fendrel;

class UiHeaderBareTest : public QObject {
  Q_OBJECT
 private slots:
  void header_without_logos_starts_with_the_name() {
#ifdef FENDREL_PACKAGED
    QSKIP("the packaged build always carries its logos");
#endif
    testing::UiFixture fx(false);
    QWidget parent;
    QFrame* band = ui::header(&parent);
    parent.resize(780, 120);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QVERIFY(!band->findChild<QLabel*>("headerLogo"));
    QCOMPARE(band->findChild<QLabel*>("headerName")->x(), 14);

    QWidget window;
    ui::apply_icon(&window);  // nothing to show; must not fail
    QVERIFY(!ui::load_image("logo.png", 8));
  }
};

QTEST_MAIN(UiHeaderBareTest)
#include "ui_header_bare_test.moc"
