// The common ground of the shop-music tests: loopback catalogues that answer
// in the services' real, untidy shapes, a temporary folder, and callbacks
// that keep what the engine reports.
#pragma once

#include "shopmusic/detail.h"
#include "shopmusic/shopmusic.h"
#include "tests/support/service_fakes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fendrel::shopmusic::testing_support {

using fendrel::testing::FakeHost;
using fendrel::testing::Recorded;
using fendrel::testing::TempDir;
using namespace std::chrono_literals;

// Keys nobody would type: any trace of them in a text is a leak.
inline const Keys SENTINEL_KEYS{{"jamendo", "JAMENDO-SENTINEL-ID"},
                                {"freesound", "FREESOUND-SENTINEL-KEY"}};

class MusicTest : public ::testing::Test {
 protected:
  // Every catalogue at its loopback stand-in: one without a stand-in here
  // fails the fixture rather than reach out to its real address.
  Endpoints endpoints() const {
    const std::map<std::string_view, const FakeHost*> hosts{{"commons", &commons},
                                                            {"archive", &archive},
                                                            {"jamendo", &jamendo},
                                                            {"freesound", &freesound}};
    Endpoints e;
    for (const wire::Catalogue& catalogue : CATALOGUES)
      e.set(catalogue.id, hosts.at(catalogue.id)->base());
    return e;
  }

  LogFn log_fn() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      log_threads.push_back(std::this_thread::get_id());
    };
  }
  StopFn stop_fn() {
    return [this] { return stop_flag.load(); };
  }

  std::vector<Track> run(const Preset& preset, std::optional<std::vector<std::string>> allow = {},
                         std::optional<long long> limit = {}, const Keys& keys = SENTINEL_KEYS) {
    return search(preset, allow, limit, log_fn(), stop_fn(), keys, endpoints());
  }

  bool logged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // No line and no track field may carry a key.
  void expect_no_key_in(const std::vector<std::string>& texts) const {
    for (const std::string& t : texts)
      for (const auto& [name, key] : SENTINEL_KEYS) EXPECT_EQ(t.find(key), std::string::npos) << t;
  }

  TempDir tmp;
  FakeHost commons, jamendo, freesound, cdn;
  FakeHost archive{16};  // serves the pool of 10 at once
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::thread::id> log_threads;
  std::atomic<bool> stop_flag{false};
};

}  // namespace fendrel::shopmusic::testing_support
