/*
 * Turns a folder's playlist.json into a list of tracks and words the credit line for one track. A
 * problem with the file as a whole ends the read with an error and no playlist, while a bad entry
 * only adds a line to `left_out` and the rest are still read. Names are checked before they are
 * joined to the folder, and the display texts are reduced to one line as they are stored, so
 * `credit_line` can use them as they are.
 */
#include "player/playlist.h"

#include "base/json_io.h"
#include "base/json_read.h"
#include "base/text.h"

#include <fmt/format.h>

#include <system_error>

namespace fendrel::player {

namespace fs = std::filesystem;
using json_io::Json;

namespace {

// What a file name of ours can be: one plain name, no folder part, nothing
// that Windows or POSIX would read as a path of its own.
std::optional<std::string> why_not_a_file_name(const std::string& name) {
  if (name.empty()) return "it names no file";
  if (!text::is_valid_utf8(name)) return "its file name is not valid UTF-8";
  // Unsigned, so that the bytes of non-ASCII letters (0x80 and up) do not compare as negative and
  // pass for control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return "its file name holds a control character";
  // The backslash and colon are refused on every system: on Windows "c:song.mp3" would name a
  // drive.
  if (name.find_first_of("/\\:") != std::string::npos || name == "." || name == "..")
    return "its file name would leave the folder";
  return std::nullopt;
}

std::string text_or(const Json& entry, std::string_view member) {
  const Json* v = json_read::member(entry, member, json_read::Kind::Text);
  // One line each: the credit line and the now-playing file show them.
  return v ? text::single_line(v->get<std::string>()) : std::string();
}

// The first non-empty of `values`, else `fallback`, as CREDITS.txt chooses.
std::string first(std::initializer_list<const std::string*> values, std::string_view fallback) {
  for (const std::string* v : values)
    if (!v->empty()) return *v;
  return std::string(fallback);
}

}  // namespace

PlaylistRead read_playlist(const fs::path& folder) {
  const fs::path path = folder / "playlist.json";
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {std::nullopt, "There is no playlist.json in that folder."};
  // Checked before the file is read, so that an oversized one is never loaded into memory.
  if (size > PLAYLIST_MAX_BYTES)
    return {std::nullopt, "That playlist.json is far too large to be one this program wrote."};
  std::string raw;
  try {
    raw = json_io::read_file(path);
  } catch (const std::system_error& e) {
    return {std::nullopt, "playlist.json could not be read: " + e.code().message()};
  }
  const std::string_view body = json_io::strip_bom(raw);
  json_io::Parsed parsed = text::is_valid_utf8(body) ? json_io::parse_outside(body)
                                                     : json_io::Parsed{{}, "not valid UTF-8"};
  if (!parsed.ok()) return {std::nullopt, "playlist.json is not readable: " + parsed.error + "."};
  const Json& top = parsed.value;
  const Json* format = json_read::member(top, "format", json_read::Kind::Text);
  const Json* list = json_read::member(top, "tracks", json_read::Kind::List);
  if (!format || format->get<std::string>() != "korvant-playlist/1" || !list)
    return {std::nullopt, "That playlist.json was not written by this program."};

  Playlist playlist;
  std::size_t number = 0;
  for (const Json& entry : *list) {
    // Counts every entry, also those left out, so that "track 3" is the third in the file.
    ++number;
    // The cap counts accepted tracks only. With 20,005 good entries the loop stops at number
    // 20,001 and notes "tracks 20001 to 20005".
    if (playlist.tracks.size() >= PLAYLIST_MAX_TRACKS) {
      playlist.left_out.push_back(fmt::format("tracks {} to {}: more than {} tracks", number,
                                              list->size(), PLAYLIST_MAX_TRACKS));
      break;
    }
    const Json* file = json_read::member(entry, "file", json_read::Kind::Text);
    // Without a usable "file" text the name stays empty, which the check below refuses as naming
    // no file.
    const std::string name = file ? file->get<std::string>() : std::string();
    if (const auto why = why_not_a_file_name(name)) {
      playlist.left_out.push_back(fmt::format("track {}: {}", number, *why));
      continue;
    }
    PlaylistTrack track;
    track.name = name;
    // Must follow the name check: joining an absolute path would replace `folder` altogether.
    track.file = folder / text::utf8_path(name);
    track.title = text_or(entry, "title");
    track.author = text_or(entry, "author");
    track.licence = text_or(entry, "license");
    // Lower case because `nc()` and `licence_unknown()` compare with lower-case codes.
    track.licence_code = text::ascii_lower(text_or(entry, "license_code"));
    track.source = text_or(entry, "source");
    track.page_url = text_or(entry, "page_url");
    if (const auto s = json_read::whole(json_read::member(entry, "seconds"), {.min = 1}))
      track.seconds = *s;
    playlist.tracks.push_back(std::move(track));
  }
  return {std::move(playlist), {}};
}

std::string credit_line(const PlaylistTrack& t) {
  // With no licence text but the code "by" this reads "Licence: by"; with neither link nor source,
  // nothing follows "Source: ".
  return fmt::format("Title: {} | Author: {} | Licence: {} | Source: {}", first({&t.title}, t.name),
                     first({&t.author}, "Unknown"),
                     first({&t.licence, &t.licence_code}, "not recorded"),
                     first({&t.page_url, &t.source}, ""));
}

}  // namespace fendrel::player
