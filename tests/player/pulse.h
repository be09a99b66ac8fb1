// A private PulseAudio server with a null sink named "shop", recorded by
// parec, for tests and benches that hear the player as a shop's sound
// system would; busy processes beside it; and the gaps in a recording.
// POSIX only.
#pragma once

#include "tests/support/scoped_env.h"
#include "tests/support/shell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fendrel::testing {

// A child process, ended with SIGTERM when it goes out of scope, or when
// this process ends first (a sanitizer's report ends it at once), so that a
// sound server or a busy loop never outlives its test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, const std::filesystem::path& output = {}) {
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

inline bool have(const char* program) {
  return run(std::string("command -v ") + program).first == 0;
}

// Processes that keep a core busy at normal priority, as a compile or a
// virus scan would, until they go out of scope.
class Busy {
 public:
  explicit Busy(int count) {
    for (int i = 0; i < count; ++i)
      loops_.push_back(
          std::make_unique<Child>(std::vector<std::string>{"sh", "-c", "while :; do :; done"}));
  }

 private:
  std::vector<std::unique_ptr<Child>> loops_;
};

// The server, with its own home, socket and runtime folder under `home`,
// and SDL pointed at it for as long as it lives. `nice` below zero raises
// the server and the recorder, so that only the player is under test.
class PulseServer {
 public:
  PulseServer(const std::filesystem::path& home, int nice = 0)
      : nice_(nice),
        socket_((home / "native").string()),
        home_env_("HOME", home.string()),
        runtime_("XDG_RUNTIME_DIR", home.string()),
        server_("PULSE_SERVER", "unix:" + socket_),
        driver_("SDL_AUDIODRIVER", "pulseaudio") {
    std::filesystem::create_directories(home);
    server_process_ = std::make_unique<Child>(
        niced({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
               "--disable-shm=yes", "-L", "module-null-sink sink_name=shop rate=48000", "-L",
               "module-native-protocol-unix auth-anonymous=1 socket=" + socket_}));
    for (int i = 0; i < 100 && !up_; ++i) {
      up_ = run("pactl list short sinks").second.find("shop") != std::string::npos;
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (up_) run("pactl set-default-sink shop");
  }
  bool up() const { return up_; }

  // parec on the sink's monitor, 48 kHz stereo float, into `file`.
  std::unique_ptr<Child> record(const std::filesystem::path& file) const {
    return std::make_unique<Child>(niced({"parec", "--device=shop.monitor", "--format=float32le",
                                          "--rate=48000", "--channels=2", "--latency-msec=10"}),
                                   file);
  }

 private:
  std::vector<std::string> niced(std::vector<std::string> argv) const {
    if (nice_ == 0) return argv;
    argv.insert(argv.begin(), {"nice", "-n", std::to_string(nice_)});
    return argv;
  }

  int nice_;
  std::string socket_;
  ScopedEnv home_env_, runtime_, server_, driver_;
  std::unique_ptr<Child> server_process_;
  bool up_ = false;
};

inline constexpr double RECORDED_BYTES_PER_SECOND = 48000.0 * 2 * sizeof(float);

// A float32 stereo recording as samples.
inline std::vector<float> recorded(const std::string& bytes) {
  std::vector<float> s(bytes.size() / sizeof(float));
  std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
  return s;
}

// The silences inside the sound of a recording of continuous tones: runs
// of at least `shortest` frames of exact silence between the first and the
// last sound. A sine is never silent for more than a frame.
struct Gaps {
  int count = 0;
  double longest_ms = 0;
  double total_ms = 0;
  std::vector<double> at;  // seconds into the sound
};

inline Gaps gaps(const std::vector<float>& s, std::size_t shortest = 32) {
  const std::size_t frames = s.size() / 2;
  const auto silent = [&](std::size_t f) {
    return std::abs(s[f * 2]) < 1e-6f && std::abs(s[f * 2 + 1]) < 1e-6f;
  };
  std::size_t first = 0, last = frames;
  while (first < frames && silent(first)) ++first;
  while (last > first && silent(last - 1)) --last;
  Gaps g;
  for (std::size_t f = first; f < last;) {
    if (!silent(f)) {
      ++f;
      continue;
    }
    std::size_t end = f;
    while (end < last && silent(end)) ++end;
    if (end - f >= shortest) {
      const double ms = static_cast<double>(end - f) / 48.0;
      ++g.count;
      g.total_ms += ms;
      g.longest_ms = std::max(g.longest_ms, ms);
      g.at.push_back(static_cast<double>(f - first) / 48000);
    }
    f = end;
  }
  return g;
}

}  // namespace fendrel::testing
