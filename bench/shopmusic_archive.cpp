// The Internet Archive's metadata step: 68 wanted items, each answered by a
// loopback server after 200 ms, fetched by the pool of 10 through one
// session. The floor is 7 rounds x 200 ms = 1.4 s; the figure is the time of
// the whole search against that floor (best of three runs). Goal: <= 1.15.
//
//   bench_shopmusic_archive
#include "shopmusic/shopmusic.h"
#include "tests/support/service_fakes.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  using namespace std::chrono_literals;
  using Json = nlohmann::ordered_json;
  namespace shop = fendrel::shopmusic;
  constexpr int ITEMS = 68;
  constexpr auto DELAY = 200ms;

  fendrel::testing::FakeHost archive(32);
  Json docs = Json::array();
  for (int i = 0; i < ITEMS; ++i) {
    const std::string id = fmt::format("bench_item_{}", i);
    docs.push_back({{"identifier", id}, {"title", id}, {"creator", "Bench"}});
    archive.handler(
        "/metadata/" + id, [DELAY](const fendrel::testing::Recorded&, httplib::Response& res) {
          std::this_thread::sleep_for(DELAY);
          res.set_content(
              Json{{"files",
                    Json::array({{{"name", "take.mp3"}, {"size", "2000000"}, {"length", "3:00"}}})}}
                  .dump(),
              "application/json");
        });
  }
  archive.json("/advancedsearch.php", {{"response", {{"docs", docs}}}});

  shop::Endpoints endpoints;
  endpoints.set("archive", archive.base());
  const shop::Preset preset{.name = "Bench",
                            .source = "archive",
                            .query = "q",
                            .count = ITEMS - 8,
                            .min_seconds = 60,
                            .max_seconds = 900};
  double best = 1e9;
  std::size_t tracks = 0;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    tracks = shop::search(preset, {}, {}, {}, {}, {}, endpoints).size();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double floor = 7 * std::chrono::duration<double>(DELAY).count();
  const double ratio = best / floor;
  std::printf("reference: floor of 7 rounds x 200 ms        %6.3f s\n", floor);
  std::printf("measured:  search, %d items, pool of 10      %6.3f s  (%zu tracks)\n", ITEMS, best,
              tracks);
  std::printf("ratio: %.3f (goal <= 1.15) -> %s\n", ratio, ratio <= 1.15 ? "met" : "MISSED");
  return tracks == static_cast<std::size_t>(ITEMS) && ratio <= 1.15 ? 0 : 1;
}
