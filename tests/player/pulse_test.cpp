// The player heard as a shop's sound system hears it: a private PulseAudio
// server with a null sink, recorded by parec while the player plays through
// SDL's PulseAudio output. A loud and a quiet track come out at one level,
// crossfaded, with nothing over the ceiling; the time from Play to the first
// sound in the recording is printed as a figure. And on a busy machine (two
// processes keeping both cores busy at the player's own priority) the sound
// has no gap.
#include "player/player.h"

#include "shopmusic/shopmusic.h"
#include "tests/player/pulse.h"
#include "tests/player/tone.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace fendrel::player {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fendrel::testing::TempDir;

using fendrel::testing::have;
using fendrel::testing::PulseServer;

TEST(PlayerHeard, OnAPulseAudioNullSinkTheTracksSoundAtOneLevel) {
  if (!have("pulseaudio") || !have("parec")) GTEST_SKIP() << "pulseaudio and parec are needed";
  TempDir dir;
  PulseServer pulse(dir / "pulse");
  ASSERT_TRUE(pulse.up()) << "the private PulseAudio server did not start";

  using shopmusic::Track;
  testing::write_tone(dir / "Loud [1].flac",
                      {.format = testing::FLAC, .rate = 44100, .seconds = 3, .peak_dbfs = -6});
  testing::write_tone(dir / "Quiet [2].ogg",
                      {.format = testing::VORBIS, .seconds = 3, .peak_dbfs = -36});
  shopmusic::write_playlist(dir.path(),
                            {{Track{.title = "Loud", .license_code = "by"}, "Loud [1].flac"},
                             {Track{.title = "Quiet", .license_code = "cc0"}, "Quiet [2].ogg"}});
  const PlaylistRead read = read_playlist(dir.path());
  ASSERT_TRUE(read.playlist);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<std::size_t>> heard;
  PlayerEvents events;
  events.track_changed = [&](std::optional<std::size_t> t) {
    std::lock_guard guard(mutex);
    heard.push_back(t);
    changed.notify_all();
  };
  PlayerSettings settings;
  settings.volume = 100;
  settings.crossfade_seconds = 1;
  Player player(dir.path(), read.playlist->tracks, settings, events);
  // Both tracks measured before Play, as the window does while it is open.
  std::this_thread::sleep_for(1s);

  const fs::path recording = dir / "heard.raw";
  auto parec = pulse.record(recording);
  ASSERT_TRUE(parec->started());
  // Where the recording stands on the clock: its bytes so far are that much
  // sound before now (the sink plays silence while nothing plays).
  constexpr double BYTES_PER_SECOND = 48000.0 * 2 * sizeof(float);
  std::uintmax_t recorded = 0;
  for (int i = 0; i < 200 && recorded < BYTES_PER_SECOND / 4; ++i) {
    std::this_thread::sleep_for(20ms);
    std::error_code ec;
    recorded = fs::file_size(recording, ec);
  }
  ASSERT_GE(recorded, BYTES_PER_SECOND / 4) << "parec records nothing";
  const double recorded_at_press = static_cast<double>(recorded) / BYTES_PER_SECOND;
  player.play();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !heard.empty() && !heard.back(); }));
  }
  std::this_thread::sleep_for(300ms);
  parec->end();

  const std::string bytes = fendrel::testing::read_all(recording);
  std::vector<float> s(bytes.size() / sizeof(float));
  std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
  ASSERT_GT(s.size(), 48000u * 2 * 4) << "the recording is too short";

  std::size_t first = 0;
  while (first < s.size() && std::abs(s[first]) < 1e-3f) ++first;
  ASSERT_LT(first, s.size()) << "nothing was heard";
  const double first_sound = static_cast<double>(first / 2) / 48000;
  const double since_play = first_sound - recorded_at_press;
  std::printf(
      "figure: Play to the first sound heard on the sink: %.0f ms (give or take "
      "parec's 10 ms latency)\n",
      since_play * 1000);

  // The level of each tenth of a second that sounds.
  std::vector<double> levels;
  for (std::size_t at = first; at + 9600 <= s.size(); at += 9600) {
    double sum = 0;
    for (std::size_t i = at; i < at + 9600; ++i) sum += double(s[i]) * s[i];
    const double db = 10 * std::log10(sum / 9600 + 1e-30);
    if (db > -60) levels.push_back(db);
  }
  ASSERT_GT(levels.size(), 40u);
  EXPECT_NEAR(levels[5], -21.0, 0.6) << "the loud track, lowered to -18 LUFS";
  EXPECT_NEAR(levels[levels.size() - 5], -21.0, 0.6) << "the quiet track, raised to -18 LUFS";
  float peak = 0;
  for (float v : s) peak = std::max(peak, std::abs(v));
  EXPECT_LT(peak, to_factor(CEILING_DBTP));
  const std::vector<std::optional<std::size_t>> order{0, 1, std::nullopt};
  EXPECT_EQ(heard, order);
}

// A shop's computer does other work all day. The sound server and the
// recorder are raised, as a desktop's real-time sound server is, so that the
// player alone is under test: a gap in the recording is the player's.
TEST(PlayerHeard, ABusyMachineCausesNoGapInTheSound) {
  if (!have("pulseaudio") || !have("parec")) GTEST_SKIP() << "pulseaudio and parec are needed";
  TempDir dir;
  PulseServer pulse(dir / "pulse", -10);
  ASSERT_TRUE(pulse.up()) << "the private PulseAudio server did not start";
  using shopmusic::Track;
  testing::write_tone(
      dir / "One [1].flac",
      {.format = testing::FLAC, .rate = 44100, .seconds = 6, .peak_dbfs = -12, .hertz = 440});
  testing::write_tone(dir / "Two [2].mp3",
                      {.format = testing::MP3, .seconds = 6, .peak_dbfs = -30, .hertz = 440});
  shopmusic::write_playlist(dir.path(),
                            {{Track{.title = "One", .license_code = "by"}, "One [1].flac"},
                             {Track{.title = "Two", .license_code = "cc0"}, "Two [2].mp3"}});
  const PlaylistRead read = read_playlist(dir.path());
  ASSERT_TRUE(read.playlist);
  std::mutex mutex;
  std::condition_variable changed;
  bool stopped = false;
  PlayerEvents events;
  events.track_changed = [&](std::optional<std::size_t> t) {
    std::lock_guard guard(mutex);
    stopped = !t;
    changed.notify_all();
  };
  PlayerSettings settings;
  settings.volume = 100;
  settings.crossfade_seconds = 2;
  Player player(dir.path(), read.playlist->tracks, settings, events);
  std::this_thread::sleep_for(1s);  // both measured, as while the window is open

  const fs::path recording = dir / "heard.raw";
  auto parec = pulse.record(recording);
  ASSERT_TRUE(parec->started());
  {
    testing::Busy busy(2);
    player.play();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return stopped; }));
  }
  std::this_thread::sleep_for(300ms);
  parec->end();
  const std::vector<float> s = testing::recorded(testing::read_all(recording));
  ASSERT_GT(s.size(), 48000u * 2 * 9) << "the recording is too short";
  const testing::Gaps g = testing::gaps(s);
  std::string where;
  for (double t : g.at) where += " " + std::to_string(t);
  EXPECT_EQ(g.count, 0) << g.count << " gaps, the longest " << g.longest_ms << " ms, " << g.total_ms
                        << " ms in all, at (s)" << where;
}

}  // namespace
}  // namespace fendrel::player
