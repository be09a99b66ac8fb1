// The Shop player window: a folder's playlist played in the shop at one
// loudness, with the credit of the track heard on show.
//
// It shows the playlist in order (title, author, licence, length; an NC track
// dimmed with the licence caution, a file that cannot be played with its
// reason), the track heard with its position, Play/Pause, Previous, Next, the
// volume, shuffle, repeat, the output, the crossfade, the loudness target, the
// NC setting and the opening hours. Its settings are the player's own file
// (player.json); the window saves each change at once.
//
// Threads: the window and its fields belong to the UI thread. The player's
// threads reach it only through posts that are dropped once it has gone.
// Closing the window stops the sound.
#pragma once

#include "player/player.h"
#include "player/player_settings.h"
#include "player/playlist.h"
#include "player/schedule.h"

#include <QElapsedTimer>
#include <QWidget>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
class QDoubleSpinBox;
class QTreeWidget;
class QTimer;
class QVBoxLayout;

namespace fendrel::ui {
class ElidedLine;
class Host;
class ProgressBlock;
}  // namespace fendrel::ui

namespace fendrel::player {

class ShopPlayerWindow : public QWidget {
 public:
  enum Column { NUMBER, TITLE, AUTHOR, LICENCE, LENGTH, COLUMNS };

  // Shows the one player window (made when there is none, raised when there
  // is) with `folder`'s playlist; a folder without one is said so.
  static ShopPlayerWindow* show_folder(ui::Host& host, const std::filesystem::path& folder);

  ShopPlayerWindow(ui::Host& host, const std::filesystem::path& settings_path);
  ~ShopPlayerWindow() override;

  // Reads `folder`'s playlist and plays from it; false, with the reason
  // shown, when it holds none the player can read.
  bool open_folder(const std::filesystem::path& folder);

  // What the controls do.
  void on_play_pause();
  void on_previous();
  void on_next();
  void on_open_other();
  void on_hours();

  // For tests: the list, the now-playing line, the status line.
  QTreeWidget* track_list() const { return list_; }
  QString now_playing() const;
  QString status() const;
  const std::optional<Playlist>& playlist() const { return playlist_; }
  const PlayerSettings& settings() const { return settings_; }
  // Applies the opening hours as if the clock read `now` (the timer's step).
  void tick_hours(const LocalTime& now);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void _build();
  void _build_controls(QVBoxLayout* stack);
  void _build_settings();
  void _connect();
  void _fill_list();
  void _fill_outputs();
  void _mark_row(std::size_t track);
  void _follow_playing(std::size_t track);
  void _on_state();
  void _on_track_changed(std::optional<std::size_t> track);
  void _on_track_failed(std::size_t track, const std::string& why);
  void _on_measured(std::size_t track);
  void _show_measuring();
  void _save_settings();
  void _show_hours_status();

  ui::Host& host_;
  std::filesystem::path settings_path_;
  PlayerSettings settings_;
  std::filesystem::path folder_;
  std::optional<Playlist> playlist_;
  std::unique_ptr<Player> player_;
  std::map<std::size_t, std::string> failed_;
  std::set<std::size_t> measured_;  // tracks whose loudness is known
  std::optional<std::size_t> heard_;
  // The list's cursor goes with the track heard, unless the user has just
  // moved it elsewhere (then they are looking through the list).
  QElapsedTimer cursor_moved_;  // by the user, last; invalid: never
  bool moving_cursor_ = false;  // the window moves it, not the user
  Scheduler scheduler_;

  ui::ElidedLine* folder_label_ = nullptr;
  QPushButton* other_btn_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QLabel* now_playing_ = nullptr;
  ui::ProgressBlock* position_ = nullptr;
  QPushButton* previous_btn_ = nullptr;
  QPushButton* play_btn_ = nullptr;
  QPushButton* next_btn_ = nullptr;
  QSlider* volume_ = nullptr;
  QCheckBox* shuffle_ = nullptr;
  QCheckBox* repeat_ = nullptr;
  QComboBox* output_ = nullptr;
  QSpinBox* crossfade_ = nullptr;
  QDoubleSpinBox* target_ = nullptr;
  QCheckBox* play_nc_ = nullptr;
  QPushButton* hours_btn_ = nullptr;
  QLabel* hours_label_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* close_btn_ = nullptr;
  QTimer* clock_ = nullptr;
  QTimer* hours_clock_ = nullptr;
};

}  // namespace fendrel::player
