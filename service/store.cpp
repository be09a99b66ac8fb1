#include "service/store.h"

#include "service/rules.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace fendrel::service {
namespace {

long long number(const std::optional<std::string>& text) {
  return text ? std::stoll(*text) : 0;
}

Json parsed(const std::optional<std::string>& text, Json fallback) {
  if (!text) return fallback;
  Json value = Json::parse(*text, nullptr, false);
  return value.is_discarded() ? fallback : value;
}

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string hex_of(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

std::string stamp_of(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

// A connection lent for one call. A transaction left open by an exception is
// rolled back; a connection that cannot even do that is thrown away.
class Store::Lease {
 public:
  explicit Lease(Store& store) : store_(store), conn_(store.take()) {}
  ~Lease() {
    if (in_transaction_) {
      try {
        conn_->query("ROLLBACK");
      } catch (...) {
        conn_.reset();
      }
    }
    if (conn_ && conn_->usable()) store_.give_back(std::move(conn_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Connection* operator->() { return conn_.get(); }
  Connection& operator*() { return *conn_; }
  void begin() {
    conn_->begin();
    in_transaction_ = true;
  }
  void commit() {
    conn_->query("COMMIT");
    in_transaction_ = false;
  }

 private:
  Store& store_;
  std::unique_ptr<Connection> conn_;
  bool in_transaction_ = false;
};

Store::Store(std::unique_ptr<Database> db) : db_(std::move(db)) {}
Store::~Store() = default;

std::unique_ptr<Connection> Store::take() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return db_->connect();
}

void Store::give_back(std::unique_ptr<Connection> c) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < 32) idle_.push_back(std::move(c));
}

std::vector<std::vector<std::string>> schema(std::string_view report_id) {
  std::vector<std::vector<std::string>> steps{{
      "CREATE TABLE industries (id TEXT PRIMARY KEY, name TEXT NOT NULL, notice TEXT NOT NULL, "
      "license_allow TEXT NOT NULL)",
      "CREATE TABLE presets (industry TEXT NOT NULL REFERENCES industries(id) ON DELETE "
      "CASCADE, position INTEGER NOT NULL, record TEXT NOT NULL, PRIMARY KEY (industry, "
      "position))",
      "CREATE TABLE machines (machine_id TEXT PRIMARY KEY, industry TEXT NOT NULL REFERENCES "
      "industries(id) ON DELETE CASCADE)",
      "CREATE TABLE votes (machine_id TEXT NOT NULL, key TEXT NOT NULL, vote INTEGER NOT NULL, "
      "at TEXT NOT NULL, PRIMARY KEY (machine_id, key))",
      "CREATE INDEX votes_by_key ON votes (key)",
      fmt::format("CREATE TABLE reports (id {}, key TEXT NOT NULL, reason TEXT NOT NULL, detail "
                  "TEXT NOT NULL, meta TEXT NOT NULL, at TEXT NOT NULL)",
                  report_id),
      "CREATE INDEX reports_by_key ON reports (key)",
      "CREATE TABLE blocked (key TEXT PRIMARY KEY, at TEXT NOT NULL)",
  }};
  // Who sent a report (one report per machine and track), and an index on
  // its time so that old ones can expire. Votes are counted from an index
  // that holds the vote beside the key, without visiting the table.
  steps.push_back({
      "CREATE INDEX votes_by_key_and_vote ON votes (key, vote)",
      "DROP INDEX votes_by_key",
      "ALTER TABLE reports ADD COLUMN machine_id TEXT",
      "CREATE INDEX reports_by_machine ON reports (key, machine_id)",
      "CREATE INDEX reports_by_time ON reports (at)",
  });
  // One report per machine and track, held by the database itself (reports
  // of no machine, the administrator's own, are not limited); before the
  // index can exist, the newest of each machine's reports on a track is kept.
  // And the characters of all notes as a running total, so that a report
  // does not add up the whole table.
  steps.push_back({
      "DELETE FROM reports WHERE machine_id IS NOT NULL AND id NOT IN (SELECT MAX(id) FROM "
      "reports WHERE machine_id IS NOT NULL GROUP BY key, machine_id)",
      "DROP INDEX reports_by_machine",
      "CREATE UNIQUE INDEX reports_one_per_machine ON reports (key, machine_id)",
      "CREATE TABLE report_notes (chars BIGINT NOT NULL)",
      "INSERT INTO report_notes (chars) SELECT COALESCE(SUM(LENGTH(detail) + LENGTH(meta)), 0) "
      "FROM reports",
  });
  // The limits per client address, shared by every process on the database:
  // when each address may next vote or report (`tat`, milliseconds since
  // 1970: a token bucket kept as one time), and the machines it spoke for
  // each day (days since 1970). Addresses are kept as digests keyed by the
  // secret.
  steps.push_back({
      "CREATE TABLE limit_secret (secret TEXT NOT NULL)",
      "CREATE TABLE limit_rates (who TEXT NOT NULL, kind TEXT NOT NULL, tat BIGINT NOT NULL, "
      "PRIMARY KEY (who, kind))",
      "CREATE INDEX limit_rates_by_time ON limit_rates (tat)",
      "CREATE TABLE limit_machines (who TEXT NOT NULL, day BIGINT NOT NULL, machine TEXT NOT "
      "NULL, PRIMARY KEY (who, day, machine))",
      "CREATE INDEX limit_machines_by_day ON limit_machines (day)",
  });
  return steps;
}

void Store::migrate() {
  Lease c(*this);
  c.begin();
  db_->lock_schema(*c);
  c->query("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
  const Rows rows = c->query("SELECT MAX(version) FROM schema_version");
  const long long have = rows.empty() ? 0 : number(rows[0][0]);
  const auto steps = db_->migrations();
  for (std::size_t v = static_cast<std::size_t>(have); v < steps.size(); ++v) {
    for (const std::string& sql : steps[v]) c->query(sql);
    c->query("INSERT INTO schema_version (version) VALUES (?)", {std::to_string(v + 1)});
  }
  unsigned char secret[32];
  if (RAND_bytes(secret, sizeof secret) != 1) throw DbError("no random bytes for the secret");
  c->query(
      "INSERT INTO limit_secret (secret) SELECT CAST(? AS TEXT) WHERE NOT EXISTS (SELECT 1 FROM "
      "limit_secret)",
      {hex_of(secret, sizeof secret)});
  // The general list always exists, if only empty.
  c->query(
      "INSERT INTO industries (id, name, notice, license_allow) VALUES ('', '', '', '[]') "
      "ON CONFLICT (id) DO NOTHING");
  c.commit();
}

int Store::schema_version() {
  Lease c(*this);
  const Rows rows = c->query("SELECT MAX(version) FROM schema_version");
  return rows.empty() ? 0 : static_cast<int>(number(rows[0][0]));
}

bool Store::reachable() {
  // Twice: an idle connection finds out only when used that its server went
  // away and restarted; the second try then connects afresh.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      Lease c(*this);
      c->query("SELECT version FROM schema_version LIMIT 1");
      return true;
    } catch (const std::exception&) {
    }
  }
  return false;
}

std::vector<Industry> Store::load_industries(Connection& c, const std::string* only) {
  std::vector<Industry> out;
  const Rows rows =
      only ? c.query("SELECT id, name, notice, license_allow FROM industries WHERE id = ?", {*only})
           : c.query("SELECT id, name, notice, license_allow FROM industries ORDER BY id");
  for (const Row& r : rows) {
    Industry i{r[0].value_or(""), r[1].value_or(""), r[2].value_or(""), parsed(r[3], Json::array()),
               Json::array()};
    for (const Row& p :
         c.query("SELECT record FROM presets WHERE industry = ? ORDER BY position", {i.id}))
      i.presets.push_back(parsed(p[0], Json::object()));
    out.push_back(std::move(i));
  }
  return out;
}

Industry Store::general() {
  Lease c(*this);
  const std::string id;
  auto found = load_industries(*c, &id);
  return found.empty() ? Industry{} : found.front();
}

std::optional<Industry> Store::industry_of(const std::string& machine_id) {
  Lease c(*this);
  const Rows rows = c->query("SELECT industry FROM machines WHERE machine_id = ?", {machine_id});
  if (rows.empty() || !rows[0][0] || rows[0][0]->empty()) return std::nullopt;
  auto found = load_industries(*c, &*rows[0][0]);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::map<std::string, Tally> Store::tallies(const std::vector<std::string>& keys) {
  std::map<std::string, Tally> out;
  if (keys.empty()) return out;
  std::vector<std::string> distinct = keys;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // One statement either way; the vote counts come from the index that holds
  // the vote beside the key, without visiting the table. Measured with 200
  // keys against 100,000 rated tracks, each form is twice as fast as the
  // other on the database it is chosen for.
  const std::size_t n = distinct.size();
  std::vector<Param> params;
  Lease c(*this);
  if (db_->counts_per_key()) {
    std::string values;
    values.reserve(n * 4);
    for (std::size_t i = 0; i < n; ++i) values += i ? ",(?)" : "(?)";
    params.assign(distinct.begin(), distinct.end());
    for (const Row& r :
         c->query("WITH wanted(key) AS (VALUES " + values +
                      ") SELECT key, "
                      "(SELECT COUNT(*) FROM votes WHERE votes.key = wanted.key AND vote > 0), "
                      "(SELECT COUNT(*) FROM votes WHERE votes.key = wanted.key AND vote < 0), "
                      "(SELECT COUNT(*) FROM reports WHERE reports.key = wanted.key), "
                      "CASE WHEN EXISTS (SELECT 1 FROM blocked WHERE blocked.key = wanted.key) "
                      "THEN 1 ELSE 0 END FROM wanted",
                  params)) {
      const Tally t{number(r[1]), number(r[2]), number(r[3]), number(r[4]) != 0};
      // A key nobody voted on, reported or blocked has no record.
      if (t.up || t.down || t.reports || t.blocked) out.emplace(r[0].value_or(""), t);
    }
    return out;
  }
  std::string in;
  in.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) in += i ? ",?" : "?";
  params.reserve(n * 3);
  for (int list = 0; list < 3; ++list)
    params.insert(params.end(), distinct.begin(), distinct.end());
  for (const Row& r :
       c->query("SELECT 0, key, SUM(CASE WHEN vote > 0 THEN 1 ELSE 0 END), "
                "SUM(CASE WHEN vote < 0 THEN 1 ELSE 0 END) FROM votes WHERE key IN (" +
                    in +
                    ") GROUP BY key "
                    "UNION ALL SELECT 1, key, COUNT(*), 0 FROM reports WHERE key IN (" +
                    in +
                    ") GROUP BY key "
                    "UNION ALL SELECT 2, key, 0, 0 FROM blocked WHERE key IN (" +
                    in + ")",
                params)) {
    Tally& t = out[r[1].value_or("")];
    switch (number(r[0])) {
      case 0:
        t.up = number(r[2]);
        t.down = number(r[3]);
        break;
      case 1:
        t.reports = number(r[2]);
        break;
      default:
        t.blocked = true;
    }
  }
  return out;
}

std::string Store::digest_of(Connection& c, const std::string& address) {
  std::string secret;
  {
    std::lock_guard lock(mutex_);
    secret = secret_;
  }
  if (secret.empty()) {
    const Rows rows = c.query("SELECT secret FROM limit_secret");
    if (rows.empty() || !rows[0][0]) throw DbError("the database has no secret for the limits");
    secret = *rows[0][0];
    std::lock_guard lock(mutex_);
    secret_ = secret;
  }
  const std::string text = secret + '\n' + address;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1)
    throw DbError("sha256 failed");
  return hex_of(digest, 16);
}

void Store::admit(Connection& c, const Caller& caller, std::string_view kind,
                  const std::string& machine_id) {
  if (caller.address.empty() || (caller.per_hour <= 0 && caller.machines_per_day <= 0)) return;
  const std::string who = digest_of(c, caller.address);
  // One call of an address at a time, in whichever process: what is read
  // below stays true until this transaction ends.
  db_->lock_caller(c, who);
  const long long now = epoch_ms();
  if (caller.machines_per_day > 0) {
    const std::string day = std::to_string(now / (24LL * 3600 * 1000));
    if (c.query("SELECT 1 FROM limit_machines WHERE who = ? AND day = ? AND machine = ?",
                {who, day, machine_id})
            .empty()) {
      if (number(c.query("SELECT COUNT(*) FROM limit_machines WHERE who = ? AND day = ?",
                         {who, day})[0][0]) >= caller.machines_per_day)
        throw LimitReached{LimitReached::MACHINES};
      c.query("INSERT INTO limit_machines (who, day, machine) VALUES (?, ?, ?)",
              {who, day, machine_id});
    }
  }
  if (caller.per_hour > 0) {
    // A bucket of `per_hour` calls refilled evenly over the hour, kept as the
    // time `tat` at which it would be full again were this call let through:
    // a call goes ahead while tat stays within the hour's burst of now.
    const long long interval = 3'600'000LL / caller.per_hour;
    const long long burst = (caller.per_hour - 1LL) * interval;
    const Rows rows =
        c.query("SELECT tat FROM limit_rates WHERE who = ? AND kind = ?", {who, std::string(kind)});
    const long long tat = rows.empty() ? now : std::max(now, number(rows[0][0]));
    if (tat - now > burst) throw LimitReached{LimitReached::CALLS};
    if (rows.empty())
      c.query("INSERT INTO limit_rates (who, kind, tat) VALUES (?, ?, ?)",
              {who, std::string(kind), std::to_string(tat + interval)});
    else
      c.query("UPDATE limit_rates SET tat = ? WHERE who = ? AND kind = ?",
              {std::to_string(tat + interval), who, std::string(kind)});
  }
}

void Store::expire_limits() {
  // Once a minute per process is plenty: a row past its time limits nothing,
  // it only takes room.
  const long long now = epoch_ms();
  long long last = expired_at_.load();
  if (now - last < 60'000 || !expired_at_.compare_exchange_strong(last, now)) return;
  try {
    Lease c(*this);
    // One statement each, outside any call's transaction: each waits at most
    // for the rows a call holds, and holds none that a call waits for.
    c->query("DELETE FROM limit_rates WHERE tat < ?", {std::to_string(now)});
    c->query("DELETE FROM limit_machines WHERE day < ?",
             {std::to_string(now / (24LL * 3600 * 1000))});
  } catch (const DbError&) {
    // Tried again the next minute.
  }
}

void Store::vote(const std::string& machine_id, const std::string& key, int vote,
                 const Caller& caller) {
  {
    Lease c(*this);
    c.begin();
    admit(*c, caller, "vote", machine_id);
    if (vote == 0)
      c->query("DELETE FROM votes WHERE machine_id = ? AND key = ?", {machine_id, key});
    else
      c->query(
          "INSERT INTO votes (machine_id, key, vote, at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (machine_id, key) DO UPDATE SET vote = excluded.vote, at = excluded.at",
          {machine_id, key, std::to_string(vote), utc_now()});
    c.commit();
  }
  if (!caller.address.empty()) expire_limits();
}

bool Store::report(const std::string& key, const std::string& reason, const std::string& detail,
                   const Json& meta, const std::string& machine_id, const ReportLimits& limits,
                   const Caller& caller) {
  Lease c(*this);
  c.begin();
  admit(*c, caller, "report", machine_id);
  // Reports are written one at a time (votes and reads go on beside them),
  // so that the count per track and the total of the notes hold however
  // many callers report at once.
  db_->lock_reports(*c);
  // Characters of notes that leave with the reports deleted below.
  long long freed = 0;
  const auto drop = [&](std::string_view where, const std::vector<Param>& params) {
    const Rows gone = c->query(
        "SELECT COUNT(*), COALESCE(SUM(LENGTH(detail) + LENGTH(meta)), 0) FROM reports WHERE " +
            std::string(where),
        params);
    if (number(gone[0][0]) == 0) return;
    c->query("DELETE FROM reports WHERE " + std::string(where), params);
    freed += number(gone[0][1]);
  };
  const std::time_t cutoff = std::time(nullptr) - std::time_t{limits.keep_days} * 24 * 3600;
  drop("at < ?", {stamp_of(cutoff)});
  if (!machine_id.empty()) drop("key = ? AND machine_id = ?", {key, machine_id});
  const bool full = number(c->query("SELECT COUNT(*) FROM reports WHERE key = ?", {key})[0][0]) >=
                    limits.per_track;
  std::string note = detail, meta_text = meta.dump();
  long long added = 0;
  if (!full) {
    const long long stored = number(c->query("SELECT chars FROM report_notes")[0][0]) - freed;
    const auto chars = [](const std::string& s) {
      return static_cast<long long>(utf8_chars(s).value_or(s.size()));
    };
    added = chars(note) + chars(meta_text);
    if (stored + added > limits.note_chars) {
      note.clear();
      meta_text = "{}";
      added = chars(meta_text);
    }
    c->query(
        "INSERT INTO reports (key, reason, detail, meta, at, machine_id) VALUES (?, ?, ?, ?, ?, "
        "?)",
        {key, reason, note, meta_text, utc_now(),
         machine_id.empty() ? Param{} : Param{machine_id}});
  }
  if (added != freed)
    c->query("UPDATE report_notes SET chars = chars + ?", {std::to_string(added - freed)});
  c.commit();
  return !full;
}

bool Store::seed_general(const Json& presets) {
  Lease c(*this);
  c.begin();
  // The migration's lock: a second process setting up the same database
  // waits here and then finds the list filled.
  db_->lock_schema(*c);
  if (!c->query("SELECT 1 FROM presets WHERE industry = '' LIMIT 1").empty()) return false;
  for (std::size_t n = 0; n < presets.size(); ++n)
    c->query("INSERT INTO presets (industry, position, record) VALUES ('', ?, ?)",
             {std::to_string(n), presets[n].dump()});
  c.commit();
  return true;
}

void Store::put_industries(const std::vector<Industry>& industries) {
  Lease c(*this);
  c.begin();
  for (const Industry& i : industries) {
    c->query(
        "INSERT INTO industries (id, name, notice, license_allow) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET name = excluded.name, notice = excluded.notice, "
        "license_allow = excluded.license_allow",
        {i.id, i.name, i.notice, i.license_allow.dump()});
    c->query("DELETE FROM presets WHERE industry = ?", {i.id});
    for (std::size_t n = 0; n < i.presets.size(); ++n)
      c->query("INSERT INTO presets (industry, position, record) VALUES (?, ?, ?)",
               {i.id, std::to_string(n), i.presets[n].dump()});
  }
  c.commit();
}

std::vector<Industry> Store::industries() {
  Lease c(*this);
  return load_industries(*c, nullptr);
}

bool Store::assign(const std::string& machine_id, const std::string& industry) {
  Lease c(*this);
  if (industry.empty()) {
    c->query("DELETE FROM machines WHERE machine_id = ?", {machine_id});
    return true;
  }
  if (c->query("SELECT id FROM industries WHERE id = ?", {industry}).empty()) return false;
  c->query(
      "INSERT INTO machines (machine_id, industry) VALUES (?, ?) "
      "ON CONFLICT (machine_id) DO UPDATE SET industry = excluded.industry",
      {machine_id, industry});
  return true;
}

void Store::set_blocked(const std::string& key, bool blocked) {
  Lease c(*this);
  if (blocked)
    c->query("INSERT INTO blocked (key, at) VALUES (?, ?) ON CONFLICT (key) DO NOTHING",
             {key, utc_now()});
  else
    c->query("DELETE FROM blocked WHERE key = ?", {key});
}

std::vector<Report> Store::reports(long long limit) {
  Lease c(*this);
  std::vector<Report> out;
  for (const Row& r :
       c->query("SELECT id, key, reason, detail, meta, at FROM reports ORDER BY id DESC LIMIT ?",
                {std::to_string(limit)}))
    out.push_back(Report{number(r[0]), r[1].value_or(""), r[2].value_or(""), r[3].value_or(""),
                         parsed(r[4], Json::object()), r[5].value_or("")});
  return out;
}

}  // namespace fendrel::service
