// The settings store: config.json beside the executable, the program's folders,
// and the table of stock services with their key pages.
//
// Settings are an ordered JSON object of exactly eighteen keys after sanitize.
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

struct Source {
  std::string_view id;            // pexels, pixabay, unsplash, jamendo, freesound
  std::string_view label;         // "Pexels"
  std::string_view key_page;      // where a free key is given
  std::string_view gives;         // "photos and videos"
  std::string_view settings_key;  // pexels_key
};
extern const std::array<Source, 5> SOURCES;

// The five counts: the settings key and the collection engine's kind, in the
// order of the main window's cells and of the collection run.
struct CountKey {
  const char* setting;  // count_photos
  const char* kind;     // photos
};
inline constexpr std::array<CountKey, 5> COUNT_KEYS{{{"count_photos", "photos"},
                                                     {"count_videos", "videos"},
                                                     {"count_icons", "icons"},
                                                     {"count_music", "music"},
                                                     {"count_sfx", "sfx"}}};

// The eighteen keys with their defaults, in file order.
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
