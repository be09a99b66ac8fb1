// The run itself: folders, manifest record, the order of the kinds, progress
// and the result. Searches and downloads live in transfer.cpp, the sources in
// sources_media.cpp and sources_audio.cpp.
#include "collect/collector.h"

#include "base/json_io.h"
#include "base/text.h"
#include "collect/detail.h"
#include "config/version.h"
#include "license/credits.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace fendrel::collect {

namespace fs = std::filesystem;
using text::path_utf8;

const std::map<std::string, std::string, std::less<>> KIND_LABELS{
    {"photos", "photos"},     {"videos", "videos"}, {"icons", "icons"},      {"music", "music"},
    {"sfx", "sound effects"}, {"fonts", "fonts"},   {"templates", "frames"},
};

FontFiles font_files(const Endpoints& e) {
  auto at = [](const std::string& base, std::string_view path) {
    return detail::make_url(base, path, {});
  };
  return {
      {"Inter-Regular.ttf", at(e.fontsource, "/fontsource/fonts/inter@5.2.5/latin-400-normal.ttf")},
      {"Inter-Bold.ttf", at(e.fontsource, "/fontsource/fonts/inter@5.2.5/latin-700-normal.ttf")},
      {"Montserrat-Regular.ttf", at(e.montserrat, "/fonts/ttf/Montserrat-Regular.ttf")},
      {"Montserrat-Bold.ttf", at(e.montserrat, "/fonts/ttf/Montserrat-Bold.ttf")},
      {"OpenSans-Regular.ttf", at(e.opensans, "/fonts/ttf/OpenSans-Regular.ttf")},
  };
}

// Built during static initialisation from the default Endpoints. plan_total uses only its size,
// which is the same for every Endpoints value because font_files always returns the same five
// names.
const FontFiles FONT_FILES = font_files(Endpoints{});

// --- Result -----------------------------------------------------------------

namespace {

// A linear search over a vector keeps the kinds in first-added order, which a map would lose. A
// repeated kind is summed into its existing row.
void add_to(std::vector<std::pair<std::string, long long>>& totals, const std::string& kind,
            long long n) {
  for (auto& [k, v] : totals) {
    if (k == kind) {
      v += n;
      return;
    }
  }
  totals.emplace_back(kind, n);
}

// The operating system's description of a failed file-system step.
std::string os_description(const std::exception& e) {
  // For a system_error the code's own message is used, because what() may also carry the failed
  // call's name and its paths.
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
  return e.what();
}

}  // namespace

// Both lists get a row even when the number is 0, so got and asked name the same kinds in the same
// order.
void Result::add(const std::string& kind, long long got_n, long long asked_n) {
  add_to(got, kind, got_n);
  add_to(asked, kind, asked_n);
}

long long Result::downloaded() const {
  long long sum = 0;
  for (const auto& [kind, n] : got) sum += n;
  return sum;
}

std::string Result::summary() const {
  std::string line;
  for (const auto& [kind, n] : got) {
    // Kinds that brought nothing are left out. With photos 3, sfx 2 and skipped 1 the line reads
    // "photos 3, sound effects 2 (1 already there)".
    if (n <= 0) continue;
    const auto label = KIND_LABELS.find(kind);
    if (!line.empty()) line += ", ";
    line += fmt::format("{} {}", label == KIND_LABELS.end() ? kind : label->second, n);
  }
  if (line.empty()) line = "nothing new";
  if (skipped > 0) line += fmt::format(" ({} already there)", skipped);
  if (failed > 0) line += fmt::format(" - {} could not be downloaded", failed);
  if (stopped) line += " - stopped";
  return line;
}

// --- Unit helpers -------------------------------------------------------------

std::string topic_slug(std::string_view raw) {
  std::string s = text::trim(raw);
  s = text::strip_unsafe_filename_chars(s);
  s = text::collapse_spaces(s, "-");
  std::string single;
  single.reserve(s.size());
  // Runs of hyphens shrink to one, whether typed or made from blanks: "my---topic." becomes
  // "my-topic.", and the edge trim below then drops the dot.
  for (char c : s) {
    if (c == '-' && !single.empty() && single.back() == '-') continue;
    single += c;
  }
  // Dots are trimmed as well as hyphens, so a topic of ".." ends up empty and takes the fallback
  // name "topic" instead of pointing at the parent folder.
  const auto edge = [](char c) { return c == '-' || c == '.'; };
  std::size_t b = 0;
  std::size_t e = single.size();
  while (b < e && edge(single[b])) ++b;
  while (e > b && edge(single[e - 1])) --e;
  s = text::left_chars(std::string_view(single).substr(b, e - b), 80);
  return s.empty() ? "topic" : s;
}

// --- Collector --------------------------------------------------------------------

Collector::Collector(const Keys& keys, LogFn log_fn, ProgressFn progress_fn, StopFn should_stop,
                     Options options)
    : log_fn_(std::move(log_fn)),
      progress_fn_(std::move(progress_fn)),
      should_stop_(std::move(should_stop)),
      options_(std::move(options)) {
  // Values are trimmed on the way in, so a key of blanks reads as empty, just like a missing one
  // in key(). When a name occurs twice, the later value wins.
  for (const auto& [name, value] : keys) keys_[name] = text::trim(value);
}

std::string Collector::key(std::string_view name) const {
  const auto it = keys_.find(name);
  return it == keys_.end() ? std::string() : it->second;
}

void Collector::log(const std::string& line) const {
  if (log_fn_) log_fn_(line);
}

bool Collector::stop() const {
  return should_stop_ && should_stop_();
}

// Icons count twice, since run() also fetches up to six frames when icons are wanted. Photos 10
// and icons 8 with fonts give 10 + 8 + 6 + 5 = 29.
int Collector::plan_total(const Counts& counts, bool want_fonts) {
  const auto count = [&](const char* name) {
    const auto it = counts.find(name);
    return it == counts.end() ? 0LL : it->second;
  };
  long long total = 0;
  for (const char* name : {"photos", "videos", "icons", "music", "sfx"}) total += count(name);
  total += std::min(6LL, count("icons"));
  if (want_fonts) total += static_cast<long long>(FONT_FILES.size());
  // The floor of 1 keeps the total usable as a divisor when nothing is asked for; the ceiling
  // makes the narrowing to int lossless.
  return static_cast<int>(std::clamp(total, 1LL, static_cast<long long>(INT_MAX)));
}

long long Collector::_clamp(long long value, long long cap) {
  // With the default cap, -3 becomes 0 and 55 becomes 40.
  return std::clamp(value, 0LL, cap);
}

void Collector::_tick(const std::string& label) {
  ++done_;
  // The plan is an estimate, so done_ may pass total_; the reported value is held at the total so
  // that progress never exceeds it.
  if (progress_fn_) progress_fn_(std::min(done_, total_), total_, label);
}

void Collector::_add_item(Manifest& manifest, const fs::path& rel, const std::string& source,
                          const std::string& url, const std::string& author,
                          const std::string& license_name) {
  std::string file = path_utf8(rel);
  // Forward slashes on every platform, and before the lookup: the index compares exact text, so
  // another separator would let the same file in twice.
  std::replace(file.begin(), file.end(), '\\', '/');
  if (manifest.has_file(file)) return;
  Json entry = Json::object();
  entry["file"] = file;
  entry["source"] = source;
  entry["source_url"] = url;
  entry["author"] = author;
  entry["license"] = license_name;
  entry["downloaded_at"] = utc_now();
  manifest.add_entry(std::move(entry));
}

void Collector::_load_manifest(const fs::path& topic, Manifest& manifest) {
  const fs::path file = topic / "manifest.json";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  std::string bytes;
  try {
    bytes = json_io::read_file(file);
  } catch (const std::system_error&) {
    return;  // unreadable: start afresh, the write replaces it
  }
  // carry_over expects text without a byte-order mark, so it is removed before both checks.
  const std::string_view body = json_io::strip_bom(bytes);
  // These two would lose what the user keeps there if we replaced the file.
  if (!text::is_valid_utf8(body)) {
    throw std::runtime_error("manifest.json is not UTF-8 text; it was left as it is.");
  }
  switch (manifest.carry_over(body)) {
    case Manifest::Read::Ok:
      return;
    case Manifest::Read::NotObject:
      throw std::runtime_error("manifest.json does not hold a JSON object; it was left as it is.");
    case Manifest::Read::NotJson:
      break;
  }
  // A syntax error, most likely from a hand edit: the user's earlier records
  // stay in a copy beside the new file, and the user is told where.
  fs::path kept = file;
  kept += ".broken";
  ec.clear();
  // Only one kept copy exists at a time, so an older one makes way. An error in any step skips the
  // rename and leads to the throw below, with manifest.json still in place.
  if (fs::exists(kept, ec)) fs::remove(kept, ec);
  if (!ec) fs::rename(file, kept, ec);
  if (ec) {
    throw std::runtime_error(
        "manifest.json is not valid JSON and could not be kept aside; it was left as it is.");
  }
  log("manifest.json was not valid JSON. It was kept as manifest.json.broken and a new one was "
      "started.");
}

void Collector::_write_manifest(const fs::path& topic, Manifest& manifest) {
  json_io::replace_file(topic / "manifest.json", manifest.text());
}

// The credits are built from the manifest.json on disk, so call this after _write_manifest;
// otherwise the files of this run are missing from them.
void Collector::_write_credits(const fs::path& topic) {
  try {
    result.caution = license::promotion_caution(license::write_credits(topic));
  } catch (const std::exception& e) {
    log(fmt::format("Could not write the credits: {}", os_description(e)));
  }
}

Result Collector::run(const fs::path& assets_root, const std::string& topic,
                      const std::string& query, const Counts& counts, bool want_fonts) {
  result = Result{};
  done_ = 0;
  total_ = 0;

  const std::string slug = topic_slug(topic);
  std::string q = text::trim(query);
  // The fallback is the topic as typed, not the slug, so the services get words with blanks rather
  // than hyphens.
  if (q.empty()) q = text::trim(topic);
  const fs::path topic_dir = assets_root / text::utf8_path(slug);
  result.topic_path = topic_dir;

  std::error_code ec;
  for (std::string_view dir : TOPIC_DIRS) {
    const fs::path sub = topic_dir / text::utf8_path(dir);
    fs::create_directories(sub, ec);
    // A plain file may already sit at this path, so the result is checked as well. The last !ec
    // keeps a real error from is_directory from being overwritten.
    if (!ec && !fs::is_directory(sub, ec) && !ec)
      ec = std::make_error_code(std::errc::not_a_directory);
    // Leaving at once preserves the error; the next round's calls would reset ec.
    if (ec) break;
  }
  if (ec) {
    log(fmt::format("Could not create the folders: {}", ec.message()));
    result.failed += 1;
    result.failures.emplace_back(path_utf8(fs::path(topic_dir).make_preferred()), ec.message());
    return result;
  }
  log(fmt::format("Folder: {}", path_utf8(fs::path(topic_dir).make_preferred())));

  Manifest manifest;
  manifest.doc["topic"] = slug;
  manifest.doc["query"] = q;
  manifest.doc["created_at"] = utc_now();
  manifest.doc["items"] = Json::array();
  _load_manifest(topic_dir, manifest);
  // Taken after loading, so that the error path below can tell this run's entries from the carried
  // ones.
  const std::size_t items_before = manifest.size();

  done_ = 0;
  total_ = plan_total(counts, want_fonts);

  {
    net::SessionOptions session_options = options_.session;
    // Headers supplied in the options replace the program's own as a whole; the two sets are not
    // merged.
    if (session_options.default_headers.empty()) {
      session_options.default_headers = version::HTTP_HEADERS;
    }
    // A stop must end a stalled transfer too, not wait for its next bytes.
    session_options.should_stop = [this] { return stop(); };
    net::Session session(std::move(session_options));
    try {
      const auto count = [&](const char* name) {
        const auto it = counts.find(name);
        return _clamp(it == counts.end() ? 0 : it->second);
      };
      const long long n_photo = count("photos");
      const long long n_video = count("videos");
      const long long n_icon = count("icons");
      const long long n_music = count("music");
      const long long n_sfx = count("sfx");

      if (n_photo > 0) _photos(session, topic_dir, q, n_photo, manifest);
      // Once a stop is requested the remaining kinds are skipped, but control still reaches the
      // saving steps below, so finished downloads are recorded.
      if (n_video > 0 && !stop()) _videos(session, topic_dir, q, n_video, manifest);
      if (n_icon > 0 && !stop()) _icons(session, topic_dir, q, n_icon, manifest);
      if (n_music > 0 && !stop()) _music(session, topic_dir, q, n_music, manifest);
      if (n_sfx > 0 && !stop()) _sfx(session, topic_dir, q, n_sfx, manifest);
      if (want_fonts && !stop()) _fonts(session, topic_dir, manifest);
      // Uses the same limit of six as plan_total; change both together or the progress total
      // drifts.
      if (n_icon > 0 && !stop()) _templates(session, topic_dir, q, std::min(6LL, n_icon), manifest);
    } catch (...) {
      // An unexpected error ends the run; still record what it downloaded, or
      // later runs would count those files as already there and never list them.
      if (manifest.size() > items_before) {
        manifest.doc["updated_at"] = utc_now();
        // A failed save is caught here so that it cannot take the place of the original error,
        // which is rethrown at the end.
        try {
          _write_manifest(topic_dir, manifest);
          result.total_items = static_cast<long long>(manifest.size());
        } catch (const std::exception& e) {
          log(fmt::format("Could not save manifest.json: {}", os_description(e)));
        }
      }
      _write_credits(topic_dir);
      throw;
    }

    // Asked once more here, so a stop that arrives during the last kind also marks the result.
    if (stop()) result.stopped = true;
    manifest.doc["updated_at"] = utc_now();
    try {
      _write_manifest(topic_dir, manifest);
    } catch (const std::exception& e) {
      log(fmt::format("Could not save manifest.json: {}", os_description(e)));
    }
    result.total_items = static_cast<long long>(manifest.size());
    _write_credits(topic_dir);
  }

  // Closes the progress at its full total, even when a stop or fewer attempts left done_ below it.
  if (progress_fn_) progress_fn_(total_, total_, std::string());
  return result;
}

}  // namespace fendrel::collect
