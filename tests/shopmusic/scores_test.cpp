// Ordering candidate tracks by the service's scores.
#include "shopmusic/scores.h"

#include <gtest/gtest.h>

namespace fendrel::shopmusic {
namespace {

using pcserver::Json;

std::vector<Track> tracks_of(const std::vector<std::string>& keys) {
  std::vector<Track> out;
  for (const auto& key : keys) out.push_back(Track{.key = key, .title = "t " + key});
  return out;
}

std::vector<std::string> keys_of(const std::vector<Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.key.value_or("?"));
  return out;
}

TEST(ApplyScores, AnEmptyMapLeavesTheListAsItCame) {
  std::vector<Track> tracks = tracks_of({"c", "a", "b"});
  tracks[1].votes = 4;
  const std::vector<Track> before = tracks;
  EXPECT_EQ(apply_scores(tracks, {}), before);
  EXPECT_EQ(tracks, before);
}

TEST(ApplyScores, DropsBlockedSetsFieldsInPlaceAndSortsStably) {
  std::vector<Track> tracks =
      tracks_of({"low", "none1", "blocked", "high", "none2", "odd", "empty"});
  const pcserver::ScoreMap scores = {
      {"low", Json::parse(R"({"score": 0.3, "up": 1, "down": 3})")},
      {"blocked", Json::parse(R"({"score": 0.99, "blocked": true})")},
      {"high", Json::parse(R"({"score": 0.7, "up": 5, "down": 2, "reports": 2.9})")},
      // Text where numbers belong, and a false `blocked`: kept, read as absent.
      {"odd", Json::parse(R"({"score": "high", "up": "9", "reports": null, "blocked": 0})")},
      {"empty", Json::object()},
      {"none2", Json(0.8)},  // not a record at all
  };
  const std::vector<Track> shown = apply_scores(tracks, scores);
  EXPECT_EQ(keys_of(shown),
            (std::vector<std::string>{"high", "none1", "none2", "odd", "empty", "low"}));
  EXPECT_EQ(keys_of(tracks),
            (std::vector<std::string>{"low", "none1", "blocked", "high", "none2", "odd", "empty"}));
  const Track& high = tracks[3];
  EXPECT_EQ(high.score, 0.7);
  EXPECT_EQ(high.votes, 3);
  EXPECT_EQ(high.reports, 2);
  EXPECT_EQ(tracks[0].votes, -2);
  EXPECT_EQ(tracks[5].score, std::nullopt);
  EXPECT_EQ(tracks[5].votes, 0);
  EXPECT_EQ(tracks[2].score, std::nullopt);  // a blocked track is dropped, not scored
  EXPECT_EQ(shown[0], high);
}

}  // namespace
}  // namespace fendrel::shopmusic
