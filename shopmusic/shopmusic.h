// Shop music, the engine: the candidate-track record and licence codes, the
// search of four free music catalogues (Wikimedia Commons, the Internet
// Archive, Jamendo, Freesound) with the built-in presets, and the download of
// chosen tracks into a folder with playlist.json and CREDITS.txt beside them.
//
// Plain C++, no window code. Both `search` and `download` run on the caller's
// thread and report only through the callback trio (a line for the user,
// progress, should_stop), all called on that thread; the one exception is
// should_stop, which the Internet Archive's pool of 10 request threads also
// calls, so it must be safe to call from any thread.
//
// Failure behaviour: trouble with a catalogue never throws; a search gives an
// empty list plus a line, a download counts the track as failed and goes on.
// A reply of a shape nobody foresaw leaves `search` as an exception for the
// window to show. Creating the download folder or writing the two record files
// throws std::filesystem::filesystem_error / std::system_error.
#pragma once

#include "base/json_io.h"
#include "shopmusic/wire.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::shopmusic {

using Json = json_io::Json;
using LogFn = std::function<void(const std::string&)>;
using ProgressFn = std::function<void(int done, int total, const std::string& label)>;
using StopFn = std::function<bool()>;
// The keys map of the settings (service -> key), as config_manager gives it.
using Keys = std::vector<std::pair<std::string, std::string>>;

// Audio file extensions accepted anywhere in shop music, lower case with the dot.
inline constexpr std::array<std::string_view, 6> GOOD_EXT{".mp3", ".ogg",  ".oga",
                                                          ".m4a", ".flac", ".wav"};
// Preference among the audio files of one Archive item, lower is better.
inline constexpr std::array<std::pair<std::string_view, int>, 6> EXT_RANK{
    {{".mp3", 0}, {".ogg", 1}, {".oga", 1}, {".m4a", 2}, {".flac", 3}, {".wav", 4}}};
// The rank of an extension missing from EXT_RANK.
inline constexpr int EXT_RANK_OTHER = 9;
int ext_rank(std::string_view ext);
bool is_good_ext(std::string_view ext);  // exact, lower-case comparison

inline constexpr long long MAX_BYTES = 31'457'280;  // 30 MiB: the largest audio file taken
inline constexpr long long MIN_BYTES = 102'400;     // 100 KiB: anything smaller is not music

// The seven licence codes; every track carries exactly one.
inline constexpr std::array<std::string_view, 7> LICENSE_CODES{"cc0",   "pdm", "by",     "by-sa",
                                                               "by-nd", "nc",  "unknown"};

// What a licence code means for a shop, in a sentence for a tooltip or a
// screen reader: NC and unknown licences need a word, the others none (empty).
constexpr std::string_view license_caution(std::string_view code) {
  if (code == "nc") return "NC: the author does not allow use in a business.";
  if (code == "unknown")
    return "No licence found: check the track's page before playing it in public.";
  return {};
}

// Any licence text (a name or a licence address) to one of the seven codes.
std::string normalize_license(std::string_view raw);
// The same for a value of a catalogue reply: text as it is, a number as its
// digits, anything else (absent, null, a list) as empty text.
std::string normalize_license(const Json* raw);

// True when a track with `code` may be listed under the allow list `allow`;
// an empty list lets everything through.
bool license_ok(std::string_view code, const std::vector<std::string>& allow);

// One candidate track. Built from named fields (designated initialisers); a
// field not given is absent, which the playlist writes as null.
struct Track {
  std::optional<std::string> key{};  // "<source>:<the catalogue's own id>"
  std::optional<std::string> title{};
  std::optional<std::string> author{};
  std::optional<std::string> license_name{};
  std::optional<std::string> license_code{};
  std::optional<std::string> page_url{};
  std::optional<std::string> audio_url{};
  std::optional<long long> seconds{};  // 0: length not given
  std::optional<long long> bytes{};    // 0: size not given
  std::optional<std::string> ext{};    // one of GOOD_EXT
  std::optional<std::string> source{};
  std::optional<double> score{};  // set from the rating service
  long long votes = 0;
  long long reports = 0;

  // "m:ss" for the length column; empty when the length is not known.
  std::string minutes() const;
  // The size in MiB; 0 when not known.
  double megabytes() const;
  // The name the track is saved under: cleaned title, a tag from the key, ext.
  std::string filename() const;
  // The small record sent with a vote or a report: source, kind, title,
  // page_url, license.
  Json as_meta() const;

  bool operator==(const Track&) const = default;
};

// --- catalogue search -------------------------------------------------------------

// The catalogues (id, name, key setting, address) and their ids, in order.
using wire::CATALOGUES;
using wire::SOURCES;
// Every catalogue request and every download waits this long to connect and
// between parts of a reply.
inline constexpr std::chrono::seconds TIMEOUT{30};

// Limits an Archive search to the audio of the field-recording collection.
using wire::_APO;

// The largest preset count or search limit that means anything: no catalogue
// page holds more tracks, so a larger one (a record may say 2^62) searches and
// is shown as this.
inline constexpr long long MAX_COUNT = 1000;

// A named search in one catalogue. Absent numbers are 0 and then take their
// defaults in `search`.
struct Preset {
  std::string name{};  // also the name of the download folder
  std::string source{};
  std::string query{};
  std::string description{};
  long long count = 0;
  long long min_seconds = 0;
  long long max_seconds = 0;
  std::optional<std::vector<std::string>> license{};  // the preset's own allow list
  std::optional<bool> for_industry{};                 // made for the user's business type

  bool operator==(const Preset&) const = default;
};

// The nine built-in presets (wire::BUILTIN_PRESETS), used when the rating
// service offers none.
extern const std::vector<Preset> PRESETS;

// A preset record as the rating service sends it. Members of the wrong type
// count as absent (a count given as 12.0 is 12; one above MAX_COUNT is
// MAX_COUNT); `for_industry` is set only
// when the record gives it, true for any true value.
Preset preset_from_record(const Json& record);

// Scheme and host of each catalogue, at first its own (CATALOGUES); tests
// point them at loopback.
class Endpoints {
 public:
  Endpoints();
  // Every catalogue at the one address `base` (a test's stand-in).
  static Endpoints all_at(const std::string& base);
  // The address of catalogue `id`; throws std::out_of_range for an id that
  // is no catalogue's.
  const std::string& of(std::string_view id) const;
  void set(std::string_view id, std::string base);

 private:
  std::array<std::string, CATALOGUES.size()> base_;
};

// What kept a search from hearing its catalogue out, so that a window can
// tell an outage from a list that is truly empty. A stop counts as neither.
struct SearchTrouble {
  bool unanswered = false;  // the catalogue's search request itself failed
  int unchecked = 0;        // Internet Archive items whose details did not come
  int checked = 0;          // Internet Archive items whose details were asked for

  bool operator==(const SearchTrouble&) const = default;
};

// Finds up to 2 x limit candidate tracks for `preset` without downloading any.
// `license_allow` is the rating service's allow list (the preset's own wins);
// `limit` overrides the preset's count. Never throws for catalogue trouble;
// `trouble`, when given, receives what went wrong with the catalogue.
std::vector<Track> search(const Preset& preset,
                          const std::optional<std::vector<std::string>>& license_allow = {},
                          std::optional<long long> limit = {}, const LogFn& log_fn = {},
                          const StopFn& should_stop = {}, const Keys& keys = {},
                          const Endpoints& endpoints = {}, SearchTrouble* trouble = nullptr);

// --- download ---------------------------------------------------------------------

// A track and the name of its file in the folder.
using GotPair = std::pair<Track, std::string>;

struct DownloadResult {
  int got = 0;                                              // tracks in the folder after the run
  int skipped = 0;                                          // of those, found there already
  std::vector<std::pair<std::string, std::string>> failed;  // (title or key, reason)
  bool stopped = false;
  std::vector<GotPair> tracks;  // in the order handled
};

// Saves `tracks` into `dest_dir` (made when missing) through "<name>.part"
// files, then writes playlist.json, CREDITS.txt and playlist.m3u8 for what is there. A
// ".part" file another download is writing (another window, or another copy
// of the program) is left alone; one that a crashed or killed download left
// is taken over, and removed once its track is there.
// `nc_in_m3u8`: NC tracks go into playlist.m3u8 too (the shop player's
// setting to play them, with the author's permission).
DownloadResult download(const std::vector<Track>& tracks, const std::filesystem::path& dest_dir,
                        const LogFn& log_fn = {}, const ProgressFn& progress_fn = {},
                        const StopFn& should_stop = {}, bool nc_in_m3u8 = false);

// The record files, written straight to their names in `dest_dir`.
void write_playlist(const std::filesystem::path& dest_dir, const std::vector<GotPair>& got);
void write_credits(const std::filesystem::path& dest_dir, const std::vector<GotPair>& got);
// playlist.m3u8, the same order for other players: extended M3U in UTF-8, an
// "#EXTINF:<seconds>,<author> - <title>" line and the file's name per track.
// Tracks whose licence rules out a shop (NC) only with `with_nc`.
void write_m3u8(const std::filesystem::path& dest_dir, const std::vector<GotPair>& got,
                bool with_nc = false);

}  // namespace fendrel::shopmusic
