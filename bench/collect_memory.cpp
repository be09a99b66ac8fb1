// Peak memory of a collection run that downloads three 80 MiB videos (the cap)
// from loopback, against the same run without the videos, with the real
// pause. Each run is a child process of its own, so that its peak resident
// memory (ru_maxrss) is its own; the fake services live in this process.
//
//   bench_collect_memory            runs both and prints the figures
#include "bench/child_run.h"
#include "collect/collector.h"
#include "tests/support/service_fakes.h"
#include "tests/support/temp_dir.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace bench = fendrel::bench;
namespace collect = fendrel::collect;
namespace fake = fendrel::testing::fake;
using Json = nlohmann::ordered_json;

constexpr int VIDEOS = 3;
constexpr int PHOTOS = 2;

// The child: one run against the given hosts; prints what it got.
int child(const std::string& pexels, const std::string& root, long long videos) {
  collect::Options options;  // the real pause
  options.endpoints.pexels = pexels;
  collect::Collector engine({{"pexels", "bench-key"}}, {}, {}, {}, options);
  const collect::Result r =
      engine.run(root, "Memory bench", "", {{"photos", PHOTOS}, {"videos", videos}}, false);
  std::printf("%s\n", r.summary().c_str());
  return r.failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    return child(argv[2], argv[3], std::stoll(argv[4]));
  }
  fendrel::testing::ServiceFakes fakes;
  Json photos = Json::array();
  for (int i = 1; i <= PHOTOS; ++i) {
    const std::string path = "/photo/" + std::to_string(i);
    fakes.cdn.file(path, fake::bytes(200'000));
    photos.push_back(fake::pexels_photo(i, fakes.cdn.url(path)));
  }
  fakes.pexels.json("/v1/search", fake::pexels_photos_page(photos));
  Json videos = Json::array();
  for (int i = 1; i <= VIDEOS; ++i) {
    const std::string path = "/video/" + std::to_string(i);
    fakes.cdn.generated(path, static_cast<std::size_t>(collect::MAX_BYTES_VIDEO));
    videos.push_back(fake::pexels_video(i, {{1920, fakes.cdn.url(path)}}));
  }
  fakes.pexels.json("/videos/search", fake::pexels_videos_page(videos));

  fendrel::testing::TempDir without_dir;
  fendrel::testing::TempDir with_dir;
  const bench::ChildRun without =
      bench::run_self({"--child", fakes.pexels.base(), without_dir.path().string(), "0"});
  const bench::ChildRun with = bench::run_self(
      {"--child", fakes.pexels.base(), with_dir.path().string(), std::to_string(VIDEOS)});

  const double mib = 1024.0;
  const double delta = static_cast<double>(with.peak_kib - without.peak_kib) / mib;
  std::printf("reference: run without the videos   peak RSS %8.1f MiB  %6.2f s  exit %d\n",
              without.peak_kib / mib, without.seconds, without.status);
  std::printf("measured:  run with 3 x 80 MiB      peak RSS %8.1f MiB  %6.2f s  exit %d\n",
              with.peak_kib / mib, with.seconds, with.status);
  std::printf("difference: %.1f MiB (budget 16 MiB) -> %s\n", delta,
              delta <= 16.0 ? "within budget" : "OVER BUDGET");
  std::printf("downloaded %.0f MiB in %.2f s beside the reference run\n",
              VIDEOS * collect::MAX_BYTES_VIDEO / (mib * mib), with.seconds - without.seconds);
  return with.status == 0 && without.status == 0 && delta <= 16.0 ? 0 : 1;
}
