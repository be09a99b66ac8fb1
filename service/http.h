// The service's HTTP(S) layer on Boost.Beast: asynchronous connections on one
// I/O thread, the answers computed on a small pool of worker threads.
//
// An idle or slow connection costs a socket and a timer, never a thread. What
// a caller may send is bounded before it is read: the whole request (header
// and body) must arrive within the deadline, the header is capped in size and
// in fields, the body limit holds whatever the framing (Content-Length,
// chunked, none) and is checked as the bytes arrive, compressed bodies are
// refused (415) without being unpacked, keep-alive connections idle out after
// the same deadline, and one client address (its /64 for IPv6) holds at most
// a few connections at once. Every reply is written in one piece with
// TCP_NODELAY set.
//
// Memory is bounded whatever the callers send and however many there are:
// a connection buffers at most `header_limit` bytes of framing (the header, a
// chunk's size line with its extensions, the trailer), the bodies of all
// connections together hold at most `body_budget` bytes, and at most
// `max_connections` are open at once. So the requests in hand take at most
// about max_connections x (header_limit + a few KiB) + body_budget.
//
// No exception ends the server: one raised while a connection is served
// (by the parser, a handler or the database) ends that connection at most,
// after a 500 where one can still be written, and is logged once.
//
// Stopping loses no call: drain() stops accepting (taking in first what the
// system had already accepted), lets every call in hand finish, answers what
// arrives meanwhile on open connections with `Connection: close`, and ends
// run() once no connection is left or after one deadline, whichever comes
// first. A kept-alive connection is never closed early while draining: a
// proxy may be sending on it that very moment, and a call it had sent would
// be lost.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::service {

struct HttpRequest {
  std::string method;  // "POST", "GET", ...
  std::string path;    // the target without its query
  std::string body;
  std::string client;  // the address the limits count: IPv4 as is, IPv6 as its /64
};

struct HttpReply {
  int status = 200;
  std::string body;  // JSON
};

struct HttpOptions {
  std::size_t body_limit = 0;
  std::size_t header_limit = 8 * 1024;
  std::size_t max_fields = 64;
  std::chrono::milliseconds deadline{10'000};
  // Connections open at once from one client address; 0: no cap. Not applied
  // behind a proxy, where every connection comes from the proxy.
  int connections_per_address = 64;
  // Connections open at once in all; past it a new one is closed at once. 0: no cap.
  int max_connections = 512;
  // Bytes that the bodies being read or answered may hold in all; a body
  // that would pass it is refused with 503. 0: no cap.
  std::size_t body_budget = 64 * 1024 * 1024;
  // The client address is the last one of every X-Forwarded-For line joined.
  bool trust_proxy = false;
  int workers = 4;
  std::string cert_file, key_file;  // both set: HTTPS
  // SIGINT and SIGTERM drain the server (a second one stops it at once).
  bool stop_on_signals = false;
  // One line for the operator about an error that ended a connection; may be
  // called from any thread. Empty: nothing is written.
  std::function<void(std::string_view)> log;
};

// {"ok": false, "message": ...}, the shape of every refusal.
std::string refusal_json(std::string_view message);

// The text the limits count for an address: IPv4 (also mapped into IPv6) as
// is, IPv6 as its /64 ("2001:db8:1:2::/64"). Nullopt when it is no address.
std::optional<std::string> client_bucket(std::string_view address);

class HttpServer {
 public:
  // Runs on a worker thread, any number at once.
  using Handler = std::function<HttpReply(const HttpRequest&)>;
  HttpServer(HttpOptions options, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // False when the certificate or key could not be loaded.
  bool valid() const;
  // Binds to host:port (0 picks a free port) with the system's largest
  // listen queue; the port, or -1.
  int bind(const std::string& host, int port);
  // Serves on the calling thread until stop(), or until a drain ends.
  void run();
  // Ends run() at once; calls in hand are dropped.
  void stop();
  // Ends run() without losing a call (see above); from any thread.
  void drain();
  bool running() const;
  bool draining() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fendrel::service
