// What the program and the preset and rating service must agree on, in one
// place that both include: the two endpoint paths, the report reason codes,
// the music catalogues, the limits the service enforces on a call, and
// the nine built-in presets.
//
// Header-only, standard library only: the service links nothing of the program.
// Changing a value here changes the protocol for both sides at once; a service
// already deployed keeps the old value until it is rebuilt.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace fendrel::wire {

// The two endpoints, below the service's base address (or prefix). Both take
// a POST with a JSON object.
inline constexpr std::string_view PRESETS_PATH = "/media_presets.php";
inline constexpr std::string_view ASSETS_PATH = "/media_assets.php";

// The reason codes of a problem report, in the order the program offers them.
inline constexpr std::array<std::string_view, 5> REASONS{"broken", "wrong_content", "bad_quality",
                                                         "license", "other"};

// One music catalogue, as the program and the service know it. The program's
// search routine for each is bound to its id in shopmusic/search.cpp, which
// the compiler checks against this table.
struct Catalogue {
  std::string_view id;        // a preset's `source`, and the head of its tracks' keys
  std::string_view name;      // as the windows name it at the start of a sentence
  std::string_view key;       // the setting that holds its key; empty when it needs none
  std::string_view endpoint;  // the scheme and host of its API
};

// The catalogues a preset's `source` may name, in the order they are offered.
inline constexpr std::array<Catalogue, 4> CATALOGUES{{
    {"commons", "Wikimedia Commons", "", "https://commons.wikimedia.org"},
    {"archive", "The Internet Archive", "", "https://archive.org"},
    {"jamendo", "Jamendo", "jamendo", "https://api.jamendo.com"},
    {"freesound", "Freesound", "freesound", "https://freesound.org"},
}};

// The catalogue `id` names, or nullptr when none.
constexpr const Catalogue* find_catalogue(std::string_view id) {
  for (const Catalogue& c : CATALOGUES)
    if (c.id == id) return &c;
  return nullptr;
}

// The catalogues' ids alone, in the same order: the sources the service allows.
inline constexpr std::array<std::string_view, CATALOGUES.size()> SOURCES = [] {
  std::array<std::string_view, CATALOGUES.size()> ids{};
  for (std::size_t i = 0; i < CATALOGUES.size(); ++i) ids[i] = CATALOGUES[i].id;
  return ids;
}();

// Keys per scores call: the program asks in batches of this many, the service
// refuses more.
inline constexpr std::size_t SCORES_BATCH = 200;
// The cap on a track key, in characters (code points). The service scores,
// counts and stores no longer key, so the program never sends one.
inline constexpr std::size_t KEY_MAX_CHARS = 512;
// A report's note, in characters (the program's window sends at most 500).
inline constexpr std::size_t MAX_DETAIL_CHARS = 1000;
// machine_id, os and app_version, each.
inline constexpr std::size_t MAX_ID_CHARS = 128;
// A vote's or report's `meta` record: members, and characters of each text.
inline constexpr std::size_t MAX_META_MEMBERS = 16;
inline constexpr std::size_t MAX_META_CHARS = 1000;

// Limits an Archive search to the audio of the field-recording collection.
inline constexpr std::string_view _APO = "collection:(radio-aporee-maps) AND mediatype:(audio)";

// One built-in preset. The query is `query_head` followed by `query`; the
// head is either empty or _APO.
struct BuiltinPreset {
  std::string_view name;
  std::string_view source;
  std::string_view query_head;
  std::string_view query;
  std::string_view description;
  int count;
  int min_seconds;
  int max_seconds;

  std::string full_query() const { return std::string(query_head) + std::string(query); }
};

// The nine built-in presets: the program's list when the service offers
// none, and the general list of a new service. None has a licence list.
inline constexpr std::array<BuiltinPreset, 9> BUILTIN_PRESETS{{
    {"Calm piano", "commons", "", "Chopin nocturne",
     "Chopin's nocturnes and other quiet piano pieces.", 15, 60, 900},
    {"Classical guitar", "commons", "", "classical guitar", "Soft solo guitar.", 20, 60, 900},
    {"Strings", "commons", "", "string quartet", "String quartets. Warm and unobtrusive.", 10, 60,
     900},
    {"Vintage jazz", "archive", "", "collection:(78rpm) AND mediatype:(audio) AND subject:(jazz)",
     "Old jazz recordings, out of copyright.", 25, 60, 900},
    {"Bamboo forest & wind", "archive", _APO, " AND title:(bamboo)",
     "Field recordings in bamboo groves.", 12, 60, 1800},
    {"Streams & falling water", "archive", _APO,
     " AND (title:(stream) OR title:(river) OR title:(rain) OR title:(waterfall))",
     "Rivers, streams and rain, recorded outdoors.", 15, 60, 1800},
    {"Morning birds", "archive", _APO, " AND (title:(birds) OR title:(\"dawn chorus\"))",
     "Dawn birdsong.", 12, 60, 1800},
    {"Jamendo - relaxing", "jamendo", "", "relaxing instrumental",
     "Jamendo's free catalogue. Needs your Jamendo client id.", 20, 60, 900},
    {"Nature & ambience", "freesound", "", "forest ambience",
     "Freesound field recordings. Needs your Freesound key.", 15, 60, 1800},
}};

}  // namespace fendrel::wire
