// The music catalogue search: one preset in, candidate tracks out, from
// Wikimedia Commons, the Internet Archive, Jamendo or Freesound.
//
// Catalogue replies are untidy: numbers come as text and text as numbers,
// a member is a list in one reply and a single text in the next, members are
// missing or null. Everything here reads them through the accessors below,
// which never throw for a missing or odd member; only a list that is neither
// a list, an object nor absent ends the search with an exception.
#include "base/text.h"
#include "collect/detail.h"
#include "shopmusic/detail.h"
#include "shopmusic/shopmusic.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

namespace fendrel::shopmusic {

using collect::detail::make_url;
using collect::detail::member;

namespace {

constexpr long long MAX_SECONDS_DEFAULT = 100'000;
constexpr std::size_t ARCHIVE_POOL = 10;

net::Timeouts waits() {
  return {TIMEOUT, TIMEOUT};
}

bool stop_requested(const StopFn& should_stop) {
  return should_stop && should_stop();
}

void say(const LogFn& log_fn, const std::string& line) {
  if (log_fn) log_fn(line);
}

// A catalogue that did not answer its search; a request cut short by a stop
// is not the catalogue's fault.
void note_unanswered(SearchTrouble* trouble, net::FailureKind kind) {
  if (trouble && kind != net::FailureKind::Stopped) trouble->unanswered = true;
}

// A reply's value as text: text as it is, a number as its digits, a list as
// its entries joined with ", "; null, absent and objects give empty text.
std::string as_text(const Json* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
      return std::to_string(static_cast<long long>(d));
    return v->dump();
  }
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_array()) {
    std::string out;
    for (const Json& e : *v) {
      const std::string t = as_text(&e);
      if (t.empty()) continue;
      if (!out.empty()) out += ", ";
      out += t;
    }
    return out;
  }
  return {};
}

std::string text_at(const Json& v, std::string_view name) {
  return as_text(member(v, name));
}

// The first entry of a list, or the value itself.
const Json* first_of(const Json* v) {
  if (v != nullptr && v->is_array()) return v->empty() ? nullptr : &v->front();
  return v;
}

// The entries at a member that should hold a list. Absent or null is an
// empty list; an object (Commons' older reply format keys pages by id)
// gives its values. Anything else is a shape we cannot read.
std::vector<const Json*> list_at(const Json* v, std::string_view what) {
  std::vector<const Json*> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array() && !v->is_object())
    throw std::runtime_error(fmt::format("{} sent a reply of an unexpected shape", what));
  for (const Json& e : *v) out.push_back(&e);
  return out;
}

// A decimal number (text or number) cut to whole seconds; unreadable gives 0.
long long seconds_of(const Json* v) {
  v = first_of(v);
  if (v == nullptr) return 0;
  if (v->is_number()) return _archive_seconds(v);
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    if (s.find(':') != std::string::npos) return 0;  // a plain decimal only
    return _archive_seconds(s);
  }
  return 0;
}

// A whole number (integer, integral fraction, or digits as text); nullopt
// when the value is there but not a whole number, 0 when absent or null.
std::optional<long long> whole_of(const Json* v) {
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<unsigned long long>();
    return u > 9'000'000'000'000'000'000ULL ? std::nullopt
                                            : std::optional<long long>(static_cast<long long>(u));
  }
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v->is_string()) {
    const std::string t = text::trim(v->get_ref<const std::string&>());
    long long n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// The lower-cased extension of the last segment of a path, with its dot.
std::string extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return text::ascii_lower(last.substr(dot));
}

// A limit the arithmetic below (3 x limit, limit + 8) can hold: any larger
// one already asks for more than a catalogue page gives.
long long capped(long long limit) {
  return std::clamp(limit, 0LL, MAX_COUNT);
}

bool within(long long seconds, long long min_seconds, long long max_seconds) {
  return seconds == 0 || (seconds >= min_seconds && seconds <= max_seconds);
}

std::string or_default(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

std::string _pct(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

Json _get_json(net::Session& session, const std::string& url, const net::Headers& headers,
               const StopFn& should_stop) {
  std::string body;
  bool too_large = false;
  const net::StreamResult r = session.stream(
      net::Request{"GET", url, headers, {}, waits()}, [](const net::Head&) { return true; },
      [&](std::string_view chunk) {
        if (stop_requested(should_stop)) return false;
        if (body.size() + chunk.size() > MAX_REPLY_BYTES) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (too_large) throw RequestFailure(net::FailureKind::Other, "the reply was too large");
  if (r.failure) throw RequestFailure(r.failure->kind, r.failure->text);
  // Depth-capped: as_text and every copy of the reply recurse once per level.
  json_io::Parsed read = json_io::parse_outside(body);
  if (!read.ok()) throw RequestFailure(NOT_JSON, "the reply was " + read.error);
  return std::move(read.value);
}

// --- Wikimedia Commons -----------------------------------------------------------------

std::vector<Track> _search_commons(net::Session& session, const std::string& query,
                                   const std::vector<std::string>& allow, long long min_seconds,
                                   long long max_seconds, long long limit, const LogFn& log_fn,
                                   const StopFn& should_stop, const std::string& base) {
  limit = capped(limit);
  using collect::detail::enc;
  const long long rows = std::min(50LL, std::max(3 * limit, 20LL));
  const std::string url = make_url(base, "/w/api.php",
                                   {{"action", "query"},
                                    {"format", "json"},
                                    {"formatversion", "2"},
                                    {"generator", "search"},
                                    {"gsrsearch", enc("filetype:audio " + query)},
                                    {"gsrnamespace", "6"},
                                    {"gsrlimit", std::to_string(rows)},
                                    {"prop", "imageinfo"},
                                    {"iiprop", enc("url|size|mime|extmetadata|metadata")}});
  const Json reply = _get_json(session, url, {}, should_stop);

  std::vector<Track> tracks;
  int licence_skipped = 0;
  for (const Json* page :
       list_at(member(reply, "query") ? member(*member(reply, "query"), "pages") : nullptr,
               "Wikimedia Commons")) {
    if (stop_requested(should_stop)) break;
    const Json* info = first_of(member(*page, "imageinfo"));
    if (info == nullptr || !info->is_object()) continue;
    const std::string mime = text_at(*info, "mime");
    if (!mime.starts_with("audio") && !mime.starts_with("application/ogg")) continue;

    const Json* meta = member(*info, "extmetadata");
    const auto meta_value = [&](std::string_view name) -> std::string {
      const Json* entry = meta ? member(*meta, name) : nullptr;
      return entry ? as_text(member(*entry, "value")) : std::string();
    };
    std::string licence = meta_value("License");
    if (licence.empty()) licence = meta_value("LicenseShortName");
    const std::string code = normalize_license(licence);
    if (!license_ok(code, allow)) {
      ++licence_skipped;
      continue;
    }

    const long long size = whole_of(member(*info, "size")).value_or(0);
    if (size > MAX_BYTES || size < MIN_BYTES) continue;

    long long seconds = 0;
    for (const Json* entry : list_at(member(*info, "metadata"), "Wikimedia Commons")) {
      const std::string name = text::ascii_lower(text_at(*entry, "name"));
      if (name == "length" || name == "playtime" || name == "duration") {
        seconds = seconds_of(member(*entry, "value"));
        break;
      }
    }
    if (!within(seconds, min_seconds, max_seconds)) continue;

    const std::string file_url = text_at(*info, "url");
    const std::string ext = extension_of(file_url.substr(0, file_url.find('?')));
    if (!is_good_ext(ext)) continue;

    const std::string page_title = text_at(*page, "title");
    std::string title = page_title;
    if (title.starts_with("File:")) title.erase(0, 5);
    const std::size_t dot = title.rfind('.');
    if (dot != std::string::npos && is_good_ext(text::ascii_lower(title.substr(dot))))
      title.erase(dot);
    std::string short_name = meta_value("LicenseShortName");
    if (short_name.empty()) short_name = licence;

    tracks.push_back(Track{.key = "commons:" + page_title,
                           .title = _strip_html(title),
                           .author = or_default(_strip_html(meta_value("Artist")), "Unknown"),
                           .license_name = or_default(_strip_html(short_name), code),
                           .license_code = code,
                           .page_url = text_at(*info, "descriptionurl"),
                           .audio_url = file_url,
                           .seconds = seconds,
                           .bytes = size,
                           .ext = ext,
                           .source = "commons"});
  }
  if (licence_skipped > 0)
    say(log_fn, fmt::format("Skipped {} track(s) that did not match this list's licence filter.",
                            licence_skipped));
  return tracks;
}

// --- Internet Archive ------------------------------------------------------------------

namespace {

// One wanted item's metadata, or nothing when a stop came first or the
// request failed in any way; `failed` tells a failure from a stop.
std::optional<Json> fetch_meta(net::Session& session, const std::string& base,
                               const std::string& identifier, const StopFn& should_stop,
                               bool& failed) {
  if (stop_requested(should_stop)) return std::nullopt;
  try {
    Json meta = _get_json(session, base + "/metadata/" + _pct(identifier), {}, should_stop);
    failed = !meta.is_object();
    if (failed) return std::nullopt;
    if (!member(meta, "files")) meta["files"] = Json::array();
    return meta;
  } catch (const RequestFailure& failure) {
    failed = failure.kind() != net::FailureKind::Stopped;
    return std::nullopt;
  }
}

struct Wanted {
  const Json* doc;
  std::string identifier;
  std::string code;
};

// Fetches every wanted item's metadata on a pool of threads and hands the
// results over in the order of `wanted`, calling `taken` on this thread
// after each, and counting in `failures` the items whose request failed.
// The pool is closed when this returns.
std::vector<std::optional<Json>> fetch_all(net::Session& session, const std::string& base,
                                           const std::vector<Wanted>& wanted,
                                           const StopFn& should_stop,
                                           const std::function<void(std::size_t)>& taken,
                                           int& failures) {
  const std::size_t n = wanted.size();
  std::vector<std::optional<Json>> results(n);
  std::vector<bool> done(n, false);
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<std::size_t> next{0};
  std::exception_ptr error;

  {
    // Declared after the state they use, so they are joined before it goes.
    std::vector<std::jthread> pool;
    for (std::size_t t = 0; t < std::min(ARCHIVE_POOL, n); ++t) {
      pool.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) {
          std::optional<Json> meta;
          bool failed = false;
          try {
            meta = fetch_meta(session, base, wanted[i].identifier, should_stop, failed);
          } catch (...) {
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
          }
          {
            std::lock_guard lock(mutex);
            results[i] = std::move(meta);
            done[i] = true;
            if (failed) ++failures;
          }
          ready.notify_all();
        }
      });
    }
    for (std::size_t i = 0; i < n; ++i) {
      {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return done[i]; });
      }
      taken(i + 1);
    }
  }
  if (error) std::rethrow_exception(error);
  return results;
}

}  // namespace

std::vector<Track> _search_archive(net::Session& session, const std::string& query,
                                   const std::vector<std::string>& allow, long long min_seconds,
                                   long long max_seconds, long long limit, const LogFn& log_fn,
                                   const StopFn& should_stop, const std::string& base,
                                   SearchTrouble* trouble) {
  limit = capped(limit);
  const long long rows = std::min(60LL, std::max(3 * limit, 20LL));
  const std::string url = make_url(base, "/advancedsearch.php",
                                   {{"q", collect::detail::enc(query)},
                                    {"rows", std::to_string(rows)},
                                    {"page", "1"},
                                    {"output", "json"}}) +
                          "&fl[]=identifier&fl[]=title&fl[]=creator&fl[]=licenseurl";
  Json reply;
  try {
    reply = _get_json(session, url, {}, should_stop);
  } catch (const RequestFailure& failure) {
    if (failure.kind() != NOT_JSON) throw;
    note_unanswered(trouble, failure.kind());
    say(log_fn, "Internet Archive did not answer with a list. Try again later.");
    return {};
  }

  std::vector<Wanted> wanted;
  int licence_skipped = 0;
  const Json* response = member(reply, "response");
  for (const Json* doc :
       list_at(response ? member(*response, "docs") : nullptr, "The Internet Archive")) {
    const std::string identifier = as_text(first_of(member(*doc, "identifier")));
    if (identifier.empty()) continue;
    const std::string code = normalize_license(text_at(*doc, "licenseurl"));
    if (!license_ok(code, allow)) {
      ++licence_skipped;
      continue;
    }
    wanted.push_back({doc, identifier, code});
    if (static_cast<long long>(wanted.size()) >= limit + 8) break;
  }

  std::vector<Track> tracks;
  if (!wanted.empty()) {
    say(log_fn, fmt::format("Checking {} item(s) on the Internet Archive...", wanted.size()));
    int failures = 0;
    const auto metas = fetch_all(
        session, base, wanted, should_stop,
        [&](std::size_t taken) {
          if (taken % 8 == 0) say(log_fn, fmt::format("  ...{} of {}", taken, wanted.size()));
        },
        failures);
    if (trouble) {
      trouble->checked += static_cast<int>(wanted.size());
      trouble->unchecked += failures;
    }

    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (static_cast<long long>(tracks.size()) >= 2 * limit) break;
      if (!metas[i]) continue;
      const Json* best = nullptr;
      std::string best_name, best_ext;
      std::pair<int, long long> best_rank{};
      long long best_seconds = 0;
      for (const Json* file : list_at(member(*metas[i], "files"), "The Internet Archive")) {
        const std::string name = text_at(*file, "name");
        const std::string ext = extension_of(name);
        if (!is_good_ext(ext)) continue;
        const std::optional<long long> size = whole_of(member(*file, "size"));
        if (!size || *size < MIN_BYTES || *size > MAX_BYTES) continue;
        const long long seconds = _archive_seconds(first_of(member(*file, "length")));
        if (!within(seconds, min_seconds, max_seconds)) continue;
        const std::pair<int, long long> rank{ext_rank(ext), *size};
        if (best == nullptr || rank < best_rank) {
          best = file;
          best_name = name;
          best_ext = ext;
          best_rank = rank;
          best_seconds = seconds;
        }
      }
      if (best == nullptr) continue;

      const Json& doc = *wanted[i].doc;
      const std::string& id = wanted[i].identifier;
      std::string title = as_text(first_of(member(doc, "title")));
      if (title.empty()) title = id;
      std::string author;
      if (const Json* creator = member(doc, "creator"); creator && creator->is_array()) {
        for (std::size_t k = 0; k < creator->size() && k < 3; ++k) {
          if (k > 0) author += ", ";
          author += as_text(&(*creator)[k]);
        }
      } else {
        author = as_text(creator);
      }
      tracks.push_back(Track{.key = fmt::format("archive:{}/{}", id, best_name),
                             .title = _strip_html(title),
                             .author = or_default(_strip_html(author), "Unknown"),
                             .license_name = or_default(text_at(doc, "licenseurl"), wanted[i].code),
                             .license_code = wanted[i].code,
                             .page_url = base + "/details/" + id,
                             .audio_url = base + "/download/" + _pct(id) + "/" + _pct(best_name),
                             .seconds = best_seconds,
                             .bytes = best_rank.second,
                             .ext = best_ext,
                             .source = "archive"});
    }
  }
  if (licence_skipped > 0)
    say(log_fn, fmt::format("Skipped {} item(s) that did not match this list's licence filter.",
                            licence_skipped));
  return tracks;
}

// --- Jamendo ---------------------------------------------------------------------------

std::vector<Track> _search_jamendo(net::Session& session, const std::string& query,
                                   const std::vector<std::string>& allow, long long min_seconds,
                                   long long max_seconds, long long limit, const LogFn& log_fn,
                                   const StopFn& should_stop, const std::string& key,
                                   const std::string& base, SearchTrouble* trouble) {
  limit = capped(limit);
  if (key.empty()) {
    say(log_fn, "Jamendo: add your client id in Settings first.");
    return {};
  }
  const long long rows = std::min(std::max(2 * limit, 20LL), 200LL);
  const std::string url = make_url(base, "/v3.0/tracks/",
                                   {{"client_id", _pct(key)},
                                    {"format", "json"},
                                    {"limit", std::to_string(rows)},
                                    {"search", _pct(query)},
                                    {"include", "musicinfo+licenses"},
                                    {"audioformat", "mp32"}});
  Json reply;
  try {
    reply = _get_json(session, url, {}, should_stop);
  } catch (const RequestFailure& failure) {
    note_unanswered(trouble, failure.kind());
    say(log_fn, fmt::format("Jamendo did not answer ({}).", failure.what()));
    return {};
  }

  std::vector<Track> tracks;
  int licence_skipped = 0;
  for (const Json* result : list_at(member(reply, "results"), "Jamendo")) {
    if (stop_requested(should_stop) || static_cast<long long>(tracks.size()) >= 2 * limit) break;
    const std::string id = as_text(member(*result, "id"));
    const std::string audio = text_at(*result, "audio");
    if (id.empty() || audio.empty()) continue;
    const std::string licence = text_at(*result, "license_ccurl");
    const std::string code = normalize_license(licence);
    if (!license_ok(code, allow)) {
      ++licence_skipped;
      continue;
    }
    const long long seconds = seconds_of(member(*result, "duration"));
    if (!within(seconds, min_seconds, max_seconds)) continue;
    tracks.push_back(
        Track{.key = "jamendo:" + id,
              .title = or_default(_strip_html(text_at(*result, "name")), id),
              .author = or_default(_strip_html(text_at(*result, "artist_name")), "Unknown"),
              .license_name = or_default(licence, "Jamendo (Creative Commons)"),
              .license_code = code,
              .page_url = text_at(*result, "shareurl"),
              .audio_url = audio,
              .seconds = seconds,
              .bytes = 0,
              .ext = ".mp3",
              .source = "jamendo"});
  }
  if (licence_skipped > 0)
    say(log_fn, fmt::format("Skipped {} track(s) that did not match this list's licence filter.",
                            licence_skipped));
  return tracks;
}

// --- Freesound -------------------------------------------------------------------------

std::vector<Track> _search_freesound(net::Session& session, const std::string& query,
                                     const std::vector<std::string>& allow, long long min_seconds,
                                     long long max_seconds, long long limit, const LogFn& log_fn,
                                     const StopFn& should_stop, const std::string& key,
                                     const std::string& base, SearchTrouble* trouble) {
  limit = capped(limit);
  if (key.empty()) {
    say(log_fn, "Freesound: add your API key in Settings first.");
    return {};
  }
  const long long rows = std::min(std::max(2 * limit, 20LL), 150LL);
  const std::string filter = fmt::format("duration:[{}%20TO%20{}]", std::max(0LL, min_seconds),
                                         std::max(1LL, max_seconds));
  const std::string url =
      make_url(base, "/apiv2/search/text/",
               {{"query", _pct(query)},
                {"page_size", std::to_string(rows)},
                {"filter", filter},
                {"fields", "id,name,previews,url,license,username,duration,filesize"}});
  Json reply;
  try {
    reply = _get_json(session, url, {{"Authorization", "Token " + key}}, should_stop);
  } catch (const RequestFailure& failure) {
    note_unanswered(trouble, failure.kind());
    say(log_fn, fmt::format("Freesound did not answer ({}).", failure.what()));
    return {};
  }

  std::vector<Track> tracks;
  int licence_skipped = 0;
  for (const Json* result : list_at(member(reply, "results"), "Freesound")) {
    if (stop_requested(should_stop) || static_cast<long long>(tracks.size()) >= 2 * limit) break;
    const std::string id = as_text(member(*result, "id"));
    const Json* previews = member(*result, "previews");
    std::string audio = previews ? text_at(*previews, "preview-hq-mp3") : std::string();
    if (audio.empty() && previews) audio = text_at(*previews, "preview-lq-mp3");
    if (id.empty() || audio.empty()) continue;
    const std::string licence = text_at(*result, "license");
    const std::string code = normalize_license(licence);
    if (!license_ok(code, allow)) {
      ++licence_skipped;
      continue;
    }
    tracks.push_back(
        Track{.key = "freesound:" + id,
              .title = or_default(_strip_html(text_at(*result, "name")), id),
              .author = or_default(_strip_html(text_at(*result, "username")), "Unknown"),
              .license_name = or_default(licence, "Freesound"),
              .license_code = code,
              .page_url = text_at(*result, "url"),
              .audio_url = audio,
              .seconds = seconds_of(member(*result, "duration")),
              .bytes = 0,
              .ext = ".mp3",
              .source = "freesound"});
  }
  if (licence_skipped > 0)
    say(log_fn, fmt::format("Skipped {} sound(s) that did not match this list's licence filter.",
                            licence_skipped));
  return tracks;
}

// --- search ----------------------------------------------------------------------------

std::vector<Track> search(const Preset& preset,
                          const std::optional<std::vector<std::string>>& license_allow,
                          std::optional<long long> limit, const LogFn& log_fn,
                          const StopFn& should_stop, const Keys& keys, const Endpoints& endpoints,
                          SearchTrouble* trouble) {
  const std::string& source = preset.source;
  if (std::find(SOURCES.begin(), SOURCES.end(), source) == SOURCES.end()) {
    say(log_fn, fmt::format("Unknown source '{}' - update the program.", source));
    return {};
  }

  std::vector<std::string> allow;
  if (preset.license)
    for (const std::string& code : *preset.license)
      if (!code.empty()) allow.push_back(code);
  if (allow.empty() && license_allow) allow = *license_allow;

  // A negative count is as meaningless as none.
  long long n = 20;
  if (limit && *limit > 0)
    n = *limit;
  else if (preset.count > 0)
    n = preset.count;
  n = capped(n);
  const long long min_seconds = preset.min_seconds != 0 ? preset.min_seconds : 0;
  const long long max_seconds = preset.max_seconds != 0 ? preset.max_seconds : MAX_SECONDS_DEFAULT;

  net::Session session = _session(should_stop);
  std::string key;
  for (const auto& [needs, entry] : NEEDS_KEY) {
    if (needs != source) continue;
    for (const auto& [name, value] : keys)
      if (name == entry) key = text::trim(value);
  }

  std::vector<Track> found;
  try {
    if (source == "commons")
      found = _search_commons(session, preset.query, allow, min_seconds, max_seconds, n, log_fn,
                              should_stop, endpoints.commons);
    else if (source == "archive")
      found = _search_archive(session, preset.query, allow, min_seconds, max_seconds, n, log_fn,
                              should_stop, endpoints.archive, trouble);
    else if (source == "jamendo")
      found = _search_jamendo(session, preset.query, allow, min_seconds, max_seconds, n, log_fn,
                              should_stop, key, endpoints.jamendo, trouble);
    else
      found = _search_freesound(session, preset.query, allow, min_seconds, max_seconds, n, log_fn,
                                should_stop, key, endpoints.freesound, trouble);
  } catch (const RequestFailure& failure) {
    // A stop that cut a request short is no trouble to report.
    note_unanswered(trouble, failure.kind());
    if (failure.kind() != net::FailureKind::Stopped)
      say(log_fn, fmt::format("Could not reach {}: {}", source, failure.what()));
    return {};
  }

  std::set<std::string> seen;
  std::vector<Track> tracks;
  for (Track& t : found) {
    if (!seen.insert(t.key.value_or("")).second) continue;
    tracks.push_back(std::move(t));
    if (static_cast<long long>(tracks.size()) >= 2 * n) break;
  }
  return tracks;
}

}  // namespace fendrel::shopmusic
