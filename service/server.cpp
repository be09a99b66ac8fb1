#include "service/server.h"

#include <httplib.h>

#include <fmt/format.h>

#include <cstdio>

namespace fendrel::service {
namespace {

// A request we will not serve: the status and the short reason sent back.
struct Refusal {
  int status;
  std::string message;
};

void operator_log(std::string_view line) {
  std::fputs(fmt::format("{} {}\n", utc_now(), line).c_str(), stderr);
}

const Json& member(const Json& body, const char* name) {
  static const Json absent;
  const auto it = body.find(name);
  return it == body.end() ? absent : *it;
}

std::string text_member(const Json& body, const char* name, std::size_t max_chars, bool required) {
  const Json& value = member(body, name);
  if (value.is_null() && !required) return {};
  if (!value.is_string()) throw Refusal{400, fmt::format("'{}' must be text.", name)};
  const std::string& s = value.get_ref<const std::string&>();
  const auto chars = utf8_chars(s);
  if (!chars) throw Refusal{400, fmt::format("'{}' is not UTF-8 text.", name)};
  if (required && *chars == 0) throw Refusal{400, fmt::format("'{}' is empty.", name)};
  if (*chars > max_chars)
    throw Refusal{400, fmt::format("'{}' is longer than {} characters.", name, max_chars)};
  return s;
}

std::string track_key(const Json& value) {
  if (!value.is_string()) throw Refusal{400, "A track key must be text."};
  const std::string& s = value.get_ref<const std::string&>();
  const auto chars = utf8_chars(s);
  if (!chars || *chars == 0 || *chars > MAX_KEY_CHARS)
    throw Refusal{400, fmt::format("A track key must be 1 to {} characters.", MAX_KEY_CHARS)};
  return s;
}

Json meta_member(const Json& body) {
  const Json& meta = member(body, "meta");
  if (meta.is_null()) return Json::object();
  if (!meta.is_object() || meta.size() > MAX_META_MEMBERS)
    throw Refusal{400, "'meta' must be a small object."};
  for (const auto& [name, value] : meta.items()) {
    const auto name_chars = utf8_chars(name);
    const bool flat =
        value.is_string() || value.is_number() || value.is_boolean() || value.is_null();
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

std::string client_address(const httplib::Request& req, bool trust_proxy) {
  if (trust_proxy) {
    const std::string forwarded = req.get_header_value("X-Forwarded-For");
    if (!forwarded.empty()) {
      const auto comma = forwarded.rfind(',');
      std::string last = forwarded.substr(comma == std::string::npos ? 0 : comma + 1);
      last.erase(0, last.find_first_not_of(' '));
      last.erase(last.find_last_not_of(' ') + 1);
      if (!last.empty()) return last;
    }
  }
  return req.remote_addr;
}

}  // namespace

Service::Service(Store& store, Options options)
    : store_(store),
      options_(std::move(options)),
      per_address_(options_.rate_per_address),
      per_machine_(options_.rate_per_machine) {
  if (!options_.cert_file.empty() || !options_.key_file.empty())
    server_ =
        std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
  else
    server_ = std::make_unique<httplib::Server>();
  while (!options_.prefix.empty() && options_.prefix.back() == '/') options_.prefix.pop_back();

  const int threads = std::max(1, options_.threads);
  server_->new_task_queue = [threads] {
    return new httplib::ThreadPool(static_cast<size_t>(threads));
  };
  server_->set_payload_max_length(MAX_BODY_BYTES);
  server_->set_read_timeout(10, 0);
  server_->set_write_timeout(10, 0);

  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (per_address_.allow(client_address(req, options_.trust_proxy)))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 429;
    res.set_content(refusal_body("Too many requests. Try again in a minute.").dump(),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });

  auto endpoint = [this](bool is_presets) {
    return [this, is_presets](const httplib::Request& req, httplib::Response& res) {
      int status = 200;
      Json reply;
      try {
        const Json body = Json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object())
          throw Refusal{400, "The request must be a JSON object."};
        const std::string machine = text_member(body, "machine_id", MAX_ID_CHARS, true);
        text_member(body, "os", MAX_ID_CHARS, false);
        text_member(body, "app_version", MAX_ID_CHARS, false);
        if (!per_machine_.allow(machine))
          throw Refusal{429, "Too many requests. Try again in a minute."};
        reply = is_presets ? presets(body) : assets(body, status);
      } catch (const Refusal& r) {
        status = r.status;
        reply = refusal_body(r.message);
      } catch (const std::exception& e) {
        operator_log(fmt::format("error while answering: {}", e.what()));
        status = 500;
        reply = refusal_body("The service could not answer. Try again later.");
      }
      res.status = status;
      res.set_content(reply.dump(-1, ' ', false, Json::error_handler_t::replace),
                      "application/json");
    };
  };
  server_->Post(options_.prefix + "/media_presets.php", endpoint(true));
  server_->Post(options_.prefix + "/media_assets.php", endpoint(false));

  // Every other refusal (unknown path or method, body too large) in the same shape.
  server_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const char* why = res.status == 413   ? "The request is too large."
                          : res.status == 404 ? "No such address."
                                              : "The request was refused.";
        res.set_content(refusal_body(why).dump(), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(refusal_body("The service could not answer. Try again later.").dump(),
                        "application/json");
      });
}

Service::~Service() {
  stop();
}

bool Service::valid() const {
  return server_->is_valid();
}

int Service::bind(const std::string& host, int port) {
  if (port == 0) return server_->bind_to_any_port(host);
  return server_->bind_to_port(host, port) ? port : -1;
}

void Service::run() {
  server_->listen_after_bind();
}
void Service::stop() {
  server_->stop();
}
bool Service::running() const {
  return server_->is_running();
}

Json Service::presets(const Json& body) {
  const std::string machine = member(body, "machine_id").get<std::string>();
  const Industry general = store_.general();
  const std::optional<Industry> own = store_.industry_of(machine);
  Json presets = Json::array();
  if (own)
    for (Json p : own->presets) {
      p["for_industry"] = true;
      presets.push_back(std::move(p));
    }
  for (Json p : general.presets) {
    p.erase("for_industry");
    presets.push_back(std::move(p));
  }
  Json industry = Json::object();
  if (own) industry = Json{{"id", own->id}, {"name", own->name}};
  const bool own_allow = own && !own->license_allow.empty();
  const bool own_notice = own && !own->notice.empty();
  return Json{{"ok", true},
              {"presets", std::move(presets)},
              {"license_allow", own_allow ? own->license_allow : general.license_allow},
              {"industry", std::move(industry)},
              {"notice", own_notice ? own->notice : general.notice}};
}

Json Service::assets(const Json& body, int& status) {
  const Json& action = member(body, "action");
  if (!action.is_string()) throw Refusal{400, "'action' must be text."};
  const std::string& what = action.get_ref<const std::string&>();

  if (what == "scores") {
    const Json& keys = member(body, "keys");
    if (!keys.is_array()) throw Refusal{400, "'keys' must be a list."};
    if (keys.size() > MAX_KEYS)
      throw Refusal{400, fmt::format("At most {} keys per call.", MAX_KEYS)};
    std::vector<std::string> wanted;
    for (const Json& k : keys) wanted.push_back(track_key(k));
    Json scores = Json::object();
    for (const auto& [key, t] : store_.tallies(wanted)) {
      Json record = Json::object();
      if (const auto s = score_of(t.up, t.down)) record["score"] = *s;
      record["up"] = t.up;
      record["down"] = t.down;
      record["reports"] = t.reports;
      if (t.blocked) record["blocked"] = true;
      scores[key] = std::move(record);
    }
    return Json{{"ok", true}, {"scores", std::move(scores)}};
  }

  if (what == "vote") {
    const std::string key = track_key(member(body, "key"));
    const Json& vote = member(body, "vote");
    if (!vote.is_number_integer() || vote.get<long long>() < -1 || vote.get<long long>() > 1)
      throw Refusal{400, "'vote' must be -1, 0 or 1."};
    meta_member(body);
    store_.vote(member(body, "machine_id").get<std::string>(), key, vote.get<int>());
    return Json{{"ok", true}};
  }

  if (what == "report") {
    const std::string key = track_key(member(body, "key"));
    const Json& reason = member(body, "reason");
    if (!reason.is_string() || !is_reason(reason.get_ref<const std::string&>()))
      throw Refusal{400, "Unknown reason."};
    const std::string detail = text_member(body, "detail", MAX_DETAIL_CHARS, false);
    const Json meta = meta_member(body);
    store_.report(key, reason.get<std::string>(), detail, meta);
    return Json{{"ok", true}, {"message", "Thank you. We will check this file."}};
  }

  status = 400;
  return refusal_body("Unknown action.");
}

}  // namespace fendrel::service
