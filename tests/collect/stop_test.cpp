// Stop ends a run within about a second wherever it waits: on a stalled body,
// on a search that never answers, and during the pause before a download.
#include "collect_fixture.h"

#include "tests/support/raw_server.h"

#include <thread>

namespace fendrel::collect::testing_support {
namespace {

using fendrel::testing::RawServer;

class StopTest : public CollectTest {
 protected:
  // Presses Stop `after` from now, on another thread, as the window would.
  void press_stop_after(std::chrono::milliseconds after) {
    presser = std::thread([this, after] {
      std::this_thread::sleep_for(after);
      stop_flag = true;
    });
  }
  void TearDown() override {
    if (presser.joinable()) presser.join();
  }
  // Long waits, so that only a stop can end them early.
  Options patient() const {
    Options o = options();
    o.waits.search = {30s, 30s};
    o.waits.download = {30s, 30s};
    return o;
  }
  std::thread presser;
};

TEST_F(StopTest, AStalledDownloadEndsWithoutItsFile) {
  RawServer stalled([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
    c.pause(30s);
  });
  fakes.pexels.json("/v1/search", fake::pexels_photos_page(
                                      Json::array({fake::pexels_photo(1, stalled.url("/1.jpg"))})));
  press_stop_after(500ms);
  const auto started = std::chrono::steady_clock::now();
  const Result r =
      make({{"pexels", "k"}}, patient()).run(root(), "Summer sale", "", {{"photos", 1}}, true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.failed, 0) << "a stop is not a failure";
  EXPECT_FALSE(fs::exists(topic_dir() / "backgrounds" / "pexels_1.jpg"));
  EXPECT_EQ(fakes.fonts.requests().size(), 0u);
  EXPECT_EQ(manifest()["items"].size(), 0u);
}

TEST_F(StopTest, ASearchThatNeverAnswersEndsWithoutALine) {
  RawServer silent([](RawServer::Connection& c) { c.pause(30s); });
  Options o = patient();
  o.endpoints.pexels = silent.url("");
  press_stop_after(500ms);
  const auto started = std::chrono::steady_clock::now();
  const Result r = make({{"pexels", "k"}}, o).run(root(), "Summer sale", "", {{"photos", 1}}, true);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(r.stopped);
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("search failed"), std::string::npos) << line;
  EXPECT_EQ(fakes.fonts.requests().size(), 0u);
}

TEST_F(StopTest, AStopDuringThePauseSendsNoDownloadRequest) {
  serve_pexels_photos(1, 1);
  const Json page = fake::pexels_photos_page(
      Json::array({fake::pexels_photo(1, fakes.cdn.url("/pexels/1.jpeg"))}));
  fakes.pexels.handler("/v1/search", [this, page](const auto&, httplib::Response& res) {
    press_stop_after(150ms);  // lands inside the 350 ms pause that follows the search
    res.set_content(page.dump(), "application/json");
  });
  Options o = options();
  o.pause = 350ms;
  const Result r = make({{"pexels", "k"}}, o).run(root(), "Summer sale", "", {{"photos", 1}}, true);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(fakes.pexels.requests().size(), 1u);
  EXPECT_EQ(fakes.cdn.requests().size(), 0u);
}

}  // namespace
}  // namespace fendrel::collect::testing_support
