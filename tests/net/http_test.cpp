/*
 * Runs net::Session against servers on the loopback interface and checks what the caller gets
 * back, both for good replies and for each kind of failure. Well-formed traffic comes from httplib
 * servers with routes; broken or stalled replies come from RawServer, which sends exactly the
 * bytes a test gives it. Tests that need TLS use the HttpsTest fixture, whose session is given the
 * certificate authority of a test PKI made for that test. Handlers run on server threads, so what
 * they record is shared with the test through Guarded, and routes are set before start().
 */
#include "net/http.h"

#include "config/version.h"
#include "tests/support/loopback.h"
#include "tests/support/raw_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"
#include "tests/support/wine.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <set>
#include <thread>

namespace fendrel {
namespace {
using namespace std::chrono_literals;
using net::FailureKind;

// A loopback server whose kept-alive connections idle out after a second, so
// that a test's end does not wait for them.
template <typename Server>
class Loopback : public testing::Loopback<Server> {
 public:
  // Passes its arguments on to the base: certificate and key paths for an SSLServer, nothing for a
  // plain Server.
  template <typename... Args>
  explicit Loopback(Args&&... args) : testing::Loopback<Server>(std::forward<Args>(args)...) {
    // The this-> is required: the base class depends on the template parameter, so a bare routes()
    // would not be looked up there.
    this->routes().set_keep_alive_timeout(1);
  }
};
using testing::RawServer;

// What a server saw of the Authorization header, per request.
using SeenAuth = testing::Guarded<std::vector<std::string>>;
// Notes one request. A missing header is stored as "-", so the list tells a request without the
// header from one that carried an empty value, and from no request at all.
void record_auth(SeenAuth& seen, const httplib::Request& req) {
  seen.with([&](auto& auth) {
    auth.push_back(req.has_header("Authorization") ? req.get_header_value("Authorization") : "-");
  });
}

// Short limits, so that a transfer that stalls by mistake fails within seconds instead of holding
// up the run.
net::Timeouts quick() {
  return {2000ms, 1000ms};
}

// GoogleTest makes a new fixture object for each test, so directory, certificates and session are
// not shared between tests.
class HttpsTest : public ::testing::Test {
 protected:
  // The order of these members matters. They are initialised from top to bottom, and each one uses
  // the one above: the PKI is written into dir, and the session takes the CA path from pki.
  // Destruction runs the other way, so the directory goes last.
  testing::TempDir dir;
  testing::TestPki pki = testing::make_test_pki(dir.path());
  net::Session session{net::SessionOptions{version::HTTP_HEADERS, pki.ca_cert.string()}};
};

TEST_F(HttpsTest, TrustedCertificatePassesUntrustedIsRefused) {
  Loopback<httplib::SSLServer> good(pki.server_cert.string().c_str(),
                                    pki.server_key.string().c_str());
  // Echoes the User-Agent, so that the body check below also shows that the session sent its
  // default headers.
  good.routes().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("hi " + req.get_header_value("User-Agent"), "text/plain");
  });
  good.start();
  const auto ok = session.get(good.url("/hello"));
  // The streamed text is evaluated only when the assertion fails, which is the case where failure
  // is set.
  ASSERT_TRUE(ok.ok()) << ok.failure->text;
  EXPECT_EQ(ok.body, "hi " + std::string(version::USER_AGENT));

  // The session was given only the CA of pki, so a server that presents a certificate from this
  // other PKI has to be refused.
  const auto other = testing::make_untrusted_pki(dir.path());
  Loopback<httplib::SSLServer> bad(other.server_cert.string().c_str(),
                                   other.server_key.string().c_str());
  bad.routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("should not be read", "text/plain");
  });
  bad.start();
  const auto refused = session.get(bad.url("/hello"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure->kind, FailureKind::Tls);
  // Refused during the handshake, so nothing of the reply may have reached the caller.
  EXPECT_TRUE(refused.body.empty());

  // Without the test CA the system store does not know ours either.
  if (testing::under_wine()) GTEST_SKIP() << testing::WINE_TRUSTS_ANY_CERTIFICATE;
  // Not reached under Wine: GTEST_SKIP returns from the test body, after the checks above have
  // already run.
  net::Session plain;
  EXPECT_EQ(plain.get(good.url("/hello")).failure->kind, FailureKind::Tls);
}

// Follows one request over three hops: /start and /again on the https server, then /final on a
// plain http server. The Authorization header may travel along the first two and must be dropped
// at the third.
TEST_F(HttpsTest, RedirectsKeepAuthorizationOnTheFirstHostOnly) {
  // Declared before the servers so that they outlive them; the handlers hold references to both
  // lists.
  SeenAuth first_seen, second_seen;
  Loopback<httplib::Server> second;
  second.routes().Get("/final", [&](const httplib::Request& req, httplib::Response& res) {
    record_auth(second_seen, req);
    res.set_content("arrived", "text/plain");
  });
  second.start();
  Loopback<httplib::SSLServer> first(pki.server_cert.string().c_str(),
                                     pki.server_key.string().c_str());
  first.routes().Get("/start", [&](const httplib::Request& req, httplib::Response& res) {
    record_auth(first_seen, req);
    res.set_redirect("/again");  // same origin: the key stays
  });
  first.routes().Get("/again", [&](const httplib::Request& req, httplib::Response& res) {
    record_auth(first_seen, req);
    res.set_redirect("http://localhost:" + std::to_string(second.port()) + "/final", 302);
  });
  first.start();

  const auto r = session.get(first.url("/start"), {{"Authorization", "Token SENTINEL"}}, quick());
  ASSERT_TRUE(r.ok()) << r.failure->text;
  EXPECT_EQ(r.body, "arrived");
  // Two entries, one per hop on the first server: a redirect within the same origin must not lose
  // the key.
  EXPECT_EQ(first_seen.get(), (std::vector<std::string>{"Token SENTINEL", "Token SENTINEL"}));
  // The single "-" proves two things: the request did arrive at the second server, and it came
  // without the header. An empty list would mean it never arrived.
  EXPECT_EQ(second_seen.get(), (std::vector<std::string>{"-"}));
}

// Ten threads at once through one session, as the Archive's pool sends: every
// reply reaches the thread that asked, and connections are kept for reuse
// instead of one per request.
TEST_F(HttpsTest, ManyThreadsShareOneSession) {
  Loopback<httplib::SSLServer> server(pki.server_cert.string().c_str(),
                                      pki.server_key.string().c_str());
  // In httplib a kept-alive connection occupies a worker for as long as it is open. Sixteen
  // workers leave room for the ten client threads; with fewer than ten, some would wait for
  // another's connection to idle out. httplib takes ownership of the pool.
  server.routes().new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Each open TCP connection has its own client port, so the size of this set stands for the
  // number of connections used.
  testing::Guarded<std::set<std::string>> client_ports;
  server.routes().Get(R"(/item/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    client_ports.with([&](auto& ports) { ports.insert(req.get_header_value("REMOTE_PORT")); });
    // Holds each request briefly so that requests of different threads really overlap.
    std::this_thread::sleep_for(5ms);
    res.set_content("item " + req.matches[1].str(), "text/plain");
  });
  // All threads together send 10 * 12 = 120 requests, so the server does not close a connection
  // for having served too many, which would add ports to the set.
  server.routes().set_keep_alive_max_count(1000);
  server.start();

  constexpr int threads = 10, per_thread = 12;
  std::vector<std::thread> pool;
  // Sized before the threads start and not resized afterwards. Each thread appends only to its own
  // bodies[t], so no lock is needed.
  std::vector<std::vector<std::string>> bodies(threads);
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        // Gives each request its own number from 0 to 119: thread 3 at i = 5 asks for item 41. A
        // reply handed to the wrong thread therefore shows up as a wrong body.
        const int n = t * per_thread + i;
        const auto r = session.get(server.url("/item/") + std::to_string(n), {}, {5000ms, 5000ms});
        // A failure text takes the place of the body. That keeps twelve entries per thread, so the
        // indexing below stays in range, and the mismatch prints the reason.
        bodies[t].push_back(r.ok() ? r.body : r.failure->text);
      }
    });
  }
  for (auto& thread : pool) thread.join();
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < per_thread; ++i)
      EXPECT_EQ(bodies[t][i], "item " + std::to_string(t * per_thread + i));
  // At most one connection per thread. Without reuse there would be about 120.
  EXPECT_LE(client_ports.get().size(), static_cast<std::size_t>(threads));
}

// A redirect may not leave http and https, nor go round for ever. These cases fail as Redirect,
// whereas an unsupported scheme in the caller's own address is BadAddress.
TEST(Http, RedirectToAnotherSchemeAndRedirectLoopsFail) {
  Loopback<httplib::Server> s;
  s.routes().Get("/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/file");
  });
  s.routes().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  s.routes().Get(
      "/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  s.start();
  net::Session session;
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  for (const char* path : {"/ftp", "/file", "/loop"}) {
    const auto r = session.get(base + path, {}, quick());
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.failure->kind, FailureKind::Redirect) << path;
  }
  EXPECT_EQ(session.get("gopher://127.0.0.1/").failure->kind, FailureKind::BadAddress);
}

// The caller writes "user-agent" in lower case. The server must see "mine" as the User-Agent, with
// the additional header passed along; one joined body shows both.
TEST(Http, CallerHeadersWinOverDefaultsWithoutRegardToCase) {
  Loopback<httplib::Server> s;
  s.routes().Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("X-Extra"),
                    "text/plain");
  });
  s.start();
  net::Session session;
  const auto r = session.get("http://127.0.0.1:" + std::to_string(s.port()) + "/",
                             {{"user-agent", "mine"}, {"X-Extra", "1"}});
  EXPECT_EQ(r.body, "mine|1");
}

// The head arrives before the body: status, reason phrase and the raw
// Content-Length text exactly as the server sent it.
TEST(Http, HeadReachesTheCallerBeforeTheBody) {
  struct Case {
    std::string reply;
    int status;
    std::string reason;
    // nullopt means the header was absent, an empty string that it was present without a value.
    // The two must stay distinct.
    std::optional<std::string> length;
    std::string body;
  };
  // Lengths that are empty or not a number never cut or refuse the body.
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", 404, "Not Found", "4", "nope"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length here", 200, "OK", std::nullopt,
       "no length here"},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\nConnection: close\r\n\r\nbody", 200, "OK", "",
       "body"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2abc\r\nConnection: close\r\n\r\nlonger than two", 200,
       "OK", "2abc", "longer than two"},
  };
  for (const auto& c : cases) {
    // The reference to c is good for the server's whole life, because the server is destroyed at
    // the end of each pass.
    RawServer server([&](RawServer::Connection& conn) { conn.send(c.reply); });
    net::Session session;
    std::optional<net::Head> head;
    bool body_before_head = false;
    std::string body;
    session.stream(
        {"GET", server.url("/x?key=SENTINEL"), {}, {}, quick()},
        [&](const net::Head& h) {
          head = h;
          return true;
        },
        [&](std::string_view chunk) {
          // Stays true once set: a chunk that comes while head is still empty marks the order as
          // broken, even if the head follows later.
          body_before_head = body_before_head || !head;
          body += chunk;
          return true;
        });
    // Must be an ASSERT, since the lines below dereference head.
    ASSERT_TRUE(head) << c.reply;
    EXPECT_FALSE(body_before_head);
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->reason, c.reason);
    EXPECT_EQ(head->content_length, c.length) << c.reply;
    EXPECT_EQ(body, c.body);
  }
  // The server's own reason phrase is used when there is one; an empty one is replaced by the
  // standard phrase for the code.
  EXPECT_EQ(net::status_text(404, "Not Found"), "404 Client Error: Not Found");
  EXPECT_EQ(net::status_text(503, ""), "503 Server Error: Service Unavailable");
}

TEST(Http, LyingLengthsAreFailuresOrVisibleToTheCaller) {
  // Announces more than it sends, then closes: the connection broke off.
  RawServer longer([](RawServer::Connection& c) {
    // Announces 100000 bytes and sends 1000, so the end of the connection cannot pass for the end
    // of the body.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
  });
  net::Session session;
  auto r = session.get(longer.url("/"), {}, quick());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure->kind, FailureKind::Broken);

  // Announces less than it sends: the caller gets what was announced.
  RawServer shorter([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n0123456789");
  });
  r = session.get(shorter.url("/"), {}, quick());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.body, "01234");
  EXPECT_EQ(net::announced_length(r.head), 5u);
}

// Four ways a reply can go wrong, each with its own failure kind: a body that stops midway, no
// answer at all, a chunked body cut off, and a first line that is not HTTP.
TEST(Http, StalledDroppedAndNonHttpRepliesAreFailuresNotHangs) {
  RawServer stalled([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    c.pause(10s);
  });
  RawServer silent([](RawServer::Connection& c) { c.pause(10s); });
  // The five-byte chunk is complete, but the zero-length chunk that ends a chunked body is
  // missing. The close therefore counts as a break, not as the end.
  RawServer dropped([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  });
  RawServer garbage(
      [](RawServer::Connection& c) { c.send("SSH-2.0-OpenSSH_9.2\r\n\r\nwhatever"); });

  net::Session session;
  const std::pair<RawServer*, FailureKind> cases[] = {{&stalled, FailureKind::Timeout},
                                                      {&silent, FailureKind::Timeout},
                                                      {&dropped, FailureKind::Broken},
                                                      {&garbage, FailureKind::Protocol}};
  for (const auto& [server, kind] : cases) {
    // Both limits lie far below the servers' ten-second pause, so a Timeout comes from the
    // client's limit and not from the server closing.
    const auto r = session.get(server->url("/"), {}, {2000ms, 1000ms});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure->kind, kind) << r.failure->text;
  }
}

// A stop must not wait for bytes: a stalled body, a server that never answers,
// and a stop asked before the request are all over within about a second.
TEST(Http, StopEndsAStalledOrSilentTransferWithinASecond) {
  RawServer stalled([](RawServer::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    c.pause(30s);
  });
  RawServer silent([](RawServer::Connection& c) { c.pause(30s); });
  for (RawServer* server : {&stalled, &silent}) {
    // Declared before the session and the thread, which both use it by reference. It is atomic
    // because the stopper thread writes it while the transfer reads it.
    std::atomic<bool> stop{false};
    net::SessionOptions options{version::HTTP_HEADERS, {}};
    options.should_stop = [&] { return stop.load(); };
    net::Session session(options);
    std::thread stopper([&] {
      // Leaves the request time to get under way, so that the stop meets a transfer already
      // waiting for bytes.
      std::this_thread::sleep_for(300ms);
      stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const auto r = session.get(server->url("/"), {}, {20s, 20s});
    const auto waited = std::chrono::steady_clock::now() - started;
    // Joined before the first ASSERT. A failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would end the whole program.
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure->kind, FailureKind::Stopped);
    // Far below the 20 s idle limit: the stop, not the time-out, ended it.
    EXPECT_LT(waited, 10s);
  }
  // The silent server was already contacted in the loop above, so the check compares with this
  // count and not with zero.
  const int before = silent.connections();
  net::SessionOptions stopped{version::HTTP_HEADERS, {}};
  stopped.should_stop = [] { return true; };
  net::Session session(stopped);
  EXPECT_EQ(session.get(silent.url("/"), {}, quick()).failure->kind, FailureKind::Stopped);
  EXPECT_EQ(silent.connections(), before) << "no request may start after a stop";
}

TEST(Http, WholeReadsStopAtTheirCap) {
  Loopback<httplib::Server> s;
  // The server may still be sending it after a capped read has given up.
  const std::string& big = s.keep(std::string(100'000, 'x'));
  s.routes().Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "text/plain");
  });
  s.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t offset, httplib::DataSink& sink) {
      // Each call sends the first 10,000 bytes again, which is right only because big is one
      // repeated character. Ten calls bring offset to 100,000 and the next one ends the body.
      if (offset < big.size()) return sink.write(big.data(), 10'000);
      sink.done();
      return true;
    });
  });
  s.start();
  net::Session session;
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  for (const char* path : {"/announced", "/chunked"}) {
    // The cap is half the body. On /announced the length is known from the head, but /chunked
    // gives none, so there the limit has to be found by counting what arrives.
    const auto capped = session.get(base + path, {}, quick(), 50'000);
    ASSERT_FALSE(capped.ok()) << path;
    EXPECT_EQ(capped.failure->kind, FailureKind::TooLarge) << path;
    EXPECT_EQ(capped.failure->text, "the reply is larger than 50000 bytes");
    // A cap equal to the body's size still succeeds: the limit is inclusive.
    const auto fits = session.get(base + path, {}, quick(), big.size());
    ASSERT_TRUE(fits.ok()) << path;
    EXPECT_EQ(fits.body, big);
  }
}

TEST_F(HttpsTest, HttpsOnlySessionsRefuseAPlainAddressAndADowngradingRedirect) {
  Loopback<httplib::Server> plain;
  plain.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain", "text/plain");
  });
  plain.start();
  Loopback<httplib::SSLServer> secure(pki.server_cert.string().c_str(),
                                      pki.server_key.string().c_str());
  // Used by the redirect handler through a reference, so it is declared before the secure server.
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  secure.routes().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_url);
  });
  secure.start();
  net::SessionOptions options{version::HTTP_HEADERS, pki.ca_cert.string()};
  options.https_only = true;
  net::Session strict(options);
  // The first hop is https and allowed; the refusal concerns the redirect's target, and reports
  // NotHttps rather than Redirect.
  const auto down = strict.get(secure.url("/down"));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.failure->kind, FailureKind::NotHttps);
  EXPECT_EQ(strict.get(plain_url).failure->kind, FailureKind::NotHttps);
  // The same redirect is followed by an ordinary session.
  EXPECT_EQ(session.get(secure.url("/down")).body, "plain");
}

TEST(Http, ChunksAreAtMost64KiBAndACallbackCanStop) {
  const std::string big(1'000'000, 'z');
  Loopback<httplib::Server> s;
  s.routes().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  s.routes().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("still works", "text/plain");
  });
  s.start();
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  net::Session session;

  std::size_t largest = 0, total = 0;
  auto whole = session.stream({"GET", base + "/big", {}, {}, quick()}, {}, [&](std::string_view c) {
    largest = std::max(largest, c.size());
    total += c.size();
    return true;
  });
  EXPECT_FALSE(whole.failure);
  EXPECT_EQ(total, big.size());
  // Callers may rely on this bound for a single chunk; the total above shows that splitting loses
  // nothing.
  EXPECT_LE(largest, net::MAX_CHUNK);

  int chunks = 0;
  // Returns true for the first chunk (1 < 2) and false for the second (2 < 2). At 64 KiB or less a
  // chunk, the body needs at least 16, so the stop falls in the middle of the transfer.
  auto stopped = session.stream({"GET", base + "/big", {}, {}, quick()}, {},
                                [&](std::string_view) { return ++chunks < 2; });
  EXPECT_TRUE(stopped.stopped());
  // Exactly two: after a callback has returned false it must not be called again.
  EXPECT_EQ(chunks, 2);
  // A stop before the body, from the head callback.
  auto early = session.stream(
      {"GET", base + "/big", {}, {}, quick()}, [](const net::Head& h) { return h.status != 200; },
      [&](std::string_view) { return ADD_FAILURE(), true; });
  // The head callback returned false for status 200. The body callback holds an ADD_FAILURE, so
  // even one delivered chunk would fail the test.
  EXPECT_TRUE(early.stopped());
  // The session goes on working after a stop.
  EXPECT_EQ(session.get(base + "/small").body, "still works");
}

// Failure texts can end up in front of a user or in a log, and a query may carry a key. So neither
// key, host name nor IP address may appear in them.
TEST(Http, FailureTextsNeverHoldTheAddress) {
  // Sends a status line without the blank line that ends the head, so the reply breaks off before
  // it is complete.
  RawServer refused_later(
      [](RawServer::Connection& c) { c.send("HTTP/1.1 500 Oops SENTINEL-free\r\n"); });
  net::Session session;
  // One address for each stage that can fail: a name under .invalid, which is reserved and does
  // not resolve, a port where no server is expected, a reply cut off in its head, and an address
  // that cannot be parsed.
  const std::string urls[] = {
      "http://sentinel-host-KEY123.invalid/search?key=KEY123",
      "http://127.0.0.1:1/search?key=KEY123",
      refused_later.url("/search?key=KEY123"),
      "http://[::1:bad/?key=KEY123",
  };
  for (const auto& url : urls) {
    const auto r = session.get(url, {}, {1000ms, 1000ms});
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.failure->text.find("KEY123"), std::string::npos) << r.failure->text;
    // find() is case-sensitive, so this looks for the host name in the first address and not for
    // the capitals in the raw server's reason phrase.
    EXPECT_EQ(r.failure->text.find("sentinel"), std::string::npos) << r.failure->text;
    EXPECT_EQ(r.failure->text.find("127.0.0.1"), std::string::npos) << r.failure->text;
  }
}

TEST(Http, PostJsonSendsTheBody) {
  Loopback<httplib::Server> s;
  s.routes().Post("/vote", [](const httplib::Request& req, httplib::Response& res) {
    // Returns the content type and the body in one string, so a single comparison checks that
    // post_json sets the type and sends the JSON text unchanged.
    res.set_content(req.get_header_value("Content-Type") + " " + req.body, "application/json");
  });
  s.start();
  net::Session session;
  const auto r =
      session.post_json("http://127.0.0.1:" + std::to_string(s.port()) + "/vote", R"({"a":1})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.body, R"(application/json {"a":1})");
}

}  // namespace
}  // namespace fendrel
