#include "service/http.h"

#include <utility>  // before Asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_map>

namespace fendrel::service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using PlainStream = beast::tcp_stream;
using SslStream = beast::ssl_stream<beast::tcp_stream>;

// After a refusal sent before the body was read, the rest of what the caller
// sends is read and dropped for a moment, so that closing does not reset the
// connection before the caller has read the refusal.
constexpr std::chrono::seconds LINGER{2};

std::string bucket_of(const net::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const net::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
  // One subscriber usually holds a whole /64: count it as one address.
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return net::ip::address_v6(bytes).to_string() + "/64";
}

bool same_text(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

std::string_view trimmed(beast::string_view text) {
  std::string_view s(text.data(), text.size());
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The bytes that request bodies may hold across all connections.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t n) {
    if (limit_ == 0) return true;
    std::lock_guard lock(mutex_);
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void give(std::size_t n) {
    if (limit_ == 0 || n == 0) return;
    std::lock_guard lock(mutex_);
    used_ -= std::min(n, used_);
  }

 private:
  const std::size_t limit_;
  std::mutex mutex_;
  std::size_t used_ = 0;
};

// A request body as text whose storage is taken from the budget before it
// is allocated: a body of announced length takes that much at once, a
// chunked one grows by doubling. What it took goes back when the message is
// destroyed, whether or not its text was moved out meanwhile.
struct BudgetedBody {
  struct value_type {
    std::string text;
    BodyBudget* budget = nullptr;
    std::size_t held = 0;
    bool refused = false;  // the budget had no room for it

    value_type() = default;
    value_type(const value_type&) = delete;
    value_type& operator=(const value_type&) = delete;
    ~value_type() {
      if (budget) budget->give(held);
    }

    // Room for `size` bytes; false when the budget cannot give it.
    bool room_for(std::size_t size, std::size_t at_least) {
      if (size <= held) return true;
      const std::size_t want = std::max(size, at_least);
      if (budget && !budget->take(want - held)) {
        refused = true;
        return false;
      }
      text.reserve(want);
      held = want;
      return true;
    }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length && !body_.room_for(static_cast<std::size_t>(*length), 0))
        ec = http::error::body_limit;
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      const std::size_t extra = beast::buffer_bytes(buffers);
      const std::size_t size = body_.text.size();
      if (!body_.room_for(size + extra, std::min<std::size_t>(2 * body_.held, MAX_GROWTH))) {
        ec = http::error::body_limit;
        return 0;
      }
      body_.text.resize(size + extra);
      char* dest = body_.text.data() + size;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        std::memcpy(dest, b.data(), b.size());
        dest += b.size();
      }
      return extra;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    // A chunked body doubles its room up to this; past it, it grows by what arrives.
    static constexpr std::size_t MAX_GROWTH = 1 << 20;
    value_type& body_;
  };
};

using RequestParser = http::request_parser<BudgetedBody>;
using Request = http::request<BudgetedBody>;

// Every line of a header that may be sent more than once must say `allowed`
// (or be empty): a second line must not slip past the first one's check.
template <class Fields>
bool every_line_is(const Fields& fields, http::field name, std::string_view allowed) {
  const auto [first, last] = fields.equal_range(name);
  for (auto it = first; it != last; ++it) {
    const auto value = trimmed(it->value());
    if (!value.empty() && !same_text(value, allowed)) return false;
  }
  return true;
}

}  // namespace

std::string refusal_json(std::string_view message) {
  return nlohmann::ordered_json{{"ok", false}, {"message", message}}.dump();
}

std::optional<std::string> client_bucket(std::string_view address) {
  error_code ec;
  const auto parsed = net::ip::make_address(std::string(address), ec);
  if (ec) return std::nullopt;
  return bucket_of(parsed);
}

struct HttpServer::Impl {
  Impl(HttpOptions o, Handler h)
      : options(std::move(o)),
        handler(std::move(h)),
        budget(options.body_budget),
        workers(std::max(1, options.workers)) {
    if (options.cert_file.empty() && options.key_file.empty()) return;
    ssl.emplace(net::ssl::context::tls_server);
    ssl->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                     net::ssl::context::no_tlsv1_1);
    error_code ec;
    ssl->use_certificate_chain_file(options.cert_file, ec);
    if (!ec) ssl->use_private_key_file(options.key_file, net::ssl::context::pem, ec);
    valid = !ec;
  }

  void accept();
  void start_session(tcp::socket socket);

  bool per_address() const { return options.connections_per_address > 0 && !options.trust_proxy; }

  // Counts a new connection from `bucket`; false when the server or that
  // address already holds as many as it may.
  bool admit(const std::string& bucket) {
    std::lock_guard lock(mutex);
    if (options.max_connections > 0 && open_total >= options.max_connections) return false;
    if (per_address()) {
      int& n = open[bucket];
      if (n >= options.connections_per_address) return false;
      ++n;
    }
    ++open_total;
    return true;
  }
  void release(const std::string& bucket) {
    std::lock_guard lock(mutex);
    --open_total;
    if (!per_address()) return;
    const auto it = open.find(bucket);
    if (it != open.end() && --it->second <= 0) open.erase(it);
  }

  void log(std::string_view line) const {
    if (options.log) options.log(line);
  }

  // On the I/O thread.
  void begin_drain();
  void watch_drain(std::chrono::steady_clock::time_point give_up);

  HttpOptions options;
  Handler handler;
  std::optional<net::ssl::context> ssl;
  bool valid = true;
  std::mutex mutex;
  std::unordered_map<std::string, int> open;  // connections per address
  int open_total = 0;
  BodyBudget budget;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer retry{ioc};
  net::steady_timer drain_timer{ioc};
  std::optional<net::signal_set> signals;
  std::atomic<bool> running{false};
  std::atomic<bool> draining{false};
  // Last, so that it is joined before anything its jobs touch goes away.
  net::thread_pool workers;
};

namespace {

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  static constexpr bool IS_SSL = std::is_same_v<Stream, SslStream>;

  template <class... Context>
  Session(HttpServer::Impl& server, tcp::socket&& socket, std::string bucket, Context&... context)
      : server_(server),
        stream_(std::move(socket), context...),
        bucket_(std::move(bucket)),
        buffer_(server.options.header_limit) {}
  ~Session() { server_.release(bucket_); }

  void start() {
    lowest().expires_after(server_.options.deadline);
    if constexpr (IS_SSL)
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (!ec) self->read_request();
                              });
    else
      read_request();
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void read_request() {
    // The previous request's body goes back to the budget here, once its
    // answer is written.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.options.header_limit));
    parser_->body_limit(server_.options.body_limit);
    parser_->get().body().budget = &server_.budget;
    head_ = false;
    // One deadline for the whole request, header and body; it is also how
    // long a kept-alive connection may stay idle.
    lowest().expires_after(server_.options.deadline);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  // Refuses a read that ended in `ec` for one of our limits; any other end
  // (closed, timed out, not HTTP) merely drops the connection.
  void refuse_for(error_code ec) {
    if (parser_->get().body().refused) return refuse(503, "The service is busy. Try again later.");
    // The buffer holds the header, a chunk's size line or the trailer, and
    // none of them may pass the header's limit.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return refuse(431, "The request's header is too large.");
    if (ec == http::error::body_limit) return refuse(413, "The request is too large.");
  }

  void on_header(error_code ec) {
    const auto& req = parser_->get();
    head_ = req.method() == http::verb::head;
    if (ec) return refuse_for(ec);
    version_ = req.version();
    if (field_count() > server_.options.max_fields)
      return refuse(431, "The request's header is too large.");
    if (!every_line_is(req, http::field::content_encoding, "identity"))
      return refuse(415, "Compressed requests are not accepted.");
    if (!every_line_is(req, http::field::transfer_encoding, "chunked"))
      return refuse(415, "Compressed requests are not accepted.");
    if (same_text(trimmed(req[http::field::expect]), "100-continue")) {
      auto go_on = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                      req.version());
      http::async_write(stream_, *go_on,
                        [self = this->shared_from_this(), go_on](error_code e, std::size_t) {
                          if (!e) self->read_body();
                        });
      return;
    }
    read_body();
  }

  // Fields of the header and, once the body is read, of the trailer.
  std::size_t field_count() const {
    const auto& req = parser_->get();
    return static_cast<std::size_t>(std::distance(req.begin(), req.end()));
  }

  void read_body() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(error_code ec) {
    if (ec) return refuse_for(ec);
    // The trailer's fields count against the same cap as the header's.
    if (field_count() > server_.options.max_fields)
      return refuse(431, "The request's header is too large.");
    if (!every_line_is(parser_->get(), http::field::content_encoding, "identity"))
      return refuse(415, "Compressed requests are not accepted.");
    auto& req = parser_->get();
    HttpRequest request;
    request.method = std::string(req.method_string());
    const auto target = req.target();
    request.path = std::string(target.substr(0, target.find('?')));
    request.body = std::move(req.body().text);
    request.client = client_of(req);
    keep_alive_ = req.keep_alive();
    lowest().expires_never();  // nothing is pending while the answer is worked out
    net::post(server_.workers,
              [self = this->shared_from_this(), request = std::move(request)]() mutable {
                HttpReply reply;
                try {
                  reply = self->server_.handler(request);
                } catch (const std::exception& e) {
                  self->server_.log(std::string("error while answering: ") + e.what());
                  reply = {500, refusal_json("The service could not answer. Try again later.")};
                } catch (...) {
                  self->server_.log("error while answering: an unknown exception");
                  reply = {500, refusal_json("The service could not answer. Try again later.")};
                }
                auto executor = self->stream_.get_executor();
                net::post(executor, [self = std::move(self), reply = std::move(reply)]() mutable {
                  self->write(std::move(reply), false);
                });
              });
  }

  std::string client_of(const Request& req) const {
    if (server_.options.trust_proxy) {
      // A proxy may add a line of its own instead of extending the one it
      // received: the address it saw is the last of all lines joined.
      std::string_view last;
      for (const auto& field : req)
        if (beast::iequals(field.name_string(), "X-Forwarded-For")) {
          beast::string_view value = field.value();
          const auto comma = value.rfind(',');
          if (comma != beast::string_view::npos) value.remove_prefix(comma + 1);
          last = trimmed(value);
        }
      if (!last.empty())
        if (auto bucket = client_bucket(last)) return *bucket;
    }
    return bucket_;
  }

  void refuse(int status, std::string_view message) {
    keep_alive_ = false;
    write({status, refusal_json(message)}, true);
  }

  void write(HttpReply reply, bool unread_body) {
    // The caller learns that it must go elsewhere for its next call.
    if (server_.draining) keep_alive_ = false;
    reply_.emplace();
    reply_->version(version_);
    reply_->result(static_cast<unsigned>(reply.status));
    reply_->set(http::field::content_type, "application/json");
    reply_->keep_alive(keep_alive_);
    if (head_) {
      // The header a GET would have had, and no body: a client reading
      // kept-alive replies would take the body for the next reply.
      reply_->content_length(reply.body.size());
    } else {
      reply_->body() = std::move(reply.body);
      reply_->prepare_payload();
    }
    lowest().expires_after(server_.options.deadline);
    http::async_write(stream_, *reply_,
                      [self = this->shared_from_this(), unread_body](error_code ec, std::size_t) {
                        if (ec) return;
                        if (self->keep_alive_)
                          self->read_request();
                        else
                          self->close(unread_body);
                      });
  }

  void close(bool unread_body) {
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    if (!unread_body || ec) return;
    lowest().expires_after(LINGER);
    drain();
  }

  void drain() {
    lowest().async_read_some(net::buffer(drained_),
                             [self = this->shared_from_this()](error_code ec, std::size_t) {
                               if (!ec) self->drain();
                             });
  }

  HttpServer::Impl& server_;
  Stream stream_;
  std::string bucket_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<http::response<http::string_body>> reply_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  bool head_ = false;
  std::array<char, 4096> drained_{};
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (!acceptor.is_open() || ec == net::error::operation_aborted) return;
    if (ec) {
      // Most often out of file descriptors: try again shortly instead of spinning.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](error_code e) {
        if (!e) accept();
      });
      return;
    }
    start_session(std::move(socket));
    accept();
  });
}

void HttpServer::Impl::start_session(tcp::socket socket) {
  error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return;
  std::string bucket = bucket_of(peer.address());
  if (!admit(bucket)) return;  // the socket closes here
  socket.set_option(tcp::no_delay(true), ec);
  if (ssl)
    std::make_shared<Session<SslStream>>(*this, std::move(socket), std::move(bucket), *ssl)
        ->start();
  else
    std::make_shared<Session<PlainStream>>(*this, std::move(socket), std::move(bucket))->start();
}

void HttpServer::Impl::begin_drain() {
  if (draining.exchange(true)) return;
  // Connections whose handshake the system has completed would be reset by
  // closing the acceptor, after their callers may have sent a call: take
  // them in and serve them first.
  error_code ec;
  acceptor.non_blocking(true, ec);
  while (!ec && acceptor.is_open()) {
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (!ec) start_session(std::move(socket));
  }
  acceptor.close(ec);
  retry.cancel();
  watch_drain(std::chrono::steady_clock::now() + options.deadline);
}

// Checks now and then whether the last connection has gone, and stops the
// server at the deadline if one has not.
void HttpServer::Impl::watch_drain(std::chrono::steady_clock::time_point give_up) {
  {
    std::lock_guard lock(mutex);
    if (open_total == 0) {
      if (signals) signals->cancel();  // nothing left to wait for: run() returns
      return;
    }
  }
  if (std::chrono::steady_clock::now() >= give_up) {
    log("stopped with connections still open after the deadline");
    ioc.stop();
    return;
  }
  drain_timer.expires_after(std::chrono::milliseconds(20));
  drain_timer.async_wait([this, give_up](error_code e) {
    if (!e) watch_drain(give_up);
  });
}

HttpServer::HttpServer(HttpOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
  stop();
}

bool HttpServer::valid() const {
  return impl_->valid;
}

int HttpServer::bind(const std::string& host, int port) {
  error_code ec;
  const auto address = net::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
  if (ec || port < 0 || port > 65535) return -1;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // The system's largest queue, so that a burst of callers waits instead of
  // being reset.
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor.close(ignored);
    return -1;
  }
  return acceptor.local_endpoint(ec).port();
}

void HttpServer::run() {
  impl_->accept();
  if (impl_->options.stop_on_signals) {
    // The first signal drains, a second one stops at once.
    impl_->signals.emplace(impl_->ioc, SIGINT, SIGTERM);
    impl_->signals->async_wait([this](error_code ec, int) {
      if (ec) return;
      // Waited for before the drain starts, which cancels it when it ends.
      impl_->signals->async_wait([this](error_code e, int) {
        if (!e) stop();
      });
      impl_->begin_drain();
    });
  }
  impl_->running = true;
  // An exception from a connection's work (the parser, a reply) unwinds out of
  // run(); the handler that raised it, and so that connection, is gone, while
  // every other connection is still pending: log it and serve on.
  for (;;) {
    try {
      impl_->ioc.run();
      break;
    } catch (const std::exception& e) {
      impl_->log(std::string("a connection ended on an error: ") + e.what());
    } catch (...) {
      impl_->log("a connection ended on an unknown error");
    }
  }
  impl_->running = false;
}

void HttpServer::stop() {
  impl_->ioc.stop();
}

void HttpServer::drain() {
  net::post(impl_->ioc, [impl = impl_.get()] { impl->begin_drain(); });
}

bool HttpServer::running() const {
  return impl_->running;
}

bool HttpServer::draining() const {
  return impl_->draining;
}

}  // namespace fendrel::service
