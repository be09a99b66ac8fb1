// The real pause: 0.35 s before every download request, and only there.
#include "collect_fixture.h"

namespace fendrel::collect::testing_support {
namespace {

using fendrel::testing::write_all;
using Clock = std::chrono::steady_clock;

using PauseTest = CollectTest;

// Three photos are asked for: pexels_1 is already on disk, pexels_2 answers 404 and pexels_3 is
// fetched, which leaves one for Pixabay. Time is taken on both sides, by the fake servers for
// requests and by on_tick for finished files, and the gaps between them show where the pause lies.
TEST_F(PauseTest, DefaultPauseComesBeforeEachDownloadAndNowhereElse) {
  Options o = options();
  // The fixture's options set the pause to zero, so the default is put back.
  o.pause = Options{}.pause;
  ASSERT_EQ(o.pause, 350ms);

  serve_pexels_photos(1, 3);
  fakes.cdn.text("/pexels/2.jpeg", "", 404);  // so Pixabay is searched too
  serve_pixabay_images(100, 1);
  fs::create_directories(topic_dir() / "backgrounds");
  write_all(topic_dir() / "backgrounds" / "pexels_1.jpg", "here");
  std::map<std::string, Clock::time_point> ticked;
  on_tick = [&](const Tick& t) { ticked[t.label] = Clock::now(); };

  Collector c = make(only({"pexels", "pixabay"}), o);
  const Clock::time_point start = Clock::now();
  c.run(root(), "Summer sale", "", {{"photos", 3}}, false);

  const auto pexels_search = fakes.pexels.requests("/v1/search").at(0).at;
  const auto pixabay_search = fakes.pixabay.requests("/api/").at(0).at;
  // at(0) throws when no such request came, so a missing one fails the test instead of reading
  // past the end.
  const auto fetched = [&](const std::string& path) { return fakes.cdn.requests(path).at(0).at; };
  ASSERT_EQ(fakes.cdn.requests("/pexels/1.jpeg").size(), 0u);

  // Paused: each download request comes at least the pause after what preceded it.
  EXPECT_GE(fetched("/pexels/2.jpeg") - ticked.at("pexels_1.jpg"), 350ms);
  // The tick of pexels_2 comes although its download failed, and the next download still waits its
  // full pause.
  EXPECT_GE(fetched("/pexels/3.jpeg") - ticked.at("pexels_2.jpg"), 350ms);
  EXPECT_GE(fetched("/pixabay/100.jpg") - pixabay_search, 350ms);
  // Not paused: the searches and the file that was already there.
  EXPECT_LT(pexels_search - start, 350ms);
  EXPECT_LT(ticked.at("pexels_1.jpg") - pexels_search, 350ms);
  EXPECT_LT(pixabay_search - ticked.at("pexels_3.jpg"), 350ms);
}

// Photo a1 is already on disk and b2 is not, yet Unsplash must be pinged for both. For b2 the
// order is ping, pause, file.
TEST_F(PauseTest, UnsplashIsToldOfADownloadWithoutThePause) {
  Options o = options();
  o.pause = Options{}.pause;
  Json results = Json::array();
  for (const char* id : {"a1", "b2"}) {
    results.push_back(fake::unsplash_photo(id, fakes.cdn.url(std::string("/u/") + id),
                                           fakes.unsplash.url(std::string("/ping/") + id)));
    fakes.cdn.file(std::string("/u/") + id, fake::bytes(64));
    fakes.unsplash.json(std::string("/ping/") + id, Json::object());
  }
  fakes.unsplash.json("/search/photos", fake::unsplash_page(results));
  fs::create_directories(topic_dir() / "backgrounds");
  // The name is the one the engine gives photo a1, so it takes the file as present.
  write_all(topic_dir() / "backgrounds" / "unsplash_a1.jpg", "here");
  std::map<std::string, Clock::time_point> ticked;
  on_tick = [&](const Tick& t) { ticked[t.label] = Clock::now(); };

  Collector c = make(only({"unsplash"}), o);
  c.run(root(), "Summer sale", "", {{"photos", 2}}, false);

  const auto search = fakes.unsplash.requests("/search/photos").at(0).at;
  const auto ping_a = fakes.unsplash.requests("/ping/a1").at(0).at;
  const auto ping_b = fakes.unsplash.requests("/ping/b2").at(0).at;
  const auto fetched_b = fakes.cdn.requests("/u/b2").at(0).at;
  EXPECT_LT(ping_a - search, 350ms);
  EXPECT_LT(ticked.at("unsplash_a1.jpg") - ping_a, 350ms);  // the file was there: no pause
  EXPECT_LT(ping_b - ticked.at("unsplash_a1.jpg"), 350ms);
  // The pause sits between the ping and the file, so it is measured from the ping.
  EXPECT_GE(fetched_b - ping_b, 350ms);
}

}  // namespace
}  // namespace fendrel::collect::testing_support
