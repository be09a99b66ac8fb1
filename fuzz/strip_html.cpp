// The catalogue HTML cleaner on any bytes: the result is trimmed with its
// white space collapsed, never longer than the input, well-formed UTF-8 when
// the input was; and when the input holds no entity (so that decoding cannot
// make new tags), no tag is left and cleaning again changes nothing.
#include "base/text.h"
#include "fuzz/check.h"
#include "shopmusic/detail.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace text = fendrel::text;

// A tag is "<", at least one character other than ">", then ">".
bool holds_tag(std::string_view s) {
  for (std::size_t lt = s.find('<'); lt != std::string_view::npos; lt = s.find('<', lt + 1)) {
    const std::size_t gt = s.find('>', lt + 1);
    if (gt == std::string_view::npos) return false;
    if (gt > lt + 1) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fendrel::shopmusic::_strip_html;
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string out = _strip_html(s);

  FUZZ_CHECK(out.size() <= s.size());
  FUZZ_CHECK(text::trim(out) == out);
  FUZZ_CHECK(text::collapse_spaces(out, " ") == out);
  if (text::is_valid_utf8(s)) FUZZ_CHECK(text::is_valid_utf8(out));

  if (s.find('&') == std::string_view::npos) {
    FUZZ_CHECK(!holds_tag(out));
    FUZZ_CHECK(_strip_html(out) == out);
    if (s.find('<') == std::string_view::npos)
      FUZZ_CHECK(out == text::trim(text::collapse_spaces(s, " ")));
  }
  // Tags and blanks around a text without angle brackets are not part of it.
  if (s.find_first_of("<>") == std::string_view::npos)
    FUZZ_CHECK(_strip_html("<p> " + std::string(s) + "\t<br/>") == out);
  return 0;
}
