// The engine's fixed limits, each as a table: the size cap of every kind, the
// request size of every source, the default waits, and how manifest.json is
// replaced. Changing any of them must fail here.
#include "collect_fixture.h"

#include "tests/support/raw_server.h"

#include <atomic>

namespace fendrel::collect::testing_support {
namespace {

using fendrel::testing::FakeHost;
using fendrel::testing::RawServer;

using LimitsTest = CollectTest;

// Every file request is answered with a head announcing `announce` bytes and
// a few bytes of body, then the connection closes.
struct Announcer {
  std::atomic<long long> announce{0};
  RawServer server{[this](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announce.load()) +
           "\r\nConnection: close\r\n\r\n" + std::string(64, 'x'));
  }};
};

TEST_F(LimitsTest, EveryKindHasItsOwnSizeCap) {
  Announcer files;
  const std::string file = files.server.url("/file");
  fakes.pexels.json("/v1/search",
                    fake::pexels_photos_page(Json::array({fake::pexels_photo(1, file)})));
  fakes.pexels.json("/videos/search",
                    fake::pexels_videos_page(Json::array({fake::pexels_video(2, {{1920, file}})})));
  fakes.pixabay.json("/api/", fake::pixabay_page(Json::array({fake::pixabay_image(3, file)})));
  fakes.jamendo.json("/v3.0/tracks/",
                     fake::jamendo_page(Json::array({fake::jamendo_track("4", file)})));
  fakes.freesound.json("/apiv2/search/text/",
                       fake::freesound_page(Json::array({fake::freesound_sound(5, file)})));

  const struct {
    const char* kind;
    Keys keys;
    long long cap;
  } cases[] = {
      {"photos", {{"pexels", "k"}}, MAX_BYTES_IMAGE},
      {"videos", {{"pexels", "k"}}, MAX_BYTES_VIDEO},
      {"icons", {{"pixabay", "k"}}, MAX_BYTES_IMAGE},
      {"music", {{"jamendo", "k"}}, MAX_BYTES_AUDIO},
      {"sfx", {{"freesound", "k"}}, MAX_BYTES_AUDIO},
      {"fonts", {}, MAX_BYTES_FONT},
  };
  for (const auto& c : cases) {
    const bool fonts = std::string(c.kind) == "fonts";
    Options o = options();
    if (fonts)
      o.endpoints.fontsource = o.endpoints.montserrat = o.endpoints.opensans = files.server.url("");
    const Counts counts = fonts ? Counts{} : Counts{{c.kind, 1}};
    // Above the cap: refused at the head. At the cap: read (and broken off by
    // the server), never called too large.
    files.announce = c.cap + 1;
    Result above = make(c.keys, o).run(root(), "Summer sale", "", counts, fonts);
    ASSERT_FALSE(above.failures.empty()) << c.kind;
    for (const auto& [what, why] : above.failures)
      EXPECT_EQ(why, "too large (" + std::to_string(c.cap + 1) + " bytes)")
          << c.kind << " " << what;
    files.announce = c.cap;
    Result at = make(c.keys, o).run(root(), "Summer sale", "", counts, fonts);
    ASSERT_FALSE(at.failures.empty()) << c.kind;
    for (const auto& [what, why] : at.failures)
      EXPECT_EQ(why.find("too large"), std::string::npos) << c.kind << " " << what << ": " << why;
  }
}

TEST_F(LimitsTest, EverySourceAsksForItsOwnNumberOfResults) {
  const struct {
    const char* source;
    const char* kind;
    FakeHost ServiceFakes::*host;
    const char* path;
    const char* param;
    long long n;
    const char* expected;
  } cases[] = {
      {"pexels", "photos", &ServiceFakes::pexels, "/v1/search", "per_page", 40, "30"},
      {"pexels", "photos", &ServiceFakes::pexels, "/v1/search", "per_page", 1, "1"},
      {"pixabay", "photos", &ServiceFakes::pixabay, "/api/", "per_page", 40, "40"},
      {"pixabay", "photos", &ServiceFakes::pixabay, "/api/", "per_page", 1, "3"},
      {"unsplash", "photos", &ServiceFakes::unsplash, "/search/photos", "per_page", 40, "30"},
      {"pexels", "videos", &ServiceFakes::pexels, "/videos/search", "per_page", 40, "15"},
      {"pixabay", "videos", &ServiceFakes::pixabay, "/api/videos/", "per_page", 40, "20"},
      {"pixabay", "videos", &ServiceFakes::pixabay, "/api/videos/", "per_page", 1, "3"},
      {"jamendo", "music", &ServiceFakes::jamendo, "/v3.0/tracks/", "limit", 40, "20"},
      {"freesound", "sfx", &ServiceFakes::freesound, "/apiv2/search/text/", "page_size", 40, "20"},
  };
  for (const auto& c : cases) {
    (fakes.*c.host).clear_requests();
    make({{c.source, "k"}}).run(root(), "Summer sale", "", {{c.kind, c.n}}, false);
    const auto asked = (fakes.*c.host).requests(c.path);
    ASSERT_FALSE(asked.empty()) << c.source << " " << c.kind;
    EXPECT_EQ(asked.front().param(c.param), c.expected) << c.source << " " << c.kind << " " << c.n;
  }
}

TEST(Limits, DefaultWaits) {
  const Waits w;
  EXPECT_EQ(w.search.connect, 30s);
  EXPECT_EQ(w.search.idle, 30s);
  EXPECT_EQ(w.download.connect, 60s);
  EXPECT_EQ(w.download.idle, 60s);
  EXPECT_EQ(w.download_location.connect, 20s);
  EXPECT_EQ(w.download_location.idle, 20s);
  EXPECT_EQ(Options{}.pause, 350ms);
}

// Written in place, a second name for the file would see the new text; a
// replace by rename leaves the old text under the other name.
TEST_F(LimitsTest, ManifestIsReplacedNotRewrittenInPlace) {
  fs::create_directories(topic_dir());
  const std::string old_text = "{\"items\": []}";
  fendrel::testing::write_all(topic_dir() / "manifest.json", old_text);
  fs::create_hard_link(topic_dir() / "manifest.json", tmp.path() / "other-name.json");
  make({}).run(root(), "Summer sale", "", {}, false);
  EXPECT_EQ(fendrel::testing::read_all(tmp.path() / "other-name.json"), old_text);
  EXPECT_NE(fendrel::testing::read_all(topic_dir() / "manifest.json"), old_text);
  EXPECT_FALSE(fs::exists(topic_dir() / "manifest.json.tmp"));
}

}  // namespace
}  // namespace fendrel::collect::testing_support
