// The common ground of the engine's tests: a temporary assets root, the fake
// services, and callbacks that keep what the engine reports.
#pragma once

#include "base/text.h"
#include "collect/collector.h"
#include "tests/support/service_fakes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace fendrel::collect::testing_support {

namespace fs = std::filesystem;
using fendrel::testing::ServiceFakes;
using fendrel::testing::TempDir;
namespace fake = fendrel::testing::fake;
using Json = json_io::Json;
using namespace std::chrono_literals;

// Keys nobody would type: any trace of them in a text is a leak.
inline const Keys ALL_KEYS{{"pexels", "PEXELS-SENTINEL-KEY"},
                           {"pixabay", "PIXABAY-SENTINEL-KEY"},
                           {"unsplash", "UNSPLASH-SENTINEL-KEY"},
                           {"jamendo", "JAMENDO-SENTINEL-ID"},
                           {"freesound", "FREESOUND-SENTINEL-KEY"}};

// Walks ALL_KEYS and keeps the entries whose name was asked for, so the result follows the order
// of ALL_KEYS and not that of the arguments: only({"pixabay", "pexels"}) still puts pexels first.
// A name that ALL_KEYS lacks is dropped without a word.
inline Keys only(std::initializer_list<const char*> names) {
  Keys keys;
  for (const auto& [name, value] : ALL_KEYS)
    if (std::find_if(names.begin(), names.end(), [&](const char* n) { return name == n; }) !=
        names.end())
      keys.emplace_back(name, value);
  return keys;
}

struct Tick {
  int done;
  int total;
  std::string label;
  // Lets a test compare a tick, or the whole vector of them, with an expected value in one step.
  bool operator==(const Tick&) const = default;
};

// The collectors built by make() hold callbacks that capture this fixture, so none of them may
// outlive the test that made it.
class CollectTest : public ::testing::Test {
 protected:
  Options options() const {
    Options o;
    o.endpoints = fakes.endpoints();
    // No pause and waits of a second or two keep the tests quick; a test about the pause has to
    // set its own.
    o.pause = 0ms;
    o.waits.search = {2s, 2s};
    o.waits.download = {2s, 1s};
    o.waits.download_location = {2s, 1s};
    return o;
  }

  Collector make(const Keys& keys) { return make(keys, options()); }
  Collector make(const Keys& keys, Options o) {
    return Collector(
        keys, [this](const std::string& line) { lines.push_back(line); },
        [this](int done, int total, const std::string& label) {
          ticks.push_back({done, total, label});
          // Called after the tick is stored, so the callback finds it as the last of ticks. It
          // gets a reference into that vector and must not append to it. The member is read at
          // each tick, so a test may set it after make() as well.
          if (on_tick) on_tick(ticks.back());
        },
        [this] { return stop_flag.load(); }, std::move(o));
  }

  fs::path root() const { return tmp.path() / "assets"; }
  // The slug is UTF-8 (a narrow path on Windows would read it in the code page).
  fs::path topic_dir(const std::string& slug = "Summer-sale") const {
    // The default slug is the folder that the topic "Summer sale" leads to.
    return root() / text::utf8_path(slug);
  }

  Json manifest(const std::string& slug = "Summer-sale") const {
    return Json::parse(fendrel::testing::read_all(topic_dir(slug) / "manifest.json"));
  }

  // Matches the whole line exactly; a part of one does not count.
  bool logged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Pexels photos with ids first..first+n-1, files of `size` bytes on the CDN.
  void serve_pexels_photos(long long first, int n, std::size_t size = 100) {
    Json photos = Json::array();
    // With first = 1 and n = 3 this serves /pexels/1.jpeg to /pexels/3.jpeg. A test that wants one
    // of them to fail replaces its answer on the CDN afterwards.
    for (long long id = first; id < first + n; ++id) {
      const std::string path = "/pexels/" + std::to_string(id) + ".jpeg";
      photos.push_back(fake::pexels_photo(id, fakes.cdn.url(path)));
      fakes.cdn.file(path, fake::bytes(size));
    }
    fakes.pexels.json("/v1/search", fake::pexels_photos_page(std::move(photos)));
  }

  void serve_pixabay_images(long long first, int n, std::size_t size = 100) {
    Json hits = Json::array();
    for (long long id = first; id < first + n; ++id) {
      const std::string path = "/pixabay/" + std::to_string(id) + ".jpg";
      hits.push_back(fake::pixabay_image(id, fakes.cdn.url(path)));
      fakes.cdn.file(path, fake::bytes(size));
    }
    fakes.pixabay.json("/api/", fake::pixabay_page(std::move(hits)));
  }

  TempDir tmp;
  ServiceFakes fakes;
  std::vector<std::string> lines;
  std::vector<Tick> ticks;
  std::atomic<bool> stop_flag{false};
  std::function<void(const Tick&)> on_tick;
};

// GoogleTest finds this by the argument's namespace and uses it to print a tick when a comparison
// fails.
inline std::ostream& operator<<(std::ostream& os, const Tick& t) {
  return os << "(" << t.done << ", " << t.total << ", \"" << t.label << "\")";
}

}  // namespace fendrel::collect::testing_support
