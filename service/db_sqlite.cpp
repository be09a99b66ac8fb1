// SQLite: one file, write-ahead log, every commit synced before it returns so
// that a vote answered "ok" survives a crash of the process or the machine.
#include "service/db.h"
#include "service/rules.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace fendrel::service {
namespace {

// SQLite counts every allocation under one process-wide lock, to report
// memory statistics nobody here reads; with several connections at work that
// lock was the busiest in the service. It can only be turned off before the
// library starts, so it is done before the first connection opens.
void configure_library_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

class SqliteConnection final : public Connection {
 public:
  // `writers` is shared by every connection of the service to this file.
  SqliteConnection(const std::string& path, std::shared_ptr<std::mutex> writers)
      : writers_(std::move(writers)) {
    configure_library_once();
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw DbError(fmt::format("cannot open the database file: {}", why));
    }
    try {
      // Writers of other connections and processes wait instead of failing.
      sqlite3_busy_timeout(db_, static_cast<int>(BUSY_WAIT.count()));
      use_write_ahead_log();
      query("PRAGMA synchronous=FULL", {});
      // Reads come straight from the file's pages in the system's cache, shared
      // by every connection, instead of being copied into each one's own.
      query("PRAGMA mmap_size=1073741824", {});
      query("PRAGMA foreign_keys=ON", {});
    } catch (...) {
      close();
      throw;
    }
  }
  ~SqliteConnection() override { close(); }

  Rows query(std::string_view sql, const std::vector<Param>& params) override {
    refuse_unfit_texts(params);
    sqlite3_stmt* stmt = prepared(sql);
    sqlite3_reset(stmt);
    // Every "?" gets a value below, so the old ones need no clearing; the
    // texts are bound in place, as they outlive the statement's run.
    if (sqlite3_bind_parameter_count(stmt) != static_cast<int>(params.size()))
      throw DbError(fmt::format("sqlite bind: {} values for {} parameters", params.size(),
                                sqlite3_bind_parameter_count(stmt)));
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      const int rc = params[i]
                         ? sqlite3_bind_text(stmt, index, params[i]->data(),
                                             static_cast<int>(params[i]->size()), SQLITE_STATIC)
                         : sqlite3_bind_null(stmt, index);
      if (rc != SQLITE_OK) fail("bind");
    }
    // One writer at a time, queued here: SQLite's own wait for the write lock
    // polls with sleeps of up to 100 ms, so under a burst of votes a writer
    // could lose the race again and again and wait seconds while others went
    // first. (BEGIN IMMEDIATE takes the lock in begin(); it is let go once no
    // transaction is open.)
    if (!sqlite3_stmt_readonly(stmt) && !writing_.owns_lock())
      writing_ = std::unique_lock(*writers_);
    const WriterRelease release(*this);
    Rows rows;
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        sqlite3_reset(stmt);
        fail("step");
      }
      Row row;
      const int n = sqlite3_column_count(stmt);
      for (int c = 0; c < n; ++c) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        if (text)
          row.emplace_back(
              std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        else
          row.emplace_back(std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(stmt);
    return rows;
  }

  void begin() override {
    if (!writing_.owns_lock()) writing_ = std::unique_lock(*writers_);
    query("BEGIN IMMEDIATE", {});
  }
  bool usable() const override { return db_ != nullptr; }

 private:
  static constexpr std::chrono::milliseconds BUSY_WAIT{10'000};

  // Lets the writers' lock go when a statement ends outside a transaction.
  struct WriterRelease {
    SqliteConnection& c;
    explicit WriterRelease(SqliteConnection& connection) : c(connection) {}
    WriterRelease(const WriterRelease&) = delete;
    WriterRelease& operator=(const WriterRelease&) = delete;
    ~WriterRelease() {
      if (c.writing_.owns_lock() && (!c.db_ || sqlite3_get_autocommit(c.db_))) c.writing_.unlock();
    }
  };

  // Turning a new file over to the write-ahead log needs the file to itself,
  // and when several connections ask at once SQLite answers "locked" straight
  // away instead of calling the busy handler (waiting could deadlock them).
  // So the switch is tried again here for as long as a writer would wait.
  void use_write_ahead_log() {
    const auto give_up = std::chrono::steady_clock::now() + BUSY_WAIT;
    for (;;) {
      const int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return;
      if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || std::chrono::steady_clock::now() > give_up)
        fail("journal mode");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  void close() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    sqlite3_close(db_);  // rolls back an open transaction
    db_ = nullptr;
    if (writing_.owns_lock()) writing_.unlock();
  }
  sqlite3_stmt* prepared(std::string_view sql) {
    for (auto& [text, stmt] : cache_)
      if (text == sql) return stmt;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
        SQLITE_OK)
      fail("prepare");
    // Statements with a varying number of "?" (key lists) are many; keep a few.
    if (cache_.size() >= 64) {
      sqlite3_finalize(cache_.front().second);
      cache_.erase(cache_.begin());
    }
    cache_.emplace_back(std::string(sql), stmt);
    return stmt;
  }
  [[noreturn]] void fail(std::string_view step) {
    throw DbError(fmt::format("sqlite {}: {}", step, sqlite3_errmsg(db_)));
  }

  sqlite3* db_ = nullptr;
  std::vector<std::pair<std::string, sqlite3_stmt*>> cache_;
  std::shared_ptr<std::mutex> writers_;
  std::unique_lock<std::mutex> writing_;
};

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(std::string path) : path_(std::move(path)) {}
  std::unique_ptr<Connection> connect() override {
    return std::make_unique<SqliteConnection>(path_, writers_);
  }
  std::vector<std::vector<std::string>> migrations() const override {
    return schema("INTEGER PRIMARY KEY AUTOINCREMENT");
  }
  void lock_schema(Connection&) const override {}   // BEGIN IMMEDIATE already excludes writers
  void lock_reports(Connection&) const override {}  // the same
  void lock_caller(Connection&, const std::string&) const override {}  // the same
  int parallelism() const override { return 4; }
  bool counts_per_key() const override { return true; }
  std::string describe() const override { return "SQLite file " + path_; }

 private:
  std::string path_;
  std::shared_ptr<std::mutex> writers_ = std::make_shared<std::mutex>();
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const std::string& path) {
  return std::make_unique<SqliteDatabase>(path);
}

void refuse_unfit_texts(const std::vector<Param>& params) {
  for (const Param& p : params)
    if (p && !utf8_chars(*p)) throw DbError("a text is not UTF-8 or holds U+0000");
}

std::unique_ptr<Database> open_database(const std::string& address) {
  if (address.starts_with("postgresql://") || address.starts_with("postgres://"))
    return open_postgres(address);
  return open_sqlite(address);
}

}  // namespace fendrel::service
