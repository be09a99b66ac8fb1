// Ordered JSON files: read with a leading byte-order mark dropped, written as
// UTF-8 without one, non-ASCII unescaped, with the platform's line ends, and
// replaced whole through a temporary file that is synced and renamed.
//
// JSON that comes from outside (a service's reply, a file a person may have
// edited) is read through parse_outside, which never throws for the text,
// finds members in linear time, and refuses nesting past a fixed depth before
// anything deeper is built: copying, comparing and writing out a value recurse
// once per level, so a reply of half a million nested lists would otherwise
// end the program.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace fendrel::json_io {

using Json = nlohmann::ordered_json;

// The platform's line end: "\r\n" on Windows, "\n" elsewhere.
std::string_view line_end();

// Reads a whole file into a string; throws std::system_error on failure.
std::string read_file(const std::filesystem::path& path);

// Drops a leading UTF-8 byte-order mark.
std::string_view strip_bom(std::string_view s);

// Far beyond any real reply or file of ours, far below what the stack holds.
inline constexpr std::size_t MAX_DEPTH = 256;

struct Parsed {
  Json value;         // null unless read
  std::string error;  // empty when read; else one short line that never quotes the text
  bool ok() const { return error.empty(); }
};

// Parses `text` (a leading byte-order mark dropped) as one JSON value whose
// lists and objects nest at most `max_depth` levels. On failure `error` says
// why, made to follow "the reply is": "not valid JSON: syntax error at byte N"
// (or ": the text is empty", ": a number out of range"), or "nested deeper
// than N levels". Throws only what allocation throws.
Parsed parse_outside(std::string_view text, std::size_t max_depth = MAX_DEPTH);

// Serialises with `indent` blanks per level, non-ASCII kept as it is, an empty
// array as "[]", a final line end, and every line ending in line_end().
std::string to_text(const Json& value, int indent);

enum class Access { Default, OwnerOnly };

// Writes `bytes` to `path` + ".tmp" (created or emptied; owner-only when asked),
// flushes and syncs it, renames it over `path` and syncs the folder (POSIX).
// Throws std::system_error naming the failed step; `path` is then untouched.
void replace_file(const std::filesystem::path& path, std::string_view bytes,
                  Access access = Access::Default);

#ifdef _WIN32
// The owner-only rights in SDDL: a protected DACL that grants the current
// user alone (no inherited entries, no administrators, no SYSTEM).
std::wstring owner_only_sddl();
#endif

}  // namespace fendrel::json_io
