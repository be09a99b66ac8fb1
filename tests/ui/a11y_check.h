// What a screen reader and a keyboard user meet in a window, checked through
// Qt's own accessibility interface (the one AT-SPI and UI Automation read):
// every focusable, visible object has a name that is more than its role, no
// name or description holds markup, and the Tab order never jumps backwards
// on the screen. Needs Qt Widgets only (no Qt Test), so the Windows build's
// tests can run it too.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace fendrel::testing {

// One fault: the object's path from the window (role "name" steps) and what
// is wrong with it.
struct A11yFault {
  QString path;
  QString what;
};

// The faults of `window`, which must be shown. An empty list is a pass.
std::vector<A11yFault> accessibility_faults(QWidget* window);

// The faults, one line each, for a test's failure message.
QString describe(const std::vector<A11yFault>& faults);

// The names of the focusable, visible objects, in tree order (for reports).
QStringList focusable_names(QWidget* window);

}  // namespace fendrel::testing
