// The version parser and compare on any two texts (split at the first NUL):
// parse never gives an empty list, writing a parsed version back parses to
// the same list, and is_newer is a strict order.
#include "config/version.h"
#include "fuzz/check.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {
std::string join(const std::vector<unsigned long long>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(parts[i]);
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fendrel::version::is_newer;
  using fendrel::version::parse;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\0');
  const std::string_view a = input.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? "1.0.1" : input.substr(cut + 1);

  const auto pa = parse(a);
  const auto pb = parse(b);
  FUZZ_CHECK(!pa.empty() && !pb.empty());
  FUZZ_CHECK(parse(join(pa)) == pa);
  FUZZ_CHECK(parse("v" + join(pa)) == pa);
  FUZZ_CHECK(!is_newer(a, a));
  FUZZ_CHECK(!(is_newer(a, b) && is_newer(b, a)));
  FUZZ_CHECK(is_newer(a, b) == (pa > pb));
  FUZZ_CHECK(is_newer(a) == is_newer(a, fendrel::version::VERSION));
  return 0;
}
