// The service as one of several processes on one database behind a proxy: it
// says whether it can serve, it stops without losing a call, and its limits
// on votes and reports hold across processes and restarts.
#include "tests/service/service_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

namespace fendrel {
namespace {

using namespace std::chrono_literals;
using service::Json;
using testing::RunningService;

const std::string ASSETS = "/fendrel/media_assets.php";
const std::string HEALTH = "/fendrel/health";

Json vote(const std::string& machine, const std::string& key) {
  return {{"machine_id", machine}, {"action", "vote"}, {"key", key}, {"vote", 1}};
}

int port_of(const std::string& base) {
  return std::atoi(base.c_str() + base.rfind(':') + 1);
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

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// What the server sends until it closes (or goes quiet for 5 s).
std::string read_until_closed(int fd) {
  std::string out;
  char buffer[4096];
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 5000) == 1;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

std::string post_header(std::size_t length) {
  return "POST " + ASSETS + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Asks for the health until it is `want` (for at most 10 s); the last status.
int health_becomes(httplib::Client& client, int want) {
  int status = -1;
  for (int i = 0; i < 200 && status != want; ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    const auto res = client.Get(HEALTH);
    status = res ? res->status : -1;
  }
  return status;
}

class ServiceHealth : public testing::OnEachStore {};
ON_EACH_STORE(ServiceHealth);

TEST_P(ServiceHealth, AnswersWhileTheDatabaseDoes) {
  RunningService svc(db->address());
  httplib::Client client("127.0.0.1", svc.port());
  auto res = client.Get(HEALTH);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true})");
  res = client.Post(HEALTH, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);

  // A database that no longer answers for our schema: 503, and not a word of why.
  service::open_database(db->address())->connect()->query("DROP TABLE schema_version", {});
  EXPECT_EQ(health_becomes(client, 503), 503);
  res = client.Get(HEALTH);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":false,"message":"The service cannot answer now."})");
}

// A PostgreSQL server of its own, stopped under the service and started again.
TEST(ServiceHealthPostgres, StoppedDatabaseIsUnhealthyUntilItIsBack) {
  if (!testing::pg_cluster_url()) GTEST_SKIP() << "no PostgreSQL cluster (run through CTest)";
  testing::TempDir dir;
  const std::string state = (dir / "cluster").string();
  const auto cluster = [&](const char* action) {
    const std::string command =
        std::string(FENDREL_SOURCE_DIR "/tests/service/pg_cluster.sh ") + action + " " + state;
    return std::system(command.c_str()) == 0;
  };
  ASSERT_TRUE(cluster("start"));
  struct Remove {
    std::function<bool(const char*)> cluster;
    ~Remove() { cluster("stop"); }
  } remove{cluster};
  std::string url = testing::read_all(state + ".url");
  while (!url.empty() && url.back() == '\n') url.pop_back();

  RunningService svc(url);
  httplib::Client client("127.0.0.1", svc.port());
  EXPECT_EQ(health_becomes(client, 200), 200);
  ASSERT_TRUE(cluster("pause"));
  EXPECT_EQ(health_becomes(client, 503), 503);
  ASSERT_TRUE(cluster("resume"));
  EXPECT_EQ(health_becomes(client, 200), 200);
}

class ServiceStop : public testing::OnEachStore {};
ON_EACH_STORE(ServiceStop);

// SIGTERM in the middle of a load of votes: every call sent is answered 200
// (those that arrive after it with "Connection: close"), then the port
// refuses, the process exits 0, and every acknowledged vote is stored.
TEST_P(ServiceStop, SigtermFinishesEveryCallInHand) {
  const std::vector<std::string> no_limits{"--rate-address", "0", "--rate-machine",     "0",
                                           "--vote-rate",    "0", "--machines-address", "0"};
  auto [child, base] = testing::start_serving(db->address(), no_limits);
  const int port = port_of(base);

  // Opened before the signal: a call half sent, and a kept-alive connection
  // with nothing on it yet.
  const std::string late = vote("raw", "half-sent").dump();
  const int half = connect_to(port);
  ASSERT_TRUE(send_all(half, post_header(late.size()) + late.substr(0, 10)));
  const int idle = connect_to(port);
  ASSERT_GE(idle, 0);

  // One call before the threads: httplib's first call sets up shared state
  // in Debian's uninstrumented library, where ThreadSanitizer cannot see
  // its guard.
  ASSERT_TRUE(httplib::Client("127.0.0.1", port).Get(HEALTH));
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::vector<std::string> failures;
  std::atomic<int> closing{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t)
    senders.emplace_back([&, t] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      for (int i = 0; i < 50'000; ++i) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        const auto res =
            client.Post(ASSETS, vote("m" + std::to_string(t), key).dump(), "application/json");
        std::lock_guard lock(mutex);
        // Refused at connect: the process no longer takes calls, and this one was never sent.
        if (!res && res.error() == httplib::Error::Connection) return;
        if (!res || res->status != 200) {
          failures.push_back(res ? std::to_string(res->status) : httplib::to_string(res.error()));
          return;
        }
        acknowledged.push_back(key);
        if (res->get_header_value("Connection") == "close") ++closing;
      }
    });
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (acknowledged.size() >= 300 || !failures.empty()) break;
    }
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(kill(child.pid, SIGTERM), 0);

  ASSERT_TRUE(send_all(half, late.substr(10)));
  const std::string half_reply = read_until_closed(half);
  EXPECT_TRUE(half_reply.starts_with("HTTP/1.1 200 ")) << half_reply;
  EXPECT_NE(half_reply.find("Connection: close"), std::string::npos) << half_reply;
  const std::string fresh = vote("raw", "after-the-signal").dump();
  ASSERT_TRUE(send_all(idle, post_header(fresh.size()) + fresh));
  const std::string idle_reply = read_until_closed(idle);
  EXPECT_TRUE(idle_reply.starts_with("HTTP/1.1 200 ")) << idle_reply;
  EXPECT_NE(idle_reply.find("Connection: close"), std::string::npos) << idle_reply;
  for (auto& s : senders) s.join();

  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  close(child.out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed, the first: " << failures[0];
  EXPECT_GE(acknowledged.size(), 300u);
  EXPECT_EQ(closing.load(), 6);  // each sender was told once to go elsewhere

  acknowledged.push_back("half-sent");
  acknowledged.push_back("after-the-signal");
  service::Store store(service::open_database(db->address()));
  const auto tallies = store.tallies(acknowledged);
  std::size_t stored = 0;
  for (const auto& key : acknowledged)
    if (tallies.count(key) && tallies.at(key).up == 1) ++stored;
  EXPECT_EQ(stored, acknowledged.size());
}

class ServiceLimits : public testing::OnEachStore {
 protected:
  // Calls `each(client, n)` 200 times from 8 threads, half of the calls on
  // each of two services on the same database; how many were answered 200.
  int from_two_services(const service::Options& options, const std::function<Json(int)>& body) {
    RunningService one(db->address(), options), two(db->address(), options);
    // As in ServiceStop: one call before the threads.
    EXPECT_TRUE(httplib::Client("127.0.0.1", one.port()).Get(HEALTH));
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t)
      callers.emplace_back([&, t] {
        httplib::Client to_one("127.0.0.1", one.port()), to_two("127.0.0.1", two.port());
        for (int i = 0; i < 25; ++i) {
          const auto res = ((i + t) % 2 ? to_one : to_two)
                               .Post(ASSETS, body(t * 25 + i).dump(), "application/json");
          if (res && res->status == 200) ++answered;
        }
      });
    for (auto& c : callers) c.join();
    return answered;
  }
};
ON_EACH_STORE(ServiceLimits);

// Two services on one database, called at once from one address, together
// let through exactly what one would, and a service started after both
// have stopped remembers it. The limits' tables hold no address.
TEST_P(ServiceLimits, HoldAcrossServicesAndRestarts) {
  service::Options options;
  options.rate_per_address = 0;
  options.rate_per_machine = 0;
  options.votes_per_hour = 0;
  // Every vote of a new machine.
  EXPECT_EQ(from_two_services(options,
                              [](int n) { return vote("machine-" + std::to_string(n), "many"); }),
            20);
  // One machine's votes and reports, without the machines' cap.
  options.votes_per_hour = 60;
  options.machines_per_day = 0;
  EXPECT_EQ(from_two_services(options, [](int n) { return vote("m", "one-" + std::to_string(n)); }),
            60);
  EXPECT_EQ(from_two_services(options,
                              [](int n) {
                                return Json{{"machine_id", "m"},
                                            {"action", "report"},
                                            {"key", "r" + std::to_string(n)},
                                            {"reason", "broken"}};
                              }),
            10);

  service::Store store(service::open_database(db->address()));
  EXPECT_EQ(store.tallies({"many"})["many"].up, 20);
  EXPECT_EQ(store.reports(100).size(), 10u);
  std::vector<std::string> keys;
  for (int n = 0; n < 200; ++n) keys.push_back("one-" + std::to_string(n));
  EXPECT_EQ(store.tallies(keys).size(), 60u);

  // After a restart: the hour's votes are spent, the day's machines counted.
  for (const auto& [machines, votes, message] :
       {std::tuple{0, 60, "Too many requests. Try again in an hour."},
        std::tuple{20, 0, "Too many computers from this address today."}}) {
    options.machines_per_day = machines;
    options.votes_per_hour = votes;
    RunningService again(db->address(), options);
    httplib::Client client("127.0.0.1", again.port());
    const auto res = client.Post(ASSETS, vote("m", "later").dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(Json::parse(res->body)["message"], message);
  }

  auto c = service::open_database(db->address())->connect();
  for (const char* table : {"limit_rates", "limit_machines"})
    for (const auto& row : c->query(std::string("SELECT who FROM ") + table, {}))
      EXPECT_EQ(row[0]->find("127."), std::string::npos);
  EXPECT_EQ(c->query("SELECT who FROM limit_rates", {}).size(), 2u);  // votes and reports
}

}  // namespace
}  // namespace fendrel
