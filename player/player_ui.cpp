/*
 * Builds the shop player's window and keeps it in step with the engine behind it. A settings
 * control changes settings_, passes the new value to the player if there is one, and has the whole
 * of settings_ saved. Opening a folder replaces the playlist, the per-track records and the player
 * together. The player's events arrive on its own threads and are posted to the window before they
 * touch a widget, while clock_ polls the position and hours_clock_ drives the schedule. _build has
 * to run before _connect, so that filling in the controls sets off no handler.
 */
#include "player/player_ui.h"

#include "base/log.h"
#include "base/text.h"
#include "player/audio_output.h"
#include "player/loudness.h"
#include "player/player_ui_hours.h"
#include "shopmusic/shopmusic.h"
#include "ui/dialogs.h"
#include "ui/elided_line.h"
#include "ui/host.h"
#include "ui/progress_block.h"
#include "ui/ui_common.h"
#include "ui/ui_post.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <ctime>
#include <system_error>

namespace fendrel::player {

namespace fs = std::filesystem;

namespace {

const log::Logger LOG{"player_ui"};

constexpr const char* SYSTEM_DEFAULT = "System default";
constexpr const char* PLAY_NC_TEXT = "Play NC tracks too (only with the author's permission)";

QString minutes(double seconds) {
  // Fractions are cut and a negative time counts as zero: 75.9 gives "1:15". Minutes run on past
  // the hour, so 3725 gives "62:05".
  const auto s = static_cast<long long>(std::max(0.0, seconds));
  return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QHBoxLayout* row_layout(int left, int top, int right, int bottom, int spacing) {
  auto* row = new QHBoxLayout();
  row->setContentsMargins(left, top, right, bottom);
  row->setSpacing(spacing);
  return row;
}

// How long a cursor the user moved in the list stays where they put it
// while other tracks play.
constexpr qint64 NAVIGATION_HOLD_MS = 20'000;

// The level the shop hears: the target less what the volume takes off.
QString heard_level(const PlayerSettings& s) {
  // volume_db is minus infinity at 0 %, so this case has to be caught before the sum at the end.
  if (s.volume <= 0)
    return QStringLiteral("Every track is measured; the volume is at 0 %, so nothing is heard.");
  if (s.volume >= 100)
    return QStringLiteral("Every track is measured: at full volume they play at %1 LUFS.")
        .arg(s.target_lufs, 0, 'f', 1);
  // At 50 % volume_db takes off about 18.1 dB, so a target of -18 LUFS is shown as -36.1.
  return QStringLiteral("Every track is measured: at %1 % volume they play at %2 LUFS.")
      .arg(s.volume)
      .arg(s.target_lufs + volume_db(s.volume), 0, 'f', 1);
}

// A label tied to its field, so that a screen reader names the field by it.
QLabel* buddy_label(QWidget* parent, const QString& text, QWidget* field) {
  auto* label = new QLabel(text, parent);
  label->setBuddy(field);
  return label;
}

}  // namespace

ShopPlayerWindow* ShopPlayerWindow::show_folder(ui::Host& host, const fs::path& folder) {
  QWidget* parent = host.window_parent();
  ShopPlayerWindow* window = nullptr;
  // There is one window for each parent: a player window already among the parent's children is
  // used again. Without a parent there is nowhere to look, and each call makes a new window.
  if (parent)
    for (QObject* child : parent->children())
      if (auto* found = dynamic_cast<ShopPlayerWindow*>(child)) window = found;
  if (!window) {
    window = new ShopPlayerWindow(host, PLAYER_SETTINGS_PATH());
    // Qt::Window keeps it a window of its own although it now has a parent. The parent owns it
    // from here on, and the search above finds it the next time.
    window->setParent(parent, Qt::Window);
  }
  // The result is not needed: on failure open_folder has told the user and left whatever was open
  // as it was, and the window is shown either way.
  window->open_folder(folder);
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

// The settings are loaded in the initialiser list because _build fills the controls from them.
ShopPlayerWindow::ShopPlayerWindow(ui::Host& host, const fs::path& settings_path)
    : host_(host), settings_path_(settings_path), settings_(load_player_settings(settings_path)) {
  setObjectName(QStringLiteral("shopPlayerWindow"));
  // Closing the window deletes it, and the player it owns with it.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Shop player"));
  ui::set_background(this, ui::BG);
  ui::apply_icon(this);
  setMinimumSize(640, 520);
  _build();
  _connect();
  ui::center(this, 820, 660);
  list_->setFocus();
  // A quit that skips the windows' destructors still fades the sound out
  // and empties now-playing.txt.
  connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
    // The poll is stopped before the player goes. Destroying the player waits for its fade, and
    // the handlers test player_ for null, so a click or tick that still arrives does nothing.
    clock_->stop();
    player_.reset();
  });
}

ShopPlayerWindow::~ShopPlayerWindow() = default;

// Makes the widgets in the order they stand on screen, top to bottom, and starts the schedule's
// timer. It connects nothing; _connect does that once every widget exists.
void ShopPlayerWindow::_build() {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  ui::header(this, QStringLiteral("The shop's music at one even loudness, with its credits."));

  auto* folder_row = row_layout(14, 12, 14, 4, 8);
  folder_label_ = new ui::ElidedLine(this);
  folder_label_->setObjectName(QStringLiteral("folder"));
  folder_label_->setFont(ui::ui_font(9));
  ui::set_text_color(folder_label_, ui::MUTED);
  folder_label_->set_text(QStringLiteral("No playlist open."));
  other_btn_ =
      ui::make_button(QStringLiteral("Open another fo&lder..."), ui::ButtonStyle::Ghost, this);
  other_btn_->setObjectName(QStringLiteral("openOther"));
  folder_row->addWidget(folder_label_, 1);
  folder_row->addWidget(other_btn_);
  stack->addLayout(folder_row);

  auto* list_row = row_layout(14, 4, 14, 6, 0);
  list_ = new QTreeWidget(this);
  list_->setObjectName(QStringLiteral("playlist"));
  list_->setAccessibleName(QStringLiteral("Playlist"));
  list_->setColumnCount(COLUMNS);
  list_->setHeaderLabels({QStringLiteral("#"), QStringLiteral("Title"), QStringLiteral("Author"),
                          QStringLiteral("Licence"), QStringLiteral("Length")});
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  list_->setAlternatingRowColors(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->header()->setStretchLastSection(false);
  // The title takes the width that the other columns leave.
  list_->header()->setSectionResizeMode(TITLE, QHeaderView::Stretch);
  list_->header()->setSectionResizeMode(AUTHOR, QHeaderView::Interactive);
  list_->setColumnWidth(NUMBER, 44);
  list_->setColumnWidth(AUTHOR, 170);
  list_->setColumnWidth(LICENCE, 90);
  list_->setColumnWidth(LENGTH, 64);
  // The list handles key presses itself while it has the focus, so Space has to be caught in
  // eventFilter before it gets there.
  list_->installEventFilter(this);
  ui::show_focus_ring(list_);
  list_row->addWidget(list_);
  stack->addLayout(list_row, 1);

  auto* now_row = row_layout(14, 6, 14, 0, 6);
  now_playing_ = ui::label(this, QStringLiteral("Now playing: nothing"), 10, true, ui::INK);
  now_playing_->setObjectName(QStringLiteral("nowPlaying"));
  // Titles and authors come from the playlist; as plain text, a "<" in one is shown and not read
  // as markup.
  now_playing_->setTextFormat(Qt::PlainText);
  now_playing_->setWordWrap(true);
  now_playing_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  now_row->addWidget(now_playing_, 1);
  stack->addLayout(now_row);
  position_ = new ui::ProgressBlock(QStringLiteral("Stopped."), this);
  position_->setObjectName(QStringLiteral("position"));
  position_->layout()->setContentsMargins(14, 4, 14, 0);
  stack->addWidget(position_);

  _build_controls(stack);
  _build_settings();

  auto* footer = row_layout(14, 8, 14, 12, 8);
  status_ = ui::label(this, QString(), 9, false, ui::MUTED);
  status_->setObjectName(QStringLiteral("status"));
  status_->setTextFormat(Qt::PlainText);
  status_->setWordWrap(true);
  close_btn_ = ui::make_button(QStringLiteral("&Close"), ui::ButtonStyle::Ghost, this);
  close_btn_->setObjectName(QStringLiteral("close"));
  footer->addWidget(status_, 1);
  footer->addWidget(close_btn_);
  stack->addLayout(footer);

  clock_ = new QTimer(this);
  // Only the interval is set here: open_folder starts this timer, since there is nothing to poll
  // without a player.
  clock_->setInterval(250);
  hours_clock_ = new QTimer(this);
  hours_clock_->setInterval(10'000);
  // Runs from the start, folder or not, as the summary of the hours has to follow the day too.
  hours_clock_->start();
  // Has to come after _build_settings, which makes the label it fills.
  _show_hours_status();
}

// The controls take their values from settings_ before _connect runs, so setting them here neither
// calls the player nor saves the file.
void ShopPlayerWindow::_build_controls(QVBoxLayout* stack) {
  auto* row = row_layout(14, 10, 14, 0, 8);
  previous_btn_ = ui::make_button(QStringLiteral("Pre&vious"), ui::ButtonStyle::Ghost, this);
  previous_btn_->setObjectName(QStringLiteral("previous"));
  play_btn_ = ui::make_button(QStringLiteral("&Play"), ui::ButtonStyle::Primary, this);
  play_btn_->setObjectName(QStringLiteral("play"));
  play_btn_->setToolTip(QStringLiteral("Play or pause (Space)"));
  next_btn_ = ui::make_button(QStringLiteral("&Next"), ui::ButtonStyle::Ghost, this);
  next_btn_->setObjectName(QStringLiteral("next"));
  volume_ = new QSlider(Qt::Horizontal, this);
  volume_->setObjectName(QStringLiteral("volume"));
  volume_->setRange(0, 100);
  volume_->setPageStep(10);
  volume_->setValue(settings_.volume);
  volume_->setMinimumWidth(120);
  shuffle_ = new QCheckBox(QStringLiteral("Sh&uffle"), this);
  shuffle_->setObjectName(QStringLiteral("shuffle"));
  shuffle_->setChecked(settings_.shuffle);
  repeat_ = new QCheckBox(QStringLiteral("&Repeat"), this);
  repeat_->setObjectName(QStringLiteral("repeat"));
  repeat_->setChecked(settings_.repeat);
  row->addWidget(previous_btn_);
  row->addWidget(play_btn_);
  row->addWidget(next_btn_);
  row->addSpacing(12);
  row->addWidget(buddy_label(this, QStringLiteral("Volu&me"), volume_));
  row->addWidget(volume_);
  row->addSpacing(12);
  row->addWidget(shuffle_);
  row->addWidget(repeat_);
  row->addStretch(1);
  stack->addLayout(row);
}

void ShopPlayerWindow::_build_settings() {
  // A card appends itself to the window's stack.
  auto* box = ui::card(this);
  box->setObjectName(QStringLiteral("playerSettings"));
  // The rows go into the card's own layout, which has to be a QVBoxLayout: the cast gives null for
  // any other kind.
  auto* inner = qobject_cast<QVBoxLayout*>(box->layout());
  auto* first = row_layout(12, 10, 12, 0, 8);
  output_ = new QComboBox(box);
  output_->setObjectName(QStringLiteral("output"));
  output_->setMinimumWidth(220);
  _fill_outputs();
  crossfade_ = new QSpinBox(box);
  crossfade_->setObjectName(QStringLiteral("crossfade"));
  crossfade_->setRange(0, CROSSFADE_MAX_SECONDS);
  crossfade_->setSuffix(QStringLiteral(" s"));
  crossfade_->setValue(settings_.crossfade_seconds);
  target_ = new QDoubleSpinBox(box);
  target_->setObjectName(QStringLiteral("target"));
  // The range has to be set before the value: a QDoubleSpinBox starts out at 0 to 99.99 and would
  // turn a target of -18 into 0.
  target_->setRange(TARGET_MIN_LUFS, TARGET_MAX_LUFS);
  target_->setDecimals(1);
  target_->setSingleStep(1);
  target_->setSuffix(QStringLiteral(" LUFS"));
  target_->setValue(settings_.target_lufs);
  target_->setToolTip(
      QStringLiteral("Every track is brought to this loudness at full volume; below 100 % the "
                     "volume plays it lower. -18 LUFS is the ReplayGain reference; takes effect "
                     "from the next track."));
  first->addWidget(buddy_label(box, QStringLiteral("&Output"), output_));
  first->addWidget(output_, 1);
  first->addSpacing(8);
  first->addWidget(buddy_label(box, QStringLiteral("Cross&fade"), crossfade_));
  first->addWidget(crossfade_);
  first->addSpacing(8);
  first->addWidget(buddy_label(box, QStringLiteral("Loudness &target"), target_));
  first->addWidget(target_);
  inner->addLayout(first);

  auto* second = row_layout(12, 8, 12, 0, 8);
  play_nc_ = new QCheckBox(QString::fromUtf8(PLAY_NC_TEXT), box);
  play_nc_->setObjectName(QStringLiteral("playNc"));
  play_nc_->setChecked(settings_.play_nc);
  play_nc_->setToolTip(ui::qtext(shopmusic::license_caution("nc")));
  hours_btn_ = ui::make_button(QStringLiteral("Opening &hours..."), ui::ButtonStyle::Ghost, box);
  hours_btn_->setObjectName(QStringLiteral("hours"));
  hours_btn_->setToolTip(
      QStringLiteral("While the program runs, the player starts when the shop "
                     "opens and fades out when it closes."));
  hours_label_ = ui::label(box, QString(), 9, false, ui::MUTED);
  hours_label_->setObjectName(QStringLiteral("hoursSummary"));
  hours_label_->setTextFormat(Qt::PlainText);
  second->addWidget(play_nc_);
  second->addStretch(1);
  inner->addLayout(second);
  auto* third = row_layout(12, 8, 12, 10, 8);
  third->addWidget(hours_btn_);
  third->addWidget(hours_label_, 1);
  inner->addLayout(third);
}

// Each entry shows a name and carries the device's plain name as its data. The system default
// carries a null QString, which the handler in _connect stores as an empty device name.
void ShopPlayerWindow::_fill_outputs() {
  output_->clear();
  output_->addItem(QString::fromLatin1(SYSTEM_DEFAULT), QString());
  for (const std::string& name : AudioOutput::devices())
    output_->addItem(ui::qtext(name), ui::qtext(name));
  // With no device chosen the box stays on its first entry, the system default.
  if (!settings_.output_device.empty()) {
    const QString chosen = ui::qtext(settings_.output_device);
    // The search goes by the data and not by the text shown. That is why the "(not connected)"
    // entry below still carries the plain name: choosing it again stores the device's name without
    // the remark.
    int at = output_->findData(chosen);
    if (at < 0) {
      // Remembered, but not there now: the default plays until it is back.
      output_->addItem(QStringLiteral("%1 (not connected)").arg(chosen), chosen);
      at = output_->count() - 1;
    }
    output_->setCurrentIndex(at);
  }
}

// Each settings handler writes settings_ before anything else, because _save_settings writes the
// whole struct and open_folder hands it to the next player. Changes made while no folder is open
// are therefore kept and used later.
void ShopPlayerWindow::_connect() {
  connect(other_btn_, &QPushButton::clicked, this, [this] { on_open_other(); });
  connect(previous_btn_, &QPushButton::clicked, this, [this] { on_previous(); });
  connect(play_btn_, &QPushButton::clicked, this, [this] { on_play_pause(); });
  connect(next_btn_, &QPushButton::clicked, this, [this] { on_next(); });
  connect(hours_btn_, &QPushButton::clicked, this, [this] { on_hours(); });
  connect(close_btn_, &QPushButton::clicked, this, [this] { close(); });
  connect(list_, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
    if (!player_ || !item) return;
    // A row's position is its track's index, since _fill_list adds one row for each track in
    // playlist order. Sorting the list would break this.
    const auto track = static_cast<std::size_t>(list_->indexOfTopLevelItem(item));
    // Asked before playing, so that the user reads why nothing happens. A decoding failure is told
    // ahead of the NC setting, as turning that setting on would not help.
    if (!player_->playable(track)) {
      status_->setText(
          failed_.contains(track)
              ? QStringLiteral("That track cannot be played: %1.").arg(ui::qtext(failed_[track]))
              : QStringLiteral("That track is NC: turn on \"%1\" to play it.")
                    .arg(QString::fromUtf8(PLAY_NC_TEXT)));
      return;
    }
    cursor_moved_.invalidate();  // the row chosen is the one heard
    player_->play_track(track);
  });
  connect(list_, &QTreeWidget::currentItemChanged, this, [this] {
    // Only the user's own moves start the hold: code that moves the cursor sets moving_cursor_
    // around the call.
    if (!moving_cursor_) cursor_moved_.start();
  });
  connect(volume_, &QSlider::valueChanged, this, [this](int v) {
    // This runs for every step of a drag, so the sound follows the slider, but the file is left to
    // the two handlers below.
    settings_.volume = v;
    if (player_) player_->set_volume(v);
    _show_measuring();  // the level heard moves with it
  });
  connect(volume_, &QSlider::sliderReleased, this, [this] { _save_settings(); });
  // Qt sends actionTriggered before the slider's value changes; the timer of 0 ms puts the save
  // off until valueChanged has stored the new volume in settings_.
  connect(volume_, &QSlider::actionTriggered, this, [this] {
    // Keys and clicks on the groove move it in steps: save once it has moved.
    QTimer::singleShot(0, this, [this] {
      // A drag triggers actions as well; while the slider is held, the save is left to
      // sliderReleased.
      if (!volume_->isSliderDown()) _save_settings();
    });
  });
  connect(shuffle_, &QCheckBox::toggled, this, [this](bool on) {
    settings_.shuffle = on;
    if (player_) player_->set_shuffle(on);
    _save_settings();
  });
  connect(repeat_, &QCheckBox::toggled, this, [this](bool on) {
    settings_.repeat = on;
    if (player_) player_->set_repeat(on);
    _save_settings();
  });
  // activated comes only from the user's choice, not from an index set in code, so _fill_outputs
  // could run again without changing the setting.
  connect(output_, &QComboBox::activated, this, [this] {
    settings_.output_device = output_->currentData().toString().toStdString();
    if (player_) player_->set_output(settings_.output_device);
    _save_settings();
  });
  connect(crossfade_, &QSpinBox::valueChanged, this, [this](int v) {
    settings_.crossfade_seconds = v;
    if (player_) player_->set_crossfade(v);
    _save_settings();
  });
  connect(target_, &QDoubleSpinBox::valueChanged, this, [this](double v) {
    settings_.target_lufs = v;
    if (player_) player_->set_target(v);
    // Comes before the save, so that a message about a failed save is not overwritten at once by
    // the measuring status.
    _show_measuring();
    _save_settings();
  });
  connect(play_nc_, &QCheckBox::toggled, this, [this](bool on) {
    settings_.play_nc = on;
    if (player_) player_->set_play_nc(on);
    _save_settings();
    // The dimming and the tip of NC rows depend on this setting, so every row is marked again.
    for (int i = 0; i < list_->topLevelItemCount(); ++i) _mark_row(static_cast<std::size_t>(i));
  });
  connect(clock_, &QTimer::timeout, this, [this] { _on_state(); });
  // The time is read here and passed in, so tick_hours can be run for any moment.
  connect(hours_clock_, &QTimer::timeout, this,
          [this] { tick_hours(local_time(std::time(nullptr))); });
  // The keyboard's media keys, wherever the focus is in the window.
  for (const auto key : {Qt::Key_MediaPlay, Qt::Key_MediaTogglePlayPause, Qt::Key_MediaPause})
    connect(new QShortcut(QKeySequence(key), this), &QShortcut::activated, this,
            [this] { on_play_pause(); });
  connect(new QShortcut(QKeySequence(Qt::Key_MediaNext), this), &QShortcut::activated, this,
          [this] { on_next(); });
  connect(new QShortcut(QKeySequence(Qt::Key_MediaPrevious), this), &QShortcut::activated, this,
          [this] { on_previous(); });

  // Top to bottom, left to right.
  QWidget* const order[] = {other_btn_, list_,    previous_btn_, play_btn_, next_btn_,
                            volume_,    shuffle_, repeat_,       output_,   crossfade_,
                            target_,    play_nc_, hours_btn_,    close_btn_};
  // Each call puts one widget right behind another, so the pairs are chained in order: 0 to 1, 1
  // to 2 and so on.
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

// Replaces what is open only once the new playlist has been read and holds a track. Until then
// nothing is touched, so after a false return the earlier folder is still there and still playing.
bool ShopPlayerWindow::open_folder(const fs::path& folder) {
  PlaylistRead read = read_playlist(folder);
  if (!read.playlist) {
    ui::dialogs::warning(this, ui::qtext(read.error));
    return false;
  }
  if (read.playlist->tracks.empty()) {
    ui::dialogs::info(this, QStringLiteral("The playlist in that folder holds no track."));
    return false;
  }
  for (const std::string& line : read.playlist->left_out)
    LOG.warning("Playlist entry left out: {}.", line);
  // The old player goes before anything it reports on is replaced. Its destructor fades the sound
  // out and keeps the loudness it has measured, so opening the same folder again finds those
  // tracks in the cache read below.
  player_.reset();
  folder_ = folder;
  playlist_ = std::move(*read.playlist);
  // These records hold indices into the old playlist and would point at the wrong tracks in the
  // new one.
  failed_.clear();
  measured_.clear();
  heard_.reset();
  {
    // The engine takes what loudness.json still holds as measured and says
    // nothing of it: those count from the start.
    const LoudnessCache cache(folder);
    for (std::size_t i = 0; i < playlist_->tracks.size(); ++i)
      if (cache.find(playlist_->tracks[i].name)) measured_.insert(i);
  }
  folder_label_->set_text(ui::native_path(folder), ui::native_path(folder));
  _fill_list();

  const QPointer<QObject> target = this;
  // The callbacks run on the player's threads and so touch no widget themselves; they hand a
  // closure to ui::post for the window. That closure takes its own copy of `why`, because the
  // reference does not outlive the callback.
  PlayerEvents events;
  events.track_changed = [target, this](std::optional<std::size_t> track) {
    ui::post(target, [this, track] { _on_track_changed(track); });
  };
  events.track_failed = [target, this](std::size_t track, const std::string& why) {
    ui::post(target, [this, track, why] { _on_track_failed(track, why); });
  };
  events.measured = [target, this](std::size_t track, const Loudness&) {
    ui::post(target, [this, track] { _on_measured(track); });
  };
  events.output_failed = [target, this](const std::string& why) {
    ui::post(target, [this, why] {
      ui::dialogs::warning(this, QStringLiteral("No sound: %1.").arg(ui::qtext(why)));
    });
  };
  // The player gets its own copies of the tracks and the settings. Track numbers mean the same on
  // both sides only while playlist_ keeps its order, and later settings reach the player only
  // through its setters.
  player_ = std::make_unique<Player>(folder, playlist_->tracks, settings_, std::move(events));
  host_.log(fmt::format("Shop player: {} track(s) from {}.", playlist_->tracks.size(),
                        text::path_utf8(folder)));
  if (!playlist_->left_out.empty())
    host_.log(fmt::format("Shop player: {} playlist entr(ies) left out; see the log.",
                          playlist_->left_out.size()));
  // Tracks found in the cache send no event, so the count has to be shown once here; with all of
  // them cached nothing else would bring up the level heard.
  _show_measuring();
  clock_->start();
  // Shows the state at once instead of a quarter of a second later, at the first tick.
  _on_state();
  return true;
}

void ShopPlayerWindow::_fill_list() {
  list_->clear();
  // The rows are filled while detached and added in one call, so the list does not update itself
  // for each of them.
  QList<QTreeWidgetItem*> rows;
  for (std::size_t i = 0; i < playlist_->tracks.size(); ++i) {
    const PlaylistTrack& t = playlist_->tracks[i];
    auto* row = new QTreeWidgetItem();
    const QString title = ui::qtext(t.title.empty() ? t.name : t.title);
    const QString author = ui::qtext(t.author.empty() ? "Unknown" : t.author);
    QString licence = ui::qtext(t.licence_code).toUpper();
    // An unknown licence replaces whatever code the track carries.
    if (t.licence_unknown()) licence = QStringLiteral("UNKNOWN");
    const QString length = t.seconds ? minutes(static_cast<double>(*t.seconds)) : QString();
    row->setText(NUMBER, QString::number(i + 1));
    row->setText(TITLE, title);
    row->setText(AUTHOR, author);
    row->setText(LICENCE, licence);
    row->setText(LENGTH, length);
    row->setTextAlignment(NUMBER, Qt::AlignRight | Qt::AlignVCenter);
    row->setTextAlignment(LENGTH, Qt::AlignRight | Qt::AlignVCenter);
    // What a screen reader says: the title cell as the whole row, the others
    // with their column's name.
    const QString length_said = length.isEmpty() ? QStringLiteral("length unknown") : length;
    row->setData(NUMBER, Qt::AccessibleTextRole, QStringLiteral("Track %1").arg(i + 1));
    row->setData(TITLE, Qt::AccessibleTextRole,
                 QStringLiteral("%1, %2, licence %3, %4").arg(title, author, licence, length_said));
    row->setData(AUTHOR, Qt::AccessibleTextRole, QStringLiteral("Author: %1").arg(author));
    row->setData(LICENCE, Qt::AccessibleTextRole, QStringLiteral("Licence: %1").arg(licence));
    row->setData(LENGTH, Qt::AccessibleTextRole, QStringLiteral("Length: %1").arg(length_said));
    rows.append(row);
  }
  list_->addTopLevelItems(rows);
  // Comes after the rows are added, because _mark_row looks its row up in the list.
  for (std::size_t i = 0; i < playlist_->tracks.size(); ++i) _mark_row(i);
  if (!rows.isEmpty()) {
    // The first row becomes current without counting as a move by the user.
    moving_cursor_ = true;
    list_->setCurrentItem(rows.front());
    moving_cursor_ = false;
  }
  // Nothing the refill did to the cursor counts as the user's move, so the first track heard is
  // free to take it.
  cursor_moved_.invalidate();
}

// The track heard becomes the list's current, selected row (and is scrolled
// into view), as the cursor of any player follows what it plays; but not
// under a user who has just moved the cursor to another row, which would
// snatch the row they are looking at or about to play. They get it back
// once they move onto the playing row, play a row, or leave the list alone.
void ShopPlayerWindow::_follow_playing(std::size_t track) {
  // Null when the number is outside the list, for which there is nothing to follow.
  QTreeWidgetItem* row = list_->topLevelItem(static_cast<int>(track));
  if (!row) return;
  QTreeWidgetItem* cursor = list_->currentItem();
  // heard_ still holds the track before this one, since _on_track_changed calls here before it
  // updates heard_. A cursor on that row is following the playback and moves along, even if the
  // user put it there a second ago.
  const bool on_playing =
      cursor && heard_ && cursor == list_->topLevelItem(static_cast<int>(*heard_));
  // A cursor moved 5 seconds ago is held; one moved 25 seconds ago is not.
  const bool navigating = cursor_moved_.isValid() && !cursor_moved_.hasExpired(NAVIGATION_HOLD_MS);
  // A cursor that already stands on the new row goes through, so that the hold is ended below.
  if (cursor != row && navigating && !on_playing) return;
  // setCurrentItem sends currentItemChanged at once; without the guard the program's own move
  // would start the hold and block the next track.
  moving_cursor_ = true;
  list_->setCurrentItem(row);
  moving_cursor_ = false;
  cursor_moved_.invalidate();
  list_->scrollToItem(row);
}

// A row's look and words: the track heard in bold, an NC track dimmed with the
// caution (said as well as shown), a track that cannot be played with why.
void ShopPlayerWindow::_mark_row(std::size_t track) {
  // Works out the whole look from failed_, heard_, settings_ and the track, and keeps nothing from
  // the last time. It can be called again whenever one of them changes, but only after the change
  // is stored.
  QTreeWidgetItem* row = list_->topLevelItem(static_cast<int>(track));
  if (!row || !playlist_) return;
  const PlaylistTrack& t = playlist_->tracks[track];
  QString tip;
  QColor color(ui::INK);
  // The first case that fits decides the tip: a failure comes before NC, as no setting makes such
  // a track play, and NC before an unknown licence.
  if (const auto miss = failed_.find(track); miss != failed_.end()) {
    tip = QStringLiteral("Cannot be played: %1.").arg(ui::qtext(miss->second));
    color = QColor(ui::BAD);
  } else if (t.nc()) {
    tip = ui::qtext(shopmusic::license_caution("nc"));
    if (!settings_.play_nc) {
      tip +=
          QStringLiteral(" Not played unless \"%1\" is on.").arg(QString::fromUtf8(PLAY_NC_TEXT));
      color = QColor(ui::MUTED);
    }
  } else if (t.licence_unknown()) {
    tip = ui::qtext(shopmusic::license_caution("unknown"));
  }
  QFont font = list_->font();
  // heard_ is optional: with nothing heard the comparison is false for every row.
  font.setBold(heard_ == track);
  for (int c = 0; c < COLUMNS; ++c) {
    row->setForeground(c, color);
    row->setToolTip(c, tip);
    row->setData(c, Qt::AccessibleDescriptionRole, tip);
    row->setFont(c, font);
  }
  // Has to follow the loop, which gives all columns one colour; the licence cell keeps its warning
  // colour even on a dimmed or failed row.
  if (t.nc() || t.licence_unknown()) row->setForeground(LICENCE, QColor(ui::WARN));
}

void ShopPlayerWindow::on_play_pause() {
  if (!player_) return;
  player_->toggle();
  // Starting a timer that already runs only begins its interval anew.
  clock_->start();
  // toggle returns before the player's thread has acted, so the state is read a little later for
  // the button's text. If 50 ms is too soon, the next tick of clock_ puts it right.
  QTimer::singleShot(50, this, [this] { _on_state(); });
}

void ShopPlayerWindow::on_previous() {
  if (player_) player_->previous();
}

void ShopPlayerWindow::on_next() {
  if (player_) player_->next();
}

void ShopPlayerWindow::on_open_other() {
  // The dialog starts in the folder that is open, or in the assets folder when none is.
  const auto chosen = ui::dialogs::pick_folder(
      this, QStringLiteral("Choose a folder with a playlist"),
      folder_.empty() ? ui::native_path(host_.assets_root()) : ui::native_path(folder_));
  if (!chosen) return;
  // toStdString gives UTF-8, which is what utf8_path is handed. open_folder tells the user itself
  // when the folder is no use.
  open_folder(text::utf8_path(chosen->toStdString()));
}

void ShopPlayerWindow::on_hours() {
  HoursDialog dialog(settings_.hours, this);
  if (dialog.exec() != QDialog::Accepted) return;
  // The player is not told of the hours: the scheduler is given them at the next tick, at most
  // about ten seconds later.
  settings_.hours = dialog.week();
  _save_settings();
  _show_hours_status();
}

// Called by hours_clock_. The summary reads the clock for itself; only the scheduler goes by
// `now`.
void ShopPlayerWindow::tick_hours(const LocalTime& now) {
  _show_hours_status();
  // The summary is refreshed without a player too, but the scheduler is not asked while there is
  // nothing to start or stop.
  if (!player_) return;
  switch (scheduler_.tick(settings_.hours, now)) {
    case Scheduler::Step::Start:
      host_.log("Shop player: the shop opens; playing.");
      // If the music was started by hand before opening, it is left alone; play() is meant for a
      // player that is paused or stopped.
      if (!player_->state().playing) player_->play();
      break;
    case Scheduler::Step::Stop:
      host_.log("Shop player: the shop closes; fading out.");
      // Returns at once. The fade takes CLOSING_FADE_SECONDS on the player's side, and the window
      // stays usable meanwhile.
      player_->fade_out_and_stop();
      break;
    case Scheduler::Step::None:
      break;
  }
}

void ShopPlayerWindow::_show_hours_status() {
  // The weekday is read anew on each call, so the summary moves on to the next day at the first
  // tick after midnight.
  hours_label_->setText(hours_summary(settings_.hours, local_time(std::time(nullptr)).weekday));
}

void ShopPlayerWindow::_on_state() {
  if (!player_) return;
  // One snapshot serves the whole update, so the button, the text and the bar agree with each
  // other.
  const PlayerState s = player_->state();
  // Waiting for a measurement counts as playing here: Play has been pressed already, so the button
  // offers Pause.
  play_btn_->setText(s.playing || s.waiting ? QStringLiteral("P&ause") : QStringLiteral("&Play"));
  if (s.track && playlist_ && *s.track < playlist_->tracks.size()) {
    const auto& t = playlist_->tracks[*s.track];
    const QString total = t.seconds ? minutes(static_cast<double>(*t.seconds)) : QString();
    const QString where = total.isEmpty()
                              ? minutes(s.seconds)
                              : QStringLiteral("%1 / %2").arg(minutes(s.seconds), total);
    // The first case that fits wins, and waiting comes first because nothing is heard yet even
    // though a track is set. 75 seconds into a track of 200 reads "Playing 1:15 / 3:20".
    QString state = s.waiting   ? QStringLiteral("Measuring the loudness before it plays...")
                    : s.paused  ? QStringLiteral("Paused at %1").arg(where)
                    : s.playing ? QStringLiteral("Playing %1").arg(where)
                                : QStringLiteral("Stopped.");
    position_->set_status(state);
    // Without a length there is no share of the track to show; the text above still gives the
    // time.
    if (t.seconds && *t.seconds > 0)
      position_->set_progress(static_cast<int>(s.seconds), static_cast<int>(*t.seconds));
  } else {
    position_->set_status(s.waiting ? QStringLiteral("Measuring the loudness before it plays...")
                                    : QStringLiteral("Stopped."));
    position_->reset();
  }
}

void ShopPlayerWindow::_on_track_changed(std::optional<std::size_t> track) {
  // Kept because the row heard until now has to lose its bold type once heard_ has changed.
  const auto before = heard_;
  // Must run before heard_ is set: _follow_playing compares the cursor with the track heard until
  // now.
  if (track && playlist_ && *track < playlist_->tracks.size()) _follow_playing(*track);
  heard_ = track;
  // _mark_row reads heard_, so both rows are marked after it has its new value. With no track,
  // when the player has stopped, only the old row is marked.
  if (before) _mark_row(*before);
  if (track && playlist_ && *track < playlist_->tracks.size()) {
    _mark_row(*track);
    const QString line = ui::qtext(credit_line(playlist_->tracks[*track]));
    now_playing_->setText(QStringLiteral("Now playing: %1").arg(line));
    // The accessible name is set along with the text, so a screen reader gets the new credit.
    now_playing_->setAccessibleName(now_playing_->text());
  } else {
    now_playing_->setText(QStringLiteral("Now playing: nothing"));
  }
  _on_state();
}

void ShopPlayerWindow::_on_track_failed(std::size_t track, const std::string& why) {
  // Stored first, because the row's look and the count below are both worked out from failed_.
  failed_[track] = why;
  _mark_row(track);
  _show_measuring();
  if (playlist_ && track < playlist_->tracks.size())
    host_.log(fmt::format("Shop player: track {} ({}) is skipped: {}.", track + 1,
                          playlist_->tracks[track].name, why));
}

void ShopPlayerWindow::_on_measured(std::size_t track) {
  measured_.insert(track);
  _show_measuring();
}

void ShopPlayerWindow::_show_measuring() {
  if (!playlist_) return;
  // Failed tracks leave both sides of the count. With 10 tracks, 1 of them failed, and 6 measured
  // including the failed one, the status reads "5 of 9". The subtraction cannot go below zero as
  // long as failed_ holds only tracks of this playlist, which is why open_folder clears it.
  const std::size_t total = playlist_->tracks.size() - failed_.size();
  const auto done = static_cast<std::size_t>(std::count_if(
      measured_.begin(), measured_.end(), [this](std::size_t t) { return !failed_.contains(t); }));
  // "At least" also covers a playlist in which every track failed: 0 of 0 counts as done.
  status_->setText(
      done >= total
          ? heard_level(settings_)
          : QStringLiteral("Measuring the loudness: %1 of %2 tracks.").arg(done).arg(total));
}

// A failed save is logged and shown but changes nothing else: the new values stay in force while
// the window is open, and the next save writes them all again.
void ShopPlayerWindow::_save_settings() {
  try {
    save_player_settings(settings_, settings_path_);
  } catch (const std::system_error& e) {
    LOG.error("The player's settings could not be saved: {}.", e.code().message());
    status_->setText(QStringLiteral("The player's settings could not be saved: %1.")
                         .arg(QString::fromStdString(e.code().message())));
  }
}

QString ShopPlayerWindow::now_playing() const {
  return now_playing_->text();
}

QString ShopPlayerWindow::status() const {
  return status_->text();
}

// Space plays and pauses from the list and from anywhere that has no use
// for it; the buttons and boxes keep Space for themselves.
void ShopPlayerWindow::keyPressEvent(QKeyEvent* event) {
  // Only a key that the focused widget did not use arrives here. Space with a modifier is passed
  // on.
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
    on_play_pause();
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    // Goes through closeEvent like the Close button, so the sound fades here too.
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

bool ShopPlayerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
      on_play_pause();
      // True ends the key press here. Passed on, it would reach the list, which has its own use
      // for Space.
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void ShopPlayerWindow::closeEvent(QCloseEvent* event) {
  // The sound fades out with the window (the player goes once the fade is
  // over, with the window); what was measured is kept for next time.
  clock_->stop();
  // Returns at once, so the window need not stay up for the fade. The player takes no command
  // after this, so a tick of hours_clock_ before the window is deleted cannot start the music
  // again.
  if (player_) player_->close();
  event->accept();
}

}  // namespace fendrel::player
