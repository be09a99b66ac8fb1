// What a large manifest.json costs a run: a topic whose manifest already holds
// 20,000 entries gets 40 new photos from loopback (30 Pexels, 10 Pixabay),
// with the real pause. Printed beside it, in the same process:
//   - the same run on a topic without a manifest (the reference);
//   - loading, the 40 duplicate checks and the write, timed on their own;
//   - one duplicate check against 20,000 entries and against 20, to show
//     that the check does not walk the list;
//   - the credits written from the 20,000 entries, beside the manifest's cost.
#include "collect/collector.h"
#include "license/credits.h"
#include "tests/support/service_fakes.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace collect = fendrel::collect;
namespace fake = fendrel::testing::fake;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr int OLD_ENTRIES = 20'000;
constexpr int NEW_FILES = 40;
// A large2x Pexels photo is some hundreds of KiB.
constexpr std::size_t PHOTO_BYTES = 600'000;

constexpr std::chrono::milliseconds LATENCY{25};

struct FakeFile {
  std::string path;
  std::string bytes;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

Json old_manifest() {
  Json items = Json::array();
  for (int i = 0; i < OLD_ENTRIES; ++i) {
    const std::string id = std::to_string(9'000'000 + i);
    items.push_back(Json{{"file", "backgrounds/pexels_" + id + ".jpg"},
                         {"source", "pexels"},
                         {"source_url", "https://www.pexels.com/photo/autumn-leaves-" + id + "/"},
                         {"author", "Photographer Name " + std::to_string(i % 500)},
                         {"license", "Pexels License"},
                         {"downloaded_at", "2026-11-02T10:15:00Z"}});
  }
  return Json{{"topic", "Autumn"},
              {"query", "autumn"},
              {"created_at", "2026-11-02T10:00:00Z"},
              {"items", std::move(items)},
              {"updated_at", "2026-11-02T10:20:00Z"}};
}

double run_once(fendrel::testing::ServiceFakes& fakes, const fs::path& root,
                std::chrono::milliseconds pause = collect::Options{}.pause) {
  collect::Options options;
  options.pause = pause;  // the real one but for the warm-up
  options.endpoints = fakes.endpoints();
  collect::Collector engine({{"pexels", "k"}, {"pixabay", "k"}}, {}, {}, {}, options);
  const auto start = Clock::now();
  const collect::Result r = engine.run(root, "Autumn", "", {{"photos", NEW_FILES}}, false);
  const double s = seconds_since(start);
  if (r.downloaded() != NEW_FILES || r.failed != 0)
    std::printf("unexpected: %s\n", r.summary().c_str());
  return s;
}

// Median of `n` timings of `fn`, in seconds.
template <typename Fn>
double median_of(int n, Fn fn) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    fn();
    t.push_back(seconds_since(start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  fendrel::testing::ServiceFakes fakes;
  std::vector<FakeFile> files;
  Json photos = Json::array();
  for (int i = 1; i <= 30; ++i) {
    files.push_back({"/p/" + std::to_string(i), fake::bytes(PHOTO_BYTES, static_cast<char>(i))});
    fakes.cdn.file(files.back().path, files.back().bytes);
    photos.push_back(fake::pexels_photo(i, fakes.cdn.url(files.back().path)));
  }
  fakes.pexels.json("/v1/search", fake::pexels_photos_page(photos));
  Json hits = Json::array();
  for (int i = 1; i <= 10; ++i) {
    files.push_back(
        {"/x/" + std::to_string(i), fake::bytes(PHOTO_BYTES, static_cast<char>(i + 64))});
    fakes.cdn.file(files.back().path, files.back().bytes);
    hits.push_back(fake::pixabay_image(i, fakes.cdn.url(files.back().path)));
  }
  fakes.pixabay.json("/api/", fake::pixabay_page(hits));

  const std::string old_text = fendrel::json_io::to_text(old_manifest(), 2);
  fendrel::testing::TempDir tmp;

  // The run with 20,000 entries, then the reference without a manifest.
  fs::create_directories(tmp.path() / "big" / "Autumn");
  fendrel::testing::write_all(tmp.path() / "big" / "Autumn" / "manifest.json", old_text);
  // A first run warms up what any first run pays for (connections, caches).
  run_once(fakes, tmp.path() / "warm-up", std::chrono::milliseconds(0));
  const double reference = run_once(fakes, tmp.path() / "small");
  const double with_big = run_once(fakes, tmp.path() / "big");
  const double pauses = NEW_FILES * std::chrono::duration<double>(collect::Options{}.pause).count();
  const double apart = with_big - pauses;

  // The same pair once more with LATENCY before every file's first byte, as
  // from a nearby CDN: loopback answers in microseconds, real hosts do not.
  for (const FakeFile& f : files) {
    const auto body = std::make_shared<const std::string>(f.bytes);
    fakes.cdn.handler(f.path, [body](const auto&, httplib::Response& res) {
      std::this_thread::sleep_for(LATENCY);
      res.set_content(*body, "image/jpeg");
    });
  }
  fs::create_directories(tmp.path() / "big2" / "Autumn");
  fendrel::testing::write_all(tmp.path() / "big2" / "Autumn" / "manifest.json", old_text);
  const double reference_latency = run_once(fakes, tmp.path() / "small2");
  const double with_big_latency = run_once(fakes, tmp.path() / "big2");

  // The manifest's share, timed on its own with the engine's own steps.
  const fs::path topic = tmp.path() / "parts";
  fs::create_directories(topic);
  collect::Collector engine({});
  double load = 0, checks = 0, write = 0;
  {
    const int rounds = 5;
    std::vector<double> l, c, w;
    for (int i = 0; i < rounds; ++i) {
      fendrel::testing::write_all(topic / "manifest.json", old_text);
      collect::Manifest record;
      record.doc["items"] = Json::array();
      auto t = Clock::now();
      engine._load_manifest(topic, record);
      l.push_back(seconds_since(t));
      t = Clock::now();
      for (int k = 0; k < NEW_FILES; ++k)
        engine._add_item(record, "backgrounds/pexels_" + std::to_string(k) + ".jpg", "pexels", "u",
                         "a", "Pexels License");
      c.push_back(seconds_since(t));
      record.doc["updated_at"] = collect::utc_now();
      t = Clock::now();
      engine._write_manifest(topic, record);
      w.push_back(seconds_since(t));
    }
    for (auto* v : {&l, &c, &w}) std::sort(v->begin(), v->end());
    load = l[rounds / 2];
    checks = c[rounds / 2];
    write = w[rounds / 2];
  }
  const double manifest_cost = load + checks + write;

  // Where the time goes: the reading of the text alone, and the saved text alone.
  collect::Manifest parsed;
  const double parse_only = median_of(5, [&] {
    parsed = collect::Manifest{};
    parsed.doc["items"] = Json::array();
    parsed.carry_over(old_text);
  });
  std::size_t text_size = 0;
  const double text_only = median_of(5, [&] { text_size = parsed.text().size(); });
  // The same bytes written plainly, without the sync that the durable replace does.
  const std::string saved = parsed.text();
  const double unsynced = median_of(5, [&] {
    std::FILE* f = std::fopen((topic / "plain.json").c_str(), "wb");
    std::fwrite(saved.data(), 1, saved.size(), f);
    std::fclose(f);
  });

  // The credits every run writes from the whole manifest, against the manifest's own write.
  fendrel::testing::write_all(topic / "manifest.json", saved);
  const double credits = median_of(3, [&] { fendrel::license::write_credits(topic); });

  // One duplicate check (a file already recorded) against 20,000 and 20 entries.
  const auto per_check = [&](int entries) {
    collect::Manifest record;
    Json items = Json::array();
    for (int i = 0; i < entries; ++i)
      items.push_back(Json{{"file", "backgrounds/pexels_" + std::to_string(i) + ".jpg"}});
    record.set_items(std::move(items));
    const std::string last = "backgrounds/pexels_" + std::to_string(entries - 1) + ".jpg";
    const int n = 200'000;
    return median_of(5,
                     [&] {
                       for (int i = 0; i < n; ++i)
                         engine._add_item(record, last, "s", "u", "a", "l");
                     }) /
           n;
  };
  const double check_big = per_check(OLD_ENTRIES);
  const double check_small = per_check(20);

  std::printf(
      "run, %d old entries, %d new photos of %zu bytes: %.3f s (pauses %.2f s, apart %.3f s)\n",
      OLD_ENTRIES, NEW_FILES, PHOTO_BYTES, with_big, pauses, apart);
  std::printf("reference run, no manifest:                       %.3f s (apart %.3f s)\n",
              reference, reference - pauses);
  std::printf("manifest: load %.1f ms, %d duplicate checks %.3f ms, write %.1f ms = %.1f ms\n",
              load * 1e3, NEW_FILES, checks * 1e3, write * 1e3, manifest_cost * 1e3);
  std::printf("  of which: reading the text %.1f ms, building the %.1f MB saved text %.1f ms\n",
              parse_only * 1e3, static_cast<double>(text_size) / 1e6, text_only * 1e3);
  std::printf("  the write without its sync would take %.1f ms\n", unsynced * 1e3);
  std::printf(
      "share of the run apart from the pauses: %.1f%% (budget 5%%); run difference %.1f ms\n",
      100.0 * manifest_cost / apart, (with_big - reference) * 1e3);
  std::printf(
      "with %lld ms before each file: run %.3f s (apart %.3f s), reference %.3f s -> share "
      "%.1f%%\n",
      static_cast<long long>(LATENCY.count()), with_big_latency, with_big_latency - pauses,
      reference_latency, 100.0 * manifest_cost / (with_big_latency - pauses));
  std::printf(
      "credits (CREDITS.txt and CREDITS.html) of %d entries: %.1f ms -> %.2f x the "
      "manifest's load and write\n",
      OLD_ENTRIES, credits * 1e3, credits / manifest_cost);
  std::printf("one duplicate check: %.0f ns with %d entries, %.0f ns with 20 -> ratio %.2f\n",
              check_big * 1e9, OLD_ENTRIES, check_small * 1e9, check_big / check_small);
  return 0;
}
