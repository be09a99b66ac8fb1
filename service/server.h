// The preset and rating service over HTTP(S): POST <prefix>/media_presets.php
// and <prefix>/media_assets.php, replies of the members ok, presets,
// license_allow, industry, notice, scores and message.
//
// Every request is treated as hostile: the body, the number of keys and every
// text are capped, only known actions, votes and reason codes pass, and calls
// are limited per client address and per machine (429). A refusal is a JSON
// object with `ok` false and a short reason; database and internal errors
// never reach the client. No client address is stored or logged.
#pragma once

#include "service/rules.h"
#include "service/store.h"

#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace fendrel::service {

struct Options {
  std::string prefix = "/fendrel";
  int rate_per_address = 600;  // calls per minute; 0 turns the limit off
  int rate_per_machine = 120;
  // Behind a reverse proxy every call comes from the proxy: take the client
  // address from the last entry of X-Forwarded-For instead.
  bool trust_proxy = false;
  int threads = 16;
  std::string cert_file, key_file;  // both set: HTTPS
};

class Service {
 public:
  Service(Store& store, Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // False when the certificate or key could not be loaded.
  bool valid() const;
  // Binds to host:port (0 picks a free port); the port, or -1.
  int bind(const std::string& host, int port);
  // Serves until stop(); call after bind.
  void run();
  void stop();
  // True once run() accepts connections.
  bool running() const;

 private:
  Json presets(const Json& body);
  Json assets(const Json& body, int& status);

  Store& store_;
  Options options_;
  RateLimiter per_address_;
  RateLimiter per_machine_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace fendrel::service
