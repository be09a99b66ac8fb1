// What a problem report costs the preset and rating service as its reports
// table grows, on SQLite and on PostgreSQL (a private cluster started for the
// run), through the store as the service calls it:
//   - the median and 99th percentile of a report call with 1,000 and with
//     1,000,000 reports stored;
//   - the median of a vote call while six threads report at once.
// The reference is a vote call (one upsert and its commit) on the same
// database in the same run: what one write costs there at all.
//
//   bench_service_reports [calls per measurement, default 200]
#include "service/store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {
namespace fs = std::filesystem;
namespace svc = fendrel::service;
using Clock = std::chrono::steady_clock;

struct Spread {
  double median_ms = 0, p99_ms = 0;
};

Spread spread(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

template <class F>
double time_ms(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `count` reports of today over count / 10 tracks, each from a machine of its
// own, made inside the database, and the running total of their notes.
void seed(const std::string& address, bool postgres, long long count) {
  auto c = svc::open_database(address)->connect();
  c->begin();
  c->query("DELETE FROM reports", {});
  const std::string last = std::to_string(count - 1), now = svc::utc_now();
  const std::string row =
      "'seed:' || (x / 10), 'broken', 'a note of a few words', '{\"source\":\"jamendo\"}', '" +
      now + "', 'machine' || x";
  if (postgres)
    c->query("INSERT INTO reports (key, reason, detail, meta, at, machine_id) SELECT " + row +
                 " FROM generate_series(0, " + last + ") AS x",
             {});
  else
    c->query("WITH RECURSIVE g(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM g WHERE x < " + last +
                 ") INSERT INTO reports (key, reason, detail, meta, at, machine_id) SELECT " + row +
                 " FROM g",
             {});
  c->query(
      "UPDATE report_notes SET chars = (SELECT COALESCE(SUM(LENGTH(detail) + "
      "LENGTH(meta)), 0) FROM reports)",
      {});
  c->query("COMMIT", {});
  c->query(postgres ? "VACUUM ANALYZE" : "ANALYZE", {});
}

struct Figures {
  Spread report_small, report_large, vote, vote_beside_reports;
};

Figures run(const std::string& address, bool postgres, int calls) {
  Figures f;
  svc::Store store(svc::open_database(address));
  store.migrate();
  const nlohmann::ordered_json meta = {{"source", "jamendo"}, {"title", "A track"}};
  int serial = 0;
  auto reports = [&](long long stored) {
    std::fprintf(stderr, "  %lld reports...\n", stored);
    seed(address, postgres, stored);
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i, ++serial)
      ms.push_back(time_ms([&] {
        store.report("bench:" + std::to_string(serial % 50), "broken", "It stops after a minute.",
                     meta, "bench-machine-" + std::to_string(serial));
      }));
    return spread(ms);
  };
  auto votes = [&] {
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i, ++serial)
      ms.push_back(time_ms([&] {
        store.vote("bench-voter-" + std::to_string(serial), "track:" + std::to_string(serial), 1);
      }));
    return spread(ms);
  };
  f.report_small = reports(1'000);
  f.report_large = reports(1'000'000);
  f.vote = votes();
  std::atomic<bool> done{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 6; ++t)
    reporters.emplace_back([&, t] {
      for (int i = 0; !done; ++i)
        store.report("busy:" + std::to_string(i % 50), "broken", "A note.", meta,
                     "reporter-" + std::to_string(t) + "-" + std::to_string(i));
    });
  f.vote_beside_reports = votes();
  done = true;
  for (auto& t : reporters) t.join();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const fs::path dir =
      fs::temp_directory_path() / ("fendrel-bench-reports-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::fprintf(stderr, "SQLite...\n");
  const Figures sqlite = run((dir / "bench.db").string(), false, calls);
  Figures pg;
  bool have_pg = false;
  const std::string state = (dir / "pg").string();
  const std::string script = std::string(FENDREL_SOURCE_DIR) + "/tests/service/pg_cluster.sh";
  std::fprintf(stderr, "PostgreSQL...\n");
  if (std::system((script + " start " + state).c_str()) == 0) {
    std::ifstream in(state + ".url");
    std::string url;
    std::getline(in, url);
    pg = run(url, true, calls);
    have_pg = true;
    std::system((script + " stop " + state).c_str());
  }
  fs::remove_all(dir);

  std::printf("%-46s %16s %16s\n", "milliseconds per call (median / p99)", "SQLite", "PostgreSQL");
  auto row = [&](const char* name, const Spread& a, const Spread& b) {
    char left[32], right[32] = "n/a";
    std::snprintf(left, sizeof left, "%.2f / %.2f", a.median_ms, a.p99_ms);
    if (have_pg) std::snprintf(right, sizeof right, "%.2f / %.2f", b.median_ms, b.p99_ms);
    std::printf("%-46s %16s %16s\n", name, left, right);
  };
  row("report, 1,000 reports stored", sqlite.report_small, pg.report_small);
  row("report, 1,000,000 reports stored", sqlite.report_large, pg.report_large);
  row("vote (the reference: one write)", sqlite.vote, pg.vote);
  row("vote while 6 threads report", sqlite.vote_beside_reports, pg.vote_beside_reports);
  std::printf("report at 1,000,000 against a vote: SQLite %.2f, PostgreSQL %.2f\n",
              sqlite.report_large.median_ms / sqlite.vote.median_ms,
              have_pg ? pg.report_large.median_ms / pg.vote.median_ms : 0.0);
  return 0;
}
