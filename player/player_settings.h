// The shop player's own settings: player.json beside config.json, written the
// same way (whole, through a synced temporary file, owner-only) and read as
// leniently: a member missing or out of its range takes its default or the
// nearer bound, an unreadable file is kept aside as ".broken" and the
// defaults are used. config.json does not know this file.
#pragma once

#include "base/json_io.h"
#include "player/gain.h"
#include "player/schedule.h"

#include <filesystem>
#include <string>

namespace fendrel::player {

using Json = json_io::Json;

inline constexpr int CROSSFADE_MAX_SECONDS = 12;
inline constexpr double TARGET_MIN_LUFS = -30.0;
inline constexpr double TARGET_MAX_LUFS = -10.0;

struct PlayerSettings {
  double target_lufs = TARGET_LUFS;
  int crossfade_seconds = 4;  // 0..CROSSFADE_MAX_SECONDS
  int volume = 80;            // percent, 0..100
  bool shuffle = false;
  bool repeat = false;
  // Tracks whose licence rules out a shop (NC) play only when this is on.
  bool play_nc = false;
  // The output chosen by name; empty: the system's default.
  std::string output_device;
  Week hours{};  // every day closed until the owner sets the hours
  bool operator==(const PlayerSettings&) const = default;
};

// What the volume control at `percent` takes off every track's level, in dB
// (0 at 100 %, -infinity at 0 %): the player scales the sound by the cube of
// percent/100, close to how loudness is heard.
double volume_db(int percent);

// player.json in the program folder.
std::filesystem::path PLAYER_SETTINGS_PATH();

// The settings as the file holds them, members in a fixed order; the hours as
// "monday": "09:00-18:00" or "closed".
Json to_json(const PlayerSettings& settings);
// What a file's object says, every member checked; anything else: defaults.
PlayerSettings from_json(const Json& value);

// Never fails: see the top of this file.
PlayerSettings load_player_settings(const std::filesystem::path& path = PLAYER_SETTINGS_PATH());
// Throws std::system_error when the file cannot be written; it is then as it was.
void save_player_settings(const PlayerSettings& settings,
                          const std::filesystem::path& path = PLAYER_SETTINGS_PATH());

// "HH:MM-HH:MM" for open hours, "closed" otherwise; and back (nullopt when
// the text is neither).
std::string hours_text(const Hours& hours);
std::optional<Hours> parse_hours(std::string_view text);

}  // namespace fendrel::player
