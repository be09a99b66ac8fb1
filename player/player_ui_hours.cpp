/*
 * Builds a dialog for editing a week of opening hours and puts one day's hours into words. The
 * constructor copies the given week into one row of widgets per day, and week() builds a new week
 * from those widgets, so the caller's week is left untouched. Times are minutes since midnight in
 * the data and QTime in the editors. Day index 0 is Monday throughout.
 */
#include "player/player_ui_hours.h"

#include "player/player_settings.h"
#include "ui/ui_common.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QTime>
#include <QTimeEdit>
#include <QVBoxLayout>

namespace fendrel::player {

namespace {

constexpr std::array<const char*, 7> DAYS{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                          "Friday", "Saturday", "Sunday"};

// Splits minutes since midnight for the editor: 1110 gives 18:30. QTime is invalid from 1440 up.
QTime clock(int minute) {
  return QTime(minute / 60, minute % 60);
}
int minute_of(const QTime& t) {
  return t.hour() * 60 + t.minute();
}

}  // namespace

HoursDialog::HoursDialog(const Week& week, QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("hoursDialog"));
  setWindowTitle(QStringLiteral("Opening hours"));
  setMinimumWidth(380);
  ui::apply_icon(this);
  auto* stack = new QVBoxLayout(this);
  auto* intro = new QLabel(
      QStringLiteral("The player starts on its own when the shop opens, if the program is "
                     "running, and fades out when it closes. A closing time before the opening "
                     "time is the next morning."),
      this);
  intro->setWordWrap(true);
  stack->addWidget(intro);
  auto* grid = new QGridLayout();
  grid->addWidget(new QLabel(QStringLiteral("From"), this), 0, 2);
  grid->addWidget(new QLabel(QStringLiteral("To"), this), 0, 3);
  QWidget* previous = nullptr;
  for (std::size_t d = 0; d < DAYS.size(); ++d) {
    const QString day = QString::fromLatin1(DAYS[d]);
    // Grid row 0 holds the From and To headings, so Monday goes in row 1.
    const int r = static_cast<int>(d) + 1;
    Row& row = rows_[d];
    row.open = new QCheckBox(QStringLiteral("Open"), this);
    row.open->setAccessibleName(QStringLiteral("%1: open").arg(day));
    row.from = new QTimeEdit(this);
    row.to = new QTimeEdit(this);
    for (QTimeEdit* edit : {row.from, row.to}) edit->setDisplayFormat(QStringLiteral("HH:mm"));
    row.from->setAccessibleName(QStringLiteral("%1: opens at").arg(day));
    row.to->setAccessibleName(QStringLiteral("%1: closes at").arg(day));
    const Hours& h = week[d];
    row.open->setChecked(h.open);
    // A closed day is offered 09:00 to 18:00, whatever times its entry holds.
    row.from->setTime(clock(h.open ? h.from : 9 * 60));
    row.to->setTime(clock(h.open ? h.to : 18 * 60));
    row.from->setEnabled(h.open);
    row.to->setEnabled(h.open);
    // The box was ticked before this connection exists, so the starting enabled state is set by
    // hand above. The lambda copies the two pointers because `row` ends with each pass of the
    // loop.
    connect(row.open, &QCheckBox::toggled, this, [from = row.from, to = row.to](bool on) {
      from->setEnabled(on);
      to->setEnabled(on);
    });
    grid->addWidget(new QLabel(day, this), r, 0);
    grid->addWidget(row.open, r, 1);
    grid->addWidget(row.from, r, 2);
    grid->addWidget(row.to, r, 3);
    // Along each day, then down to the next.
    for (QWidget* w : {static_cast<QWidget*>(row.open), static_cast<QWidget*>(row.from),
                       static_cast<QWidget*>(row.to)}) {
      if (previous) setTabOrder(previous, w);
      previous = w;
    }
  }
  stack->addLayout(grid);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  // Save only closes the dialog as accepted; the edited hours are read through week().
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  stack->addWidget(buttons);
  rows_[0].open->setFocus();
}

// An unticked day keeps its value-initialised entry, so times left in its disabled editors are
// dropped. A closing time before the opening time passes through unchanged.
Week HoursDialog::week() const {
  Week week{};
  for (std::size_t d = 0; d < rows_.size(); ++d)
    if (rows_[d].open->isChecked())
      week[d] = Hours{true, minute_of(rows_[d].from->time()), minute_of(rows_[d].to->time())};
  return week;
}

QString hours_summary(const Week& week, int weekday) {
  const bool any = std::any_of(week.begin(), week.end(), [](const Hours& h) { return h.open; });
  if (!any) return QStringLiteral("No opening hours set: it plays when you press Play.");
  // The remainder keeps the index within the week: 7 reads Monday's entry, as 0 does.
  const Hours& today = week[static_cast<std::size_t>(weekday) % 7];
  if (!today.open) return QStringLiteral("Today the shop is closed.");
  return QStringLiteral("Today the shop is open %1.").arg(ui::qtext(hours_text(today)));
}

}  // namespace fendrel::player
