// PostgreSQL through libpq, for a maker whose users outgrow one machine:
// several service processes share one database. Parameters travel apart from
// the statement (PQexecParams), never inside its text.
#include "service/db.h"

#include <libpq-fe.h>

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace fendrel::service {
namespace {

// "?" placeholders become $1, $2, ... (our statements have no "?" elsewhere).
std::string numbered(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  for (char c : sql) {
    if (c == '?')
      out += fmt::format("${}", ++n);
    else
      out.push_back(c);
  }
  return out;
}

// The first line of a server message, without the statement it quotes.
std::string first_line(const char* message) {
  std::string text = message ? message : "unknown error";
  if (const auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  return text;
}

class PgConnection final : public Connection {
 public:
  explicit PgConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      const std::string why = first_line(conn_ ? PQerrorMessage(conn_) : "out of memory");
      PQfinish(conn_);
      conn_ = nullptr;
      throw DbError("cannot connect to PostgreSQL: " + why);
    }
    query("SET client_min_messages TO warning", {});
  }
  ~PgConnection() override { PQfinish(conn_); }

  Rows query(std::string_view sql, const std::vector<Param>& params) override {
    refuse_unfit_texts(params);
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    PGresult* res = nullptr;
    if (params.empty()) {
      res = PQexecParams(conn_, numbered(sql).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    } else {
      const std::string& name = prepared(sql);
      res = PQexecPrepared(conn_, name.c_str(), static_cast<int>(values.size()), values.data(),
                           nullptr, nullptr, 0);
    }
    const ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const std::string why = first_line(PQresultErrorMessage(res));
      PQclear(res);
      throw DbError("postgresql: " + why);
    }
    Rows rows;
    const int nrows = PQntuples(res), ncols = PQnfields(res);
    rows.reserve(static_cast<std::size_t>(nrows));
    for (int r = 0; r < nrows; ++r) {
      Row row;
      for (int c = 0; c < ncols; ++c) {
        if (PQgetisnull(res, r, c))
          row.emplace_back(std::nullopt);
        else
          row.emplace_back(
              std::string(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c))));
      }
      rows.push_back(std::move(row));
    }
    PQclear(res);
    return rows;
  }
  void begin() override { query("BEGIN", {}); }
  bool usable() const override { return conn_ && PQstatus(conn_) == CONNECTION_OK; }

 private:
  // Statements with parameters are prepared once per connection, so that the
  // busy ones (a scores call: 200 keys) are not parsed and planned each time.
  // Those with a varying number of parameters are many; a few are kept.
  const std::string& prepared(std::string_view sql) {
    for (const auto& [text, name] : prepared_)
      if (text == sql) return name;
    if (prepared_.size() >= 64) {
      PQclear(PQexec(conn_, ("DEALLOCATE " + prepared_.front().second).c_str()));
      prepared_.erase(prepared_.begin());
    }
    std::string name = fmt::format("s{}", ++statements_);
    PGresult* res = PQprepare(conn_, name.c_str(), numbered(sql).c_str(), 0, nullptr);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      const std::string why = first_line(PQresultErrorMessage(res));
      PQclear(res);
      throw DbError("postgresql: " + why);
    }
    PQclear(res);
    prepared_.emplace_back(std::string(sql), std::move(name));
    return prepared_.back().second;
  }

  PGconn* conn_;
  std::vector<std::pair<std::string, std::string>> prepared_;
  unsigned long statements_ = 0;
};

class PgDatabase final : public Database {
 public:
  explicit PgDatabase(std::string url) : url_(std::move(url)) {}
  std::unique_ptr<Connection> connect() override { return std::make_unique<PgConnection>(url_); }
  std::vector<std::vector<std::string>> migrations() const override {
    return schema("BIGSERIAL PRIMARY KEY");
  }
  void lock_schema(Connection& c) const override {
    // Any fixed number: service processes starting together migrate one by one.
    c.query("SELECT pg_advisory_xact_lock(7226001)");
  }
  void lock_reports(Connection& c) const override {
    // Conflicts with itself and with every INSERT, UPDATE and DELETE of the
    // table, not with SELECT: the tallies are read on meanwhile.
    c.query("LOCK TABLE reports IN SHARE ROW EXCLUSIVE MODE");
  }
  void lock_caller(Connection& c, const std::string& who) const override {
    // The two-number form of the advisory locks: a space apart from the
    // schema's lock. Two addresses of one hash merely wait for each other.
    c.query("SELECT pg_advisory_xact_lock(7226002, hashtext(?))", {who});
  }
  int parallelism() const override { return 8; }
  bool counts_per_key() const override { return false; }
  std::string describe() const override {
    // The address may hold a password, before an "@" or in its query.
    std::string shown = url_.substr(0, url_.find('?'));
    const auto scheme = shown.find("://");
    const auto at = shown.rfind('@');
    if (scheme != std::string::npos && at != std::string::npos && at > scheme)
      shown = shown.substr(0, scheme + 3) + shown.substr(at + 1);
    return "PostgreSQL " + shown;
  }

 private:
  std::string url_;
};

}  // namespace

std::unique_ptr<Database> open_postgres(const std::string& url) {
  return std::make_unique<PgDatabase>(url);
}

}  // namespace fendrel::service
