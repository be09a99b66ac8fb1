// The preset and rating service client against loopback servers of ours: the
// request it sends, what counts as an answer, and every fault a service on the
// internet can throw at it.
#include "shopmusic/pcserver.h"

#include "base/log.h"
#include "config/version.h"
#include "tests/support/raw_server.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace fendrel {
namespace {
namespace fs = std::filesystem;
using pcserver::Json;
using testing::read_all;
using testing::TempDir;

// A loopback service that answers POST with the test's handler and keeps
// every body it was sent.
class ServiceFake {
 public:
  using Handler = std::function<void(const Json& body, httplib::Response&)>;

  // The port is bound before the thread starts, so port_ is settled by then, and the constructor
  // returns once the server is running. A test can send its first request at once.
  ServiceFake() {
    // Matches every path, so a request to a wrong address is still recorded and shows up in
    // paths().
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      // Parsing without exceptions: a body that is not JSON gives a discarded value, which is
      // recorded like the others.
      const Json body = Json::parse(req.body, nullptr, false);
      {
        // The lock covers the recording and the copying of the handler, but not the call to it
        // below, so handlers may run side by side. One that counts calls needs an atomic.
        std::lock_guard lock(mutex_);
        bodies_.push_back(body);
        paths_.push_back(req.path);
        heads_.push_back(req.headers);
        handler = handler_;
      }
      if (handler) handler(body, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return, and the join waits for that. Destroying a thread that
  // was not joined would end the program.
  ~ServiceFake() {
    server_.stop();
    thread_.join();
  }
  // Has no slash at the end, since the client appends "/media_assets.php" and the like directly.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fendrel"; }
  // Takes the place of the handler before it. A request already under way keeps the copy it took.
  void on(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // The handler keeps its own copies of the text and the type, because it runs long after the
  // arguments are gone.
  void reply(const std::string& body, const std::string& type = "application/json") {
    on([body, type](const Json&, httplib::Response& res) { res.set_content(body, type); });
  }
  // Returns a copy made under the lock, so a test can go through it while the server's threads add
  // more.
  std::vector<Json> bodies() const {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  // at() throws when no such request came, where plain indexing would read past the end.
  httplib::Headers head(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return heads_.at(i);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the handler and the three lists below. It is mutable so that the const getters can lock
  // it.
  mutable std::mutex mutex_;
  Handler handler_;
  // The three lists grow together under one lock, so the same index means the same request in
  // each.
  std::vector<Json> bodies_;
  std::vector<std::string> paths_;
  std::vector<httplib::Headers> heads_;
};

class PcServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test goes on without its log.
  void SetUp() override { ASSERT_TRUE(log::setup(logfile, false)); }
  // Runs before the members are destroyed, so the log is shut down before the temporary folder
  // goes.
  void TearDown() override { log::shutdown(); }
  // Gives the whole log since the start of the test. Tests that make several calls therefore
  // compare counts before and after, or look at the last line.
  std::vector<std::string> log_lines() {
    // Lines may still be waiting to be written, and without this the counts would come out too
    // low.
    log::flush();
    std::vector<std::string> out;
    std::istringstream in(read_all(logfile));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Must stay above logfile, whose starting value is made from it: members are set up in the order
  // they are declared.
  TempDir dir;
  fs::path logfile = dir / "fendrel.log";
  ServiceFake service;
};

TEST_F(PcServerTest, ReportSendsPayloadThenIdentityInOrderWithTheHeaders) {
  service.reply(R"({"ok": true, "message": "Noted."})");
  // Passed through unchanged: the service must receive this same object under "meta".
  const Json meta = {{"source", "commons"}, {"kind", "music"}};
  EXPECT_EQ(pcserver::send_report("commons:File:A.ogg", "license", "odd", meta, service.base()),
            (pcserver::Outcome{true, "Noted."}));

  // Exactly one request: the client neither repeated the call nor split it.
  ASSERT_EQ(service.bodies().size(), 1u);
  const Json body = service.bodies()[0];
  // The names are collected in order because the order is part of the check: the payload's members
  // come first and the identity after them. An alphabetical map would put app_version second and
  // fail here.
  std::vector<std::string> names;
  for (const auto& item : body.items()) names.push_back(item.key());
  EXPECT_EQ(names, (std::vector<std::string>{"action", "key", "reason", "detail", "meta",
                                             "machine_id", "os", "app_version"}));
  EXPECT_EQ(body["action"], "report");
  EXPECT_EQ(body["meta"], meta);
  EXPECT_EQ(body["machine_id"], pcserver::machine_id());
#ifdef _WIN32
  EXPECT_EQ(body["os"], "windows");
#else
  EXPECT_EQ(body["os"], "linux");
#endif
  EXPECT_EQ(body["app_version"], version::VERSION);
  EXPECT_EQ(service.paths()[0], "/fendrel/media_assets.php");
  const auto head = service.head(0);
  EXPECT_EQ(head.find("Accept")->second, "application/json");
  EXPECT_EQ(head.find("Content-Type")->second, "application/json");
  EXPECT_EQ(head.find("User-Agent")->second, version::USER_AGENT);
}

TEST_F(PcServerTest, PostKeepsIdentityMembersThePayloadAlreadyHas) {
  service.reply(R"({"ok": true})");
  // Calls the inner function directly, since send_vote and send_report give no way to set these
  // members.
  ASSERT_TRUE(pcserver::_post(service.base() + "/media_assets.php",
                              Json{{"os", "plan9"}, {"machine_id", "mine"}}));
  const Json body = service.bodies()[0];
  // Comparing the dumped text checks values and order at once. The two given members keep their
  // values and places, and the missing app_version is added at the end.
  EXPECT_EQ(body.dump(), Json({{"os", "plan9"},
                               {"machine_id", "mine"},
                               {"app_version", std::string(version::VERSION)}})
                             .dump());
}

TEST_F(PcServerTest, VoteWithoutMetaSendsAnEmptyObject) {
  service.reply(R"({"ok": true})");
  // The reply holds no message, so the client's own thanks are shown.
  EXPECT_EQ(pcserver::send_vote("jamendo:1", -1, std::nullopt, service.base()),
            (pcserver::Outcome{true, "Thanks - saved."}));
  const Json body = service.bodies()[0];
  EXPECT_EQ(body["vote"], -1);
  // An absent meta goes out as {} and not as null, and the member is not left out.
  EXPECT_EQ(body["meta"], Json::object());
}

// What the service may answer, and whether the client takes it as an answer.
TEST_F(PcServerTest, OnlyAnObjectWithATrueOkIsAnAnswer) {
  // `ok` is read by truth and not by type: a number counts unless it is zero, and text or a list
  // counts unless it is empty. So [0] is accepted, because the list has one element even though
  // that element is 0.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"ok": true})", true},
      {R"({"ok": 1})", true},
      {R"({"ok": "yes"})", true},
      {R"({"ok": [0]})", true},
      {R"({"ok": false})", false},
      {R"({"ok": 0})", false},
      {R"({"ok": 0.0})", false},
      {R"({"ok": ""})", false},
      {R"({"ok": []})", false},
      {R"({"ok": {}})", false},
      {R"({"ok": null})", false},
      {R"({"message": "hi"})", false},
      {R"([{"ok": true}])", false},
      {R"("ok")", false},
      {"<html><body>Bad gateway</body></html>", false},
      {"", false},
  };
  for (const auto& [reply, answered] : cases) {
    service.reply(reply);
    // The log keeps growing through the loop, so each case measures from where the one before
    // ended.
    const std::size_t before = log_lines().size();
    const auto [ok, message] = pcserver::send_vote("k", 1, std::nullopt, service.base());
    EXPECT_EQ(ok, answered) << reply;
    EXPECT_EQ(message,
              answered ? "Thanks - saved." : "Could not reach Korvant. Your rating was not saved.");
    // A refused reply adds exactly one line and an accepted one adds none.
    EXPECT_EQ(log_lines().size(), before + (answered ? 0 : 1)) << reply;
  }
}

TEST_F(PcServerTest, ReportMessages) {
  struct Case {
    std::string reply;
    pcserver::Outcome outcome;
  };
  // An empty message counts as none. On a refusal the service's own words, here "Go away.", are
  // not shown to the user.
  const std::vector<Case> cases = {
      {R"({"ok": true})", {true, "Thank you. We will check this file."}},
      {R"({"ok": true, "message": ""})", {true, "Thank you. We will check this file."}},
      {R"({"ok": true, "message": "We removed it."})", {true, "We removed it."}},
      {R"({"ok": false, "message": "Go away."})",
       {false, "Could not reach Korvant. The report was not sent."}},
  };
  for (const Case& c : cases) {
    service.reply(c.reply);
    EXPECT_EQ(pcserver::send_report("k", "broken", "", std::nullopt, service.base()), c.outcome)
        << c.reply;
  }
}

TEST_F(PcServerTest, RefusedReplyIsLoggedCutTo200CharactersUnderTheUnitsName) {
  const std::string long_text(500, 'x');
  service.reply(Json{{"ok", false}, {"why", long_text}}.dump());
  pcserver::send_vote("k", 1, std::nullopt, service.base());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string expected_start =
      "INFO    pcserver: " + service.base() + "/media_assets.php answered: ";
  const auto at = lines[0].find(expected_start);
  // Stops the test here if the text is missing, because the position found is used in the next
  // step to cut the line.
  ASSERT_NE(at, std::string::npos) << lines[0];
  const std::string shown = lines[0].substr(at + expected_start.size());
  // The cut is made on the compact JSON. Its opening {"ok":false,"why":" takes 19 characters, so
  // 181 of the 500 x's are left.
  EXPECT_EQ(shown, Json({{"ok", false}, {"why", long_text}}).dump().substr(0, 200));
}

TEST_F(PcServerTest, ScoresGoInBatchesOf200AndAFailedBatchCostsOnlyItsOwn) {
  std::vector<std::string> keys;
  // 450 keys make three calls: k0 to k199, k200 to k399 and k400 to k449.
  for (int i = 0; i < 450; ++i) keys.push_back("k" + std::to_string(i));
  keys.insert(keys.begin() + 3, "");  // dropped, never sent

  // Atomic because the handler runs on the server's threads.
  std::atomic<int> calls{0};
  service.on([&](const Json& body, httplib::Response& res) {
    const int n = ++calls;
    // The second batch gets a page that is not JSON, which the client must treat as a failure of
    // that batch and carry on.
    if (n == 2) return res.set_content("<html>busy</html>", "text/html");
    // Each score carries the number of the call that brought it, so the checks below can tell the
    // batches apart.
    Json scores = Json::object();
    for (const Json& k : body["keys"]) scores[k.get<std::string>()] = {{"score", 0.9}, {"up", n}};
    res.set_content(Json{{"ok", true}, {"scores", scores}}.dump(), "application/json");
  });
  const pcserver::ScoreMap scores = pcserver::fetch_scores(keys, service.base());
  const auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["action"], "scores");
  EXPECT_EQ(bodies[0]["keys"].size(), 200u);
  // The empty key stood at this place in the input. Finding k3 here, in a batch of a full 200,
  // shows it was dropped before the batches were cut.
  EXPECT_EQ(bodies[0]["keys"][3], "k3");
  EXPECT_EQ(bodies[1]["keys"].size(), 200u);
  EXPECT_EQ(bodies[2]["keys"].size(), 50u);
  // 200 from the first call and 50 from the third. The second call's keys are simply absent,
  // without a placeholder.
  EXPECT_EQ(scores.size(), 250u);
  EXPECT_EQ(scores.at("k0")["up"], 1);
  // k200 is the first key of the failed batch.
  EXPECT_EQ(scores.count("k200"), 0u);
  EXPECT_EQ(scores.at("k449")["up"], 3);
}

// Keys the service would refuse: left out of the scores calls, and a vote or
// report on one says why without any call.
TEST_F(PcServerTest, KeysTheServiceWouldRefuseAreNeverSent) {
  const std::string at_cap(pcserver::KEY_MAX_CHARS, 'a');
  std::string wide_at_cap;  // 512 characters of two bytes each
  // Adds one accented letter each time. The key takes twice as many bytes as at_cap and must still
  // be accepted, since the limit counts characters.
  for (std::size_t i = 0; i < pcserver::KEY_MAX_CHARS; ++i) wide_at_cap += "\xC3\xA9";
  const std::string too_long = at_cap + "b";
  // The length is given because a plain C string would end at the zero byte. It is 9 for
  // "archive:x", 1 for the zero and 4 for "tail", together 14.
  const std::string with_nul = std::string("archive:x\0tail", 14);
  // The byte C3 opens a two-byte UTF-8 character, but "(" can't be its second byte, so this is not
  // valid text.
  const std::string broken = "archive:\xC3(";
  // A proper key that is sent like the others. The word matters only in the reply, whose "blocked"
  // mark must come through.
  const std::string blocked = "archive:blocked";

  service.on([&](const Json& body, httplib::Response& res) {
    Json scores = Json::object();
    for (const Json& k : body["keys"]) scores[k.get<std::string>()] = {{"blocked", true}};
    res.set_content(Json{{"ok", true}, {"scores", scores}}.dump(), "application/json");
  });
  const pcserver::ScoreMap scores = pcserver::fetch_scores(
      {too_long, blocked, with_nul, at_cap, broken, wide_at_cap}, service.base());
  ASSERT_EQ(service.bodies().size(), 1u);
  // The three good keys are sent in the order given, with no gaps where the bad ones stood.
  EXPECT_EQ(service.bodies()[0]["keys"], Json({blocked, at_cap, wide_at_cap}));
  EXPECT_EQ(scores.size(), 3u);
  EXPECT_TRUE(scores.at(blocked)["blocked"].get<bool>());

  const std::string long_why = "its name in the catalogue is too long for Korvant.";
  const std::string chars_why = "its name in the catalogue holds characters Korvant cannot store.";
  struct Case {
    std::string key;
    std::string why;
  };
  // The reason must fit the fault: too long for the first key, and characters that can't be stored
  // for the other two.
  for (const Case& c :
       std::vector<Case>{{too_long, long_why}, {with_nul, chars_why}, {broken, chars_why}}) {
    EXPECT_EQ(pcserver::send_vote(c.key, 1, std::nullopt, service.base()),
              (pcserver::Outcome{false, "This track cannot be rated: " + c.why}));
    EXPECT_EQ(pcserver::send_report(c.key, "broken", "", std::nullopt, service.base()),
              (pcserver::Outcome{false, "This track cannot be reported: " + c.why}));
  }
  // Still the one scores call from above, so none of the six votes and reports went out.
  EXPECT_EQ(service.bodies().size(), 1u);
}

// A megabyte of nested lists is refused by every call with one log line; a
// refused reply that nests as deep as we read is still written out.
TEST_F(PcServerTest, RepliesNestedPastAnyRealOneFailWithALine) {
  // A million bytes in all, which is just under the limit of 1 MiB. The reply is therefore refused
  // for its depth and not for its size.
  service.reply(std::string(500'000, '[') + std::string(500'000, ']'));
  EXPECT_TRUE(pcserver::fetch_presets(service.base()).offline);
  EXPECT_TRUE(pcserver::fetch_scores({"a"}, service.base()).empty());
  EXPECT_FALSE(pcserver::send_vote("a", 1, std::nullopt, service.base()).first);
  EXPECT_FALSE(pcserver::send_report("a", "broken", "", std::nullopt, service.base()).first);
  auto lines = log_lines();
  // Four calls and four lines: one for each kind of call.
  ASSERT_EQ(lines.size(), 4u);
  for (const std::string& line : lines)
    EXPECT_NE(line.find("(the reply is nested deeper than 256 levels)."), std::string::npos)
        << line.substr(0, 300);

  // Exactly 256 levels is still read. It fails for another reason, being a list and not an object,
  // so the log line is the "answered:" one.
  service.reply(std::string(256, '[') + std::string(256, ']'));
  EXPECT_FALSE(pcserver::send_vote("a", 1, std::nullopt, service.base()).first);
  lines = log_lines();
  ASSERT_EQ(lines.size(), 5u);
  // The line shows the first 200 of the 256 opening brackets, so a reply this deep can be turned
  // back into text.
  EXPECT_NE(lines.back().find("answered: " + std::string(200, '[')), std::string::npos);
}

TEST_F(PcServerTest, ScoresEdgeCases) {
  // Only empty keys: no call at all.
  EXPECT_TRUE(pcserver::fetch_scores({"", ""}, service.base()).empty());
  // Keys that are all empty leave nothing to ask, so the service is not called.
  EXPECT_TRUE(service.bodies().empty());
  // A `scores` that is not a map adds nothing; a later entry replaces an earlier one.
  for (const char* reply :
       {R"({"ok": true, "scores": [1, 2]})", R"({"ok": true, "scores": "x"})", R"({"ok": true})"}) {
    service.reply(reply);
    EXPECT_TRUE(pcserver::fetch_scores({"a"}, service.base()).empty()) << reply;
  }
  service.reply(R"({"ok": true, "scores": {"a": {"score": "high", "up": "lots"}}})");
  // Records are passed on as they came; apply_scores reads them with care.
  EXPECT_EQ(pcserver::fetch_scores({"a"}, service.base()).at("a")["score"], "high");
}

TEST_F(PcServerTest, PresetsOnSuccessAndInTheFailureForm) {
  // The 7 and "x" among the presets and the 3 among the licences have the wrong type. They are
  // dropped one by one, and the good entries beside them stay.
  service.reply(R"({"ok": true,
      "presets": [{"name": "Cafe", "source": "jamendo", "for_industry": true}, 7, "x"],
      "license_allow": ["cc0", 3, "by"], "industry": {"name": "Cafe"}, "notice": "Hello"})");
  pcserver::PresetResult r = pcserver::fetch_presets(service.base());
  EXPECT_FALSE(r.offline);
  EXPECT_EQ(r.presets,
            Json::parse(R"([{"name": "Cafe", "source": "jamendo", "for_industry": true}])"));
  EXPECT_EQ(r.license_allow, Json::parse(R"(["cc0", "by"])"));
  EXPECT_EQ(r.industry["name"], "Cafe");
  EXPECT_EQ(r.notice, "Hello");
  EXPECT_EQ(service.paths().back(), "/fendrel/media_presets.php");
  // This request carries the identity members alone, without an action.
  const Json sent = service.bodies().back();
  std::vector<std::string> names;
  for (const auto& item : sent.items()) names.push_back(item.key());
  EXPECT_EQ(names, (std::vector<std::string>{"machine_id", "os", "app_version"}));

  // Wrong types count as absent.
  service.reply(
      R"({"ok": true, "presets": {"a": 1}, "license_allow": "cc0", "industry": [], "notice": 5})");
  // A true `ok` is enough for the result not to be offline, even when none of the members can be
  // used.
  r = pcserver::fetch_presets(service.base());
  EXPECT_FALSE(r.offline);
  EXPECT_TRUE(r.presets.empty() && r.license_allow.empty() && r.industry.empty() &&
              r.notice.empty());

  // The preset here is well formed, but `ok` is 0, so it must not reach the caller.
  service.reply(R"({"ok": 0, "presets": [{"name": "x"}]})");
  r = pcserver::fetch_presets(service.base());
  EXPECT_TRUE(r.offline);
  // The failure form keeps the types: an empty list and an empty object, not null, so a caller can
  // go through them without asking first.
  EXPECT_TRUE(r.presets.is_array() && r.presets.empty());
  EXPECT_TRUE(r.industry.is_object() && r.industry.empty());
}

// Faults below and around HTTP: each gives the failure form and one log line,
// and the sentinel in the base address's query never reaches the log.
TEST_F(PcServerTest, FaultsFailQuietlyAndNeverLogTheQuery) {
  const std::string sentinel = "SENTINEL-7f3a";
  // Promises 100 bytes and sends 5, then falls silent for much longer than the one second the call
  // below is given.
  testing::RawServer stall([](testing::RawServer::Connection& c) {
    c.send(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"ok\"");
    c.pause(std::chrono::seconds(30));
  });
  httplib::Server huge;
  huge.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(50u << 20, "application/json",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // At most 64 KiB at a time. After the opening brace come spaces,
                               // which JSON allows there, so the size is what the client has to
                               // object to.
                               std::string piece(std::min<std::size_t>(length, 65536), ' ');
                               if (offset == 0) piece[0] = '{';
                               sink.write(piece.data(), piece.size());
                               return true;
                             });
  });
  const int huge_port = huge.bind_to_any_port("127.0.0.1");
  std::thread huge_thread([&] { huge.listen_after_bind(); });
  while (!huge.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A port that was just free: nothing listens there.
  int closed_port = 0;
  {
    // Bound only to learn a free port, and closed again at the end of this block.
    httplib::Server probe;
    closed_port = probe.bind_to_any_port("127.0.0.1");
  }

  struct Case {
    std::string base;
    std::string why;
  };
  // The query is part of the base address, so the path is appended after it:
  // "?token=SENTINEL-7f3a/media_assets.php".
  const std::string q = "?token=" + sentinel;
  // `why` is a part of the log line that tells the faults apart. The fourth case hides the
  // sentinel in the user information instead of the query, and the last has no host at all.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/fendrel" + q, "Could not reach"},
      {stall.url("/fendrel") + q, "time"},
      {"http://127.0.0.1:" + std::to_string(huge_port) + "/fendrel" + q, "larger than 1 MiB"},
      {"http://user:" + sentinel + "@127.0.0.1:" + std::to_string(closed_port) + "/fendrel",
       "Could not reach"},
      {"", "Could not reach"},
  };
  for (const Case& c : cases) {
    const std::size_t before = log_lines().size();
    std::optional<Json> reply;
    // The call runs on a thread of its own. Reading `reply` afterwards is sound because the join
    // comes first.
    std::thread caller([&] {
      reply =
          pcserver::_post(c.base + "/media_assets.php", Json::object(), std::chrono::seconds(1));
    });
    caller.join();
    EXPECT_FALSE(reply) << c.base;
    const auto lines = log_lines();
    // One more line than before, so a fault is neither passed over in silence nor logged twice.
    ASSERT_EQ(lines.size(), before + 1) << c.base;
    EXPECT_NE(lines.back().find(c.why), std::string::npos) << lines.back();
    EXPECT_EQ(lines.back().find(sentinel), std::string::npos) << lines.back();
    EXPECT_EQ(lines.back().find("token"), std::string::npos) << lines.back();
  }
  // Must come before the join, since the thread is inside the listening call until the server is
  // stopped.
  huge.stop();
  huge_thread.join();
}

TEST(PcServerNames, BaseAndLoggableAddresses) {
  // A variable that is not set gives the default address, but one set to an empty text stays
  // empty. Slashes at the end are cut however many there are, so "///" becomes empty too.
  const std::vector<std::pair<std::optional<std::string>, std::string>> bases = {
      {std::nullopt, "https://api.korvant.example/fendrel"},
      {"http://127.0.0.1:8080/fendrel///", "http://127.0.0.1:8080/fendrel"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& [env, base] : bases) EXPECT_EQ(pcserver::_base_from(env), base);
  EXPECT_EQ(pcserver::PRESETS_URL, pcserver::_BASE + "/media_presets.php");
  EXPECT_EQ(pcserver::ASSETS_URL, pcserver::_BASE + "/media_assets.php");

  // Everything from "?" or "#" on is cut, even a path that was appended after the query. Only what
  // stands before an "@" in the host part is removed, so the "@" in /a/b@c stays.
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https://h/a/media_assets.php", "https://h/a/media_assets.php"},
      {"https://h/a?key=s3cret/media_assets.php", "https://h/a"},
      {"https://u:pw@h:1/a#frag", "https://h:1/a"},
      {"https://h/a/b@c", "https://h/a/b@c"},
      {"/media_assets.php", "/media_assets.php"},
  };
  for (const auto& [url, shown] : urls) EXPECT_EQ(pcserver::_loggable(url), shown) << url;
}

TEST(PcServerMachineId, HashedStableAndKeptWhenTheSystemHasNone) {
  TempDir dir;
  const fs::path keep = dir / "machine_id.txt";
  const std::string raw = "0123456789abcdef0123456789abcdef";
  // The result is as long as the raw identifier, so the length alone would not show that it was
  // changed. The next check does.
  const std::string id = pcserver::_machine_id_from(raw, keep);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_NE(id, raw);
  EXPECT_EQ(pcserver::_machine_id_from(raw, keep), id);
  EXPECT_NE(pcserver::_machine_id_from("another-computer", keep), id);
  // With a system identifier to work from, nothing is written to disk.
  EXPECT_FALSE(fs::exists(keep));

  // No system identifier: a random one, made once and kept owner-only.
  const std::string made = pcserver::_machine_id_from(std::nullopt, keep);
  ASSERT_TRUE(fs::exists(keep));
#ifndef _WIN32  // Windows: the ACL (read back by the Windows tests for the settings)
  EXPECT_EQ(fs::status(keep).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // The second call reads the file back, otherwise it would give a new random value.
  EXPECT_EQ(pcserver::_machine_id_from(std::nullopt, keep), made);
  // An empty system identifier counts as none, so the kept one is used and not a hash of the empty
  // text.
  EXPECT_EQ(pcserver::_machine_id_from("", keep), made);
  // A damaged file is replaced by a fresh identifier.
  testing::write_all(keep, "not an id\n");
  const std::string fresh = pcserver::_machine_id_from(std::nullopt, keep);
  EXPECT_NE(fresh, made);
  // The same value again shows that the new identifier was also stored in place of the damaged
  // text.
  EXPECT_EQ(pcserver::_machine_id_from(std::nullopt, keep), fresh);

  EXPECT_EQ(pcserver::machine_id(), pcserver::machine_id());
  EXPECT_EQ(pcserver::machine_id().size(), 32u);
}

// The window's preset loader, find worker, vote senders and report sender may
// all call at once; under ThreadSanitizer this shows they share nothing.
TEST_F(PcServerTest, CallsFromManyThreadsAtOnce) {
  service.on([](const Json& body, httplib::Response& res) {
    Json reply = {{"ok", true}, {"presets", Json::array()}, {"scores", Json::object()}};
    // One handler answers all four kinds of call. Only the scores call sends "keys", and it needs
    // a record for each one.
    if (body.contains("keys"))
      for (const Json& k : body["keys"]) reply["scores"][k.get<std::string>()] = {{"score", 0.6}};
    res.set_content(reply.dump(), "application/json");
  });
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        bool ok = false;
        // Eight threads over four kinds give two threads for each, so every call also runs beside
        // another of its own kind.
        switch (t % 4) {
          case 0:
            ok = !pcserver::fetch_presets(service.base()).offline;
            break;
          case 1:
            ok = pcserver::fetch_scores({"a", "b"}, service.base()).size() == 2;
            break;
          case 2:
            ok = pcserver::send_vote("a", 1, std::nullopt, service.base()).first;
            break;
          default:
            ok = pcserver::send_report("a", "other", "", std::nullopt, service.base()).first;
        }
        // The threads count successes and leave the checking to the main thread.
        if (ok) ++good;
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads with 5 rounds each make 40, so a single failed call shows.
  EXPECT_EQ(good.load(), 40);
}

}  // namespace
}  // namespace fendrel
