// A cpp-httplib server on a free loopback port with an accept thread of its
// own, and Guarded<T>, the one way a test and a server's handlers share state.
//
// A handler runs on one of the server's threads, and the reply it sends
// reaches the test through a socket, which the thread sanitizer does not see
// as an ordering. So two rules hold for every loopback server of the tests:
//  - what a handler writes, the test reads through the same lock: keep it in
//    a Guarded, which has no unlocked access;
//  - whatever a handler uses lives longer than the server's threads: give it
//    to the server (keep), or stop() the server first (a fixture does that
//    in TearDown, which runs before any member is destroyed). stop() joins
//    every thread of the server, so after it the test may read anything.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace fendrel::testing {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn(value) under the lock; what it returns is copied out.
  template <typename Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, T&>>)
      fn(value_);
    else
      return std::decay_t<std::invoke_result_t<Fn, T&>>(fn(value_));
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

template <typename Server = httplib::Server>
class Loopback {
 public:
  template <typename... Args>
  explicit Loopback(Args&&... args) : server_(std::forward<Args>(args)...) {}
  ~Loopback() { stop(); }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Add routes first, then start.
  Server& routes() { return server_; }

  void start(const std::string& host = "127.0.0.1") {
    port_ = server_.bind_to_any_port(host);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop() before the accept loop runs would be lost and stop() would
    // wait for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Idempotent. Returns once every thread of the server has ended (a kept-alive
  // connection first idles out: set_keep_alive_timeout shortens that). The
  // server leaves idle connections open until then on purpose: a socket that
  // cpp-httplib closes by itself while the test goes on is invisible to the
  // thread sanitizer (tsan.supp), and its number, reused for the test's next
  // file, would be reported as a race.
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://localhost:PORT", plus the path. HTTPS
  // goes by name: with a CA file, curl checks the certificate on Schannel
  // (Windows) itself, and matches its DNS names only, not its IP addresses.
  std::string url(const std::string& path, const std::string& host = "") const {
    constexpr bool tls = std::is_same_v<Server, httplib::SSLServer>;
    const std::string to = !host.empty() ? host : tls ? "localhost" : "127.0.0.1";
    return std::string(tls ? "https://" : "http://") + to + ":" + std::to_string(port_) + path;
  }

  // Hands a value to the server: it lives until the server is destroyed, so
  // a handler may use it by reference (a reply body, a content provider's
  // source).
  template <typename T>
  T& keep(T value) {
    auto held = std::make_shared<T>(std::move(value));
    T& ref = *held;
    kept_.push_back(std::move(held));
    return ref;
  }

 private:
  std::vector<std::shared_ptr<void>> kept_;  // destroyed after the threads are joined
  Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace fendrel::testing
