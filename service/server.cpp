/*
 * Answers the preset and rating calls, from the raw request to the JSON reply. The HTTP server
 * hands each request to answer(), which settles path, method and the address limit first, then
 * parses the body, checks the machine and passes on to presets() or assets(). Helpers below that
 * level throw a Refusal to end a call early, and answer() turns it into a status and message.
 * Handlers rely on answer() having checked machine_id already. Calls share the store, the two rate
 * limiters and the cached health result, so the HTTP server has to go before these do.
 */
#include "service/server.h"

#include "shopmusic/wire.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>

namespace fendrel::service {
namespace {

// A request we will not serve: the status and the short reason sent back.
struct Refusal {
  // Thrown by value and caught in answer(). The message goes to the client as it stands, so it
  // must hold no internal detail.
  int status;
  std::string message;
};

void operator_log(std::string_view line) {
  // The line is formatted whole and written by one call, so that lines from several workers do not
  // mix.
  std::fputs(fmt::format("{} {}\n", utc_now(), line).c_str(), stderr);
}

const Json& member(const Json& body, const char* name) {
  // One shared null stands for every missing member, so callers treat a missing member and an
  // explicit null alike. Otherwise the reference points into `body` and lives no longer than it
  // does.
  static const Json absent;
  const auto it = body.find(name);
  return it == body.end() ? absent : *it;
}

std::string text_member(const Json& body, const char* name, std::size_t max_chars, bool required) {
  const Json& value = member(body, name);
  // A required member that is missing falls through to the next test and is refused as not being
  // text.
  if (value.is_null() && !required) return {};
  if (!value.is_string()) throw Refusal{400, fmt::format("'{}' must be text.", name)};
  const std::string& s = value.get_ref<const std::string&>();
  const auto chars = utf8_chars(s);
  if (!chars) throw Refusal{400, fmt::format("'{}' is not UTF-8 text without NUL.", name)};
  if (required && *chars == 0) throw Refusal{400, fmt::format("'{}' is empty.", name)};
  // The limit counts characters, not bytes: four-byte characters may take up to four times
  // max_chars bytes.
  if (*chars > max_chars)
    throw Refusal{400, fmt::format("'{}' is longer than {} characters.", name, max_chars)};
  return s;
}

std::string track_key(const Json& value) {
  if (!value.is_string()) throw Refusal{400, "A track key must be text."};
  const std::string& s = value.get_ref<const std::string&>();
  const auto chars = utf8_chars(s);
  if (!chars || *chars == 0 || *chars > MAX_KEY_CHARS)
    throw Refusal{
        400, fmt::format("A track key must be 1 to {} characters of UTF-8 text.", MAX_KEY_CHARS)};
  return s;
}

// By default dump() throws on text that is not UTF-8. With `replace` such bytes become U+FFFD, and
// one bad text does not cost the whole reply.
std::string text_of(const Json& reply) {
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// `text` as a JSON string; it is well-formed UTF-8 (only scorable keys get here).
// Written by hand: a Json value dumped for each key costs a scores call 5% more
// instructions (callgrind, 200 keys: 5.53M against 5.26M).
void append_json_text(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // Where char is signed, the bytes of a multi-byte character are negative and would pass for
    // control characters below. As unsigned values they are 0x80 or more and are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
}

// {"ok":true,"scores":{KEY:{"score":S,"up":U,"down":D,"reports":R[,"blocked":true]},...}}
// with the members in the order the other replies use.
std::string scores_text(const std::map<std::string, Tally>& tallies) {
  std::string out = R"({"ok":true,"scores":{)";
  // A rough size per record that saves regrowing the string; a longer record still fits, as the
  // string grows on demand.
  out.reserve(out.size() + tallies.size() * 96);
  bool first = true;
  for (const auto& [key, t] : tallies) {
    if (!first) out += ',';
    first = false;
    append_json_text(out, key);
    out += ":{";
    // A track that was only reported or blocked has no votes, so its record leaves out `score`
    // rather than sending a made-up value.
    if (const auto s = score_of(t.up, t.down)) {
      // Shortest text that reads back as the same number, always with a
      // fraction or exponent so that it reads as a fraction.
      const std::string number = fmt::format("{}", *s);
      out += R"("score":)";
      out += number;
      if (number.find_first_of(".eE") == std::string::npos) out += ".0";
      out += ',';
    }
    fmt::format_to(std::back_inserter(out), R"("up":{},"down":{},"reports":{})", t.up, t.down,
                   t.reports);
    if (t.blocked) out += R"(,"blocked":true)";
    out += '}';
  }
  out += "}}";
  return out;
}

// A key the scores call can look up: text of 1 to MAX_KEY_CHARS characters
// of well-formed UTF-8 without U+0000.
bool scorable(const std::string& key) {
  const auto chars = utf8_chars(key);
  return chars && *chars > 0 && *chars <= MAX_KEY_CHARS;
}

// A whole number from `low` to `high`, taken only as the text wrote it: the
// reader keeps 2^64-1 as an unsigned number, which read as a signed one is -1.
std::optional<long long> whole_number(const Json& value, long long low, long long high) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // The comparison is made unsigned, before the cast. A negative `high` must be ruled out first,
    // as the cast would turn it into a huge limit.
    if (high < 0 || n > static_cast<std::uint64_t>(high)) return std::nullopt;
    return static_cast<long long>(n);
  }
  // A number written with a fraction or exponent is a float to the reader, so 1.0 is refused where
  // 1 passes.
  if (!value.is_number_integer()) return std::nullopt;
  const auto n = value.get<std::int64_t>();
  if (n < low || n > high) return std::nullopt;
  return n;
}

Json meta_member(const Json& body) {
  const Json& meta = member(body, "meta");
  // A missing `meta` becomes an empty object, so a report always has an object to store.
  if (meta.is_null()) return Json::object();
  if (!meta.is_object() || meta.size() > MAX_META_MEMBERS)
    throw Refusal{400, "'meta' must be a small object."};
  for (const auto& [name, value] : meta.items()) {
    const auto name_chars = utf8_chars(name);
    const bool flat =
        value.is_string() || value.is_number() || value.is_boolean() || value.is_null();
    // Starts at zero so that numbers, booleans and nulls pass the length test. Text replaces it
    // with its own count, or with nullopt when it is not well-formed, which is refused.
    std::optional<std::size_t> chars = std::size_t{0};
    if (value.is_string()) chars = utf8_chars(value.get_ref<const std::string&>());
    if (!name_chars || *name_chars > 64 || !flat || !chars || *chars > MAX_META_CHARS)
      throw Refusal{400, "'meta' must hold short texts only."};
  }
  return meta;
}

Json refusal_body(std::string_view message) {
  return Json{{"ok", false}, {"message", message}};
}

// Counts the values and the nesting of a body as it is read, building
// nothing, and stops at the first value past a limit. Building the document
// afterwards then costs time in proportion to its size.
class ShapeCheck final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The parser returns false for a limit and for a syntax error alike; these flags tell
  // request_body() which it was.
  bool too_deep = false, too_many = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  // Member names are not counted: an object with three plain members makes four values, itself and
  // the three.
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  // Returning false makes sax_parse() report bad syntax through its result instead of an
  // exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    if (++values_ <= MAX_JSON_VALUES) return true;
    too_many = true;
    return false;
  }
  bool open() {
    // Depth is tested before the container is counted as a value. For [[1]] the depth reaches 2
    // and the count 3.
    if (++depth_ > MAX_JSON_DEPTH) {
      too_deep = true;
      return false;
    }
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0, values_ = 0;
};

Json request_body(const std::string& text) {
  // The JSON reader takes a NUL byte for the end of the text, and would act
  // on what stands before it.
  if (text.find('\0') != std::string::npos)
    throw Refusal{400, "The request must be a JSON object."};
  ShapeCheck shape;
  const bool whole = nlohmann::json::sax_parse(text, &shape);
  // Both flags are looked at before `whole`, which is false in these cases too and would give the
  // less exact message.
  if (shape.too_deep)
    throw Refusal{400, fmt::format("The request nests deeper than {} levels.", MAX_JSON_DEPTH)};
  if (shape.too_many)
    throw Refusal{400, fmt::format("The request holds more than {} values.", MAX_JSON_VALUES)};
  if (!whole) throw Refusal{400, "The request must be a JSON object."};
  // The second pass builds the document, now known to be within the limits. With exceptions off, a
  // failure comes back as a discarded value.
  Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    throw Refusal{400, "The request must be a JSON object."};
  return body;
}

}  // namespace

// The limiters read options_, not the parameter, which has been moved from by then; this needs
// options_ to be declared before them. Trailing slashes are cut from the prefix because answer()
// appends paths that begin with one: "/fendrel/" becomes "/fendrel", and "/" becomes empty.
Service::Service(Store& store, Options options)
    : store_(store),
      options_(std::move(options)),
      per_address_(options_.rate_per_address),
      per_machine_(options_.rate_per_machine) {
  while (!options_.prefix.empty() && options_.prefix.back() == '/') options_.prefix.pop_back();
  HttpOptions http;
  http.body_limit = MAX_BODY_BYTES;
  http.deadline = options_.request_deadline;
  http.connections_per_address = options_.connections_per_address;
  http.max_connections = options_.max_connections;
  http.log = operator_log;
  http.trust_proxy = options_.trust_proxy;
  http.workers = options_.threads > 0 ? options_.threads : store_.parallelism();
  http.cert_file = options_.cert_file;
  http.key_file = options_.key_file;
  http.stop_on_signals = options_.stop_on_signals;
  // The handler keeps `this`, so the service must stay at one address while the server lives; the
  // deleted copy operations ensure that.
  http_ = std::make_unique<HttpServer>(
      std::move(http), [this](const HttpRequest& request) { return answer(request); });
}

Service::~Service() {
  stop();
  // Destroys the server while the store reference, options and limiters that answer() uses still
  // exist.
  http_.reset();
}

bool Service::valid() const {
  return http_->valid();
}

int Service::bind(const std::string& host, int port) {
  return http_->bind(host, port);
}

void Service::run() {
  http_->run();
}
void Service::stop() {
  http_->stop();
}
void Service::drain() {
  http_->drain();
}
bool Service::running() const {
  return http_->running();
}

bool Service::healthy() {
  // Comes before the cached result, so that a draining server reports unhealthy at once and not up
  // to a second later.
  if (http_->draining()) return false;
  using clock = std::chrono::steady_clock;
  const auto now = clock::now().time_since_epoch().count();
  const auto fresh = std::chrono::duration_cast<clock::duration>(std::chrono::seconds(1)).count();
  if (now - health_at_.load() < fresh) return health_;
  // One asks, the others take the last answer meanwhile rather than wait:
  // a database that hangs must not take every worker with it.
  std::unique_lock asking(health_check_, std::try_to_lock);
  if (!asking.owns_lock()) return health_;
  // The result is stored before its time, so a thread that sees the new time also sees the new
  // result. The time is read again after the query, so a slow query does not use up the second for
  // which its result counts.
  health_ = store_.reachable();
  health_at_ = clock::now().time_since_epoch().count();
  return health_;
}

HttpReply Service::answer(const HttpRequest& request) {
  // Health is answered ahead of the rate limit, so frequent checks by a proxy use up no calls of
  // its address.
  if (request.path == options_.prefix + "/health") {
    if (request.method != "GET" && request.method != "HEAD")
      return {405, refusal_body("Only GET is answered here.").dump()};
    if (healthy()) return {200, R"({"ok":true})"};
    return {503, refusal_body("The service cannot answer now.").dump()};
  }
  const bool is_presets = request.path == options_.prefix + std::string(wire::PRESETS_PATH);
  if (!is_presets && request.path != options_.prefix + std::string(wire::ASSETS_PATH))
    return {404, refusal_body("No such address.").dump()};
  if (request.method != "POST") return {405, refusal_body("Only POST is answered here.").dump()};
  // Placed before the body is parsed, so a refused call costs no JSON work.
  if (!per_address_.allow(request.client))
    return {429, refusal_body("Too many requests. Try again in a minute.").dump()};
  int status = 200;
  std::string reply;
  try {
    const Json body = request_body(request.body);
    const std::string machine = text_member(body, "machine_id", MAX_ID_CHARS, true);
    // Called only for the check; the text is dropped, but a malformed or overlong one still
    // refuses the call.
    text_member(body, "os", MAX_ID_CHARS, false);
    text_member(body, "app_version", MAX_ID_CHARS, false);
    // This limit has to wait for the parsed body, which names the machine. A call refused here has
    // already spent a token of its address.
    if (!per_machine_.allow(machine))
      throw Refusal{429, "Too many requests. Try again in a minute."};
    // presets() either succeeds with 200 or throws, while assets() may also set `status` itself.
    reply = is_presets ? text_of(presets(body)) : assets(body, request.client, status);
  } catch (const Refusal& r) {
    status = r.status;
    reply = text_of(refusal_body(r.message));
  } catch (const std::exception& e) {
    // The details go to the operator's log alone; the client gets a general message.
    operator_log(fmt::format("error while answering: {}", e.what()));
    status = 500;
    reply = text_of(refusal_body("The service could not answer. Try again later."));
  }
  return {status, std::move(reply)};
}

// The hourly limit is a parameter because votes and reports have different ones; the daily limit
// on machines is the same for both.
Caller Service::caller(const std::string& client, int per_hour) const {
  return Caller{client, per_hour, options_.machines_per_day};
}

namespace {

// Turns the store's limit error into a 429, so that the store needs to know nothing of HTTP.
Refusal refusal_for(const LimitReached& limit) {
  if (limit.kind == LimitReached::MACHINES)
    return Refusal{429, "Too many computers from this address today."};
  return Refusal{429, "Too many requests. Try again in an hour."};
}

}  // namespace

Json Service::presets(const Json& body) {
  // get() would throw on anything but text, so this relies on the check in answer().
  const std::string machine = member(body, "machine_id").get<std::string>();
  const Industry general = store_.general();
  const std::optional<Industry> own = store_.industry_of(machine);
  Json presets = Json::array();
  if (own)
    for (Json p : own->presets) {
      // Added to a copy taken for this reply. The machine's own industry comes first in the list,
      // ahead of the general presets.
      p["for_industry"] = true;
      presets.push_back(std::move(p));
    }
  for (Json p : general.presets) {
    // A flag left in a stored general record would otherwise make it look like one of the
    // industry's own.
    p.erase("for_industry");
    presets.push_back(std::move(p));
  }
  Json industry = Json::object();
  if (own) industry = Json{{"id", own->id}, {"name", own->name}};
  // Each setting falls back by itself: an industry with a notice but an empty license list gets
  // its own notice and the general list.
  const bool own_allow = own && !own->license_allow.empty();
  const bool own_notice = own && !own->notice.empty();
  return Json{{"ok", true},
              {"presets", std::move(presets)},
              {"license_allow", own_allow ? own->license_allow : general.license_allow},
              {"industry", std::move(industry)},
              {"notice", own_notice ? own->notice : general.notice}};
}

std::string Service::assets(const Json& body, const std::string& client, int& status) {
  const Json& action = member(body, "action");
  if (!action.is_string()) throw Refusal{400, "'action' must be text."};
  const std::string& what = action.get_ref<const std::string&>();

  if (what == "scores") {
    const Json& keys = member(body, "keys");
    if (!keys.is_array()) throw Refusal{400, "'keys' must be a list."};
    if (keys.size() > MAX_KEYS)
      throw Refusal{400, fmt::format("At most {} keys per call.", MAX_KEYS)};
    // Only a list that is not all texts is refused; a key that cannot be
    // scored (empty, too long, not UTF-8) simply gets no record, so that one
    // odd key does not cost the caller every other score.
    std::vector<std::string> wanted;
    for (const Json& k : keys) {
      if (!k.is_string()) throw Refusal{400, "A track key must be text."};
      if (scorable(k.get_ref<const std::string&>())) wanted.push_back(k.get<std::string>());
    }
    // The store looks up each distinct key once and returns only those with votes, reports or a
    // block. A key sent twice thus gets one record, and an unknown one gets none.
    return scores_text(store_.tallies(wanted));
  }

  if (what == "vote") {
    const std::string key = track_key(member(body, "key"));
    // The range also makes the cast to int below lossless. A vote of 0 takes the machine's earlier
    // vote back.
    const auto vote = whole_number(member(body, "vote"), -1, 1);
    if (!vote) throw Refusal{400, "'vote' must be -1, 0 or 1."};
    // Checked and then dropped, as the store keeps no `meta` with a vote.
    meta_member(body);
    const std::string& machine = member(body, "machine_id").get_ref<const std::string&>();
    try {
      store_.vote(machine, key, static_cast<int>(*vote), caller(client, options_.votes_per_hour));
    } catch (const LimitReached& limit) {
      // Thrown from inside a handler, this leaves assets() and is caught as a Refusal in answer().
      throw refusal_for(limit);
    }
    return text_of(Json{{"ok", true}});
  }

  if (what == "report") {
    const std::string key = track_key(member(body, "key"));
    const Json& reason = member(body, "reason");
    // is_string() must come first: get_ref() on another type throws, and the client would get a
    // 500 instead of a 400.
    if (!reason.is_string() || !is_reason(reason.get_ref<const std::string&>()))
      throw Refusal{400, "Unknown reason."};
    const std::string detail = text_member(body, "detail", MAX_DETAIL_CHARS, false);
    const Json meta = meta_member(body);
    const std::string& machine = member(body, "machine_id").get_ref<const std::string&>();
    try {
      // The store returns false when the track already holds its full number of reports. That
      // result is not passed on, so the caller gets the same thanks either way.
      store_.report(key, reason.get<std::string>(), detail, meta, machine, options_.reports,
                    caller(client, options_.reports_per_hour));
    } catch (const LimitReached& limit) {
      throw refusal_for(limit);
    }
    return text_of(Json{{"ok", true}, {"message", "Thank you. We will check this file."}});
  }

  // Reached when no branch above matched; the status travels back through the reference, next to a
  // normal return.
  status = 400;
  return text_of(refusal_body("Unknown action."));
}

}  // namespace fendrel::service
