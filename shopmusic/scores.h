// Community scores applied to a list of candidate tracks: tracks the maker
// blocked disappear, the rest are ordered by score, best first.
#pragma once

#include "shopmusic/pcserver.h"
#include "shopmusic/shopmusic.h"

#include <vector>

namespace fendrel::shopmusic {

// The score a track without one is ranked with: no evidence either way.
inline constexpr double NEUTRAL_SCORE = 0.5;

// With an empty map, a copy of `tracks` as given. Otherwise each track with a
// score record gets `score`, `votes` (up minus down) and `reports` set in place
// in `tracks`, and the result is the tracks that are not blocked, sorted
// stably by score, highest first. Never throws for a record of a strange
// shape: values of the wrong type count as absent.
std::vector<Track> apply_scores(std::vector<Track>& tracks, const pcserver::ScoreMap& scores);

}  // namespace fendrel::shopmusic
