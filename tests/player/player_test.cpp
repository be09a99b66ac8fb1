// The player end to end through SDL's own disk output, which plays at the
// pace of a sound card and keeps every sample: a loud and a quiet track come
// out at one loudness, crossfaded; the NC track stays out, the damaged file
// is skipped with its reason, and now-playing.txt follows the track heard
// and is emptied whenever the sound stops for good. Pause, resume, Next, Stop
// and closing ramp or fade, never click; a quiet track with rare clicks is
// raised to the target with its clicks limited under the ceiling.
#include "player/player.h"

#include "player/gain.h"
#include "shopmusic/shopmusic.h"
#include "tests/player/tone.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>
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

  // Keeps each track change, with now-playing.txt in `folder` as it stood then.
  void listen(PlayerEvents& events, const fs::path& folder) {
    events.track_changed = [this, folder](std::optional<std::size_t> track) {
      std::lock_guard guard(mutex);
      tracks.push_back(track);
      now_playing.push_back(testing::read_all(folder / NOW_PLAYING_FILE));
      stopped = !track;
      changed.notify_all();
    };
  }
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
  heard.listen(events, dir.path());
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

// The envelope of a recording of steady tones: each frame's largest level
// over the period before it (a 440 Hz sine's, at 48 kHz).
std::vector<float> envelope(const std::vector<float>& s) {
  constexpr std::size_t PERIOD = 110;
  const std::size_t frames = s.size() / 2;
  std::vector<float> e(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float m = 0;
    for (std::size_t k = f >= PERIOD ? f - PERIOD : 0; k <= f; ++k)
      m = std::max(m, std::abs(s[k * 2]));
    e[f] = m;
  }
  return e;
}

struct Silence {
  std::size_t from, to;  // frames
};

// The silences of at least 5 ms between the first and the last sound.
std::vector<Silence> silences(const std::vector<float>& s) {
  const std::size_t frames = s.size() / 2;
  const auto quiet = [&](std::size_t f) { return std::abs(s[f * 2]) < 1e-6f; };
  std::size_t first = 0, last = frames;
  while (first < frames && quiet(first)) ++first;
  while (last > first && quiet(last - 1)) --last;
  std::vector<Silence> out;
  for (std::size_t f = first; f < last;) {
    std::size_t end = f;
    while (end < last && quiet(end)) ++end;
    if (end - f >= 240) out.push_back({f, end});
    f = end + 1;
  }
  return out;
}

// How long the envelope takes to fall from `level` to silence before `at`.
double fall_ms(const std::vector<float>& e, std::size_t at, float level) {
  std::size_t f = at;
  while (f > 0 && e[f - 1] < level) --f;
  return static_cast<double>(at - f) / 48.0;
}

TEST(Player, PauseResumeNextStopAndClosingNeverClick) {
  TempDir dir;
  ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  ScopedEnv file("SDL_DISKAUDIOFILE", (dir / "played.raw").string());
  using shopmusic::Track;
  // Steady 440 Hz tones, one resampled: both come out at one level.
  testing::write_tone(dir / "A [1].flac",
                      {.format = testing::FLAC, .rate = 44100, .seconds = 12, .hertz = 440});
  testing::write_tone(dir / "B [2].wav", {.seconds = 12, .peak_dbfs = -30, .hertz = 440});
  shopmusic::write_playlist(dir.path(), {{Track{.title = "A", .license_code = "by"}, "A [1].flac"},
                                         {Track{.title = "B", .license_code = "by"}, "B [2].wav"}});
  const PlaylistRead read = read_playlist(dir.path());
  ASSERT_TRUE(read.playlist) << read.error;
  Heard heard;
  PlayerEvents events;
  heard.listen(events, dir.path());
  const auto wait_for = [&](std::size_t changes) {
    std::unique_lock lock(heard.mutex);
    return heard.changed.wait_for(lock, 20s, [&] { return heard.tracks.size() >= changes; });
  };
  PlayerSettings settings;
  settings.volume = 100;
  settings.crossfade_seconds = 1;
  auto player = std::make_unique<Player>(dir.path(), read.playlist->tracks, settings, events);
  player->play();
  ASSERT_TRUE(wait_for(1));
  std::this_thread::sleep_for(800ms);
  player->pause();
  std::this_thread::sleep_for(300ms);
  player->play();
  std::this_thread::sleep_for(600ms);
  player->next();
  ASSERT_TRUE(wait_for(2));
  std::this_thread::sleep_for(1500ms);
  player->stop();
  ASSERT_TRUE(wait_for(3));
  EXPECT_EQ(testing::read_all(dir / NOW_PLAYING_FILE), "") << "stopped: nothing is credited";
  player->play();
  ASSERT_TRUE(wait_for(4));
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(testing::read_all(dir / NOW_PLAYING_FILE), heard.now_playing.back());
  ASSERT_NE(heard.now_playing.back(), "");
  player.reset();  // as when the window closes or the program quits while playing
  EXPECT_EQ(testing::read_all(dir / NOW_PLAYING_FILE), "") << "closed: nothing is credited";
  const std::vector<std::optional<std::size_t>> order{0, 1, std::nullopt, 1, std::nullopt};
  EXPECT_EQ(heard.tracks, order);

  const auto s = played(dir / "played.raw");
  const auto e = envelope(s);
  // The tones' steady peak: the envelope's median while sounding.
  std::vector<float> sounding;
  for (float v : e)
    if (v > 0.01f) sounding.push_back(v);
  ASSERT_GT(sounding.size(), 48000u);
  std::nth_element(sounding.begin(), sounding.begin() + sounding.size() / 2, sounding.end());
  const float level = sounding[sounding.size() / 2];
  // No step anywhere: a sample never moves much further from the one before
  // than the steepest slope of the tone itself (the crossfade's sum may reach
  // 1.41 times it; a cut would jump by up to the tone's whole level, some
  // 16 times it).
  const double slope = level * 2 * std::numbers::pi * 440 / 48000;
  double steepest = 0;
  for (std::size_t i = 2; i < s.size(); ++i)
    steepest = std::max(steepest, double(std::abs(s[i] - s[i - 2])));
  EXPECT_LT(steepest, 2 * slope);
  // Pause and Stop: each a silence reached over a short ramp.
  const auto gaps = silences(s);
  ASSERT_EQ(gaps.size(), 2u) << "the pause and the stop";
  for (const Silence& g : gaps) {
    const double ms = fall_ms(e, g.from, 0.99f * level);
    std::printf("figure: ramp to silence %.1f ms\n", ms);
    EXPECT_GT(ms, 15);
    EXPECT_LT(ms, 60);
  }
  // Resuming rises again over a ramp, not in a step.
  std::size_t rise = gaps[0].to;
  while (rise < e.size() && e[rise] < 0.99f * level) ++rise;
  const double rise_ms = static_cast<double>(rise - gaps[0].to) / 48.0;
  std::printf("figure: resume ramp %.1f ms\n", rise_ms);
  EXPECT_GT(rise_ms, 15);
  EXPECT_LT(rise_ms, 60);
  // Closing while playing fades out over about half a second.
  std::size_t end = e.size();
  while (end > 0 && std::abs(s[(end - 1) * 2]) < 1e-6f) --end;
  const double close_ms = fall_ms(e, end, 0.99f * level);
  std::printf("figure: closing fade %.0f ms\n", close_ms);
  EXPECT_NEAR(close_ms, CLOSE_FADE_SECONDS * 1000, 100);
}

// What a loudness meter reads of a recording: integrated LUFS and true peak dBTP.
std::pair<double, double> meter(const std::vector<float>& s) {
  ebur128_state* m = ebur128_init(2, 48000, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_float(m, s.data(), s.size() / 2);
  double lufs = 0, peak = 0;
  ebur128_loudness_global(m, &lufs);
  for (unsigned c = 0; c < 2; ++c) {
    double p = 0;
    ebur128_true_peak(m, c, &p);
    peak = std::max(peak, p);
  }
  ebur128_destroy(&m);
  return {lufs, 20 * std::log10(peak)};
}

TEST(Player, AQuietTrackWithRareClicksReachesTheTargetUnderTheCeiling) {
  TempDir dir;
  ScopedEnv driver("SDL_AUDIODRIVER", "disk");
  ScopedEnv file("SDL_DISKAUDIOFILE", (dir / "played.raw").string());
  // A sine at -32 LUFS with three clicks of +1.6 dBFS: lowering the whole
  // track under the ceiling would leave it some 17 dB under the others.
  const fs::path track = dir / "Clicks [1].wav";
  testing::write_tone(track,
                      {.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT, .seconds = 8, .peak_dbfs = -30});
  {
    SF_INFO info{};
    SNDFILE* f = sf_open(track.string().c_str(), SFM_RDWR, &info);
    ASSERT_NE(f, nullptr);
    for (sf_count_t at : {sf_count_t{60000}, sf_count_t{190000}, sf_count_t{300001}}) {
      const float click[4] = {1.2f, 1.2f, -1.2f, -1.2f};
      sf_seek(f, at, SEEK_SET);
      sf_writef_float(f, click, 2);
    }
    sf_close(f);
  }
  using shopmusic::Track;
  shopmusic::write_playlist(dir.path(),
                            {{Track{.title = "Clicks", .license_code = "cc0"}, "Clicks [1].wav"}});
  const PlaylistRead read = read_playlist(dir.path());
  ASSERT_TRUE(read.playlist) << read.error;
  Heard heard;
  PlayerEvents events;
  heard.listen(events, dir.path());
  PlayerSettings settings;
  settings.volume = 100;
  auto player = std::make_unique<Player>(dir.path(), read.playlist->tracks, settings, events);
  player->play();
  {
    std::unique_lock lock(heard.mutex);
    ASSERT_TRUE(heard.changed.wait_for(lock, 30s, [&] { return heard.stopped; }));
  }
  EXPECT_EQ(heard.now_playing.back(), "") << "the end of the list: nothing is credited";
  player.reset();
  const auto [lufs, peak] = meter(played(dir / "played.raw"));
  std::printf("figure: the click track plays at %.2f LUFS, true peak %.2f dBTP\n", lufs, peak);
  EXPECT_NEAR(lufs, TARGET_LUFS, 1.0);
  EXPECT_LE(peak, CEILING_DBTP);
}

}  // namespace
}  // namespace fendrel::player
