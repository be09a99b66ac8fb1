// The service under the callers it must survive on the open internet: huge,
// compressed, deep and wide bodies, slow and many connections, vote stuffing
// and report floods, odd keys and texts on both stores, and addresses named
// by a proxy.
#include "service/http.h"
#include "service/rules.h"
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

#include <fstream>
#include <latch>

namespace fendrel {
namespace {

using service::Json;
using testing::FreshDatabase;
using testing::RunningService;

const std::string ASSETS = "/fendrel/media_assets.php";
const std::string PRESETS = "/fendrel/media_presets.php";

// A raw connection to 127.0.0.1:port, from `source` (any 127.x address) when given.
int connect_to(int port, const char* source = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ADD_FAILURE() << "bind";
  }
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

bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// What the server sends until it closes (or goes quiet for 5 s).
std::string read_until_closed(int fd) {
  std::string out;
  char buffer[4096];
  while (readable(fd, 5000)) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Whether the server closes a new connection from `source` at once, without a word.
bool closed_at_once(int port, const char* source) {
  const int fd = connect_to(port, source);
  if (fd < 0) return false;
  char byte;
  const bool closed = readable(fd, 5000) && recv(fd, &byte, 1, 0) <= 0;
  close(fd);
  return closed;
}

int status_of(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : -1;
}

long long kib_of(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":")) return std::atoll(line.c_str() + field.size() + 1);
  return -1;
}

std::string header(const std::string& extra) {
  return "POST " + ASSETS +
         " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n" + extra +
         "\r\n";
}

// A body of 200 MiB sent in chunks is cut off at the limit: 413, and the
// service's memory hardly moves.
TEST(ServiceAttacks, ChunkedFloodIsRefusedWithFlatMemory) {
  FreshDatabase db("sqlite");
  auto [child, base] = testing::start_serving(db.address());
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const long long idle = kib_of(child.pid, "VmRSS");
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_all(fd, header("Transfer-Encoding: chunked\r\n")));
  const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";
  for (int i = 0; i < 200 && !readable(fd, 0); ++i)
    if (!send_all(fd, chunk)) break;
  const std::string reply = read_until_closed(fd);
  close(fd);
  EXPECT_EQ(status_of(reply), 413) << reply.substr(0, 200);
  EXPECT_NE(reply.find("too large"), std::string::npos);
  EXPECT_LT(kib_of(child.pid, "VmHWM") - idle, 64 * 1024);
  testing::kill_and_wait(child, SIGTERM);
}

bool alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

int presets_status(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  const auto res = client.Post(PRESETS, R"({"machine_id": "m"})", "application/json");
  return res ? res->status : -1;
}

// Chunked framing that never ends, in each place where the parser must hold
// it whole: a chunk's size line with an extension, one trailer field, and a
// trailer of ever more fields. Each is refused once the header's limit of
// 8 KiB is passed (the first 9 KiB bring the refusal, nothing more is
// needed), the service's memory stays flat while the caller goes on sending
// up to 20 MiB, and others are answered meanwhile.
TEST(ServiceAttacks, EndlessChunkFramingIsRefusedAtTheHeaderLimit) {
  FreshDatabase db("sqlite");
  auto [child, base] = testing::start_serving(db.address());
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const long long idle = kib_of(child.pid, "VmRSS");
  std::string fields;
  for (int i = 0; fields.size() < (1u << 20); ++i) fields += "T" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* name;
    std::string start;  // after the header
    std::string flood;  // repeated
  };
  const std::vector<Case> cases = {
      {"chunk extension", "1;a=", std::string(1 << 20, 'a')},
      {"trailer field value", "1\r\nx\r\n0\r\nX-T: ", std::string(1 << 20, 'v')},
      {"trailer field name", "1\r\nx\r\n0\r\n", std::string(1 << 20, 'n')},
      {"trailer fields", "1\r\nx\r\n0\r\n", fields},
  };
  for (const Case& c : cases) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(
        fd, header("Transfer-Encoding: chunked\r\n") + c.start + c.flood.substr(0, 9 * 1024)));
    EXPECT_TRUE(readable(fd, 5000)) << c.name << ": no refusal after 9 KiB";
    EXPECT_EQ(presets_status(port), 200) << c.name;
    for (int sent = 0; sent < 20 && send_all(fd, c.flood); ++sent) {
    }
    const std::string reply = read_until_closed(fd);
    close(fd);
    EXPECT_EQ(status_of(reply), 431) << c.name << ": " << reply.substr(0, 200);
    EXPECT_NE(reply.find("header is too large"), std::string::npos) << c.name;
  }
  EXPECT_LT(kib_of(child.pid, "VmHWM") - idle, 32 * 1024);

  // A trailer of 200 short fields fits the buffer but not the field cap.
  std::string trailer;
  for (int i = 0; i < 200; ++i) trailer += "T" + std::to_string(i) + ": 1\r\n";
  const int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  send_all(fd, header("Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n" + trailer + "\r\n");
  const std::string reply = read_until_closed(fd);
  close(fd);
  EXPECT_EQ(status_of(reply), 431) << reply.substr(0, 200);
  EXPECT_TRUE(alive(child.pid));
  testing::kill_and_wait(child, SIGTERM);
}

// No request ends the process: a trailer field of 20 MiB (past the 64 KiB a
// field of the parser may hold) is refused, and the next caller is answered.
TEST(ServiceAttacks, NoRequestEndsTheService) {
  FreshDatabase db("sqlite");
  auto [child, base] = testing::start_serving(db.address());
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  for (const std::size_t size : {std::size_t{65'534}, std::size_t{20} << 20}) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_all(fd, header("Transfer-Encoding: chunked\r\n") +
                     "2\r\n{}\r\n0\r\nX-T: " + std::string(size, 'v') + "\r\n\r\n");
    const std::string reply = read_until_closed(fd);
    close(fd);
    EXPECT_EQ(status_of(reply), 431) << size << ": " << reply.substr(0, 200);
    EXPECT_EQ(presets_status(port), 200) << size;
  }
  EXPECT_TRUE(alive(child.pid));
  testing::kill_and_wait(child, SIGTERM);
}

// The connections open at once are capped in all, however many addresses
// they come from, and the bodies they hold are capped in all: past either
// the caller gets a clear refusal and the others go on.
TEST(ServiceAttacks, ConnectionsAndBodiesAreCappedInAll) {
  FreshDatabase db("sqlite");
  service::Options options;
  options.max_connections = 8;
  RunningService svc(db.address(), options);
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i);
    held.push_back(connect_to(svc.port(), source.c_str()));
    ASSERT_GE(held.back(), 0);
  }
  // Wait until the eight are counted: each is answered once it asks.
  send_all(held[0], "POST " + PRESETS +
                        " HTTP/1.1\r\nHost: x\r\nContent-Length: 18\r\n\r\n{\"machine_id\":\"m\"}");
  ASSERT_TRUE(readable(held[0], 5000));
  EXPECT_TRUE(closed_at_once(svc.port(), "127.0.0.20"));
  close(held.back());
  held.pop_back();
  int status = -1;
  for (int i = 0; i < 50 && status != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    status = presets_status(svc.port());
  }
  EXPECT_EQ(status, 200);
  for (int fd : held) close(fd);

  // Bodies: two of 512 KiB fit a budget of 1 MiB, a third is refused at once.
  service::HttpOptions http;
  http.body_limit = 512 * 1024;
  http.body_budget = 1024 * 1024;
  service::HttpServer server(http, [](const service::HttpRequest&) {
    return service::HttpReply{200, "{}"};
  });
  const int port = server.bind("127.0.0.1", 0);
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.run(); });
  const std::string big = header("Content-Length: " + std::to_string(512 * 1024) + "\r\n");
  std::vector<int> uploads;
  for (int i = 0; i < 3; ++i) {
    // The third comes once the first two hold their room.
    if (i == 2) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uploads.push_back(connect_to(port));
    send_all(uploads.back(), big + std::string(1000, ' '));
  }
  EXPECT_FALSE(readable(uploads[0], 300));
  EXPECT_FALSE(readable(uploads[1], 0));
  const std::string refused = read_until_closed(uploads[2]);
  EXPECT_EQ(status_of(refused), 503) << refused.substr(0, 200);
  // The first finishes its body and is answered.
  send_all(uploads[0], std::string(512 * 1024 - 1000, ' '));
  EXPECT_EQ(status_of(read_until_closed(uploads[0])), 200);
  for (int fd : uploads) close(fd);
  server.stop();
  serving.join();
}

// A reply to HEAD is its header alone: a client that keeps the connection
// reads the next reply right after it.
TEST(ServiceAttacks, HeadRepliesCarryNoBody) {
  FreshDatabase db("sqlite");
  RunningService svc(db.address());
  const int fd = connect_to(svc.port());
  ASSERT_GE(fd, 0);
  send_all(fd, "HEAD " + ASSETS + " HTTP/1.1\r\nHost: x\r\n\r\n" + "HEAD " + ASSETS +
                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string replies = read_until_closed(fd);
  close(fd);
  const auto end = replies.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << replies;
  EXPECT_EQ(status_of(replies), 405);
  EXPECT_NE(replies.substr(0, end).find("Content-Length: 52"), std::string::npos) << replies;
  const std::string second = replies.substr(end + 4);
  EXPECT_EQ(status_of(second), 405) << replies;
  EXPECT_TRUE(second.ends_with("\r\n\r\n")) << replies;
}

// Values taken only as written: a vote is a whole number from -1 to 1 (not
// 2^64-1, which read as a signed number is -1), and a body is one JSON
// document with nothing but white space after it (nothing after a NUL).
TEST(ServiceAttacks, OnlyExactValuesAndWholeBodiesAreTaken) {
  FreshDatabase db("sqlite");
  RunningService svc(db.address());
  const std::string vote = R"({"machine_id":"m","action":"vote","key":"k","vote":)";
  using namespace std::string_literals;
  struct Case {
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {vote + "18446744073709551615}", 400},
      {vote + "9223372036854775808}", 400},
      {vote + "4294967295}", 400},
      {vote + "-9223372036854775808}", 400},
      {vote + "2}", 400},
      {vote + "1.0}", 400},
      {vote + "1}\0garbage{["s, 400},
      {vote + "1}\0"s, 400},
      {vote + "1} x", 400},
      {vote + "-1}", 200},
      {vote + "1} \r\n", 200},
  };
  for (const Case& c : cases) {
    const int fd = connect_to(svc.port());
    ASSERT_GE(fd, 0);
    send_all(fd, header("Content-Length: " + std::to_string(c.body.size()) + "\r\n") + c.body);
    const std::string reply = read_until_closed(fd);
    close(fd);
    EXPECT_EQ(status_of(reply), c.status) << c.body << reply.substr(0, 300);
  }
  const auto tally = svc.store().tallies({"k"})["k"];
  EXPECT_EQ(tally.up, 1);
  EXPECT_EQ(tally.down, 0);
}

// Bodies refused for their framing or shape, each before it is unpacked or built.
TEST(ServiceAttacks, BodiesRefusedForTheirFramingOrShape) {
  FreshDatabase db("sqlite");
  RunningService svc(db.address());
  std::string fields;
  for (int i = 0; i < 100; ++i) fields += "X-F" + std::to_string(i) + ": 1\r\n";
  std::string wide = "{\"machine_id\":\"m\"";
  for (int i = 0; i < 50'000; ++i) wide += ",\"" + std::to_string(i) + "\":0";
  wide += "}";
  std::string huge = "{\"machine_id\":\"m\"";
  for (int i = 0; i < 100'000; ++i) huge += ",\"a" + std::to_string(i) + "\":0";
  huge += "}";
  const std::string deep =
      "{\"machine_id\":\"m\",\"x\":" + std::string(40, '[') + std::string(40, ']') + "}";
  const std::string gzip_of_zeros("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  struct Case {
    std::string head, body;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Content-Encoding: gzip\r\n", gzip_of_zeros, 415, "Compressed"},
      {"Content-Encoding: deflate\r\n", "x", 415, "Compressed"},
      {"Content-Encoding: identity\r\nContent-Encoding: gzip\r\n", gzip_of_zeros, 415,
       "Compressed"},
      {"Transfer-Encoding: gzip, chunked\r\n", "", 415, "Compressed"},
      {"Content-Length: 209715200\r\n", "", 413, "too large"},
      {fields, "{}", 431, "header"},
      {"X-Big: " + std::string(10'000, 'b') + "\r\n", "{}", 431, "header"},
      {"", deep, 400, "deeper than 32"},
      {"", wide, 400, "more than 1000 values"},
      {"", huge, 413, "too large"},
  };
  for (const Case& c : cases) {
    const int fd = connect_to(svc.port());
    ASSERT_GE(fd, 0);
    std::string head = c.head;
    if (head.find("Content-Length") == std::string::npos &&
        head.find("Transfer-Encoding") == std::string::npos)
      head += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    send_all(fd, header(head) + c.body);
    const std::string reply = read_until_closed(fd);
    close(fd);
    EXPECT_EQ(status_of(reply), c.status) << c.head.substr(0, 60) << reply.substr(0, 200);
    EXPECT_NE(reply.find(c.reason), std::string::npos) << reply.substr(0, 300);
  }
}

// Slow callers cost the service a socket each, not a worker: while 200 of
// them dribble their headers, a normal call is answered; each of them is
// dropped when its request has not arrived whole by the deadline, however
// steadily it sends; and an address holds only so many connections.
TEST(ServiceAttacks, SlowCallersNeitherStarveOthersNorStay) {
  FreshDatabase db("sqlite");
  service::Options options;
  options.request_deadline = std::chrono::seconds(2);
  options.connections_per_address = 50;
  options.threads = 2;
  RunningService svc(db.address(), options);
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    const std::string source = "127.0.0." + std::to_string(2 + i / 50);
    const int fd = connect_to(svc.port(), source.c_str());
    ASSERT_GE(fd, 0);
    send_all(fd, "POST " + PRESETS + " HTTP/1.1\r\nHost: x\r\n");
    slow.push_back(fd);
  }
  // The 51st connection from one address is closed at once.
  EXPECT_TRUE(closed_at_once(svc.port(), "127.0.0.2"));

  httplib::Client client("127.0.0.1", svc.port());
  client.set_read_timeout(5, 0);
  const auto res = client.Post(PRESETS, R"({"machine_id": "m"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // Keep sending a header line every 0.2 s: all are closed by the deadline.
  std::size_t closed = 0;
  char byte;
  std::vector<bool> done(slow.size(), false);
  for (int round = 0; round < 30 && closed < slow.size(); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (done[i]) continue;
      if (readable(slow[i], 0) && recv(slow[i], &byte, 1, 0) <= 0) {
        done[i] = true;
        ++closed;
      } else {
        send_all(slow[i], "X-Slow: 1\r\n");
      }
    }
  }
  EXPECT_EQ(closed, slow.size());
  for (int fd : slow) close(fd);
}

// A burst of callers all at once is queued, never reset.
TEST(ServiceAttacks, BurstOfConnectionsIsNotReset) {
  FreshDatabase db("sqlite");
  RunningService svc(db.address());
  // cpp-httplib builds the pattern it reads status lines with on first use,
  // inside the library, where the thread sanitizer cannot see the guard: use
  // it once here, before the callers' threads start.
  httplib::Client("127.0.0.1", svc.port()).Get("/");
  constexpr int N = 64;
  std::latch start(N);
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < N; ++i)
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      httplib::Client client("127.0.0.1", svc.port());
      const auto res = client.Post(
          ASSETS,
          Json{{"machine_id", "m" + std::to_string(i)}, {"action", "scores"}, {"keys", {"k"}}}
              .dump(),
          "application/json");
      if (res && res->status == 200) ++answered;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), N);
}

int post_status(httplib::Client& client, const Json& body, const httplib::Headers& headers = {}) {
  const auto res = client.Post(ASSETS, headers, body.dump(), "application/json");
  return res ? res->status : -1;
}

Json vote(const std::string& machine, const std::string& key) {
  return {{"machine_id", machine}, {"action", "vote"}, {"key", key}, {"vote", 1}};
}

Json report(const std::string& machine, const std::string& key, const std::string& detail) {
  return {{"machine_id", machine},
          {"action", "report"},
          {"key", key},
          {"reason", "broken"},
          {"detail", detail}};
}

// Made-up machine ids do not multiply one address's votes, and one address
// votes and reports only so often.
TEST(ServiceAttacks, VoteStuffingAndReportFloodsFromOneAddress) {
  FreshDatabase db("sqlite");
  {
    RunningService svc(db.address());  // the defaults: 20 machines a day, 60 votes an hour
    httplib::Client client("127.0.0.1", svc.port());
    int accepted = 0;
    for (int i = 0; i < 100; ++i)
      if (post_status(client, vote("made-up-" + std::to_string(i), "stuffed")) == 200) ++accepted;
    EXPECT_EQ(accepted, 20);
    EXPECT_EQ(svc.store().tallies({"stuffed"})["stuffed"].up, 20);
    // A machine already seen keeps voting.
    EXPECT_EQ(post_status(client, vote("made-up-3", "other")), 200);

    // Reports: the same machine on the same track replaces its report; ten an hour.
    std::vector<int> statuses;
    for (int i = 0; i < 3; ++i)
      statuses.push_back(post_status(client, report("made-up-1", "r", "d" + std::to_string(i))));
    for (int i = 0; i < 9; ++i)
      statuses.push_back(post_status(client, report("made-up-1", "r" + std::to_string(i), "x")));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 10);
    EXPECT_EQ(statuses.back(), 429);
    const auto stored = svc.store().reports(100);
    EXPECT_EQ(stored.size(), 8u);
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(),
                            [](const service::Report& r) { return r.key == "r"; }),
              1);
    EXPECT_EQ(stored.back().detail, "d2");
  }
  // The votes counted by the first service are not forgotten by the next
  // one: of the hour's 60, 21 are gone.
  service::Options options;
  options.machines_per_day = 0;
  options.rate_per_machine = 0;
  RunningService svc(db.address(), options);
  httplib::Client client("127.0.0.1", svc.port());
  int accepted = 0;
  for (int i = 0; i < 70; ++i)
    if (post_status(client, vote("m", "k" + std::to_string(i))) == 200) ++accepted;
  EXPECT_EQ(accepted, 39);
}

// Behind a proxy the client is the last address of all X-Forwarded-For lines;
// IPv6 callers are counted per /64.
TEST(ServiceAttacks, ForwardedAddressIsTheLastOfAllLines) {
  FreshDatabase db("sqlite");
  service::Options options;
  options.trust_proxy = true;
  options.rate_per_address = 2;
  options.rate_per_machine = 0;
  RunningService svc(db.address(), options);
  httplib::Client client("127.0.0.1", svc.port());
  const Json scores = {{"machine_id", "m"}, {"action", "scores"}, {"keys", {"k"}}};
  auto from = [&](const std::string& last) {
    return post_status(client, scores,
                       {{"X-Forwarded-For", "10.9.9.9, 10.0.0.1"}, {"X-Forwarded-For", last}});
  };
  std::vector<int> statuses;
  for (const char* last :
       {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.1", "203.0.113.1",
        "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", "2001:db8:1:2::77", "2001:db8:1:3::1"})
    statuses.push_back(from(last));
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 429, 200, 200, 429, 200}));

  EXPECT_EQ(service::client_bucket("2001:db8:1:2:3:4:5:6"), "2001:db8:1:2::/64");
  EXPECT_EQ(service::client_bucket("::ffff:192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(service::client_bucket("192.0.2.7"), "192.0.2.7");
  EXPECT_EQ(service::client_bucket("unknown"), std::nullopt);
}

class ServiceStores : public testing::OnEachStore {};

// Texts with U+0000 or broken UTF-8 mean the same on both stores: they never
// reach either. A scores call answers the keys it can score and leaves the
// rest out, so a long key beside a blocked one still brings the block back.
TEST_P(ServiceStores, OddKeysAndTextsMeanTheSameOnBothStores) {
  RunningService svc(db->address());
  httplib::Client client("127.0.0.1", svc.port());
  svc.store().set_blocked("jamendo:2", true);
  const std::string nul_key("K\0tail", 6), nul_machine("m\0x", 3);
  ASSERT_EQ(post_status(client, vote("m", "K")), 200);
  struct Case {
    Json body;
    int status;
  };
  const std::vector<Case> cases = {
      {vote("m", nul_key), 400},
      {vote("m", std::string("K\0other", 7)), 400},
      {vote(nul_machine, "K"), 400},
      {report("m", nul_key, "x"), 400},
      {report("m", "K", std::string("a\0b", 3)), 400},
  };
  for (const Case& c : cases) EXPECT_EQ(post_status(client, c.body), c.status) << c.body.dump();
  EXPECT_EQ(svc.store().tallies({"K"})["K"].up, 1);
  EXPECT_TRUE(svc.store().reports(10).empty());

  const auto res = client.Post(
      ASSETS,
      Json{{"machine_id", "m"},
           {"action", "scores"},
           {"keys", {std::string(600, 'x'), nul_key, "", "jamendo:2", "K", std::string(512, 'y')}}}
          .dump(),
      "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const Json scores = Json::parse(res->body)["scores"];
  EXPECT_EQ(scores.size(), 2u) << scores.dump();
  EXPECT_EQ(scores["jamendo:2"]["blocked"], true);
  EXPECT_EQ(scores["K"]["up"], 1);

  // The store itself refuses such texts on either database.
  EXPECT_THROW(svc.store().vote(nul_machine, "K", 1), service::DbError);
  EXPECT_THROW(svc.store().set_blocked("bad\xff", true), service::DbError);
  EXPECT_EQ(svc.store().tallies({"K"})["K"].up, 1);
}

// The scores reply carries every tally of every key asked for, whatever
// characters the key holds, once per key, and nothing for a key nobody touched.
TEST_P(ServiceStores, ScoresReplyCarriesEveryTallyForAnyKeyText) {
  RunningService svc(db->address());
  httplib::Client client("127.0.0.1", svc.port());
  service::Store& store = svc.store();
  const std::string quote = "a\"b", slash = "c\\d", control = "e\x01\nf",
                    wide = "caf\xc3\xa9 \xe2\x99\xab";
  store.vote("m1", quote, 1);
  store.vote("m2", quote, 1);
  store.vote("m3", quote, -1);
  store.vote("m1", slash, -1);
  store.vote("m1", wide, 1);
  const service::ReportLimits limits{.per_track = 5, .keep_days = 90, .note_chars = 40};
  ASSERT_TRUE(store.report(control, "broken", "", Json::object(), "m1", limits));
  ASSERT_TRUE(store.report(control, "broken", "", Json::object(), "m2", limits));
  store.set_blocked("blocked only", true);

  const auto res =
      client.Post(ASSETS,
                  Json{{"machine_id", "m"},
                       {"action", "scores"},
                       {"keys", {quote, slash, control, wide, "blocked only", "nobody", quote}}}
                      .dump(),
                  "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const Json reply = Json::parse(res->body);
  EXPECT_EQ(reply["ok"], true);
  auto record = [](long long up, long long down, long long reports) {
    Json r = Json::object();
    if (const auto s = service::score_of(up, down)) r["score"] = *s;
    r["up"] = up;
    r["down"] = down;
    r["reports"] = reports;
    return r;
  };
  Json blocked = record(0, 0, 0);
  blocked["blocked"] = true;
  const Json expected = {{quote, record(2, 1, 0)},
                         {slash, record(0, 1, 0)},
                         {control, record(0, 0, 2)},
                         {wide, record(1, 0, 0)},
                         {"blocked only", blocked}};
  ASSERT_EQ(reply["scores"].size(), expected.size()) << reply.dump();
  for (const auto& [key, want] : expected.items()) {
    ASSERT_TRUE(reply["scores"].contains(key)) << key << " in " << res->body;
    const Json& got = reply["scores"][key];
    EXPECT_EQ(got.dump(), want.dump()) << key;
    if (want.contains("score")) {
      EXPECT_TRUE(got["score"].is_number_float()) << key;
    }
  }
}

// Reports stay bounded: per track, in age and in the size of their notes.
TEST_P(ServiceStores, ReportsAreBounded) {
  service::Store store(service::open_database(db->address()));
  store.migrate();
  const service::ReportLimits limits{.per_track = 2, .keep_days = 90, .note_chars = 40};
  service::open_database(db->address())
      ->connect()
      ->query(
          "INSERT INTO reports (key, reason, detail, meta, at) "
          "VALUES ('old', 'other', '', '{}', '2000-01-01T00:00:00Z')",
          {});
  EXPECT_TRUE(store.report("t", "broken", "one", Json::object(), "a", limits));
  EXPECT_TRUE(store.report("t", "broken", "two", Json::object(), "b", limits));
  EXPECT_FALSE(store.report("t", "broken", "three", Json::object(), "c", limits));
  EXPECT_TRUE(store.report("t", "other", "again", Json::object(), "a", limits));  // replaces
  EXPECT_TRUE(store.report("u", "other", std::string(40, 'n'), Json::object(), "a", limits));
  std::map<std::string, std::vector<std::string>> details;
  for (const auto& r : store.reports(10)) details[r.key].push_back(r.detail);
  EXPECT_EQ(details.count("old"), 0u);  // expired
  EXPECT_EQ(details["t"], (std::vector<std::string>{"again", "two"}));
  EXPECT_EQ(details["u"], (std::vector<std::string>{""}));  // kept, without its note
}

// The report rules hold when many callers report at once: one machine
// reporting one track from 16 threads leaves one report, and 16 machines
// reporting a track that holds 99 leave 100. The running total of the notes
// matches the notes stored.
TEST_P(ServiceStores, ReportLimitsHoldUnderConcurrency) {
  service::Store store(service::open_database(db->address()));
  store.migrate();
  const service::ReportLimits limits{.per_track = 100, .keep_days = 90, .note_chars = 1'000'000};
  for (int i = 0; i < 99; ++i)
    ASSERT_TRUE(
        store.report("full", "broken", "n", Json::object(), "early" + std::to_string(i), limits));
  constexpr int N = 16;
  for (const bool one_machine : {true, false}) {
    const std::string key = one_machine ? "same" : "full";
    std::latch start(N);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < N; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          store.report(key, "broken", "note " + std::to_string(i), Json::object(),
                       one_machine ? "m" : "late" + std::to_string(i), limits);
        } catch (const std::exception&) {
          ++failed;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0) << key;
  }
  std::map<std::string, int> per_key;
  long long chars = 0;
  for (const auto& r : store.reports(1000)) {
    ++per_key[r.key];
    chars += static_cast<long long>(r.detail.size() + r.meta.dump().size());
  }
  EXPECT_EQ(per_key["same"], 1);
  EXPECT_EQ(per_key["full"], 100);
  const auto total =
      service::open_database(db->address())->connect()->query("SELECT chars FROM report_notes", {});
  EXPECT_EQ(std::stoll(total[0][0].value_or("-1")), chars);
}

// A database of the previous schema, where concurrent reports could leave a
// machine several reports on one track, keeps the newest of them when it is
// brought up to date, and its notes are counted.
TEST_P(ServiceStores, MigrationKeepsTheNewestReportOfEachMachine) {
  service::Store store(service::open_database(db->address()));
  store.migrate();
  auto c = service::open_database(db->address())->connect();
  for (const char* sql :
       {"DROP TABLE limit_secret", "DROP TABLE limit_rates", "DROP TABLE limit_machines",
        "DROP INDEX reports_one_per_machine", "DROP TABLE report_notes",
        "CREATE INDEX reports_by_machine ON reports (key, machine_id)",
        "DELETE FROM schema_version WHERE version >= 3"})
    c->query(sql, {});
  for (const char* detail : {"first", "second", "newest"})
    c->query(
        "INSERT INTO reports (key, reason, detail, meta, at, machine_id) VALUES ('k', "
        "'broken', ?, '{}', '2100-01-01T00:00:00Z', 'm')",
        {std::string(detail)});
  c->query(
      "INSERT INTO reports (key, reason, detail, meta, at) VALUES ('k', 'broken', 'admin', "
      "'{}', '2100-01-01T00:00:00Z')",
      {});
  store.migrate();
  EXPECT_EQ(store.schema_version(), 4);
  std::vector<std::string> details;
  for (const auto& r : store.reports(10)) details.push_back(r.detail);
  EXPECT_EQ(details, (std::vector<std::string>{"admin", "newest"}));
  EXPECT_EQ(c->query("SELECT chars FROM report_notes", {})[0][0], "15");
}

// import-presets refuses what would overflow or mislead the program, with the
// administrator's exit code 2 (a clear message), never the JSON library's.
TEST(ServiceCommands, ImportRefusesAbsurdRecords) {
  testing::TempDir dir;
  const std::string db = (dir / "s.db").string();
  ASSERT_EQ(testing::run_service({"setup", "--db", db}).first, 0);
  auto industry = [](Json extra) {
    Json i = {{"id", "x"}, {"presets", {{{"name", "P"}, {"source", "archive"}}}}};
    for (auto& [k, v] : extra.items()) i[k] = v;
    return Json{{"industries", {i}}};
  };
  auto preset = [&](Json extra) {
    Json p = {{"name", "P"}, {"source", "archive"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return industry({{"presets", {p}}});
  };
  struct Case {
    Json doc;
    int code;
  };
  const std::vector<Case> cases = {
      {preset({{"count", 20}}), 0},
      {preset({{"count", 200}}), 0},
      {preset({{"count", 201}}), 2},
      {preset({{"count", 0}}), 2},
      {preset({{"count", -1}}), 2},
      {preset({{"count", 4611686018427387904LL}}), 2},
      {preset({{"count", 18446744073709551615ULL}}), 2},
      {industry({{"license_allow", {"cc0", 5}}}), 2},
      {industry({{"license_allow", {"cc0", nullptr}}}), 2},
      {industry({{"name", 7}}), 2},
      {industry({{"notice", {"a"}}}), 2},
  };
  for (const Case& c : cases) {
    testing::write_all(dir / "in.json", c.doc.dump());
    EXPECT_EQ(
        testing::run_service({"import-presets", (dir / "in.json").string(), "--db", db}).first,
        c.code)
        << c.doc.dump();
  }
  // A proxy's word on the client address is taken only where no one else can speak.
  EXPECT_EQ(testing::run_service({"serve", "--db", db, "--listen", "0.0.0.0", "--cert", "c",
                                  "--key", "k", "--trust-proxy"})
                .first,
            2);
}

ON_EACH_STORE(ServiceStores);

}  // namespace
}  // namespace fendrel
