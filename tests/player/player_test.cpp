// The player end to end through SDL's own disk output, which plays at the
// pace of a sound card and keeps every sample: a loud and a quiet track come
// out at one loudness, crossfaded; the NC track stays out, the damaged file
// is skipped with its reason, and now-playing.txt follows the track heard.
#include "player/player.h"

#include "player/gain.h"
#include "shopmusic/shopmusic.h"
#include "tests/player/tone.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace fendrel::player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fendrel::testing::ScopedEnv;
using fendrel::testing::TempDir;
using fendrel::testing::write_all;

// What the player played, 48 kHz stereo float as SDL's disk output keeps it.
std::vector<float> played(const fs::path& path) {
  const std::string bytes = testing::read_all(path);
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The RMS level in dB of each tenth of a second.
std::vector<double> levels(const std::vector<float>& s) {
  constexpr std::size_t WINDOW = 4800 * 2;
  std::vector<double> out;
  for (std::size_t at = 0; at + WINDOW <= s.size(); at += WINDOW) {
    double sum = 0;
    for (std::size_t i = at; i < at + WINDOW; ++i) sum += double(s[i]) * s[i];
    out.push_back(10 * std::log10(sum / WINDOW + 1e-30));
  }
  return out;
}

struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<std::size_t>> tracks;
  std::vector<std::pair<std::size_t, std::string>> failed;
  std::vector<std::string> now_playing;  // the file's text at each change
  bool stopped = false;
};

TEST(Player, TracksOfEveryLevelComeOutAtOneLoudnessCrossfaded) {
  TempDir dir;
  ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  ScopedEnv file("SDL_DISKAUDIOFILE", (dir / "played.raw").string());
  using shopmusic::Track;
  testing::write_tone(dir / "Loud [1].wav", {.rate = 44100, .seconds = 2.5, .peak_dbfs = -8});
  testing::write_tone(dir / "Licence NC [2].flac", {.format = testing::FLAC, .seconds = 2});
  write_all(dir / "Broken [3].mp3", std::string(4000, '\x33'));
  testing::write_tone(dir / "Quiet [4].ogg",
                      {.format = testing::VORBIS, .seconds = 2.5, .peak_dbfs = -35});
  shopmusic::write_playlist(
      dir.path(),
      {{Track{.title = "Loud",
              .author = "A",
              .license_name = "CC BY 4.0",
              .license_code = "by",
              .source = "commons"},
        "Loud [1].wav"},
       {Track{.title = "Licence NC", .license_code = "nc", .source = "jamendo"},
        "Licence NC [2].flac"},
       {Track{.title = "Broken", .license_code = "cc0", .source = "archive"}, "Broken [3].mp3"},
       {Track{.title = "Quiet",
              .author = "Q",
              .license_name = "CC0 1.0",
              .license_code = "cc0",
              .source = "freesound"},
        "Quiet [4].ogg"}});
  const PlaylistRead read = read_playlist(dir.path());
  ASSERT_TRUE(read.playlist) << read.error;

  Heard heard;
  PlayerEvents events;
  events.track_changed = [&](std::optional<std::size_t> track) {
    std::lock_guard guard(heard.mutex);
    heard.tracks.push_back(track);
    heard.now_playing.push_back(testing::read_all(dir / NOW_PLAYING_FILE));
    heard.stopped = !track;
    heard.changed.notify_all();
  };
  events.track_failed = [&](std::size_t track, const std::string& why) {
    std::lock_guard guard(heard.mutex);
    heard.failed.emplace_back(track, why);
  };
  PlayerSettings settings;
  settings.volume = 100;
  settings.crossfade_seconds = 1;
  auto player = std::make_unique<Player>(dir.path(), read.playlist->tracks, settings, events);
  EXPECT_FALSE(player->playable(1)) << "NC stays out by default";
  player->play();
  {
    std::unique_lock lock(heard.mutex);
    ASSERT_TRUE(heard.changed.wait_for(lock, 20s, [&] { return heard.stopped; }));
  }
  const std::vector<std::optional<std::size_t>> order{0, 3, std::nullopt};
  EXPECT_EQ(heard.tracks, order);
  ASSERT_EQ(heard.failed.size(), 1u);
  EXPECT_EQ(heard.failed[0].first, 2u);
  EXPECT_FALSE(player->playable(2));
  EXPECT_EQ(
      heard.now_playing[0],
      testing::native_lines("Title: Loud | Author: A | Licence: CC BY 4.0 | Source: commons\n"));
  EXPECT_NE(heard.now_playing[1].find("Title: Quiet | Author: Q"), std::string::npos);
  EXPECT_EQ(heard.now_playing[2], "");

  // Closed first: SDL's disk output on Windows lets nobody read the file it writes.
  player.reset();
  const auto samples = played(dir / "played.raw");
  const auto level = levels(samples);
  // Both tracks' sines at -18 LUFS peak -18 dBFS: -21 dB RMS, whether they
  // were made 10 dB above that or 17 below.
  std::vector<double> sounding;
  for (double l : level)
    if (l > -60) sounding.push_back(l);
  ASSERT_GT(sounding.size(), 30u) << samples.size() << " samples played";
  EXPECT_NEAR(sounding[5], -21.0, 0.5) << "the loud track, lowered";
  EXPECT_NEAR(sounding[sounding.size() - 5], -21.0, 0.5) << "the quiet track, raised";
  // One crossfade, not a gap and not two tracks' sum: the sound runs on
  // from the first track to the second, the two overlapping by a second.
  EXPECT_LT(sounding.size(), 46u);
  float peak = 0;
  for (float s : samples) peak = std::max(peak, std::abs(s));
  EXPECT_LT(peak, to_factor(CEILING_DBTP));
}

}  // namespace
}  // namespace fendrel::player
