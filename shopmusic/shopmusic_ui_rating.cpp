/*
 * Lays out one row of caption, three buttons and hint. Nothing is connected here: the owner takes
 * the buttons through the accessors and attaches the actions.
 */
#include "shopmusic/shopmusic_ui_rating.h"

#include "shopmusic/shopmusic_ui_kit.h"
#include "ui/ui_common.h"

#include <QPushButton>

namespace fendrel::shopmusic {

RatingRow::RatingRow(QWidget* parent) : QWidget(parent) {
  auto* row = kit::row_layout(16, 0, 16, 4, 6);
  // row_layout returns a layout without a parent; setLayout makes this widget its owner.
  setLayout(row);
  row->addWidget(ui::label(this, QStringLiteral("Selected track:"), 8, false, ui::MUTED));
  row->addSpacing(2);  // 8 pixels in all after the caption
  good_ = ui::make_button(QStringLiteral("&Good"), ui::ButtonStyle::Ghost, this);
  good_->setObjectName(QStringLiteral("good"));
  bad_ = ui::make_button(QStringLiteral("&Not good"), ui::ButtonStyle::Ghost, this);
  bad_->setObjectName(QStringLiteral("notGood"));
  report_ = ui::make_button(QStringLiteral("&Report a problem..."), ui::ButtonStyle::Ghost, this);
  report_->setObjectName(QStringLiteral("report"));
  row->addWidget(good_);
  row->addWidget(bad_);
  row->addWidget(report_);
  // Takes up the spare width, which pushes the hint to the right edge.
  row->addStretch(1);
  row->addWidget(ui::label(this,
                           QStringLiteral("Double-click a row to hear it on the original site."), 8,
                           false, ui::MUTED));
}

}  // namespace fendrel::shopmusic
