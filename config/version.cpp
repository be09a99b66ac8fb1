#include "config/version.h"

#include "base/text.h"

namespace fendrel::version {

std::vector<unsigned long long> parse(std::optional<std::string_view> text) {
  std::string s = text::trim(text.value_or(""));
  std::size_t start = s.find_first_not_of("vV");
  std::string_view rest =
      start == std::string::npos ? std::string_view{} : std::string_view(s).substr(start);

  std::vector<unsigned long long> out;
  while (true) {
    const std::size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    if (digits == 0) break;
    unsigned long long value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const unsigned d = static_cast<unsigned>(piece[i] - '0');
      // Saturate instead of wrapping: a huge number must still compare as huge.
      value = value > (~0ULL - d) / 10 ? ~0ULL : value * 10 + d;
    }
    out.push_back(value);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (out.empty()) out.push_back(0);
  return out;
}

bool is_newer(std::optional<std::string_view> candidate, std::optional<std::string_view> current) {
  // Element by element; when one is a prefix of the other the longer wins,
  // which is exactly the lexicographic order of the lists.
  return parse(candidate) > parse(current);
}

}  // namespace fendrel::version
