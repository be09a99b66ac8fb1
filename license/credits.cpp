#include "license/credits.h"

#include "base/json_read.h"
#include "base/text.h"
#include "config/version.h"
#include "license/license.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

namespace fendrel::license {

namespace fs = std::filesystem;
using json_io::Json;

namespace {

// The kinds of file, in the collection's order, by their folder.
struct Kind {
  std::string_view key, one, many, noun;  // noun: "Photo by X on Pexels"
};
constexpr std::array<Kind, 8> KINDS{{
    {"photos", "photo", "photos", "Photo"},
    {"videos", "video", "videos", "Video"},
    {"icons", "icon", "icons", "Icon"},
    {"music", "music track", "music tracks", "Music"},
    {"sfx", "sound effect", "sound effects", "Sound"},
    {"fonts", "font", "fonts", "Font"},
    {"templates", "frame", "frames", "Frame"},
    {"other", "file", "files", "File"},
}};

std::size_t kind_of(std::string_view file) {
  const std::string_view folder = file.substr(0, file.find('/'));
  if (folder == "backgrounds") {
    const std::string lower = text::ascii_lower(file);
    for (std::string_view ext : {".mp4", ".webm", ".mov", ".m4v"})
      if (lower.ends_with(ext)) return 1;
    return 0;
  }
  for (std::size_t i = 2; i + 1 < KINDS.size(); ++i)
    if (folder == KINDS[i].key) return i;
  return KINDS.size() - 1;
}

// How each service asks to be named, and its home page.
struct Service {
  std::string_view tag, name, word, home;  // word: "on" or "from"
};
constexpr std::array<Service, 6> SERVICES{{
    {"pexels", "Pexels", "on", "https://www.pexels.com/"},
    {"pixabay", "Pixabay", "from", "https://pixabay.com/"},
    {"unsplash", "Unsplash", "on", "https://unsplash.com/"},
    {"jamendo", "Jamendo", "on", "https://www.jamendo.com/"},
    {"freesound", "Freesound", "on", "https://freesound.org/"},
    {"google_fonts", "Google Fonts", "from", "https://fonts.google.com/"},
}};

const Service* service_of(std::string_view tag) {
  for (const Service& s : SERVICES)
    if (s.tag == tag) return &s;
  return nullptr;
}

// One line of outside text, cut to `chars` characters (with "…" when cut).
std::string bounded(const Json& entry, std::string_view name, std::size_t chars) {
  const std::string raw = json_read::string_at(entry, name);
  std::string line = text::trim(text::single_line(raw));
  if (text::char_count(line) > chars) line = text::left_chars(line, chars) + "\u2026";
  return line;
}

bool is_link(std::string_view url) {
  if (!(text::starts_with_nocase(url, "http://") || text::starts_with_nocase(url, "https://")))
    return false;
  if (url.size() > MAX_URL_CHARS) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '<' || c == '>' || c == '\\';
  });
}

std::string escape_html(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string link(std::string_view url, std::string_view label) {
  if (!is_link(url)) return escape_html(label);
  return fmt::format("<a href=\"{}\">{}</a>", escape_html(url), escape_html(label));
}

enum Group { REQUIRED, APPRECIATED, NOT_FOR_PROMOTION, NOT_NEEDED, UNKNOWN, GROUPS };

struct GroupText {
  std::string_view heading, note;
};
constexpr std::array<GroupText, GROUPS> GROUP_TEXTS{{
    {"Credit required", "Name the author wherever you use one of these: paste its credit line."},
    {"Credit appreciated",
     "These need no credit, but the sites and their authors welcome one. Do not sell unaltered "
     "copies, do not suggest that the people or brands shown endorse you, and do not put them on "
     "other stock sites."},
    {"Not for promotional use",
     "These may not be used in anything that promotes your business: adverts, flyers, your "
     "website, social media, videos about your shop. Use them only with the author's permission."},
    {"No credit needed", "These may be used freely; a credit is still a kind thing to give."},
    {"Licence not recognised",
     "The licence of these was not recorded or not understood: check each source page before "
     "using them."},
}};

struct Entry {
  std::string file, author, source, url, licence_text;
  const Service* service = nullptr;
  std::size_t kind = 0;
  Usage usage;
};

Group group_of(const Usage& u) {
  if (u.promotion == Verdict::No) return NOT_FOR_PROMOTION;
  if (u.promotion == Verdict::Unknown) return UNKNOWN;
  switch (u.credit) {
    case Credit::Required:
      return REQUIRED;
    case Credit::Appreciated:
      return APPRECIATED;
    case Credit::NotNeeded:
      return NOT_NEEDED;
    default:
      return UNKNOWN;
  }
}

std::string licence_label(const Entry& e) {
  if (!e.usage.name.empty()) return e.usage.name;
  if (!e.licence_text.empty()) return e.licence_text + " (not recognised)";
  return "not recorded";
}

// "Photo by X on Pexels", as each service asks to be named.
std::string credit_line(const Entry& e, bool html) {
  const Kind& kind = KINDS[e.kind];
  std::string line(kind.noun);
  const auto esc = [&](std::string_view s) { return html ? escape_html(s) : std::string(s); };
  if (e.service && e.service->tag == "google_fonts") return line + " from " + esc("Google Fonts");
  if (!e.author.empty()) line += " by " + esc(e.author);
  if (e.service) {
    const std::string home = with_referral(e.service->home);
    line += fmt::format(" {} {}", e.service->word,
                        html ? link(home, e.service->name) : std::string(e.service->name));
  } else if (!e.source.empty()) {
    line += " from " + esc(e.source);
  }
  // The licence is part of a credit that is owed (CC asks for a link to it);
  // the stock sites ask only to be named.
  if (e.usage.credit == Credit::Required && !e.usage.name.empty()) {
    if (html) {
      line += ", " + link(e.usage.url, e.usage.name);
    } else {
      line += ", " + e.usage.name;
      if (!e.usage.url.empty()) line += " (" + e.usage.url + ")";
    }
  }
  return line;
}

std::string use_line(const Usage& u) {
  if (u.promotion == Verdict::Unknown) return "not known: check the source page before using it";
  std::string line = fmt::format("promotion {}, changes {}, credit {}", words(u.promotion),
                                 words(u.changes), words(u.credit));
  if (u.share_alike == Verdict::Yes) line += ", share-alike (changed versions keep this licence)";
  if (u.changes == Verdict::No) line += "; do not edit it or lay it under a video";
  return line;
}

std::string why_not(const Usage& u) {
  return u.name.starts_with("Sampling") ? std::string("Sampling+") : std::string("NC");
}

void add_txt_entry(std::string& out, const Entry& e) {
  out += e.file + "\n";
  out += "    Author  : " + (e.author.empty() ? std::string("not recorded") : e.author) + "\n";
  std::string source = with_referral(e.url);
  if (e.service) source += (source.empty() ? "" : " ") + fmt::format("({})", e.service->name);
  out += "    Source  : " + source + "\n";
  out += "    Licence : " + licence_label(e);
  // An unread licence shows its own text already.
  if (!e.usage.name.empty() && !e.usage.url.empty()) out += " - " + e.usage.url;
  out += "\n";
  out += "    Use     : " + use_line(e.usage) + "\n";
  out += "    Credit  : " + credit_line(e, false) + "\n\n";
}

void add_html_entry(std::string& out, const Entry& e) {
  out += "<p>" + link(with_referral(e.url), e.file) + "<br>\n";
  out += "<span class=\"credit\">" + credit_line(e, true) + "</span><br>\n";
  out += "Author: " + escape_html(e.author.empty() ? "not recorded" : e.author) + "<br>\n";
  // An address that is no web link is still shown, as text.
  if (!e.url.empty() && !is_link(e.url)) out += "Source: " + escape_html(e.url) + "<br>\n";
  out += "Licence: " + link(e.usage.url, licence_label(e)) + "<br>\n";
  out += "<span class=\"use\">Use: " + escape_html(use_line(e.usage)) + "</span></p>\n";
}

constexpr std::string_view STYLE =
    "body{font-family:'Segoe UI',sans-serif;max-width:46em;margin:2em auto;padding:0 1em;"
    "color:#1f2937;line-height:1.45}h1{font-size:1.5em}h2{font-size:1.2em;margin-top:1.6em;"
    "border-bottom:1px solid #d1d5db}p{margin:.8em 0;overflow-wrap:anywhere}"
    ".note{color:#4b5563}.credit{font-weight:600}.use{color:#4b5563}";

}  // namespace

std::string with_referral(std::string_view url) {
  std::string u(url);
  if (!is_link(u)) return u;
  std::string_view rest = u;
  rest.remove_prefix(rest.find("//") + 2);
  const std::string host = text::ascii_lower(rest.substr(0, rest.find_first_of("/?#:")));
  if (host != "unsplash.com" && !host.ends_with(".unsplash.com")) return u;
  if (u.find("utm_source=") != std::string::npos) return u;
  const std::size_t hash = u.find('#');
  const std::string fragment = hash == std::string::npos ? "" : u.substr(hash);
  u = u.substr(0, hash);
  u += u.find('?') == std::string::npos ? '?' : '&';
  u += "utm_source=korvant_fendrel&utm_medium=referral";
  return u + fragment;
}

Credits make_credits(const Json& manifest) {
  Credits credits;
  std::array<std::vector<Entry>, GROUPS> groups;
  std::array<std::size_t, KINDS.size()> refused{};
  std::size_t listed = 0;
  std::unordered_map<std::string, Usage> verdicts;
  const Json* items = json_read::member(manifest, "items", json_read::Kind::List);
  const std::string topic = manifest.is_object() ? bounded(manifest, "topic", MAX_TEXT_CHARS) : "";
  if (items) {
    for (const Json& item : *items) {
      if (!item.is_object()) continue;
      Entry e;
      e.file = bounded(item, "file", MAX_TEXT_CHARS);
      if (e.file.empty()) continue;
      ++credits.files;
      const std::string tag = bounded(item, "source", MAX_TEXT_CHARS);
      e.service = service_of(tag);
      e.source = tag;
      e.author = bounded(item, "author", MAX_TEXT_CHARS);
      e.url = bounded(item, "source_url", MAX_URL_CHARS);
      e.licence_text = bounded(item, "license", MAX_TEXT_CHARS);
      // A topic holds a handful of distinct licences: each is read once.
      const std::string licence = json_read::string_at(item, "license");
      auto known = verdicts.find(licence);
      if (known == verdicts.end()) {
        if (verdicts.size() > 10'000) verdicts.clear();  // a hostile manifest's many texts
        known = verdicts.emplace(licence, license_usage(licence)).first;
      }
      e.usage = known->second;
      if (e.usage.url.size() > MAX_URL_CHARS) e.usage.url.clear();
      e.usage.url = text::single_line(e.usage.url);
      e.kind = kind_of(e.file);
      const Group g = group_of(e.usage);
      if (g == NOT_FOR_PROMOTION) {
        ++refused[e.kind];
        const std::string why = why_not(e.usage);
        if (std::find(credits.reasons.begin(), credits.reasons.end(), why) == credits.reasons.end())
          credits.reasons.push_back(why);
      }
      // Only what is listed is kept; the rest is counted.
      if (listed < MAX_LISTED) {
        groups[g].push_back(std::move(e));
        ++listed;
      }
    }
  }
  for (std::size_t k = 0; k < KINDS.size(); ++k)
    if (refused[k] > 0) credits.not_for_promotion.emplace_back(KINDS[k].key, refused[k]);

  const std::string product = fmt::format("{} {}", version::PRODUCT_NAME, version::VERSION);
  const std::string title = topic.empty() ? std::string("Credits") : "Credits: " + topic;
  std::string& txt = credits.txt;
  txt += title + "\n" + std::string(60, '=') + "\n\n";
  txt += fmt::format("Made with {} from manifest.json: {} file(s).\n", product, credits.files);
  txt +=
      "Keep this file with the files. Where a file asks for credit, paste its credit line "
      "beside it.\n";
  std::string& html = credits.html;
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<title>" + escape_html(title) + "</title>\n<style>" + std::string(STYLE) +
          "</style>\n</head>\n<body>\n";
  html += "<h1>" + escape_html(title) + "</h1>\n";
  html += "<p class=\"note\">" +
          escape_html(fmt::format("Made with {} from manifest.json: {} file(s). Where a file asks "
                                  "for credit, paste its credit line beside it.",
                                  product, credits.files)) +
          "</p>\n";
  if (credits.files == 0) {
    txt += "\nNo files are recorded yet.\n";
    html += "<p>No files are recorded yet.</p>\n";
  }
  for (std::size_t g = 0; g < GROUPS; ++g) {
    if (groups[g].empty()) continue;
    const GroupText& gt = GROUP_TEXTS[g];
    txt += fmt::format(
        "\n{} ({})\n{}\n{}\n\n", gt.heading, groups[g].size(),
        std::string(gt.heading.size() + 3 + fmt::formatted_size("{}", groups[g].size()), '-'),
        gt.note);
    html += fmt::format("<h2>{} ({})</h2>\n<p class=\"note\">{}</p>\n", escape_html(gt.heading),
                        groups[g].size(), escape_html(gt.note));
    for (const Entry& e : groups[g]) {
      add_txt_entry(txt, e);
      add_html_entry(html, e);
    }
  }
  if (credits.files > listed) {
    const std::string more =
        fmt::format("And {} more file(s): the list stops at {}. manifest.json records them all.",
                    credits.files - listed, MAX_LISTED);
    txt += "\n" + more + "\n";
    html += "<p class=\"note\">" + escape_html(more) + "</p>\n";
  }
  html += "</body>\n</html>\n";
  return credits;
}

Credits write_credits(const fs::path& topic) {
  const fs::path file = topic / "manifest.json";
  Json manifest = Json::object();
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) {
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) throw std::system_error(ec, "manifest.json");
    if (size > MAX_MANIFEST_BYTES)
      throw std::runtime_error(fmt::format("manifest.json is larger than {} MB, too large to list",
                                           MAX_MANIFEST_BYTES >> 20));
    const std::string bytes = json_io::read_file(file);
    const std::string_view body = json_io::strip_bom(bytes);
    if (!text::is_valid_utf8(body)) throw std::runtime_error("manifest.json is not UTF-8 text");
    json_io::Parsed parsed = json_io::parse_outside(body);
    if (!parsed.ok()) throw std::runtime_error("manifest.json is " + parsed.error);
    manifest = std::move(parsed.value);
  }
  Credits credits = make_credits(manifest);
  std::string txt;
  txt.reserve(credits.txt.size());
  for (char c : credits.txt) {
    if (c == '\n')
      txt += json_io::line_end();
    else
      txt += c;
  }
  json_io::replace_file(topic / "CREDITS.txt", txt);
  json_io::replace_file(topic / "CREDITS.html", credits.html);
  return credits;
}

std::string promotion_caution(const Credits& credits) {
  if (credits.not_for_promotion.empty()) return {};
  std::vector<std::string> parts;
  std::size_t total = 0;
  for (const auto& entry : credits.not_for_promotion) {
    const std::size_t n = entry.second;
    auto kind = std::find_if(KINDS.begin(), KINDS.end(),
                             [&](const Kind& k) { return k.key == entry.first; });
    if (kind == KINDS.end()) kind = KINDS.end() - 1;  // "file"
    parts.push_back(fmt::format("{} {}", n, n == 1 ? kind->one : kind->many));
    total += n;
  }
  std::string list = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i)
    list += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  std::string reasons;
  for (const std::string& r : credits.reasons) reasons += (reasons.empty() ? "" : ", ") + r;
  return fmt::format("{} may not be used to promote your business ({}). {} listed in CREDITS.txt.",
                     list, reasons, total == 1 ? "It is" : "They are");
}

}  // namespace fendrel::license
