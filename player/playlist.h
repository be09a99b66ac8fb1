// playlist.json as the player reads it: a folder Shop music filled, or any
// other folder holding a playlist this program wrote. The file may have been
// edited or made by someone else, so every entry is checked: a file name
// must name a file inside the folder, nothing else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fendrel::player {

// Far beyond any real playlist (a thousand tracks is some 400 kB).
inline constexpr std::size_t PLAYLIST_MAX_BYTES = 16 * 1024 * 1024;
inline constexpr std::size_t PLAYLIST_MAX_TRACKS = 20'000;

struct PlaylistTrack {
  std::filesystem::path file;  // inside the folder
  std::string name;            // the file's name as the playlist gives it
  std::string title, author, licence, licence_code, source, page_url;
  std::optional<long long> seconds;

  // A licence that rules out a shop, and one nobody recorded.
  bool nc() const { return licence_code == "nc"; }
  bool licence_unknown() const { return licence_code.empty() || licence_code == "unknown"; }
};

struct Playlist {
  std::vector<PlaylistTrack> tracks;  // in the playlist's order
  // Entries left out, each with why: "track 3: ...".
  std::vector<std::string> left_out;
};

struct PlaylistRead {
  std::optional<Playlist> playlist;
  std::string error;  // when there is no playlist: one line for the user
};

// Reads `folder`/playlist.json. Never throws for what the file holds.
PlaylistRead read_playlist(const std::filesystem::path& folder);

// The track's credit in the words and fallbacks of CREDITS.txt, on one line:
// "Title: ... | Author: ... | Licence: ... | Source: ...". A track without a
// title shows its file's name there.
std::string credit_line(const PlaylistTrack& track);

}  // namespace fendrel::player
