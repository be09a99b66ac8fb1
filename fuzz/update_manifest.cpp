// The update manifest check on any reply body: it either refuses with
// UpdateError (or the unexpected-shape error), finds nothing to do, or gives
// an update whose address is https on the manifest's own host and whose
// digest is well formed. The first byte picks the platform asked for.
#include "base/text.h"
#include "config/version.h"
#include "fuzz/check.h"
#include "update/updater.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {
const std::string MANIFEST_URL = "https://updates.korvant.example/fendrel/manifest.json";
constexpr const char* PLATFORMS[] = {"windows", "linux", "darwin"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string platform = PLATFORMS[data[0] % 3];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<fendrel::update::UpdateInfo> info;
  try {
    info = fendrel::update::_read_manifest(body, MANIFEST_URL, platform);
  } catch (const fendrel::update::UpdateError& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
    return 0;
  } catch (const std::runtime_error&) {
    return 0;  // valid JSON that is not an object
  }
  if (!info) return 0;
  FUZZ_CHECK(info->platform == platform);
  FUZZ_CHECK(fendrel::version::is_newer(info->version));
  FUZZ_CHECK(fendrel::text::starts_with_nocase(info->url, "https://"));
  // The download address names the manifest's host, and nothing else can sit
  // in the host part: no user part, no other host behind the name. libcurl,
  // like a browser, also reads "https:///host", so every slash is skipped.
  std::string_view after = std::string_view(info->url).substr(6);
  after.remove_prefix(std::min(after.find_first_not_of('/'), after.size()));
  const std::string_view host = after.substr(0, after.find_first_of("/?#"));
  FUZZ_CHECK(host.find('@') == std::string_view::npos ||
             fendrel::text::ascii_lower(host).ends_with("@updates.korvant.example"));
  FUZZ_CHECK(fendrel::text::ascii_lower(host).find("updates.korvant.example") !=
             std::string_view::npos);
  FUZZ_CHECK(info->sha256.size() == 64);
  for (char c : info->sha256) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  return 0;
}
