// The topic and file-name cleaners and the UTF-8 helpers under them, on any
// bytes. The UTF-8 check is compared with nlohmann's, which refuses to write
// a string that is not well-formed UTF-8.
#include "base/json_io.h"
#include "base/text.h"
#include "collect/collector.h"
#include "collect/detail.h"
#include "fuzz/check.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using fendrel::collect::Json;
namespace text = fendrel::text;

bool nlohmann_says_utf8(std::string_view s) {
  try {
    (void)Json(std::string(s)).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

bool starts_or_ends_with_space(std::string_view s) {
  // Decodes the first and the last character through the helpers themselves:
  // trim must leave neither a white-space character.
  if (s.empty()) return false;
  const std::string first = text::left_chars(s, 1);
  std::string last;
  const std::size_t n = text::char_count(s);
  last = std::string(s.substr(text::left_chars(s, n - 1).size()));
  return text::collapse_spaces(first, "") != first || text::collapse_spaces(last, "") != last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const bool valid = text::is_valid_utf8(s);
  FUZZ_CHECK(valid == nlohmann_says_utf8(s));

  // Topic folder names.
  const std::string slug = fendrel::collect::topic_slug(s);
  FUZZ_CHECK(!slug.empty());
  FUZZ_CHECK(text::char_count(slug) <= 80);
  FUZZ_CHECK(slug.find_first_of("<>:\"/\\|?*") == std::string::npos);
  FUZZ_CHECK(slug.find("--") == std::string::npos);
  FUZZ_CHECK(slug[0] != '-' && slug[0] != '.');
  FUZZ_CHECK(text::collapse_spaces(slug, "") == slug);  // no white space at all
  if (valid) FUZZ_CHECK(text::is_valid_utf8(slug));

  // Item ids in file names.
  const std::string id = fendrel::collect::detail::safe_id(Json{{"id", valid ? s : "x"}});
  for (char c : id)
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_');

  // The nine characters, and the white-space helpers.
  const std::string stripped = text::strip_unsafe_filename_chars(s);
  FUZZ_CHECK(stripped.find_first_of("<>:\"/\\|?*") == std::string::npos);
  FUZZ_CHECK(text::strip_unsafe_filename_chars(stripped) == stripped);
  if (valid) {
    const std::string trimmed = text::trim(s);
    FUZZ_CHECK(text::trim(trimmed) == trimmed);
    FUZZ_CHECK(!starts_or_ends_with_space(trimmed));
    FUZZ_CHECK(s.find(trimmed) != std::string_view::npos);
    const std::string collapsed = text::collapse_spaces(s, " ");
    FUZZ_CHECK(text::collapse_spaces(collapsed, " ") == collapsed);
    FUZZ_CHECK(text::is_valid_utf8(collapsed));
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{80}}) {
      const std::string cut = text::left_chars(s, n);
      FUZZ_CHECK(s.substr(0, cut.size()) == cut);
      FUZZ_CHECK(text::is_valid_utf8(cut));
      FUZZ_CHECK(text::char_count(cut) == std::min(n, text::char_count(s)));
    }
  }
  return 0;
}
