// The settings sanitizer against any JSON a config.json may hold: the result
// has the keys of the settings table in file order with values of their kinds, sanitizing
// it again changes nothing, and it survives its own file text unchanged.
#include "base/json_io.h"
#include "base/text.h"
#include "config/config_manager.h"
#include "fuzz/check.h"

#include <cstdint>
#include <string_view>

using fendrel::config::Settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Settings parsed = Settings::parse(fendrel::json_io::strip_bom(text), nullptr, false);
  if (parsed.is_discarded()) return 0;

  const Settings once = fendrel::config::sanitize(parsed);
  const Settings& defaults = fendrel::config::defaults();
  FUZZ_CHECK(once.size() == defaults.size());
  auto d = defaults.begin();
  for (auto it = once.begin(); it != once.end(); ++it, ++d) {
    FUZZ_CHECK(it.key() == d.key());
    FUZZ_CHECK(it->type() == d->type());
    if (it->is_number_integer()) FUZZ_CHECK(*it >= 0 && *it <= fendrel::config::COUNT_MAX);
    if (it->is_string())
      FUZZ_CHECK(fendrel::text::is_valid_utf8(it->get_ref<const std::string&>()));
  }
  const std::string& url = once[fendrel::config::key::UPDATE_URL].get_ref<const std::string&>();
  FUZZ_CHECK(url.empty() || fendrel::text::starts_with_nocase(url, "https://"));

  FUZZ_CHECK(fendrel::config::sanitize(once) == once);
  FUZZ_CHECK(Settings::parse(fendrel::config::to_file_text(once)) == once);
  // The readers of single settings take whatever sanitize gave.
  (void)fendrel::config::assets_root(once);
  (void)fendrel::config::has_any_key(once);
  return 0;
}
