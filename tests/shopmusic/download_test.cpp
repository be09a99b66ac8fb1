// Downloading tracks into a folder: the ".part" file, the size rules, stops,
// and the byte layouts of playlist.json, CREDITS.txt and playlist.m3u8.
#include "base/json_io.h"
#include "base/locked_file.h"
#include "base/text.h"
#include "config/version.h"
#include "tests/shopmusic/music_fixture.h"
#include "tests/support/held_by_child.h"
#include "tests/support/raw_server.h"

#include <httplib.h>

#include <regex>

namespace fendrel::shopmusic {
namespace {

using namespace testing_support;
using fendrel::testing::read_all;
using fendrel::testing::write_all;
namespace fs = std::filesystem;
namespace fake = fendrel::testing::fake;

// Runs the downloader against loopback servers and checks what it leaves behind: the files in a
// temporary folder, the returned result, the log lines and the progress calls. A test describes
// tracks with track() or track_with(), which also plant the body the fake host will serve, then
// calls fetch(), which passes the fixture's callbacks to download(). Afterwards it compares
// folder(), `lines` and `ticks` with literal expectations, so a changed wording or order fails
// too. The last two tests also call the record writers directly with hand-made tracks, which needs
// no network and lets the text be compared exactly.
struct Tick {
  int done, total;
  std::string label;
  bool operator==(const Tick&) const = default;
};

class DownloadTest : public MusicTest {
 protected:
  // The folder is not created here. Tests that plant files in it first call create_directories
  // themselves, while the others leave that to the download.
  fs::path dest() const { return tmp.path() / "shop_music" / "Calm piano"; }

  // Plants a body of `size` bytes at /audio/<id>.mp3 on the fake host and returns a record
  // pointing at it. `bytes` stays 0 whatever the size is, so the record gives no hint of the real
  // length.
  Track track(const std::string& id, const std::string& title, std::size_t size) {
    const std::string path = "/audio/" + id + ".mp3";
    cdn.generated(path, size);
    return Track{.key = "jamendo:" + id,
                 .title = title,
                 .author = "Kevin",
                 .license_name = "CC BY 4.0",
                 .license_code = "by",
                 .page_url = "https://jamendo/t/" + id,
                 .audio_url = cdn.url(path),
                 .seconds = 183,
                 .bytes = 0,
                 .ext = ".mp3",
                 .source = "jamendo"};
  }

  // A track whose body is exactly `body`.
  Track track_with(const std::string& id, const std::string& title, const std::string& body) {
    // Called for the common fields. The one-byte body it plants under /audio/ is not used, because
    // the address is moved to /exact/ on the next line.
    Track t = track(id, title, 1);
    t.audio_url = cdn.url("/exact/" + id + ".mp3");
    cdn.file("/exact/" + id + ".mp3", body);
    return t;
  }

  // Neither `lines` nor `ticks` is cleared here, so a test that fetches more than once sees both
  // runs added together unless it clears them itself.
  DownloadResult fetch(const std::vector<Track>& tracks) {
    return download(
        tracks, dest(), log_fn(),
        [this](int done, int total, const std::string& label) {
          ticks.push_back({done, total, label});
        },
        stop_fn());
  }

  // Gives the sorted names of what is in the folder. A missing folder gives an empty list, just as
  // an empty one does, so a test for empty() accepts both.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    if (!fs::exists(dest())) return names;
    for (const auto& e : fs::directory_iterator(dest()))
      names.push_back(text::path_utf8(e.path().filename()));
    // Directory order is unspecified, hence the sort. It goes by bytes, with capitals before small
    // letters: CREDITS.txt comes first, then a track with a capitalised title, then playlist.json.
    std::sort(names.begin(), names.end());
    return names;
  }

  // One entry for each progress call, in the order the calls came. `done` is the number of tracks
  // dealt with before the named one.
  std::vector<Tick> ticks;
};

TEST_F(DownloadTest, SizeRulesWhileTheBytesArrive) {
  struct Case {
    std::size_t size;
    std::string reason;  // empty: saved
  };
  // Both limits are themselves allowed: a body of exactly MIN_BYTES or MAX_BYTES is saved, and one
  // byte beyond either is refused with its own reason.
  const std::vector<Case> cases{{MIN_BYTES, ""},
                                {MIN_BYTES - 1, "file was too small to be music"},
                                {MAX_BYTES, ""},
                                {MAX_BYTES + 1, "file is larger than expected"}};
  for (const Case& c : cases) {
    // Starts each case from nothing, so a file saved by the case before can't make the refused one
    // look as if it left something. On the first round there is no folder yet, which remove_all
    // accepts.
    fs::remove_all(dest());
    lines.clear();
    // The size is part of the id and of the title, so each case has its own address and its own
    // file name.
    const Track t = track("s" + std::to_string(c.size), "Size " + std::to_string(c.size), c.size);
    const DownloadResult r = fetch({t});
    if (c.reason.empty()) {
      EXPECT_EQ(r.got, 1);
      EXPECT_EQ(fs::file_size(dest() / t.filename()), c.size);
      EXPECT_EQ(lines, (std::vector<std::string>{"Got: " + *t.title}));
      EXPECT_EQ(folder(), (std::vector<std::string>{"CREDITS.txt", t.filename(), "playlist.json",
                                                    "playlist.m3u8"}));
    } else {
      EXPECT_EQ(r.got, 0);
      EXPECT_EQ(r.failed, (std::vector<std::pair<std::string, std::string>>{{*t.title, c.reason}}));
      // The log names the track but not the reason. The reason travels in `failed` alone.
      EXPECT_EQ(lines, (std::vector<std::string>{"Could not get: " + *t.title}));
      EXPECT_TRUE(folder().empty()) << c.size;  // no file, no ".part", no records
    }
  }
}

TEST_F(DownloadTest, FailuresGoOnAndNeverNameTheAddress) {
  // The empty title makes the log and the failure list fall back to the key, here "jamendo:404".
  Track missing = track("404", "", MIN_BYTES);
  // No body was planted at this path, so the host answers 404. The query carries a sentinel key
  // that must not turn up in any text gathered below.
  missing.audio_url = cdn.url("/audio/gone.mp3?client_id=JAMENDO-SENTINEL-ID");
  Track refused = track("r", "Refused", MIN_BYTES);
  // Nothing is expected to listen on port 1, so this one fails before there is any HTTP answer and
  // needs a reason that doesn't come from a status line.
  refused.audio_url = "http://127.0.0.1:1/x.mp3?token=FREESOUND-SENTINEL-KEY";
  // A reason phrase of 200 characters is cut to 120.
  fendrel::testing::RawServer wordy([](fendrel::testing::RawServer::Connection& c) {
    c.send("HTTP/1.1 500 " + std::string(200, 'W') + "\r\nContent-Length: 0\r\n\r\n");
  });
  Track long_reason = track("w", "Wordy", MIN_BYTES);
  long_reason.audio_url = wordy.url("/a.mp3");
  const Track good = track("ok", "Fine", MIN_BYTES + 10);

  // The good track goes last on purpose: getting it proves that three different failures in a row
  // did not end the run.
  const DownloadResult r = fetch({missing, refused, long_reason, good});
  EXPECT_EQ(r.got, 1);
  ASSERT_EQ(r.failed.size(), 3u);
  EXPECT_EQ(r.failed[0],
            (std::pair<std::string, std::string>{"jamendo:404", "404 Client Error: Not Found"}));
  EXPECT_EQ(r.failed[1].second, "no connection could be made");
  // The prefix "500 Server Error: " takes 18 characters, so 102 of the 200 W's remain within the
  // limit of 120.
  EXPECT_EQ(r.failed[2].second, ("500 Server Error: " + std::string(200, 'W')).substr(0, 120));
  EXPECT_EQ(lines, (std::vector<std::string>{"Could not get: jamendo:404", "Could not get: Refused",
                                             "Could not get: Wordy", "Got: Fine"}));
  // Gathers the places where an address could leak: the log lines, the failure reasons and two of
  // the record files.
  std::vector<std::string> texts = lines;
  for (const auto& f : r.failed) texts.push_back(f.second);
  texts.push_back(read_all(dest() / "playlist.json"));
  texts.push_back(read_all(dest() / "CREDITS.txt"));
  expect_no_key_in(texts);
  // The last progress call counts tracks dealt with and not tracks saved: it says 4 of 4 although
  // three failed.
  EXPECT_EQ(ticks.back(), (Tick{4, 4, ""}));
}

TEST_F(DownloadTest, FilesAlreadyThereAreKeptAndListed) {
  const Track kept = track("k", "Kept", MIN_BYTES + 50);
  const Track stub = track("s", "Stub", MIN_BYTES + 50);
  const Track fresh = track("f", "Fresh", MIN_BYTES + 50);
  fs::create_directories(dest());
  // One byte over the minimum is enough for the file to be kept, even though the host would serve
  // 49 bytes more. The size on disk is not compared with the size on the host.
  write_all(dest() / kept.filename(), std::string(MIN_BYTES + 1, 'x'));
  write_all(dest() / stub.filename(), std::string(MIN_BYTES, 'x'));  // exactly: fetched again

  const DownloadResult r = fetch({kept, stub, fresh});
  // `got` includes files that were already there: one kept and two fetched make 3, and `skipped`
  // tells how many of those were not fetched.
  EXPECT_EQ(r.got, 3);
  EXPECT_EQ(r.skipped, 1);
  // The kept track must cost no request at all.
  EXPECT_EQ(cdn.count("/audio/k.mp3"), 0u);
  EXPECT_EQ(fs::file_size(dest() / stub.filename()), MIN_BYTES + 50);
  ASSERT_EQ(r.tracks.size(), 3u);
  // The kept track holds its place at the front of the result, so the playlist written from it
  // follows the order asked for and not the order of arrival.
  EXPECT_EQ(r.tracks[0], (GotPair{kept, kept.filename()}));
  // A kept file gives no log line.
  EXPECT_EQ(lines, (std::vector<std::string>{"Got: Stub", "Got: Fresh"}));
  const Json playlist = Json::parse(read_all(dest() / "playlist.json"));
  ASSERT_EQ(playlist["tracks"].size(), 3u);
  EXPECT_EQ(playlist["tracks"][0]["file"], kept.filename());
  // There is one call before each track, kept or fetched, with the number already done and the
  // file name, then a closing call with an empty label.
  EXPECT_EQ(
      ticks,
      (std::vector<Tick>{
          {0, 3, kept.filename()}, {1, 3, stub.filename()}, {2, 3, fresh.filename()}, {3, 3, ""}}));
}

TEST_F(DownloadTest, StopWhileTheThirdArrives) {
  const Track a = track("a", "One", MIN_BYTES);
  const Track b = track("b", "Two", MIN_BYTES);
  // The third sends part of its body, then waits: Stop is pressed meanwhile.
  fendrel::testing::RawServer slow([this](fendrel::testing::RawServer::Connection& c) {
    // 500,000 bytes are promised but no more than 200,000 are ever sent, so this track can't
    // finish and the run can end well only through the stop.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 500000\r\n\r\n" + std::string(100'000, 'z'));
    c.pause(300ms);
    // Set from the server's thread while the download is reading it through stop_fn(), which is
    // why the flag is atomic.
    stop_flag = true;
    // More bytes after the flag is set, so the client has something to receive at a time when the
    // stop already holds.
    c.send(std::string(100'000, 'z'));
    // Keeps the connection open, so that a closed connection is not what ends the transfer.
    c.pause(5000ms);
  });
  Track c = track("c", "Three", MIN_BYTES);
  c.audio_url = slow.url("/c.mp3");

  const DownloadResult r = fetch({a, b, c});
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.got, 2);
  // The interrupted track is not reported as a failure: "Stopped." stands in place of a "Could not
  // get" line.
  EXPECT_EQ(lines, (std::vector<std::string>{"Got: One", "Got: Two", "Stopped."}));
  // The unfinished third track leaves no ".part" file, while the records are still written for the
  // two that were saved.
  EXPECT_EQ(folder(), (std::vector<std::string>{"CREDITS.txt", a.filename(), b.filename(),
                                                "playlist.json", "playlist.m3u8"}));
  EXPECT_EQ(Json::parse(read_all(dest() / "playlist.json"))["tracks"].size(), 2u);
  EXPECT_NE(ticks.back(), (Tick{3, 3, ""}));  // no final progress after a stop
}

TEST_F(DownloadTest, APartFileInUseIsNotShared) {
  // Another window is downloading the same track into the same folder, and
  // another copy of the program too: their ".part" files are left alone,
  // this run writes one of its own.
  const std::string body = fake::bytes(static_cast<std::size_t>(MIN_BYTES) + 50, 'p');
  const Track t = track_with("p", "Parted", body);
  fs::create_directories(dest());
  // This is the first name a download would use, and the one claimed further down with ".1.part"
  // is the next. With both held, the run has to move on to a further name.
  const fs::path theirs = dest() / (t.filename() + ".part");
  LockedFile other_window;
  ASSERT_EQ(other_window.claim(theirs), LockedFile::Claim::Taken);
  // write() gives a value that tests false when all went well, so ASSERT_FALSE is the check for
  // success here.
  ASSERT_FALSE(other_window.write("the other window's bytes"));
  const fs::path other_copys = dest() / (t.filename() + ".1.part");
#ifndef _WIN32
  // The second file is held by a separate process, so the test covers a holder inside this program
  // as well as one outside it.
  fendrel::testing::HeldByChild other_copy(other_copys, "the other copy's bytes");
  // Without this check the test could pass with nobody holding the file.
  ASSERT_TRUE(other_copy.holding());
#else
  LockedFile other_copy;
  ASSERT_EQ(other_copy.claim(other_copys), LockedFile::Claim::Taken);
  ASSERT_FALSE(other_copy.write("the other copy's bytes"));
#endif
  const DownloadResult r = fetch({t});
  EXPECT_EQ(r.got, 1);
  EXPECT_EQ(read_all(dest() / t.filename()), body);
  // The run's own ".part" file is gone and the two held ones remain. ".1.part" sorts before
  // ".part" because a digit comes before a letter.
  EXPECT_EQ(folder(),
            (std::vector<std::string>{"CREDITS.txt", t.filename(), t.filename() + ".1.part",
                                      t.filename() + ".part", "playlist.json", "playlist.m3u8"}));
  // Windows lets nobody read a file while its writer holds it.
  other_window.close();
#ifndef _WIN32
  other_copy.kill();
#else
  other_copy.close();
#endif
  EXPECT_EQ(read_all(theirs), "the other window's bytes");
  EXPECT_EQ(read_all(other_copys), "the other copy's bytes");
}

TEST_F(DownloadTest, PartFilesLeftByACrashAreTakenOverAndCleared) {
  // Crashed or killed downloads left ".part" files for every name there is,
  // each holding a start of the track and some rubbish; one of them is held
  // by a download that is still running.
  const std::string body = fake::bytes(static_cast<std::size_t>(MIN_BYTES) + 70, 's');
  const Track t = track_with("s", "Stale", body);
  fs::create_directories(dest());
  // A takeover that wrote over the start without shortening the file would leave a tail: MIN_BYTES
  // + 5000 bytes against a track of MIN_BYTES + 70 leaves 4930 stale ones.
  const std::string leftover =
      std::string(static_cast<std::size_t>(MIN_BYTES) + 5000, 'r');  // longer than the track
  // Fills 100 names: n = 0 gives ".part", 1 gives ".1.part" and 99 gives ".99.part". No unused
  // name is left, so the download must take over a leftover.
  for (int n = 0; n < 100; ++n) {
    const std::string suffix = n == 0 ? ".part" : "." + std::to_string(n) + ".part";
    write_all(dest() / (t.filename() + suffix), leftover);
  }
  const fs::path live = dest() / (t.filename() + ".7.part");
  LockedFile running;
  // This claims a file that already holds rubbish. The final check on it expects "still coming"
  // and nothing more, so the old content must be gone by then too.
  ASSERT_EQ(running.claim(live), LockedFile::Claim::Taken);
  ASSERT_FALSE(running.write("still coming"));

  const DownloadResult r = fetch({t});
  EXPECT_EQ(r.got, 1);
  EXPECT_TRUE(r.failed.empty());
  // Exactly the track's bytes: nothing of what the stale file held.
  EXPECT_EQ(read_all(dest() / t.filename()), body);
  // The leftovers are gone; the live one is untouched.
  EXPECT_EQ(folder(),
            (std::vector<std::string>{"CREDITS.txt", t.filename(), t.filename() + ".7.part",
                                      "playlist.json", "playlist.m3u8"}));
  // The holder must let go before the file is read, since Windows refuses to read it until then.
  running.close();
  EXPECT_EQ(read_all(live), "still coming");
}

#ifndef _WIN32
TEST_F(DownloadTest, APartFileOfAKilledCopyIsTakenOver) {
  const std::string body = fake::bytes(static_cast<std::size_t>(MIN_BYTES) + 90, 'k');
  const Track t = track_with("k", "Killed", body);
  fs::create_directories(dest());
  const fs::path part = dest() / (t.filename() + ".part");
  {
    // The child writes twice MIN_BYTES, which is longer than the real track, and is killed when
    // this object goes out of scope. The file stays behind with nobody holding it.
    fendrel::testing::HeldByChild other_copy(
        part, std::string(static_cast<std::size_t>(MIN_BYTES) * 2, 'k'));
    ASSERT_TRUE(other_copy.holding());
  }  // killed
  const DownloadResult r = fetch({t});
  EXPECT_EQ(r.got, 1);
  EXPECT_EQ(read_all(dest() / t.filename()), body);
  // No second ".part" name may appear either: the leftover was reused or removed.
  EXPECT_EQ(folder(), (std::vector<std::string>{"CREDITS.txt", t.filename(), "playlist.json",
                                                "playlist.m3u8"}));
}
#endif

TEST_F(DownloadTest, StopBeforeTheFirstAndNothingGot) {
  // Set before the call, so the run has to look at the flag before its first request.
  stop_flag = true;
  const DownloadResult stopped = fetch({track("a", "One", MIN_BYTES)});
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.got, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"Stopped."}));
  EXPECT_TRUE(folder().empty());
  // No request reached the host, which shows that the stop was seen in time.
  EXPECT_EQ(cdn.requests().size(), 0u);

  // Every track fails: earlier records stay untouched.
  stop_flag = false;
  write_all(dest() / "CREDITS.txt", "earlier");
  // Bodies of 10 and 20 bytes are too small to be music, so both tracks fail and nothing is got.
  const DownloadResult failed = fetch({track("t1", "T1", 10), track("t2", "T2", 20)});
  EXPECT_EQ(failed.got, 0);
  EXPECT_EQ(failed.failed.size(), 2u);
  // The records are written only when there is something to list. Otherwise a failed run would
  // wipe out the credits of an earlier one.
  EXPECT_EQ(read_all(dest() / "CREDITS.txt"), "earlier");
  EXPECT_FALSE(fs::exists(dest() / "playlist.json"));
}

TEST_F(DownloadTest, RecordFilesByteForByte) {
  const Track full{.key = "commons:File:Étude.ogg",
                   .title = "Étude",
                   .author = "Frédéric Chopin",
                   .license_name = "CC BY-SA 4.0",
                   .license_code = "by-sa",
                   .page_url = "https://commons.example/wiki/File:Étude.ogg",
                   .seconds = 213,
                   .source = "commons"};
  // Everything but the key and the source is left unset, to show what each record writes for an
  // absent value.
  const Track bare{.key = "archive:x/y.mp3", .source = "archive"};
  // A licence code without a licence name, and no source at all: this exercises the fallbacks in
  // CREDITS.txt.
  const Track code_only{.key = "k", .title = "Code", .license_code = "cc0"};
  fs::create_directories(dest());
  // The file names are handed in as they are. No such files exist, and the writers don't need them
  // to.
  const std::vector<GotPair> got{
      {full, "Étude [1].ogg"}, {bare, "track [2].mp3"}, {code_only, "Code [3].mp3"}};
  write_playlist(dest(), got);
  write_credits(dest(), got);

  const std::string nl(json_io::line_end());
  // Puts the line end between lines and not after the last, so a final "" in the list stands for a
  // file that ends with a line end. The first line must not be empty, or its line end would be
  // lost.
  const auto lines_of = [&](std::initializer_list<std::string> ls) {
    std::string out;
    for (const auto& l : ls) out += (out.empty() ? "" : nl) + l;
    return out;
  };
  std::string playlist = read_all(dest() / "playlist.json");
  // The time differs on each run, so its form is checked first and then replaced by a fixed "T"
  // before the whole text is compared.
  const std::regex stamp("\"created_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\"");
  ASSERT_TRUE(std::regex_search(playlist, stamp));
  playlist = std::regex_replace(playlist, stamp, "\"created_at\": \"T\"");
  // Absent values are written as null and not left out, and accented letters stand as they are
  // without escapes. The "license" member doesn't fall back to the code: the third track has null
  // there and "cc0" below it.
  EXPECT_EQ(playlist,
            lines_of({"{",
                      " \"format\": \"korvant-playlist/1\",",
                      " \"created_at\": \"T\",",
                      " \"created_by\": \"Korvant Fendrel " + std::string(version::VERSION) + "\",",
                      " \"notice\": \"Free-to-download tracks collected by Korvant Fendrel.\",",
                      " \"tracks\": [",
                      "  {",
                      "   \"file\": \"Étude [1].ogg\",",
                      "   \"key\": \"commons:File:Étude.ogg\",",
                      "   \"title\": \"Étude\",",
                      "   \"author\": \"Frédéric Chopin\",",
                      "   \"license\": \"CC BY-SA 4.0\",",
                      "   \"license_code\": \"by-sa\",",
                      "   \"source\": \"commons\",",
                      "   \"page_url\": \"https://commons.example/wiki/File:Étude.ogg\",",
                      "   \"seconds\": 213",
                      "  },",
                      "  {",
                      "   \"file\": \"track [2].mp3\",",
                      "   \"key\": \"archive:x/y.mp3\",",
                      "   \"title\": null,",
                      "   \"author\": null,",
                      "   \"license\": null,",
                      "   \"license_code\": null,",
                      "   \"source\": \"archive\",",
                      "   \"page_url\": null,",
                      "   \"seconds\": null",
                      "  },",
                      "  {",
                      "   \"file\": \"Code [3].mp3\",",
                      "   \"key\": \"k\",",
                      "   \"title\": \"Code\",",
                      "   \"author\": null,",
                      "   \"license\": null,",
                      "   \"license_code\": \"cc0\",",
                      "   \"source\": null,",
                      "   \"page_url\": null,",
                      "   \"seconds\": null",
                      "  }",
                      " ]",
                      "}"}));

  const std::string rule(60, '=');
  // The fallbacks show here. The licence is the name, else the code, else "not recorded"; the
  // source is the page address, else the catalogue's id, else nothing. Unlike playlist.json, this
  // file ends with a line end.
  EXPECT_EQ(read_all(dest() / "CREDITS.txt"),
            lines_of({"WHERE THIS MUSIC CAME FROM",
                      rule,
                      "",
                      "Collected with Korvant Fendrel " + std::string(version::VERSION) + ".",
                      "All of it was free to download from the sites listed below.",
                      "",
                      "Keep this file with the music - it is the only record of who made what.",
                      "",
                      rule,
                      "",
                      "Étude [1].ogg",
                      "    Title   : Étude",
                      "    Author  : Frédéric Chopin",
                      "    Licence : CC BY-SA 4.0",
                      "    Source  : https://commons.example/wiki/File:Étude.ogg",
                      "",
                      "track [2].mp3",
                      "    Title   : ",
                      "    Author  : Unknown",
                      "    Licence : not recorded",
                      "    Source  : archive",
                      "",
                      "Code [3].mp3",
                      "    Title   : Code",
                      "    Author  : Unknown",
                      "    Licence : cc0",
                      "    Source  : ",
                      ""}));
}

// playlist.m3u8 read back line by line: the order, the lengths, the names,
// NC left out unless asked for, and a catalogue's text kept to its line.
TEST_F(DownloadTest, PlaylistForOtherPlayers) {
  const Track etude{.key = "commons:File:Étude.ogg",
                    .title = "Étude",
                    .author = "Frédéric Chopin",
                    .license_code = "by-sa",
                    .seconds = 213};
  // With no length the entry says -1, and with no title the file name is shown in its place.
  const Track bare{.key = "archive:x/y.mp3"};
  const Track nc{.key = "jamendo:9",
                 .title = "Lounge",
                 .author = "Kevin",
                 .license_code = "nc",
                 .seconds = 61};
  // A title that tries to add lines of its own. Each control character becomes one space, so
  // "\r\n" leaves two, and the text stays inside its #EXTINF line.
  const Track hostile{.key = "freesound:1",
                      .title = "Night\n/etc/passwd\r\n#EXTINF:1,x",
                      .author = "A\tB",
                      .license_code = "cc0",
                      .seconds = 5};
  const std::vector<GotPair> got{{etude, "Étude [1].ogg"},
                                 {bare, "track [2].mp3"},
                                 {nc, "Lounge [3].mp3"},
                                 {hostile, "#Night [4].mp3"}};
  fs::create_directories(dest());
  // Splits at the platform's whole line end. A line end at the very end of the file adds no empty
  // entry, and a stray break inside a title would show up as a difference.
  const auto lines = [&] {
    std::string bytes = read_all(dest() / "playlist.m3u8");
    std::vector<std::string> out;
    const std::string nl(json_io::line_end());
    for (std::size_t at = 0, next; at < bytes.size(); at = next + nl.size()) {
      next = bytes.find(nl, at);
      if (next == std::string::npos) next = bytes.size();
      out.push_back(bytes.substr(at, next - at));
    }
    return out;
  };
  // The expected text is in two parts so that the NC entry can be put between them when it is
  // asked for.
  const std::vector<std::string> head{"#EXTM3U", "#EXTINF:213,Frédéric Chopin - Étude",
                                      "Étude [1].ogg", "#EXTINF:-1,Unknown - track [2].mp3",
                                      "track [2].mp3"};
  // A line starting with "#" is a comment in this format, so a file name that starts with one
  // needs "./" in front to be read as a file.
  const std::vector<std::string> tail{"#EXTINF:5,A B - Night /etc/passwd  #EXTINF:1,x",
                                      "./#Night [4].mp3"};

  write_m3u8(dest(), got);
  std::vector<std::string> expected = head;
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(lines(), expected);

  write_m3u8(dest(), got, /*with_nc=*/true);
  // Rebuilt from the head and not added to the list above, because the NC entry belongs before the
  // tail, in the order of `got`.
  expected = head;
  expected.insert(expected.end(), {"#EXTINF:61,Kevin - Lounge", "Lounge [3].mp3"});
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(lines(), expected);

  // A download writes it beside playlist.json, in the download's order.
  const DownloadResult result = fetch({track("a", "One", MIN_BYTES), track("b", "Two", MIN_BYTES)});
  ASSERT_EQ(result.got, 2);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"#EXTM3U", "#EXTINF:183,Kevin - One", result.tracks[0].second,
                                      "#EXTINF:183,Kevin - Two", result.tracks[1].second}));

  // An NC track: in the list for other players only when the shop player plays NC.
  Track licence_nc = track("c", "Three", MIN_BYTES);
  licence_nc.license_code = "nc";
  for (const bool with_nc : {false, true}) {
    // The three empty arguments are the log, progress and stop callbacks, so this also runs a
    // download without any of them.
    const DownloadResult r = download({licence_nc}, dest(), {}, {}, {}, with_nc);
    ASSERT_EQ(r.got, 1);
    // One line is the bare header, and three are the header, the #EXTINF line and the name. The
    // earlier tracks One and Two are not counted, so each download writes the list afresh.
    EXPECT_EQ(lines().size(), with_nc ? 3u : 1u) << with_nc;
  }
}

}  // namespace
}  // namespace fendrel::shopmusic
