// The service's rules, apart from HTTP and storage: the score formula, the
// limits on what a request may hold, the rate limiter and the nine presets a
// new service starts with.
#pragma once

#include "shopmusic/wire.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fendrel::service {

using Json = nlohmann::ordered_json;

// Limits on a request, as the program knows them. Every text is counted in
// characters.
inline constexpr std::size_t MAX_KEYS = wire::SCORES_BATCH;
inline constexpr std::size_t MAX_KEY_CHARS = wire::KEY_MAX_CHARS;
using wire::MAX_DETAIL_CHARS;
using wire::MAX_ID_CHARS;
using wire::MAX_META_CHARS;
using wire::MAX_META_MEMBERS;
// The largest legitimate call is a scores call of MAX_KEYS keys of
// MAX_KEY_CHARS characters of 4 bytes each: 409,600 bytes, plus quotes and
// commas (600) and the other members (machine_id, os, app_version, action:
// well under 1 KiB). 512 KiB holds it with room for keys whose characters the
// caller's JSON writer escapes; anything larger is no call of the program.
inline constexpr std::size_t MAX_BODY_BYTES = 512 * 1024;
// The shape of a request body, checked before anything is built from it: a
// legitimate call holds a few hundred values at most and nests three deep.
inline constexpr std::size_t MAX_JSON_DEPTH = 32;
inline constexpr std::size_t MAX_JSON_VALUES = 1000;

// The reason codes of the problem-report window.
bool is_reason(std::string_view code);

// Characters of a well-formed UTF-8 text without U+0000; nullopt when it is
// not one. No other text reaches a database: PostgreSQL would cut a text at
// its first NUL where SQLite keeps it whole, so the two would disagree.
std::optional<std::size_t> utf8_chars(std::string_view s);

// The community score of a track from its votes; nullopt without votes.
//
// A Bayesian average with a neutral prior: every track starts as if it had
// PRIOR_WEIGHT votes averaging 0.5, so
//     score = (up + PRIOR_WEIGHT * 0.5) / (up + down + PRIOR_WEIGHT).
// 0.5 thus means "no evidence either way", which is how the program ranks a
// track without a score; only good votes lift a track above 0.5 and only bad
// ones push it below. A single good vote gives 0.6 while ten good votes give
// 0.86, so one vote cannot outrank many good ones. (The lower bound of a
// Wilson interval would rank three good votes below every unrated track.)
inline constexpr double PRIOR_WEIGHT = 4.0;
std::optional<double> score_of(long long up, long long down);

// Token buckets keyed by a text (a client address or a machine): `count`
// calls per `period`, refilled evenly, with bursts of up to that many. Kept in
// memory only.
class RateLimiter {
 public:
  explicit RateLimiter(int per_minute) : RateLimiter(per_minute, std::chrono::minutes(1)) {}
  RateLimiter(int count, std::chrono::seconds period) : count_(count), period_(period) {}
  // True when the call may go ahead; a limit of 0 or less never refuses.
  bool allow(const std::string& who);

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  int count_;
  std::chrono::seconds period_;
  std::mutex mutex_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The nine built-in presets of the program, the general list of a new service.
Json builtin_presets();

// The most tracks a preset may ask for: the program fetches at most 200
// results of a catalogue for one list, and larger numbers only overflow.
inline constexpr long long MAX_PRESET_COUNT = 200;

// Checks an imported preset record; the reason when it is refused.
std::optional<std::string> preset_problem(const Json& preset);

}  // namespace fendrel::service
