// The program's one log: a rotating UTF-8 file plus, in development builds, a
// shorter copy on standard error.
//
// Records look like "2026-09-08 14:03:12,345 INFO    config_manager: message".
// Before a record is written, if the file's size plus the record would reach
// 1 MiB, the file rotates (fendrel.log -> .1 -> .2, the old .2 is dropped), so
// at most three files exist. Every record is formatted and written whole under
// one mutex, so records of several threads never interleave and a rotation
// never splits one. Levels below INFO are dropped. Writing never throws: a log
// file that cannot be opened or written costs the file copy of the records,
// never the caller's work.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace fendrel::log {

enum class Level { Debug, Info, Warning, Error, Critical };

inline constexpr std::uint64_t ROTATE_BYTES = 1'048'576;

// Attaches the rotating file at `path` and, when `console` is true, the copy on
// standard error. Replaces an earlier setup. Gives false when the file could
// not be opened; the console copy (if asked) works all the same.
bool setup(const std::filesystem::path& path, bool console);

// Detaches everything (tests); records are then dropped.
void shutdown();

// Flushes the file; safe from any thread, also before a fast process exit.
void flush();

// Writes one record for module `name`; `message` may span lines (a trace).
void write(Level level, std::string_view name, std::string_view message);

// The record layout without the trailing line break; exposed for tests.
std::string format_record(Level level, std::string_view name, std::string_view message);

// Text for a caught exception: its type and message, for records that carry
// an error's details on the following lines.
std::string describe(const std::exception_ptr& error);
// Just the error's own message ("unknown error" for a non-standard one).
std::string what(const std::exception_ptr& error);

// A named logger, one per module: `Logger log{"config_manager"}; log.info("{}", x);`
class Logger {
 public:
  explicit constexpr Logger(std::string_view name) : name_(name) {}

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... args) const {
    write(Level::Debug, name_, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... args) const {
    write(Level::Info, name_, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... args) const {
    write(Level::Warning, name_, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... args) const {
    write(Level::Error, name_, fmt::format(f, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void critical(fmt::format_string<Args...> f, Args&&... args) const {
    write(Level::Critical, name_, fmt::format(f, std::forward<Args>(args)...));
  }
  // An error record followed by the error's details on the next lines.
  void error_with(const std::exception_ptr& error, std::string_view message) const;
  void critical_with(const std::exception_ptr& error, std::string_view message) const;

  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

}  // namespace fendrel::log
