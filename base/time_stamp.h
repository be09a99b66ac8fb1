// Time stamps in files and records: UTC as "%Y-%m-%dT%H:%M:%SZ", and the
// local clock's calendar fields. Header-only, so that the service, which
// links none of the program's units, shares it.
#pragma once

#include <ctime>
#include <string>

namespace fendrel::time_stamp {

// `t` on the system's local clock (its time zone and daylight saving),
// through the thread-safe call of each system.
inline std::tm local(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

inline std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &now);
#else
  gmtime_r(&now, &tm);
#endif
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace fendrel::time_stamp
