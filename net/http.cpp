#include "net/http.h"

#include "base/text.h"
#include "config/version.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace fendrel::net {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view standard_reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(a) == text::ascii_lower(b);
}

using Origin = UrlParts;
std::optional<Origin> origin_of(const std::string& url) {
  return parse_url(url);
}

bool web_scheme(const Origin& o) {
  return o.scheme == "http" || o.scheme == "https";
}

Failure failure_for(CURLcode code) {
  // Our own words: libcurl's error buffer may name the host or the address.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {FailureKind::Resolve, "host name not found"};
    case CURLE_COULDNT_CONNECT:
      return {FailureKind::Connect, "no connection could be made"};
    case CURLE_OPERATION_TIMEDOUT:
      return {FailureKind::Timeout, "timed out: no answer from the server"};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {FailureKind::Tls,
              "secure connection failed: the server's certificate is not trusted"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return {FailureKind::Tls, "secure connection failed"};
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return {FailureKind::Broken, "the connection broke off"};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
      return {FailureKind::Protocol, "the server's reply is not HTTP"};
    case CURLE_TOO_MANY_REDIRECTS:
      return {FailureKind::Redirect, "too many redirects"};
    case CURLE_URL_MALFORMAT:
      return {FailureKind::BadAddress, "an address that cannot be used"};
    default:
      return {FailureKind::Other, std::string("network error: ") + curl_easy_strerror(code)};
  }
}

// State of one hop of a transfer, shared with libcurl's callbacks.
struct Hop {
  const HeadFn* on_head = nullptr;
  const ChunkFn* on_chunk = nullptr;
  const std::function<bool()>* should_stop = nullptr;
  Head head;
  bool in_head = false;      // header lines of a reply are arriving
  bool head_done = false;    // the final reply's head went to the caller
  bool redirecting = false;  // this reply is a redirect we follow ourselves
  bool stopped = false;      // a callback asked to stop
  bool trust_length = true;  // false: libcurl ignores Content-Length, we read to the close
  bool bad_length = false;   // Content-Length is not a plain number: read it again to the close
  // Silence limit: libcurl's own speed check averages over several seconds, so
  // a body that stalls after some bytes would run well past the limit.
  std::chrono::milliseconds idle{0};
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
  bool timed_out = false;
};

// Called by libcurl at least once a second, also while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  // The one place that sees a stalled transfer: a stop must not wait for bytes.
  if (*hop->should_stop && (*hop->should_stop)()) {
    hop->stopped = true;
    return 1;
  }
  if (std::chrono::steady_clock::now() - hop->last_byte > hop->idle) {
    hop->timed_out = true;
    return 1;  // aborts the transfer
  }
  return 0;
}

bool plain_number(const std::optional<std::string>& text) {
  if (!text) return true;  // absent is fine
  if (text->empty()) return false;
  return std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  hop->last_byte = std::chrono::steady_clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {  // a new reply (after 100 Continue, or any first line)
    hop->head = Head{};
    hop->in_head = true;
    hop->redirecting = false;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const size_t sp2 = rest.find(' ');
      std::string_view code = rest.substr(0, sp2);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      hop->head.status = status;
      if (sp2 != std::string_view::npos) hop->head.reason = text::trim(rest.substr(sp2 + 1));
    }
    return n;
  }
  if (!hop->in_head) return n;
  if (line.empty()) {  // end of this reply's head
    hop->in_head = false;
    const int status = hop->head.status;
    if (status >= 100 && status < 200) return n;
    bool has_location = false;
    for (const auto& [name, value] : hop->head.headers)
      if (same_name(name, "Location") && !value.empty()) has_location = true;
    if (is_redirect(status) && has_location) {
      hop->redirecting = true;
      return n;
    }
    if (hop->trust_length && !plain_number(hop->head.content_length)) {
      // libcurl would frame the body by the number's leading digits (or refuse
      // the reply); the only honest framing left is the end of the connection.
      hop->bad_length = true;
      return 0;
    }
    hop->head_done = true;
    if (*hop->on_head && !(*hop->on_head)(hop->head)) {
      hop->stopped = true;
      return 0;  // aborts the transfer
    }
    return n;
  }
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value = text::trim(line.substr(colon + 1));
    if (same_name(name, "Content-Length")) hop->head.content_length = value;
    hop->head.headers.emplace_back(std::move(name), std::move(value));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  hop->last_byte = std::chrono::steady_clock::now();
  if (hop->redirecting) return n;  // the body of a redirect is of no interest
  if (!hop->head_done) {           // a reply without a proper head (should not happen)
    hop->head_done = true;
    if (*hop->on_head && !(*hop->on_head)(hop->head)) {
      hop->stopped = true;
      return 0;
    }
  }
  if (!*hop->on_chunk) return n;
  for (size_t off = 0; off < n; off += MAX_CHUNK) {
    const size_t len = std::min(MAX_CHUNK, n - off);
    if (!(*hop->on_chunk)(std::string_view(data + off, len))) {
      hop->stopped = true;
      return 0;
    }
  }
  return n;
}

}  // namespace

std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, flags) != CURLUE_OK || value == nullptr)
      return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return UrlParts{text::ascii_lower(*scheme), text::ascii_lower(*host), std::move(*port)};
}

std::string status_text(int status, std::string_view reason) {
  std::string why(reason.empty() ? standard_reason(status) : reason);
  const char* side = status >= 500 ? "Server Error" : "Client Error";
  if (why.empty()) return fmt::format("{} {}", status, side);
  return fmt::format("{} {}: {}", status, side, why);
}

std::optional<unsigned long long> announced_length(const Head& head) {
  if (!head.content_length || head.content_length->empty()) return std::nullopt;
  unsigned long long v = 0;
  for (char c : *head.content_length) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    if (v > (~0ULL - d) / 10) return ~0ULL;  // absurdly large: still "above any cap"
    v = v * 10 + d;
  }
  return v;
}

// Several threads may send through one session at once (the Internet
// Archive's pool of 10). Each transfer borrows an easy handle of its own from
// the session's idle list and gives it back when it is done, so a handle,
// and the connections it keeps open, serve one transfer at a time and are
// reused by the next. The DNS cache is shared between the handles through a
// share handle guarded by one lock per kind of data. Connections are
// deliberately not shared that way: libcurl does not support sharing its
// connection cache between threads that run at once. Nor are TLS sessions:
// libcurl before 8.10 hands one SSL_SESSION object to every handle that
// resumes it, and OpenSSL copies that object on a new session ticket while
// another thread may free it (a race ThreadSanitizer sees in the many-thread
// test). Each handle keeps its own sessions, and since handles are reused,
// a host's second and later transfers on a handle still resume.
struct Session::Impl {
  SessionOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;  // easy handles not in use

  Impl() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Impl() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    if (share) curl_share_cleanup(share);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
  }

  // An easy handle for one transfer; nullptr when libcurl cannot make one.
  CURL* borrow() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    if (!share) return nullptr;
    CURL* easy = curl_easy_init();
    // The share survives curl_easy_reset, so it is set once per handle.
    if (easy) curl_easy_setopt(easy, CURLOPT_SHARE, share);
    return easy;
  }
  void give_back(CURL* easy) {
    std::lock_guard guard(idle_mutex);
    idle.push_back(easy);
  }

  // Gives the borrowed handle back however the transfer ends.
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl), easy_(impl.borrow()) {}
    ~Lease() {
      if (easy_) impl_.give_back(easy_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return easy_; }

   private:
    Impl& impl_;
    CURL* easy_;
  };
};

Session::Session() : Session(SessionOptions{version::HTTP_HEADERS, {}}) {}

Session::Session(SessionOptions options) : impl_((global_init(), std::make_unique<Impl>())) {
  impl_->options = std::move(options);
}

Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept = default;

StreamResult Session::stream(const Request& request, const HeadFn& on_head,
                             const ChunkFn& on_chunk) {
  StreamResult result;
  const Impl::Lease lease(*impl_);
  CURL* easy = lease.get();
  if (!easy) {
    result.failure = Failure{FailureKind::Other, "the HTTP client could not start"};
    return result;
  }

  // Defaults first, then the caller's; the caller wins over a default of the same name.
  Headers headers;
  for (const auto& d : impl_->options.default_headers) {
    const bool overridden = std::any_of(request.headers.begin(), request.headers.end(),
                                        [&](const auto& h) { return same_name(h.first, d.first); });
    if (!overridden) headers.push_back(d);
  }
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());

  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  const std::optional<Origin> first = origin_of(url);
  if (!first || !web_scheme(*first)) {
    result.failure = Failure{FailureKind::BadAddress, "an address that cannot be used"};
    return result;
  }
  const SessionOptions& options = impl_->options;
  if (options.https_only && first->scheme != "https") {
    result.failure = Failure{FailureKind::NotHttps, "an address that is not https"};
    return result;
  }
  curl_slist* resolve = nullptr;
  for (const std::string& entry : options.test_resolve)
    resolve = curl_slist_append(resolve, entry.c_str());
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolve_list(
      resolve, &curl_slist_free_all);
  bool send_auth = true;
  bool trust_length = true;

  for (int hops = 0;; ++hops) {
    if (options.should_stop && options.should_stop()) {
      result.failure = Failure{FailureKind::Stopped, "stopped"};
      return result;
    }
    Hop hop;
    hop.on_head = &on_head;
    hop.on_chunk = &on_chunk;
    hop.should_stop = &options.should_stop;
    hop.trust_length = trust_length;

    curl_easy_reset(easy);  // keeps the open connections
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
      if (!send_auth && same_name(name, "Authorization")) continue;
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    if (method == "POST") list = curl_slist_append(list, "Expect:");
    if (!trust_length) list = curl_slist_append(list, "Connection: close");

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // we follow redirects ourselves
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, request.timeouts.connect.count())));
    hop.idle = std::max(request.timeouts.idle, std::chrono::milliseconds(1));
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(MAX_CHUNK));
    curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, trust_length ? 0L : 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    if (!options.test_ca_file.empty())
      curl_easy_setopt(easy, CURLOPT_CAINFO, options.test_ca_file.c_str());
    if (resolve != nullptr) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);

    if (hop.head_done) {
      result.got_head = true;
      result.head = hop.head;
    }
    if (hop.stopped) {
      result.failure = Failure{FailureKind::Stopped, "stopped"};
      return result;
    }
    if (hop.timed_out) {
      result.failure = failure_for(CURLE_OPERATION_TIMEDOUT);
      return result;
    }
    // A Content-Length that is empty or not a number (libcurl refuses some of
    // these outright): ask once more and read the body up to the close.
    const bool refused_reply = code == CURLE_WEIRD_SERVER_REPLY && !hop.head_done;
    if (trust_length && method == "GET" && (hop.bad_length || refused_reply)) {
      trust_length = false;
      --hops;
      continue;
    }
    if (code != CURLE_OK) {
      result.failure = failure_for(code);
      return result;
    }
    if (!hop.redirecting) {
      if (!hop.head_done)
        result.failure = Failure{FailureKind::Protocol, "the server's reply is not HTTP"};
      return result;
    }

    // Follow the redirect: http and https only, a bounded number of hops.
    char* next = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &next);
    const std::optional<Origin> to = next ? origin_of(next) : std::nullopt;
    if (!to || !web_scheme(*to)) {
      result.failure =
          Failure{FailureKind::Redirect, "redirected to an address that is not http or https"};
      return result;
    }
    if (options.https_only && to->scheme != "https") {
      result.failure = Failure{FailureKind::NotHttps, "redirected to an address that is not https"};
      return result;
    }
    if (hops + 1 > MAX_REDIRECTS) {
      result.failure = Failure{FailureKind::Redirect, "too many redirects"};
      return result;
    }
    // A key belongs to the origin it was given for; once we leave it, it stays behind.
    if (!(*to == *first)) send_auth = false;
    const int status = hop.head.status;
    if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
      method = "GET";
      body.clear();
    }
    url = next;
  }
}

Response Session::read_whole(const Request& request, std::size_t max_body) {
  Response response;
  bool too_large = false;
  const StreamResult r = stream(
      request,
      [&](const Head& head) {
        const auto announced = announced_length(head);
        too_large = announced && *announced > max_body;
        return !too_large;
      },
      [&](std::string_view chunk) {
        too_large = chunk.size() > max_body - response.body.size();
        if (too_large) return false;
        response.body.append(chunk);
        return true;
      });
  response.head = r.head;
  response.failure = r.failure;
  if (too_large) {
    response.body.clear();
    response.failure =
        Failure{FailureKind::TooLarge, fmt::format("the reply is larger than {} bytes", max_body)};
  }
  if (!response.failure && response.head.status >= 400 && response.head.status <= 599)
    response.failure =
        Failure{FailureKind::Status, status_text(response.head.status, response.head.reason)};
  return response;
}

Response Session::get(const std::string& url, const Headers& headers, Timeouts timeouts,
                      std::size_t max_body) {
  return read_whole(Request{"GET", url, headers, {}, timeouts}, max_body);
}

Response Session::post_json(const std::string& url, const std::string& json_body,
                            const Headers& headers, Timeouts timeouts, std::size_t max_body) {
  Request request{"POST", url, headers, json_body, timeouts};
  const bool typed = std::any_of(headers.begin(), headers.end(),
                                 [](const auto& h) { return same_name(h.first, "Content-Type"); });
  if (!typed) request.headers.emplace_back("Content-Type", "application/json");
  return read_whole(request, max_body);
}

}  // namespace fendrel::net
