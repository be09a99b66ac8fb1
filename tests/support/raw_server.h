// A loopback TCP server of ours for faults that a real HTTP server won't make:
// replies that stall, break off, lie about their length or are not HTTP.
//
// Each accepted connection reads the request head (up to the blank line) and
// hands it to the script, which writes whatever bytes it likes through the
// Connection and may sleep between them. The server stops and joins its
// threads in its destructor (sleeps wake early on shutdown).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fendrel::testing {

class RawServer {
 public:
#ifdef _WIN32
  using Socket = std::uintptr_t;  // SOCKET, without <winsock2.h> here
#else
  using Socket = int;
#endif

  class Connection {
   public:
    // False once the peer is gone or the server is shutting down.
    bool send(const std::string& bytes);
    // Sleeps, waking early when the server shuts down; false then.
    bool pause(std::chrono::milliseconds ms);
    const std::string& request_head() const { return head_; }

   private:
    friend class RawServer;
    Socket fd_{};
    std::string head_;
    RawServer* server_ = nullptr;
  };
  using Script = std::function<void(Connection&)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const {
    return port_;
  }
  std::string url(const std::string& path = "/") const;
  int connections() const {
    return accepted_.load();
  }

 private:
  void accept_loop();
  Script script_;
  Socket listen_fd_{};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
  friend class Connection;
};

}  // namespace fendrel::testing
