// The two databases behind the service, reduced to what the store needs: a
// connection that runs one parameterised statement and gives back its rows
// as texts. Statements are written with "?" for each parameter; the
// PostgreSQL connection numbers them ($1, $2, ...) itself. No value ever
// becomes part of a statement's text.
//
// Every failure throws DbError. Its text is for the operator's log and is
// never sent to a client.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::service {

struct DbError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Param = std::optional<std::string>;  // nullopt is SQL NULL
using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

// Throws DbError when a parameter is not well-formed UTF-8 or holds U+0000.
// Both connections call it before a statement runs, so that no such text
// reaches either database: PostgreSQL would cut it at the NUL (or refuse the
// broken text) where SQLite keeps it whole, and the two stores would disagree.
void refuse_unfit_texts(const std::vector<Param>& params);

class Connection {
 public:
  virtual ~Connection() = default;
  virtual Rows query(std::string_view sql, const std::vector<Param>& params = {}) = 0;
  // A write transaction that other writers wait for.
  virtual void begin() = 0;
  // False once the connection is of no further use (the server went away).
  virtual bool usable() const = 0;
};

class Database {
 public:
  virtual ~Database() = default;
  virtual std::unique_ptr<Connection> connect() = 0;
  // The schema, one list of statements per version, oldest first.
  virtual std::vector<std::vector<std::string>> migrations() const = 0;
  // Takes the lock that keeps two processes from migrating at once, inside
  // the transaction that `begin` opened.
  virtual void lock_schema(Connection& c) const = 0;
  // Inside a transaction of `begin`: waits until no other transaction writes
  // reports and keeps them from doing so until this one ends. Reads, and
  // writes of other tables, go on meanwhile.
  virtual void lock_reports(Connection& c) const = 0;
  // Inside a transaction of `begin`: waits until no other transaction counts
  // a call of `who` against its limits, and keeps them waiting until this
  // one ends.
  virtual void lock_caller(Connection& c, const std::string& who) const = 0;
  virtual std::string describe() const = 0;  // for the operator, without a password
  // How many statements are worth running at once: the service's worker
  // threads. SQLite writes one at a time while readers go on beside it; a
  // PostgreSQL server takes more.
  virtual int parallelism() const = 0;
  // Whether a list of keys is counted fastest by probing the indexes once per
  // key (SQLite), rather than by one pass of each index over the whole list
  // (PostgreSQL, whose executor pays for every run of a sub-query).
  virtual bool counts_per_key() const = 0;
};

// The schema of both databases, one list of statements per version, oldest
// first. `report_id` is the one column they write differently: the reports
// table's own id, which each database numbers in its own way.
std::vector<std::vector<std::string>> schema(std::string_view report_id);

// "postgresql://..." or "postgres://..." gives PostgreSQL; anything else is
// the path of an SQLite file.
std::unique_ptr<Database> open_database(const std::string& address);
std::unique_ptr<Database> open_sqlite(const std::string& path);
std::unique_ptr<Database> open_postgres(const std::string& url);

}  // namespace fendrel::service
