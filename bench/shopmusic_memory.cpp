// Peak memory of a shop-music download of three 30 MiB tracks (the cap) from
// loopback, against the same run with three tracks of the smallest accepted
// size. Each run is a child process of its own, so that its peak resident
// memory (ru_maxrss) is its own; the file host lives in this process.
//
//   bench_shopmusic_memory
#include "shopmusic/shopmusic.h"
#include "tests/support/service_fakes.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace shop = fendrel::shopmusic;
constexpr int TRACKS = 3;

int child(const std::string& base, const std::string& dest, const std::string& which) {
  std::vector<shop::Track> tracks;
  for (int i = 0; i < TRACKS; ++i)
    tracks.push_back(shop::Track{.key = fmt::format("bench:{}{}", which, i),
                                 .title = fmt::format("Track {}", i),
                                 .audio_url = fmt::format("{}/{}/{}.mp3", base, which, i),
                                 .ext = ".mp3",
                                 .source = "jamendo"});
  const shop::DownloadResult r = shop::download(tracks, dest);
  std::printf("got %d, failed %zu\n", r.got, r.failed.size());
  return r.got == TRACKS ? 0 : 1;
}

struct ChildRun {
  long peak_kib = 0;
  double seconds = 0;
  int status = -1;
};

ChildRun spawn(const std::string& self, std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string program = self;
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    return {};
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3], argv[4]);
  const std::string self = fs::canonical("/proc/self/exe").string();

  fendrel::testing::FakeHost files;
  for (int i = 0; i < TRACKS; ++i) {
    files.generated(fmt::format("/big/{}.mp3", i), static_cast<std::size_t>(shop::MAX_BYTES));
    files.generated(fmt::format("/small/{}.mp3", i), static_cast<std::size_t>(shop::MIN_BYTES));
  }
  fendrel::testing::TempDir small_dir, big_dir;
  const ChildRun without =
      spawn(self, {"--child", files.base(), small_dir.path().string(), "small"});
  const ChildRun with = spawn(self, {"--child", files.base(), big_dir.path().string(), "big"});

  const double mib = 1024.0;
  const double delta = static_cast<double>(with.peak_kib - without.peak_kib) / mib;
  std::printf("reference: 3 tracks of 100 KiB   peak RSS %8.1f MiB  %6.2f s  exit %d\n",
              without.peak_kib / mib, without.seconds, without.status);
  std::printf("measured:  3 tracks of 30 MiB    peak RSS %8.1f MiB  %6.2f s  exit %d\n",
              with.peak_kib / mib, with.seconds, with.status);
  std::printf("difference: %.1f MiB (budget 16 MiB) -> %s\n", delta,
              delta <= 16.0 ? "within budget" : "OVER BUDGET");
  return with.status == 0 && without.status == 0 && delta <= 16.0 ? 0 : 1;
}
