// The Internet Archive's length reader on any text and any JSON number: it
// never overflows (UBSan stops on a float-to-integer cast out of range), its
// result stays within ±1e15, blanks around the text change nothing, and a
// plain "S", "M:SS" or "H:MM:SS" (digits, a fraction on the last part) gives
// what whole-number arithmetic gives. The first bytes also build such texts
// directly, so every run checks the arithmetic.
#include "fuzz/check.h"
#include "shopmusic/detail.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using fendrel::shopmusic::_archive_seconds;
using fendrel::shopmusic::Json;

bool all_digits(std::string_view s) {
  if (s.empty() || s.size() > 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The seconds of up to three colon-separated runs of at most six digits, the
// last of which may carry a fraction of at most six digits; nullopt for any
// other text.
std::optional<long long> reference(std::string_view s) {
  long long total = 0;
  int parts = 0;
  while (true) {
    const std::size_t colon = s.find(':');
    std::string_view part = s.substr(0, colon);
    if (++parts > 3) return std::nullopt;
    if (colon == std::string_view::npos) {
      const std::size_t dot = part.find('.');
      if (dot != std::string_view::npos) {
        const std::string_view fraction = part.substr(dot + 1);
        if (!fraction.empty() && !all_digits(fraction)) return std::nullopt;
        part = part.substr(0, dot);
      }
    }
    if (!all_digits(part)) return std::nullopt;
    total = total * 60 + std::stoll(std::string(part));
    if (colon == std::string_view::npos) return total;
    s.remove_prefix(colon + 1);
  }
}

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T v{};
  const std::size_t n = std::min(sizeof v, size);
  std::memcpy(&v, data, n);
  data += n;
  size -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const long long seconds = _archive_seconds(s);
  FUZZ_CHECK(seconds >= -1'000'000'000'000'000 && seconds <= 1'000'000'000'000'000);
  FUZZ_CHECK(_archive_seconds(" \t" + std::string(s) + "\u3000\n") == seconds);
  if (const auto expected = reference(s)) FUZZ_CHECK(seconds == *expected);
  const Json as_text(s);
  FUZZ_CHECK(_archive_seconds(&as_text) == seconds);

  // The same bytes as numbers: hours, minutes and seconds for the three
  // forms, and any double or integer as a JSON number.
  const auto h = take<std::uint16_t>(data, size) % 1000;
  const auto m = take<std::uint8_t>(data, size) % 60;
  const auto sec = take<std::uint8_t>(data, size) % 60;
  const auto hundredths = take<std::uint8_t>(data, size) % 100;
  char form[64];
  std::snprintf(form, sizeof form, "%u:%02u:%02u.%02u", h, m, sec, hundredths);
  FUZZ_CHECK(_archive_seconds(form) == h * 3600LL + m * 60 + sec);
  std::snprintf(form, sizeof form, "%u:%02u", h, sec);
  FUZZ_CHECK(_archive_seconds(form) == h * 60LL + sec);
  std::snprintf(form, sizeof form, "%u.%02u", h, hundredths);
  FUZZ_CHECK(_archive_seconds(form) == h);

  const auto d = take<double>(data, size);
  const Json number(d);
  const long long from_number = _archive_seconds(&number);
  FUZZ_CHECK(from_number >= -1'000'000'000'000'000 && from_number <= 1'000'000'000'000'000);
  if (d >= 0 && d < 1e9) FUZZ_CHECK(from_number == static_cast<long long>(d));
  const Json integer(take<std::int64_t>(data, size));
  (void)_archive_seconds(&integer);
  const Json unsigned_integer(take<std::uint64_t>(data, size));
  (void)_archive_seconds(&unsigned_integer);
  return 0;
}
