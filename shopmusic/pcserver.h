// The client of Korvant's preset and rating service: presets for the user's
// business type, community scores of candidate tracks, votes and problem reports.
//
// Everything here is a help, never a condition. Nothing throws to the caller:
// an unreachable, slow or refusing service gives an empty result of the usual
// shape or a (false, message) pair, and leaves one information line in the log
// file (never the address's query, which may carry a key). The calls share no
// mutable state and may run on several threads at once; each opens its own
// connection.
#pragma once

#include "shopmusic/wire.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::pcserver {

using Json = nlohmann::ordered_json;

// The maker's service, used when FENDREL_SERVER is not set.
inline constexpr std::string_view DEFAULT_BASE = "https://api.korvant.example/fendrel";

// FENDREL_SERVER as read once when the program starts (set but empty counts as
// set), else DEFAULT_BASE; every trailing "/" removed.
extern const std::string _BASE;
extern const std::string PRESETS_URL;
extern const std::string ASSETS_URL;
inline constexpr std::chrono::seconds TIMEOUT{15};

// Keys asked per scores call; the service refuses more.
using wire::SCORES_BATCH;
// The service's cap on a track key, in characters (code points). It scores,
// counts and stores no longer key, so we never send one.
using wire::KEY_MAX_CHARS;
// The most of a reply we read. A preset list or 200 score records is a few
// dozen kilobytes; anything past 1 MiB is not an answer of the service.
inline constexpr std::size_t MAX_REPLY_BYTES = 1'048'576;

// The base address from the value of FENDREL_SERVER (nullopt: not set).
std::string _base_from(std::optional<std::string_view> env);

// A stable identifier of this computer that cannot be traced back to the
// system's own identifier (see pcserver.cpp). The same on every call.
const std::string& machine_id();
// The derivation behind machine_id(), for tests: from the system identifier
// when there is one, else from a random identifier kept in `keep_file`.
std::string _machine_id_from(std::optional<std::string> system_id,
                             const std::filesystem::path& keep_file);
// "windows" on Windows, else the system's name in lower case.
std::string_view os_name();

// The address as it may appear in the log: without user name, password,
// query and fragment.
std::string _loggable(std::string_view url);

// Why the service would refuse `key` (longer than KEY_MAX_CHARS, or holding
// U+0000 or broken UTF-8), as the end of a sentence about the track; empty
// when the key can be sent. Empty keys are the callers' own matter.
std::string_view _key_fault(std::string_view key);

// One call: POST `payload` plus machine_id, os and app_version (members the
// payload already has are kept). The reply object when it is a JSON object with
// a true `ok`; nullopt on any failure (logged).
std::optional<Json> _post(const std::string& url, const Json& payload,
                          std::chrono::milliseconds timeout = TIMEOUT);

struct PresetResult {
  Json presets = Json::array();        // preset records (objects only)
  Json license_allow = Json::array();  // licence codes (texts only)
  Json industry = Json::object();
  std::string notice;
  bool offline = true;
};
PresetResult fetch_presets(const std::string& base = _BASE);

// Track key -> score record, as the service sent it.
using ScoreMap = std::map<std::string, Json>;
ScoreMap fetch_scores(const std::vector<std::string>& keys, const std::string& base = _BASE);

using Outcome = std::pair<bool, std::string>;
Outcome send_vote(const std::string& key, int vote, const std::optional<Json>& meta,
                  const std::string& base = _BASE);
Outcome send_report(const std::string& key, const std::string& reason,
                    const std::string& detail = {}, const std::optional<Json>& meta = std::nullopt,
                    const std::string& base = _BASE);

}  // namespace fendrel::pcserver
