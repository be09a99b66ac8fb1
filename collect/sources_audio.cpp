// Music from Jamendo, sound effects from Freesound, and the fixed font set.
#include "collect/collector.h"

#include "base/json_read.h"
#include "base/text.h"
#include "collect/detail.h"
#include "license/ofl.h"
#include "net/audio_catalogues.h"

#include <fmt/format.h>

#include <algorithm>

namespace fendrel::collect {

namespace fs = std::filesystem;
using detail::safe_id;
using json_read::string_at;

namespace {

// Gives `a` unless it is empty, else `b`, which may be empty too; callers check for that where it
// matters.
std::string first_of(std::string a, std::string b) {
  return a.empty() ? b : a;
}

// A font smaller than this is an error page or a stub, not a font.
constexpr std::uintmax_t MIN_FONT_BYTES = 1000;

}  // namespace

// Without a client id this returns before result.add, so the kind gets no line in the result.
// Otherwise one search is made, and its tracks are tried in order until n are taken.
void Collector::_music(net::Session& session, const fs::path& topic, const std::string& q,
                       long long n, Manifest& manifest) {
  const std::string client_id = key("jamendo");
  if (client_id.empty()) {
    log("Music: add a Jamendo client id in Settings. The folder was created anyway.");
    return;
  }
  // The count asked for is capped at 20 and there is no second request: with n = 50 at most 20 are
  // asked for, while the log and the result still say "of 50".
  const std::string url = net::jamendo::tracks_url(options_.endpoints.jamendo, client_id, q,
                                                   std::min(n, 20LL), "musicinfo", detail::enc);
  Json reply;
  // `reply` goes in beside the "results" list so that refusal() can look at the answer as a whole.
  // A refusal is only logged; the loop then runs over whatever `tracks` holds.
  const Json tracks = _search(session, url, "Jamendo", {}, "results", &reply);
  if (const auto why = net::jamendo::refusal(reply))
    log(fmt::format("Jamendo: {}. Check the client id in Settings.", *why));
  long long got = 0;
  for (const Json& track : tracks) {
    // `got` rises only when _take succeeds, so a skipped or failed track leaves its place to the
    // next one. With n at zero or below, the loop ends at once.
    if (got >= n || stop()) break;
    const std::string audio = string_at(track, "audio");
    const std::string id = safe_id(track);
    if (audio.empty() || id.empty()) continue;
    if (!net::jamendo::download_allowed(track)) {
      // The title comes from the reply, so it is brought to one line and cut to 80 characters for
      // the log; a track without a title is named by its id.
      std::string name = text::trim(text::single_line(string_at(track, "name")));
      if (name.empty()) name = id;
      log(
          fmt::format("Music: \"{}\" was not downloaded: its author does not allow downloads on "
                      "Jamendo.",
                      text::left_chars(name, 80)));
      continue;
    }
    // A missing share page falls back to the audio address and a missing licence address to a
    // general label, so neither field is left empty in the call.
    if (_take(session, audio, topic / "music" / ("jamendo_" + id + ".mp3"), topic, manifest,
              "jamendo", first_of(string_at(track, "shareurl"), audio),
              string_at(track, "artist_name"),
              first_of(string_at(track, "license_ccurl"), "CC (Jamendo)"), {}, MAX_BYTES_AUDIO)) {
      ++got;
    }
  }
  log(fmt::format("Music {}/{}", got, n));
  result.add("music", got, n);
}

void Collector::_sfx(net::Session& session, const fs::path& topic, const std::string& q,
                     long long n, Manifest& manifest) {
  const std::string token = key("freesound");
  if (token.empty()) {
    log("Sound effects: add a Freesound key in Settings. The folder was created anyway.");
    return;
  }
  // The token travels as a header here, unlike the Jamendo client id, which is passed into the
  // search address.
  const net::Headers auth = net::freesound::auth(token);
  const std::string url =
      net::freesound::search_url(options_.endpoints.freesound, q, std::min(n, 20LL),
                                 "id,name,previews,url,license,username", {}, detail::enc);
  const Json sounds = _search(session, url, "Freesound", auth, "results");
  long long got = 0;
  for (const Json& sound : sounds) {
    if (got >= n || stop()) break;
    // The high-quality preview is preferred and the low-quality one is the fallback; a sound with
    // neither is skipped below.
    const std::string preview = first_of(string_at(sound, "previews", "preview-hq-mp3"),
                                         string_at(sound, "previews", "preview-lq-mp3"));
    const std::string id = safe_id(sound);
    if (preview.empty() || id.empty()) continue;
    // The preview address comes out of the reply, so `auth` is not passed on directly: key_for
    // gets it together with that address and the Freesound domain.
    if (_take(session, preview, topic / "sfx" / ("freesound_" + id + ".mp3"), topic, manifest,
              "freesound", first_of(string_at(sound, "url"), preview), string_at(sound, "username"),
              first_of(string_at(sound, "license"), "Freesound"),
              detail::key_for(preview, auth, options_.endpoints.freesound_domain),
              MAX_BYTES_AUDIO)) {
      ++got;
    }
  }
  log(fmt::format("Sound effects {}/{}", got, n));
  result.add("sfx", got, n);
}

void Collector::_fonts(net::Session& session, const fs::path& topic, Manifest& manifest) {
  // The fonts are a fixed list of names and addresses, so this kind needs no key, search or wanted
  // count.
  const FontFiles fonts = font_files(options_.endpoints);
  long long got = 0;
  for (const auto& [name, address] : fonts) {
    if (stop()) break;
    const fs::path dest = topic / "fonts" / text::utf8_path(name);
    // There is no separate source page or author here: the address serves as both download and
    // source, and the file name stands in the author's place.
    if (!_take(session, address, dest, topic, manifest, "google_fonts", address, name, "OFL", {},
               MAX_BYTES_FONT)) {
      continue;
    }
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(dest, ec);
    // A file of 999 bytes is removed and one of 1000 is kept. If the size can't be read, `ec` is
    // set and the font stays and counts.
    if (!ec && size < MIN_FONT_BYTES) {
      log(fmt::format("The font {} looks wrong (too small). Removing it.", name));
      fs::remove(dest, ec);
      continue;
    }
    ++got;
  }
  // The licence asks that the fonts travel with its text.
  if (got > 0) {
    // A failure to write the licence text is logged and goes no further, so the count below is
    // still recorded.
    try {
      license::write_ofl(topic / "fonts");
    } catch (const std::exception& e) {
      log(fmt::format("Could not write OFL.txt: {}", e.what()));
    }
  }
  // The total is the whole list even after a stop, so stopping after two of five fonts reports
  // 2/5.
  const auto planned = static_cast<long long>(fonts.size());
  log(fmt::format("Fonts {}/{}", got, planned));
  result.add("fonts", got, planned);
}

}  // namespace fendrel::collect
