/*
 * Walks the candidate list once, looks each track up in the score map by its key, drops the
 * blocked ones and copies the rest into a new list ordered by score.
 */
#include "shopmusic/scores.h"

#include "base/json_read.h"

#include <algorithm>
#include <cmath>

namespace fendrel::shopmusic {
namespace {

// NaN must not pass as a score: it compares false with everything, which would break the ordering
// std::stable_sort relies on.
bool is_number(const Json& v) {
  return v.is_number() && std::isfinite(v.get<double>());
}

// A whole number from a record member: a fraction is truncated; absent, text,
// a flag or an absurd size count as 0.
long long whole(const Json& record, std::string_view name) {
  constexpr json_read::Whole RULE{
      .min = -1'000'000'000'000'000, .max = 1'000'000'000'000'000, .clamp = true};
  return json_read::whole(json_read::member(record, name), RULE).value_or(0);
}

}  // namespace

std::vector<Track> apply_scores(std::vector<Track>& tracks, const pcserver::ScoreMap& scores) {
  if (scores.empty()) return tracks;
  std::vector<Track> kept;
  kept.reserve(tracks.size());
  for (Track& track : tracks) {
    const auto found = scores.find(track.key.value_or(""));
    // A track without a usable record is kept, with whatever score, votes and reports it came
    // with.
    if (found == scores.end() || !found->second.is_object() || found->second.empty()) {
      kept.push_back(track);
      continue;
    }
    const Json& record = found->second;
    if (const auto b = record.find("blocked"); b != record.end() && json_read::truthy(*b)) continue;
    const auto s = record.find("score");
    track.score =
        s != record.end() && is_number(*s) ? std::optional(s->get<double>()) : std::nullopt;
    track.votes = whole(record, "up") - whole(record, "down");
    track.reports = whole(record, "reports");
    kept.push_back(track);
  }
  // Scores 0.3, none, 0.9 come out as 0.9, none, 0.3, since none ranks as 0.5.
  std::stable_sort(kept.begin(), kept.end(), [](const Track& a, const Track& b) {
    return a.score.value_or(NEUTRAL_SCORE) > b.score.value_or(NEUTRAL_SCORE);
  });
  return kept;
}

}  // namespace fendrel::shopmusic
