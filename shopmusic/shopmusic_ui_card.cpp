/*
 * Builds the preset box in one pass, and two setters fill it afterwards. The constructor leaves
 * the box and the note empty; set_presets fills the entries and describe writes the note for one
 * preset. No signals are connected here, so the owner must listen to the widgets and call describe
 * when the choice changes.
 */
#include "shopmusic/shopmusic_ui_card.h"

#include "shopmusic/shopmusic_ui_kit.h"
#include "ui/ui_common.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace fendrel::shopmusic {

using kit::row_layout;

PresetCard::PresetCard(QWidget* parent) : QWidget(parent) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  QFrame* box = ui::card(this, QStringLiteral("1. Choose the kind of music"));
  // The cast gives null for any other kind of layout, so ui::card must give the box a QVBoxLayout.
  auto* box_stack = qobject_cast<QVBoxLayout*>(box->layout());

  auto* choose = row_layout(12, 6, 12, 4, 0);
  combo_ = new QComboBox(box);
  combo_->setObjectName(QStringLiteral("presets"));
  combo_->setAccessibleName(QStringLiteral("Kind of music"));
  combo_->setEditable(false);
  combo_->setFont(ui::ui_font(9));
  combo_->setMinimumContentsLength(46);
  // The width follows the 46 characters above, not the longest entry, so new presets do not resize
  // the row.
  combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  find_btn_ = ui::make_button(QStringLiteral("&Find music"), ui::ButtonStyle::Primary, box);
  find_btn_->setObjectName(QStringLiteral("find"));
  stop_btn_ = ui::make_button(QStringLiteral("S&top"), ui::ButtonStyle::Ghost, box);
  stop_btn_->setObjectName(QStringLiteral("stop"));
  stop_btn_->setEnabled(false);
  choose->addWidget(combo_);
  choose->addSpacing(10);
  choose->addWidget(find_btn_);
  choose->addSpacing(8);
  choose->addWidget(stop_btn_);
  choose->addStretch(1);
  box_stack->addLayout(choose);

  auto* note_row = row_layout(12, 0, 12, 10, 0);
  note_ = ui::label(box, QString(), 8, false, ui::MUTED);
  note_->setObjectName(QStringLiteral("presetNote"));
  note_->setWordWrap(true);
  note_->setMaximumWidth(780);
  note_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  note_row->addWidget(note_, 1);
  note_row->addStretch(0);  // keeps the note at the left when the card is wider
  box_stack->addLayout(note_row);
}

// Nothing is sorted or left out, so entry i stands for presets[i]. Adding the first entry to the
// emptied box makes it current, which emits currentIndexChanged.
void PresetCard::set_presets(const std::vector<Preset>& presets) {
  combo_->clear();
  for (const Preset& preset : presets) {
    QString entry = preset.name.empty() ? QStringLiteral("?") : ui::qtext(preset.name);
    // An unset for_industry counts as false: "Lounge" then reads "Lounge  (general)".
    if (!preset.for_industry.value_or(false)) entry += QStringLiteral("  (general)");
    combo_->addItem(entry);
  }
}

void PresetCard::describe(const Preset& preset) {
  note_->setText(QStringLiteral("%1   \u00B7   about %2 track(s)")
                     .arg(ui::qtext(preset.description))
                     .arg(preset.count));
  // Must follow setText, as it reads the new note back.
  combo_->setAccessibleDescription(note_->text());
}

}  // namespace fendrel::shopmusic
