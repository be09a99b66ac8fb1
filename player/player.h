// The shop player's engine: plays a folder's playlist on the sound output,
// each track at the gain that brings it to one loudness, with an equal-power
// crossfade between tracks; measures the loudness of the tracks ahead of the
// one playing; leaves NC tracks out unless told otherwise and skips a file it
// cannot decode with its reason; writes now-playing.txt on every change.
//
// Every command returns at once: the player's own thread carries it out.
// It keeps most of a second mixed ahead of the output, so that a busy
// machine is not heard; Pause, the volume and the fades act on the way out
// of that queue, and Next and Previous mix it again, so each is heard at
// once. A track counts as playing (its event, now-playing.txt) from when it
// is heard. Events come from the player's threads; a window posts them to
// its own.
#pragma once

#include "player/gain.h"
#include "player/player_settings.h"
#include "player/playlist.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fendrel::player {

struct PlayerEvents {
  // The track now heard, or none: the player stopped.
  std::function<void(std::optional<std::size_t> track)> track_changed;
  // A track skipped because it cannot be played, and why.
  std::function<void(std::size_t track, const std::string& why)> track_failed;
  std::function<void(std::size_t track, const Loudness& loudness)> measured;
  // The output could not be opened or went away: the player has stopped.
  std::function<void(const std::string& why)> output_failed;
};

struct PlayerState {
  std::optional<std::size_t> track;  // the one heard (or paused)
  double seconds = 0;                // how far into it
  bool playing = false;              // sound is going out
  bool paused = false;
  bool waiting = false;  // Play was pressed; the track's loudness is still being measured
  std::string device;    // the output in use; empty: the system's default
};

// The file the current track's credit is written to, beside the playlist.
inline constexpr const char* NOW_PLAYING_FILE = "now-playing.txt";
// How long the shop's closing takes to fade out, and the sound when the
// player closes (its window closed, the program quit).
inline constexpr double CLOSING_FADE_SECONDS = 5.0;
inline constexpr double CLOSE_FADE_SECONDS = 0.5;

class Player {
 public:
  Player(std::filesystem::path folder, std::vector<PlaylistTrack> tracks, PlayerSettings settings,
         PlayerEvents events);
  // Fades out what is heard (CLOSE_FADE_SECONDS, waited for, unless
  // `close` began it), empties now-playing.txt, and stops the threads; the
  // loudness measured so far is kept.
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void play();  // resumes when paused; else plays the selected or first playable track
  void pause();
  void toggle();  // Space
  void next();
  void previous();  // within the first 3 seconds the track before, else this one again
  void play_track(std::size_t track);
  // Stops with a short fade, never a click.
  void stop();
  // Fades out over `seconds`, then stops (the shop's closing).
  void fade_out_and_stop(double seconds = CLOSING_FADE_SECONDS);

  // Begins the closing fade and returns at once; the player takes no
  // command after it. For a window that is going away.
  void close();

  void set_volume(int percent);
  void set_shuffle(bool on);
  void set_repeat(bool on);
  void set_play_nc(bool on);
  void set_crossfade(int seconds);
  void set_target(double lufs);
  // Takes effect at once when playing: the sound moves to that output.
  void set_output(const std::string& device);

  PlayerState state() const;
  // Whether the track plays under the current settings: NC only when allowed,
  // nothing that failed to decode.
  bool playable(std::size_t track) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fendrel::player
