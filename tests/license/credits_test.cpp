// CREDITS.txt and CREDITS.html of a topic folder, written from its manifest.json.
#include "license/credits.h"

#include "base/json_io.h"
#include "license/ofl.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <regex>
#include <string>

namespace fendrel::license {
namespace {

namespace fs = std::filesystem;
using fendrel::testing::read_all;
using fendrel::testing::TempDir;
using fendrel::testing::write_all;
using json_io::Json;

Json entry(const std::string& file, const std::string& source, const std::string& url,
           const std::string& author, const std::string& licence) {
  return Json{{"file", file},     {"source", source},   {"source_url", url},
              {"author", author}, {"license", licence}, {"downloaded_at", "2026-06-01T10:00:00Z"}};
}

// A topic as a run with every kind leaves it; the first entry from an earlier run.
Json sample_manifest() {
  Json items = Json::array();
  items.push_back(entry("music/jamendo_11.mp3", "jamendo", "https://www.jamendo.com/track/11",
                        "Lena Sky", "http://creativecommons.org/licenses/by-nc-sa/3.0/"));
  items.back()["note"] = "kept from an earlier run";
  items.push_back(entry("backgrounds/pexels_2014422.jpg", "pexels",
                        "https://www.pexels.com/photo/2014422/", "Ana Ruiz", "Pexels License"));
  items.push_back(entry("backgrounds/unsplash_Ab3.jpg", "unsplash",
                        "https://unsplash.com/photos/Ab3", "Tom Hill", "Unsplash License"));
  items.push_back(entry("backgrounds/pixabay_77.mp4", "pixabay",
                        "https://pixabay.com/videos/id-77/", "mixkit", "Pixabay Content License"));
  items.push_back(entry("music/jamendo_12.mp3", "jamendo", "https://www.jamendo.com/track/12",
                        "The Bells", "http://creativecommons.org/licenses/by/3.0/"));
  items.push_back(entry("music/jamendo_13.mp3", "jamendo", "https://www.jamendo.com/track/13",
                        "Nod", "https://creativecommons.org/licenses/by-nd/4.0/"));
  items.push_back(entry("sfx/freesound_5.mp3", "freesound", "https://freesound.org/s/5/", "kayak",
                        "http://creativecommons.org/licenses/sampling+/1.0/"));
  items.push_back(entry("sfx/freesound_6.mp3", "freesound", "https://freesound.org/s/6/", "drip",
                        "Creative Commons 0"));
  items.push_back(entry("music/jamendo_14.mp3", "jamendo", "https://www.jamendo.com/track/14", "",
                        "CC (Jamendo)"));
  items.push_back(
      entry("fonts/Inter-Regular.ttf", "google_fonts",
            "https://cdn.jsdelivr.net/fontsource/fonts/inter@5.2.5/latin-400-normal.ttf",
            "Inter-Regular.ttf", "OFL"));
  return Json{{"topic", "Summer-sale"},
              {"query", "summer sale"},
              {"created_at", "2026-06-01T10:00:00Z"},
              {"items", items},
              {"updated_at", "2026-06-01T10:05:00Z"}};
}

std::size_t at(const std::string& text, const std::string& what) {
  const std::size_t pos = text.find(what);
  EXPECT_NE(pos, std::string::npos) << "missing: " << what;
  return pos;
}

TEST(Credits, GroupedByWhatTheLicenceAsksInTaslOrder) {
  TempDir dir;
  write_all(dir / "manifest.json", json_io::to_text(sample_manifest(), 2));
  const Credits credits = write_credits(dir.path());
  const std::string txt = read_all(dir / "CREDITS.txt");
  const std::string html = read_all(dir / "CREDITS.html");
  EXPECT_EQ(credits.files, 10u);

  // The headings in their order; every file under the right one.
  const std::size_t required = at(txt, "\nCredit required (2)\n");
  const std::size_t appreciated = at(txt, "\nCredit appreciated (3)\n");
  const std::size_t refused = at(txt, "\nNot for promotional use (2)\n");
  const std::size_t free = at(txt, "\nNo credit needed (2)\n");
  const std::size_t unknown = at(txt, "\nLicence not recognised (1)\n");
  EXPECT_LT(required, appreciated);
  EXPECT_LT(appreciated, refused);
  EXPECT_LT(refused, free);
  EXPECT_LT(free, unknown);
  const auto under = [&](const std::string& file, std::size_t from, std::size_t to) {
    const std::size_t pos = at(txt, "\n" + file + "\n");
    EXPECT_TRUE(pos > from && pos < to) << file;
  };
  under("music/jamendo_12.mp3", required, appreciated);
  under("music/jamendo_13.mp3", required, appreciated);
  under("backgrounds/pexels_2014422.jpg", appreciated, refused);
  under("music/jamendo_11.mp3", refused, free);  // NC, though it asks for credit too
  under("sfx/freesound_5.mp3", refused, free);   // Sampling+
  under("sfx/freesound_6.mp3", free, unknown);
  under("music/jamendo_14.mp3", unknown, txt.size());

  // One entry whole: title (the file), author, source, licence, then the verdict and credit line.
  EXPECT_NE(txt.find("music/jamendo_11.mp3\n"
                     "    Author  : Lena Sky\n"
                     "    Source  : https://www.jamendo.com/track/11 (Jamendo)\n"
                     "    Licence : CC BY-NC-SA 3.0 - "
                     "https://creativecommons.org/licenses/by-nc-sa/3.0/\n"
                     "    Use     : promotion no, changes yes, credit required, share-alike "
                     "(changed versions keep this licence)\n"
                     "    Credit  : Music by Lena Sky on Jamendo, CC BY-NC-SA 3.0 "
                     "(https://creativecommons.org/licenses/by-nc-sa/3.0/)\n"),
            std::string::npos)
      << txt;
  // Each service named as it asks; no-derivatives said in words.
  at(txt, "Credit  : Photo by Ana Ruiz on Pexels\n");
  at(txt, "Credit  : Video by mixkit from Pixabay\n");
  at(txt,
     "Sound by kayak on Freesound, Sampling+ "
     "(https://creativecommons.org/licenses/sampling+/1.0/)");
  at(txt, "do not edit it or lay it under a video");
  at(txt, "Licence : CC (Jamendo) (not recognised)");
  // Every Unsplash link carries the referral, in both files.
  at(txt, "https://unsplash.com/photos/Ab3?utm_source=korvant_fendrel&utm_medium=referral");
  at(html,
     "<a "
     "href=\"https://unsplash.com/photos/"
     "Ab3?utm_source=korvant_fendrel&amp;utm_medium=referral\">");
  at(html,
     "on <a href=\"https://unsplash.com/?utm_source=korvant_fendrel&amp;utm_medium=referral\">"
     "Unsplash</a>");
  EXPECT_EQ(html.find("unsplash.com/photos/Ab3\""), std::string::npos);
  // HTML: one paragraph per file, the title linked to its page, the licence to its address.
  at(html, "<h2>Credit required (2)</h2>");
  at(html, "<p><a href=\"https://www.jamendo.com/track/11\">music/jamendo_11.mp3</a><br>");
  at(html,
     "Licence: <a href=\"https://creativecommons.org/licenses/by-nc-sa/3.0/\">CC BY-NC-SA "
     "3.0</a>");
  const std::regex paragraph("<p><a href");
  const std::ptrdiff_t paragraphs =
      std::distance(std::sregex_iterator(html.begin(), html.end(), paragraph), {});
  EXPECT_EQ(paragraphs, 10);

  EXPECT_EQ(promotion_caution(credits),
            "1 music track and 1 sound effect may not be used to promote your business (NC, "
            "Sampling+). They are listed in CREDITS.txt.");
  EXPECT_FALSE(fs::exists(dir / "CREDITS.txt.tmp"));
  EXPECT_FALSE(fs::exists(dir / "CREDITS.html.tmp"));
}

TEST(Credits, CautionWordsTheKinds) {
  Json m = sample_manifest();
  Json items = Json::array();
  for (int i = 0; i < 3; ++i)
    items.push_back(entry(fmt::format("music/jamendo_{}.mp3", i), "jamendo", "", "x",
                          "Attribution NonCommercial"));
  items.push_back(entry("sfx/freesound_1.mp3", "freesound", "", "x", "Attribution Noncommercial"));
  m["items"] = items;
  EXPECT_EQ(promotion_caution(make_credits(m)),
            "3 music tracks and 1 sound effect may not be used to promote your business (NC). "
            "They are listed in CREDITS.txt.");
  m["items"] = Json::array({entry("backgrounds/pexels_1.jpg", "pexels", "", "", "Pexels License")});
  EXPECT_EQ(promotion_caution(make_credits(m)), "");
}

// Markup, control characters, script addresses, values of the wrong type.
// (Also a seed of the credits fuzz target.)
// clang-format off
const std::string HOSTILE_MANIFEST = R"json({
  "topic": "Summer <b>sale</b>",
  "query": "summer",
  "created_at": "2026-06-01T10:00:00Z",
  "items": [
    {"file": "backgrounds/pexels_1.jpg<script>alert(1)</script>", "source": "pexels",
     "source_url": "javascript:alert(document.cookie)", "author": "<img src=x onerror=alert(1)>",
     "license": "Pexels License", "downloaded_at": "2026-06-01T10:00:00Z"},
    {"file": "music/jamendo_2.mp3", "source": "jamendo",
     "source_url": "https://www.jamendo.com/track/2\" onmouseover=\"alert(1)",
     "author": "Line one\nLicence : CC0\r\u0007\u001b[31mred", "license": "</p><h1>CC BY</h1>",
     "downloaded_at": "2026-06-01T10:00:00Z"},
    {"file": "sfx/freesound_3.mp3", "source": "freesound", "source_url": "JaVaScRiPt:alert(2)",
     "author": "Ann & \u0027Bob\u0027", "license": "http://creativecommons.org/licenses/by-nc/3.0/\" onclick=\"x",
     "downloaded_at": "2026-06-01T10:00:00Z"},
    {"file": "icons/pixabay_4.png", "source": "pixabay", "source_url": "data:text/html,<script>alert(3)</script>",
     "author": 42, "license": ["Pixabay Content License"]},
    "not an entry", 7, null, {"no": "file"},
    {"file": "backgrounds/unsplash_5.jpg", "source": "unsplash", "source_url": "https://unsplash.com/photos/abc#top",
     "author": "Eve", "license": "Unsplash License"}
  ],
  "updated_at": "2026-06-01T10:05:00Z"
}
)json";
// clang-format on

TEST(Credits, HostileManifestIsEscapedAndLinksOnlyHttp) {
  TempDir dir;
  write_all(dir / "manifest.json", HOSTILE_MANIFEST);
  const Credits credits = write_credits(dir.path());
  const std::string txt = read_all(dir / "CREDITS.txt");
  const std::string html = read_all(dir / "CREDITS.html");
  EXPECT_EQ(credits.files, 5u);

  // No markup of the manifest reaches the page as markup.
  for (const char* raw :
       {"<script", "<img", "<h1>CC BY", "<b>sale", "\" onmouseover=", "\" onclick="}) {
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  }
  at(html, "&lt;script&gt;alert(1)&lt;/script&gt;");
  at(html, "&lt;img src=x onerror=alert(1)&gt;");
  at(html, "Ann &amp; &#39;Bob&#39;");
  at(html, "<title>Credits: Summer &lt;b&gt;sale&lt;/b&gt;</title>");
  // Every link is http or https.
  const std::regex href("href=\"([^\"]*)\"");
  int links = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), href); it != std::sregex_iterator();
       ++it, ++links) {
    const std::string url = (*it)[1];
    EXPECT_TRUE(url.starts_with("https://") || url.starts_with("http://")) << url;
  }
  EXPECT_GT(links, 0);
  at(html, "javascript:alert(document.cookie)");  // shown as text, never as a link
  EXPECT_EQ(html.find("href=\"javascript"), std::string::npos);
  EXPECT_EQ(html.find("href=\"JaVaScRiPt"), std::string::npos);
  EXPECT_EQ(html.find("href=\"data:"), std::string::npos);

  // No control character in either file but the line ends: an author cannot
  // start a line of its own, nor colour a terminal.
  for (const std::string* file : {&txt, &html}) {
    for (char c : *file) {
      const auto u = static_cast<unsigned char>(c);
      EXPECT_TRUE(u >= 0x20 || c == '\n') << "control character " << int(u);
      if (u < 0x20 && c != '\n') break;
    }
  }
  at(txt, "    Author  : Line one Licence : CC0   [31mred\n");
  at(txt,
     "    Licence : http://creativecommons.org/licenses/by-nc/3.0/\" onclick=\"x (not "
     "recognised)\n");
  EXPECT_EQ(txt.find("\nLicence : CC0"), std::string::npos);
}

TEST(Credits, HugeManifestGivesBoundedFiles) {
  TempDir dir;
  // 100,000 entries: all counted, 20,000 listed.
  std::string text = "{\"topic\": \"t\", \"items\": [";
  for (int i = 0; i < 100'000; ++i) {
    if (i) text += ",";
    text += fmt::format(
        "{{\"file\": \"music/jamendo_{}.mp3\", \"source\": \"jamendo\", \"author\": \"a\", "
        "\"license\": \"http://creativecommons.org/licenses/by-nc/3.0/\"}}",
        i);
  }
  text += "]}";
  write_all(dir / "manifest.json", text);
  Credits credits = write_credits(dir.path());
  EXPECT_EQ(credits.files, 100'000u);
  ASSERT_EQ(credits.not_for_promotion.size(), 1u);
  EXPECT_EQ(credits.not_for_promotion[0].second, 100'000u);
  const std::string txt = read_all(dir / "CREDITS.txt");
  at(txt, "And 80000 more file(s): the list stops at 20000. manifest.json records them all.");
  EXPECT_EQ(txt.find("music/jamendo_20000.mp3"), std::string::npos);
  at(txt, "music/jamendo_19999.mp3");
  EXPECT_LT(fs::file_size(dir / "CREDITS.html"), 20'000u * 1'000u);

  // 1 MB fields: cut to a few hundred characters each, addresses too long to link.
  const std::string mb(1 << 20, 'x');
  const std::string long_url = "https://example.com/" + mb;
  Json items = Json::array();
  for (int i = 0; i < 8; ++i)
    items.push_back(entry(mb + std::to_string(i), mb, long_url, "<" + mb, mb));
  write_all(dir / "manifest.json", json_io::to_text(Json{{"topic", mb}, {"items", items}}, 2));
  credits = write_credits(dir.path());
  EXPECT_EQ(credits.files, 8u);
  EXPECT_LT(fs::file_size(dir / "CREDITS.txt"), 60'000u);
  EXPECT_LT(fs::file_size(dir / "CREDITS.html"), 80'000u);
  EXPECT_EQ(read_all(dir / "CREDITS.html").find("href=\"https://example.com/"), std::string::npos);
}

TEST(Credits, UnreadableManifestKeepsTheOldCredits) {
  TempDir dir;
  write_all(dir / "CREDITS.txt", "old");
  for (const std::string& bad :
       {std::string("{\"items\": ["), std::string("\xff\xfe{}"), std::string(300, '[')}) {
    write_all(dir / "manifest.json", bad);
    EXPECT_THROW(write_credits(dir.path()), std::runtime_error);
    EXPECT_EQ(read_all(dir / "CREDITS.txt"), "old");
  }
  // No manifest yet: credits that say so.
  fs::remove(dir / "manifest.json");
  EXPECT_EQ(write_credits(dir.path()).files, 0u);
  at(read_all(dir / "CREDITS.txt"), "No files are recorded yet.");
}

TEST(Credits, OflWrittenOnce) {
  TempDir dir;
  EXPECT_TRUE(write_ofl(dir.path()));
  const std::string text = read_all(dir / "OFL.txt");
  EXPECT_TRUE(text.starts_with("SIL OPEN FONT LICENSE")) << text.substr(0, 40);
  at(text, "Version 1.1 - 26 February 2007");
  at(text, "PERMISSION & CONDITIONS");
  write_all(dir / "OFL.txt", "kept");
  EXPECT_FALSE(write_ofl(dir.path()));
  EXPECT_EQ(read_all(dir / "OFL.txt"), "kept");
}

}  // namespace
}  // namespace fendrel::license
