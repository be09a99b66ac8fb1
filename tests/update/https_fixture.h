// A loopback HTTPS server with a test CA for the updater's tests, and a
// private temporary folder so that a test can see every file the updater
// leaves behind.
#pragma once

#include "net/http.h"
#include "tests/support/loopback.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fendrel::testing {

class HttpsServer {
 public:
  explicit HttpsServer(const std::filesystem::path& pki_dir)
      : pki_(make_test_pki(pki_dir, {"localhost"})),
        server_(pki_.server_cert.string().c_str(), pki_.server_key.string().c_str()) {}

  // Add routes first, then start; a fixture stops it in TearDown (see loopback.h).
  httplib::SSLServer& routes() { return server_.routes(); }
  void start() { server_.start(); }
  void stop() { server_.stop(); }

  std::string url(const std::string& path) const { return server_.url(path, "localhost"); }
  // Trusts the test CA; the program's User-Agent as default header.
  net::SessionOptions trusting() const {
    net::SessionOptions options;
    options.test_ca_file = pki_.ca_cert.string();
    return options;
  }

 private:
  TestPki pki_;
  Loopback<httplib::SSLServer> server_;
};

// A plain-http loopback server that answers every GET with `body` and counts
// the requests: the far end of a redirect that leaves https.
class PlainServer {
 public:
  explicit PlainServer(std::string body) {
    const std::string& kept = server_.keep(std::move(body));
    server_.routes().Get(".*", [this, &kept](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(kept, "application/octet-stream");
    });
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path, "localhost"); }
  int requests() const { return requests_.load(); }

 private:
  std::atomic<int> requests_{0};
  Loopback<httplib::Server> server_;  // after what its handler uses
};

// Points the system's temporary folder (TMPDIR; TMP on Windows) at a fresh
// empty folder for the life of the object; each test runs in a process of
// its own.
class PrivateTempFolder {
 public:
  PrivateTempFolder() : folder_(made(root_.path() / "tmp")), env_(VARIABLE, folder_.string()) {}

  const std::filesystem::path& path() const { return folder_; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      out.push_back(entry.path().filename().string());
    return out;
  }

 private:
#ifdef _WIN32
  static constexpr const char* VARIABLE = "TMP";
#else
  static constexpr const char* VARIABLE = "TMPDIR";
#endif
  static std::filesystem::path made(const std::filesystem::path& folder) {
    std::filesystem::create_directory(folder);
    return folder;
  }
  TempDir root_;
  std::filesystem::path folder_;
  ScopedEnv env_;
};

}  // namespace fendrel::testing
