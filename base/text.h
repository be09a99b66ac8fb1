// UTF-8 text helpers shared by the engine and the windows. Every cut counts
// characters (code points), never bytes; white space is Unicode white space.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::text {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// True for a Unicode white-space code point (what Python's str.isspace() says).
bool is_space(char32_t c);

// Removes Unicode white space at both ends.
std::string trim(std::string_view s);

// The first `n` characters of `s` (a valid UTF-8 text).
std::string left_chars(std::string_view s, std::size_t n);

// Number of characters of a valid UTF-8 text.
std::size_t char_count(std::string_view s);

// Drops the nine characters that no file or folder name may hold: < > : " / \ | ? *
std::string strip_unsafe_filename_chars(std::string_view s);

// `s` on one line: each control character (C0 and DEL, the line breaks among
// them) becomes a blank, so that outside text cannot end a line of a file early.
std::string single_line(std::string_view s);

// Replaces each run of Unicode white space with `with`.
std::string collapse_spaces(std::string_view s, std::string_view with);

// Form encoding of a query value: ASCII letters, digits and _ . - ~ kept, a blank
// becomes "+", every other byte is %XX with upper-case hex digits.
std::string form_encode(std::string_view s);

// An address from a base (trailing "/" dropped), a path, and query members
// already encoded, joined with "&" after "?".
using Query = std::vector<std::pair<std::string, std::string>>;
std::string make_url(std::string_view base, std::string_view path, const Query& query);

// Percent-encoding of a path segment or query value with %20 for a blank
// (RFC 3986 unreserved characters kept).
std::string percent_encode(std::string_view s);

// A path as UTF-8 text and back, the same on every platform (path::string()
// is the system's narrow encoding on Windows).
std::string path_utf8(const std::filesystem::path& path);
std::filesystem::path utf8_path(std::string_view utf8);

// ASCII lower case (for scheme and host comparisons).
std::string ascii_lower(std::string_view s);

// True when `s` begins with `prefix`, ASCII letters compared without regard to case.
bool starts_with_nocase(std::string_view s, std::string_view prefix);

}  // namespace fendrel::text
