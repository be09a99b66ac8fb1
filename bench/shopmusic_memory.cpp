// Peak memory of a shop-music download of three 30 MiB tracks (the cap) from
// loopback, against the same run with three tracks of the smallest accepted
// size. Each run is a child process of its own, so that its peak resident
// memory (ru_maxrss) is its own; the file host lives in this process.
//
//   bench_shopmusic_memory
#include "bench/child_run.h"
#include "shopmusic/shopmusic.h"
#include "tests/support/service_fakes.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace bench = fendrel::bench;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3], argv[4]);

  fendrel::testing::FakeHost files;
  for (int i = 0; i < TRACKS; ++i) {
    files.generated(fmt::format("/big/{}.mp3", i), static_cast<std::size_t>(shop::MAX_BYTES));
    files.generated(fmt::format("/small/{}.mp3", i), static_cast<std::size_t>(shop::MIN_BYTES));
  }
  fendrel::testing::TempDir small_dir, big_dir;
  const bench::ChildRun without =
      bench::run_self({"--child", files.base(), small_dir.path().string(), "small"});
  const bench::ChildRun with =
      bench::run_self({"--child", files.base(), big_dir.path().string(), "big"});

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
