// playlist.json as the player reads it: what the download writes comes back
// whole, and an edited or hostile file gets a clear refusal or loses only the
// entries that point outside the folder.
#include "player/playlist.h"

#include "base/text.h"
#include "shopmusic/shopmusic.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fendrel::player {
namespace {

namespace fs = std::filesystem;
using fendrel::testing::TempDir;
using fendrel::testing::write_all;

// Runs three tracks through write_playlist and read_playlist, from a full record down to a nearly
// bare one, so that credit_line has to use each of its fallbacks. The audio files named here are
// not created by the test; only the playlist is under test.
TEST(Playlist, WhatTheDownloadWroteComesBack) {
  TempDir dir;
  using shopmusic::Track;
  const std::vector<shopmusic::GotPair> got{
      {Track{.key = "commons:File:Étude.ogg",
             .title = "Étude",
             .author = "Frédéric Chopin",
             .license_name = "CC BY-SA 4.0",
             .license_code = "by-sa",
             .page_url = "https://commons.example/wiki/File:Étude.ogg",
             .seconds = 213,
             .source = "commons"},
       "Étude [1].ogg"},
      {Track{.key = "jamendo:9", .title = "Lounge", .license_code = "nc", .source = "jamendo"},
       "Lounge [2].mp3"},
      {Track{.key = "archive:x/y.mp3", .seconds = 0}, "track [3].mp3"}};
  shopmusic::write_playlist(dir.path(), got);

  const PlaylistRead read = read_playlist(dir.path());
  // Stops the test on a failed read, since the next line dereferences the playlist.
  ASSERT_TRUE(read.playlist) << read.error;
  const auto& tracks = read.playlist->tracks;
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_TRUE(read.playlist->left_out.empty());
  // The name is UTF-8, and a path made straight from a narrow string would be taken in the local
  // code page on Windows.
  EXPECT_EQ(tracks[0].file, dir.path() / text::utf8_path("Étude [1].ogg"));
  EXPECT_EQ(tracks[0].seconds, 213);
  EXPECT_FALSE(tracks[0].nc());
  // With both forms present, the licence's name wins over its code and the page's address over the
  // source.
  EXPECT_EQ(credit_line(tracks[0]),
            "Title: Étude | Author: Frédéric Chopin | Licence: CC BY-SA 4.0 | Source: "
            "https://commons.example/wiki/File:Étude.ogg");
  EXPECT_TRUE(tracks[1].nc());
  // Without a licence name or a page, the code "nc" and the source "jamendo" stand in.
  EXPECT_EQ(credit_line(tracks[1]),
            "Title: Lounge | Author: Unknown | Licence: nc | Source: jamendo");
  EXPECT_TRUE(tracks[2].licence_unknown());
  // A length written as 0 comes back as no length, not as a track of zero seconds.
  EXPECT_EQ(tracks[2].seconds, std::nullopt);
  // The file name replaces the missing title; the empty source leaves the line ending in a space.
  EXPECT_EQ(credit_line(tracks[2]),
            "Title: track [3].mp3 | Author: Unknown | Licence: not recorded | Source: ");
}

// Writes each case into a folder of its own and reads it back; an empty `error` marks a case that
// must be read.
TEST(Playlist, AnEditedOrHostileFile) {
  struct Case {
    std::string json;
    std::string error;               // empty: read
    std::vector<std::string> names;  // the tracks kept
    std::vector<std::string> left_out;
  };
  // These 43 bytes leave the object open, so each case adds the list and the closing brace. With
  // "[" added the text is 44 bytes, hence the error at byte 45, just past the end; changing the
  // head moves that number.
  const std::string head = R"({"format": "korvant-playlist/1", "tracks": )";
  // Tracks are numbered from 1 by their place in the file, kept or not: of the first case's eleven
  // entries, 1 and 11 stay. The last stays although its title and seconds have the wrong type.
  const std::vector<Case> cases{
      {head + R"([{"file": "a.mp3"}, {"file": "../../etc/passwd"}, {"file": "/etc/passwd"},
                  {"file": "C:\\Windows\\win.ini"}, {"file": "sub/b.mp3"}, {"file": ".."},
                  {"file": ""}, {"file": 7}, {"title": "no file"}, {"file": "x\ny.mp3"},
                  {"file": "c.mp3", "title": ["A", "list"], "seconds": "long",
                   "author": "Line\nbreak"}]})",
       "",
       {"a.mp3", "c.mp3"},
       {"track 2: its file name would leave the folder",
        "track 3: its file name would leave the folder",
        "track 4: its file name would leave the folder",
        "track 5: its file name would leave the folder",
        "track 6: its file name would leave the folder", "track 7: it names no file",
        "track 8: it names no file", "track 9: it names no file",
        "track 10: its file name holds a control character"}},
      {head + "[]}", "", {}, {}},
      {R"({"format": "korvant-playlist/2", "tracks": []})",
       "That playlist.json was not written by this program.",
       {},
       {}},
      {R"({"tracks": [{"file": "a.mp3"}]})",
       "That playlist.json was not written by this program.",
       {},
       {}},
      {head + R"({"file": "a.mp3"}})",
       "That playlist.json was not written by this program.",
       {},
       {}},
      {"[1, 2]", "That playlist.json was not written by this program.", {}, {}},
      {head + "[",
       "playlist.json is not readable: not valid JSON: syntax error at byte 45.",
       {},
       {}},
      {std::string(300, '[') + std::string(300, ']'),
       "playlist.json is not readable: nested deeper than 256 levels.",
       {},
       {}},
      {"\xff\xfe", "playlist.json is not readable: not valid UTF-8.", {}, {}},
  };
  for (const Case& c : cases) {
    // Cut short because the nested case alone is 600 characters.
    SCOPED_TRACE(c.json.substr(0, 80));
    TempDir dir;
    write_all(dir / "playlist.json", c.json);
    const PlaylistRead read = read_playlist(dir.path());
    EXPECT_EQ(read.error, c.error);
    ASSERT_EQ(read.playlist.has_value(), c.error.empty());
    // A refused case has nothing more to compare.
    if (!read.playlist) continue;
    std::vector<std::string> names;
    for (const PlaylistTrack& t : read.playlist->tracks) {
      names.push_back(t.name);
      EXPECT_EQ(t.file.parent_path(), dir.path());
      // The author "Line\nbreak" belongs to a kept track, so this shows the break does not reach
      // the credit line.
      EXPECT_EQ(credit_line(t).find_first_of("\r\n"), std::string::npos);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(read.playlist->left_out, c.left_out);
  }
}

TEST(Playlist, MissingOrOversizedFile) {
  TempDir dir;
  // Must run before the write below, while the folder is still empty.
  EXPECT_EQ(read_playlist(dir.path()).error, "There is no playlist.json in that folder.");
  // One byte over the limit. Spaces alone are not valid JSON either, so the message expected shows
  // that size is judged first.
  write_all(dir / "playlist.json", std::string(PLAYLIST_MAX_BYTES + 1, ' '));
  EXPECT_EQ(read_playlist(dir.path()).error,
            "That playlist.json is far too large to be one this program wrote.");
}

}  // namespace
}  // namespace fendrel::player
