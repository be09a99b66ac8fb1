#include "tests/ui/a11y_check.h"

#include <QAccessible>
#include <QMetaEnum>
#include <QRegularExpression>
#include <QWidget>

#include <set>

namespace fendrel::testing {

namespace {

// Names that only repeat what the role already says.
const std::set<QString> ROLE_WORDS{
    "button",    "push button", "check box", "checkbox",  "radio button", "edit",
    "text",      "line edit",   "spin box",  "spinbox",   "combo box",    "list",
    "list item", "table",       "tree",      "tree item", "cell",         "row",
    "column",    "label",       "link",      "graphic",   "image",        "panel",
    "frame",     "window",      "dialog",    "slider",    "scroll bar",   "menu",
    "tool bar",  "toolbar",     "page tab",  "unknown",   "client",       "grouping",
    "pane",      "text field",  "entry",     "password",  "password text"};

bool is_markup(const QString& text) {
  static const QRegularExpression TAG(
      QStringLiteral(R"(<\s*/?\s*[a-zA-Z][^>]*>|&[a-zA-Z]+;|&#\d+;)"));
  return TAG.match(text).hasMatch();
}

QString role_word(QAccessible::Role role) {
  const char* key = QMetaEnum::fromType<QAccessible::Role>().valueToKey(role);
  return key ? QString::fromLatin1(key) : QString::number(role, 16);
}

QString step(QAccessibleInterface* a) {
  QString name = a->text(QAccessible::Name);
  if (name.isEmpty() && a->object()) name = a->object()->objectName();
  return QStringLiteral("%1 \"%2\"").arg(role_word(a->role()), name.left(40));
}

void walk(QAccessibleInterface* a, const QString& path, std::vector<A11yFault>& faults,
          QStringList* names, int depth) {
  if (a == nullptr || depth > 64) return;
  const QAccessible::State state = a->state();
  const QString here = path.isEmpty() ? step(a) : path + QStringLiteral(" > ") + step(a);
  if (state.focusable && !state.invisible) {
    const QString name = a->text(QAccessible::Name).trimmed();
    if (names) names->append(name);
    if (name.isEmpty())
      faults.push_back({here, QStringLiteral("has no name")});
    else if (ROLE_WORDS.count(name.toLower()))
      faults.push_back({here, QStringLiteral("is named only by its role")});
  }
  for (const QAccessible::Text kind : {QAccessible::Name, QAccessible::Description}) {
    if (is_markup(a->text(kind)))
      faults.push_back({here, kind == QAccessible::Name
                                  ? QStringLiteral("has markup in its name")
                                  : QStringLiteral("has markup in its description")});
  }
  if (state.invisible) return;
  for (int i = 0; i < a->childCount(); ++i) walk(a->child(i), here, faults, names, depth + 1);
}

// Where a widget stands in the window.
QRect place(const QWidget* w, const QWidget* window) {
  return QRect(w->mapTo(window, QPoint(0, 0)), w->size());
}

void check_tab_order(QWidget* window, std::vector<A11yFault>& faults) {
  std::vector<QWidget*> stops;
  for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain()) {
    if (!(w->focusPolicy() & Qt::TabFocus) || !w->isVisibleTo(window) || !w->isEnabled()) continue;
    if (w->focusProxy() != nullptr) continue;
    if (!window->isAncestorOf(w)) continue;
    stops.push_back(w);
  }
  constexpr int TOLERANCE = 4;
  for (std::size_t i = 1; i < stops.size(); ++i) {
    const QRect before = place(stops[i - 1], window);
    const QRect next = place(stops[i], window);
    const int middle = next.center().y();
    bool backwards = false;
    if (middle >= before.top() && middle <= before.bottom())
      backwards = next.left() < before.left() - TOLERANCE;  // the same row: to the left
    else if (middle < before.top())
      backwards = next.left() <= before.left();  // above, and not a new column to the right
    if (backwards) {
      const auto name = [](QWidget* w) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        const QString text = a ? a->text(QAccessible::Name) : QString();
        return QStringLiteral("%1 \"%2\"")
            .arg(QString::fromLatin1(w->metaObject()->className()),
                 text.isEmpty() ? w->objectName() : text);
      };
      faults.push_back({name(stops[i]), QStringLiteral("comes after %1 in the Tab order but "
                                                       "stands before it on the screen")
                                            .arg(name(stops[i - 1]))});
    }
  }
}

}  // namespace

std::vector<A11yFault> accessibility_faults(QWidget* window) {
  std::vector<A11yFault> faults;
  walk(QAccessible::queryAccessibleInterface(window), {}, faults, nullptr, 0);
  check_tab_order(window, faults);
  return faults;
}

QString describe(const std::vector<A11yFault>& faults) {
  QStringList lines;
  for (const A11yFault& f : faults) lines << f.path + QStringLiteral(": ") + f.what;
  return lines.join(QLatin1Char('\n'));
}

QStringList focusable_names(QWidget* window) {
  std::vector<A11yFault> ignored;
  QStringList names;
  walk(QAccessible::queryAccessibleInterface(window), {}, ignored, &names, 0);
  return names;
}

}  // namespace fendrel::testing
