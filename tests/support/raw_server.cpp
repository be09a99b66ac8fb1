/*
 * Listens on a loopback port chosen by the system and runs a test's script against each accepted
 * connection, on a thread of its own. The accept loop hands every socket to a worker, which
 * collects the request head, calls the script with a Connection and then closes the socket.
 * Scripts may therefore run at the same time. All the waiting loops watch one stop flag, which the
 * destructor sets before it joins the threads.
 */
#include "tests/support/raw_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace fendrel::testing {
namespace {

#ifdef _WIN32
// Winsock wants starting once per process; the count is kept by Windows.
struct WinsockStarted {
  WinsockStarted() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup");
  }
};
using Pollfd = WSAPOLLFD;
int poll_one(Pollfd& p, int ms) {
  return WSAPoll(&p, 1, ms);
}
void close_socket(RawServer::Socket s) {
  ::closesocket(s);
}
constexpr int SEND_FLAGS = 0;
constexpr int SHUT_BOTH = SD_BOTH;
using SockLen = int;
#else
using Pollfd = pollfd;
int poll_one(Pollfd& p, int ms) {
  return ::poll(&p, 1, ms);
}
void close_socket(RawServer::Socket s) {
  ::close(s);
}
// Without this flag, writing to a client that has hung up would raise SIGPIPE and end the test
// process; with it, send just fails.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
constexpr int SHUT_BOTH = SHUT_RDWR;
using SockLen = socklen_t;
#endif

// Windows sockets are unsigned, so a test for "not negative" would accept INVALID_SOCKET there.
bool valid(RawServer::Socket s) {
#ifdef _WIN32
  return s != INVALID_SOCKET;
#else
  return s >= 0;
#endif
}

}  // namespace

// One call may take only part of the bytes, so the loop continues from the offset. False means the
// server is stopping or the peer is gone, and the script should then return.
bool RawServer::Connection::send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    if (server_->stopping_) return false;
    const auto n =
        ::send(fd_, bytes.data() + off, static_cast<int>(bytes.size() - off), SEND_FLAGS);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Sleeps in slices of 10 ms so that a long pause does not hold up the destructor.
bool RawServer::Connection::pause(std::chrono::milliseconds ms) {
  const auto end = std::chrono::steady_clock::now() + ms;
  while (std::chrono::steady_clock::now() < end) {
    if (server_->stopping_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !server_->stopping_;
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
#ifdef _WIN32
  // Started by the first server and shared by later ones; a static local is initialised once even
  // when threads race.
  static const WinsockStarted winsock;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
#else
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  if (!valid(listen_fd_)) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind/listen");
  // The bind asked for port 0, so the real number has to be read back.
  SockLen len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  // The order matters: the acceptor is joined first, so no worker can be added after the list is
  // taken, and the listening socket is closed once nothing polls it.
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close_socket(listen_fd_);
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawServer::accept_loop() {
  while (!stopping_) {
    Pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout lets the loop see the stop flag while no client connects.
    if (poll_one(p, 20) <= 0) continue;
#ifdef _WIN32
    const Socket fd = ::accept(listen_fd_, nullptr, nullptr);
#else
    const Socket fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
#endif
    if (!valid(fd)) continue;
    ++accepted_;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      Connection c;
      c.fd_ = fd;
      c.server_ = this;
      // Read the request head, up to the blank line.
      char buf[4096];
      // A peer that closes early also ends this loop, so the script can see an incomplete head.
      // Body bytes that arrive together with the head stay in it.
      while (c.head_.find("\r\n\r\n") == std::string::npos && !stopping_) {
        Pollfd q{fd, POLLIN, 0};
        if (poll_one(q, 20) <= 0) continue;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        c.head_.append(buf, static_cast<std::size_t>(n));
      }
      if (!stopping_) script_(c);
      ::shutdown(fd, SHUT_BOTH);
      close_socket(fd);
    });
  }
}

}  // namespace fendrel::testing
