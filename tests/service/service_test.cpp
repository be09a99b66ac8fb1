// The preset and rating service on either database: the program's own client
// against it end to end, every refusal of hostile input, the rate limits, the
// administrator's commands, and votes that survive a SIGKILL.
#include "service/rules.h"
#include "shopmusic/pcserver.h"
#include "shopmusic/scores.h"
#include "shopmusic/shopmusic.h"
#include "tests/service/service_fixture.h"
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <mutex>

namespace fendrel {
namespace {

using service::Json;
using testing::FreshDatabase;
using testing::RunningService;

class ServiceTest : public testing::OnEachStore {};

TEST_P(ServiceTest, TheProgramsClientEndToEnd) {
  RunningService svc(db->address());
  const std::string base = svc.base();

  // A new service without presets answers an empty list; with the built-in ones, all nine.
  EXPECT_FALSE(pcserver::fetch_presets(base).offline);
  service::Industry general;
  general.presets = service::builtin_presets();
  general.license_allow = Json::array({"cc0", "pdm", "by"});
  general.notice = "Welcome";
  service::Industry cafe{"cafe", "Cafe", "For cafés", Json::array({"cc0"}),
                         Json::array({{{"name", "Café jazz"}, {"source", "archive"}}})};
  svc.store().put_industries({general, cafe});

  pcserver::PresetResult r = pcserver::fetch_presets(base);
  ASSERT_FALSE(r.offline);
  ASSERT_EQ(r.presets.size(), 9u);
  EXPECT_EQ(r.presets[0]["name"], "Calm piano");
  EXPECT_FALSE(r.presets[0].contains("for_industry"));
  EXPECT_EQ(r.license_allow, Json::array({"cc0", "pdm", "by"}));
  EXPECT_TRUE(r.industry.empty());
  EXPECT_EQ(r.notice, "Welcome");

  ASSERT_TRUE(svc.store().assign(pcserver::machine_id(), "cafe"));
  r = pcserver::fetch_presets(base);
  ASSERT_EQ(r.presets.size(), 10u);
  EXPECT_EQ(r.presets[0]["name"], "Café jazz");
  EXPECT_EQ(r.presets[0]["for_industry"], true);
  EXPECT_FALSE(r.presets[1].contains("for_industry"));
  EXPECT_EQ(r.industry["name"], "Cafe");
  EXPECT_EQ(r.license_allow, Json::array({"cc0"}));
  EXPECT_EQ(r.notice, "For cafés");

  // Votes: one per machine and track, a later one replaces the earlier, 0 takes it back.
  EXPECT_EQ(pcserver::send_vote("jamendo:1", 1, Json{{"title", "A"}}, base),
            (pcserver::Outcome{true, "Thanks - saved."}));
  auto scores = pcserver::fetch_scores({"jamendo:1", "jamendo:2"}, base);
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_GT(scores["jamendo:1"]["score"].get<double>(), 0.5);
  EXPECT_EQ(scores["jamendo:1"]["up"], 1);
  ASSERT_TRUE(pcserver::send_vote("jamendo:1", -1, std::nullopt, base).first);
  scores = pcserver::fetch_scores({"jamendo:1"}, base);
  EXPECT_LT(scores["jamendo:1"]["score"].get<double>(), 0.5);
  EXPECT_EQ(scores["jamendo:1"]["up"], 0);
  EXPECT_EQ(scores["jamendo:1"]["down"], 1);
  ASSERT_TRUE(pcserver::send_vote("jamendo:1", 0, std::nullopt, base).first);
  EXPECT_TRUE(pcserver::fetch_scores({"jamendo:1"}, base).empty());

  // Reports are kept with their reason, note and meta record.
  const Json meta = {{"source", "jamendo"}, {"kind", "music"}, {"title", "B"}};
  EXPECT_EQ(pcserver::send_report("jamendo:2", "license", "CC-NC really", meta, base),
            (pcserver::Outcome{true, "Thank you. We will check this file."}));
  const auto reports = svc.store().reports(10);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].key, "jamendo:2");
  EXPECT_EQ(reports[0].reason, "license");
  EXPECT_EQ(reports[0].detail, "CC-NC really");
  EXPECT_EQ(reports[0].meta, meta);

  // A blocked track disappears from the program's list; the rest are ordered.
  svc.store().set_blocked("jamendo:2", true);
  ASSERT_TRUE(pcserver::send_vote("jamendo:3", 1, std::nullopt, base).first);
  std::vector<shopmusic::Track> tracks{
      {.key = "jamendo:2"}, {.key = "jamendo:4"}, {.key = "jamendo:3"}};
  const auto shown = shopmusic::apply_scores(
      tracks, pcserver::fetch_scores({"jamendo:2", "jamendo:3", "jamendo:4"}, base));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].key, "jamendo:3");
  EXPECT_EQ(shown[0].votes, 1);
  EXPECT_EQ(shown[1].key, "jamendo:4");
  svc.store().set_blocked("jamendo:2", false);
  EXPECT_FALSE(pcserver::fetch_scores({"jamendo:2"}, base)["jamendo:2"].contains("blocked"));
}

// Every refusal: ok false, a short reason, the right status, and nothing stored.
TEST_P(ServiceTest, HostileRequestsAreRefused) {
  RunningService svc(db->address());
  httplib::Client client("127.0.0.1", svc.port());
  const std::string assets = "/fendrel/media_assets.php";
  auto with = [](Json extra) {
    Json body = {{"machine_id", "m1"}, {"action", "vote"}, {"key", "k"}, {"vote", 1}};
    for (auto& [k, v] : extra.items()) body[k] = v;
    return body.dump();
  };
  struct Case {
    std::string path, body;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {assets, "not json", 400, "JSON object"},
      {assets, "[1, 2]", 400, "JSON object"},
      {assets, "{\"machine_id\": \"m\xff\", \"action\": \"vote\"}", 400, "JSON object"},
      {assets, with({{"machine_id", nullptr}}), 400, "machine_id"},
      {assets, with({{"machine_id", ""}}), 400, "machine_id"},
      {assets, with({{"machine_id", std::string(129, 'm')}}), 400, "machine_id"},
      {assets, with({{"os", std::string(200, 'o')}}), 400, "os"},
      {assets, with({{"action", "drop"}}), 400, "Unknown action"},
      {assets, with({{"action", 5}}), 400, "action"},
      {assets, with({{"vote", 2}}), 400, "vote"},
      {assets, with({{"vote", 1.0}}), 400, "vote"},
      {assets, with({{"vote", "1"}}), 400, "vote"},
      {assets, with({{"key", ""}}), 400, "key"},
      {assets, with({{"key", std::string(513, 'k')}}), 400, "key"},
      {assets, with({{"key", Json::array({"k"})}}), 400, "key"},
      {assets, with({{"meta", Json{{"title", Json::object()}}}}), 400, "meta"},
      {assets, with({{"meta", "x"}}), 400, "meta"},
      {assets, with({{"action", "report"}, {"reason", "spam"}}), 400, "reason"},
      {assets,
       with({{"action", "report"}, {"reason", "other"}, {"detail", std::string(1001, 'd')}}), 400,
       "detail"},
      {assets, with({{"action", "scores"}, {"keys", Json(std::vector<std::string>(201, "k"))}}),
       400, "200"},
      {assets, with({{"action", "scores"}, {"keys", "k"}}), 400, "keys"},
      {assets, with({{"action", "scores"}, {"keys", Json::array({1})}}), 400, "key"},
      {assets,
       "{\"machine_id\": \"m\", \"pad\": \"" + std::string(service::MAX_BODY_BYTES, 'x') + "\"}",
       413, "too large"},
      {"/fendrel/other.php", with({}), 404, "No such address"},
      {"/media_assets.php", with({}), 404, "No such address"},
  };
  for (const Case& c : cases) {
    const auto res = client.Post(c.path, c.body, "application/json");
    ASSERT_TRUE(res) << c.body.substr(0, 80);
    EXPECT_EQ(res->status, c.status) << c.body.substr(0, 80);
    const Json reply = Json::parse(res->body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << res->body;
    EXPECT_EQ(reply["ok"], false) << res->body;
    EXPECT_NE(reply["message"].get<std::string>().find(c.reason), std::string::npos)
        << c.body.substr(0, 80) << " -> " << res->body;
  }
  const auto get = client.Get(assets);
  ASSERT_TRUE(get);
  EXPECT_EQ(Json::parse(get->body)["ok"], false);
  EXPECT_TRUE(svc.store().tallies({"k"}).empty());
  EXPECT_TRUE(svc.store().reports(10).empty());
}

TEST_P(ServiceTest, RateLimitsPerAddressAndPerMachine) {
  service::Options options;
  options.rate_per_address = 0;
  options.rate_per_machine = 3;
  {
    RunningService svc(db->address(), options);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(pcserver::send_vote("k", 1, std::nullopt, svc.base()).first);
    httplib::Client client("127.0.0.1", svc.port());
    const std::string vote = Json{
        {"machine_id", pcserver::machine_id()},
        {"action", "vote"},
        {"key", "k"},
        {"vote", 1}}.dump();
    auto res = client.Post("/fendrel/media_assets.php", vote, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(Json::parse(res->body)["ok"], false);
    // Another machine is not held up.
    res = client.Post(
        "/fendrel/media_assets.php",
        Json{{"machine_id", "other"}, {"action", "vote"}, {"key", "k"}, {"vote", 1}}.dump(),
        "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  options.rate_per_address = 2;
  options.rate_per_machine = 0;
  RunningService svc(db->address(), options);
  httplib::Client client("127.0.0.1", svc.port());
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    const auto res =
        client.Post("/fendrel/media_presets.php",
                    Json{{"machine_id", "m" + std::to_string(i)}}.dump(), "application/json");
    ASSERT_TRUE(res);
    statuses.push_back(res->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429}));
}

// A database that fails under the service: the client learns only that the
// service could not answer, never what the database said.
TEST_P(ServiceTest, DatabaseTroubleNeverReachesTheClient) {
  RunningService svc(db->address());
  service::open_database(db->address())->connect()->query("DROP TABLE votes", {});
  httplib::Client client("127.0.0.1", svc.port());
  const auto res =
      client.Post("/fendrel/media_assets.php",
                  Json{{"machine_id", "m"}, {"action", "vote"}, {"key", "k"}, {"vote", 1}}.dump(),
                  "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body,
            R"({"ok":false,"message":"The service could not answer. Try again later."})");
}

TEST_P(ServiceTest, MigrationIsIdempotentAndSafeFromSeveralProcessesAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      service::Store store(service::open_database(db->address()));
      store.migrate();
      store.migrate();
      ++done;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 4);
  service::Store store(service::open_database(db->address()));
  EXPECT_EQ(store.schema_version(), 4);
  EXPECT_EQ(store.industries().size(), 1u);  // the empty general list
}

// Every vote answered "ok" is found again after the service was killed in the
// middle of a load of votes and started again.
TEST_P(ServiceTest, AcknowledgedVotesSurviveSigkill) {
  const std::vector<std::string> no_limits{"--rate-address", "0", "--rate-machine",     "0",
                                           "--vote-rate",    "0", "--machines-address", "0"};
  auto [child, base] = testing::start_serving(db->address(), no_limits);
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([&, t, base = base] {
      for (int i = 0; !stop; ++i) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        if (!pcserver::send_vote(key, 1, std::nullopt, base).first) continue;
        std::lock_guard lock(mutex);
        acknowledged.push_back(key);
      }
    });
  // A service that dies on its own (or never answers) fails the test instead of hanging it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (acknowledged.size() >= 300) break;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the service acknowledged only " << acknowledged.size() << " votes";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  testing::kill_and_wait(child, SIGKILL);
  stop = true;
  for (auto& s : senders) s.join();

  auto [again, base2] = testing::start_serving(db->address(), no_limits);
  const auto scores = pcserver::fetch_scores(acknowledged, base2);
  std::size_t found = 0;
  for (const auto& key : acknowledged)
    if (scores.count(key) && scores.at(key)["up"] == 1) ++found;
  EXPECT_EQ(found, acknowledged.size());
  testing::kill_and_wait(again, SIGTERM);
}

// A new service's general list is the program's own built-in list, member for
// member, as the program reads it from the presets endpoint.
TEST_P(ServiceTest, SetupServesTheProgramsBuiltInPresets) {
  auto [code, out] = testing::run_service({"setup", "--db", db->address()});
  ASSERT_EQ(code, 0) << out;
  RunningService svc(db->address());
  const pcserver::PresetResult r = pcserver::fetch_presets(svc.base());
  ASSERT_FALSE(r.offline);
  std::vector<shopmusic::Preset> served;
  for (const Json& record : r.presets) {
    EXPECT_EQ(record.size(), 7u) << record.dump();  // no licence list, no industry flag
    served.push_back(shopmusic::preset_from_record(record));
  }
  EXPECT_EQ(served, shopmusic::PRESETS);
}

ON_EACH_STORE(ServiceTest);

TEST(ServiceHttps, ServesWithACertificateAndKey) {
  testing::TempDir dir;
  const auto pki = testing::make_test_pki(dir.path());
  service::Options options;
  options.cert_file = pki.server_cert.string();
  options.key_file = pki.server_key.string();
  FreshDatabase fresh("sqlite");
  RunningService svc(fresh.address(), options);
  httplib::SSLClient client("127.0.0.1", svc.port());
  client.set_ca_cert_path(pki.ca_cert.string().c_str());
  client.enable_server_certificate_verification(true);
  const auto res =
      client.Post("/fendrel/media_presets.php", R"({"machine_id": "m"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["ok"], true);
}

TEST(ServiceRules, ScoreFormula) {
  EXPECT_EQ(service::score_of(0, 0), std::nullopt);
  const double one_good = *service::score_of(1, 0), three_good = *service::score_of(3, 0);
  EXPECT_GT(one_good, 0.5);
  EXPECT_GT(three_good, one_good);
  EXPECT_LT(one_good, *service::score_of(10, 0));
  EXPECT_LT(one_good, *service::score_of(30, 10));  // many mostly good votes beat one
  EXPECT_LT(*service::score_of(0, 1), 0.5);
  EXPECT_DOUBLE_EQ(*service::score_of(5, 5), 0.5);
}

TEST(ServiceRules, Utf8CharactersAndReasons) {
  EXPECT_EQ(service::utf8_chars("caf\xc3\xa9 \xf0\x9f\x8e\xb5"), 6u);
  for (const char* bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80"})
    EXPECT_EQ(service::utf8_chars(bad), std::nullopt) << bad;
  for (const char* code : {"broken", "wrong_content", "bad_quality", "license", "other"})
    EXPECT_TRUE(service::is_reason(code));
  EXPECT_FALSE(service::is_reason("Broken"));
}

TEST(ServiceCommands, SetupImportExportAssignBlockAndReports) {
  testing::TempDir dir;
  const std::string db = (dir / "s.db").string();
  auto [code, out] = testing::run_service({"setup", "--db", db});
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("9 presets"), std::string::npos);
  std::tie(code, out) =
      testing::run_service({"setup", "--db", db});  // again: nothing lost or doubled
  ASSERT_EQ(code, 0);

  std::tie(code, out) = testing::run_service({"export-presets", "--db", db});
  ASSERT_EQ(code, 0);
  Json doc = Json::parse(out);
  ASSERT_EQ(doc["industries"].size(), 1u);
  EXPECT_EQ(doc["industries"][0]["presets"], service::builtin_presets());

  doc["industries"].push_back(
      {{"id", "bakery"},
       {"name", "Bakery"},
       {"notice", ""},
       {"license_allow", Json::array()},
       {"presets", Json::array({{{"name", "Bread"}, {"source", "jamendo"}}})}});
  testing::write_all(dir / "in.json", doc.dump());
  std::tie(code, out) =
      testing::run_service({"import-presets", (dir / "in.json").string(), "--db", db});
  ASSERT_EQ(code, 0) << out;
  std::tie(code, out) = testing::run_service({"export-presets", "--db", db});
  EXPECT_EQ(Json::parse(out), doc);

  // A preset of an unknown source is refused and nothing is imported.
  testing::write_all(
      dir / "bad.json",
      R"({"industries": [{"id": "x", "presets": [{"name": "y", "source": "ftp"}]}]})");
  EXPECT_EQ(testing::run_service({"import-presets", (dir / "bad.json").string(), "--db", db}).first,
            2);
  EXPECT_EQ(testing::run_service({"assign", "m1", "nowhere", "--db", db}).first, 2);
  EXPECT_EQ(testing::run_service({"assign", "m1", "bakery", "--db", db}).first, 0);
  EXPECT_EQ(testing::run_service({"block", "jamendo:9", "--db", db}).first, 0);
  EXPECT_EQ(testing::run_service({"serve", "--db", db, "--listen", "0.0.0.0"}).first, 2);

  service::Store store(service::open_database(db));
  EXPECT_EQ(store.industry_of("m1")->name, "Bakery");
  EXPECT_TRUE(store.tallies({"jamendo:9"})["jamendo:9"].blocked);
  store.report("jamendo:9", "broken", "silent", Json{{"title", "T"}});
  std::tie(code, out) = testing::run_service({"reports", "--db", db});
  ASSERT_EQ(code, 0);
  EXPECT_NE(out.find(R"("reason":"broken","detail":"silent")"), std::string::npos) << out;
  EXPECT_EQ(testing::run_service({"unblock", "jamendo:9", "--db", db}).first, 0);
  EXPECT_FALSE(store.tallies({"jamendo:9"})["jamendo:9"].blocked);
}

}  // namespace
}  // namespace fendrel
