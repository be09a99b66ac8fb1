#include "shopmusic/shopmusic_ui_list.h"

#include "shopmusic/shopmusic_ui_texts.h"
#include "ui/ui_common.h"

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <array>

namespace fendrel::shopmusic {

namespace {

struct ColumnSpec {
  const char* heading;
  int width;
  Qt::Alignment alignment;
};
constexpr std::array<ColumnSpec, TrackList::COLUMNS> COLUMN_SPECS{{
    {"", 34, Qt::AlignHCenter},
    {"Title", 420, Qt::AlignLeft},
    {"Length", 66, Qt::AlignRight},
    {"Licence", 92, Qt::AlignLeft},
    {"Rating", 90, Qt::AlignHCenter},
}};

// Cells with 6 pixels of air at both ends, so that a right-aligned length and
// the left-aligned licence next to it do not run together. The selection
// still fills the whole row.
class PaddedCells : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const QString text = opt.text;
    opt.text.clear();
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
    const QRect room = opt.rect.adjusted(6, 0, -6, 0);
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(opt.palette.color(opt.state & QStyle::State_Selected ? QPalette::HighlightedText
                                                                         : QPalette::Text));
    painter->drawText(room, static_cast<int>(opt.displayAlignment),
                      opt.fontMetrics.elidedText(text, Qt::ElideRight, room.width()));
    painter->restore();
  }

  // The tick column carries a check state for screen readers only: the
  // window draws "V" and handles ticks itself, so no check box is drawn and
  // no click toggles the state here.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    option->features &= ~QStyleOptionViewItem::HasCheckIndicator;
  }
  bool editorEvent(QEvent*, QAbstractItemModel*, const QStyleOptionViewItem&,
                   const QModelIndex&) override {
    return false;
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QSize size = QStyledItemDelegate::sizeHint(option, index);
    return {size.width() + 12, std::max(size.height(), option.fontMetrics.height() + 6)};
  }
};

}  // namespace

TrackList::TrackList(QWidget* parent) : QTreeWidget(parent) {
  setObjectName(QStringLiteral("tracks"));
  setAccessibleName(QStringLiteral("Tracks"));
  setColumnCount(COLUMNS);
  setRootIsDecorated(false);
  setUniformRowHeights(true);
  setItemsExpandable(false);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  ui::show_focus_ring(this);  // seen even while the list is empty
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFont(ui::ui_font(9));
  setItemDelegate(new PaddedCells(this));
  QStringList headings;
  for (const ColumnSpec& column : COLUMN_SPECS) headings << QString::fromUtf8(column.heading);
  setHeaderLabels(headings);
  QHeaderView* heading = header();
  // A flat heading in the window's colours, with the same air as the cells.
  heading->setStyleSheet(
      QStringLiteral(
          "QHeaderView::section { background: %1; color: %2; border: none; border-right: 1px solid "
          "%3; border-bottom: 1px solid %3; padding: 4px 6px; }")
          .arg(ui::BG, ui::INK, ui::LINE));
  heading->setStretchLastSection(false);
  heading->setSectionsMovable(false);
  heading->setMinimumSectionSize(24);
  for (int c = 0; c < COLUMNS; ++c) {
    setColumnWidth(c, COLUMN_SPECS[c].width);
    headerItem()->setTextAlignment(c, COLUMN_SPECS[c].alignment | Qt::AlignVCenter);
  }
  // The title takes the width the window has beyond the other columns.
  heading->setSectionResizeMode(TITLE, QHeaderView::Stretch);
}

QSize TrackList::sizeHint() const {
  const int row = std::max(fontMetrics().height() + 6, 20);
  return {QTreeWidget::sizeHint().width(), header()->sizeHint().height() + 14 * row + 4};
}

void TrackList::show_tracks(const std::vector<Track>& tracks, const std::set<int>& checked,
                            const std::map<int, std::string>& failed) {
  const int scroll = verticalScrollBar()->value();
  // The selected track stays selected: the rating buttons act on it.
  QTreeWidgetItem* current = currentItem();
  const int selected = current && current->isSelected() ? indexOfTopLevelItem(current) : -1;
  setUpdatesEnabled(false);
  clear();
  QList<QTreeWidgetItem*> rows;
  rows.reserve(static_cast<qsizetype>(tracks.size()));
  const QBrush failed_fg{QColor(ui::BAD)};
  const QBrush failed_bg{QColor(ui::notice_colors("bad").background)};
  const QBrush caution_fg{QColor(ui::WARN)};
  for (int i = 0; i < static_cast<int>(tracks.size()); ++i) {
    const auto texts = _row_texts(tracks[i], checked.contains(i));
    auto* row = new QTreeWidgetItem(QStringList(texts.begin(), texts.end()));
    row->setData(PICK, Qt::UserRole, QString::number(i));
    // What a screen reader says: the tick as a check box, the title cell as
    // the whole row, the others with their column's name.
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    row->setCheckState(PICK, checked.contains(i) ? Qt::Checked : Qt::Unchecked);
    row->setData(PICK, Qt::AccessibleTextRole, QStringLiteral("Include in the download"));
    const auto spoken = _row_speech(tracks[i]);
    for (int c = TITLE; c < COLUMNS; ++c)
      row->setData(c, Qt::AccessibleTextRole, spoken[static_cast<std::size_t>(c)]);
    for (int c = 0; c < COLUMNS; ++c)
      row->setTextAlignment(c, COLUMN_SPECS[c].alignment | Qt::AlignVCenter);
    // A track the last download missed: the row in the failure colours, why on hover.
    if (const auto miss = failed.find(i); miss != failed.end()) {
      const QString why =
          QStringLiteral("Could not be downloaded: %1").arg(ui::qtext(miss->second));
      for (int c = 0; c < COLUMNS; ++c) {
        row->setForeground(c, failed_fg);
        row->setBackground(c, failed_bg);
        row->setToolTip(c, why);
        row->setData(c, Qt::AccessibleDescriptionRole, why);
      }
    }
    // A licence a shop must not or cannot rely on: the cell in the warning colour.
    if (const QString tip = _licence_tip(tracks[i].license_code.value_or("")); !tip.isEmpty()) {
      row->setForeground(LIC, caution_fg);
      row->setToolTip(LIC, tip);
      // The colour is not the only sign: the caution is said too.
      row->setData(TITLE, Qt::AccessibleDescriptionRole, tip);
      row->setData(LIC, Qt::AccessibleDescriptionRole, tip);
    }
    rows.append(row);
  }
  addTopLevelItems(rows);
  setUpdatesEnabled(true);
  if (QTreeWidgetItem* again = topLevelItem(selected)) {
    setCurrentItem(again);
    again->setSelected(true);
  }
  verticalScrollBar()->setValue(scroll);
}

std::optional<int> TrackList::index_of(const QTreeWidgetItem* row) const {
  if (!row) return std::nullopt;
  bool ok = false;
  const int i = row->data(PICK, Qt::UserRole).toString().toInt(&ok);
  if (!ok) return std::nullopt;
  return i;
}

std::optional<int> TrackList::tick_at(const QPoint& viewport_pos) const {
  QTreeWidgetItem* row = itemAt(viewport_pos);
  if (!row || columnAt(viewport_pos.x()) != PICK) return std::nullopt;
  return index_of(row);
}

void TrackList::select(int index) {
  if (QTreeWidgetItem* row = topLevelItem(index)) {
    setCurrentItem(row);
    row->setSelected(true);
  }
}

void TrackList::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier && tick_key_handler_) {
    if (const auto i = index_of(currentItem())) {
      tick_key_handler_(*i);
      event->accept();
      return;
    }
  }
  QTreeWidget::keyPressEvent(event);
}

void TrackList::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && press_handler_ &&
      press_handler_(event->position().toPoint())) {
    event->accept();
    return;
  }
  QTreeWidget::mousePressEvent(event);
}

}  // namespace fendrel::shopmusic
