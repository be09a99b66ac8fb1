// The settings store: config.json beside the executable, the program's folders,
// and the table of stock services with their key pages.
//
// Settings are an ordered JSON object of exactly the keys of SETTINGS, in its
// order, after sanitize.
// load_config never fails: an unreadable file is moved aside as ".broken" (it
// holds keys the user typed) and the defaults are used. save_config replaces
// the file whole through an owner-only ".tmp" file and throws on failure,
// leaving the previous file intact.
#pragma once

#include "base/json_io.h"

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::config {

using Settings = nlohmann::ordered_json;

inline constexpr std::string_view DEFAULT_UPDATE_URL =
    "https://updates.korvant.example/fendrel/manifest.json";
inline constexpr int COUNT_MAX = 40;  // the engine's COUNT_CAP

// Absolute path of the running executable; throws when the system cannot say.
std::filesystem::path current_exe();
// The program folder (the executable's folder); settings, log, default assets.
const std::filesystem::path& BASE_DIR();
// Read-only resources: the program folder in a development build; the Qt
// resource root ":" in the packaged build, which carries its assets inside.
const std::filesystem::path& RESOURCE_DIR();
std::filesystem::path CONFIG_PATH();
std::filesystem::path LOG_PATH();

// Tests and tools point the program folder elsewhere before anything reads it.
void set_base_dir_for_tests(const std::filesystem::path& dir);

// The settings' keys, each written here once.
namespace key {
inline constexpr const char* PEXELS = "pexels_key";
inline constexpr const char* PIXABAY = "pixabay_key";
inline constexpr const char* UNSPLASH = "unsplash_key";
inline constexpr const char* JAMENDO = "jamendo_client_id";
inline constexpr const char* FREESOUND = "freesound_key";
inline constexpr const char* ASSETS_ROOT = "assets_root";
inline constexpr const char* LAST_TOPIC = "last_topic";
inline constexpr const char* LAST_QUERY = "last_query";
inline constexpr const char* COUNT_PHOTOS = "count_photos";
inline constexpr const char* COUNT_VIDEOS = "count_videos";
inline constexpr const char* COUNT_ICONS = "count_icons";
inline constexpr const char* COUNT_MUSIC = "count_music";
inline constexpr const char* COUNT_SFX = "count_sfx";
inline constexpr const char* WANT_FONTS = "want_fonts";
inline constexpr const char* UPDATE_ENABLED = "update_enabled";
inline constexpr const char* UPDATE_URL = "update_url";
inline constexpr const char* UPDATE_AUTO_INSTALL = "update_auto_install";
inline constexpr const char* LANGUAGE = "language";
}  // namespace key

// What sanitize makes of a value.
enum class Kind {
  Text,   // text as it is; any other value in its JSON form, null as empty text
  Count,  // a whole number 0..COUNT_MAX: a number (fractions cut, true and
          // false as 1 and 0) or decimal text; one out of range keeps the
          // default with a WARNING, anything else keeps it silently
  Flag,   // true or false: false, null, 0, empty text, list or object are false
  Https,  // text, as Text; one that is not empty and not https:// gives the
          // default back, with a WARNING
};

struct Setting {
  const char* key;
  Kind kind;
  std::string_view text = {};  // the default of Text and Https
  int count = 0;               // the default of Count
  bool flag = false;           // the default of Flag
};

// Every setting with its kind and default, in file order.
inline constexpr std::array<Setting, 18> SETTINGS{{
    {key::PEXELS, Kind::Text},
    {key::PIXABAY, Kind::Text},
    {key::UNSPLASH, Kind::Text},
    {key::JAMENDO, Kind::Text},
    {key::FREESOUND, Kind::Text},
    {key::ASSETS_ROOT, Kind::Text},
    {key::LAST_TOPIC, Kind::Text},
    {key::LAST_QUERY, Kind::Text},
    {key::COUNT_PHOTOS, Kind::Count, {}, 12},
    {key::COUNT_VIDEOS, Kind::Count, {}, 3},
    {key::COUNT_ICONS, Kind::Count, {}, 8},
    {key::COUNT_MUSIC, Kind::Count, {}, 3},
    {key::COUNT_SFX, Kind::Count, {}, 5},
    {key::WANT_FONTS, Kind::Flag, {}, 0, true},
    {key::UPDATE_ENABLED, Kind::Flag, {}, 0, true},
    {key::UPDATE_URL, Kind::Https, DEFAULT_UPDATE_URL},
    {key::UPDATE_AUTO_INSTALL, Kind::Flag, {}, 0, true},
    {key::LANGUAGE, Kind::Text, "en"},
}};

struct Source {
  std::string_view id;        // pexels, pixabay, unsplash, jamendo, freesound
  std::string_view label;     // "Pexels"
  std::string_view key_page;  // where a free key is given
  std::string_view gives;     // "photos and videos"
  const char* settings_key;   // key::PEXELS
};
extern const std::array<Source, 5> SOURCES;

// The five counts: the settings key and the collection engine's kind, in the
// order of the main window's cells and of the collection run.
struct CountKey {
  const char* setting;  // key::COUNT_PHOTOS
  const char* kind;     // photos
};
inline constexpr std::array<CountKey, 5> COUNT_KEYS{{{key::COUNT_PHOTOS, "photos"},
                                                     {key::COUNT_VIDEOS, "videos"},
                                                     {key::COUNT_ICONS, "icons"},
                                                     {key::COUNT_MUSIC, "music"},
                                                     {key::COUNT_SFX, "sfx"}}};

// The settings with their defaults, in file order.
const Settings& defaults();

std::filesystem::path default_assets_root();
std::filesystem::path assets_root(const Settings& config);
// id -> key text as stored, in SOURCES order.
std::vector<std::pair<std::string, std::string>> collector_keys(const Settings& config);
bool has_any_key(const Settings& config);

// Reading one value of a settings map that may lack it (the windows and the
// update flow read maps that sanitize made, but never rely on it):
// text, or empty text; a true/false setting, true when absent.
std::string text_setting(const Settings& config, std::string_view key);
bool flag_setting(const Settings& config, std::string_view key);

Settings sanitize(const Settings& config);
Settings load_config();
void save_config(const Settings& config);

void _atomic_write_json(const std::filesystem::path& path, const Settings& data);
void _keep_broken(const std::filesystem::path& path);

// The settings' text exactly as written to the file.
std::string to_file_text(const Settings& data);

}  // namespace fendrel::config
