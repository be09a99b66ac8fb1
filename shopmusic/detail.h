// Helpers private to the shop-music engine, declared here so that its tests
// reach them. Nothing here is part of the unit's interface.
#pragma once

#include "net/http.h"
#include "shopmusic/shopmusic.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::shopmusic {

// A new HTTP client carrying the program's common headers (the User-Agent) and
// nothing else. Each search and each download run makes one. `should_stop` is
// asked during every transfer, a stalled one included.
net::Session _session(const StopFn& should_stop = {});

// Catalogue HTML to plain text: tags removed, six entities decoded (each
// once, &amp; first), white space collapsed and trimmed.
std::string _strip_html(std::string_view text);

// An Internet Archive length ("213.5", "3:33", "0:01:05") in whole seconds;
// anything unreadable gives 0.
long long _archive_seconds(std::string_view raw);
long long _archive_seconds(const Json* raw);

// A request that could not be answered with JSON: the network failed, or the
// body is not valid JSON. Its text names the failure, never the address.
class RequestFailure : public std::runtime_error {
 public:
  RequestFailure(net::FailureKind kind, const std::string& what)
      : std::runtime_error(what), kind_(kind) {}
  net::FailureKind kind() const { return kind_; }

 private:
  net::FailureKind kind_;
};

// The body of a reply whose JSON is not valid is this failure kind.
inline constexpr net::FailureKind NOT_JSON = net::FailureKind::Protocol;

// Whatever the status, the reply's body read as JSON; throws RequestFailure.
// The body is read whole up to MAX_REPLY_BYTES; a stop ends the transfer.
inline constexpr std::size_t MAX_REPLY_BYTES = 32u << 20;
Json _get_json(net::Session& session, const std::string& url, const net::Headers& headers,
               const StopFn& should_stop);

// The percent-encoding of Archive paths and Jamendo / Freesound query values:
// ASCII letters, digits, "_", ".", "-", "~" and "/" stay, all else is %XX.
std::string _pct(std::string_view s);

// One catalogue search as the catalogue routines take it.
struct CatalogueRequest {
  std::string query;
  std::vector<std::string> allow;  // licence codes; empty lets every track through
  long long min_seconds = 0;       // a track of known length outside these is left out
  long long max_seconds = 0;
  long long limit = 0;  // the routines find up to 2 x limit tracks
  std::string key;      // the catalogue's key, when it needs one (never empty then)
  std::string base;     // the catalogue's scheme and host
  LogFn log_fn{};
  StopFn should_stop{};
};

// A catalogue routine: the catalogue's tracks for the request, reported
// through its log_fn. Trouble it catches itself is counted in `trouble` when
// given; a RequestFailure it lets through is the search's to report.
using CatalogueRoutine = std::vector<Track> (*)(net::Session& session,
                                                const CatalogueRequest& request,
                                                SearchTrouble* trouble);

// The routine of each catalogue (wire::CATALOGUES), and what the search says
// when a catalogue that needs a key has none.
struct CatalogueBinding {
  std::string_view id;
  CatalogueRoutine search;
  std::string_view key_missing;
};
std::vector<Track> _search_commons(net::Session&, const CatalogueRequest&, SearchTrouble*);
std::vector<Track> _search_archive(net::Session&, const CatalogueRequest&, SearchTrouble*);
std::vector<Track> _search_jamendo(net::Session&, const CatalogueRequest&, SearchTrouble*);
std::vector<Track> _search_freesound(net::Session&, const CatalogueRequest&, SearchTrouble*);

// The frame the routines share. -----------------------------------------------

// The licence test of a request, counting the tracks it leaves out.
class LicenceFilter {
 public:
  explicit LicenceFilter(const std::vector<std::string>& allow) : allow_(allow) {}
  // Whether a track under licence `code` may pass.
  bool admits(const std::string& code);
  // Says how many `things` ("track(s)") the filter left out, when any.
  void report(const LogFn& log_fn, std::string_view things) const;

 private:
  const std::vector<std::string>& allow_;
  int skipped_ = 0;
};

// The catalogue's JSON reply to `url`, or nullopt when none came: then the
// log says "<name> did not answer (<why>)." and `trouble` notes it, unless a
// stop cut the request short.
std::optional<Json> _ask(net::Session& session, const CatalogueRequest& request,
                         std::string_view name, const std::string& url, const net::Headers& headers,
                         SearchTrouble* trouble);

}  // namespace fendrel::shopmusic
