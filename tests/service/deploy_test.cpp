// The deployment the README recommends: Debian's nginx with the site of
// service/deploy/ holding TLS, the service on loopback behind it with
// --trust-proxy. The site is used as shipped but for its port, certificate
// and upstream address; nginx runs with a prefix, pid file and temporary
// folders of its own in a temporary folder.
#include "tests/service/service_fixture.h"
#include "tests/support/test_pki.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

extern char** environ;

namespace fendrel {
namespace {

using service::Json;

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Nginx {
 public:
  Nginx(const testing::TempDir& dir, const std::string& site) : dir_(dir.path().string()) {
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi", "logs"}) {
      const std::string path = dir_ + "/" + sub;
      mkdir(path.c_str(), 0777);
      chmod(path.c_str(), 0777);  // the workers may run as nobody
    }
    chmod(dir_.c_str(), 0755);
    testing::write_all(dir.path() / "site.conf", site);
    testing::write_all(dir.path() / "nginx.conf",
                       "daemon off;\nworker_processes 1;\npid " + dir_ + "/nginx.pid;\n" +
                           "error_log " + dir_ + "/logs/error.log;\n" +
                           "events { worker_connections 256; }\nhttp {\n  access_log off;\n" +
                           "  client_body_temp_path " + dir_ + "/body;\n  proxy_temp_path " + dir_ +
                           "/proxy;\n  fastcgi_temp_path " + dir_ +
                           "/fastcgi;\n  uwsgi_temp_path " + dir_ + "/uwsgi;\n  scgi_temp_path " +
                           dir_ + "/scgi;\n  include " + dir_ + "/site.conf;\n}\n");
    std::vector<std::string> args{
        "nginx", "-p", dir_, "-e", dir_ + "/logs/error.log", "-c", dir_ + "/nginx.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Nginx() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0; }
  std::string log() const { return read_file(dir_ + "/logs/error.log"); }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(ServiceDeploy, ClientCallsThroughNginxWithTheShippedSite) {
  testing::TempDir dir;
  const auto pki = testing::make_test_pki(dir.path());
  testing::FreshDatabase db("sqlite");
  service::Options options;
  options.trust_proxy = true;
  options.rate_per_address = 3;
  options.rate_per_machine = 0;
  testing::RunningService svc(db.address(), options);
  service::Industry general;
  general.presets = service::builtin_presets();
  svc.store().put_industries({general});

  const int port = free_port();
  std::string site = read_file(FENDREL_SOURCE_DIR "/service/deploy/fendrel-nginx.conf");
  site = std::regex_replace(site, std::regex(R"(listen 443 ssl http2;)"),
                            "listen 127.0.0.1:" + std::to_string(port) + " ssl;");
  site = std::regex_replace(site, std::regex(R"(listen \[::\]:443 ssl http2;)"),
                            "listen [::1]:" + std::to_string(port) + " ssl;");
  // Shows the key that connections are counted by.
  site = std::regex_replace(site, std::regex(R"(    location / \{)"),
                            "    location = /client-key { return 200 $fendrel_client; }\n$&");
  site = std::regex_replace(site, std::regex(R"(ssl_certificate .*;)"),
                            "ssl_certificate " + pki.server_cert.string() + ";");
  site = std::regex_replace(site, std::regex(R"(ssl_certificate_key .*;)"),
                            "ssl_certificate_key " + pki.server_key.string() + ";");
  site = std::regex_replace(site, std::regex(R"(server 127\.0\.0\.1:8081 )"),
                            "server 127.0.0.1:" + std::to_string(svc.port()) + " ");
  site = std::regex_replace(site, std::regex(R"(    server 127\.0\.0\.1:8082 .*;\n)"), "");
  testing::TempDir nginx_dir;
  Nginx nginx(nginx_dir, site);
  ASSERT_TRUE(nginx.started());

  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(pki.ca_cert.string().c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(1, 0);
  auto presets =
      client.Post("/fendrel/media_presets.php", R"({"machine_id": "m1"})", "application/json");
  for (int i = 0; i < 100 && !presets; ++i) {  // until nginx listens
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    presets =
        client.Post("/fendrel/media_presets.php", R"({"machine_id": "m1"})", "application/json");
  }
  ASSERT_TRUE(presets) << nginx.log();
  EXPECT_EQ(presets->status, 200);
  EXPECT_EQ(Json::parse(presets->body)["presets"].size(), 9u);

  const std::string vote =
      Json{{"machine_id", "m1"}, {"action", "vote"}, {"key", "jamendo:1"}, {"vote", 1}}.dump();
  auto res = client.Post("/fendrel/media_assets.php", vote, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(svc.store().tallies({"jamendo:1"})["jamendo:1"].up, 1);

  // The address the caller names for itself is not believed: nginx appends
  // the real one, so this third call from 127.0.0.1 uses its last token.
  res =
      client.Post("/fendrel/media_assets.php", {{"X-Forwarded-For", "198.51.100.7"}},
                  Json{{"machine_id", "m1"}, {"action", "scores"}, {"keys", {"jamendo:1"}}}.dump(),
                  "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["scores"]["jamendo:1"]["up"], 1);
  res = client.Post("/fendrel/media_presets.php", {{"X-Forwarded-For", "198.51.100.8"}},
                    R"({"machine_id": "m1"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);

  // Connections are counted per IPv4 address and per IPv6 /64, as the
  // service counts them when it stands alone.
  res = client.Get("/client-key");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::string("\x7f\0\0\x01", 4));
  httplib::SSLClient v6("::1", port);
  v6.enable_server_certificate_verification(false);  // the test certificate names 127.0.0.1
  res = v6.Get("/client-key");
  ASSERT_TRUE(res) << nginx.log();
  EXPECT_EQ(res->body, std::string(8, '\0'));

  // nginx's own body limit answers before the service is bothered.
  res = client.Post("/fendrel/media_assets.php", std::string(600 * 1024, ' '), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

}  // namespace
}  // namespace fendrel
