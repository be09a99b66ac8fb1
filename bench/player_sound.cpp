// What the shop player's sound costs, each beside a reference run in the same
// process:
//   - measuring a three-minute track's loudness (EBU R128 with true peak)
//     against decoding it alone, for MP3 and FLAC, also as times real time;
//   - reading it as the mixer does (stereo at 48 kHz, resampled from 44.1)
//     against decoding it alone;
//   - Play to the first track's start on SDL's dummy output, the track
//     measured already (the usual case: the window measures as it opens, and
//     loudness.json keeps it), and once right after opening a folder never
//     measured, where Play waits for the measurement rather than play at a
//     wrong gain. The time is to the track's start as heard: the first
//     block through the output's queue.
#include "player/audio_file.h"
#include "player/loudness.h"
#include "player/player.h"
#include "shopmusic/shopmusic.h"
#include "tests/player/tone.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace fendrel;
using Clock = std::chrono::steady_clock;

template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

double decode_only(const fs::path& file) {
  return best_of(3, [&] {
    std::string why;
    auto d = player::Decoder::open(file, why);
    if (!d) std::abort();
    std::vector<float> block(16384 * static_cast<std::size_t>(d->channels()));
    while (d->read(block.data(), 16384) > 0) {
    }
  });
}

void sound(const char* what, const fs::path& file, double seconds) {
  const double reference = decode_only(file);
  const std::atomic<bool> go{false};
  const double measuring = best_of(3, [&] {
    if (!player::measure(file, go).loudness) std::abort();
  });
  const double mixing = best_of(3, [&] {
    std::string why;
    auto s = player::TrackStream::open(file, 48000, why);
    if (!s) std::abort();
    std::vector<float> block(2 * 1024);
    while (s->read(block.data(), 1024) > 0) {
    }
  });
  std::printf(
      "%-5s measure %6.3f s (%5.0fx real time)  stereo at 48 kHz %6.3f s  decode alone "
      "%6.3f s  ratios %.2f and %.2f\n",
      what, measuring, seconds / measuring, mixing, reference, measuring / reference,
      mixing / reference);
}

}  // namespace

int main() {
  testing::TempDir dir;
  constexpr double SECONDS = 180;
  testing::write_tone(dir / "track.mp3",
                      {.format = testing::MP3, .rate = 44100, .seconds = SECONDS});
  testing::write_tone(dir / "track.flac",
                      {.format = testing::FLAC, .rate = 44100, .seconds = SECONDS});
  sound("MP3", dir / "track.mp3", SECONDS);
  sound("FLAC", dir / "track.flac", SECONDS);

  // Play to the first track's start, its loudness known.
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  shopmusic::write_playlist(
      dir.path(), {{shopmusic::Track{.title = "One", .license_code = "by"}, "track.mp3"}});
  const auto read = player::read_playlist(dir.path());
  fs::remove(dir / "loudness.json");
  std::vector<double> starts;
  for (int run = 0; run < 6; ++run) {
    std::mutex mutex;
    std::condition_variable started;
    std::optional<Clock::time_point> at;
    player::PlayerEvents events;
    events.track_changed = [&](std::optional<std::size_t> t) {
      std::lock_guard guard(mutex);
      if (t && !at) at = Clock::now();
      started.notify_all();
    };
    player::Player p(dir.path(), read.playlist->tracks, {}, events);
    // The first run presses Play at once; the others once the cache is read.
    if (run > 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto pressed = Clock::now();
    p.play();
    std::unique_lock lock(mutex);
    started.wait_for(lock, std::chrono::seconds(10), [&] { return at.has_value(); });
    if (!at) std::abort();
    starts.push_back(std::chrono::duration<double>(*at - pressed).count());
  }
  const double unmeasured = starts.front();
  starts.erase(starts.begin());
  std::sort(starts.begin(), starts.end());
  std::printf(
      "Play to the first track's start: measured already: median %.1f ms, worst %.1f ms "
      "of %zu; never measured: %.0f ms (the measurement of %.0f s of sound)\n",
      starts[starts.size() / 2] * 1000, starts.back() * 1000, starts.size(), unmeasured * 1000,
      SECONDS);
}
