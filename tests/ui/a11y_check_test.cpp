// The accessibility check itself: each fault it exists to catch, and a window
// without one passes.
#include "tests/ui/a11y_check.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace fendrel;

// Each slot builds a small window of plain widgets, shows it, and runs the check on it. The first
// expects an empty list. The second plants four faults and one decoy, and looks for each fault in
// the text from describe().
class A11yCheckTest : public QObject {
  Q_OBJECT

 private slots:
  void a_window_without_faults_passes() {
    QWidget window;
    auto* grid = new QGridLayout(&window);
    auto* caption = new QLabel("Topic", &window);
    auto* field = new QLineEdit(&window);
    // The field gets no accessible name of its own. The buddy label supplies it, which is why
    // focusable_names() lists the field as "Topic" below.
    caption->setBuddy(field);
    grid->addWidget(caption, 0, 0);
    grid->addWidget(field, 0, 1);
    grid->addWidget(new QPushButton("Start", &window), 1, 0);
    grid->addWidget(new QPushButton("Stop", &window), 1, 1);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const auto faults = testing::accessibility_faults(&window);
    QVERIFY2(faults.empty(), qPrintable(testing::describe(faults)));
    QCOMPARE(testing::focusable_names(&window), (QStringList{"Topic", "Start", "Stop"}));
  }

  void each_fault_is_named_with_its_object() {
    QWidget window;
    auto* grid = new QGridLayout(&window);
    auto* unnamed = new QLineEdit(&window);
    // With no accessible name to show, the fault's path falls back on this object name.
    unnamed->setObjectName("unnamed");
    auto* role_only = new QLineEdit(&window);
    // A name is set here, but it merely repeats what kind of control this is, so it counts as a
    // fault of its own.
    role_only->setAccessibleName("edit");
    auto* marked_up = new QCheckBox("Fonts", &window);
    marked_up->setAccessibleDescription("<b>all</b> five");
    auto* hidden = new QLineEdit(&window);  // unnamed, but hidden: no fault
    hidden->hide();
    auto* first = new QPushButton("First", &window);
    auto* second = new QPushButton("Second", &window);
    grid->addWidget(unnamed, 0, 0);
    grid->addWidget(role_only, 0, 1);
    grid->addWidget(marked_up, 1, 0);
    grid->addWidget(hidden, 1, 1);
    grid->addWidget(second, 2, 0);  // Second stands left of First...
    grid->addWidget(first, 2, 1);
    // The two share a grid row, so the step from First to Second goes leftwards, which the check
    // reports as a backward jump.
    QWidget::setTabOrder(first, second);  // ...but Tab goes First, then Second
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QString text = testing::describe(testing::accessibility_faults(&window));
    QVERIFY2(text.contains(QRegularExpression(R"(EditableText "unnamed": has no name)")),
             qPrintable(text));
    QVERIFY2(text.contains("EditableText \"edit\": is named only by its role"), qPrintable(text));
    QVERIFY2(text.contains("CheckBox \"Fonts\": has markup in its description"), qPrintable(text));
    QVERIFY2(text.contains("QPushButton \"Second\": comes after QPushButton \"First\""),
             qPrintable(text));
    // describe() puts a line break between faults, so four faults give three breaks, plus one. A
    // fifth line, for instance for the hidden field, would fail here.
    QCOMPARE(text.count('\n') + 1, 4);
  }
};

QTEST_MAIN(A11yCheckTest)
#include "a11y_check_test.moc"
