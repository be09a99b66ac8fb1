// The preset and rating service over HTTP(S): POST <prefix>/media_presets.php
// and <prefix>/media_assets.php, replies of the members ok, presets,
// license_allow, industry, notice, scores and message.
//
// Every request is treated as hostile: the body, its nesting, the number of
// keys and every text are capped, only known actions, votes and reason codes
// pass, and calls are limited per client address (429): all calls loosely,
// in this process's memory; votes and reports tightly, and the machines one
// address may speak for in a day, in the database, so that these hold across
// every process that shares it and outlive a restart. A refusal is a JSON object with `ok` false
// and a short reason; database and internal errors never reach the client. No client address is
// stored or logged. The HTTP side is in http.h.
//
// GET <prefix>/health answers 200 while the process can reach its database
// and is not stopping, 503 otherwise, with nothing about why: a proxy or a
// load balancer may ask it every second, as it runs at most one trivial
// query a second whoever asks.
#pragma once

#include "service/http.h"
#include "service/rules.h"
#include "service/store.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace fendrel::service {

struct Options {
  std::string prefix = "/fendrel";
  int rate_per_address = 600;  // calls per minute; 0 turns the limit off
  int rate_per_machine = 120;
  // Votes and reports per client address and hour. A shop votes on a few
  // tracks while it listens and reports a broken file now and then; 60 votes
  // and 10 reports an hour from one address is far beyond what even a few
  // shops behind one address do by hand, and holds a vote-stuffing script to
  // a trickle that the maker can spot and block.
  int votes_per_hour = 60;
  int reports_per_hour = 10;
  // Distinct machine_ids voting or reporting from one address in a UTC day. A
  // business has a handful of computers; a NAT of several shops a few dozen.
  int machines_per_day = 20;
  ReportLimits reports;
  // Behind a reverse proxy every call comes from the proxy: take the client
  // address from the last entry of all X-Forwarded-For lines instead.
  bool trust_proxy = false;
  // Threads for the answers (the database work); 0: what the database suits.
  int threads = 0;
  int connections_per_address = 64;
  // Connections open at once in all, whatever their addresses; 0: no cap.
  int max_connections = 512;
  std::chrono::milliseconds request_deadline{10'000};
  std::string cert_file, key_file;  // both set: HTTPS
  bool stop_on_signals = false;     // SIGINT and SIGTERM drain the server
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
  // Serves on the calling thread until stop(); call after bind.
  void run();
  void stop();
  // Stops without losing a call (see http.h); from any thread.
  void drain();
  // True once run() accepts connections.
  bool running() const;

 private:
  HttpReply answer(const HttpRequest& request);
  // The last answer of the database, asked again once it is a second old.
  bool healthy();
  Json presets(const Json& body);
  // The reply's text: scores replies are written directly, as they are the
  // service's busiest and largest.
  std::string assets(const Json& body, const std::string& client, int& status);
  // The limits the database keeps for `client`: votes or reports at
  // `per_hour`, and the machines a day.
  Caller caller(const std::string& client, int per_hour) const;

  Store& store_;
  Options options_;
  RateLimiter per_address_;
  RateLimiter per_machine_;
  std::mutex health_check_;  // held by the one thread asking the database
  std::atomic<bool> health_{false};
  std::atomic<std::chrono::steady_clock::rep> health_at_{0};
  // Last: its workers stop before anything they use goes away.
  std::unique_ptr<HttpServer> http_;
};

}  // namespace fendrel::service
