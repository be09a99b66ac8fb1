// The music catalogue search: one preset in, candidate tracks out, from
// Wikimedia Commons, the Internet Archive, Jamendo or Freesound.
//
// Catalogue replies are untidy: numbers come as text and text as numbers,
// a member is a list in one reply and a single text in the next, members are
// missing or null. Everything here reads them through base/json_read and the
// few accessors below, which never throw for a missing or odd member; only a
// list that is neither a list, an object nor absent ends the search with an
// exception.
#include "base/json_read.h"
#include "base/text.h"
#include "net/audio_catalogues.h"
#include "shopmusic/archive_pool.h"
#include "shopmusic/detail.h"
#include "shopmusic/shopmusic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

namespace fendrel::shopmusic {

using json_read::member;
using json_read::text_at;
using text::make_url;

namespace {

// The upper length bound when a preset gives none, a little under 28 hours.
constexpr long long MAX_SECONDS_DEFAULT = 100'000;

net::Timeouts waits() {
  return {TIMEOUT, TIMEOUT};
}

// The callback is optional, and calling an empty std::function throws, so it is tested before the
// call.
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

// The first entry of a list, or the value itself.
const Json* first_of(const Json* v) {
  // An empty list gives nullptr, the same as an absent member, because front() on an empty list is
  // undefined.
  if (v != nullptr && v->is_array()) return v->empty() ? nullptr : &v->front();
  return v;
}

// The entries at a member that should hold a list. Absent or null is an
// empty list; an object (Commons' older reply format keys pages by id)
// gives its values. Anything else is a shape we cannot read.
std::vector<const Json*> list_at(const Json* v, std::string_view what) {
  // The pointers lead into the reply itself, so the reply must outlive the returned vector and
  // stay unchanged meanwhile.
  std::vector<const Json*> out;
  if (v == nullptr || v->is_null()) return out;
  // This is not a RequestFailure, so it passes the catch blocks here and leaves `search` as the
  // exception the window shows.
  if (!v->is_array() && !v->is_object())
    throw std::runtime_error(fmt::format("{} sent a reply of an unexpected shape", what));
  for (const Json& e : *v) out.push_back(&e);
  return out;
}

// A decimal number (text or number) cut to whole seconds; unreadable gives 0.
long long seconds_of(const Json* v) {
  // Some replies wrap the value in a list, in which case the first entry counts.
  v = first_of(v);
  if (v == nullptr) return 0;
  if (v->is_number()) return _archive_seconds(v);
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // "3:25" therefore gives 0, which the callers treat as a length not given rather than as a
    // reason to drop the track.
    if (s.find(':') != std::string::npos) return 0;  // a plain decimal only
    return _archive_seconds(s);
  }
  return 0;
}

// A file size: an integer, an integral fraction, or digits as text; a
// fraction with a part after the point, or a size past 9e18, is no size.
constexpr json_read::Whole SIZE{.min = -9'000'000'000'000'000'000,
                                .max = 9'000'000'000'000'000'000,
                                .fractions = false,
                                .text = true};

// The lower-cased extension of the last segment of a path, with its dot.
std::string extension_of(std::string_view path) {
  // The path is cut at the last slash first, so that a dot in a folder name is not taken for an
  // extension: "/v1.2/tune" gives an empty text, "/v1.2/Tune.MP3" gives ".mp3". Lower case matters
  // because is_good_ext compares exactly.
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

// Both ends are included. A length of 0 means unknown and passes whatever the bounds are, so
// tracks without a stated length stay in the list.
bool within(long long seconds, long long min_seconds, long long max_seconds) {
  return seconds == 0 || (seconds >= min_seconds && seconds <= max_seconds);
}

std::string or_default(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace

// Percent-encodes byte by byte, leaving letters, digits, "_.-~" and the slash as they are, so a
// path keeps its segments. "a b/c" becomes "a%20b/c", and a UTF-8 "é" (bytes C3 A9) becomes
// "%C3%A9".
std::string _pct(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // Where plain char is signed, a byte above 127 would be negative and the shift below would
    // index before the start of HEX.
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

// Fetches a reply into memory and parses it. A failed transfer, an oversized body and a body that
// is not JSON all leave as RequestFailure, told apart by kind and text, so callers need one catch
// for the three.
Json _get_json(net::Session& session, const std::string& url, const net::Headers& headers,
               const StopFn& should_stop) {
  std::string body;
  bool too_large = false;
  const net::StreamResult r = session.stream(
      net::Request{"GET", url, headers, {}, waits()}, [](const net::Head&) { return true; },
      [&](std::string_view chunk) {
        // Asked at each chunk, so a stop takes effect in the middle of a long reply; returning
        // false ends the transfer.
        if (stop_requested(should_stop)) return false;
        // Checked before appending, so the body held in memory does not grow past MAX_REPLY_BYTES.
        if (body.size() + chunk.size() > MAX_REPLY_BYTES) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  // Tested ahead of r.failure, so the user is told about the size whatever the stream reports for
  // a transfer that the chunk handler itself ended.
  if (too_large) throw RequestFailure(net::FailureKind::Other, "the reply was too large");
  if (r.failure) throw RequestFailure(r.failure->kind, r.failure->text);
  // Depth-capped: json_read::text and every copy of the reply recurse once per level.
  json_io::Parsed read = json_io::parse_outside(body);
  // The separate kind lets _search_archive recognise a reply that arrived but was not JSON.
  if (!read.ok()) throw RequestFailure(NOT_JSON, "the reply was " + read.error);
  return std::move(read.value);
}

// --- the frame the routines share -------------------------------------------------

bool LicenceFilter::admits(const std::string& code) {
  // Each refusal is counted here, so a routine should ask once per result; report() then gives the
  // total in one line.
  if (license_ok(code, allow_)) return true;
  ++skipped_;
  return false;
}

void LicenceFilter::report(const LogFn& log_fn, std::string_view things) const {
  if (skipped_ > 0)
    say(log_fn, fmt::format("Skipped {} {} that did not match this list's licence filter.",
                            skipped_, things));
}

// The request step of the Jamendo and Freesound routines. A RequestFailure ends here: it is noted
// in `trouble`, told to the user and turned into nullopt, on which the caller returns an empty
// list without another line. Other exceptions pass through.
std::optional<Json> _ask(net::Session& session, const CatalogueRequest& request,
                         std::string_view name, const std::string& url, const net::Headers& headers,
                         SearchTrouble* trouble) {
  try {
    return _get_json(session, url, headers, request.should_stop);
  } catch (const RequestFailure& failure) {
    note_unanswered(trouble, failure.kind());
    say(request.log_fn, fmt::format("{} did not answer ({}).", name, failure.what()));
    return std::nullopt;
  }
}

// --- Wikimedia Commons -----------------------------------------------------------------

std::vector<Track> _search_commons(net::Session& session, const CatalogueRequest& request,
                                   SearchTrouble* /*trouble*/) {
  // Commons makes one request and gets everything from it. There is no cut at 2 x limit in this
  // routine; `search` makes that cut afterwards.
  const long long limit = capped(request.limit);
  // Asks for more than the limit because the filters below drop many results. Limit 5 gives 20
  // rows, 10 gives 30, and 20 gives 50, where the cap takes over from 60.
  const long long rows = std::min(50LL, std::max(3 * limit, 20LL));
  const std::string url =
      make_url(request.base, "/w/api.php",
               {{"action", "query"},
                {"format", "json"},
                {"formatversion", "2"},
                {"generator", "search"},
                {"gsrsearch", text::form_encode("filetype:audio " + request.query)},
                {"gsrnamespace", "6"},
                {"gsrlimit", std::to_string(rows)},
                {"prop", "imageinfo"},
                {"iiprop", text::form_encode("url|size|mime|extmetadata|metadata")}});
  // A RequestFailure is left to `search`, which notes it and tells the user; that is why this
  // routine does not use its trouble parameter.
  const Json reply = _get_json(session, url, {}, request.should_stop);

  std::vector<Track> tracks;
  LicenceFilter licences(request.allow);
  // The page pointers lead into `reply`. A reply without "query" or "pages" counts as no results,
  // not as an error.
  for (const Json* page :
       list_at(member(reply, "query") ? member(*member(reply, "query"), "pages") : nullptr,
               "Wikimedia Commons")) {
    if (stop_requested(request.should_stop)) break;
    const Json* info = first_of(member(*page, "imageinfo"));
    if (info == nullptr || !info->is_object()) continue;
    const std::string mime = text_at(*info, "mime");
    // Ogg files can carry the general type application/ogg, which also covers video; the extension
    // check further down decides those cases.
    if (!mime.starts_with("audio") && !mime.starts_with("application/ogg")) continue;

    const Json* meta = member(*info, "extmetadata");
    // Each extmetadata entry is an object with its text under "value"; a missing entry or a
    // missing block gives empty text.
    const auto meta_value = [&](std::string_view name) -> std::string {
      const Json* entry = meta ? member(*meta, name) : nullptr;
      return entry ? json_read::text(member(*entry, "value")) : std::string();
    };
    // The short name stands in when the "License" entry is missing, so that the code can still be
    // worked out from it.
    std::string licence = meta_value("License");
    if (licence.empty()) licence = meta_value("LicenseShortName");
    const std::string code = normalize_license(licence);
    if (!licences.admits(code)) continue;

    // A missing or unreadable size becomes 0, falls below MIN_BYTES and drops the file. Commons
    // tracks therefore have a known size, unlike those from Jamendo and Freesound.
    const long long size = json_read::whole(member(*info, "size"), SIZE).value_or(0);
    if (size > MAX_BYTES || size < MIN_BYTES) continue;

    long long seconds = 0;
    // The first entry with one of these names settles the length, even when its value cannot be
    // read. With none of them the length stays 0, unknown, and passes the check below.
    for (const Json* entry : list_at(member(*info, "metadata"), "Wikimedia Commons")) {
      const std::string name = text::ascii_lower(text_at(*entry, "name"));
      if (name == "length" || name == "playtime" || name == "duration") {
        seconds = seconds_of(member(*entry, "value"));
        break;
      }
    }
    if (!within(seconds, request.min_seconds, request.max_seconds)) continue;

    const std::string file_url = text_at(*info, "url");
    // The query part is cut off before looking for the extension: "/x/Tune.OGG?download" gives
    // ".ogg". Without a question mark, find gives npos and substr keeps the whole address.
    const std::string ext = extension_of(file_url.substr(0, file_url.find('?')));
    if (!is_good_ext(ext)) continue;

    const std::string page_title = text_at(*page, "title");
    std::string title = page_title;
    if (title.starts_with("File:")) title.erase(0, 5);
    const std::size_t dot = title.rfind('.');
    // An ending is removed only when it is an audio extension: "File:Suite no.2.ogg" becomes
    // "Suite no.2", and a title that already ends in "no.2" keeps it.
    if (dot != std::string::npos && is_good_ext(text::ascii_lower(title.substr(dot))))
      title.erase(dot);
    // This is the name shown to people. It falls back to the text the code was derived from and,
    // in the track below, to the code itself.
    std::string short_name = meta_value("LicenseShortName");
    if (short_name.empty()) short_name = licence;

    // The key takes the page title as sent, with its "File:" prefix, since the cleaned title could
    // be the same for two files.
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
  licences.report(request.log_fn, "track(s)");
  return tracks;
}

// --- Internet Archive ------------------------------------------------------------------

namespace {

// An Archive search result that passed the licence filter, kept until its file list arrives. `doc`
// points into the search reply held by _search_archive and must not outlive it.
struct Wanted {
  const Json* doc;
  std::string identifier;
  std::string code;
};

}  // namespace

// Works in two steps: one search request gives items with their licences, then a metadata request
// per item gives its files, of which one becomes the track. Licences are checked between the two,
// so no details are fetched for items the filter refuses.
std::vector<Track> _search_archive(net::Session& session, const CatalogueRequest& request,
                                   SearchTrouble* trouble) {
  const long long limit = capped(request.limit);
  // Limit 5 gives 20 rows and limit 20 gives 60, the cap.
  const long long rows = std::min(60LL, std::max(3 * limit, 20LL));
  const std::string url = make_url(request.base, "/advancedsearch.php",
                                   {{"q", text::form_encode(request.query)},
                                    {"rows", std::to_string(rows)},
                                    {"page", "1"},
                                    {"output", "json"}}) +
                          "&fl[]=identifier&fl[]=title&fl[]=creator&fl[]=licenseurl";
  Json reply;
  try {
    reply = _get_json(session, url, {}, request.should_stop);
  } catch (const RequestFailure& failure) {
    // A reply that is not JSON gets its own advice to the user here. Other failures go on to
    // `search`, which notes and words them.
    if (failure.kind() != NOT_JSON) throw;
    note_unanswered(trouble, failure.kind());
    say(request.log_fn, "Internet Archive did not answer with a list. Try again later.");
    return {};
  }

  std::vector<Wanted> wanted;
  LicenceFilter licences(request.allow);
  const Json* response = member(reply, "response");
  for (const Json* doc :
       list_at(response ? member(*response, "docs") : nullptr, "The Internet Archive")) {
    // Without an identifier there is neither a metadata request nor a download address to build.
    const std::string identifier = json_read::text(first_of(member(*doc, "identifier")));
    if (identifier.empty()) continue;
    const std::string code = normalize_license(text_at(*doc, "licenseurl"));
    if (!licences.admits(code)) continue;
    wanted.push_back({doc, identifier, code});
    // Eight items beyond the limit make up for those that turn out to have no fitting file: with
    // limit 20, collecting ends at 28.
    if (static_cast<long long>(wanted.size()) >= limit + 8) break;
  }

  std::vector<Track> tracks;
  if (!wanted.empty()) {
    say(request.log_fn,
        fmt::format("Checking {} item(s) on the Internet Archive...", wanted.size()));
    int failures = 0;
    std::vector<std::string> identifiers;
    // Kept in the order of `wanted`, because metas[i] is read below as the details of wanted[i].
    for (const Wanted& w : wanted) identifiers.push_back(w.identifier);
    const auto metas = _archive_metadata(
        session, request.base, identifiers, request.should_stop,
        [&](std::size_t taken) {
          // One progress line for every eighth item, to keep the log short.
          if (taken % 8 == 0)
            say(request.log_fn, fmt::format("  ...{} of {}", taken, wanted.size()));
        },
        failures);
    // Added to rather than assigned. With both counts a window can tell how much of the list rests
    // on items whose details did not come.
    if (trouble) {
      trouble->checked += static_cast<int>(wanted.size());
      trouble->unchecked += failures;
    }

    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // An item gives at most one track, so this bounds the result at twice the limit.
      if (static_cast<long long>(tracks.size()) >= 2 * limit) break;
      // No details came for this item, so there is no file to choose.
      if (!metas[i]) continue;
      // One item often offers the same recording in several formats and sizes. This loop keeps the
      // single file with the lowest rank among those that pass the extension, size and length
      // checks.
      const Json* best = nullptr;
      std::string best_name, best_ext;
      std::pair<int, long long> best_rank{};
      long long best_seconds = 0;
      for (const Json* file : list_at(member(*metas[i], "files"), "The Internet Archive")) {
        const std::string name = text_at(*file, "name");
        const std::string ext = extension_of(name);
        if (!is_good_ext(ext)) continue;
        // A file without a readable size is passed over, since its size is needed both for the
        // limits and for the rank.
        const std::optional<long long> size = json_read::whole(member(*file, "size"), SIZE);
        if (!size || *size < MIN_BYTES || *size > MAX_BYTES) continue;
        // Called directly rather than through seconds_of, which would turn a length written with a
        // colon into 0.
        const long long seconds = _archive_seconds(first_of(member(*file, "length")));
        if (!within(seconds, request.min_seconds, request.max_seconds)) continue;
        // Pairs compare by format first and size second. An .mp3 of 9,000,000 bytes (0, 9000000)
        // beats an .ogg of 5,000,000 (1, 5000000), and of two .mp3 files the smaller wins. On an
        // exact tie the earlier file stays, as the comparison is strict.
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
      // The title comes from the search reply, not from the file, and the identifier replaces a
      // missing one.
      std::string title = json_read::text(first_of(member(doc, "title")));
      if (title.empty()) title = id;
      std::string author;
      // A list of creators is shortened to its first three, joined by commas; a single text is
      // taken as it is.
      if (const Json* creator = member(doc, "creator"); creator && creator->is_array()) {
        for (std::size_t k = 0; k < creator->size() && k < 3; ++k) {
          if (k > 0) author += ", ";
          author += json_read::text(&(*creator)[k]);
        }
      } else {
        author = json_read::text(creator);
      }
      // The key names both item and file. In the download address each is encoded, and a slash in
      // the file name survives as a folder: "disc 1/a.mp3" becomes "disc%201/a.mp3".
      tracks.push_back(
          Track{.key = fmt::format("archive:{}/{}", id, best_name),
                .title = _strip_html(title),
                .author = or_default(_strip_html(author), "Unknown"),
                .license_name = or_default(text_at(doc, "licenseurl"), wanted[i].code),
                .license_code = wanted[i].code,
                .page_url = request.base + "/details/" + id,
                .audio_url = request.base + "/download/" + _pct(id) + "/" + _pct(best_name),
                .seconds = best_seconds,
                .bytes = best_rank.second,
                .ext = best_ext,
                .source = "archive"});
    }
  }
  licences.report(request.log_fn, "item(s)");
  return tracks;
}

// --- Jamendo ---------------------------------------------------------------------------

std::vector<Track> _search_jamendo(net::Session& session, const CatalogueRequest& request,
                                   SearchTrouble* trouble) {
  const long long limit = capped(request.limit);
  // Limit 5 gives 20 rows, 20 gives 40, and anything from 100 up gives 200.
  const long long rows = std::min(std::max(2 * limit, 20LL), 200LL);
  const std::string url = net::jamendo::tracks_url(request.base, request.key, request.query, rows,
                                                   "musicinfo+licenses", _pct);
  const std::optional<Json> reply = _ask(session, request, "Jamendo", url, {}, trouble);
  if (!reply) return {};
  // Jamendo can answer the request properly and still refuse it inside the reply. That is recorded
  // as an unanswered search, so the empty list is not mistaken for a search without hits.
  if (const auto why = net::jamendo::refusal(*reply)) {
    note_unanswered(trouble, net::FailureKind::Status);
    say(request.log_fn, fmt::format("Jamendo: {}. Check the client id in Settings.", *why));
    return {};
  }

  std::vector<Track> tracks;
  LicenceFilter licences(request.allow);
  long long stream_only = 0;
  for (const Json* result : list_at(member(*reply, "results"), "Jamendo")) {
    // A stop keeps the tracks gathered so far; they are returned after the closing lines.
    if (stop_requested(request.should_stop) || static_cast<long long>(tracks.size()) >= 2 * limit)
      break;
    const std::string id = json_read::text(member(*result, "id"));
    const std::string audio = text_at(*result, "audio");
    // The id makes the key and the audio address is what gets downloaded, so a result lacking
    // either is of no use.
    if (id.empty() || audio.empty()) continue;
    // Counted apart from the licence filter and before it, so such a track appears in one of the
    // two closing lines and not in both.
    if (!net::jamendo::download_allowed(*result)) {
      ++stream_only;
      continue;
    }
    const std::string licence = text_at(*result, "license_ccurl");
    const std::string code = normalize_license(licence);
    if (!licences.admits(code)) continue;
    const long long seconds = seconds_of(member(*result, "duration"));
    if (!within(seconds, request.min_seconds, request.max_seconds)) continue;
    // The reply is not read for a size, so bytes is 0, meaning not given; the size limits are not
    // applied here.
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
  if (stream_only > 0)
    say(request.log_fn, fmt::format("Jamendo: {} track(s) left out: their authors do not allow "
                                    "downloads.",
                                    stream_only));
  licences.report(request.log_fn, "track(s)");
  return tracks;
}

// --- Freesound -------------------------------------------------------------------------

std::vector<Track> _search_freesound(net::Session& session, const CatalogueRequest& request,
                                     SearchTrouble* trouble) {
  const long long limit = capped(request.limit);
  // Limit 5 gives 20 rows, 20 gives 40, and anything from 75 up gives 150.
  const long long rows = std::min(std::max(2 * limit, 20LL), 150LL);
  // The length range goes to the server as part of the query, which is why the loop below has no
  // within() check. Bounds 30 and 600 give "duration:[30%20TO%20600]", with the spaces already
  // encoded. The lower bound is raised to at least 0 and the upper to at least 1.
  const std::string filter =
      fmt::format("duration:[{}%20TO%20{}]", std::max(0LL, request.min_seconds),
                  std::max(1LL, request.max_seconds));
  const std::string url = net::freesound::search_url(
      request.base, request.query, rows, "id,name,previews,url,license,username,duration,filesize",
      filter, _pct);
  const std::optional<Json> reply =
      _ask(session, request, "Freesound", url, net::freesound::auth(request.key), trouble);
  if (!reply) return {};

  std::vector<Track> tracks;
  LicenceFilter licences(request.allow);
  for (const Json* result : list_at(member(*reply, "results"), "Freesound")) {
    if (stop_requested(request.should_stop) || static_cast<long long>(tracks.size()) >= 2 * limit)
      break;
    const std::string id = json_read::text(member(*result, "id"));
    const Json* previews = member(*result, "previews");
    // The track is the MP3 preview, not the uploaded original; the high-quality one is preferred
    // and the low-quality one is the fallback. This is also why the extension below is fixed.
    std::string audio = previews ? text_at(*previews, "preview-hq-mp3") : std::string();
    if (audio.empty() && previews) audio = text_at(*previews, "preview-lq-mp3");
    if (id.empty() || audio.empty()) continue;
    const std::string licence = text_at(*result, "license");
    const std::string code = normalize_license(licence);
    if (!licences.admits(code)) continue;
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
  licences.report(request.log_fn, "sound(s)");
  return tracks;
}

// --- search ----------------------------------------------------------------------------

namespace {

// Each catalogue's routine, in the order of wire::CATALOGUES.
constexpr std::array<CatalogueBinding, CATALOGUES.size()> ROUTINES{{
    {"commons", _search_commons, ""},
    {"archive", _search_archive, ""},
    {"jamendo", _search_jamendo, "Jamendo: add your client id in Settings first."},
    {"freesound", _search_freesound, "Freesound: add your API key in Settings first."},
}};

// Evaluated at compile time. `search` uses one index for both tables, so a different order would
// send a query to the wrong catalogue's routine. The second test ties the two texts together: a
// missing-key line exists exactly when the catalogue needs a key.
constexpr bool every_catalogue_bound() {
  for (std::size_t i = 0; i < CATALOGUES.size(); ++i) {
    if (ROUTINES[i].id != CATALOGUES[i].id) return false;
    if (ROUTINES[i].key_missing.empty() != CATALOGUES[i].key.empty()) return false;
  }
  return true;
}
static_assert(every_catalogue_bound(),
              "each catalogue of wire::CATALOGUES needs its routine here, in the same order, "
              "and a line for a missing key when it needs one");

// An unknown id gives CATALOGUES.size(), one past the end, so callers must compare with that
// before indexing a table.
std::size_t index_of(std::string_view id) {
  for (std::size_t i = 0; i < CATALOGUES.size(); ++i)
    if (CATALOGUES[i].id == id) return i;
  return CATALOGUES.size();
}

}  // namespace

// base_ follows the order of CATALOGUES, so index_of serves for it too.
Endpoints::Endpoints() {
  for (std::size_t i = 0; i < CATALOGUES.size(); ++i) base_[i] = CATALOGUES[i].endpoint;
}

Endpoints Endpoints::all_at(const std::string& base) {
  Endpoints endpoints;
  endpoints.base_.fill(base);
  return endpoints;
}

// The reference points into this object: a later set() for the same id changes the text behind it,
// and it ends with the object.
const std::string& Endpoints::of(std::string_view id) const {
  const std::size_t i = index_of(id);
  if (i == CATALOGUES.size()) throw std::out_of_range("no catalogue is called " + std::string(id));
  return base_[i];
}

// The id is checked before anything is written, so a throw leaves the addresses as they were.
void Endpoints::set(std::string_view id, std::string base) {
  const std::size_t i = index_of(id);
  if (i == CATALOGUES.size()) throw std::out_of_range("no catalogue is called " + std::string(id));
  base_[i] = std::move(base);
}

// Settles everything a routine needs (key, allow list, count, length bounds, address) into one
// CatalogueRequest, runs the routine of the preset's source, then removes duplicates and cuts the
// list. An unknown source or a missing key ends it with a line before a session is opened, leaving
// `trouble` untouched.
std::vector<Track> search(const Preset& preset,
                          const std::optional<std::vector<std::string>>& license_allow,
                          std::optional<long long> limit, const LogFn& log_fn,
                          const StopFn& should_stop, const Keys& keys, const Endpoints& endpoints,
                          SearchTrouble* trouble) {
  const std::string& source = preset.source;
  const std::size_t which = index_of(source);
  if (which == CATALOGUES.size()) {
    say(log_fn, fmt::format("Unknown source '{}' - update the program.", source));
    return {};
  }
  const wire::Catalogue& catalogue = CATALOGUES[which];
  const CatalogueBinding& routine = ROUTINES[which];

  std::string key;
  if (!catalogue.key.empty()) {
    for (const auto& [name, value] : keys)
      if (name == catalogue.key) key = text::trim(value);
    if (key.empty()) {
      say(log_fn, std::string(routine.key_missing));
      return {};
    }
  }

  std::vector<std::string> allow;
  if (preset.license)
    for (const std::string& code : *preset.license)
      if (!code.empty()) allow.push_back(code);
  // The service's list steps in when the preset has none or holds just empty codes: a preset list
  // of {""} with a service list of {"cc0"} gives {"cc0"}. If both are empty, license_ok lets
  // everything through.
  if (allow.empty() && license_allow) allow = *license_allow;

  // A negative count is as meaningless as none.
  long long n = 20;
  // An explicit limit goes first, then the preset's count, then 20. Limit 0 with count 12 gives
  // 12, and limit 5000 is cut to 1000 below.
  if (limit && *limit > 0)
    n = *limit;
  else if (preset.count > 0)
    n = preset.count;
  n = capped(n);
  const long long min_seconds = preset.min_seconds != 0 ? preset.min_seconds : 0;
  const long long max_seconds = preset.max_seconds != 0 ? preset.max_seconds : MAX_SECONDS_DEFAULT;

  net::Session session = _session(should_stop);
  // `allow` and `key` are moved from here and must not be read afterwards. endpoints.of cannot
  // throw at this point, as the source was found in CATALOGUES above.
  const CatalogueRequest request{.query = preset.query,
                                 .allow = std::move(allow),
                                 .min_seconds = min_seconds,
                                 .max_seconds = max_seconds,
                                 .limit = n,
                                 .key = std::move(key),
                                 .base = endpoints.of(source),
                                 .log_fn = log_fn,
                                 .should_stop = should_stop};
  std::vector<Track> found;
  // Catches what the Commons and Archive routines let through; the other two deal with failed
  // requests in _ask. Other exceptions leave to the caller.
  try {
    found = routine.search(session, request, trouble);
  } catch (const RequestFailure& failure) {
    // A stop that cut a request short is no trouble to report.
    note_unanswered(trouble, failure.kind());
    if (failure.kind() != net::FailureKind::Stopped)
      say(log_fn, fmt::format("Could not reach {}: {}", source, failure.what()));
    return {};
  }

  // A catalogue may list the same track twice; the first one is kept, so the catalogue's order is
  // preserved. The set holds its own copy of each key, so moving the track out afterwards does no
  // harm.
  std::set<std::string> seen;
  std::vector<Track> tracks;
  for (Track& t : found) {
    if (!seen.insert(t.key.value_or("")).second) continue;
    tracks.push_back(std::move(t));
    // With n = 20 the list ends at 40 tracks. Counting after the duplicates are gone means they do
    // not use up places.
    if (static_cast<long long>(tracks.size()) >= 2 * n) break;
  }
  return tracks;
}

}  // namespace fendrel::shopmusic
