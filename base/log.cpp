/*
 * Keeps one process-wide sink, a log file plus an optional copy on standard error, and turns
 * messages and caught exceptions into records for it. setup() attaches the file, write() formats a
 * record and then takes the mutex to rotate, append and flush, and shutdown() detaches. The error
 * variants of Logger first expand an exception into text with describe() and stack_trace(), then
 * go through the same write(). A null file pointer means there is no file copy, and records skip
 * it silently.
 */
#include "base/log.h"

#include "base/stack_trace.h"
#include "base/time_stamp.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#include <memory>
#endif

namespace fendrel::log {
namespace {

namespace fs = std::filesystem;

constexpr int BACKUPS = 2;

// Everything behind one mutex: the size check, the rotation and the write of a
// record happen as one step. Deliberately leaked so records written by threads
// that outlive main() never meet a destroyed object.
struct Sink {
  std::mutex mutex;
  fs::path path;
  std::FILE* file = nullptr;
  // Running count of the bytes in the open file, so that write() can decide on a rotation without
  // asking the file system for each record.
  std::uint64_t size = 0;
  bool console = false;
};

Sink& sink() {
  static Sink* s = new Sink;
  return *s;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARNING";
    case Level::Error:
      return "ERROR";
    case Level::Critical:
      return "CRITICAL";
  }
  return "INFO";
}

// fopen takes the system's narrow encoding on Windows, which cannot name every
// folder a user may have; the wide call can.
std::FILE* open_file(const fs::path& path, bool append) {
#ifdef _WIN32
  return _wfopen(path.c_str(), append ? L"ab" : L"wb");
#else
  return std::fopen(path.c_str(), append ? "ab" : "wb");
#endif
}

std::FILE* open_append(const fs::path& path, std::uint64_t& size) {
  std::FILE* f = open_file(path, true);
  if (!f) return nullptr;
  std::error_code ec;
  // Read after the open, which creates a missing file, so a new file counts as 0. If the size
  // can't be read, counting also starts at 0 and the rotation comes later.
  auto n = fs::file_size(path, ec);
  size = ec ? 0 : n;
  return f;
}

fs::path backup(const fs::path& path, int n) {
  fs::path p = path;
  p += "." + std::to_string(n);
  return p;
}

// .2 goes, .1 becomes .2, the file becomes .1, and a new empty file follows.
void rotate(Sink& s) {
  // Closed before the renames because Windows refuses to rename a file that is open this way.
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  std::error_code ec;
  fs::remove(backup(s.path, BACKUPS), ec);
  // Goes from the oldest backup down so that no rename lands on a file still to be moved. With
  // BACKUPS at 2 it runs once, .1 to .2. Errors are ignored since a backup may not exist yet.
  for (int i = BACKUPS - 1; i >= 1; --i) fs::rename(backup(s.path, i), backup(s.path, i + 1), ec);
  fs::rename(s.path, backup(s.path, 1), ec);
  s.file = open_file(s.path, false);
  s.size = 0;
}

}  // namespace

bool setup(const fs::path& path, bool console) {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.path = path;
  s.console = console;
  s.file = open_append(path, s.size);
  return s.file != nullptr;
}

void shutdown() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  s.path.clear();
  s.console = false;
}

void flush() {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fflush(s.file);
  std::fflush(stderr);
}

std::string format_record(Level level, std::string_view name, std::string_view message) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  // The part within the second: 1,234,567 ms since the epoch gives 567.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = time_stamp::local(t);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{},{:03d} {:<7} {}: {}", stamp, static_cast<int>(ms), level_name(level), name,
                     message);
}

void write(Level level, std::string_view name, std::string_view message) {
  if (level < Level::Info) return;
  Sink& s = sink();
  // Formatted before the lock is taken, which keeps the locked part short; records of two threads
  // may therefore land slightly out of time order.
  std::string record = format_record(level, name, message);
  record += '\n';
  std::lock_guard lock(s.mutex);
  if (s.file) {
    // An empty file is never rotated, so a record larger than the limit is still written whole. At
    // a size of 1,048,500 a record of 76 bytes rotates first, one of 75 does not.
    if (s.size > 0 && s.size + record.size() >= ROTATE_BYTES) rotate(s);
    // Checked again because rotate() leaves a null file when the new one can't be opened.
    if (s.file) {
      const std::size_t n = std::fwrite(record.data(), 1, record.size(), s.file);
      std::fflush(s.file);
      s.size += n;
    }
  }
  if (s.console) {
    std::string shorter = fmt::format("{:<7} {}\n", level_name(level), message);
    std::fwrite(shorter.data(), 1, shorter.size(), stderr);
  }
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "(no error)";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string type = typeid(e).name();
#if defined(__GNUG__)
    int status = 0;
    // The demangled name comes from malloc, hence std::free as the deleter.
    std::unique_ptr<char, void (*)(void*)> pretty(
        abi::__cxa_demangle(type.c_str(), nullptr, nullptr, &status), std::free);
    if (status == 0 && pretty) type = pretty.get();
#endif
    return fmt::format("{}: {}", type, e.what());
  } catch (...) {
    return "unknown error";
  }
}

std::string what(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

namespace {

// The message, the error's type and text, and where it was thrown.
std::string with_details(const std::exception_ptr& error, std::string_view message) {
  std::string out = fmt::format("{}\nTraceback: {}", message, describe(error));
  const std::string trace = stack_trace(error);
  if (!trace.empty()) {
    out += '\n';
    out += trace;
  }
  return out;
}

}  // namespace

void Logger::error_with(const std::exception_ptr& error, std::string_view message) const {
  write(Level::Error, name_, with_details(error, message));
}

void Logger::critical_with(const std::exception_ptr& error, std::string_view message) const {
  write(Level::Critical, name_, with_details(error, message));
}

}  // namespace fendrel::log
