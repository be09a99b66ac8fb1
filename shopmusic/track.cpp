// The track record, the licence codes and the small text helpers that every
// part of shop music shares.
#include "base/text.h"
#include "config/version.h"
#include "shopmusic/detail.h"
#include "shopmusic/shopmusic.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <openssl/evp.h>
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace fendrel::shopmusic {

namespace {

// A compiled pattern, matched without regard to case, with Unicode letters
// and digits as word characters (UTF + UCP). Invalid UTF-8 in a catalogue's
// text simply fails to match instead of ending the match with an error.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &error,
                          &offset, nullptr);
    if (code_ == nullptr) throw std::logic_error("bad licence pattern");
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool found_in(std::string_view subject) const {
    // Match data per call: the compiled code is shared between threads.
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
    if (!data) throw std::bad_alloc();
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                               0, 0, data.get(), nullptr);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct LicenceTest {
  Pattern pattern;
  std::string_view code;
};

// In order: the first that matches names the code. Non-commercial comes first
// so that "by-nc-sa" never passes for an attribution licence.
const std::array<LicenceTest, 6>& licence_tests() {
  static const std::array<LicenceTest, 6> tests{{
      {Pattern(R"(\bnc\b|noncommercial|non-commercial|/by-nc)"), "nc"},
      {Pattern(R"(publicdomain/zero|\bcc0\b|\bzero\b)"), "cc0"},
      {Pattern(R"(publicdomain|public domain|\bpdm\b|\bpd\b)"), "pdm"},
      {Pattern(R"(by[\x{2D}\x{2011} ]?sa)"), "by-sa"},
      {Pattern(R"(by[\x{2D}\x{2011} ]?nd)"), "by-nd"},
      {Pattern(R"(\bby\b|attribution)"), "by"},
  }};
  return tests;
}

// The first `n` hexadecimal digits of the SHA-1 digest of `bytes`.
std::string sha1_hex(std::string_view bytes, std::size_t n) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 is not available");
  std::string hex;
  for (unsigned int i = 0; i < length && hex.size() < n; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex.substr(0, n);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos);
  s = std::move(out);
}

// A decimal number as Python's float() reads it (blanks around, a sign, a
// fraction, an exponent); nullopt when unreadable or not finite.
std::optional<double> decimal(std::string_view raw) {
  std::string t = text::trim(raw);
  std::string_view s = t;
  // One sign at most: from_chars takes a "-" itself, so "+-5" must be refused here.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

long long truncate_seconds(double v) {
  if (!std::isfinite(v) || std::fabs(v) > 1e15) return 0;
  return static_cast<long long>(std::trunc(v));
}

}  // namespace

int ext_rank(std::string_view ext) {
  for (const auto& [e, rank] : EXT_RANK)
    if (e == ext) return rank;
  return EXT_RANK_OTHER;
}

bool is_good_ext(std::string_view ext) {
  return std::find(GOOD_EXT.begin(), GOOD_EXT.end(), ext) != GOOD_EXT.end();
}

std::string normalize_license(std::string_view raw) {
  const std::string t = text::trim(raw);
  if (t.empty()) return "unknown";
  for (const auto& test : licence_tests())
    if (test.pattern.found_in(t)) return std::string(test.code);
  return "unknown";
}

std::string normalize_license(const Json* raw) {
  if (raw == nullptr) return normalize_license(std::string_view());
  if (raw->is_string()) return normalize_license(raw->get_ref<const std::string&>());
  if (raw->is_number()) return normalize_license(raw->dump());
  return normalize_license(std::string_view());
}

bool license_ok(std::string_view code, const std::vector<std::string>& allow) {
  return allow.empty() || std::find(allow.begin(), allow.end(), code) != allow.end();
}

std::string Track::minutes() const {
  // A negative length is as unknown as a missing one.
  if (!seconds || *seconds <= 0) return {};
  return fmt::format("{}:{:02d}", *seconds / 60, *seconds % 60);
}

double Track::megabytes() const {
  return bytes ? static_cast<double>(*bytes) / 1'048'576.0 : 0.0;
}

std::string Track::filename() const {
  std::string base = title.value_or("");
  if (base.empty()) base = "track";
  base = text::strip_unsafe_filename_chars(base);
  // Control characters have no place in a file name (a NUL would even cut it short).
  std::erase_if(base, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && !text::is_space(u)) || u == 0x7F;
  });
  base = text::trim(base);

  // Drop an audio extension; dots at the very start never begin one.
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && base.find_first_not_of('.') < dot &&
      is_good_ext(text::ascii_lower(std::string_view(base).substr(dot))))
    base.erase(dot);

  base = text::collapse_spaces(base, " ");
  base = text::left_chars(base, 70);
  const std::size_t first = base.find_first_not_of(". ");
  base = first == std::string::npos ? std::string() : base.substr(first);
  base.erase(base.find_last_not_of(". ") + 1);
  if (base.empty()) base = "track";

  std::string extension = ext.value_or("");
  if (extension.empty()) extension = ".mp3";
  // The extension comes from a catalogue's file name: never let it name a folder.
  extension = text::strip_unsafe_filename_chars(extension);
  return fmt::format("{} [{}]{}", base, sha1_hex(key.value_or(""), 6), extension);
}

Json Track::as_meta() const {
  Json meta = Json::object();
  meta["source"] = source ? Json(*source) : Json(nullptr);
  meta["kind"] = "music";
  meta["title"] = title.value_or("");
  meta["page_url"] = page_url.value_or("");
  meta["license"] = license_name.value_or("");
  return meta;
}

const std::vector<Preset> PRESETS = [] {
  std::vector<Preset> presets;
  for (const wire::BuiltinPreset& p : wire::BUILTIN_PRESETS)
    presets.push_back(Preset{.name = std::string(p.name),
                             .source = std::string(p.source),
                             .query = p.full_query(),
                             .description = std::string(p.description),
                             .count = p.count,
                             .min_seconds = p.min_seconds,
                             .max_seconds = p.max_seconds});
  return presets;
}();

net::Session _session(const StopFn& should_stop) {
  net::SessionOptions options{version::HTTP_HEADERS, {}};
  options.should_stop = should_stop;
  return net::Session(std::move(options));
}

std::string _strip_html(std::string_view raw) {
  // Tags: "<", at least one character other than ">", then ">".
  std::string s;
  s.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t lt = raw.find('<', i);
    if (lt == std::string_view::npos) break;
    const std::size_t gt = raw.find('>', lt + 1);
    if (gt == std::string_view::npos) break;  // no tag can close any more
    if (gt == lt + 1) {                       // "<>" is no tag
      s.append(raw, i, lt + 1 - i);
      i = lt + 1;
      continue;
    }
    s.append(raw, i, lt - i);
    i = gt + 1;
  }
  s.append(raw.substr(std::min(i, raw.size())));

  // Each entity once, "&amp;" first: "&amp;lt;" becomes "<" and "&amp;amp;" "&amp;".
  replace_all(s, "&amp;", "&");
  replace_all(s, "&lt;", "<");
  replace_all(s, "&gt;", ">");
  replace_all(s, "&quot;", "\"");
  replace_all(s, "&#039;", "'");
  replace_all(s, "&nbsp;", " ");
  return text::trim(text::collapse_spaces(s, " "));
}

long long _archive_seconds(std::string_view raw) {
  const std::string t = text::trim(raw);
  if (t.empty()) return 0;
  if (t.find(':') == std::string::npos) {
    const auto v = decimal(t);
    return v ? truncate_seconds(*v) : 0;
  }
  double total = 0;
  std::string_view rest = t;
  while (true) {
    const std::size_t colon = rest.find(':');
    const auto part = decimal(rest.substr(0, colon));
    if (!part) return 0;
    total = total * 60 + *part;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return truncate_seconds(total);
}

long long _archive_seconds(const Json* raw) {
  if (raw == nullptr) return 0;
  if (raw->is_number()) return truncate_seconds(raw->get<double>());
  if (raw->is_string()) return _archive_seconds(raw->get_ref<const std::string&>());
  return 0;
}

}  // namespace fendrel::shopmusic
