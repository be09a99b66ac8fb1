// The shop player on a busy machine, as a shop's sound system hears it: a
// private PulseAudio server's null sink, recorded by parec, the server and
// the recorder raised (nice -10) so that only the player is under test.
// Each run plays a list of two tones, crossfaded, with 0, 2 and 4 processes
// keeping the cores busy at the player's own priority, and counts the gaps
// in the recording; beside it, the reference: Debian's paplay playing the
// same sound through the same server under the same load. Then, on an idle
// machine: Play to the first sound, Pause to silence, and Next to the
// crossfade's start, each as heard on the sink.
#include "player/player.h"

#include "shopmusic/shopmusic.h"
#include "tests/player/pulse.h"
#include "tests/player/tone.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace fendrel;
using namespace std::chrono_literals;

constexpr double SECONDS = 20;

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? 0 : n;
}

// Waits until the recording holds a quarter of a second, and returns its
// length in seconds: where "now" stands in it.
double recorded_now(const fs::path& file) {
  for (int i = 0; i < 300 && size_of(file) < testing::RECORDED_BYTES_PER_SECOND / 4; ++i)
    std::this_thread::sleep_for(10ms);
  return static_cast<double>(size_of(file)) / testing::RECORDED_BYTES_PER_SECOND;
}

struct Listener {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<std::size_t>> tracks;
  player::PlayerEvents events() {
    player::PlayerEvents e;
    e.track_changed = [this](std::optional<std::size_t> t) {
      std::lock_guard guard(mutex);
      tracks.push_back(t);
      changed.notify_all();
    };
    return e;
  }
  bool wait(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return tracks.size() >= count; });
  }
};

void print_gaps(const char* who, int busy, const testing::Gaps& g) {
  std::printf("%-7s %d busy: %3d dropouts, longest %6.1f ms, %7.1f ms of silence in all\n", who,
              busy, g.count, g.longest_ms, g.total_ms);
}

}  // namespace

int main() {
  if (!testing::have("pulseaudio") || !testing::have("parec") || !testing::have("paplay")) {
    std::printf("pulseaudio, parec and paplay are needed\n");
    return 0;
  }
  testing::TempDir dir;
  testing::write_tone(dir / "One [1].flac", {.format = testing::FLAC,
                                             .rate = 44100,
                                             .seconds = SECONDS / 2 + 2,
                                             .peak_dbfs = -12,
                                             .hertz = 440});
  testing::write_tone(
      dir / "Two [2].mp3",
      {.format = testing::MP3, .seconds = SECONDS / 2 + 2, .peak_dbfs = -30, .hertz = 440});
  testing::write_tone(dir / "reference.wav", {.seconds = SECONDS, .peak_dbfs = -20, .hertz = 440});
  using shopmusic::Track;
  shopmusic::write_playlist(dir.path(),
                            {{Track{.title = "One", .license_code = "by"}, "One [1].flac"},
                             {Track{.title = "Two", .license_code = "cc0"}, "Two [2].mp3"}});
  const player::PlaylistRead read = player::read_playlist(dir.path());
  if (!read.playlist) return 1;
  testing::PulseServer pulse(dir / "pulse", -10);
  if (!pulse.up()) {
    std::printf("the private PulseAudio server did not start\n");
    return 1;
  }

  for (int busy : {0, 2, 4}) {
    {
      const fs::path recording = dir / "player.raw";
      Listener heard;
      player::PlayerSettings settings;
      settings.volume = 100;
      settings.crossfade_seconds = 4;
      player::Player p(dir.path(), read.playlist->tracks, settings, heard.events());
      std::this_thread::sleep_for(1500ms);  // measured, as while the window is open
      auto parec = pulse.record(recording);
      recorded_now(recording);
      {
        testing::Busy load(busy);
        p.play();
        // Both tracks, and the stop at the end of the list.
        heard.wait(3, std::chrono::seconds(static_cast<int>(SECONDS) + 30));
      }
      std::this_thread::sleep_for(300ms);
      parec->end();
      print_gaps("player", busy, testing::gaps(testing::recorded(testing::read_all(recording))));
    }
    {
      const fs::path recording = dir / "paplay.raw";
      auto parec = pulse.record(recording);
      recorded_now(recording);
      {
        testing::Busy load(busy);
        testing::run("paplay --latency-msec=43 " +
                     testing::shell_quote((dir / "reference.wav").string()));
      }
      std::this_thread::sleep_for(300ms);
      parec->end();
      print_gaps("paplay", busy, testing::gaps(testing::recorded(testing::read_all(recording))));
    }
  }

  // Idle: how soon each control is heard. Next goes to a silent track, so
  // that the crossfade is the tone's fall alone.
  const fs::path controls = dir / "controls";
  fs::create_directories(controls);
  fs::copy_file(dir / "One [1].flac", controls / "One [1].flac");
  testing::write_tone(controls / "Silent [2].wav", {.seconds = 5, .peak_dbfs = -300});
  shopmusic::write_playlist(controls,
                            {{Track{.title = "One", .license_code = "by"}, "One [1].flac"},
                             {Track{.title = "Silent", .license_code = "by"}, "Silent [2].wav"}});
  const player::PlaylistRead controls_read = player::read_playlist(controls);
  if (!controls_read.playlist) return 1;
  const fs::path recording = dir / "controls.raw";
  Listener heard;
  player::PlayerSettings settings;
  settings.volume = 100;
  settings.crossfade_seconds = 1;
  player::Player p(controls, controls_read.playlist->tracks, settings, heard.events());
  std::this_thread::sleep_for(1500ms);
  auto parec = pulse.record(recording);
  const double play_at = recorded_now(recording);
  p.play();
  heard.wait(1, 10s);
  std::this_thread::sleep_for(1500ms);
  const double pause_at =
      static_cast<double>(size_of(recording)) / testing::RECORDED_BYTES_PER_SECOND;
  p.pause();
  std::this_thread::sleep_for(700ms);
  p.play();
  std::this_thread::sleep_for(1500ms);
  const double next_at =
      static_cast<double>(size_of(recording)) / testing::RECORDED_BYTES_PER_SECOND;
  p.next();
  std::this_thread::sleep_for(1500ms);
  parec->end();
  const std::vector<float> s = testing::recorded(testing::read_all(recording));
  const auto frame_of = [](double seconds) { return static_cast<std::size_t>(seconds * 48000); };
  const auto seconds_of = [](std::size_t frame) { return static_cast<double>(frame) / 48000; };
  const std::size_t frames = s.size() / 2;
  std::size_t f = frame_of(play_at);
  while (f < frames && std::abs(s[f * 2]) < 1e-3f) ++f;
  const double to_sound = seconds_of(f) - play_at;
  f = frame_of(pause_at);
  // Silence: a run of a millisecond without sound.
  std::size_t quiet = 0;
  for (; f < frames && quiet < 48; ++f) quiet = std::abs(s[f * 2]) < 1e-6f ? quiet + 1 : 0;
  const double to_silence = seconds_of(f - quiet) - pause_at;
  // The crossfade's start: where the tone has fallen to 98 % of its level,
  // less the time the equal-power curve takes to fall that far.
  const auto peak_around = [&](std::size_t at) {
    float m = 0;
    for (std::size_t k = at; k < std::min(frames, at + 480); ++k)
      m = std::max(m, std::abs(s[k * 2]));
    return m;
  };
  f = frame_of(next_at);
  const float steady = peak_around(f > 24000 ? f - 24000 : 0);
  while (f < frames && peak_around(f) > steady * 0.98f) f += 24;
  const double to_fade = seconds_of(f) - next_at -
                         std::acos(0.98) / (std::numbers::pi / 2) * settings.crossfade_seconds;
  std::printf(
      "idle: Play to sound %.0f ms, Pause to silence %.0f ms, Next to the crossfade's start "
      "%.0f ms (as heard on the sink, give or take parec's 10 ms)\n",
      to_sound * 1000, to_silence * 1000, to_fade * 1000);
}
