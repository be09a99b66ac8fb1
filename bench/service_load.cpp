// The preset and rating service under load, with 100,000 rated tracks in the
// database: scores calls of 200 keys (calls per second and 99th-percentile
// latency, 4 clients) and votes from 32 concurrent clients, on SQLite and on
// PostgreSQL (a private cluster started for the run), printed side by side
// with the same load against a bare loopback HTTP server that answers without
// any database: the ceiling the service is measured against.
//
//   bench_service_load [seconds per measurement, default 3]
#include "service/server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using fendrel::service::Json;
using Clock = std::chrono::steady_clock;

constexpr int TRACKS = 100'000;
constexpr int VOTES_PER_TRACK = 3;

struct Figures {
  double scores_per_s = 0, scores_p99_ms = 0, votes_per_s = 0;
};

// 100,000 tracks with three votes each, made inside the database.
void seed(fendrel::service::Connection& c, bool postgres) {
  c.begin();
  const std::string rows = std::to_string(TRACKS * VOTES_PER_TRACK - 1);
  if (postgres)
    c.query(
        "INSERT INTO votes (machine_id, key, vote, at) SELECT 'seed' || (g % 3), 'track:' || "
        "(g / 3), CASE WHEN g % 4 = 0 THEN -1 ELSE 1 END, '2026-01-01T00:00:00Z' FROM "
        "generate_series(0, " +
            rows + ") AS g",
        {});
  else
    c.query("WITH RECURSIVE g(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM g WHERE x < " + rows +
                ") INSERT INTO votes (machine_id, key, vote, at) SELECT 'seed' || (x % 3), "
                "'track:' || (x / 3), CASE WHEN x % 4 = 0 THEN -1 ELSE 1 END, "
                "'2026-01-01T00:00:00Z' FROM g",
            {});
  c.query("COMMIT", {});
  // What autovacuum (PostgreSQL) or a maker's routine would have done by now.
  c.query("ANALYZE", {});
}

Figures load(int port, double seconds) {
  Figures f;
  // Scores: 4 clients, each call 200 random rated keys.
  {
    std::vector<std::thread> clients;
    std::vector<std::vector<double>> latencies(4);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int t = 0; t < 4; ++t)
      clients.emplace_back([&, t] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        std::mt19937 rng(static_cast<unsigned>(t));
        while (Clock::now() < end) {
          Json keys = Json::array();
          for (int i = 0; i < 200; ++i) keys.push_back("track:" + std::to_string(rng() % TRACKS));
          const std::string body = Json{
              {"machine_id", "bench" + std::to_string(t)},
              {"action", "scores"},
              {"keys", keys}}.dump();
          const auto start = Clock::now();
          const auto res = client.Post("/fendrel/media_assets.php", body, "application/json");
          if (!res || res->status != 200) continue;
          latencies[static_cast<std::size_t>(t)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
    for (auto& c : clients) c.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    f.scores_per_s = static_cast<double>(all.size()) / seconds;
    if (!all.empty()) f.scores_p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  // Votes: 32 clients, each a machine of its own.
  {
    std::atomic<long> done{0};
    std::vector<std::thread> clients;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (int t = 0; t < 32; ++t)
      clients.emplace_back([&, t] {
        httplib::Client client("127.0.0.1", port);
        client.set_keep_alive(true);
        std::mt19937 rng(static_cast<unsigned>(100 + t));
        while (Clock::now() < end) {
          const std::string body = Json{
              {"machine_id", "voter" + std::to_string(t)},
              {"action", "vote"},
              {"key", "track:" + std::to_string(rng() % TRACKS)},
              {"vote",
               rng() % 2 ? 1 : -1}}.dump();
          const auto res = client.Post("/fendrel/media_assets.php", body, "application/json");
          if (res && res->status == 200) ++done;
        }
      });
    for (auto& c : clients) c.join();
    f.votes_per_s = static_cast<double>(done.load()) / seconds;
  }
  return f;
}

Figures run_service(const std::string& address, bool postgres, double seconds) {
  fendrel::service::Store store(fendrel::service::open_database(address));
  store.migrate();
  const auto start = Clock::now();
  seed(*fendrel::service::open_database(address)->connect(), postgres);
  std::fprintf(stderr, "  seeded %d tracks in %.1f s\n", TRACKS,
               std::chrono::duration<double>(Clock::now() - start).count());
  fendrel::service::Options options;
  options.rate_per_address = 0;
  options.rate_per_machine = 0;
  options.threads = 32;
  fendrel::service::Service service(store, options);
  const int port = service.bind("127.0.0.1", 0);
  std::thread server([&] { service.run(); });
  while (!service.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Figures f = load(port, seconds);
  service.stop();
  server.join();
  return f;
}

Figures run_reference(double seconds) {
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.Post("/fendrel/media_assets.php", [](const httplib::Request& req, httplib::Response& res) {
    // Parse like the service does, so the reference pays for the same JSON.
    [[maybe_unused]] const Json body = Json::parse(req.body, nullptr, false);
    res.set_content(R"({"ok":true,"scores":{}})", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Figures f = load(port, seconds);
  server.stop();
  thread.join();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const fs::path dir = fs::temp_directory_path() / ("fendrel-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::fprintf(stderr, "SQLite...\n");
  const Figures sqlite = run_service((dir / "bench.db").string(), false, seconds);

  Figures pg;
  bool have_pg = false;
  const std::string state = (dir / "pg").string();
  const std::string script = std::string(FENDREL_SOURCE_DIR) + "/tests/service/pg_cluster.sh";
  std::fprintf(stderr, "PostgreSQL...\n");
  if (std::system((script + " start " + state).c_str()) == 0) {
    std::ifstream in(state + ".url");
    std::string url;
    std::getline(in, url);
    pg = run_service(url, true, seconds);
    have_pg = true;
    std::system((script + " stop " + state).c_str());
  }
  std::fprintf(stderr, "reference...\n");
  const Figures ref = run_reference(seconds);
  fs::remove_all(dir);

  std::printf("%-34s %12s %12s %16s\n", "with 100,000 rated tracks", "SQLite", "PostgreSQL",
              "reference (no db)");
  auto row = [&](const char* name, double a, double b, double r) {
    if (have_pg)
      std::printf("%-34s %12.1f %12.1f %16.1f\n", name, a, b, r);
    else
      std::printf("%-34s %12.1f %12s %16.1f\n", name, a, "n/a", r);
  };
  row("scores calls/s (200 keys, 4 clients)", sqlite.scores_per_s, pg.scores_per_s,
      ref.scores_per_s);
  row("scores p99 latency, ms", sqlite.scores_p99_ms, pg.scores_p99_ms, ref.scores_p99_ms);
  row("votes/s (32 clients)", sqlite.votes_per_s, pg.votes_per_s, ref.votes_per_s);
  std::printf(
      "ratio to reference: scores SQLite %.2f, PostgreSQL %.2f; votes SQLite %.2f, "
      "PostgreSQL %.2f\n",
      sqlite.scores_per_s / ref.scores_per_s, pg.scores_per_s / ref.scores_per_s,
      sqlite.votes_per_s / ref.votes_per_s, pg.votes_per_s / ref.votes_per_s);
  return 0;
}
