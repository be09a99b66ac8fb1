/*
 * Keeps the program's settings in a JSON file and works out the folders everything else hangs
 * from. Loading reads the file, checks its encoding, parses it and passes the result through
 * sanitize, which lays accepted values over a fresh copy of the defaults; saving sanitizes again
 * before writing. Callers therefore get a complete object with known keys, even when the file is
 * absent or unreadable. The folder paths share one changeable slot, so a test override has to be
 * in place before anything loads or logs.
 */
#include "config/config_manager.h"

#include "base/json_read.h"
#include "base/log.h"
#include "base/text.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fendrel::config {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

const log::Logger LOG{"config_manager"};

// The executable's folder. Should its path be unknown, the working folder
// still gives the log a place: main then records why it cannot go on.
fs::path& base_dir_slot() {
  // Set once, on first use, and handed out by reference so that set_base_dir_for_tests can replace
  // it. If the working folder cannot be read either, the path is empty.
  static fs::path dir = [] {
    std::error_code ec;
    try {
      return current_exe().parent_path();
    } catch (const std::exception&) {
      return fs::current_path(ec);
    }
  }();
  return dir;
}

// A whole number held as decimal text; kept as text so that values beyond
// 64 bits still print exactly in the out-of-range record.
struct WholeNumber {
  bool negative = false;
  std::string digits;  // no leading zeros; "0" for zero

  static WholeNumber of(long long n) {
    WholeNumber w;
    w.negative = n < 0;
    // Negating after the cast to unsigned keeps the lowest long long defined: -9223372036854775808
    // becomes the digits 9223372036854775808.
    w.digits = std::to_string(n < 0 ? -static_cast<unsigned long long>(n)
                                    : static_cast<unsigned long long>(n));
    return w;
  }
  // A negative zero prints as plain "0".
  std::string text() const { return (negative && digits != "0" ? "-" : "") + digits; }
  // The value when it lies within 0..40.
  std::optional<int> small() const {
    // The length test comes first, so stoi never sees more than two digits and cannot overflow. It
    // relies on digits having no leading zeros. "41" passes here and is refused by the COUNT_MAX
    // test; "-0" counts as 0.
    if (digits.size() > 2 || (negative && digits != "0")) return std::nullopt;
    const int n = std::stoi(digits);
    if (n > COUNT_MAX) return std::nullopt;
    return n;
  }
};

std::optional<WholeNumber> parse_whole_text(std::string_view s) {
  // Optional blanks, an optional sign, decimal digits, optional blanks.
  std::string t = text::trim(s);
  std::string_view v = t;
  WholeNumber w;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    w.negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  // Strips leading zeros: "0012" becomes "12", and "000", with no other digit to find, becomes
  // "0".
  const std::size_t nz = v.find_first_not_of('0');
  w.digits = nz == std::string_view::npos ? "0" : std::string(v.substr(nz));
  return w;
}

// Gives nothing for values that are no whole number at all, while one that is merely too large
// still comes back. sanitize needs the difference, since only the second case is logged.
std::optional<WholeNumber> to_whole(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return WholeNumber::of(v.get<bool>() ? 1 : 0);
    case Json::value_t::number_integer:
      return WholeNumber::of(v.get<long long>());
    case Json::value_t::number_unsigned: {
      WholeNumber w;
      w.digits = std::to_string(v.get<unsigned long long>());
      return w;
    }
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      const double t = std::trunc(d);
      // The limit lies below the long long maximum of about 9.22e18, so the cast is always
      // defined. Fractions are cut towards zero: 12.9 gives 12 and -0.5 gives 0.
      if (std::fabs(t) < 9.0e18) return WholeNumber::of(static_cast<long long>(t));
      WholeNumber w;  // far out of range anyway; print it as a whole number
      w.negative = t < 0;
      w.digits = fmt::format("{:.0f}", std::fabs(t));
      return w;
    }
    case Json::value_t::string:
      return parse_whole_text(v.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// Strings come back without quotes and other values as compact JSON, so a key typed as the bare
// number 123 still reads "123".
std::string text_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::null:
      return "";
    default:
      // The replace handler swaps invalid UTF-8 for a substitute character, where the default one
      // would throw.
      return v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

}  // namespace

// The order here is also the order of the pairs collector_keys returns.
const std::array<Source, 5> SOURCES{{
    {"pexels", "Pexels", "https://www.pexels.com/api/", "photos and videos", key::PEXELS},
    {"pixabay", "Pixabay", "https://pixabay.com/api/docs/", "photos, videos, icons and frames",
     key::PIXABAY},
    {"unsplash", "Unsplash", "https://unsplash.com/developers", "photos", key::UNSPLASH},
    {"jamendo", "Jamendo (client id)", "https://devportal.jamendo.com/", "music", key::JAMENDO},
    {"freesound", "Freesound", "https://freesound.org/apiv2/apply/", "sound effects",
     key::FREESOUND},
}};

fs::path current_exe() {
#ifdef _WIN32
  std::wstring buffer(MAX_PATH, L'\0');
  // A path that does not fit is cut and reported with the full buffer size, so only a smaller
  // result is complete. Otherwise the buffer doubles, from 260 to 520 and so on, and the call is
  // repeated.
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw std::system_error(static_cast<int>(GetLastError()), std::system_category());
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

const fs::path& BASE_DIR() {
  return base_dir_slot();
}

const fs::path& RESOURCE_DIR() {
#ifdef FENDREL_PACKAGED
  static const fs::path dir = ":";  // the Qt resources compiled into the executable
  return dir;
#else
  return BASE_DIR();
#endif
}

// Built afresh on each call, so a changed base folder takes effect at once.
fs::path CONFIG_PATH() {
  return BASE_DIR() / "config.json";
}
fs::path LOG_PATH() {
  return BASE_DIR() / "fendrel.log";
}

void set_base_dir_for_tests(const fs::path& dir) {
  base_dir_slot() = dir;
}

// Built once and shared. Keys are inserted in SETTINGS order, which the ordered JSON type keeps,
// and that fixes the order in the written file.
const Settings& defaults() {
  static const Settings d = [] {
    Settings s = Json::object();
    for (const Setting& setting : SETTINGS) {
      switch (setting.kind) {
        case Kind::Text:
        case Kind::Https:
          s[setting.key] = std::string(setting.text);
          break;
        case Kind::Count:
          s[setting.key] = setting.count;
          break;
        case Kind::Flag:
          s[setting.key] = setting.flag;
          break;
      }
    }
    return s;
  }();
  return d;
}

fs::path default_assets_root() {
  return BASE_DIR() / "assets_library";
}

// A missing, null or blank setting means the default folder. The contains test must come first,
// because operator[] on a const object may not be used with an absent key.
fs::path assets_root(const Settings& config) {
  std::string root;
  if (config.is_object() && config.contains(key::ASSETS_ROOT) &&
      !config[key::ASSETS_ROOT].is_null())
    root = text::trim(text_form(config[key::ASSETS_ROOT]));
  // The setting is UTF-8; a plain path from it would read it in the system's
  // code page on Windows and send files elsewhere.
  return root.empty() ? default_assets_root() : text::utf8_path(root);
}

// Returns one pair per source even when its key is missing, with empty text in that case.
std::vector<std::pair<std::string, std::string>> collector_keys(const Settings& config) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const Source& s : SOURCES) {
    std::string value;
    if (config.is_object() && config.contains(s.settings_key))
      value = text_form(config[std::string(s.settings_key)]);
    keys.emplace_back(s.id, value);
  }
  return keys;
}

bool has_any_key(const Settings& config) {
  // Trimmed, so a key field holding only blanks does not count as a key.
  for (const auto& [id, value] : collector_keys(config))
    if (!text::trim(value).empty()) return true;
  return false;
}

std::string text_setting(const Settings& config, std::string_view key) {
  const auto it = config.find(std::string(key));
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a stored false turns a flag off; an absent value or one of another type reads as true.
bool flag_setting(const Settings& config, std::string_view key) {
  const auto it = config.find(std::string(key));
  return it == config.end() || !it->is_boolean() || it->get<bool>();
}

// Starts from the defaults and walks SETTINGS rather than the input, so unknown keys are dropped,
// missing ones filled in and the order stays fixed. Input that is not an object yields the plain
// defaults.
Settings sanitize(const Settings& config) {
  Settings out = defaults();
  if (!config.is_object()) return out;
  for (const Setting& setting : SETTINGS) {
    const auto in = config.find(setting.key);
    if (in == config.end()) continue;
    Json& value = out[setting.key];
    switch (setting.kind) {
      case Kind::Flag:
        value = json_read::truthy(*in);
        break;
      case Kind::Count: {
        const auto whole = to_whole(*in);
        if (!whole) break;  // not a whole number: the default stays, silently
        if (const auto n = whole->small()) {
          value = *n;
        } else {
          // value still holds the default at this point, so the record names what will really be
          // used: 41 for count_photos logs "count_photos=41 is out of range; using 12."
          LOG.warning("{}={} is out of range; using {}.", setting.key, whole->text(), value.dump());
        }
        break;
      }
      case Kind::Text:
        value = text_form(*in);
        break;
      case Kind::Https: {
        std::string url = text_form(*in);
        if (!url.empty() && !text::starts_with_nocase(url, "https://")) {
          LOG.warning("The update URL must use https. Falling back to the default.");
          url = std::string(setting.text);
        }
        value = std::move(url);
        break;
      }
    }
  }
  return out;
}

std::string to_file_text(const Settings& data) {
  return json_io::to_text(data, 2);
}

void _atomic_write_json(const fs::path& path, const Settings& data) {
  // The text is complete before replace_file starts, so an error while forming it leaves the file
  // on disk alone.
  json_io::replace_file(path, to_file_text(data), json_io::Access::OwnerOnly);
}

// Keeps a single copy, the newest: an earlier ".broken" is deleted first. If that or the rename
// fails, the function returns quietly and the unreadable file stays where it was.
void _keep_broken(const fs::path& path) {
  fs::path kept = path;
  kept += ".broken";
  std::error_code ec;
  if (fs::exists(kept, ec)) {
    fs::remove(kept, ec);
    if (ec) return;
  }
  fs::rename(path, kept, ec);
  if (ec) return;
  LOG.warning("The unreadable file was kept as {}", text::path_utf8(kept));
}

Settings load_config() {
  const fs::path path = CONFIG_PATH();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    Settings d = defaults();
    // A folder that cannot be written to does not stop the program; it runs on the defaults and
    // the error is only logged.
    try {
      _atomic_write_json(path, d);
      LOG.info("Created {} with default settings.", text::path_utf8(path));
    } catch (const std::system_error& e) {
      LOG.error("Could not create the settings file: {}", e.code().message());
    }
    return d;
  }
  Json parsed;
  try {
    const std::string raw = json_io::read_file(path);
    // The mark some editors put at the start of a file is taken off before checking and parsing.
    // body is a view into raw, so raw must outlive it.
    const std::string_view body = json_io::strip_bom(raw);
    if (!text::is_valid_utf8(body)) throw std::runtime_error("the file is not valid UTF-8");
    json_io::Parsed read = json_io::parse_outside(body);
    if (!read.ok()) throw std::runtime_error(read.error);
    parsed = std::move(read.value);
  } catch (const std::system_error& e) {
    LOG.error("The settings file could not be read ({}). Using defaults.", e.code().message());
    _keep_broken(path);
    return defaults();
  } catch (const std::exception& e) {
    LOG.error("The settings file could not be read ({}). Using defaults.", e.what());
    _keep_broken(path);
    return defaults();
  }
  // Valid JSON of another shape, such as a list, is also set aside. Without this test sanitize
  // would return the defaults and the next save would overwrite the file.
  if (!parsed.is_object()) {
    _keep_broken(path);
    return defaults();
  }
  return sanitize(parsed);
}

void save_config(const Settings& config) {
  // Sanitizing here as well means a map changed by its caller cannot put unknown keys or
  // out-of-range counts into the file.
  _atomic_write_json(CONFIG_PATH(), sanitize(config));
}

}  // namespace fendrel::config
