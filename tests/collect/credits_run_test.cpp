// What a run leaves for the owner besides the files: the credits, the
// caution for files that may not promote a business, the fonts' licence,
// and Jamendo's stream-only tracks left alone.
#include "collect_fixture.h"

#include "tests/support/temp_dir.h"

namespace fendrel::collect::testing_support {
namespace {

using fendrel::testing::read_all;
using fendrel::testing::write_all;

class CreditsRunTest : public CollectTest {};

TEST_F(CreditsRunTest, JamendoStreamOnlyTracksAreNotDownloadedAndNcIsCautioned) {
  Json tracks = Json::array();
  for (const char* id : {"101", "102", "103", "104"}) {
    tracks.push_back(fake::jamendo_track(id, fakes.cdn.url(std::string("/j/") + id)));
    fakes.cdn.file(std::string("/j/") + id, fake::bytes(64));
  }
  tracks[1]["audiodownload_allowed"] = false;
  tracks[1]["name"] = "Quiet\nHarbour";
  tracks[2].erase("audiodownload_allowed");
  tracks[0]["license_ccurl"] = "http://creativecommons.org/licenses/by-nc-sa/3.0/";
  tracks[3]["license_ccurl"] = "http://creativecommons.org/licenses/by-nc-nd/3.0/";
  fakes.jamendo.json("/v3.0/tracks/", fake::jamendo_page(tracks));
  Collector c = make(only({"jamendo"}));
  const Result r = c.run(root(), "Summer sale", "", {{"music", 4}}, false);

  EXPECT_EQ(fakes.cdn.count("/j/102"), 0u);
  EXPECT_TRUE(
      logged("Music: \"Quiet Harbour\" was not downloaded: its author does not allow downloads on "
             "Jamendo."));
  EXPECT_TRUE(logged("Music 3/4"));
  EXPECT_EQ(r.summary(), "music 3");  // the summary line is as it always was
  EXPECT_EQ(r.caution,
            "2 music tracks may not be used to promote your business (NC). They are listed in "
            "CREDITS.txt.");
  const std::string txt = read_all(topic_dir() / "CREDITS.txt");
  EXPECT_NE(txt.find("Not for promotional use (2)"), std::string::npos) << txt;
  EXPECT_NE(txt.find("music/jamendo_103.mp3"), std::string::npos);
  EXPECT_EQ(txt.find("jamendo_102"), std::string::npos);
  EXPECT_TRUE(fs::exists(topic_dir() / "CREDITS.html"));
}

// A stopped run writes the credits too, from the whole manifest: earlier
// runs' files included.
TEST_F(CreditsRunTest, StoppedRunWritesCreditsOfTheWholeManifest) {
  fs::create_directories(topic_dir());
  write_all(topic_dir() / "manifest.json",
            R"({"topic": "Summer-sale", "items": [{"file": "sfx/freesound_9.mp3",
                "source": "freesound", "source_url": "https://freesound.org/s/9/",
                "author": "kayak", "license": "Sampling+"}]})");
  write_all(topic_dir() / "CREDITS.txt", "from before");
  stop_flag = true;
  serve_pexels_photos(1, 2);
  Collector c = make(only({"pexels"}));
  const Result r = c.run(root(), "Summer sale", "", {{"photos", 2}}, false);
  EXPECT_TRUE(r.stopped);
  const std::string txt = read_all(topic_dir() / "CREDITS.txt");
  EXPECT_NE(txt.find("sfx/freesound_9.mp3"), std::string::npos) << txt;
  EXPECT_NE(txt.find("Sound by kayak on Freesound, Sampling+"), std::string::npos);
  EXPECT_EQ(r.caution,
            "1 sound effect may not be used to promote your business (Sampling+). It is listed in "
            "CREDITS.txt.");
}

TEST_F(CreditsRunTest, FontsComeWithTheirLicenceWrittenOnce) {
  fakes.serve_fonts();
  Collector c = make({});
  c.run(root(), "Summer sale", "", {}, true);
  const fs::path ofl = topic_dir() / "fonts" / "OFL.txt";
  ASSERT_TRUE(fs::exists(ofl));
  EXPECT_TRUE(read_all(ofl).starts_with("SIL OPEN FONT LICENSE"));
  write_all(ofl, "the owner's copy");
  c.run(root(), "Summer sale", "", {}, true);
  EXPECT_EQ(read_all(ofl), "the owner's copy");
  // Fonts need no credit; their licence is named with its address.
  const std::string txt = read_all(topic_dir() / "CREDITS.txt");
  EXPECT_NE(txt.find("No credit needed (5)"), std::string::npos) << txt;
  EXPECT_NE(txt.find("SIL OFL 1.1 - https://openfontlicense.org/"), std::string::npos);
  // A run that got no fonts writes no licence for them.
  Collector none = make({});
  none.run(root(), "Winter", "", {}, false);
  EXPECT_FALSE(fs::exists(topic_dir("Winter") / "fonts" / "OFL.txt"));
}

}  // namespace
}  // namespace fendrel::collect::testing_support
