/*
 * Builds the form and carries values between its widgets and the settings. No second copy of a
 * value is kept: show_settings writes into the widgets, and the getters read whatever these hold
 * at the moment of the call. The list counts_ ties each settings key to its box, and
 * show_settings, counts and count_box all work through it. A CountBox in turn has only its text as
 * state, which _parse_count turns into a number on each read.
 */
#include "app/main_window_inputs.h"

#include "ui/ui_common.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace fendrel::app {

namespace {

// Limits stepping only: a typed 500 still comes out of count as 500.
constexpr int COUNT_CAP = config::COUNT_MAX;

QLabel* label(QWidget* parent, const QString& text, int size, bool bold, const char* color) {
  return ui::label(parent, text, size, bold, color);
}

// Width of `chars` average characters of the widget's font plus its frame.
int char_width(const QWidget* w, int chars, int extra) {
  return w->fontMetrics().averageCharWidth() * chars + extra;
}

}  // namespace

// Reads in the C locale, so the decimal sign is a point whatever the user's language: "3.7" gives
// 3, "-2.9" gives -2 and "1e3" gives 1000. The finite check turns away text such as "inf", which
// parses as a number.
long long _parse_count(const QString& text) {
  bool ok = false;
  const double number = QLocale::c().toDouble(text.trimmed(), &ok);
  if (!ok || !std::isfinite(number)) return 0;
  // Far beyond any range: the settings store replaces it by the default anyway.
  const double clipped = std::clamp(number, -1e15, 1e15);
  // Converting a double outside the range of long long is undefined, so the clipping has to come
  // before this cast.
  return static_cast<long long>(std::trunc(clipped));
}

CountBox::CountBox(QWidget* parent) : QAbstractSpinBox(parent) {
  setFont(ui::ui_font(9));
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Measured from the current font, so setFont has to come first. With an average character 7
  // pixels wide this gives 5 * 7 + 34 = 69.
  setFixedWidth(char_width(this, 5, 34));
  setAccelerated(true);
  set_count(0);
}

void CountBox::set_count(long long value) {
  lineEdit()->setText(QString::number(value));
}

long long CountBox::count() const {
  return _parse_count(lineEdit()->text());
}

// Starts from the typed text and clamps the result, not the start: 35 plus 10 steps stops at 40, a
// typed 500 stepped down once becomes 40, and "abc" counts as 0, so one step up gives 1.
void CountBox::stepBy(int steps) {
  const long long next = std::clamp<long long>(count() + steps, 0, COUNT_CAP);
  set_count(next);
  // With the text selected, the next typed digit replaces the number instead of extending it.
  lineEdit()->selectAll();
}

// Worked out from the text on each call, so it follows typing. A typed 500 can only go down, and a
// typed -5 only up.
QAbstractSpinBox::StepEnabled CountBox::stepEnabled() const {
  const long long now = count();
  StepEnabled enabled = StepNone;
  if (now < COUNT_CAP) enabled |= StepUpEnabled;
  if (now > 0) enabled |= StepDownEnabled;
  return enabled;
}

InputsCard::InputsCard(QWidget* parent) : QWidget(parent) {
  QFrame* box = ui::card(this, QStringLiteral("What to collect"));
  // The rows below are added through this pointer, so the card's layout must be a QVBoxLayout; the
  // cast gives null for another kind.
  auto* stack = qobject_cast<QVBoxLayout*>(box->layout());

  // Topic and search words.
  auto* grid = new QGridLayout;
  grid->setContentsMargins(12, 6, 12, 4);
  // Zero because the gaps differ: the cells carry them as their own margins, 10 before each field
  // and 20 after the topic.
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(4);
  QLabel* topic_label = label(box, QStringLiteral("Topic"), 9, true, ui::INK);
  grid->addWidget(topic_label, 0, 0);
  topic_ = new QLineEdit(box);
  topic_label->setBuddy(topic_);
  topic_->setObjectName(QStringLiteral("topic"));
  topic_->setFont(ui::ui_font(9));
  topic_->setFixedWidth(char_width(topic_, 26, 12));
  topic_->setPlaceholderText(QStringLiteral("e.g. autumn sale"));
  auto* topic_cell = new QHBoxLayout;
  topic_cell->setContentsMargins(10, 0, 20, 0);
  topic_cell->addWidget(topic_);
  grid->addLayout(topic_cell, 0, 1);
  QLabel* query_label = label(box, QStringLiteral("Search words"), 9, true, ui::INK);
  grid->addWidget(query_label, 0, 2);
  query_ = new QLineEdit(box);
  query_label->setBuddy(query_);
  query_->setObjectName(QStringLiteral("query"));
  query_->setFont(ui::ui_font(9));
  auto* query_cell = new QHBoxLayout;
  query_cell->setContentsMargins(10, 0, 0, 0);
  query_cell->addWidget(query_);
  grid->addLayout(query_cell, 0, 3);
  // Extra width goes to the search words, while the topic field keeps its fixed width.
  grid->setColumnStretch(3, 1);
  auto* hint = label(box,
                     QStringLiteral("The topic becomes the folder name. Leave the search words "
                                    "empty to use the topic."),
                     8, false, ui::MUTED);
  grid->addWidget(hint, 1, 0, 1, 4);
  topic_->setAccessibleDescription(hint->text());
  stack->addLayout(grid);

  // The five counts and the fonts choice.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(12, 10, 12, 12);
  row->setSpacing(18);
  using config::COUNT_KEYS;
  // Captions and keys are paired by position, so this order must match COUNT_KEYS; otherwise a
  // number would be kept under another caption's setting.
  const std::pair<const char*, const char*> cells[] = {{"Photos", COUNT_KEYS[0].setting},
                                                       {"Videos", COUNT_KEYS[1].setting},
                                                       {"Icons", COUNT_KEYS[2].setting},
                                                       {"Music", COUNT_KEYS[3].setting},
                                                       {"Sound effects", COUNT_KEYS[4].setting}};
  for (const auto& [caption, key] : cells) {
    auto* cell = new QVBoxLayout;
    cell->setSpacing(3);
    QLabel* name = label(box, QString::fromUtf8(caption), 8, false, ui::MUTED);
    cell->addWidget(name);
    auto* spin = new CountBox(box);
    name->setBuddy(spin);
    spin->setObjectName(QString::fromUtf8(key));
    cell->addWidget(spin);
    row->addLayout(cell);
    // The order of insertion is also the order in which counts reports.
    counts_.emplace_back(key, spin);
  }
  auto* fonts_cell = new QVBoxLayout;
  fonts_cell->setSpacing(3);
  fonts_cell->addWidget(label(box, QStringLiteral("Fonts"), 8, false, ui::MUTED));
  fonts_ = new QCheckBox(QStringLiteral("include"), box);
  // Its own text says only "include"; the caption above says what.
  fonts_->setAccessibleName(QStringLiteral("Include fonts"));
  fonts_->setObjectName(QString::fromLatin1(config::key::WANT_FONTS));
  fonts_->setFont(ui::ui_font(9));
  ui::set_text_color(fonts_, ui::INK);
  fonts_cell->addWidget(fonts_);
  fonts_cell->addStretch(0);
  row->addLayout(fonts_cell);
  row->addStretch(1);
  stack->addLayout(row);
}

// Tolerates missing entries and wrong types by testing before each get, which would throw on a
// mismatch. A count stored as the string "12" or as 12.0 is shown as 0.
void InputsCard::show_settings(const config::Settings& settings) {
  auto text = [&](const char* key) {
    const auto it = settings.find(key);
    return it != settings.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                   : QString();
  };
  topic_->setText(text(config::key::LAST_TOPIC));
  query_->setText(text(config::key::LAST_QUERY));
  for (const auto& [key, spin] : counts_) {
    const auto it = settings.find(key);
    spin->set_count(it != settings.end() && it->is_number_integer() ? it->get<long long>() : 0);
  }
  const auto fonts = settings.find(config::key::WANT_FONTS);
  // Only a stored boolean false clears the tick. The order of the tests matters: the end iterator
  // must be ruled out before it is dereferenced.
  fonts_->setChecked(fonts == settings.end() || !fonts->is_boolean() || fonts->get<bool>());
}

QString InputsCard::topic() const {
  return topic_->text();
}
QString InputsCard::query() const {
  return query_->text();
}

std::vector<std::pair<std::string, long long>> InputsCard::counts() const {
  std::vector<std::pair<std::string, long long>> out;
  for (const auto& [key, spin] : counts_) out.emplace_back(key, spin->count());
  return out;
}

bool InputsCard::want_fonts() const {
  return fonts_->isChecked();
}

// Matches the settings key exactly, not the caption, and gives null for an unknown key.
CountBox* InputsCard::count_box(const std::string& key) const {
  for (const auto& [k, spin] : counts_)
    if (k == key) return spin;
  return nullptr;
}

}  // namespace fendrel::app
