/*
 * Runs the shop music window: handlers check their input on the UI thread, copy what a job needs
 * into a detached thread, and get the outcome back as a task posted to the UI thread. A search
 * replaces tracks_, and checked_ and failed_rows_ hold indexes into that vector, so the three must
 * change together. Search and download exclude each other through busy_ and share one stop flag,
 * which each clears before it starts; votes run beside them. After a state change _refresh_list
 * draws the list and the tick count anew.
 */
#include "shopmusic/shopmusic_ui.h"

#ifdef FENDREL_PLAYER
#include "player/player_ui.h"
#endif

#include "shopmusic/shopmusic_ui_card.h"
#include "shopmusic/shopmusic_ui_kit.h"
#include "shopmusic/shopmusic_ui_list.h"
#include "shopmusic/shopmusic_ui_rating.h"
#include "shopmusic/shopmusic_ui_report.h"

#include "base/log.h"
#include "base/text.h"
#include "config/config_manager.h"
#include "player/player_settings.h"
#include "shopmusic/pcserver.h"
#include "shopmusic/scores.h"
#include "ui/dialogs.h"
#include "ui/flat_bar.h"
#include "ui/host.h"
#include "ui/progress_block.h"
#include "ui/ui_common.h"
#include "ui/ui_post.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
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

// Cuts only the live status text of a running search; _find_done logs each message in full.
constexpr std::size_t STATUS_CHARS = 90;
constexpr std::size_t LABEL_CHARS = 52;

// Kept without counts because _refresh_list appends them to it on every redraw.
const QString HEADING = QStringLiteral("2. Pick the tracks you want");

}  // namespace

using kit::detach;
using kit::row_layout;
using kit::title_or_key;

// ---------------------------------------------------------------- the window

ShopMusicWindow::ShopMusicWindow(ui::Host& host, ServiceAddresses addresses)
    : QWidget(host.window_parent(), Qt::Window),
      host_(host),
      addresses_(std::move(addresses)),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)) {
  setObjectName(QStringLiteral("shopMusicWindow"));
  // An accepted close deletes the window, so a worker may still be running when the object is gone
  // and must not touch its fields directly.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Shop music"));
  ui::set_background(this, ui::BG);
  ui::apply_icon(this);
  setMinimumSize(700, 560);

  // The workers hold the two senders below through shared_ptr and can outlive the window; this
  // pointer turns null by itself when the window is destroyed.
  const QPointer<QObject> target = this;
  find_status_ = std::make_shared<ui::Latest<QString>>(
      target, [this](const QString& text) { set_status(text); });
  // Percent and text travel as one value, so the bar and the status line show the same step.
  download_progress_ = std::make_shared<ui::Latest<DownloadProgress>>(
      target, [this](const DownloadProgress& progress) {
        progress_->bar()->setValue(progress.percent);
        set_status(progress.status);
      });

  // The callbacks above use progress_, which exists only after this call. Nothing sends through
  // them before a search or download starts.
  _build();
  ui::center(this, 860, 700);
  // With this window as the context object, Qt drops the call if the window is destroyed before
  // the timer fires.
  QTimer::singleShot(100, this, [this] { _start_preset_loader(); });
}

// Also covers a window that is destroyed without a close event, for instance along with its
// parent. The flag is shared, so a worker can still read it after the window's own pointer to it
// is gone.
ShopMusicWindow::~ShopMusicWindow() {
  // Nobody will see what a worker still finds or fetches: let it end.
  stop_flag_->store(true);
}

// Creates the widgets in the order they are stacked from top to bottom, then wires them up.
void ShopMusicWindow::_build() {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);

  ui::header(this, QStringLiteral("Free music for your shop, picked from the list."));

  // Holds only passing notices: _take_presets deletes every direct child widget in it, so nothing
  // permanent may be placed here.
  notice_area_ = new QWidget(this);
  notice_area_->setObjectName(QStringLiteral("noticeArea"));
  auto* notices = new QVBoxLayout(notice_area_);
  notices->setContentsMargins(0, 0, 0, 0);
  notices->setSpacing(0);
  stack->addWidget(notice_area_);

  card_ = new PresetCard(this);
  stack->addWidget(card_);
  _build_list_heading(stack);
  // The list takes all the height the other rows leave.
  auto* list_row = row_layout(14, 0, 14, 6, 0);
  list_ = new TrackList(this);
  list_row->addWidget(list_);
  stack->addLayout(list_row, 1);
  rating_ = new RatingRow(this);
  stack->addWidget(rating_);
  _build_footer(stack);
  _build_progress(stack);
  // Must follow the builders above, since it reads the widget pointers they set.
  _connect();
  // The keyboard starts at the kind of music, not in the header's first link.
  card_->presets()->setFocus();
}

void ShopMusicWindow::_build_list_heading(QVBoxLayout* stack) {
  auto* heading = row_layout(16, 14, 16, 2, 6);
  // Shows the bare heading until _refresh_list first runs and adds the counts.
  count_label_ = ui::label(this, HEADING, 9, true, ui::MUTED);
  count_label_->setObjectName(QStringLiteral("countHeading"));
  all_btn_ = ui::make_button(QStringLiteral("All"), ui::ButtonStyle::Ghost, this);
  all_btn_->setObjectName(QStringLiteral("all"));
  none_btn_ = ui::make_button(QStringLiteral("None"), ui::ButtonStyle::Ghost, this);
  none_btn_->setObjectName(QStringLiteral("none"));
  heading->addWidget(count_label_);
  heading->addStretch(1);
  heading->addWidget(all_btn_);
  heading->addWidget(none_btn_);
  stack->addLayout(heading);
}

void ShopMusicWindow::_build_footer(QVBoxLayout* stack) {
  auto* footer = row_layout(14, 8, 14, 0, 8);
  download_btn_ = ui::make_button(QStringLiteral("&Download the ticked tracks"),
                                  ui::ButtonStyle::Primary, this);
  download_btn_->setObjectName(QStringLiteral("download"));
  open_btn_ = ui::make_button(QStringLiteral("&Open folder"), ui::ButtonStyle::Ghost, this);
  open_btn_->setObjectName(QStringLiteral("openFolder"));
  close_btn_ = ui::make_button(QStringLiteral("&Close"), ui::ButtonStyle::Ghost, this);
  close_btn_->setObjectName(QStringLiteral("close"));
  footer->addWidget(download_btn_);
  footer->addWidget(open_btn_);
  play_btn_ = ui::make_button(QStringLiteral("&Play in the shop..."), ui::ButtonStyle::Ghost, this);
  play_btn_->setObjectName(QStringLiteral("playInShop"));
  play_btn_->setToolTip(
      QStringLiteral("Plays the downloaded tracks at one loudness, with their credits."));
  // Stays disabled until _update_play_button finds a playlist. The button is created in builds
  // without the player too, so _connect and the tab order need no build switch.
  play_btn_->setEnabled(false);
#ifndef FENDREL_PLAYER
  play_btn_->hide();  // this build has no player
#endif
  footer->addWidget(play_btn_);
  footer->addStretch(1);
  footer->addWidget(close_btn_);
  stack->addLayout(footer);
}

void ShopMusicWindow::_build_progress(QVBoxLayout* stack) {
  // This first text belongs to the preset loader and stands until _take_presets replaces it.
  progress_ =
      new ui::ProgressBlock(QStringLiteral("Loading the list for your business type..."), this);
  // The window's last block: air under the status line.
  progress_->layout()->setContentsMargins(14, 10, 14, 12);
  // The "What failed?" link at the status line's right, after a download that
  // missed some tracks.
  what_failed_ = ui::action_link(
      progress_, QStringLiteral("What failed?"), [this] { _show_failures(); }, {},
      QString::fromLatin1(ui::BG));
  what_failed_->setObjectName(QStringLiteral("whatFailed"));
  // Shown by _download_done when there are failures, and hidden again when the next search or
  // download starts.
  what_failed_->hide();
  progress_->add_beside_status(what_failed_);
  stack->addWidget(progress_);
}

void ShopMusicWindow::_connect() {
  QComboBox* presets = card_->presets();
  QPushButton* find = card_->find_button();
  QPushButton* stop = card_->stop_button();
  QPushButton* good = rating_->good_button();
  QPushButton* bad = rating_->bad_button();
  QPushButton* report = rating_->report_button();
  // The activated signal comes only from a choice by the user, not from setCurrentIndex in code.
  connect(presets, &QComboBox::activated, this, [this](int index) { _on_preset(index); });
  connect(find, &QPushButton::clicked, this, [this] { on_find(); });
  connect(stop, &QPushButton::clicked, this, [this] { on_stop(); });
  connect(all_btn_, &QPushButton::clicked, this, [this] { _check_all(true); });
  connect(none_btn_, &QPushButton::clicked, this, [this] { _check_all(false); });
  list_->set_press_handler([this](const QPoint& pos) { return _on_click(pos); });
  list_->set_tick_key_handler([this](int i) { _toggle(i); });
  // The handler ignores the item it is given and opens the page of the selected track.
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { _on_open_page(); });
  connect(good, &QPushButton::clicked, this, [this] { on_vote(1); });
  connect(bad, &QPushButton::clicked, this, [this] { on_vote(-1); });
  connect(report, &QPushButton::clicked, this, [this] { on_report(); });
  connect(download_btn_, &QPushButton::clicked, this, [this] { on_download(); });
  connect(open_btn_, &QPushButton::clicked, this, [this] { on_open_folder(); });
  connect(play_btn_, &QPushButton::clicked, this, [this] { on_play_in_shop(); });
  // Goes through closeEvent, so the question about running work is asked here as well.
  connect(close_btn_, &QPushButton::clicked, this, [this] { close(); });

  // Top to bottom, left to right.
  QWidget* const order[] = {presets, find,   stop,          all_btn_,  none_btn_, list_,     good,
                            bad,     report, download_btn_, open_btn_, play_btn_, close_btn_};
  // Links each widget to the one before it, hence the start at 1: the 13 entries give 12 links.
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

// Gives workers their way back to the UI thread. The returned function holds a guarded pointer
// rather than the window itself, so it may outlive the window. The const_cast is needed because
// the method is const and the pointer is to a non-const QObject.
ShopMusicWindow::SafeAfter ShopMusicWindow::_safe_after() const {
  // Taken here, on the UI thread; the worker only copies it.
  const QPointer<QObject> target = const_cast<ShopMusicWindow*>(this);
  return [target](std::function<void()> task) { return ui::post(target, std::move(task)); };
}

// Returns a copy, and callers evaluate it in the capture list, so no worker reads addresses_ from
// a window that may be gone.
std::string ShopMusicWindow::_service_base() const {
  return addresses_.rating_service.empty() ? pcserver::_BASE : addresses_.rating_service;
}

QString ShopMusicWindow::status() const {
  return progress_->status();
}

void ShopMusicWindow::set_status(const QString& text, bool trouble) {
  // Set on every call, so an ordinary text also takes away the failure colour left by an earlier
  // one.
  progress_->set_status_color(trouble ? ui::BAD : ui::MUTED);
  progress_->set_status(text);
}

// ---------------------------------------------------------------- presets

void ShopMusicWindow::_start_preset_loader() {
  // Neither sets busy_ nor takes a worker ticket, so the window stays usable meanwhile. While
  // presets_ is still empty, selected_preset gives nothing and on_find answers with its dialog.
  detach([after = _safe_after(), base = _service_base(), this] {
    const pcserver::PresetResult answer = pcserver::fetch_presets(base);
    // `this` is looked at only inside the task, which runs only while the window exists.
    after([this, answer] {
      _take_presets(answer.presets, answer.license_allow, answer.industry, answer.offline);
    });
  });
}

// Tolerates an answer of the wrong shape: anything but an array counts as empty, and an empty
// preset list leads to the built-in one.
void ShopMusicWindow::_take_presets(const Json& presets, const Json& license_allow,
                                    const Json& industry, bool offline) {
  presets_.clear();
  license_allow_.clear();
  if (presets.is_array())
    for (const Json& record : presets) presets_.push_back(preset_from_record(record));
  // Entries that are not strings are skipped one by one, so a single bad entry does not cost the
  // rest.
  if (license_allow.is_array())
    for (const Json& code : license_allow)
      if (code.is_string()) license_allow_.push_back(code.get<std::string>());
  // Only direct children may be listed. Deleting a notice deletes its own children too, and a
  // recursive list would then hold pointers to widgets already gone.
  for (QWidget* child : notice_area_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    delete child;

  // The allow list is dropped together with the presets, so licence codes from the service are
  // never combined with the built-in lists.
  if (offline || presets_.empty()) {
    presets_ = PRESETS;
    license_allow_.clear();
    ui::notice(notice_area_, "info",
               QStringLiteral("Using the built-in lists. (The lists tailored to your business "
                              "type could not be loaded from Korvant just now.)"));
  }
  // Stays empty when the industry or its name is missing or not a string; the status line then
  // leaves out the business type.
  std::string business;
  if (industry.is_object())
    if (const auto it = industry.find("name"); it != industry.end() && it->is_string())
      business = it->get<std::string>();

  QComboBox* combo = card_->presets();
  // The combo's rows must match presets_ one for one, because selected_preset uses the combo's
  // index directly in that vector.
  card_->set_presets(presets_);
  if (combo->count() > 0) {
    combo->setCurrentIndex(0);
    // Called by hand because setting the index in code does not emit activated; without it the
    // description and the play button would not follow the first preset.
    _on_preset(0);
  }
  set_status(business.empty() ? QStringLiteral("%1 list(s) ready.").arg(combo->count())
                              : QStringLiteral("Business type: %1 - %2 list(s) ready.")
                                    .arg(ui::qtext(business))
                                    .arg(combo->count()));
}

// Gives a copy, which a worker can keep. Nothing is returned when the combo has no current row
// (index -1) or the index lies past the end of presets_.
std::optional<Preset> ShopMusicWindow::selected_preset() const {
  const int index = card_->presets()->currentIndex();
  if (index < 0 || index >= static_cast<int>(presets_.size())) return std::nullopt;
  return presets_[index];
}

// The index argument is ignored; the combo is read again through selected_preset. The play button
// is checked too, because the folder follows the preset until a first download has set
// last_folder_.
void ShopMusicWindow::_on_preset(int) {
  const auto preset = selected_preset();
  if (!preset) return;
  card_->describe(*preset);
  _update_play_button();
}

// Once a download has finished, its folder wins over the preset. After a download for one preset,
// choosing another leaves Open folder on the first; on_download works out its own target instead.
fs::path ShopMusicWindow::_folder() const {
  return last_folder_ ? *last_folder_
                      : _dest_folder(selected_preset().value_or(Preset{}), host_.assets_root());
}

void ShopMusicWindow::_update_play_button() {
  // With an error code the check gives false for a missing or unreadable path instead of throwing.
  std::error_code ec;
  play_btn_->setEnabled(fs::is_regular_file(_folder() / "playlist.json", ec));
}

// ---------------------------------------------------------------- find

void ShopMusicWindow::_set_working(bool working) {
  // Changed only here and only on the UI thread, so a plain bool is enough. Each call with true
  // must be matched by the job's done method, or search and download stay locked.
  busy_ = working;
  card_->find_button()->setEnabled(!working);
  download_btn_->setEnabled(!working);
  card_->stop_button()->setEnabled(working);
}

void ShopMusicWindow::on_find() {
  const auto preset = selected_preset();
  if (!preset) {
    ui::dialogs::info(this, QStringLiteral("Choose a kind of music first."));
    return;
  }
  // The button is disabled during work, but this method is public and can be called without it.
  if (busy_) return;
  // Must come after the busy check: clearing the flag during a running job would undo a stop
  // already asked for.
  stop_flag_->store(false);
  _set_working(true);
  list_->clear();
  // The ticks and failure marks are indexes into this vector and would point at the wrong tracks
  // if they stayed.
  tracks_.clear();
  checked_.clear();
  failed_rows_.clear();
  failures_.clear();
  what_failed_->hide();
  progress_->bar()->set_moving(true);
  set_status(QStringLiteral("Looking for music..."));

  const auto cfg = host_.config();
  // The captures are evaluated here on the UI thread, so settings and licence codes are fixed for
  // this search. The worker never reads ticket; holding it in the capture is what keeps the job
  // registered with the host.
  detach([preset = *preset, allow = license_allow_, keys = config::collector_keys(*cfg),
          catalogues = addresses_.catalogues, base = _service_base(), stop = stop_flag_,
          status = find_status_, after = _safe_after(), ticket = host_.enter_worker(stop_flag_),
          this] {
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
      // A track without a key adds an empty string, keeping one entry per track in the same order.
      for (const Track& track : found) keys_found.push_back(track.key.value_or(""));
      tracks = apply_scores(found, pcserver::fetch_scores(keys_found, base));
    } catch (...) {
      // Turns any exception into an ordinary result, so _find_done still runs and ends the busy
      // state. Partial tracks and messages are replaced, leaving an empty list and one plain
      // message.
      const auto error = std::current_exception();
      LOG.error_with(error, fmt::format("shop music search crashed: {}", log::what(error)));
      tracks.clear();
      messages = {"Something went wrong while searching. Please try again."};
      trouble = {};
    }
    // The lambda is mutable so that the tracks can be moved out of it rather than copied.
    after([this, tracks = std::move(tracks), messages = std::move(messages), trouble,
           source = preset.source]() mutable {
      _find_done(std::move(tracks), messages, trouble, source);
    });
  });
}

// Ends a search on the UI thread, whether it succeeded, was stopped or failed; the list and the
// licence caution are worked out from the new tracks_, so that is replaced first.
void ShopMusicWindow::_find_done(std::vector<Track> tracks,
                                 const std::vector<std::string>& messages,
                                 const SearchTrouble& trouble, std::string_view source) {
  progress_->bar()->set_moving(false);
  _set_working(false);
  tracks_ = std::move(tracks);
  checked_.clear();
  failed_rows_.clear();
  // Everything starts ticked. The indexes rise, so the end hint makes each insertion cheap.
  for (int i = 0; i < static_cast<int>(tracks_.size()); ++i) checked_.insert(checked_.end(), i);
  _refresh_list();
  _show_licence_caution();
  for (const std::string& message : messages) host_.log(message);
  // Written last, over whatever live message the search left. The failure colour is used when a
  // catalogue gave no answer or at least one item stayed unchecked.
  set_status(_find_status(tracks_.size(), source, trouble),
             trouble.unanswered || trouble.unchecked > 0);
}

// Removes the caution of the previous search by its object name, so cautions do not pile up while
// the notice about the built-in lists stays.
void ShopMusicWindow::_show_licence_caution() {
  const auto name = QStringLiteral("licenceCaution");
  for (QWidget* old : notice_area_->findChildren<QWidget*>(name, Qt::FindDirectChildrenOnly))
    delete old;
  const QString caution = _licence_caution(tracks_);
  if (caution.isEmpty()) return;
  ui::notice(notice_area_, "warn", caution)->setObjectName(name);
}

void ShopMusicWindow::on_stop() {
  // Only asks: the buttons stay locked until the worker sees the flag and its done method runs.
  stop_flag_->store(true);
  set_status(QStringLiteral("Stopping..."));
}

// ---------------------------------------------------------------- the list

void ShopMusicWindow::_refresh_list() {
  // Draws from all three containers, so they must agree before this is called.
  list_->show_tracks(tracks_, checked_, failed_rows_);
  count_label_->setText(
      HEADING + QStringLiteral("  (%1 of %2 ticked)").arg(checked_.size()).arg(tracks_.size()));
}

bool ShopMusicWindow::_on_click(const QPoint& viewport_pos) {
  const auto i = list_->tick_at(viewport_pos);
  // A press that hits no tick gives no index, and the result is false without any change.
  return i && _toggle(*i);
}

bool ShopMusicWindow::_toggle(int i) {
  if (i < 0 || i >= static_cast<int>(tracks_.size())) return false;
  // erase returns how many entries it removed. With {0, 2} ticked, toggling 2 removes it and gives
  // 1; toggling again gives 0, so 2 is inserted.
  if (!checked_.erase(i)) checked_.insert(i);
  _refresh_list();
  // Selects the row after the redraw, so a vote or report that follows applies to the track just
  // toggled.
  list_->select(i);
  return true;
}

void ShopMusicWindow::_check_all(bool ticked) {
  // Cleared in both cases, so ticking all starts from an empty set and unticking all needs nothing
  // more.
  checked_.clear();
  if (ticked)
    for (int i = 0; i < static_cast<int>(tracks_.size()); ++i) checked_.insert(checked_.end(), i);
  _refresh_list();
}

// Uses the first selected row and gives a copy of its track, so callers do not depend on tracks_,
// which the next search replaces. A row without a valid index gives nothing.
std::optional<Track> ShopMusicWindow::selected_track() const {
  const auto rows = list_->selectedItems();
  if (rows.isEmpty()) return std::nullopt;
  const auto i = list_->index_of(rows.first());
  if (!i || *i < 0 || *i >= static_cast<int>(tracks_.size())) return std::nullopt;
  return tracks_[*i];
}

void ShopMusicWindow::_on_open_page() {
  const auto track = selected_track();
  // A missing address and an empty one are treated alike, and the check makes the dereference
  // valid.
  if (track && !track->page_url.value_or("").empty()) ui::open_url(ui::qtext(*track->page_url));
}

// ---------------------------------------------------------------- rating

void ShopMusicWindow::on_vote(int vote) {
  const auto track = selected_track();
  if (!track) {
    ui::dialogs::info(this, QStringLiteral("Select a track in the list first."));
    return;
  }
  // Works on its own copy of the track and does not set busy_, so votes may overlap each other and
  // a running search or download.
  detach([track = *track, vote, base = _service_base(), after = _safe_after(), this] {
    const auto [ok, message] =
        pcserver::send_vote(track.key.value_or(""), vote, track.as_meta(), base);
    after([this, message, ok] { set_status(ui::qtext(message), !ok); });
    // Only an accepted vote reaches the log; a refused one shows just its message, in the failure
    // colour.
    if (ok) {
      after([this, line = "Rated: " + title_or_key(track).toStdString()] { host_.log(line); });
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
  // Runs parallel to rows: picked[k] came from list row rows[k]. With rows 0, 3 and 4 ticked,
  // picked[1] is the track at row 3. _download_done needs both to mark failures in the right rows.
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
  // Worked out from the selected preset rather than through _folder, which would give the folder
  // of the previous download.
  const fs::path folder = _dest_folder(selected_preset().value_or(Preset{}), host_.assets_root());
  stop_flag_->store(false);
  _set_working(true);
  failures_.clear();
  what_failed_->hide();
  // Redraws only when there are old marks to take away.
  if (!failed_rows_.empty()) {
    failed_rows_.clear();
    _refresh_list();
  }
  set_status(QStringLiteral("Downloading..."));
  // Other players get NC tracks in playlist.m3u8 only where the shop player plays them.
  const bool nc_in_m3u8 = player::load_player_settings().play_nc;

  // The tracks, rows and folder are fixed here, so changing ticks or the preset during the
  // download does not affect it.
  detach([picked = std::move(picked), rows = std::move(rows), folder, nc_in_m3u8,
          log = host_.log_sink(), stop = stop_flag_, progress = download_progress_,
          after = _safe_after(), ticket = host_.enter_worker(stop_flag_), this] {
    DownloadResult result;
    try {
      result = download(
          picked, folder, log,
          [&progress](int done, int total, const std::string& label) {
            // The wider type keeps done * 100 from overflowing, and the lower bound of 1 avoids
            // dividing by zero for an empty total. For 3 of 8 this gives 300 / 8, cut to 37.
            const int percent =
                static_cast<int>(static_cast<long long>(done) * 100 / std::max(1, total));
            // The label is filled in last, so a percent sign followed by a digit in a title is not
            // taken for a placeholder.
            progress->send({percent, QStringLiteral("Downloading %1/%2  %3")
                                         .arg(done)
                                         .arg(total)
                                         .arg(ui::qtext(text::left_chars(label, LABEL_CHARS)))});
          },
          [stop] { return stop->load(); }, nc_in_m3u8);
    } catch (...) {
      const auto error = std::current_exception();
      const std::string what = log::what(error);
      LOG.error_with(error, fmt::format("shop music download crashed: {}", what));
      // Drops any partial result and records the crash as one failure entry, so the window reports
      // it the same way as a failed track.
      result = DownloadResult{};
      result.failed.emplace_back("download", what);
    }
    after([this, result = std::move(result), folder, rows, picked] {
      _download_done(result, folder, rows, picked);
    });
  });
}

// Ends a download on the UI thread. The row numbers still fit the list because on_find refuses to
// start while busy_ is set, so tracks_ has not been replaced since the download began.
void ShopMusicWindow::_download_done(const DownloadResult& result, const fs::path& folder,
                                     const std::vector<int>& rows,
                                     const std::vector<Track>& picked) {
  _set_working(false);
  // A stopped download leaves the bar where it was; a finished one fills it even if some tracks
  // failed.
  if (!result.stopped) progress_->bar()->setValue(100);
  // Set before _update_play_button below, which looks for the playlist in the folder this decides.
  last_folder_ = folder;
  failures_ = result.failed;
  failed_rows_ = _failed_rows(rows, picked, result);
  if (!failed_rows_.empty()) _refresh_list();
  // As the main window's summary: some saved is a warning, none saved a failure.
  progress_->set_status_color(failures_.empty() ? ui::MUTED : result.got > 0 ? ui::WARN : ui::BAD);
  // Goes to the progress block directly, because set_status of this window knows only two colours
  // and would overwrite the one just chosen.
  progress_->set_status(_download_status(result, folder), ui::native_path(folder));
  what_failed_->setVisible(!failures_.empty());
  for (const std::string& line : _download_details(result, folder)) host_.log(line);
  _update_play_button();
}

void ShopMusicWindow::_show_failures() {
  // The list is emptied when a new search or download starts, so there may be nothing to show.
  if (failures_.empty()) return;
  ui::dialogs::info(this, ui::dialogs::failures_text(failures_));
}

void ShopMusicWindow::on_open_folder() {
  const fs::path folder = _folder();
  std::error_code ec;
  // A folder that was never created gives false without throwing, and the user gets a message
  // instead of a failed open.
  if (!fs::is_directory(folder, ec)) {
    ui::dialogs::info(this, QStringLiteral("Nothing has been downloaded into that folder yet."));
    return;
  }
  host_.open_path(folder);
}

void ShopMusicWindow::on_play_in_shop() {
#ifdef FENDREL_PLAYER
  // Uses the same folder whose playlist enabled the button; without the player the method does
  // nothing.
  player::ShopPlayerWindow::show_folder(host_, _folder());
#endif
}

void ShopMusicWindow::closeEvent(QCloseEvent* event) {
  if (busy_) {
    if (!ui::dialogs::ask_yes_no(this, QStringLiteral("Still working.\n\nStop and close?"))) {
      // Refusing keeps the window open and the job running, with the stop flag untouched.
      event->ignore();
      return;
    }
    // Set without waiting for the worker. Its later result is dropped, because accepting the event
    // deletes the window.
    stop_flag_->store(true);
  }
  event->accept();
}

}  // namespace fendrel::shopmusic
