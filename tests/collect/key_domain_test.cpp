// A service's key reaches only that service: its own registrable domain and
// sub-domains, over https. Checked where it matters, on the servers' side,
// with loopback servers under real-looking host names.
#include "collect/collector.h"

#include "config/version.h"
#include "tests/support/service_fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>

namespace fendrel::collect {
namespace {

using namespace std::chrono_literals;
namespace fake = fendrel::testing::fake;
using Json = json_io::Json;

// Besides the real hosts the list holds near misses: pexels.test.evil begins with the right
// domain, and notunsplash.test ends with the right letters but has no dot before them. The test
// certificate and the resolve entries are both made from this list, so a host used in an answer
// below must be in it.
const std::vector<std::string> HOSTS{
    "api.pexels.test",  "images.pexels.test", "videos.pexels.test",     "player.vimeo.test",
    "pexels.test.evil", "api.unsplash.test",  "images.unsplash.test",   "notunsplash.test",
    "freesound.test",   "cdn.freesound.test", "freesound.test.cdn.evil"};

// One https and one plain server; every host name above leads to both.
class KeyDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cast gives both pointers the one type that a braced list in a range-for needs.
    for (auto* server : {static_cast<httplib::Server*>(&secure), &plain}) {
      // An idle kept-alive connection is dropped after a second, so it cannot hold up the stop in
      // TearDown for long.
      server->set_keep_alive_timeout(1);
      // Both servers share serve(); only the scheme handed to it tells which of them was reached.
      server->Get(".*", [this, server](const httplib::Request& req, httplib::Response& res) {
        serve(server == &plain ? "http" : "https", req, res);
      });
    }
    // Binding comes before the threads start, so both port numbers are fixed before at() puts them
    // into any address.
    secure_port = secure.bind_to_any_port("127.0.0.1");
    plain_port = plain.bind_to_any_port("127.0.0.1");
    threads.emplace_back([this] { secure.listen_after_bind(); });
    threads.emplace_back([this] { plain.listen_after_bind(); });
    while (!secure.is_running() || !plain.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    // listen_after_bind returns only once its server is stopped, so both stops must come before
    // the joins.
    secure.stop();
    plain.stop();
    for (auto& t : threads) t.join();
  }

  // Builds an address under a test host name with the port of the chosen server. An empty path
  // gives a base address with no slash at the end, as run() needs for the endpoints.
  std::string at(const std::string& host, const std::string& path, bool https = true) const {
    return (https ? "https://" : "http://") + host + ":" +
           std::to_string(https ? secure_port : plain_port) + path;
  }

  void serve(const std::string& scheme, const httplib::Request& req, httplib::Response& res) {
    std::string host = req.get_header_value("Host");
    host = host.substr(0, host.find(':'));
    {
      // Requests arrive on the servers' own threads, so the map is touched only under the lock.
      std::lock_guard lock(mutex);
      // A missing header reads as "", so an entry with an empty value means the request came
      // without a key. A repeated request to the same address overwrites the earlier entry.
      seen[scheme + "://" + host + req.path] = req.get_header_value("Authorization");
    }
    if (req.path == "/v1/search") {
      // Three photos for three cases: the service's own sub-domain over https, a foreign domain
      // that begins with its name, and its own sub-domain over plain http.
      res.set_content(fake::pexels_photos_page(
                          Json::array({
                              fake::pexels_photo(1, at("images.pexels.test", "/p1.jpg")),
                              fake::pexels_photo(2, at("pexels.test.evil", "/p2.jpg")),
                              fake::pexels_photo(3, at("images.pexels.test", "/p3.jpg", false)),
                          }))
                          .dump(),
                      "application/json");
    } else if (req.path == "/videos/search") {
      res.set_content(fake::pexels_videos_page(
                          Json::array({
                              fake::pexels_video(4, {{1920, at("player.vimeo.test", "/v4.mp4")}}),
                              fake::pexels_video(5, {{1920, at("videos.pexels.test", "/v5.mp4")}}),
                          }))
                          .dump(),
                      "application/json");
    } else if (req.path == "/search/photos") {
      // Each photo has its file and its download ping under the same registrable domain, so u6
      // should carry the key on both and u7 on neither.
      res.set_content(fake::unsplash_page(
                          Json::array({
                              fake::unsplash_photo("u6", at("images.unsplash.test", "/u6.jpg"),
                                                   at("api.unsplash.test", "/photos/u6/download")),
                              fake::unsplash_photo("u7", at("notunsplash.test", "/u7.jpg"),
                                                   at("notunsplash.test", "/photos/u7/download")),
                          }))
                          .dump(),
                      "application/json");
    } else if (req.path == "/apiv2/search/text/") {
      res.set_content(fake::freesound_page(
                          Json::array({
                              fake::freesound_sound(8, at("cdn.freesound.test", "/s8.mp3")),
                              fake::freesound_sound(9, at("freesound.test.cdn.evil", "/s9.mp3")),
                          }))
                          .dump(),
                      "application/json");
    } else {
      // Any other path, whether a file or a ping, succeeds with 64 bytes, so no download fails for
      // want of an answer.
      res.set_content(fake::bytes(64), "application/octet-stream");
    }
  }

  // What each download or ping request carried in Authorization ("" for none).
  std::string auth(const std::string& url) {
    std::lock_guard lock(mutex);
    const auto it = seen.find(url);
    // Kept apart from "" so that a case expecting no key cannot pass just because the request
    // never came.
    return it == seen.end() ? "(not asked)" : it->second;
  }

  Result run(const Keys& keys, const Counts& counts) {
    Options o;
    o.endpoints.pexels = at("api.pexels.test", "");
    o.endpoints.unsplash = at("api.unsplash.test", "");
    o.endpoints.freesound = at("freesound.test", "");
    // The domain is set next to each endpoint because the hosts here are made up; it is what a
    // download's host is measured against.
    o.endpoints.pexels_domain = "pexels.test";
    o.endpoints.unsplash_domain = "unsplash.test";
    o.endpoints.freesound_domain = "freesound.test";
    o.pause = 0ms;
    o.session.default_headers = version::HTTP_HEADERS;
    // The servers' certificate comes from the test's own authority, which the client has to be
    // told to accept.
    o.session.test_ca_file = pki.ca_cert.string();
    for (const std::string& host : HOSTS) {
      // An entry has the form host:port:address and holds for that port alone, so each host needs
      // one for either server. Without it the made-up names would not resolve.
      o.session.test_resolve.push_back(host + ":" + std::to_string(secure_port) + ":127.0.0.1");
      o.session.test_resolve.push_back(host + ":" + std::to_string(plain_port) + ":127.0.0.1");
    }
    // The empty arguments stand where the fixture of the other tests passes its log, progress and
    // stop callbacks.
    Collector c(keys, {}, {}, {}, o);
    return c.run(dir.path(), "Summer sale", "", counts, false);
  }

  // The order of these members matters: the certificates are written into dir, and secure is built
  // from the paths in pki, so each must be declared after what it uses.
  fendrel::testing::TempDir dir;
  fendrel::testing::TestPki pki = fendrel::testing::make_test_pki(dir.path(), HOSTS);
  httplib::SSLServer secure{pki.server_cert.string().c_str(), pki.server_key.string().c_str()};
  httplib::Server plain;
  int secure_port = 0;
  int plain_port = 0;
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::map<std::string, std::string> seen;
};

// No failures among the 3 photos, 2 videos and 2 sounds shows that files on foreign hosts are
// still fetched, only without the key.
TEST_F(KeyDomainTest, KeysReachOnlyTheirOwnDomainOverHttps) {
  const Result r = run({{"pexels", "PX-KEY"}, {"freesound", "FS-KEY"}},
                       {{"photos", 3}, {"videos", 2}, {"sfx", 2}});
  EXPECT_EQ(r.failed, 0);
  const struct {
    std::string url;
    std::string expected;
  } cases[] = {
      {"https://api.pexels.test/v1/search", "PX-KEY"},
      {"https://images.pexels.test/p1.jpg", "PX-KEY"},
      {"https://pexels.test.evil/p2.jpg", ""},
      {"http://images.pexels.test/p3.jpg", ""},
      {"https://api.pexels.test/videos/search", "PX-KEY"},
      {"https://player.vimeo.test/v4.mp4", ""},
      {"https://videos.pexels.test/v5.mp4", "PX-KEY"},
      {"https://freesound.test/apiv2/search/text/", "Token FS-KEY"},
      {"https://cdn.freesound.test/s8.mp3", "Token FS-KEY"},
      {"https://freesound.test.cdn.evil/s9.mp3", ""},
  };
  // EXPECT rather than ASSERT, so one wrong address does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(auth(c.url), c.expected) << c.url;
}

// Unsplash adds a second kind of request that could carry the key, the ping to the address named
// in the search result. It must be judged by its own host just like the file.
TEST_F(KeyDomainTest, UnsplashPingsAndFilesFollowTheSameRule) {
  const Result r = run({{"unsplash", "US-KEY"}}, {{"photos", 2}});
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(auth("https://api.unsplash.test/search/photos"), "Client-ID US-KEY");
  EXPECT_EQ(auth("https://api.unsplash.test/photos/u6/download"), "Client-ID US-KEY");
  EXPECT_EQ(auth("https://images.unsplash.test/u6.jpg"), "Client-ID US-KEY");
  EXPECT_EQ(auth("https://notunsplash.test/photos/u7/download"), "");
  EXPECT_EQ(auth("https://notunsplash.test/u7.jpg"), "");
}

}  // namespace
}  // namespace fendrel::collect
