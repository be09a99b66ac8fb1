// The player heard as a shop's sound system hears it: a private PulseAudio
// server with a null sink, recorded by parec while the player plays through
// SDL's PulseAudio output. A loud and a quiet track come out at one level,
// crossfaded, with nothing over the ceiling; the time from Play to the first
// sound in the recording is printed as a figure.
#include "player/player.h"

#include "shopmusic/shopmusic.h"
#include "tests/player/tone.h"
#include "tests/support/scoped_env.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
using fendrel::testing::ScopedEnv;
using fendrel::testing::TempDir;

// A child process, ended with SIGTERM when it goes out of scope, or when
// this process ends first (a sanitizer's report ends it at once), so that a
// sound server never outlives its test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const fs::path& output = {}) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int out = ::open(output.empty() ? "/dev/null" : output.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe after fork in a process with threads.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out, 1);
      ::dup2(null, 2);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(null);
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool have(const char* program) {
  return fendrel::testing::run(std::string("command -v ") + program).first == 0;
}

TEST(PlayerHeard, OnAPulseAudioNullSinkTheTracksSoundAtOneLevel) {
  if (!have("pulseaudio") || !have("parec")) GTEST_SKIP() << "pulseaudio and parec are needed";
  TempDir dir;
  const fs::path home = dir / "pulse";
  fs::create_directories(home);
  const std::string socket = (home / "native").string();
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", home.string());
  ScopedEnv server("PULSE_SERVER", "unix:" + socket);
  ScopedEnv driver("SDL_AUDIODRIVER", "pulseaudio");
  Child pulse({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "--disable-shm=yes", "-L", "module-null-sink sink_name=shop rate=48000", "-L",
               "module-native-protocol-unix auth-anonymous=1 socket=" + socket});
  ASSERT_TRUE(pulse.started());
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = fendrel::testing::run("pactl list short sinks").second.find("shop") != std::string::npos;
    if (!up) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(up) << "the private PulseAudio server did not start";
  fendrel::testing::run("pactl set-default-sink shop");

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
  Child parec({"parec", "--device=shop.monitor", "--format=float32le", "--rate=48000",
               "--channels=2", "--latency-msec=10"},
              recording);
  ASSERT_TRUE(parec.started());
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
  parec.end();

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

}  // namespace
}  // namespace fendrel::player
