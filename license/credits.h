// The credits of a topic folder: CREDITS.txt (plain text, addresses spelled
// out, for print) and CREDITS.html (one paragraph per file, links to each
// file's page and licence), made from the whole manifest.json, so files of
// earlier runs are listed too. Files are grouped by what their licence asks:
// "Credit required", "Credit appreciated", "Not for promotional use" (every
// file that may not promote a business, whatever its credit rule), then
// those that need no credit and those whose licence is not known.
//
// manifest.json is outside input (a person may edit it): every text is cut
// to a bounded length and put on one line, HTML gets every text escaped, only
// http and https addresses become links, and at most MAX_LISTED files are
// listed, so the files stay bounded whatever the manifest holds.
#pragma once

#include "base/json_io.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::license {

inline constexpr std::size_t MAX_LISTED = 20'000;               // files listed; the rest counted
inline constexpr std::size_t MAX_TEXT_CHARS = 300;              // a name, an author, a licence text
inline constexpr std::size_t MAX_URL_CHARS = 2'000;             // longer addresses are not links
inline constexpr std::uintmax_t MAX_MANIFEST_BYTES = 64 << 20;  // larger: not read

struct Credits {
  std::string txt;        // lines end in "\n"
  std::string html;       // lines end in "\n"
  std::size_t files = 0;  // entries of the manifest that name a file
  // Files that may not be used in promotion, per kind in the collection's
  // order ("music", "sfx", ...), and why: "NC", "Sampling+".
  std::vector<std::pair<std::string, std::size_t>> not_for_promotion;
  std::vector<std::string> reasons;
};

// The credits of a parsed manifest (an object with `items`); anything else
// gives credits that list no file.
Credits make_credits(const json_io::Json& manifest);

// Reads `topic`/manifest.json and replaces CREDITS.txt and CREDITS.html whole
// (the platform's line ends in the text file). No manifest.json: credits that
// list nothing. Throws std::runtime_error with a sentence for the user when
// the manifest is too large, not JSON or not UTF-8, and std::system_error
// when a file cannot be read or written (the old credits then stay).
Credits write_credits(const std::filesystem::path& topic);

// The caution for the files that may not promote a business, such as "3 music
// tracks and 1 sound effect may not be used to promote your business (NC).
// They are listed in CREDITS.txt."; empty when there are none.
std::string promotion_caution(const Credits& credits);

// `url` with Unsplash's referral members when it points at unsplash.com.
std::string with_referral(std::string_view url);

}  // namespace fendrel::license
