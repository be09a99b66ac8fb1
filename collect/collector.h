// The topic collection engine: turns a topic, search words and counts into
// files in the topic's folder tree plus its manifest.json.
//
// Plain C++, no window code. It reports only through the callback trio
// (log_fn: a line for the user; progress_fn: done, total, label; should_stop),
// all called on the thread that calls run(). Trouble with a service never
// throws: it is logged, failed downloads are counted. Local file-system errors
// and an unusable manifest.json (not UTF-8, or JSON that is not an object)
// leave run() as exceptions; `result` then holds what was done so far, and
// whatever was downloaded before such an error is still written to
// manifest.json (best effort) so that no file goes unrecorded.
//
// Thread contract: one engine, one run at a time, on one thread. The engine
// starts no threads and holds no locks.
#pragma once

#include "base/json_io.h"
#include "base/time_stamp.h"
#include "net/http.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fendrel::collect {

using Keys = std::vector<std::pair<std::string, std::string>>;  // service -> key
using Counts = std::map<std::string, long long>;                // photos, videos, icons, music, sfx
using LogFn = std::function<void(const std::string&)>;
using ProgressFn = std::function<void(int done, int total, const std::string& label)>;
using StopFn = std::function<bool()>;
using Json = json_io::Json;

// The sub-folders of every topic folder, created in this order.
inline constexpr std::array<std::string_view, 6> TOPIC_DIRS{"backgrounds", "templates", "icons",
                                                            "fonts",       "music",     "sfx"};
inline constexpr long long COUNT_CAP = 40;
inline constexpr long long MAX_BYTES_IMAGE = 26'214'400;  // photos, icons, frames
inline constexpr long long MAX_BYTES_VIDEO = 83'886'080;
inline constexpr long long MAX_BYTES_AUDIO = 20'971'520;  // music and sound effects
inline constexpr long long MAX_BYTES_FONT = 8'388'608;
// Below this many bytes a body is not a file.
inline constexpr long long MIN_FILE_BYTES = 32;
// Downloads stored in Result::failures; `failed` counts on.
inline constexpr std::size_t MAX_STORED_FAILURES = 50;

// The words of the summary line; a kind it lacks is shown by its key.
extern const std::map<std::string, std::string, std::less<>> KIND_LABELS;

// Scheme and host of every outside service; tests point them at loopback.
struct Endpoints {
  std::string pexels = "https://api.pexels.com";
  std::string pixabay = "https://pixabay.com";
  std::string unsplash = "https://api.unsplash.com";
  std::string jamendo = "https://api.jamendo.com";
  std::string freesound = "https://freesound.org";
  std::string fontsource = "https://cdn.jsdelivr.net";
  std::string montserrat = "https://raw.githubusercontent.com/JulietaUla/Montserrat/master";
  std::string opensans = "https://raw.githubusercontent.com/googlefonts/opensans/main";
  // Where each key may go beyond its search: the service's own registrable
  // domain and its sub-domains, over https. Replies point downloads at other
  // companies' hosts too (Pexels videos at a video platform's player host),
  // and a key must never reach those.
  std::string pexels_domain = "pexels.com";
  std::string unsplash_domain = "unsplash.com";
  std::string freesound_domain = "freesound.org";
};

// The fixed font set: (file name, download address), in this order.
using FontFiles = std::vector<std::pair<std::string, std::string>>;
FontFiles font_files(const Endpoints& endpoints);
// The font set on the real hosts.
extern const FontFiles FONT_FILES;

// How long a request may wait to connect and between parts of its reply.
struct Waits {
  net::Timeouts search{std::chrono::seconds(30), std::chrono::seconds(30)};
  net::Timeouts download{std::chrono::seconds(60), std::chrono::seconds(60)};
  net::Timeouts download_location{std::chrono::seconds(20), std::chrono::seconds(20)};  // Unsplash
};

struct Options {
  Endpoints endpoints;
  std::chrono::milliseconds pause{350};  // before every download request
  net::SessionOptions session;           // defaults: the program's User-Agent
  Waits waits;                           // tests shorten them; the program keeps these
};

struct Result {
  std::vector<std::pair<std::string, long long>> got;    // kind -> files, first-added order
  std::vector<std::pair<std::string, long long>> asked;  // kind -> files asked for
  long long failed = 0;
  std::vector<std::pair<std::string, std::string>>
      failures;  // (what, why), at most 50 from downloads
  long long skipped = 0;
  bool stopped = false;
  std::optional<std::filesystem::path> topic_path;
  long long total_items = 0;
  // Not part of the summary line: the caution for the topic's files that may
  // not promote a business (license::promotion_caution), empty when none.
  std::string caution;

  void add(const std::string& kind, long long got_n, long long asked_n);
  long long downloaded() const;
  std::string summary() const;
};

// The folder name of a topic.
std::string topic_slug(std::string_view raw);
// Now, as "%Y-%m-%dT%H:%M:%SZ".
using time_stamp::utc_now;

// The manifest record of one run. Entries carried over from an earlier
// manifest.json are kept as the text they will be written back as, so a large
// manifest is neither built into objects nor serialised again; this run's new
// entries are JSON. An index of every entry's `file` answers the duplicate
// check without walking the list.
class Manifest {
 public:
  // topic, query, created_at, items (this run's new entries only), updated_at
  Json doc = Json::object();

  enum class Read { Ok, NotJson, NotObject };
  // Takes the entries of an earlier manifest text (valid UTF-8, no byte-order
  // mark) when it is a JSON object whose `items` is an array. NotJson and
  // NotObject change nothing.
  Read carry_over(std::string_view text);
  // Earlier entries given as JSON values.
  void set_items(const Json& items);

  bool has_file(const std::string& file) const { return files_.count(file) != 0; }
  void add_entry(Json entry);  // a new entry; its `file` joins the index
  std::size_t size() const;
  // Every entry, earlier ones first. Builds them all: for tests and checks.
  Json items() const;
  // The text of manifest.json: two blanks per level, "[]" for no entries,
  // non-ASCII as it is, a final line end, the platform's line ends.
  std::string text() const;

 private:
  // The earlier entries as written, nested lines indented for "items" and
  // joined by ",\n    ": one text, appended whole when saving.
  std::string carried_;
  std::size_t carried_count_ = 0;
  std::unordered_set<std::string> files_;
};

class Collector {
 public:
  Collector(const Keys& keys, LogFn log_fn = {}, ProgressFn progress_fn = {},
            StopFn should_stop = {}, Options options = {});

  std::string key(std::string_view name) const;
  static int plan_total(const Counts& counts, bool want_fonts);

  Result run(const std::filesystem::path& assets_root, const std::string& topic,
             const std::string& query, const Counts& counts, bool want_fonts = true);

  // The current or latest run's result; readable after run() threw.
  Result result;

  // --- The engine's own operations. Public only so that tests can drive one
  // step at a time; nothing outside collect/ and its tests calls them.

  enum class Outcome { New, Exists, Fail };  // of one guarded transfer

  // Progress of one download attempt.
  void _tick(const std::string& label);
  static long long _clamp(long long value, long long cap = COUNT_CAP);
  // Records a newly downloaded file unless the record already has it.
  void _add_item(Manifest& manifest, const std::filesystem::path& rel, const std::string& source,
                 const std::string& url, const std::string& author,
                 const std::string& license_name);

  // A service's list of entries; empty (and a line logged) on any trouble.
  // `reply`, when given, receives the whole parsed reply.
  Json _search(net::Session& session, const std::string& url, const std::string& label,
               const net::Headers& headers, const std::string& list_key, Json* reply = nullptr);
  bool _take(net::Session& session, const std::string& url, const std::filesystem::path& dest,
             const std::filesystem::path& topic, Manifest& manifest, const std::string& source,
             const std::string& page, const std::string& author, const std::string& license_name,
             const net::Headers& headers = {}, long long max_bytes = MAX_BYTES_IMAGE);
  Outcome _save_url(net::Session& session, const std::string& url,
                    const std::filesystem::path& dest, const net::Headers& headers = {},
                    long long max_bytes = MAX_BYTES_IMAGE);
  void _fail(const std::string& what, const std::string& why);

  // The kinds, in the order run() calls them (frames last).
  void _photos(net::Session& session, const std::filesystem::path& topic, const std::string& q,
               long long n, Manifest& manifest);
  void _videos(net::Session& session, const std::filesystem::path& topic, const std::string& q,
               long long n, Manifest& manifest);
  void _icons(net::Session& session, const std::filesystem::path& topic, const std::string& q,
              long long n, Manifest& manifest);
  void _music(net::Session& session, const std::filesystem::path& topic, const std::string& q,
              long long n, Manifest& manifest);
  void _sfx(net::Session& session, const std::filesystem::path& topic, const std::string& q,
            long long n, Manifest& manifest);
  void _fonts(net::Session& session, const std::filesystem::path& topic, Manifest& manifest);
  void _templates(net::Session& session, const std::filesystem::path& topic, const std::string& q,
                  long long n, Manifest& manifest);

  // The sources; each gives the files it got.
  long long _pexels_photos(net::Session& session, const std::filesystem::path& topic,
                           const std::string& q, long long n, Manifest& manifest,
                           const std::string& key);
  long long _pixabay_images(net::Session& session, const std::filesystem::path& topic,
                            const std::string& q, long long n, Manifest& manifest,
                            const std::string& key, const std::string& image_type,
                            std::string_view folder);
  long long _unsplash_photos(net::Session& session, const std::filesystem::path& topic,
                             const std::string& q, long long n, Manifest& manifest,
                             const std::string& key);
  long long _pexels_videos(net::Session& session, const std::filesystem::path& topic,
                           const std::string& q, long long n, Manifest& manifest,
                           const std::string& key);
  long long _pixabay_videos(net::Session& session, const std::filesystem::path& topic,
                            const std::string& q, long long n, Manifest& manifest,
                            const std::string& key);

  // Manifest file handling of run() steps 7 and 14.
  void _load_manifest(const std::filesystem::path& topic, Manifest& manifest);
  void _write_manifest(const std::filesystem::path& topic, Manifest& manifest);
  // CREDITS.txt and CREDITS.html from manifest.json, after every run (also a
  // stopped or failed one); trouble is logged, never raised.
  void _write_credits(const std::filesystem::path& topic);

 private:
  void log(const std::string& line) const;
  bool stop() const;

  std::map<std::string, std::string, std::less<>> keys_;
  LogFn log_fn_;
  ProgressFn progress_fn_;
  StopFn should_stop_;
  Options options_;
  int done_ = 0;
  int total_ = 0;
};

}  // namespace fendrel::collect
