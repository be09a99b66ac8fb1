// The window kit: palette decisions, centring, the image cache, the header,
// notices, links and the button styles.
#include "ui/ui_common.h"
#include "config/version.h"
#include "tests/ui/ui_fixture.h"

#include <QAccessible>
#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QVBoxLayout>

#include <memory>

using namespace fendrel;

// Takes the addresses that would otherwise go to the desktop. setUrlHandler calls the receiver by
// the slot's name, so this has to be a QObject with a slot open that takes a QUrl. The list grows
// from test to test, and a test that counts it clears it first.
class UrlCatcher : public QObject {
  Q_OBJECT
 public slots:
  void open(const QUrl& url) { urls << url; }

 public:
  QList<QUrl> urls;
};

class UiCommonTest : public QObject {
  Q_OBJECT

  std::unique_ptr<testing::UiFixture> fx;
  UrlCatcher catcher;

  // A PNG of the given size in the asset folder whose pixel (x, y) encodes x and y.
  void write_png(const QString& name, int w, int h) {
    // Red holds x and green holds y, so a test can read off which source pixel it was given; that
    // works for sides up to 256. PNG is lossless, so the values come back exact.
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) image.setPixel(x, y, qRgba(x, y, 7, 255));
    QVERIFY(image.save(QString::fromStdString((fx->dir / "assets").string()) + "/" + name));
  }

 private slots:
  void initTestCase() {
#ifdef FENDREL_PACKAGED
    // A skip here skips the tests as well and leaves fx null, which cleanupTestCase has to allow
    // for.
    QSKIP("the packaged build reads its assets from compiled-in resources, not from disk");
#endif
    fx = std::make_unique<testing::UiFixture>(false);
    std::filesystem::create_directories(fx->dir / "assets");
    write_png("logo.png", 100, 60);  // no logo_dark.png: the header falls back
    // file and mailto are caught too, though they must not be opened: a wrong call then shows up
    // in the catcher instead of starting a program.
    for (const char* scheme : {"http", "https", "file", "mailto"})
      QDesktopServices::setUrlHandler(scheme, &catcher, "open");
  }
  void cleanupTestCase() {
    if (!fx) return;
    for (const char* scheme : {"http", "https", "file", "mailto"})
      QDesktopServices::unsetUrlHandler(scheme);
    fx.reset();
  }

  void notice_colors_by_kind_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("bg");
    QTest::addColumn<QString>("fg");
    QTest::newRow("info") << "info"
                          << "#E0F2FE"
                          << "#075985";
    QTest::newRow("ok") << "ok"
                        << "#DCFCE7"
                        << "#166534";
    QTest::newRow("warn") << "warn"
                          << "#FEF3C7"
                          << "#92400E";
    QTest::newRow("bad") << "bad"
                         << "#FEE2E2"
                         << "#991B1B";
    QTest::newRow("unknown kind uses info") << "error"
                                            << "#E0F2FE"
                                            << "#075985";
  }
  void notice_colors_by_kind() {
    QFETCH(QString, kind);
    QFETCH(QString, bg);
    QFETCH(QString, fg);
    const auto colors = ui::notice_colors(kind.toStdString());
    QCOMPARE(QString(colors.background), bg);
    QCOMPARE(QString(colors.text), fg);
  }

  // A notice's wrapped height is remembered per width, and forgotten as soon
  // as the text or the font it was worked out for changes.
  void notice_height_follows_its_text_and_font() {
    QWidget parent;
    ui::notice(&parent, "info", "Short.");
    auto* text = parent.findChild<QLabel*>("noticeText");
    QVERIFY(text);
    const int one_line = text->heightForWidth(300);
    QCOMPARE(text->heightForWidth(300), one_line);
    text->setText(
        QString("A notice long enough to need several lines at this width. ").repeated(4));
    // Width 300 again, on purpose: a height kept from the old text would come back as one line.
    const int several = text->heightForWidth(300);
    QVERIFY(several >= 3 * one_line);
    QFont bigger = text->font();
    // pointSize is -1 for a font sized in pixels, so this step needs the notice's font to be set
    // in points.
    bigger.setPointSize(bigger.pointSize() * 2);
    text->setFont(bigger);
    QVERIFY(text->heightForWidth(300) > several);
    text->setText("Short.");
    QVERIFY(text->heightForWidth(300) < several);
  }

  // Half of the spare width goes left and a third of the spare height above, rounded down: for
  // shop music (1366 - 860) / 2 = 253 and (768 - 700) / 3 = 22. In the last row the spare space is
  // negative, -60 by -100, and the corner stays at 0, 0 so that the top left of the window remains
  // on the screen.
  void center_arithmetic_data() {
    QTest::addColumn<QSize>("screen");
    QTest::addColumn<QSize>("window");
    QTest::addColumn<QPoint>("corner");
    QTest::newRow("shop music") << QSize(1366, 768) << QSize(860, 700) << QPoint(253, 22);
    QTest::newRow("dialog") << QSize(1366, 768) << QSize(500, 420) << QPoint(433, 116);
    QTest::newRow("main") << QSize(1366, 768) << QSize(780, 700) << QPoint(293, 22);
    QTest::newRow("larger than screen") << QSize(800, 600) << QSize(860, 700) << QPoint(0, 0);
  }
  void center_arithmetic() {
    QFETCH(QSize, screen);
    QFETCH(QSize, window);
    QFETCH(QPoint, corner);
    QCOMPARE(ui::_center_point(screen.width(), screen.height(), window.width(), window.height()),
             corner);
  }

  // The frame adds 8 to the width and 30 to the height, and the size is cut so that window and
  // frame fit the area together. In the first row 868 x 730 leaves (1920 - 868) / 2 = 526 at the
  // left and (1040 - 730) / 3 = 103 above. At 150 percent the height falls to 672 - 30 = 642,
  // which leaves nothing above.
  void fit_data() {
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QSize>("designed");
    QTest::addColumn<QRect>("placed");  // the frame's corner and the window's size
    // Where it fits with its frame, the designed size, a third down, centred across.
    QTest::newRow("fits") << QRect(0, 0, 1920, 1040) << QSize(860, 700)
                          << QRect(526, 103, 860, 700);
    // 1920x1080 at 150 %: 1280x720 logical, a 48 px task bar at the bottom.
    QTest::newRow("150 percent") << QRect(0, 0, 1280, 672) << QSize(860, 700)
                                 << QRect(206, 0, 860, 642);
    // A task bar at the top: the area starts below it.
    QTest::newRow("bar on top") << QRect(0, 40, 1024, 560) << QSize(780, 700)
                                << QRect(118, 40, 780, 530);
    QTest::newRow("narrow") << QRect(0, 0, 640, 480) << QSize(780, 700) << QRect(0, 0, 632, 450);
  }
  void fit() {
    QFETCH(QRect, area);
    QFETCH(QSize, designed);
    QFETCH(QRect, placed);
    const ui::Placement at = ui::_fit(area, designed, QSize(8, 30));
    QCOMPARE(at.frame_corner, placed.topLeft());
    QCOMPARE(at.size, placed.size());
  }

  void center_sets_size() {
    QWidget w;
    ui::center(&w, 780, 700);
    QCOMPARE(w.size(), QSize(780, 700));
  }

  void asset_path_is_inside_the_resource_folder() {
    const QString path = ui::asset_path("logo.png");
    QCOMPARE(path, QString::fromStdString(
                       (config::RESOURCE_DIR() / "assets" / "logo.png").generic_string()));
  }

  void load_image_reads_each_pair_once() {
    write_png("pair.png", 10, 10);
    const int before = ui::_image_disk_reads();
    QVERIFY(ui::load_image("pair.png"));
    QVERIFY(ui::load_image("pair.png", 2));
    // A pair is a file name with its factor, so the reduced image costs a read of its own and is
    // not made from the full one. The counter runs on from earlier tests, hence the comparison
    // with before.
    QCOMPARE(ui::_image_disk_reads(), before + 2);
    QVERIFY(ui::load_image("pair.png"));
    QVERIFY(ui::load_image("pair.png", 2));
    QCOMPARE(ui::_image_disk_reads(), before + 2);
  }

  void load_image_keeps_every_nth_pixel() {
    write_png("grid.png", 10, 7);
    // The size is rounded up, 10 / 3 to 4 and 7 / 3 to 3, since the first pixel of an unfinished
    // block is still kept.
    const auto image = ui::load_image("grid.png", 3);
    QVERIFY(image);
    QCOMPARE(image->size(), QSize(4, 3));  // columns 0,3,6,9 and rows 0,3,6
    QCOMPARE(qRed(image->pixel(3, 2)), 9);
    QCOMPARE(qGreen(image->pixel(3, 2)), 6);
    // Averaging blocks of 3 x 3 would give 4 here, the mean of columns 3 to 5; the kept pixel is
    // column 3 itself.
    QCOMPARE(qRed(image->pixel(1, 1)), 3);
  }

  // The logos are palette PNGs: reduced, each kept pixel has the colour a full
  // conversion gives it, partly transparent entries and unused indices too.
  void load_image_reduces_palette_images_like_a_conversion() {
    QImage image(11, 8, QImage::Format_Indexed8);
    image.setColorTable({qRgba(0, 0, 0, 0), qRgba(200, 40, 10, 128), qRgba(10, 90, 250, 255),
                         qRgba(255, 255, 255, 30)});
    // With the steps of 3 used below, the kept pixels have index (9x + 3y) % 4, which still runs
    // through the four entries, from fully clear to opaque.
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, (x * 3 + y) % 4);
    // A capital suffix: the reader is told the format, in its own spelling.
    QVERIFY(image.save(QString::fromStdString((fx->dir / "assets").string()) + "/palette.PNG"));
    const QImage stored(QString::fromStdString((fx->dir / "assets" / "palette.PNG").string()));
    // Makes sure the file is read back as an indexed image; otherwise the comparison would pass
    // without touching the palette at all.
    QCOMPARE(stored.format(), QImage::Format_Indexed8);
    const QImage full = stored.convertToFormat(QImage::Format_ARGB32);

    const auto reduced = ui::load_image("palette.PNG", 3);
    QVERIFY(reduced);
    QCOMPARE(reduced->size(), QSize(4, 3));
    for (int y = 0; y < reduced->height(); ++y)
      for (int x = 0; x < reduced->width(); ++x)
        QCOMPARE(reduced->pixel(x, y), full.pixel(x * 3, y * 3));
  }

  void load_image_absent_stays_absent() {
    const int before = ui::_image_disk_reads();
    // The miss is remembered under this name, so the file written next is not picked up.
    QVERIFY(!ui::load_image("late.png"));
    write_png("late.png", 4, 4);  // appears after the first call
    QVERIFY(!ui::load_image("late.png"));
    QCOMPARE(ui::_image_disk_reads(), before);  // a missing file is no read

    // This file exists, so trying it counts as a read although it cannot be decoded. The failure
    // is remembered too, which is why the second call adds nothing to the counter.
    testing::write_all(fx->dir / "assets" / "broken.png", "not a png at all");
    QVERIFY(!ui::load_image("broken.png"));
    QVERIFY(!ui::load_image("broken.png"));
    QCOMPARE(ui::_image_disk_reads(), before + 1);
  }

  void apply_icon_uses_the_logo() {
    QWidget w;
    ui::apply_icon(&w);
    QVERIFY(!w.windowIcon().isNull());
    // 12.5 and 7.5 round up. value(0) gives an invalid size when the icon has none, so the
    // comparison fails there instead of reading past the list.
    QCOMPARE(w.windowIcon().availableSizes().value(0), QSize(13, 8));  // 100 x 60 reduced by 8
  }

  void header_falls_back_to_logo_and_shows_texts() {
    QWidget parent;
    QFrame* band = ui::header(&parent);
    auto* logo = band->findChild<QLabel*>("headerLogo");
    QVERIFY(logo);
    QCOMPARE(logo->pixmap().size(), QSize(20, 12));  // logo.png reduced by 5
    QCOMPARE(band->findChild<QLabel*>("headerName")->text(), QString("Korvant Fendrel"));
    QCOMPARE(band->findChild<QLabel*>("headerSubtitle")->text(),
             QString("Free images, video, music and fonts for your promotions."));
    QCOMPARE(band->findChild<QLabel*>("headerVersion")->text(),
             "v" + QString::fromUtf8(version::VERSION));
    QCOMPARE(band->findChild<QLabel*>("headerWebsite")->text(), QString("korvant.example"));

    QFrame* second = ui::header(&parent, "Where the files come from");
    QCOMPARE(second->findChild<QLabel*>("headerSubtitle")->text(),
             QString("Where the files come from"));
    // Both bands are stacked in the parent, the first on top.
    auto* stack = qobject_cast<QVBoxLayout*>(parent.layout());
    // The test gave the parent no layout, so the first header has to create it and the second to
    // add to the same one.
    QVERIFY(stack);
    QCOMPARE(stack->indexOf(band), 0);
    QCOMPARE(stack->indexOf(second), 1);
  }

  void notice_shows_a_link_only_with_text_and_address() {
    QWidget parent;
    QFrame* with = ui::notice(&parent, "ok", "All good", "Open", "https://korvant.example/");
    // The searches start at the frame each call returned. The parent holds the three notices
    // together, and a search from there would find the first one's link in each case.
    QVERIFY(with->findChild<QLabel*>("noticeLink"));
    QFrame* without_url = ui::notice(&parent, "ok", "All good", "Open", "");
    QVERIFY(!without_url->findChild<QLabel*>("noticeLink"));
    QFrame* without_text = ui::notice(&parent, "ok", "All good", "", "https://korvant.example/");
    QVERIFY(!without_text->findChild<QLabel*>("noticeLink"));
    QCOMPARE(with->findChild<QLabel*>("noticeText")->text(), QString("All good"));
  }

  void open_url_opens_web_addresses_only() {
    catcher.urls.clear();
    ui::open_url("file:///etc/passwd");
    ui::open_url("mailto:someone@korvant.example");
    ui::open_url("javascript:alert(1)");
    QVERIFY(catcher.urls.isEmpty());
    const std::string log = fx->log_text();
    QVERIFY(log.find("WARNING ui_common: Not opening file:///etc/passwd") != std::string::npos);
    QVERIFY(log.find("Not opening mailto:someone@korvant.example") != std::string::npos);

    ui::open_url("HTTPS://korvant.example/manual/");
    ui::open_url("http://korvant.example/");
    QCOMPARE(catcher.urls.size(), 2);
  }

  void link_label_opens_on_press() {
    catcher.urls.clear();
    QWidget parent;
    QLabel* link = ui::link_label(&parent, "Manual", "https://korvant.example/manual/");
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(link->font().underline());
    // The press alone opens the address; the release that follows must not open it again, and the
    // right button does nothing.
    QTest::mousePress(link, Qt::LeftButton);
    QCOMPARE(catcher.urls.size(), 1);  // before any release
    QCOMPARE(catcher.urls.first(), QUrl("https://korvant.example/manual/"));
    QTest::mouseRelease(link, Qt::LeftButton);
    QCOMPARE(catcher.urls.size(), 1);
    QTest::mousePress(link, Qt::RightButton);
    QCOMPARE(catcher.urls.size(), 1);
  }

  // Tab reaches a link; Enter or Space opens it, and a screen reader meets a
  // link with its text, its address and a press action.
  void link_label_works_from_the_keyboard_and_says_what_it_is() {
    catcher.urls.clear();
    QWidget parent;
    auto* layout = new QVBoxLayout(&parent);
    auto* field = new QLineEdit(&parent);
    QLabel* link = ui::link_label(&parent, "get a free key", "https://korvant.example/key");
    layout->addWidget(field);
    layout->addWidget(link);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), link);
    QTest::keyClick(link, Qt::Key_Return);
    QTest::keyClick(link, Qt::Key_Space);
    QCOMPARE(catcher.urls.size(), 2);
    QTest::keyClick(link, Qt::Key_A);
    QCOMPARE(catcher.urls.size(), 2);

    // Qt owns the interface returned here, so it is not deleted. It is used again after the name
    // is changed and must give the new one, not a copy taken earlier.
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(link);
    QVERIFY(spoken);
    QCOMPARE(spoken->role(), QAccessible::Link);
    QCOMPARE(spoken->text(QAccessible::Name), QString("get a free key"));
    QCOMPARE(spoken->text(QAccessible::Description), QString("https://korvant.example/key"));
    link->setAccessibleName("Get a free Pexels key");
    QCOMPARE(spoken->text(QAccessible::Name), QString("Get a free Pexels key"));
    QVERIFY(spoken->state().focusable);
    QAccessibleActionInterface* actions = spoken->actionInterface();
    QVERIFY(actions);
    actions->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(catcher.urls.size(), 3);
  }

  void primary_and_ghost_buttons_are_painted_in_their_colours() {
    QWidget root;
    ui::style_buttons(&root);
    auto* layout = new QVBoxLayout(&root);
    QPushButton* primary = ui::make_button("Start collecting", ui::ButtonStyle::Primary, &root);
    QPushButton* ghost = ui::make_button("Stop", ui::ButtonStyle::Ghost, &root);
    layout->addWidget(primary);
    layout->addWidget(ghost);
    root.resize(300, 120);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    const QImage p = primary->grab().toImage();
    // Six pixels in at half height lies inside the border and left of the centred caption, so it
    // shows the plain background.
    QCOMPARE(QColor(p.pixel(6, p.height() / 2)), QColor(ui::NAVY));
    const QImage g = ghost->grab().toImage();
    QCOMPARE(QColor(g.pixel(6, g.height() / 2)), QColor(ui::CARD));
    primary->setEnabled(false);
    const QImage d = primary->grab().toImage();
    QCOMPARE(QColor(d.pixel(6, d.height() / 2)), QColor(ui::PRIMARY_DISABLED));
  }

  // A keyboard user must see which button has the focus, the navy Primary
  // included: a light dotted ring inside its edge, and none for the mouse.
  void buttons_show_keyboard_focus() {
    QWidget root;
    ui::style_buttons(&root);
    auto* layout = new QVBoxLayout(&root);
    auto* entry = new QLineEdit(&root);
    QPushButton* primary = ui::make_button("Start collecting", ui::ButtonStyle::Primary, &root);
    layout->addWidget(entry);
    layout->addWidget(primary);
    root.resize(300, 120);
    root.show();
    QVERIFY(QTest::qWaitForWindowExposed(&root));
    // Counts light pixels in columns 1 to 4 at the left edge, where the ring runs. Four rows at
    // the top and bottom are left out to keep clear of the corners, and a lightness over 160 of
    // 255 tells the ring from the navy. Each call grabs the button afresh.
    const auto light_edge_pixels = [&] {
      const QImage image = primary->grab().toImage();
      int light = 0;
      for (int y = 4; y < image.height() - 4; ++y)
        for (int x = 1; x <= 4; ++x) light += QColor(image.pixel(x, y)).lightness() > 160;
      return light;
    };
    // With the focus in the field the button must show no light pixel there, so what is counted
    // later can be put down to the ring.
    entry->setFocus();
    QCOMPARE(light_edge_pixels(), 0);
    // Tab and not setFocus, since the ring is for focus that comes from the keyboard.
    QTest::keyClick(entry, Qt::Key_Tab);
    QTRY_VERIFY(primary->hasFocus());
    QVERIFY(light_edge_pixels() > 2);
  }
};

// The macro makes a QApplication, which widgets need; the moc file is included below because the
// Q_OBJECT classes are defined in this source and not in a header.
QTEST_MAIN(UiCommonTest)
#include "ui_common_test.moc"
