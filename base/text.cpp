/*
 * UTF-8 helpers built on one strict decoder, decode(), which the validity check, trimming,
 * cutting, counting and space collapsing use to step through a text by code points. Where the
 * input is ill-formed, these steppers other than the validity check take one byte as one character
 * and go on, so they end on any input. The remaining helpers work byte by byte, which is sound
 * because they compare with ASCII values only, and those never occur inside a multi-byte
 * character.
 */
#include "base/text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace fendrel::text {
namespace {

// Decodes one code point at `i`; gives false on ill-formed input.
bool decode(std::string_view s, std::size_t& i, char32_t& out) {
  // The caller must ensure i < s.size(). Both `i` and `out` change only on success, so a caller
  // can retry from the same place.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; anything below it is an overlong form. The
  // bytes C0 80 decode to 0, under 0x80, and are refused.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // Must come before the loop, which would otherwise read past the end of a cut-off character.
  if (i + len > s.size()) return false;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  out = cp;
  i += len;
  return true;
}

// Length of the character starting at `i` (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  std::size_t j = i;
  char32_t c;
  if (decode(s, j, c)) return j - i;
  return 1;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  char32_t c;
  while (i < s.size()) {
    // Stride over plain ASCII eight bytes at a time: manifests run to megabytes.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII. decode() then takes one
      // character, and the outer loop tries the stride again.
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    // The stride may have ended exactly at the end of the text, where decode() must not be called.
    if (i < s.size() && !decode(s, i, c)) return false;
  }
  return true;
}

bool is_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// Byte length of the white space at the start (or, with from_end, at the end).
std::size_t space_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    char32_t c;
    if (!decode(s, j, c) || !is_space(c)) break;
    i = j;
  }
  return i;
}
}  // namespace

std::string trim(std::string_view s) {
  s.remove_prefix(space_prefix(s));
  // Walk forward, remembering where the last non-space character ended.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    char32_t c;
    if (!decode(s, j, c)) {
      // A stray byte counts as text, not as white space, so it is kept even at the very end.
      j = i + 1;
      end = j;
    } else if (!is_space(c)) {
      end = j;
    }
    i = j;
  }
  return std::string(s.substr(0, end));
}

std::string left_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += char_len(s, i);
  return std::string(s.substr(0, i));
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += char_len(s, i)) ++count;
  return count;
}

std::string single_line(std::string_view s) {
  std::string out(s);
  // The cast matters where char is signed: the bytes of non-ASCII characters would be negative
  // there and turn into blanks.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

std::string strip_unsafe_filename_chars(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<':
      case '>':
      case ':':
      case '"':
      case '/':
      case '\\':
      case '|':
      case '?':
      case '*':
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Runs at either end are replaced too, not dropped: " a \t b" with "_" gives "_a_b".
std::string collapse_spaces(std::string_view s, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  bool in_run = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    char32_t c;
    const bool ok = decode(s, j, c);
    if (!ok) j = i + 1;
    if (ok && is_space(c)) {
      if (!in_run) out += with;
      in_run = true;
    } else {
      out.append(s.substr(i, j - i));
      in_run = false;
    }
    i = j;
  }
  return out;
}

namespace {
std::string encode(std::string_view s, bool plus_for_space) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  // Room for the worst case, three output characters for every byte.
  out.reserve(s.size() * 3);
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      // Works on bytes, so a character of two bytes gives two groups: C3 A9 becomes %C3%A9.
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}
}  // namespace

std::string form_encode(std::string_view s) {
  return encode(s, true);
}
std::string percent_encode(std::string_view s) {
  return encode(s, false);
}

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::filesystem::path utf8_path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Compared by range rather than with tolower(), whose result depends on the locale.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

// No slash is added between base and path, so the path brings its own: "b//", "/p" and the members
// q=a, n=2 give "b/p?q=a&n=2".
std::string make_url(std::string_view base, std::string_view path, const Query& query) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  char sep = '?';
  for (const auto& [name, value] : query) {
    url += sep;
    url += name;
    url += '=';
    url += value;
    sep = '&';
  }
  return url;
}

}  // namespace fendrel::text
