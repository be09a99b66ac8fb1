/*
 * Judges values against the service's rules and turns votes into a score, without touching HTTP or
 * the database. The checks answer through their return value: a bool, an empty optional, or in
 * preset_problem's case the reason for refusing. Only the rate limiter keeps state between calls,
 * a table of buckets guarded by its mutex; the other functions work from their arguments and
 * constants alone.
 */
#include "service/rules.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace fendrel::service {

bool is_reason(std::string_view code) {
  return std::find(wire::REASONS.begin(), wire::REASONS.end(), code) != wire::REASONS.end();
}

std::optional<std::size_t> utf8_chars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A byte of 0x80 to 0xbf cannot start a character, and 0xf8 and above start none in UTF-8.
      return std::nullopt;
    }
    // Tested before the inner loop, which would otherwise read past the end of a text cut off
    // inside a character.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Indexed by len: the smallest code point that needs that many bytes. The bytes c0 af decode
    // to 0x2f, below least[2] = 0x80, so this overlong form of '/' is refused.
    static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp == 0 || cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
      return std::nullopt;
    i += len;
    ++count;
  }
  return count;
}

std::optional<double> score_of(long long up, long long down) {
  if (up <= 0 && down <= 0) return std::nullopt;
  // Negative counts are taken as zero. Three up and one down give (3 + 2) / (4 + 4) = 0.625.
  const double u = static_cast<double>(std::max(0LL, up));
  const double d = static_cast<double>(std::max(0LL, down));
  return (u + PRIOR_WEIGHT * 0.5) / (u + d + PRIOR_WEIGHT);
}

bool RateLimiter::allow(const std::string& who) {
  // Read without the lock, as count_ does not change after construction.
  if (count_ <= 0) return true;
  const auto now = std::chrono::steady_clock::now();
  const double capacity = count_;
  const double period = std::chrono::duration<double>(period_).count();
  std::lock_guard lock(mutex_);
  // Forget full buckets now and then, so the table cannot grow without end.
  if (buckets_.size() > 100'000) {
    for (auto it = buckets_.begin(); it != buckets_.end();) {
      const double seconds = std::chrono::duration<double>(now - it->second.at).count();
      // A bucket that would be full by now acts just like a missing one, since a new one starts at
      // capacity. Erasing it therefore changes no later decision.
      it = seconds * capacity / period + it->second.tokens >= capacity ? buckets_.erase(it)
                                                                       : std::next(it);
    }
  }
  auto [it, fresh] = buckets_.try_emplace(who, Bucket{capacity, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    // At 120 calls a minute, a quarter of a second adds 0.25 * 120 / 60 = 0.5 tokens. The cap
    // keeps a long idle time from saving up more than one full burst.
    b.tokens = std::min(capacity, b.tokens + seconds * capacity / period);
    b.at = now;
  }
  // A refused call spends nothing, so repeated attempts do not push back the moment when a whole
  // token is there again.
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

Json builtin_presets() {
  Json list = Json::array();
  for (const wire::BuiltinPreset& p : wire::BUILTIN_PRESETS)
    list.push_back(Json{{"name", p.name},
                        {"source", p.source},
                        {"query", p.full_query()},
                        {"description", p.description},
                        {"count", p.count},
                        {"min_seconds", p.min_seconds},
                        {"max_seconds", p.max_seconds}});
  return list;
}

std::optional<std::string> preset_problem(const Json& preset) {
  if (!preset.is_object()) return "a preset is not an object";
  // The contains() test must come first: operator[] on a const object requires that the member
  // exists.
  const auto text = [&](const char* name) {
    return preset.contains(name) && preset[name].is_string();
  };
  // Checked before the other members because their messages quote the name.
  if (!text("name") || preset["name"].get_ref<const std::string&>().empty())
    return "a preset has no name";
  const std::string name = preset["name"].get<std::string>();
  if (!text("source") ||
      std::find(wire::SOURCES.begin(), wire::SOURCES.end(),
                preset["source"].get_ref<const std::string&>()) == wire::SOURCES.end())
    return "preset '" + name + "' has no known source";
  for (const char* number : {"count", "min_seconds", "max_seconds"})
    if (preset.contains(number) && !preset[number].is_number_integer())
      return "preset '" + name + "': " + number + " is not a whole number";
  if (preset.contains("count")) {
    // The JSON reader keeps whole numbers from 0 up unsigned, negative ones signed.
    const Json& count = preset["count"];
    // Each kind is compared in its own type: 2^64-1 read as a signed number would be -1, and -1
    // read as an unsigned one would be huge.
    const bool fits =
        count.is_number_unsigned()
            ? count.get<std::uint64_t>() >= 1 &&
                  count.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_PRESET_COUNT)
            : count.get<std::int64_t>() >= 1 && count.get<std::int64_t>() <= MAX_PRESET_COUNT;
    if (!fits)
      return "preset '" + name + "': count must be 1 to " + std::to_string(MAX_PRESET_COUNT);
  }
  if (preset.contains("license")) {
    if (!preset["license"].is_array()) return "preset '" + name + "': license is not a list";
    for (const Json& code : preset["license"])
      if (!code.is_string()) return "preset '" + name + "': license holds a non-text";
  }
  return std::nullopt;
}

}  // namespace fendrel::service
