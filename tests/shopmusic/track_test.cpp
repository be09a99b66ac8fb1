// The track record, licence codes and the small text helpers of shop music.
#include "shopmusic/detail.h"
#include "shopmusic/shopmusic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace fendrel::shopmusic {
namespace {

// A non-commercial mark outranks everything else in the text, so "cc-by-nc-sa-3.0" is "nc" and not
// "by-sa". A short code has to stand as a word of its own: "Standby" ends in "by" and still gives
// "unknown", as do empty and blank texts.
TEST(Licence, EveryTextGivesItsCode) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"cc-by-nc-sa-3.0", "nc"},
      {"https://creativecommons.org/licenses/by-nc-nd/3.0/", "nc"},
      {"Non-Commercial use only", "nc"},
      {"CC BY-SA 4.0", "by-sa"},
      {"CC BY\u2011SA 4.0", "by-sa"},  // non-breaking hyphen
      {"CC BY SA", "by-sa"},
      {"ccbysa", "by-sa"},
      {"cc-by-nd-4.0", "by-nd"},
      {"Attribution-ShareAlike", "by"},
      {"https://creativecommons.org/publicdomain/zero/1.0/", "cc0"},
      {"https://creativecommons.org/publicdomain/mark/1.0/", "pdm"},
      {"PD-old", "pdm"},
      {"Public Domain", "pdm"},
      {"CC0", "cc0"},
      {"  cc0  ", "cc0"},
      {"https://creativecommons.org/licenses/by/4.0/", "by"},
      {"Standby", "unknown"},
      {"GFDL", "unknown"},
      {"", "unknown"},
      {" \t\u00A0 ", "unknown"},
      // Word boundaries count letters of any script as word characters.
      {"\u00E9nc", "unknown"},
      {"\u00FCby", "unknown"},
      {"licence: by", "by"},
      {"\xFF\xFE by", "by"},  // broken UTF-8 around a readable word
  };
  for (const auto& [raw, code] : cases) EXPECT_EQ(normalize_license(raw), code) << raw;
}

// The pointer form takes a field straight from a reply, so a missing field (null pointer) and a
// value that is not a string both have to end as "unknown" instead of throwing. A list is not
// searched, even when it holds a valid code.
TEST(Licence, ReplyValuesOfAnyType) {
  const Json reply = Json::parse(R"({"text": "CC0", "number": 0, "list": ["cc0"], "null": null})");
  EXPECT_EQ(normalize_license(&reply["text"]), "cc0");
  EXPECT_EQ(normalize_license(&reply["number"]), "unknown");
  EXPECT_EQ(normalize_license(&reply["list"]), "unknown");
  EXPECT_EQ(normalize_license(&reply["null"]), "unknown");
  EXPECT_EQ(normalize_license(nullptr), "unknown");
}

// An empty list means no restriction, so even "unknown" and "nc" pass. The comparison is exact, so
// callers have to pass a code that normalize_license has already produced.
TEST(Licence, AllowList) {
  const std::vector<std::string> public_only{"cc0", "pdm"};
  EXPECT_TRUE(license_ok("cc0", public_only));
  EXPECT_FALSE(license_ok("by", public_only));
  EXPECT_FALSE(license_ok("CC0", public_only));  // plain comparison
  EXPECT_TRUE(license_ok("unknown", {}));
  EXPECT_TRUE(license_ok("nc", {}));
}

// Minutes are not carried into hours: 3600 seconds reads "60:00", and 213 is 3 * 60 + 33, so
// "3:33". Absent, zero and negative lengths all give an empty text.
TEST(Track, MinutesAndMegabytes) {
  const std::vector<std::pair<std::optional<long long>, std::string>> cases{
      {std::nullopt, ""}, {0, ""}, {-5, ""}, {59, "0:59"}, {213, "3:33"}, {3600, "60:00"}};
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ((Track{.seconds = seconds}.minutes()), text) << seconds.value_or(-1);
  // 3 * 1'048'576 / 2 is 1,572,864 bytes, which is exactly 1.5 units of 1,048,576, so the megabyte
  // here is the binary one.
  EXPECT_DOUBLE_EQ(Track{.bytes = 3 * 1'048'576 / 2}.megabytes(), 1.5);
  EXPECT_DOUBLE_EQ(Track{}.megabytes(), 0.0);
}

TEST(Track, DefaultsAndMetaRecord) {
  Track t{.title = "Nocturne", .page_url = "https://x/p", .source = "commons"};
  EXPECT_FALSE(t.key);
  EXPECT_FALSE(t.score);
  EXPECT_EQ(t.votes, 0);
  EXPECT_EQ(t.reports, 0);
  // Comparing the dumped text pins the order of the keys as well as their values, and fails if a
  // field is added.
  EXPECT_EQ(
      t.as_meta().dump(),
      R"({"source":"commons","kind":"music","title":"Nocturne","page_url":"https://x/p","license":""})");
  // Only an unset source is written as null; unset title, page_url and license become empty
  // strings.
  EXPECT_EQ(Track{}.as_meta().dump(),
            R"({"source":null,"kind":"music","title":"","page_url":"","license":""})");
}

// Both inputs are optional so that a row can tell an absent value from an empty one.
struct NameCase {
  std::optional<std::string> title;
  std::optional<std::string> ext;
  std::string name;  // expected, with the tag of key "abc"
};

TEST(Track, FileNames) {
  // Collapsing the double space leaves 68 + 4 = 72 characters, and the first 70 end in "b".
  // Cutting first would spend the last two places on the spaces and lose the "b".
  const std::string long_words = std::string(68, 'a') + "  b.c";  // cut after collapsing
  // The tag a9993e is the start of the SHA-1 of "abc". A title that cleans down to nothing becomes
  // "track", and a missing or empty extension becomes ".mp3". In the row of 69 "x" the cut at 70
  // leaves a final dot, which has to go too, so the end is trimmed after the cut. The row with a
  // NUL passes its length, 7, because a plain literal would end at the NUL.
  const std::vector<NameCase> cases{
      {"Morning  Song.MP3", ".ogg", "Morning Song [a9993e].ogg"},
      {"<>:\"/\\|?*", std::nullopt, "track [a9993e].mp3"},
      {std::nullopt, "", "track [a9993e].mp3"},
      {"Étude.flac", ".mp3", "Étude [a9993e].mp3"},
      {"Suite.aiff", ".wav", "Suite.aiff [a9993e].wav"},
      {".mp3", ".mp3", "mp3 [a9993e].mp3"},  // a leading dot starts no extension
      {"...", ".mp3", "track [a9993e].mp3"},
      {"a/b\\c", ".ogg", "abc [a9993e].ogg"},
      {"  Rain\t\non\u00A0glass  ", ".mp3", "Rain on glass [a9993e].mp3"},
      {long_words, ".mp3", std::string(68, 'a') + " b [a9993e].mp3"},
      {std::string(69, 'x') + ". more", ".mp3", std::string(69, 'x') + " [a9993e].mp3"},
      {std::string(300, 'z'), ".mp3", std::string(70, 'z') + " [a9993e].mp3"},
      {std::string("tab\0nul", 7) + "\x1F", ".mp3", "tabnul [a9993e].mp3"},
  };
  for (const auto& c : cases) {
    const Track t{.key = "abc", .title = c.title, .ext = c.ext};
    EXPECT_EQ(t.filename(), c.name) << c.title.value_or("(absent)");
  }
}

TEST(Track, FileNameCountsCharactersAndStaysInTheFolder) {
  const std::string notes(80, 'x');
  const std::string music = "\U0001D11E\U0001D11E";  // two characters outside the basic plane
  const Track cut{.key = "k", .title = std::string(69, 'n') + music};
  // 69 one-byte letters plus the four UTF-8 bytes of the first symbol make 73 bytes. A limit
  // counted in bytes would cut inside that symbol.
  EXPECT_EQ(cut.filename().substr(0, 73), std::string(69, 'n') + "\U0001D11E");

  const std::filesystem::path dest = "/music/Calm";
  for (const std::string& title :
       std::vector<std::string>{"..", "../../etc/passwd", "/", "C:\\Windows", notes}) {
    // The extension carries separators and dots as well, so cleaning the title alone would not
    // pass.
    const std::string name = Track{.key = "k", .title = title, .ext = "/../.mp3"}.filename();
    // Joining with "/" replaces the folder when the right side is absolute, and a separator inside
    // the name would move the parent, so an unchanged parent shows the name is a single component.
    EXPECT_EQ((dest / name).parent_path(), dest) << title;
    EXPECT_EQ(name.find_first_of("/\\"), std::string::npos) << title;
  }
  // The tag comes from the whole key: same titles, different names.
  EXPECT_NE((Track{.key = "a:1", .title = "x"}.filename()),
            (Track{.key = "a:2", .title = "x"}.filename()));
}

// Tags go before entities are decoded, so "&lt;b&gt;" survives as a literal "<b>". "&amp;" is
// decoded ahead of "&lt;" but only once, which turns "&amp;lt;" into "<" and leaves "&amp;amp;" as
// "&amp;".
TEST(StripHtml, TagsEntitiesAndSpaces) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Jane &amp; Joe", "Jane & Joe"},
      {"&amp;lt;", "<"},
      {"&amp;amp;", "&amp;"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"<b></b><br/>", ""},
      {"<a href=\"x\">Frédéric\n  Chopin</a>", "Frédéric Chopin"},
      {"a <> b", "a <> b"},
      {"1 < 2 and <i>x</i>", "1 x"},  // a tag runs to the first ">"
      {"open < only", "open < only"},
      {"&quot;Hi&quot; &#039;there&#039;&nbsp;you", "\"Hi\" 'there' you"},
      {"", ""},
  };
  for (const auto& [raw, plain] : cases) EXPECT_EQ(_strip_html(raw), plain) << raw;
}

// Each colon multiplies what came before by 60: "1:02:03.9" is 3600 + 120 + 3 = 3723, with the
// fraction dropped. One bad or empty part makes the whole value 0, and so do "nan" and "inf",
// which a floating-point parser would accept.
TEST(ArchiveSeconds, Forms) {
  const std::vector<std::pair<std::string, long long>> cases{
      {"213.5", 213}, {"3:33", 213}, {"0:01:05", 65}, {"1:02:03.9", 3723}, {"3:xx", 0},
      {"", 0},        {"  ", 0},     {"abc", 0},      {" 42 ", 42},        {"3:", 0},
      {"nan", 0},     {"inf", 0},    {"+7", 7},       {"+-7", 0}};
  for (const auto& [raw, seconds] : cases) EXPECT_EQ(_archive_seconds(raw), seconds) << raw;

  const Json reply = Json::parse(R"({"n": 95.7, "t": "1:35", "l": [1], "z": null})");
  EXPECT_EQ(_archive_seconds(&reply["n"]), 95);
  EXPECT_EQ(_archive_seconds(&reply["t"]), 95);
  EXPECT_EQ(_archive_seconds(&reply["l"]), 0);
  EXPECT_EQ(_archive_seconds(&reply["z"]), 0);
  EXPECT_EQ(_archive_seconds(nullptr), 0);
}

TEST(Presets, BuiltInRows) {
  // ASSERT stops the test here on a wrong size, since the fixed indexes below would otherwise read
  // past the end.
  ASSERT_EQ(PRESETS.size(), 9u);
  EXPECT_EQ(PRESETS[0].name, "Calm piano");
  EXPECT_EQ(PRESETS[6].query,
            "collection:(radio-aporee-maps) AND mediatype:(audio) AND (title:(birds) OR "
            "title:(\"dawn chorus\"))");
  for (const Preset& p : PRESETS) {
    EXPECT_NE(std::find(SOURCES.begin(), SOURCES.end(), p.source), SOURCES.end()) << p.name;
    EXPECT_FALSE(p.license) << p.name;
  }
}

}  // namespace
}  // namespace fendrel::shopmusic
