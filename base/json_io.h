// Ordered JSON files: read with a leading byte-order mark dropped, written as
// UTF-8 without one, non-ASCII unescaped, with the platform's line ends, and
// replaced whole through a temporary file that is synced and renamed.
#pragma once

#include <nlohmann/json.hpp>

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
