#include "shopmusic/shopmusic_ui.h"

#include "shopmusic/shopmusic_ui_kit.h"

#include "app/collector_app.h"
#include "app/config_manager.h"
#include "base/log.h"
#include "base/text.h"
#include "shopmusic/pcserver.h"
#include "shopmusic/scores.h"
#include "ui/dialogs.h"
#include "ui/elided_line.h"
#include "ui/flat_bar.h"
#include "ui/ui_common.h"
#include "ui/ui_post.h"

#include <QApplication>
#include <QBrush>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace fendrel::shopmusic {

namespace fs = std::filesystem;

namespace {

const log::Logger LOG{"shopmusic_ui"};

constexpr std::size_t STATUS_CHARS = 90;
constexpr std::size_t LABEL_CHARS = 52;

enum Column { PICK, TITLE, LEN, LIC, RATING, COLUMNS };

struct ColumnSpec {
  const char* heading;
  int width;
  Qt::Alignment alignment;
};
constexpr std::array<ColumnSpec, COLUMNS> COLUMN_SPECS{{
    {"", 34, Qt::AlignHCenter},
    {"Title", 420, Qt::AlignLeft},
    {"Length", 66, Qt::AlignRight},
    {"Licence", 92, Qt::AlignLeft},
    {"Rating", 90, Qt::AlignHCenter},
}};

const QString HEADING = QStringLiteral("2. Pick the tracks you want");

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

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QSize size = QStyledItemDelegate::sizeHint(option, index);
    return {size.width() + 12, std::max(size.height(), option.fontMetrics.height() + 6)};
  }
};

// The list of tracks. Row identifiers live in the first column's data.
class TrackList : public QTreeWidget {
 public:
  explicit TrackList(QWidget* parent) : QTreeWidget(parent) {}

  // Fourteen rows when there is room; less when the window is small.
  QSize sizeHint() const override {
    const int row = std::max(fontMetrics().height() + 6, 20);
    return {QTreeWidget::sizeHint().width(), header()->sizeHint().height() + 14 * row + 4};
  }
  QSize minimumSizeHint() const override { return {200, 120}; }
};

}  // namespace

using kit::detach;
using kit::row_layout;
using kit::title_or_key;

// ---------------------------------------------------------------- the window

ShopMusicWindow::ShopMusicWindow(app::CollectorApp& app, ServiceAddresses addresses)
    : QWidget(app.root(), Qt::Window),
      app_(app),
      addresses_(std::move(addresses)),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)) {
  setObjectName(QStringLiteral("shopMusicWindow"));
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Shop music"));
  ui::set_background(this, ui::BG);
  ui::apply_icon(this);
  setMinimumSize(700, 560);

  const QPointer<QObject> target = this;
  find_status_ = std::make_shared<ui::Latest<QString>>(
      target, [this](const QString& text) { set_status(text); });
  download_progress_ = std::make_shared<ui::Latest<DownloadProgress>>(
      target, [this](const DownloadProgress& progress) {
        bar_->setValue(progress.percent);
        set_status(progress.status);
      });

  _build();
  ui::center(this, 860, 700);
  QTimer::singleShot(100, this, [this] { _start_preset_loader(); });
}

ShopMusicWindow::~ShopMusicWindow() {
  // Nobody will see what a worker still finds or fetches: let it end.
  stop_flag_->store(true);
}

void ShopMusicWindow::_build() {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  ui::header(this, QStringLiteral("Free music for your shop, picked from the list."));

  notice_area_ = new QWidget(this);
  notice_area_->setObjectName(QStringLiteral("noticeArea"));
  auto* notices = new QVBoxLayout(notice_area_);
  notices->setContentsMargins(0, 0, 0, 0);
  notices->setSpacing(0);
  stack->addWidget(notice_area_);

  // 1. The preset card.
  QFrame* box = ui::card(this, QStringLiteral("1. Choose the kind of music"));
  auto* box_stack = qobject_cast<QVBoxLayout*>(box->layout());
  auto* choose = row_layout(12, 6, 12, 4, 0);
  combo_ = new QComboBox(box);
  combo_->setObjectName(QStringLiteral("presets"));
  combo_->setEditable(false);
  combo_->setFont(ui::ui_font(9));
  combo_->setMinimumContentsLength(46);
  combo_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  find_btn_ = ui::make_button(QStringLiteral("Find music"), ui::ButtonStyle::Primary, box);
  find_btn_->setObjectName(QStringLiteral("find"));
  stop_btn_ = ui::make_button(QStringLiteral("Stop"), ui::ButtonStyle::Ghost, box);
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

  // 2. The heading row over the list.
  auto* heading = row_layout(16, 14, 16, 2, 6);
  count_label_ = ui::label(this, HEADING, 9, true, ui::MUTED);
  count_label_->setObjectName(QStringLiteral("countHeading"));
  auto* all_btn = ui::make_button(QStringLiteral("All"), ui::ButtonStyle::Ghost, this);
  all_btn->setObjectName(QStringLiteral("all"));
  auto* none_btn = ui::make_button(QStringLiteral("None"), ui::ButtonStyle::Ghost, this);
  none_btn->setObjectName(QStringLiteral("none"));
  heading->addWidget(count_label_);
  heading->addStretch(1);
  heading->addWidget(all_btn);
  heading->addWidget(none_btn);
  stack->addLayout(heading);

  // The list takes all the height the other rows leave.
  auto* list_row = row_layout(14, 0, 14, 6, 0);
  list_ = new TrackList(this);
  list_->setObjectName(QStringLiteral("tracks"));
  list_->setColumnCount(COLUMNS);
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setItemsExpandable(false);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list_->setFont(ui::ui_font(9));
  list_->setItemDelegate(new PaddedCells(list_));
  QStringList headings;
  for (const ColumnSpec& column : COLUMN_SPECS) headings << QString::fromUtf8(column.heading);
  list_->setHeaderLabels(headings);
  QHeaderView* header = list_->header();
  // A flat heading in the window's colours, with the same air as the cells.
  header->setStyleSheet(
      QStringLiteral(
          "QHeaderView::section { background: %1; color: %2; border: none; border-right: 1px solid "
          "%3; border-bottom: 1px solid %3; padding: 4px 6px; }")
          .arg(ui::BG, ui::INK, ui::LINE));
  header->setStretchLastSection(false);
  header->setSectionsMovable(false);
  header->setMinimumSectionSize(24);
  for (int c = 0; c < COLUMNS; ++c) {
    list_->setColumnWidth(c, COLUMN_SPECS[c].width);
    list_->headerItem()->setTextAlignment(c, COLUMN_SPECS[c].alignment | Qt::AlignVCenter);
  }
  // The title takes the width the window has beyond the other columns.
  header->setSectionResizeMode(TITLE, QHeaderView::Stretch);
  list_->viewport()->installEventFilter(this);
  list_row->addWidget(list_);
  stack->addLayout(list_row, 1);

  // The rating row.
  auto* rating = row_layout(16, 0, 16, 4, 6);
  rating->addWidget(ui::label(this, QStringLiteral("Selected track:"), 8, false, ui::MUTED));
  rating->addSpacing(2);  // 8 pixels in all after the caption
  auto* good = ui::make_button(QStringLiteral("Good"), ui::ButtonStyle::Ghost, this);
  good->setObjectName(QStringLiteral("good"));
  auto* bad = ui::make_button(QStringLiteral("Not good"), ui::ButtonStyle::Ghost, this);
  bad->setObjectName(QStringLiteral("notGood"));
  auto* report =
      ui::make_button(QStringLiteral("Report a problem..."), ui::ButtonStyle::Ghost, this);
  report->setObjectName(QStringLiteral("report"));
  rating->addWidget(good);
  rating->addWidget(bad);
  rating->addWidget(report);
  rating->addStretch(1);
  rating->addWidget(ui::label(this,
                              QStringLiteral("Double-click a row to hear it on the original site."),
                              8, false, ui::MUTED));
  stack->addLayout(rating);

  // The footer.
  auto* footer = row_layout(14, 8, 14, 0, 8);
  download_btn_ =
      ui::make_button(QStringLiteral("Download the ticked tracks"), ui::ButtonStyle::Primary, this);
  download_btn_->setObjectName(QStringLiteral("download"));
  auto* open = ui::make_button(QStringLiteral("Open folder"), ui::ButtonStyle::Ghost, this);
  open->setObjectName(QStringLiteral("openFolder"));
  auto* close_btn = ui::make_button(QStringLiteral("Close"), ui::ButtonStyle::Ghost, this);
  close_btn->setObjectName(QStringLiteral("close"));
  footer->addWidget(download_btn_);
  footer->addWidget(open);
  footer->addStretch(1);
  footer->addWidget(close_btn);
  stack->addLayout(footer);

  // The progress block.
  auto* progress = new QVBoxLayout;
  progress->setContentsMargins(14, 10, 14, 12);
  progress->setSpacing(4);
  bar_ = new ui::FlatBar(this);
  bar_->setObjectName(QStringLiteral("progress"));
  // The status line, with the "What failed?" link at its right after a
  // download that missed some tracks. A long folder is shortened in the middle.
  status_ = new ui::ElidedLine(this);
  status_->setObjectName(QStringLiteral("status"));
  status_->setFont(ui::ui_font(9));
  ui::set_text_color(status_, ui::MUTED);
  status_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  status_->set_text(QStringLiteral("Loading the list for your business type..."));
  what_failed_ = new QLabel(
      QStringLiteral("<a href=\"#failures\" style=\"color:%1\">What failed?</a>").arg(ui::NAVY),
      this);
  what_failed_->setObjectName(QStringLiteral("whatFailed"));
  what_failed_->setFont(ui::ui_font(9));
  what_failed_->setTextFormat(Qt::RichText);
  what_failed_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  what_failed_->setCursor(Qt::PointingHandCursor);
  what_failed_->hide();
  auto* status_row = row_layout(0, 0, 0, 0, 12);
  status_row->addWidget(status_, 1);
  status_row->addWidget(what_failed_);
  progress->addWidget(bar_);
  progress->addLayout(status_row);
  stack->addLayout(progress);

  connect(combo_, &QComboBox::activated, this, [this](int index) { _on_preset(index); });
  connect(find_btn_, &QPushButton::clicked, this, [this] { on_find(); });
  connect(stop_btn_, &QPushButton::clicked, this, [this] { on_stop(); });
  connect(all_btn, &QPushButton::clicked, this, [this] { _check_all(true); });
  connect(none_btn, &QPushButton::clicked, this, [this] { _check_all(false); });
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { _on_open_page(); });
  connect(good, &QPushButton::clicked, this, [this] { on_vote(1); });
  connect(bad, &QPushButton::clicked, this, [this] { on_vote(-1); });
  connect(report, &QPushButton::clicked, this, [this] { on_report(); });
  connect(download_btn_, &QPushButton::clicked, this, [this] { on_download(); });
  connect(open, &QPushButton::clicked, this, [this] { on_open_folder(); });
  connect(close_btn, &QPushButton::clicked, this, [this] { close(); });
  connect(what_failed_, &QLabel::linkActivated, this, [this] { _show_failures(); });

  // Top to bottom, left to right.
  QWidget* const order[] = {combo_, find_btn_, stop_btn_, all_btn,       none_btn, list_,
                            good,   bad,       report,    download_btn_, open,     close_btn};
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

ShopMusicWindow::SafeAfter ShopMusicWindow::_safe_after() const {
  // Taken here, on the UI thread; the worker only copies it.
  const QPointer<QObject> target = const_cast<ShopMusicWindow*>(this);
  return [target](std::function<void()> task) { return ui::post(target, std::move(task)); };
}

std::string ShopMusicWindow::_service_base() const {
  return addresses_.rating_service.empty() ? pcserver::_BASE : addresses_.rating_service;
}

QString ShopMusicWindow::status() const {
  return status_->full_text();
}

QLabel* ShopMusicWindow::status_line() const {
  return status_;
}

void ShopMusicWindow::set_status(const QString& text, bool trouble) {
  ui::set_text_color(status_, trouble ? ui::BAD : ui::MUTED);
  status_->set_text(text);
}

// ---------------------------------------------------------------- presets

void ShopMusicWindow::_start_preset_loader() {
  detach([after = _safe_after(), base = _service_base(), this] {
    const pcserver::PresetResult answer = pcserver::fetch_presets(base);
    // `this` is looked at only inside the task, which runs only while the window exists.
    after([this, answer] {
      _take_presets(answer.presets, answer.license_allow, answer.industry, answer.offline);
    });
  });
}

void ShopMusicWindow::_take_presets(const Json& presets, const Json& license_allow,
                                    const Json& industry, bool offline) {
  presets_.clear();
  license_allow_.clear();
  if (presets.is_array())
    for (const Json& record : presets) presets_.push_back(preset_from_record(record));
  if (license_allow.is_array())
    for (const Json& code : license_allow)
      if (code.is_string()) license_allow_.push_back(code.get<std::string>());
  for (QWidget* child : notice_area_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    delete child;

  if (offline || presets_.empty()) {
    presets_ = PRESETS;
    license_allow_.clear();
    ui::notice(notice_area_, "info",
               QStringLiteral("Using the built-in lists. (The lists tailored to your business "
                              "type could not be loaded from Korvant just now.)"));
  }
  std::string business;
  if (industry.is_object())
    if (const auto it = industry.find("name"); it != industry.end() && it->is_string())
      business = it->get<std::string>();

  combo_->clear();
  for (const Preset& preset : presets_) {
    QString entry = preset.name.empty() ? QStringLiteral("?") : ui::qtext(preset.name);
    if (!preset.for_industry.value_or(false)) entry += QStringLiteral("  (general)");
    combo_->addItem(entry);
  }
  if (combo_->count() > 0) {
    combo_->setCurrentIndex(0);
    _on_preset(0);
  }
  set_status(business.empty() ? QStringLiteral("%1 list(s) ready.").arg(combo_->count())
                              : QStringLiteral("Business type: %1 - %2 list(s) ready.")
                                    .arg(ui::qtext(business))
                                    .arg(combo_->count()));
}

std::optional<Preset> ShopMusicWindow::selected_preset() const {
  const int index = combo_->currentIndex();
  if (index < 0 || index >= static_cast<int>(presets_.size())) return std::nullopt;
  return presets_[index];
}

void ShopMusicWindow::_on_preset(int) {
  const auto preset = selected_preset();
  if (!preset) return;
  note_->setText(QStringLiteral("%1   \u00B7   about %2 track(s)")
                     .arg(ui::qtext(preset->description))
                     .arg(preset->count));
}

// ---------------------------------------------------------------- find

void ShopMusicWindow::_set_working(bool working) {
  busy_ = working;
  find_btn_->setEnabled(!working);
  download_btn_->setEnabled(!working);
  stop_btn_->setEnabled(working);
}

void ShopMusicWindow::on_find() {
  const auto preset = selected_preset();
  if (!preset) {
    ui::dialogs::info(this, QStringLiteral("Choose a kind of music first."));
    return;
  }
  if (busy_) return;
  stop_flag_->store(false);
  _set_working(true);
  list_->clear();
  tracks_.clear();
  checked_.clear();
  failed_rows_.clear();
  failures_.clear();
  what_failed_->hide();
  bar_->set_moving(true);
  set_status(QStringLiteral("Looking for music..."));

  const auto cfg = app_.config();
  detach([preset = *preset, allow = license_allow_, keys = config::collector_keys(*cfg),
          catalogues = addresses_.catalogues, base = _service_base(), stop = stop_flag_,
          status = find_status_, after = _safe_after(),
          ticket = app_.shop_workers()->enter(stop_flag_), this] {
    std::vector<std::string> messages;  // this worker's own until it posts them
    std::vector<Track> tracks;
    SearchTrouble trouble;
    try {
      const LogFn message = [&](const std::string& text) {
        messages.push_back(text);
        status->send(ui::qtext(text::left_chars(text, STATUS_CHARS)));
      };
      std::vector<Track> found = search(
          preset, allow, std::nullopt, message, [stop] { return stop->load(); }, keys, catalogues,
          &trouble);
      std::vector<std::string> keys_found;
      keys_found.reserve(found.size());
      for (const Track& track : found) keys_found.push_back(track.key.value_or(""));
      tracks = apply_scores(found, pcserver::fetch_scores(keys_found, base));
    } catch (...) {
      const auto error = std::current_exception();
      LOG.error_with(error, fmt::format("shop music search crashed: {}", log::what(error)));
      tracks.clear();
      messages = {"Something went wrong while searching. Please try again."};
      trouble = {};
    }
    after([this, tracks = std::move(tracks), messages = std::move(messages), trouble,
           source = preset.source]() mutable {
      _find_done(std::move(tracks), messages, trouble, source);
    });
  });
}

void ShopMusicWindow::_find_done(std::vector<Track> tracks,
                                 const std::vector<std::string>& messages,
                                 const SearchTrouble& trouble, std::string_view source) {
  bar_->set_moving(false);
  _set_working(false);
  tracks_ = std::move(tracks);
  checked_.clear();
  failed_rows_.clear();
  for (int i = 0; i < static_cast<int>(tracks_.size()); ++i) checked_.insert(checked_.end(), i);
  _refresh_list();
  _show_licence_caution();
  for (const std::string& message : messages) app_.log(message);
  set_status(_find_status(tracks_.size(), source, trouble),
             trouble.unanswered || trouble.unchecked > 0);
}

void ShopMusicWindow::_show_licence_caution() {
  const auto name = QStringLiteral("licenceCaution");
  for (QWidget* old : notice_area_->findChildren<QWidget*>(name, Qt::FindDirectChildrenOnly))
    delete old;
  const QString caution = _licence_caution(tracks_);
  if (caution.isEmpty()) return;
  ui::notice(notice_area_, "warn", caution)->setObjectName(name);
}

void ShopMusicWindow::on_stop() {
  stop_flag_->store(true);
  set_status(QStringLiteral("Stopping..."));
}

// ---------------------------------------------------------------- the list

void ShopMusicWindow::_refresh_list() {
  const int scroll = list_->verticalScrollBar()->value();
  // The selected track stays selected: the rating buttons act on it.
  QTreeWidgetItem* current = list_->currentItem();
  const int selected = current && current->isSelected() ? list_->indexOfTopLevelItem(current) : -1;
  list_->setUpdatesEnabled(false);
  list_->clear();
  QList<QTreeWidgetItem*> rows;
  rows.reserve(static_cast<qsizetype>(tracks_.size()));
  const QBrush failed_fg{QColor(ui::BAD)};
  const QBrush failed_bg{QColor(ui::notice_colors("bad").background)};
  const QBrush caution_fg{QColor(ui::WARN)};
  for (int i = 0; i < static_cast<int>(tracks_.size()); ++i) {
    const auto texts = _row_texts(tracks_[i], checked_.contains(i));
    auto* row = new QTreeWidgetItem(QStringList(texts.begin(), texts.end()));
    row->setData(PICK, Qt::UserRole, QString::number(i));
    for (int c = 0; c < COLUMNS; ++c)
      row->setTextAlignment(c, COLUMN_SPECS[c].alignment | Qt::AlignVCenter);
    // A track the last download missed: the row in the failure colours, why on hover.
    if (const auto failed = failed_rows_.find(i); failed != failed_rows_.end()) {
      const QString why =
          QStringLiteral("Could not be downloaded: %1").arg(ui::qtext(failed->second));
      for (int c = 0; c < COLUMNS; ++c) {
        row->setForeground(c, failed_fg);
        row->setBackground(c, failed_bg);
        row->setToolTip(c, why);
      }
    }
    // A licence a shop must not or cannot rely on: the cell in the warning colour.
    if (const QString tip = _licence_tip(tracks_[i].license_code.value_or("")); !tip.isEmpty()) {
      row->setForeground(LIC, caution_fg);
      row->setToolTip(LIC, tip);
    }
    rows.append(row);
  }
  list_->addTopLevelItems(rows);
  list_->setUpdatesEnabled(true);
  if (QTreeWidgetItem* again = list_->topLevelItem(selected)) {
    list_->setCurrentItem(again);
    again->setSelected(true);
  }
  list_->verticalScrollBar()->setValue(scroll);
  count_label_->setText(
      HEADING + QStringLiteral("  (%1 of %2 ticked)").arg(checked_.size()).arg(tracks_.size()));
}

bool ShopMusicWindow::_on_click(const QPoint& viewport_pos) {
  QTreeWidgetItem* row = list_->itemAt(viewport_pos);
  if (!row || list_->columnAt(viewport_pos.x()) != PICK) return false;
  bool ok = false;
  const int i = row->data(PICK, Qt::UserRole).toString().toInt(&ok);
  if (!ok || i < 0 || i >= static_cast<int>(tracks_.size())) return false;
  if (!checked_.erase(i)) checked_.insert(i);
  _refresh_list();
  if (QTreeWidgetItem* again = list_->topLevelItem(i)) {
    list_->setCurrentItem(again);
    again->setSelected(true);
  }
  return true;
}

bool ShopMusicWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::MouseButtonPress) {
    auto* press = static_cast<QMouseEvent*>(event);
    if (press->button() == Qt::LeftButton && _on_click(press->position().toPoint())) return true;
  }
  return QWidget::eventFilter(watched, event);
}

void ShopMusicWindow::_check_all(bool ticked) {
  checked_.clear();
  if (ticked)
    for (int i = 0; i < static_cast<int>(tracks_.size()); ++i) checked_.insert(checked_.end(), i);
  _refresh_list();
}

std::optional<Track> ShopMusicWindow::selected_track() const {
  const auto rows = list_->selectedItems();
  if (rows.isEmpty()) return std::nullopt;
  bool ok = false;
  const int i = rows.first()->data(PICK, Qt::UserRole).toString().toInt(&ok);
  if (!ok || i < 0 || i >= static_cast<int>(tracks_.size())) return std::nullopt;
  return tracks_[i];
}

void ShopMusicWindow::_on_open_page() {
  const auto track = selected_track();
  if (track && !track->page_url.value_or("").empty()) ui::open_url(ui::qtext(*track->page_url));
}

// ---------------------------------------------------------------- rating

void ShopMusicWindow::on_vote(int vote) {
  const auto track = selected_track();
  if (!track) {
    ui::dialogs::info(this, QStringLiteral("Select a track in the list first."));
    return;
  }
  detach([track = *track, vote, base = _service_base(), after = _safe_after(), this] {
    const auto [ok, message] =
        pcserver::send_vote(track.key.value_or(""), vote, track.as_meta(), base);
    after([this, message, ok] { set_status(ui::qtext(message), !ok); });
    if (ok) {
      after([this, line = "Rated: " + title_or_key(track).toStdString()] { app_.log(line); });
    }
  });
}

void ShopMusicWindow::on_report() {
  const auto track = selected_track();
  if (!track) {
    ui::dialogs::info(this, QStringLiteral("Select a track in the list first."));
    return;
  }
  (new ReportWindow(this, *track))->show();
}

// ---------------------------------------------------------------- download

void ShopMusicWindow::on_download() {
  std::vector<Track> picked;
  std::vector<int> rows;
  for (const int i : checked_)  // ascending: list order
    if (i < static_cast<int>(tracks_.size())) {
      picked.push_back(tracks_[i]);
      rows.push_back(i);
    }
  if (picked.empty()) {
    ui::dialogs::info(this, QStringLiteral("Tick at least one track."));
    return;
  }
  if (busy_) return;
  const fs::path folder =
      _dest_folder(selected_preset().value_or(Preset{}), config::assets_root(*app_.config()));
  stop_flag_->store(false);
  _set_working(true);
  failures_.clear();
  what_failed_->hide();
  if (!failed_rows_.empty()) {
    failed_rows_.clear();
    _refresh_list();
  }
  set_status(QStringLiteral("Downloading..."));

  detach([picked = std::move(picked), rows = std::move(rows), folder, log = app_.log_sink(),
          stop = stop_flag_, progress = download_progress_, after = _safe_after(),
          ticket = app_.shop_workers()->enter(stop_flag_), this] {
    DownloadResult result;
    try {
      result = download(
          picked, folder, log,
          [&progress](int done, int total, const std::string& label) {
            const int percent =
                static_cast<int>(static_cast<long long>(done) * 100 / std::max(1, total));
            progress->send({percent, QStringLiteral("Downloading %1/%2  %3")
                                         .arg(done)
                                         .arg(total)
                                         .arg(ui::qtext(text::left_chars(label, LABEL_CHARS)))});
          },
          [stop] { return stop->load(); });
    } catch (...) {
      const auto error = std::current_exception();
      const std::string what = log::what(error);
      LOG.error_with(error, fmt::format("shop music download crashed: {}", what));
      result = DownloadResult{};
      result.failed.emplace_back("download", what);
    }
    after([this, result = std::move(result), folder, rows, picked] {
      _download_done(result, folder, rows, picked);
    });
  });
}

void ShopMusicWindow::_download_done(const DownloadResult& result, const fs::path& folder,
                                     const std::vector<int>& rows,
                                     const std::vector<Track>& picked) {
  _set_working(false);
  if (!result.stopped) bar_->setValue(100);
  last_folder_ = folder;
  failures_ = result.failed;
  failed_rows_ = _failed_rows(rows, picked, result);
  if (!failed_rows_.empty()) _refresh_list();
  // As the main window's summary: some saved is a warning, none saved a failure.
  ui::set_text_color(status_, failures_.empty() ? ui::MUTED : result.got > 0 ? ui::WARN : ui::BAD);
  status_->set_text(_download_status(result, folder), ui::native_path(folder));
  what_failed_->setVisible(!failures_.empty());
  for (const std::string& line : _download_details(result, folder)) app_.log(line);
}

void ShopMusicWindow::_show_failures() {
  if (failures_.empty()) return;
  ui::dialogs::info(this, ui::dialogs::failures_text(failures_));
}

void ShopMusicWindow::on_open_folder() {
  const fs::path folder = last_folder_ ? *last_folder_
                                       : _dest_folder(selected_preset().value_or(Preset{}),
                                                      config::assets_root(*app_.config()));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    ui::dialogs::info(this, QStringLiteral("Nothing has been downloaded into that folder yet."));
    return;
  }
  app_.open_path(folder);
}

void ShopMusicWindow::closeEvent(QCloseEvent* event) {
  if (busy_) {
    if (!ui::dialogs::ask_yes_no(this, QStringLiteral("Still working.\n\nStop and close?"))) {
      event->ignore();
      return;
    }
    stop_flag_->store(true);
  }
  event->accept();
}

}  // namespace fendrel::shopmusic
