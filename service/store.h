// What the service keeps: industries with their presets, allow list and
// notice (the general list is the industry with the empty id), which machine
// belongs to which industry, votes, reports and blocked tracks. One class over
// either database; every statement is parameterised.
//
// Thread contract: a Store may be used from any number of threads at once; it
// lends each call a connection of its own from a small pool. Failures throw
// DbError (texts for the operator, never for a client).
#pragma once

#include "base/time_stamp.h"
#include "service/db.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fendrel::service {

using Json = nlohmann::ordered_json;

struct Industry {
  std::string id;  // "" for the general list
  std::string name;
  std::string notice;
  Json license_allow = Json::array();
  Json presets = Json::array();
};

struct Tally {
  long long up = 0;
  long long down = 0;
  long long reports = 0;
  bool blocked = false;
};

struct Report {
  long long id = 0;
  std::string key, reason, detail;
  Json meta;
  std::string at;
};

// What the reports may grow to. The defaults hold a year's honest reports of
// a busy shop many times over; a flood stays bounded.
struct ReportLimits {
  int per_track = 100;  // a track already reported this often keeps its reports
  int keep_days = 90;   // older reports are deleted
  // Characters of notes (detail and meta) over all stored reports; past it a
  // report is kept without its note.
  long long note_chars = 20'000'000;
};

// Who calls, for the limits the database keeps per client address, so that
// they hold across every process on the database and outlive a restart: how
// often the address may do this kind of thing (a vote, a report) and for how
// many machines a day. An empty address, the administrator's own, and limits
// of 0 are not limited.
struct Caller {
  std::string address;
  int per_hour = 0;
  int machines_per_day = 0;
};

// Thrown by vote() and report() when the caller has had its fill; nothing
// was written.
struct LimitReached {
  enum Kind { MACHINES, CALLS } kind;
};

class Store {
 public:
  explicit Store(std::unique_ptr<Database> db);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Creates the tables or brings them up to date; safe to run from several
  // processes at once.
  void migrate();
  int schema_version();
  // Whether the database answers a trivial query of our schema now.
  bool reachable();

  // What a machine is offered: its industry (when it has one) and the general list.
  Industry general();
  std::optional<Industry> industry_of(const std::string& machine_id);

  // Tallies of the keys that have any; keys without votes, reports or a block are absent.
  std::map<std::string, Tally> tallies(const std::vector<std::string>& keys);
  // vote 0 takes the machine's earlier vote back.
  void vote(const std::string& machine_id, const std::string& key, int vote,
            const Caller& caller = {});
  // One report per machine and track: a later one replaces the earlier. False
  // when the track had its fill of reports and this one was not kept. An empty
  // machine id (the administrator's own) replaces nothing.
  bool report(const std::string& key, const std::string& reason, const std::string& detail,
              const Json& meta, const std::string& machine_id = {}, const ReportLimits& limits = {},
              const Caller& caller = {});

  // Administrator's side.
  // Gives an empty general list these presets; false when it has some. Safe
  // when several processes set up one new database at once.
  bool seed_general(const Json& presets);
  void put_industries(const std::vector<Industry>& industries);  // replaces each one given
  std::vector<Industry> industries();
  // An empty industry takes the machine's assignment away. False when the
  // industry does not exist.
  bool assign(const std::string& machine_id, const std::string& industry);
  void set_blocked(const std::string& key, bool blocked);
  std::vector<Report> reports(long long limit);

  std::string describe() const { return db_->describe(); }
  int parallelism() const { return db_->parallelism(); }

 private:
  class Lease;
  std::unique_ptr<Connection> take();
  void give_back(std::unique_ptr<Connection> c);
  std::vector<Industry> load_industries(Connection& c, const std::string* only);
  // Inside the write's transaction: counts this call of `kind` against the
  // caller's limits, or throws LimitReached.
  void admit(Connection& c, const Caller& caller, std::string_view kind,
             const std::string& machine_id);
  // What the limits' tables hold for an address: a digest keyed by a secret
  // of the database, never the address itself.
  std::string digest_of(Connection& c, const std::string& address);
  // Now and then, past limits are deleted (outside any transaction of a call).
  void expire_limits();

  std::unique_ptr<Database> db_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::string secret_;  // under mutex_
  std::atomic<long long> expired_at_{0};
};

// UTC now as "%Y-%m-%dT%H:%M:%SZ".
using time_stamp::utc_now;

}  // namespace fendrel::service
