/*
 * Turns the player's settings into JSON and back, and loads and saves them as a file. Loading runs
 * from the file's bytes through a UTF-8 check and the JSON parser to from_json, which starts from
 * the defaults and replaces a member only with a value that passes its check. Saving goes the
 * other way through to_json. The opening hours travel as text in both directions, so parse_hours
 * must accept whatever hours_text writes.
 */
#include "player/player_settings.h"

#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

namespace fendrel::player {

namespace fs = std::filesystem;

namespace {

const log::Logger LOG{"player_settings"};

// The index is also the index into PlayerSettings::hours, so Monday is day 0 in both and the order
// here must not change.
constexpr std::array<const char*, 7> DAY_NAMES{"monday", "tuesday",  "wednesday", "thursday",
                                               "friday", "saturday", "sunday"};

// "HH:MM", two digits each, 00:00..23:59.
std::optional<int> clock_minute(std::string_view s) {
  // The length is checked first, which keeps every index below in range.
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  const int hour = (s[0] - '0') * 10 + (s[1] - '0');
  const int minute = (s[3] - '0') * 10 + (s[4] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  // Minutes since midnight, 0..1439: "09:30" gives 9 * 60 + 30 = 570.
  return hour * 60 + minute;
}

bool flag(const Json& value, std::string_view name, bool fallback) {
  const Json* v = json_read::member(value, name, json_read::Kind::Flag);
  return v ? v->get<bool>() : fallback;
}

int whole(const Json& value, std::string_view name, int min, int max, int fallback) {
  const auto v =
      json_read::whole(json_read::member(value, name), {.min = min, .max = max, .clamp = true});
  return v ? static_cast<int>(*v) : fallback;
}

}  // namespace

double volume_db(int percent) {
  // Returned apart, so that the logarithm below never sees zero or a negative number.
  if (percent <= 0) return -HUGE_VAL;
  // The cube of the fraction f in dB is 20 * log10(f^3) = 60 * log10(f): 50 % gives about -18.1
  // dB.
  return 60 * std::log10(std::min(percent, 100) / 100.0);
}

fs::path PLAYER_SETTINGS_PATH() {
  return config::BASE_DIR() / "player.json";
}

std::string hours_text(const Hours& hours) {
  if (!hours.open) return "closed";
  return fmt::format("{:02}:{:02}-{:02}:{:02}", hours.from / 60, hours.from % 60, hours.to / 60,
                     hours.to % 60);
}

std::optional<Hours> parse_hours(std::string_view text) {
  const std::string t = text::ascii_lower(text::trim(text));
  if (t == "closed") return Hours{};
  const std::size_t dash = t.find('-');
  if (dash == std::string::npos) return std::nullopt;
  // Each side is trimmed by itself, so "09:00 - 18:00" reads like "09:00-18:00". The two times are
  // not compared: "22:00-02:00" gives 1320 and 120.
  const auto from = clock_minute(text::trim(std::string_view(t).substr(0, dash)));
  const auto to = clock_minute(text::trim(std::string_view(t).substr(dash + 1)));
  if (!from || !to) return std::nullopt;
  return Hours{true, *from, *to};
}

Json to_json(const PlayerSettings& s) {
  Json hours = Json::object();
  for (std::size_t d = 0; d < DAY_NAMES.size(); ++d) hours[DAY_NAMES[d]] = hours_text(s.hours[d]);
  Json out = Json::object();
  // A tenth of a LU is as fine as a loudness target needs to be written.
  out["target_lufs"] = std::round(s.target_lufs * 10) / 10;
  out["crossfade_seconds"] = s.crossfade_seconds;
  out["volume"] = s.volume;
  out["shuffle"] = s.shuffle;
  out["repeat"] = s.repeat;
  out["play_nc"] = s.play_nc;
  out["output_device"] = s.output_device;
  out["hours"] = std::move(hours);
  return out;
}

PlayerSettings from_json(const Json& value) {
  PlayerSettings s;
  if (!value.is_object()) return s;
  if (const Json* t = json_read::member(value, "target_lufs", json_read::Kind::Number)) {
    const double v = t->get<double>();
    // NaN would pass through std::clamp unchanged, so a value that is not finite leaves the
    // default in place.
    if (std::isfinite(v)) s.target_lufs = std::clamp(v, TARGET_MIN_LUFS, TARGET_MAX_LUFS);
  }
  s.crossfade_seconds =
      whole(value, "crossfade_seconds", 0, CROSSFADE_MAX_SECONDS, s.crossfade_seconds);
  s.volume = whole(value, "volume", 0, 100, s.volume);
  s.shuffle = flag(value, "shuffle", s.shuffle);
  s.repeat = flag(value, "repeat", s.repeat);
  s.play_nc = flag(value, "play_nc", s.play_nc);
  if (const Json* d = json_read::member(value, "output_device", json_read::Kind::Text)) {
    const std::string name = d->get<std::string>();
    // A device's name is one line of readable text; anything else is no name we gave.
    if (name.size() <= 512 && text::is_valid_utf8(name) &&
        name.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos)
      s.output_device = name;
  }
  // Each day stands alone: one that is missing, not text or not readable as hours stays closed,
  // and the others are still taken.
  if (const Json* hours = json_read::member(value, "hours", json_read::Kind::Object))
    for (std::size_t d = 0; d < DAY_NAMES.size(); ++d)
      if (const Json* day = json_read::member(*hours, DAY_NAMES[d], json_read::Kind::Text))
        if (const auto parsed = parse_hours(day->get<std::string>())) s.hours[d] = *parsed;
  return s;
}

PlayerSettings load_player_settings(const fs::path& path) {
  std::error_code ec;
  // A missing file is the ordinary first run: defaults, with no error logged and nothing set
  // aside. The error_code form keeps exists from throwing.
  if (!fs::exists(path, ec)) return {};
  try {
    const std::string raw = json_io::read_file(path);
    const std::string_view body = json_io::strip_bom(raw);
    // Bad UTF-8 is turned into a parse error here, so it ends on the same path as broken JSON.
    json_io::Parsed read = text::is_valid_utf8(body) ? json_io::parse_outside(body)
                                                     : json_io::Parsed{{}, "not valid UTF-8"};
    if (read.ok() && read.value.is_object()) return from_json(read.value);
    LOG.error("The player's settings could not be read ({}). Using defaults.",
              read.ok() ? "not a JSON object" : read.error);
  } catch (const std::system_error& e) {
    LOG.error("The player's settings could not be read ({}). Using defaults.", e.code().message());
  }
  // Both kinds of failure, unreadable and unparsable, end here. The file is set aside now because
  // the next save replaces it whole.
  config::_keep_broken(path);
  return {};
}

void save_player_settings(const PlayerSettings& settings, const fs::path& path) {
  json_io::replace_file(path, json_io::to_text(to_json(settings), 2), json_io::Access::OwnerOnly);
}

}  // namespace fendrel::player
