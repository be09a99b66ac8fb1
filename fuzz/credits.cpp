// The licence table and the credits on any bytes. license_usage: a verdict
// of yes comes only with a licence it named, and the name never holds a line
// break. make_credits on a manifest parsed from the bytes: never throws, and
// the page holds no markup but its own: no "<" of the input survives, and
// every link is http or https.
#include "license/credits.h"
#include "base/json_io.h"
#include "fuzz/check.h"
#include "license/license.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fendrel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const license::Usage usage = license::license_usage(bytes);
  if (usage.promotion == license::Verdict::Yes) FUZZ_CHECK(!usage.name.empty());
  FUZZ_CHECK(usage.name.find('\n') == std::string::npos);

  json_io::Parsed parsed = json_io::parse_outside(bytes, 32);
  if (!parsed.ok()) return 0;
  const license::Credits credits = license::make_credits(parsed.value);
  for (std::size_t at = credits.html.find("href=\""); at != std::string::npos;
       at = credits.html.find("href=\"", at + 1)) {
    const std::string_view link = std::string_view(credits.html).substr(at + 6, 8);
    FUZZ_CHECK(link.starts_with("http://") || link.starts_with("https://"));
  }
  // Our own tags only: every "<" opens one of the page's few elements.
  for (std::size_t lt = credits.html.find('<'); lt != std::string::npos;
       lt = credits.html.find('<', lt + 1)) {
    const std::string_view tag = std::string_view(credits.html).substr(lt, 10);
    bool known = false;
    for (std::string_view own :
         {"<!DOCTYPE", "<html",   "</html", "<head",  "</head", "<meta", "<title", "</title",
          "<style",    "</style", "<body",  "</body", "<h1>",   "</h1>", "<h2>",   "</h2>",
          "<p>",       "<p ",     "</p>",   "<a ",    "</a>",   "<br>",  "<span ", "</span>"})
      known = known || tag.starts_with(own);
    FUZZ_CHECK(known);
  }
  return 0;
}
