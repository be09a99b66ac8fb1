/*
 * Reduces a licence text, an address or a short code to one Usage by exact matching. license_usage
 * splits the work: the path of a creativecommons.org address goes to cc_address, while text that
 * is no address goes through name_form to named, which tries fixed spellings and leaves the rest
 * to cc_name. Both Creative Commons readers fill an Elements and let creative_commons turn it into
 * answers. A reader that meets a part it does not know gives nullopt, and license_usage then
 * returns a Usage with every answer unknown.
 */
#include "license/license.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

namespace fendrel::license {

namespace {

using namespace std::string_view_literals;

// Ends in a slash, so paths are appended without one. Results are rebuilt on it, so http and www
// forms come out as the same https address.
constexpr std::string_view CC_HOST = "https://creativecommons.org/";

// The four elements of a Creative Commons licence.
struct Elements {
  // All four false would come out of creative_commons as a licence without conditions, so
  // elements_of and cc_name both refuse input that names no element.
  bool by = false, nc = false, nd = false, sa = false;
};

bool is_version(std::string_view s) {
  // "4.0", "2.5", "1.0": a digit, a dot, a digit.
  return s.size() == 3 && s[0] >= '0' && s[0] <= '9' && s[1] == '.' && s[2] >= '0' && s[2] <= '9';
}

// A port of a 2.0-3.0 licence: "us", "de", "scotland", "es-es"...
bool is_port(std::string_view s) {
  // A port is copied into the name and the address, so its length and letters are bounded here.
  // Input must be lower case already; capitals and digits fail.
  if (s.empty() || s.size() > 12) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// Changes ASCII letters only; hyphens stay, so "by-nc" gives "BY-NC".
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The parts are views into `s`, so the text behind it must outlive them. Empty parts are dropped:
// "/licenses/by//4.0/" gives "licenses", "by" and "4.0".
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (!s.empty()) {
    const std::size_t at = s.find(sep);
    const std::string_view part = s.substr(0, at);
    if (!part.empty()) parts.push_back(part);
    // npos + 1 wraps to 0, so without this break the last part would be found again for ever.
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

// "by-nc-sa" (any order, each element once; ND and SA exclude each other).
std::optional<Elements> elements_of(std::string_view kind) {
  Elements e;
  const auto parts = split(kind, '-');
  if (parts.empty()) return std::nullopt;
  for (std::string_view p : parts) {
    bool* slot = p == "by"   ? &e.by
                 : p == "nc" ? &e.nc
                 : p == "nd" ? &e.nd
                 : p == "sa" ? &e.sa
                             : nullptr;
    // The slot points at the flag inside `e`, so one test refuses both an unknown word and a
    // repeated one: "by-by" fails at its second "by".
    if (slot == nullptr || *slot) return std::nullopt;
    *slot = true;
  }
  if (e.nd && e.sa) return std::nullopt;
  return e;
}

// The order is fixed whatever order the text used: sa, by and nc give "by-nc-sa".
std::string canonical_kind(const Elements& e) {
  std::string kind;
  for (auto [on, word] :
       {std::pair{e.by, "by"sv}, {e.nc, "nc"sv}, {e.nd, "nd"sv}, {e.sa, "sa"sv}}) {
    if (!on) continue;
    if (!kind.empty()) kind += '-';
    kind += word;
  }
  return kind;
}

// With by, nc and sa set, version "3.0" and port "de", promotion is No, changes Yes, credit
// Required, share_alike Yes and the name "CC BY-NC-SA 3.0 DE". The address comes from the caller,
// because cc_address keeps the element order it was given.
Usage creative_commons(const Elements& e, std::string_view version, std::string_view port,
                       std::string url) {
  Usage u;
  u.promotion = e.nc ? Verdict::No : Verdict::Yes;
  u.changes = e.nd ? Verdict::No : Verdict::Yes;
  // The 1.0 licences without BY asked for no credit.
  u.credit = e.by ? Credit::Required : Credit::NotNeeded;
  u.share_alike = e.sa ? Verdict::Yes : Verdict::No;
  u.name = "CC " + upper(canonical_kind(e));
  if (!version.empty()) u.name += " " + std::string(version);
  if (!port.empty()) u.name += " " + upper(port);
  u.url = std::move(url);
  return u;
}

Usage cc0() {
  // Filled by position, in the order of Usage's fields. Several neighbours are Verdicts, so
  // reordering those fields would still compile here but swap the answers.
  return {Verdict::Yes, Verdict::Yes, Credit::NotNeeded,
          Verdict::No,  "CC0 1.0",    std::string(CC_HOST) + "publicdomain/zero/1.0/"};
}

Usage public_domain_mark() {
  return {Verdict::Yes, Verdict::Yes,         Credit::NotNeeded,
          Verdict::No,  "Public Domain Mark", std::string(CC_HOST) + "publicdomain/mark/1.0/"};
}

// The retired sampling licences all say "You may not use this work to
// advertise for or promote anything but the work you create from it".
Usage sampling(std::string_view kind) {
  // The empty braces are name and url, set below. `kind` is copied into the address and anything
  // but the two plus forms is named "Sampling", so callers must pass one of the three known kinds.
  Usage u{Verdict::No, Verdict::Yes, Credit::Required, Verdict::No, {}, {}};
  u.name = kind == "sampling+" ? "Sampling+" : kind == "nc-sampling+" ? "NC-Sampling+" : "Sampling";
  u.url = std::string(CC_HOST) + "licenses/" + std::string(kind) + "/1.0/";
  return u;
}

// Stock sites: commercial use without credit, though credit is welcome.
Usage stock(std::string name, std::string url) {
  return {Verdict::Yes, Verdict::Yes,    Credit::Appreciated,
          Verdict::No,  std::move(name), std::move(url)};
}

Usage ofl() {
  // Fonts may be used in any document; the licence binds only the font files.
  return {Verdict::Yes, Verdict::Yes,  Credit::NotNeeded,
          Verdict::Yes, "SIL OFL 1.1", "https://openfontlicense.org/"};
}

// A deed or legal-code page after the licence's own path.
bool is_page(std::string_view s) {
  return s == "deed" || s.starts_with("deed.") || s == "legalcode" || s.starts_with("legalcode.");
}

// The path of a creativecommons.org address, already lower-cased, without
// scheme, host, query or fragment.
std::optional<Usage> cc_address(std::string_view path) {
  auto seg = split(path, '/');
  // Must come before the port is read: "deed" and "legalcode" are short lower-case words that
  // is_port would accept, so "licenses/by/4.0/deed" would gain a port named "DEED".
  if (!seg.empty() && is_page(seg.back())) seg.pop_back();
  if (seg.size() == 3 && seg[0] == "publicdomain" && seg[2] == "1.0") {
    if (seg[1] == "zero") return cc0();
    if (seg[1] == "mark") return public_domain_mark();
    return std::nullopt;
  }
  // The size is tested first, which keeps the reads of seg[0] to seg[2] inside the vector.
  if (seg.size() < 3 || seg.size() > 4 || seg[0] != "licenses" || !is_version(seg[2]))
    return std::nullopt;
  const std::string_view port = seg.size() == 4 ? seg[3] : std::string_view();
  if (seg.size() == 4 && !is_port(port)) return std::nullopt;
  const std::string_view kind = seg[1];
  // These kinds are no element lists, so they are taken out before elements_of would refuse them.
  // A valid port is let through but does not appear in the result.
  if (kind == "sampling+" || kind == "nc-sampling+" || kind == "sampling") {
    if (seg[2] != "1.0") return std::nullopt;
    return sampling(kind);
  }
  const auto e = elements_of(kind);
  if (!e) return std::nullopt;
  std::string url =
      std::string(CC_HOST) + "licenses/" + std::string(kind) + "/" + std::string(seg[2]) + "/";
  if (!port.empty()) url += std::string(port) + "/";
  return creative_commons(*e, seg[2], port, std::move(url));
}

// Lower case, and every hyphen, dash, blank or underscore as one "-": the
// services write "CC BY-SA 4.0", "CC-BY-SA-4.0", "cc by‑sa 4.0" alike.
std::string name_form(std::string_view text) {
  // Each of these takes two or three bytes in UTF-8, so the loop below has to step over the whole
  // sequence; a step of one would leave stray bytes in the form.
  static constexpr std::array<std::string_view, 8> DASHES{"\u2010", "\u2011", "\u2012", "\u2013",
                                                          "\u2014", "\u2212", "\u00A0", "\u202F"};
  std::string out;
  bool sep = false;
  for (std::size_t i = 0; i < text.size();) {
    bool dash = text[i] == '-' || text[i] == '_' || text[i] == ' ' || text[i] == '\t';
    std::size_t step = 1;
    for (std::string_view d : DASHES) {
      if (text.substr(i).starts_with(d)) {
        dash = true;
        step = d.size();
        break;
      }
    }
    if (dash) {
      // A separator is only remembered here and written before the next other character. Runs
      // therefore shrink to one "-", and leading or trailing ones vanish: " CC BY - SA_4.0 " gives
      // "cc-by-sa-4.0".
      sep = !out.empty();
    } else {
      if (sep) out += '-';
      sep = false;
      const char c = text[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    i += step;
  }
  return out;
}

// "cc-by-nc-sa-3.0", "attribution-noncommercial", "creative-commons-by-4.0-international".
std::optional<Usage> cc_name(std::string_view form) {
  // The prefix is optional, so "cc-by", "creative-commons-by" and plain "attribution" all reach
  // the element loop. The words are views into `form`.
  auto words = split(form, '-');
  std::size_t i = 0;
  if (i + 1 < words.size() && words[i] == "creative" && words[i + 1] == "commons")
    i += 2;
  else if (i < words.size() && words[i] == "cc")
    ++i;
  Elements e;
  bool any = false;
  // Each word is an element, or two words are ("non commercial", "no derivatives").
  const auto element = [&](std::string_view w, std::string_view next) -> std::pair<bool*, int> {
    if (w == "by" || w == "attribution") return {&e.by, 1};
    if (w == "nc" || w == "noncommercial") return {&e.nc, 1};
    if (w == "non" && next == "commercial") return {&e.nc, 2};
    if (w == "sa" || w == "sharealike") return {&e.sa, 1};
    if (w == "share" && next == "alike") return {&e.sa, 2};
    if (w == "nd" || w == "noderivs" || w == "noderivatives") return {&e.nd, 1};
    if (w == "no" && (next == "derivs" || next == "derivatives")) return {&e.nd, 2};
    return {nullptr, 0};
  };
  while (i < words.size()) {
    // The next word is passed along for the two-word spellings; at the end it is empty, so a final
    // "non" matches nothing.
    const auto [slot, used] =
        element(words[i], i + 1 < words.size() ? words[i + 1] : std::string_view());
    if (slot == nullptr) break;
    if (*slot) return std::nullopt;  // an element named twice
    *slot = any = true;
    i += static_cast<std::size_t>(used);
  }
  // Without an element, as in "cc-4.0", the flags would stand for a licence that allows
  // everything, so such a text is refused.
  if (!any || (e.nd && e.sa)) return std::nullopt;
  std::string_view version, port;
  if (i < words.size() && is_version(words[i])) version = words[i++];
  // A port counts only after a version, as the last word and with two letters: "cc-by-sa-3.0-de"
  // gives version "3.0" and port "de", while "cc-by-de" is not read.
  if (i < words.size() &&
      (words[i] == "international" || words[i] == "unported" || words[i] == "generic")) {
    ++i;
  } else if (!version.empty() && i + 1 == words.size() && words[i].size() == 2 &&
             is_port(words[i])) {
    port = words[i++];
  }
  // Every word must be used up. "by permission only" starts with an element, but the words left
  // over keep it from passing as CC BY.
  if (i != words.size()) return std::nullopt;
  std::string url;
  // The version is part of the address, so a name without one, such as "CC BY", gets an empty url.
  if (!version.empty()) {
    url = std::string(CC_HOST) + "licenses/" + canonical_kind(e) + "/" + std::string(version) + "/";
    if (!port.empty()) url += std::string(port) + "/";
  }
  return creative_commons(e, version, port, std::move(url));
}

// `form` must come from name_form, since whole strings are compared: "Sampling+ 1.0" arrives as
// "sampling+-1.0". The fixed names come first because cc_name knows only the four elements.
std::optional<Usage> named(const std::string& form) {
  static const std::array<std::string_view, 8> ZERO{"cc0",
                                                    "cc0-1.0",
                                                    "cc-0",
                                                    "cc-zero",
                                                    "cc-zero-1.0",
                                                    "creative-commons-0",
                                                    "creative-commons-zero",
                                                    "cc0-1.0-universal"};
  if (std::find(ZERO.begin(), ZERO.end(), form) != ZERO.end()) return cc0();
  if (form == "pdm" || form == "public-domain-mark" || form == "public-domain-mark-1.0" ||
      form == "pdm-1.0")
    return public_domain_mark();
  if (form == "public-domain" || form == "pd")
    return Usage{Verdict::Yes, Verdict::Yes, Credit::NotNeeded, Verdict::No, "Public domain", {}};
  if (form == "sampling+" || form == "sampling-plus" || form == "cc-sampling+" ||
      form == "sampling+-1.0" || form == "cc-sampling+-1.0")
    return sampling("sampling+");
  if (form == "nc-sampling+" || form == "cc-nc-sampling+" || form == "nc-sampling+-1.0")
    return sampling("nc-sampling+");
  if (form == "pexels-license") return stock("Pexels License", "https://www.pexels.com/license/");
  if (form == "pixabay-content-license" || form == "pixabay-license")
    return stock("Pixabay Content License", "https://pixabay.com/service/license-summary/");
  if (form == "unsplash-license") return stock("Unsplash License", "https://unsplash.com/license");
  if (form == "ofl" || form == "ofl-1.1" || form == "sil-ofl" || form == "sil-ofl-1.1" ||
      form == "open-font-license" || form == "sil-open-font-license" ||
      form == "sil-open-font-license-1.1")
    return ofl();
  return cc_name(form);
}

bool is_http(std::string_view s) {
  return text::starts_with_nocase(s, "http://") || text::starts_with_nocase(s, "https://");
}

}  // namespace

Usage license_usage(std::string_view raw) {
  const std::string t = text::trim(raw);
  if (t.empty()) return {};
  const std::string lower = text::ascii_lower(t);
  std::string_view rest = lower;
  const bool address = is_http(rest);
  if (address) rest.remove_prefix(rest.find("//") + 2);
  if (rest.starts_with("www.")) rest.remove_prefix(4);
  // The slash belongs to the test, so a longer host that merely begins with the same letters does
  // not match. The scheme is not needed: "creativecommons.org/licenses/by/4.0" is read too.
  if (rest.starts_with("creativecommons.org/")) {
    rest.remove_prefix(std::string_view("creativecommons.org").size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (auto u = cc_address(rest)) return *u;
  } else if (!address) {
    // name_form lower-cases by itself, so it takes the trimmed text. Addresses on other hosts
    // never get here and stay unknown.
    if (auto u = named(name_form(t))) return *u;
  }
  Usage unknown;
  if (address) unknown.url = t;  // shown as it stands, so the reader can look
  return unknown;
}

// Codes match exactly, in lower case. "by" and its kin carry no version, so their url is empty,
// while "cc0" and "pdm" bring theirs along.
Usage license_code_usage(std::string_view code) {
  if (code == "cc0") return license_usage("CC0");
  if (code == "pdm") return license_usage("Public Domain Mark");
  if (code == "by") return license_usage("CC BY");
  if (code == "by-sa") return license_usage("CC BY-SA");
  if (code == "by-nd") return license_usage("CC BY-ND");
  if (code == "nc") {
    // BY-NC, BY-NC-SA and BY-NC-ND alike: only what they share is known.
    Usage u = license_usage("CC BY-NC");
    // Promotion stays No and credit stays Required, as all three licences agree on those.
    u.changes = Verdict::Unknown;
    u.share_alike = Verdict::Unknown;
    u.name = "CC NC";
    u.url.clear();
    return u;
  }
  // The code "unknown" and any code not listed above end here, with every answer unknown.
  return {};
}

std::string_view words(Verdict verdict) {
  switch (verdict) {
    case Verdict::Yes:
      return "yes";
    case Verdict::No:
      return "no";
    // Covers Unknown, and gives a value outside the enum an answer as well.
    default:
      return "unknown";
  }
}

std::string_view words(Credit credit) {
  switch (credit) {
    case Credit::Required:
      return "required";
    case Credit::Appreciated:
      return "appreciated";
    case Credit::NotNeeded:
      return "not needed";
    default:
      return "unknown";
  }
}

}  // namespace fendrel::license
