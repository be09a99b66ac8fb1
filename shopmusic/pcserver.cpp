#include "shopmusic/pcserver.h"

#include "base/json_io.h"
#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"
#include "config/config_manager.h"
#include "config/version.h"
#include "net/http.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fendrel::pcserver {
namespace {

const log::Logger LOG{"pcserver"};

// Mixed into the machine identifier before it is hashed. Any program that
// hashes /etc/machine-id with a tag of its own gets an unrelated value, so the
// maker's service cannot match our identifier with the user's other software.
constexpr std::string_view MACHINE_TAG = "korvant-fendrel/machine-id/v1\n";

std::optional<std::string> env_server() {
  const char* value = std::getenv("FENDREL_SERVER");
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(digest, size);
}

bool is_hex_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> read_first_line(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  std::string id = text::trim(line);
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> system_machine_id() {
#ifdef _WIN32
  wchar_t buffer[128];
  DWORD size = sizeof(buffer);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
                   RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, buffer, &size) != ERROR_SUCCESS)
    return std::nullopt;
  char narrow[256];
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, buffer, -1, narrow, sizeof(narrow), nullptr, nullptr);
  if (n <= 1) return std::nullopt;
  std::string id = text::trim(std::string_view(narrow, static_cast<std::size_t>(n - 1)));
  if (id.empty()) return std::nullopt;
  return id;
#else
  if (auto id = read_first_line("/etc/machine-id")) return id;
  return read_first_line("/var/lib/dbus/machine-id");
#endif
}

std::string random_id() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    // Practically never; the clock still keeps two computers apart.
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    return sha256_hex(fmt::format("{}{}", now, static_cast<const void*>(bytes))).substr(0, 32);
  }
  return hex(bytes, sizeof(bytes));
}

// What was sent back, as one line of text for the log.
std::string dump_reply(const Json& reply) {
  return text::left_chars(reply.dump(-1, ' ', false, Json::error_handler_t::replace), 200);
}

}  // namespace

std::string _base_from(std::optional<std::string_view> env) {
  std::string base(env ? *env : DEFAULT_BASE);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

const std::string _BASE = _base_from(env_server());
const std::string PRESETS_URL = _BASE + std::string(wire::PRESETS_PATH);
const std::string ASSETS_URL = _BASE + std::string(wire::ASSETS_PATH);

// The identifier is a one-way hash of the system's identifier and our own tag:
// stable for one computer, but the raw identifier never leaves it and no other
// program's hash of it matches ours. Without a system identifier we make a
// random one once and keep it beside config.json, written the way config.json
// is (synced, replaced by rename, owner-only), so the computer keeps its votes.
std::string _machine_id_from(std::optional<std::string> system_id,
                             const std::filesystem::path& keep_file) {
  if (system_id && !system_id->empty())
    return sha256_hex(std::string(MACHINE_TAG) + *system_id).substr(0, 32);
  if (auto kept = read_first_line(keep_file); kept && is_hex_id(*kept)) return *kept;
  std::string id = random_id();
  try {
    json_io::replace_file(keep_file, id + std::string(json_io::line_end()),
                          json_io::Access::OwnerOnly);
  } catch (const std::exception& e) {
    LOG.warning("Could not keep the machine identifier: {}", e.what());
  }
  return id;
}

const std::string& machine_id() {
  static const std::string id =
      _machine_id_from(system_machine_id(), config::BASE_DIR() / "machine_id.txt");
  return id;
}

std::string_view os_name() {
#ifdef _WIN32
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string _loggable(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string out;
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    const std::size_t authority = scheme_end + 3;
    const std::size_t path = rest.find('/', authority);
    const std::size_t at = rest.substr(0, path).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
      out.append(rest.substr(0, authority));
      rest.remove_prefix(at + 1);
    }
  }
  out.append(rest);
  return out;
}

std::string_view _key_fault(std::string_view key) {
  if (!text::is_valid_utf8(key) || key.find('\0') != std::string_view::npos)
    return "its name in the catalogue holds characters Korvant cannot store";
  if (text::char_count(key) > KEY_MAX_CHARS)
    return "its name in the catalogue is too long for Korvant";
  return {};
}

std::optional<Json> _post(const std::string& url, const Json& payload,
                          std::chrono::milliseconds timeout) {
  const std::string shown = _loggable(url);
  try {
    Json body = payload.is_object() ? payload : Json::object();
    if (!body.contains("machine_id")) body["machine_id"] = machine_id();
    if (!body.contains("os")) body["os"] = os_name();
    if (!body.contains("app_version")) body["app_version"] = version::VERSION;

    net::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.timeouts = {timeout, timeout};

    // A service that trickles bytes must not hold the worker past its time
    // either: the time-out also bounds the whole call.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string reply;
    bool too_big = false, too_slow = false;
    net::Session session;
    const net::StreamResult r = session.stream(
        request, [](const net::Head&) { return true; },
        [&](std::string_view chunk) {
          too_big = reply.size() + chunk.size() > MAX_REPLY_BYTES;
          too_slow = std::chrono::steady_clock::now() > deadline;
          if (too_big || too_slow) return false;
          reply.append(chunk);
          return true;
        });

    std::string failure;
    if (too_big)
      failure = "the reply was larger than 1 MiB";
    else if (too_slow)
      failure = "the reply took longer than the time-out";
    else if (r.failure)
      failure = r.failure->text;
    Json parsed;
    if (failure.empty()) {
      // Depth-capped: the refused-reply line below writes the value out, and
      // the callers copy it, both once per level.
      json_io::Parsed read = json_io::parse_outside(reply);
      if (read.ok())
        parsed = std::move(read.value);
      else
        failure = "the reply is " + read.error;
    }
    if (!failure.empty()) {
      LOG.info("Could not reach {} ({}).", shown, failure);
      return std::nullopt;
    }
    if (!parsed.is_object() || !parsed.contains("ok") || !json_read::truthy(parsed["ok"])) {
      LOG.info("{} answered: {}", shown, dump_reply(parsed));
      return std::nullopt;
    }
    return parsed;
  } catch (const std::exception& e) {
    // Not expected (allocation, a broken locale); the call still just fails.
    LOG.info("Could not reach {} ({}).", shown, e.what());
    return std::nullopt;
  }
}

PresetResult fetch_presets(const std::string& base) {
  PresetResult result;
  const std::optional<Json> reply = _post(base + std::string(wire::PRESETS_PATH), Json::object());
  if (!reply) return result;
  result.offline = false;
  // Members of the wrong type count as absent, so the window never meets them.
  using json_read::Kind;
  if (const Json* presets = json_read::member(*reply, "presets", Kind::List))
    for (const Json& preset : *presets)
      if (preset.is_object()) result.presets.push_back(preset);
  if (const Json* codes = json_read::member(*reply, "license_allow", Kind::List))
    for (const Json& code : *codes)
      if (code.is_string()) result.license_allow.push_back(code);
  if (const Json* industry = json_read::member(*reply, "industry", Kind::Object))
    result.industry = *industry;
  result.notice = json_read::string_at(*reply, "notice");
  return result;
}

ScoreMap fetch_scores(const std::vector<std::string>& keys, const std::string& base) {
  ScoreMap scores;
  // A key the service would refuse would cost its whole batch; it simply
  // stays unscored.
  std::vector<std::string> wanted;
  for (const std::string& key : keys)
    if (!key.empty() && _key_fault(key).empty()) wanted.push_back(key);
  const std::string url = base + std::string(wire::ASSETS_PATH);
  // A failed batch costs only its own scores: the later ones are still asked.
  for (std::size_t start = 0; start < wanted.size(); start += SCORES_BATCH) {
    const std::size_t end = std::min(wanted.size(), start + SCORES_BATCH);
    Json payload = Json::object();
    payload["action"] = "scores";
    payload["keys"] = Json(std::vector<std::string>(wanted.begin() + static_cast<long>(start),
                                                    wanted.begin() + static_cast<long>(end)));
    const std::optional<Json> reply = _post(url, payload);
    if (!reply) continue;
    if (const Json* found = json_read::member(*reply, "scores", json_read::Kind::Object))
      for (const auto& [key, record] : found->items()) scores[key] = record;
  }
  return scores;
}

Outcome send_vote(const std::string& key, int vote, const std::optional<Json>& meta,
                  const std::string& base) {
  if (const std::string_view fault = _key_fault(key); !fault.empty())
    return {false, fmt::format("This track cannot be rated: {}.", fault)};
  Json payload = Json::object();
  payload["action"] = "vote";
  payload["key"] = key;
  payload["vote"] = vote;
  payload["meta"] = meta && meta->is_object() ? *meta : Json::object();
  if (!_post(base + std::string(wire::ASSETS_PATH), payload))
    return {false, "Could not reach Korvant. Your rating was not saved."};
  return {true, "Thanks - saved."};
}

Outcome send_report(const std::string& key, const std::string& reason, const std::string& detail,
                    const std::optional<Json>& meta, const std::string& base) {
  if (const std::string_view fault = _key_fault(key); !fault.empty())
    return {false, fmt::format("This track cannot be reported: {}.", fault)};
  Json payload = Json::object();
  payload["action"] = "report";
  payload["key"] = key;
  payload["reason"] = reason;
  payload["detail"] = detail;
  payload["meta"] = meta && meta->is_object() ? *meta : Json::object();
  const std::optional<Json> reply = _post(base + std::string(wire::ASSETS_PATH), payload);
  if (!reply) return {false, "Could not reach Korvant. The report was not sent."};
  std::string message;
  if (const auto it = reply->find("message"); it != reply->end() && !it->is_null())
    message = it->is_string() ? it->get<std::string>()
                              : it->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (message.empty()) message = "Thank you. We will check this file.";
  return {true, message};
}

}  // namespace fendrel::pcserver
