// The record files of a download folder: playlist.json, CREDITS.txt and
// playlist.m3u8.
// Kept apart from the transfers so that they build wherever the JSON and
// file helpers do, without the HTTP client.
#include "base/json_io.h"
#include "base/text.h"
#include "base/time_stamp.h"
#include "config/version.h"
#include "license/license.h"
#include "shopmusic/shopmusic.h"

#include <fmt/format.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <system_error>

namespace fendrel::shopmusic {

namespace fs = std::filesystem;

namespace {

Json or_null(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Writes `lines` joined by the platform's line end, straight to `path`.
void write_text(const fs::path& path, const std::string& text_with_lf) {
  std::string bytes;
  bytes.reserve(text_with_lf.size());
  for (char c : text_with_lf) {
    if (c == '\n')
      bytes += json_io::line_end();
    else
      bytes += c;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw fs::filesystem_error("cannot create", path,
                               std::error_code(errno, std::generic_category()));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out)
    throw fs::filesystem_error("cannot write", path,
                               std::error_code(errno ? errno : EIO, std::generic_category()));
}

// A catalogue's title or name on one line of a text file: a line break or
// another control character would end the line early and let the rest pose
// as a line of its own (in M3U, an entry).
std::string one_line(std::string_view raw) {
  std::string s = text::single_line(raw);
  if (!text::is_valid_utf8(s))
    for (char& c : s)
      if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return s;
}

}  // namespace

void write_playlist(const fs::path& dest_dir, const std::vector<GotPair>& got) {
  Json playlist = Json::object();
  playlist["format"] = "korvant-playlist/1";
  playlist["created_at"] = time_stamp::utc_now();
  playlist["created_by"] = fmt::format("{} {}", version::PRODUCT_NAME, version::VERSION);
  playlist["notice"] = "Free-to-download tracks collected by Korvant Fendrel.";
  Json list = Json::array();
  for (const auto& [track, file] : got) {
    Json entry = Json::object();
    entry["file"] = file;
    entry["key"] = or_null(track.key);
    entry["title"] = or_null(track.title);
    entry["author"] = or_null(track.author);
    entry["license"] = or_null(track.license_name);
    entry["license_code"] = or_null(track.license_code);
    entry["source"] = or_null(track.source);
    entry["page_url"] = or_null(track.page_url);
    entry["seconds"] = track.seconds ? Json(*track.seconds) : Json(nullptr);
    list.push_back(std::move(entry));
  }
  playlist["tracks"] = std::move(list);
  // Broken UTF-8 in a title becomes U+FFFD rather than failing the record.
  write_text(dest_dir / "playlist.json",
             playlist.dump(1, ' ', false, Json::error_handler_t::replace));
}

void write_credits(const fs::path& dest_dir, const std::vector<GotPair>& got) {
  const std::string rule(60, '=');
  std::string text = fmt::format(
      "WHERE THIS MUSIC CAME FROM\n{}\n\nCollected with {} {}.\n"
      "All of it was free to download from the sites listed below.\n\n"
      "Keep this file with the music - it is the only record of who made what.\n\n{}\n\n",
      rule, version::PRODUCT_NAME, version::VERSION, rule);
  const auto first = [](std::initializer_list<const std::optional<std::string>*> values,
                        std::string_view fallback) {
    for (const auto* v : values)
      if (*v && !(*v)->empty()) return **v;
    return std::string(fallback);
  };
  for (const auto& [track, file] : got) {
    text += file + "\n";
    text += "    Title   : " + track.title.value_or("") + "\n";
    text += "    Author  : " + first({&track.author}, "Unknown") + "\n";
    text +=
        "    Licence : " + first({&track.license_name, &track.license_code}, "not recorded") + "\n";
    text += "    Source  : " + first({&track.page_url, &track.source}, "") + "\n";
    text += "\n";
  }
  // Lines are separated by one break and nothing follows the last (empty) line.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  write_text(dest_dir / "CREDITS.txt", text);
}

void write_m3u8(const fs::path& dest_dir, const std::vector<GotPair>& got, bool with_nc) {
  std::string text = "#EXTM3U\n";
  for (const auto& [track, file] : got) {
    // The one verdict of the licence table: only NC codes keep a track out of promotion.
    if (!with_nc && license::license_code_usage(track.license_code.value_or("")).promotion ==
                        license::Verdict::No)
      continue;
    // -1: length not known, as M3U says it.
    const long long seconds = track.seconds && *track.seconds > 0 ? *track.seconds : -1;
    const std::string author =
        track.author && !track.author->empty() ? *track.author : std::string("Unknown");
    const std::string title = track.title && !track.title->empty() ? *track.title : file;
    text += fmt::format("#EXTINF:{},{} - {}\n", seconds, one_line(author), one_line(title));
    // A name that starts with '#' would be read as a comment.
    text += (file.starts_with('#') ? "./" : "") + one_line(file) + "\n";
  }
  write_text(dest_dir / "playlist.m3u8", text);
}

}  // namespace fendrel::shopmusic
