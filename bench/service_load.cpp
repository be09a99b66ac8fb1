// The preset and rating service under load, with 100,000 rated tracks in the
// database, on SQLite and on PostgreSQL (a private cluster started for the
// run), the service's executable as a process of its own:
//   - scores calls of 200 keys at 8 connections: calls per second and the
//     99th-percentile latency;
//   - votes from 32 connections per second (each vote is its own commit, and
//     every commit is synced: one commit per fsync);
//   - the memory of the service with 1,000 idle connections opened (512 are
//     kept, the cap in all), and with
//     600 connections from one address each one byte short of a 512 KiB body
//     (past the cap of 512 connections in all, and past the 64 MiB the
//     bodies may hold in all: the worst a caller can make it hold).
// The load comes from wrk (Debian's package), and the reference is Debian's
// nginx answering a constant reply on loopback, measured by the same client in
// the same run: the ceiling of HTTP handling on this machine.
//
//   bench_service_load [seconds per measurement, default 5]
#include "service/store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; posix_spawnp needs it to hand our environment on
// to the children.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The Lua scripts below draw track numbers from 0 to 99999 as literals, so a change here must be
// made there too, or the load asks for tracks that were not seeded.
constexpr int TRACKS = 100'000;
// The SQL in seed spells this 3 out in its % 3 and / 3; the two must change together.
constexpr int VOTES_PER_TRACK = 3;

// The zeros stand when wrk fails or its output lacks the line in question, such as the one for
// refused replies, which a clean run does not print.
struct Wrk {
  double per_s = 0, p99_ms = 0;
  long long refused = 0;  // non-2xx replies
};

// Memory is in KiB as /proc gives it, held as double so that the division to MiB in main keeps its
// fraction.
struct Figures {
  Wrk scores, votes;
  double idle_kib = 0, with_idle_kib = 0, before_bodies_kib = 0, with_bodies_kib = 0;
  int refused_bodies = 0;
};

// 100,000 tracks with three votes each, made inside the database.
void seed(fendrel::service::Connection& c, bool postgres) {
  c.begin();
  // The last row number, counted from 0: 299,999 for 300,000 rows. Integer division groups three
  // rows to a track: row 7 is seed1's vote of 1 on track:2, and row 8 is seed2's vote of -1 on the
  // same track, as 8 % 4 is 0. No machine votes twice on one track.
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
  // The commit has to come first: PostgreSQL refuses VACUUM inside a transaction block.
  c.query("COMMIT", {});
  // What autovacuum (PostgreSQL) or a maker's routine would have done by now.
  c.query(postgres ? "VACUUM ANALYZE" : "ANALYZE", {});
}

// The 64 bodies are built once as the script loads, so that a request only picks one and the
// client spends little time on Lua. The fixed seed gives each run the same keys, which keeps the
// databases and nginx comparable. As n is raised before use, the first request sends bodies[2]; n
// % 64 + 1 stays within 1 to 64.
const char* SCORES_LUA = R"(
local bodies = {}
math.randomseed(7)
for b = 1, 64 do
  local keys = {}
  for i = 1, 200 do keys[i] = '"track:' .. math.random(0, 99999) .. '"' end
  bodies[b] = '{"machine_id":"bench","os":"linux","app_version":"1.0.1","action":"scores","keys":['
    .. table.concat(keys, ",") .. ']}'
end
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, nil, nil, bodies[n % 64 + 1])
end
)";

// Each request gets a fresh body: with a million machine names and 100,000 tracks, a repeated pair
// is rare, so nearly every vote is a new one.
const char* VOTES_LUA = R"(
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
request = function()
  local body = '{"machine_id":"voter' .. math.random(1, 1000000) ..
    '","action":"vote","key":"track:' .. math.random(0, 99999) .. '","vote":1}'
  return wrk.format(nil, nil, nil, body)
end
)";

// A file that can't be opened gives an empty string, in which run_wrk's searches then find
// nothing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes wrk's units, where "m" is minutes and anything not named here is already milliseconds: 850
// us gives 0.85, and 1.2 s gives 1200.
double millis(const std::string& number, const std::string& unit) {
  const double v = std::atof(number.c_str());
  return unit == "us" ? v / 1000 : unit == "s" ? v * 1000 : unit == "m" ? v * 60'000 : v;
}

Wrk run_wrk(const fs::path& dir, const char* lua, int connections, double seconds,
            const std::string& url) {
  const fs::path script = dir / "load.lua", out = dir / "wrk.out";
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before wrk reads it.
  std::ofstream(script) << lua;
  // The duration is cut to whole seconds: 2.5 becomes 2. Errors go to the same file as the
  // results, so that a failure can be shown below.
  const std::string command = "wrk -t2 -c" + std::to_string(connections) + " -d" +
                              std::to_string(static_cast<int>(seconds)) + "s --latency -s " +
                              script.string() + " " + url + " > " + out.string() + " 2>&1";
  Wrk w;
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "wrk failed:\n%s\n", slurp(out).c_str());
    return w;
  }
  const std::string text = slurp(out);
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))")))
    w.per_s = std::atof(m[1].str().c_str());
  // This line is printed only because of --latency above. "ms" stands before "m" in the pattern,
  // or milliseconds would be read as minutes.
  if (std::regex_search(text, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s|m))")))
    w.p99_ms = millis(m[1], m[2]);
  if (std::regex_search(text, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))")))
    w.refused = std::atoll(m[1].str().c_str());
  return w;
}

// The field is VmRSS for the present resident size or VmHWM for its peak. The colon keeps a longer
// name from matching, and atoll stops at the unit after the number. A process that is gone gives
// -1.
long long kib_of(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(prefix)) return std::atoll(line.c_str() + prefix.size());
  return -1;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

// With capture, the child's standard output goes into a pipe whose read end the caller holds until
// stop() closes it; standard error stays shared with ours.
Child spawn(const std::vector<std::string>& args, bool capture) {
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture) {
    // Close-on-exec keeps both original ends out of the child; the copy made by dup2 doesn't
    // inherit the flag and survives as its descriptor 1.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  }
  // argv needs writable strings, hence the copy. It is complete before pointers into it are taken,
  // as growing it later would leave them dangling.
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (capture) {
    // Our copy of the write end must go, or a reader would never see end of file when the child
    // exits without printing a line.
    close(fds[1]);
    child.out = fds[0];
  }
  return child;
}

// Waits until the child has really exited, so its port and database are free afterwards. The reset
// at the end makes a second call do nothing.
void stop(Child& child) {
  if (child.pid <= 0) return;
  kill(child.pid, SIGTERM);
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (child.out >= 0) close(child.out);
  child = {};
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

Figures run_service(const fs::path& dir, const std::string& address, bool postgres,
                    double seconds) {
  {
    // The schema must exist before seed inserts into it, and this block closes the store before
    // the service opens the same database.
    fendrel::service::Store store(fendrel::service::open_database(address));
    store.migrate();
    const auto start = Clock::now();
    seed(*fendrel::service::open_database(address)->connect(), postgres);
    std::fprintf(stderr, "  seeded %d tracks in %.1f s\n", TRACKS,
                 std::chrono::duration<double>(Clock::now() - start).count());
  }
  Child child = spawn({FENDREL_SERVICE_EXE, "serve", "--db", address, "--port", "0",
                       "--rate-address", "0", "--rate-machine", "0", "--vote-rate", "0",
                       "--machines-address", "0", "--connections-address", "0"},
                      true);
  // Read byte by byte up to the first newline; this blocks until the service has announced itself,
  // or ends at end of file if it died.
  std::string line;
  char c;
  while (read(child.out, &c, 1) == 1 && c != '\n') line.push_back(c);
  // A line with ":40123" after its last colon gives 40123. No colon gives -1 and no digits give 0,
  // and both count as a failed start.
  const auto colon = line.rfind(':');
  const int port = colon == std::string::npos ? -1 : std::atoi(line.c_str() + colon + 1);
  Figures f;
  if (port <= 0) {
    std::fprintf(stderr, "the service did not start: %s\n", line.c_str());
    stop(child);
    return f;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/fendrel/media_assets.php";
  // Scores run first, on the table as seeded; the votes that follow add rows to it.
  f.scores = run_wrk(dir, SCORES_LUA, 8, seconds, url);
  f.votes = run_wrk(dir, VOTES_LUA, 32, seconds, url);
  // Idle connections are closed after the request deadline (10 s): measure
  // well within it.
  f.idle_kib = static_cast<double>(kib_of(child.pid, "VmRSS"));
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i)
    if (const int fd = connect_to(port); fd >= 0) idle.push_back(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.with_idle_kib = static_cast<double>(kib_of(child.pid, "VmRSS"));
  // This counts connections as the client sees them. The kernel can complete one before the
  // service accepts it, so 1,000 here doesn't mean that the service kept them all.
  if (idle.size() != 1000) std::fprintf(stderr, "  only %zu idle connections\n", idle.size());
  for (int fd : idle) close(fd);
  idle.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The peak from here on, apart from what the loads above left behind.
  std::ofstream("/proc/" + std::to_string(child.pid) + "/clear_refs") << "5";
  f.before_bodies_kib = static_cast<double>(kib_of(child.pid, "VmRSS"));
  const std::string head =
      "POST /fendrel/media_assets.php HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 524288\r\n\r\n";
  // One byte less than Content-Length announces, so even when sent whole the request stays
  // unfinished and the service has to go on waiting for it.
  const std::string request = head + std::string(512 * 1024 - 1, ' ');
  for (int i = 0; i < 600; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) continue;
    idle.push_back(fd);
    // Nonblocking: a connection the service refused takes no more bytes.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::string_view rest = request;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
      // end the benchmark.
      const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The high-water mark, which the 5 written to clear_refs set back to the present size, also
  // catches a peak that has already passed. It is read while the connections are still open.
  f.with_bodies_kib = static_cast<double>(kib_of(child.pid, "VmHWM"));
  for (int fd : idle) {
    char reply[16] = {};
    // The sockets are nonblocking, so one without a reply returns at once and isn't counted; nor
    // is one closed without a word. The spare byte keeps the buffer terminated.
    if (recv(fd, reply, sizeof reply - 1, 0) > 0 && std::string_view(reply).starts_with("HTTP"))
      ++f.refused_bodies;
    close(fd);
  }
  stop(child);
  return f;
}

Wrk run_nginx(const fs::path& dir, double seconds) {
  const fs::path root = dir / "nginx";
  for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi", "logs"})
    fs::create_directories(root / sub);
  // When root starts nginx, its workers switch to an unprivileged user, who must be able to enter
  // this directory.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // Binding to port 0 makes the kernel pick a free port; the probe is closed so that nginx can
  // take it.
  const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  close(probe);
  const int port = ntohs(a.sin_port);
  const std::string r = root.string();
  // "daemon off" keeps the spawned process as nginx's master, the one stop() signals and waits
  // for. The high keepalive_requests keeps nginx from closing connections in mid-run.
  std::ofstream(root / "nginx.conf")
      << "daemon off;\nworker_processes auto;\npid " << r << "/nginx.pid;\nerror_log " << r
      << "/logs/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
      << "  keepalive_requests 1000000;\n  client_body_temp_path " << r
      << "/body;\n  proxy_temp_path " << r << "/proxy;\n  fastcgi_temp_path " << r
      << "/fastcgi;\n  uwsgi_temp_path " << r << "/uwsgi;\n  scgi_temp_path " << r
      << "/scgi;\n  server {\n    listen 127.0.0.1:" << port
      << ";\n    location / {\n      default_type application/json;\n"
      << "      return 200 '{\"ok\":true,\"scores\":{}}';\n    }\n  }\n}\n";
  Child nginx =
      spawn({"nginx", "-p", r, "-e", r + "/logs/error.log", "-c", r + "/nginx.conf"}, false);
  // Waits for nginx to listen, for about 4 seconds at most (200 tries, 20 ms apart).
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(port);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The same script and connection count as the scores run, so the client's own cost is in both
  // figures.
  const Wrk w = run_wrk(dir, SCORES_LUA, 8, seconds,
                        "http://127.0.0.1:" + std::to_string(port) + "/fendrel/media_assets.php");
  stop(nginx);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const fs::path dir = fs::temp_directory_path() / ("fendrel-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::fprintf(stderr, "SQLite...\n");
  const Figures sqlite = run_service(dir, (dir / "bench.db").string(), false, seconds);

  // Stays all zeros if the cluster doesn't start; have_pg then makes the table show "n/a" instead.
  Figures pg;
  bool have_pg = false;
  const std::string state = (dir / "pg").string();
  const std::string script = std::string(FENDREL_SOURCE_DIR) + "/tests/service/pg_cluster.sh";
  std::fprintf(stderr, "PostgreSQL...\n");
  if (std::system((script + " start " + state).c_str()) == 0) {
    std::ifstream in(state + ".url");
    std::string url;
    std::getline(in, url);
    pg = run_service(dir, url, true, seconds);
    have_pg = true;
    // The cluster keeps its state under dir, so it has to be stopped before dir is removed.
    std::system((script + " stop " + state).c_str());
  }
  std::fprintf(stderr, "nginx...\n");
  const Wrk ref = run_nginx(dir, seconds);
  fs::remove_all(dir);

  std::printf("%-44s %12s %12s %14s\n", "with 100,000 rated tracks (wrk, loopback)", "SQLite",
              "PostgreSQL", "nginx constant");
  // The last column is text, so that rows without an nginx figure can leave it blank.
  auto row = [&](const char* name, double a, double b, const std::string& r) {
    if (have_pg)
      std::printf("%-44s %12.1f %12.1f %14s\n", name, a, b, r.c_str());
    else
      std::printf("%-44s %12.1f %12s %14s\n", name, a, "n/a", r.c_str());
  };
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", ref.per_s);
  row("scores calls/s (200 keys, 8 connections)", sqlite.scores.per_s, pg.scores.per_s, buf);
  std::snprintf(buf, sizeof buf, "%.2f", ref.p99_ms);
  row("scores p99 latency, ms", sqlite.scores.p99_ms, pg.scores.p99_ms, buf);
  row("votes/s (32 connections, 1 commit/fsync)", sqlite.votes.per_s, pg.votes.per_s, "");
  row("refused replies (scores + votes)",
      static_cast<double>(sqlite.scores.refused + sqlite.votes.refused),
      static_cast<double>(pg.scores.refused + pg.votes.refused), "");
  row("memory, MiB, idle", sqlite.idle_kib / 1024, pg.idle_kib / 1024, "");
  row("memory, MiB, 1,000 idle opened (512 kept)", sqlite.with_idle_kib / 1024,
      pg.with_idle_kib / 1024, "");
  row("memory, MiB, before the 600 bodies", sqlite.before_bodies_kib / 1024,
      pg.before_bodies_kib / 1024, "");
  row("peak memory, MiB, 600 bodies 1 byte short", sqlite.with_bodies_kib / 1024,
      pg.with_bodies_kib / 1024, "");
  row("of those 600, refused with a reply", sqlite.refused_bodies, pg.refused_bodies, "");
  // Without PostgreSQL its rate is still 0, and its ratio prints as 0.000.
  std::printf("scores rate against nginx's: SQLite %.3f, PostgreSQL %.3f\n",
              sqlite.scores.per_s / ref.per_s, pg.scores.per_s / ref.per_s);
  return 0;
}
