// The licence normaliser on any text: the code is always one of the seven,
// blanks around the text and the case of its letters change nothing, a code
// read again gives itself, and a plain-ASCII text gets the code that a
// straightforward reading of the seven tests gives.
#include "base/text.h"
#include "fuzz/check.h"
#include "shopmusic/shopmusic.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using fendrel::shopmusic::normalize_license;

bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
}

bool has(std::string_view s, std::string_view x) {
  return s.find(x) != std::string_view::npos;
}

// `x` with a word boundary on both sides, anywhere in `s` (lower case, ASCII).
bool has_word(std::string_view s, std::string_view x) {
  for (std::size_t at = s.find(x); at != std::string_view::npos; at = s.find(x, at + 1)) {
    const std::size_t end = at + x.size();
    if ((at == 0 || !is_word_char(s[at - 1])) && (end == s.size() || !is_word_char(s[end])))
      return true;
  }
  return false;
}

std::string reference(std::string_view raw) {
  const std::string s = fendrel::text::ascii_lower(fendrel::text::trim(raw));
  if (s.empty()) return "unknown";
  if (has_word(s, "nc") || has(s, "noncommercial") || has(s, "non-commercial") || has(s, "/by-nc"))
    return "nc";
  if (has(s, "publicdomain/zero") || has_word(s, "cc0") || has_word(s, "zero")) return "cc0";
  if (has(s, "publicdomain") || has(s, "public domain") || has_word(s, "pdm") || has_word(s, "pd"))
    return "pdm";
  for (const char* tail : {"sa", "nd"})
    for (const char* sep : {"", "-", " "})
      if (has(s, std::string("by") + sep + tail)) return std::string("by-") + tail;
  if (has_word(s, "by") || has(s, "attribution")) return "by";
  return "unknown";
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string code = normalize_license(s);
  const auto& codes = fendrel::shopmusic::LICENSE_CODES;
  FUZZ_CHECK(std::find(codes.begin(), codes.end(), code) != codes.end());
  FUZZ_CHECK(normalize_license(code) == code);

  FUZZ_CHECK(normalize_license(" \t" + std::string(s) + "\n\u00A0") == code);
  FUZZ_CHECK(normalize_license(ascii_upper(s)) == code);
  FUZZ_CHECK(normalize_license(fendrel::text::ascii_lower(s)) == code);
  const fendrel::shopmusic::Json value(s);
  FUZZ_CHECK(normalize_license(&value) == code);

  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    FUZZ_CHECK(code == reference(s));
  return 0;
}
