// The program's HTTP client, over libcurl.
//
// Thread contract: make one Session per collection run, catalogue search or
// download run. Any number of threads may send through it at once (each
// transfer borrows an easy handle of its own; DNS answers and TLS sessions are
// shared under locks); moving or destroying it needs all transfers finished.
// It keeps its connections open between requests to the same host.
//
// Every request carries the session's default headers (the User-Agent) plus
// its own; a request header wins over a default of the same name, compared
// without regard to case. Redirects are followed for http and https only, at
// most MAX_REDIRECTS times, and an Authorization header never goes to another
// host than the one it was given for. TLS is verified against the system trust
// store (or, in tests only, a CA file named in SessionOptions). The usual proxy
// environment variables are honoured.
//
// Nothing here throws for trouble on the wire: a transfer ends with a Failure,
// a kind plus a short English description that never holds any part of the
// request address (query strings carry access keys).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::net {

// Ordered list of (name, value); order is kept on the wire.
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr int MAX_REDIRECTS = 10;
inline constexpr std::size_t MAX_CHUNK = 65'536;

struct Timeouts {
  std::chrono::milliseconds connect{30'000};
  // Longest silence while waiting for the reply or between parts of the body.
  // It is checked about once a second, so a stall ends within a second after it.
  std::chrono::milliseconds idle{30'000};
};

enum class FailureKind {
  Status,      // a reply with status 400..599 (only from get/post_json)
  Connect,     // no connection could be made
  Resolve,     // host name not found
  Tls,         // secure connection failed or the server could not be verified
  Timeout,     // no answer, or the body stalled, within the idle limit
  Broken,      // the connection broke off in the middle of the reply
  Protocol,    // the reply is not HTTP
  Redirect,    // too many redirects, or a redirect to another scheme
  BadAddress,  // an address that cannot be used
  NotHttps,    // an https-only session met a plain-http address or a redirect to one
  Stopped,     // the caller's callback asked to stop
  TooLarge,    // a reply read whole passed its size cap
  Other,
};

struct Failure {
  FailureKind kind = FailureKind::Other;
  std::string text;  // short, for people; never holds the address
};

// What is known of a reply before its body: final status after redirects.
struct Head {
  int status = 0;
  std::string reason;  // reason phrase, e.g. "Not Found"; may be empty (HTTP/2)
  // Raw Content-Length text exactly as sent (trimmed of blanks), or nullopt
  // when the header is absent. It may be empty or not a number.
  std::optional<std::string> content_length;
  Headers headers;  // all header lines of the final reply, in order
};

// "404 Client Error: Not Found" / "503 Server Error: Service Unavailable"; a
// missing reason phrase is filled from the standard one for the code.
std::string status_text(int status, std::string_view reason);

// The Content-Length as a number when it is made only of the digits 0-9.
std::optional<unsigned long long> announced_length(const Head& head);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when non-empty (POST)
  Timeouts timeouts;
};

// A reply read whole.
struct Response {
  Head head;
  std::string body;
  std::optional<Failure> failure;  // transport failure, or Status for 400..599
  bool ok() const { return !failure; }
};

// Result of a streamed transfer. `failure` holds only transport trouble (and
// Stopped when a callback asked to stop); the status is left to the caller.
struct StreamResult {
  bool got_head = false;
  Head head;
  std::optional<Failure> failure;
  bool stopped() const { return failure && failure->kind == FailureKind::Stopped; }
};

// Called once with the final reply's head before any of its body; return false
// to stop the transfer without reading the body.
using HeadFn = std::function<bool(const Head&)>;
// Called with each piece of the body (1..MAX_CHUNK bytes); return false to stop.
using ChunkFn = std::function<bool(std::string_view)>;

struct SessionOptions {
  Headers default_headers;  // normally version::HTTP_HEADERS
  // Tests only: trust this CA file (PEM) instead of the system store.
  // Production code never sets it, and verification is never turned off.
  std::string test_ca_file;
  // Asked before every request and at least once a second while a transfer
  // waits or runs, a stalled one included; true ends the transfer with a
  // Stopped failure. Absent: never stops. It may be called on any thread that
  // sends through the session.
  std::function<bool()> should_stop{};
  // Only https, redirects included: a plain-http address or a redirect to one
  // fails (Redirect for a redirect, BadAddress for the first address).
  bool https_only = false;
  // Tests only: libcurl resolve entries "host:port:address", so that tests can
  // give loopback servers real-looking host names.
  std::vector<std::string> test_resolve{};
};

// The parts of an absolute http(s) address as libcurl itself reads them
// (scheme and host lower-cased, the port filled in from the scheme).
struct UrlParts {
  std::string scheme, host, port;
  bool operator==(const UrlParts&) const = default;
};
std::optional<UrlParts> parse_url(const std::string& url);

// Largest reply that get/post_json read whole unless the caller names another
// cap: service replies are a few hundred KiB at most, and a reply that never
// ends must not fill the memory.
inline constexpr std::size_t MAX_WHOLE_BODY = 4 * 1'048'576;

class Session {
 public:
  // A session with the program's default headers (the User-Agent).
  Session();
  explicit Session(SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  // Reads the whole reply; a status of 400..599 becomes a Status failure, a
  // body longer than `max_body` bytes a TooLarge failure (nothing more is read).
  Response get(const std::string& url, const Headers& headers = {}, Timeouts timeouts = {},
               std::size_t max_body = MAX_WHOLE_BODY);
  Response post_json(const std::string& url, const std::string& json_body,
                     const Headers& headers = {}, Timeouts timeouts = {},
                     std::size_t max_body = MAX_WHOLE_BODY);

  // Streams the reply: on_head first, then on_chunk for each piece of body.
  StreamResult stream(const Request& request, const HeadFn& on_head, const ChunkFn& on_chunk);

 private:
  Response read_whole(const Request& request, std::size_t max_body);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fendrel::net
