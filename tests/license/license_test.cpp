// Every licence text the program stores, and what each allows.
#include "license/license.h"

#include "shopmusic/shopmusic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fendrel::license {
namespace {

// The short names keep a table row to a line or two. A row's values stand in the order promotion,
// changes, credit, share-alike, name, address: {N, Y, REQ, Y, ...} reads as no promotion, changes
// allowed, credit required, changed versions under the same licence.
constexpr auto Y = Verdict::Yes;
constexpr auto N = Verdict::No;
constexpr auto U = Verdict::Unknown;
constexpr auto REQ = Credit::Required;
constexpr auto APP = Credit::Appreciated;
constexpr auto NONE = Credit::NotNeeded;
constexpr auto UNK = Credit::Unknown;

// A licence text as input and the complete Usage expected for it. An empty name or address in want
// is an expectation too, not a gap, because both strings are compared.
struct Row {
  std::string text;
  Usage want;
};

// Start of the Creative Commons addresses expected in the table: https, without www, ending in a
// slash, however the input was written. rows() builds its table on the first call, from inside a
// test, so this string is already initialised when the rows are put together from it.
const std::string CC = "https://creativecommons.org/";

const std::vector<Row>& rows() {
  // Built once and handed out by reference, so a Row& taken in a loop stays valid for the rest of
  // the run.
  static const std::vector<Row> table{
      // Creative Commons addresses: any version, port, deed page, http or https, slash or not.
      {"http://creativecommons.org/licenses/by/4.0/",
       {Y, Y, REQ, N, "CC BY 4.0", CC + "licenses/by/4.0/"}},
      {"https://creativecommons.org/licenses/by/4.0",
       {Y, Y, REQ, N, "CC BY 4.0", CC + "licenses/by/4.0/"}},
      {"https://creativecommons.org/licenses/by/4.0/deed.en",
       {Y, Y, REQ, N, "CC BY 4.0", CC + "licenses/by/4.0/"}},
      {"https://creativecommons.org/licenses/by/4.0/legalcode",
       {Y, Y, REQ, N, "CC BY 4.0", CC + "licenses/by/4.0/"}},
      {"https://creativecommons.org/licenses/by-sa/4.0/legalcode.de",
       {Y, Y, REQ, Y, "CC BY-SA 4.0", CC + "licenses/by-sa/4.0/"}},
      {"http://www.creativecommons.org/licenses/by/3.0/us/",
       {Y, Y, REQ, N, "CC BY 3.0 US", CC + "licenses/by/3.0/us/"}},
      {"HTTP://CreativeCommons.org/licenses/by-sa/2.5/it/deed.it",
       {Y, Y, REQ, Y, "CC BY-SA 2.5 IT", CC + "licenses/by-sa/2.5/it/"}},
      {"http://creativecommons.org/licenses/by-nd/3.0/",
       {Y, N, REQ, N, "CC BY-ND 3.0", CC + "licenses/by-nd/3.0/"}},
      {"https://creativecommons.org/licenses/by-nd/4.0/deed",
       {Y, N, REQ, N, "CC BY-ND 4.0", CC + "licenses/by-nd/4.0/"}},
      // Non-commercial: never in promotion, whatever else they allow.
      {"http://creativecommons.org/licenses/by-nc/3.0/",
       {N, Y, REQ, N, "CC BY-NC 3.0", CC + "licenses/by-nc/3.0/"}},
      {"http://creativecommons.org/licenses/by-nc-sa/3.0/",
       {N, Y, REQ, Y, "CC BY-NC-SA 3.0", CC + "licenses/by-nc-sa/3.0/"}},
      {"https://creativecommons.org/licenses/by-nc-nd/4.0/?ref=chooser",
       {N, N, REQ, N, "CC BY-NC-ND 4.0", CC + "licenses/by-nc-nd/4.0/"}},
      {"http://creativecommons.org/licenses/by-nd-nc/1.0/",
       {N, N, REQ, N, "CC BY-NC-ND 1.0", CC + "licenses/by-nd-nc/1.0/"}},
      {"http://creativecommons.org/licenses/nc-sa/1.0/",
       {N, Y, NONE, Y, "CC NC-SA 1.0", CC + "licenses/nc-sa/1.0/"}},
      // Public domain.
      {"http://creativecommons.org/publicdomain/zero/1.0/",
       {Y, Y, NONE, N, "CC0 1.0", CC + "publicdomain/zero/1.0/"}},
      {"https://creativecommons.org/publicdomain/zero/1.0/legalcode",
       {Y, Y, NONE, N, "CC0 1.0", CC + "publicdomain/zero/1.0/"}},
      {"https://creativecommons.org/publicdomain/mark/1.0/",
       {Y, Y, NONE, N, "Public Domain Mark", CC + "publicdomain/mark/1.0/"}},
      // Sampling+: "You may not use this work to advertise for or promote anything but the work
      // you create from it".
      {"http://creativecommons.org/licenses/sampling+/1.0/",
       {N, Y, REQ, N, "Sampling+", CC + "licenses/sampling+/1.0/"}},
      {"https://creativecommons.org/licenses/nc-sampling+/1.0/deed.en",
       {N, Y, REQ, N, "NC-Sampling+", CC + "licenses/nc-sampling+/1.0/"}},
      {"Sampling+", {N, Y, REQ, N, "Sampling+", CC + "licenses/sampling+/1.0/"}},
      // Names as Freesound, Jamendo and Wikimedia give them.
      {"Attribution", {Y, Y, REQ, N, "CC BY", ""}},
      {"Attribution NonCommercial", {N, Y, REQ, N, "CC BY-NC", ""}},
      {"Attribution-NonCommercial-ShareAlike 3.0 Unported",
       {N, Y, REQ, Y, "CC BY-NC-SA 3.0", CC + "licenses/by-nc-sa/3.0/"}},
      {"Attribution-NoDerivatives 4.0 International",
       {Y, N, REQ, N, "CC BY-ND 4.0", CC + "licenses/by-nd/4.0/"}},
      {"Attribution Non-Commercial No Derivatives", {N, N, REQ, N, "CC BY-NC-ND", ""}},
      {"Creative Commons 0", {Y, Y, NONE, N, "CC0 1.0", CC + "publicdomain/zero/1.0/"}},
      {"CC0", {Y, Y, NONE, N, "CC0 1.0", CC + "publicdomain/zero/1.0/"}},
      {"CC BY-SA 4.0", {Y, Y, REQ, Y, "CC BY-SA 4.0", CC + "licenses/by-sa/4.0/"}},
      {"CC-BY-SA-4.0", {Y, Y, REQ, Y, "CC BY-SA 4.0", CC + "licenses/by-sa/4.0/"}},
      {"cc by\u2011sa 4.0", {Y, Y, REQ, Y, "CC BY-SA 4.0", CC + "licenses/by-sa/4.0/"}},
      {"CC BY\u2013SA 3.0", {Y, Y, REQ, Y, "CC BY-SA 3.0", CC + "licenses/by-sa/3.0/"}},
      {"CC BY SA 3.0 DE", {Y, Y, REQ, Y, "CC BY-SA 3.0 DE", CC + "licenses/by-sa/3.0/de/"}},
      {"CC BY-ND 4.0", {Y, N, REQ, N, "CC BY-ND 4.0", CC + "licenses/by-nd/4.0/"}},
      {"CC BY-NC 4.0", {N, Y, REQ, N, "CC BY-NC 4.0", CC + "licenses/by-nc/4.0/"}},
      {"Public Domain Mark 1.0",
       {Y, Y, NONE, N, "Public Domain Mark", CC + "publicdomain/mark/1.0/"}},
      {"Public domain", {Y, Y, NONE, N, "Public domain", ""}},
      // The stock sites and the fonts.
      {"Pexels License", {Y, Y, APP, N, "Pexels License", "https://www.pexels.com/license/"}},
      {"Pixabay Content License",
       {Y, Y, APP, N, "Pixabay Content License", "https://pixabay.com/service/license-summary/"}},
      {"Unsplash License", {Y, Y, APP, N, "Unsplash License", "https://unsplash.com/license"}},
      {"OFL", {Y, Y, NONE, Y, "SIL OFL 1.1", "https://openfontlicense.org/"}},
      // What we cannot read is unknown in every answer, never yes.
      {"CC (Jamendo)", {U, U, UNK, U, "", ""}},
      {"Freesound", {U, U, UNK, U, "", ""}},
      {"", {U, U, UNK, U, "", ""}},
      {"   ", {U, U, UNK, U, "", ""}},
      {"GFDL", {U, U, UNK, U, "", ""}},
      {"Standby", {U, U, UNK, U, "", ""}},
      {"CC BY-ND-SA", {U, U, UNK, U, "", ""}},
      {"CC BY-BY", {U, U, UNK, U, "", ""}},
      {"https://creativecommons.org/licenses/by/",
       {U, U, UNK, U, "", "https://creativecommons.org/licenses/by/"}},
      {"https://creativecommons.org/licenses/by-nc/4.0/extra/path/",
       {U, U, UNK, U, "", "https://creativecommons.org/licenses/by-nc/4.0/extra/path/"}},
      {"https://example.com/licenses/by/4.0/",
       {U, U, UNK, U, "", "https://example.com/licenses/by/4.0/"}},
      {"javascript:alert(1)", {U, U, UNK, U, "", ""}},
  };
  return table;
}

// Runs each table row through license_usage and compares field by field, so that a failure names
// the one answer that differs instead of two unequal structs.
TEST(LicenseUsage, EveryFormTheProgramStores) {
  for (const Row& row : rows()) {
    // Puts the input text into the failure messages of this pass; without it a failing row could
    // not be told from its neighbours.
    SCOPED_TRACE("licence text: \"" + row.text + "\"");
    const Usage got = license_usage(row.text);
    // Compared through words() so that a failure prints readable answers rather than enum values.
    // Two answers are told apart here only as long as words() gives them different text.
    EXPECT_EQ(words(got.promotion), words(row.want.promotion));
    EXPECT_EQ(words(got.changes), words(row.want.changes));
    EXPECT_EQ(words(got.credit), words(row.want.credit));
    EXPECT_EQ(words(got.share_alike), words(row.want.share_alike));
    EXPECT_EQ(got.name, row.want.name);
    EXPECT_EQ(got.url, row.want.url);
  }
}

// Shop music's codes keep their own rules; their verdict comes from the same
// table, and a code never lets into promotion what its text keeps out.
TEST(LicenseUsage, ShopMusicCodesShareTheVerdict) {
  // Compares whole Usage values: the code must give the same answers, name and address as the text
  // without a version.
  EXPECT_EQ(license_code_usage("by-nd"), license_usage("CC BY-ND"));
  EXPECT_EQ(license_code_usage("cc0"), license_usage("CC0"));
  // The code "nc" is coarser than a licence text. It settles promotion for the whole
  // non-commercial family, but cannot say whether changes are allowed.
  EXPECT_EQ(license_code_usage("nc").promotion, Verdict::No);
  EXPECT_EQ(license_code_usage("nc").changes, Verdict::Unknown);  // BY-NC-ND is "nc" too
  // A code outside the known set must behave just like "unknown": both give a default-constructed
  // Usage.
  EXPECT_EQ(license_code_usage("unknown"), Usage{});
  EXPECT_EQ(license_code_usage("anything else"), Usage{});
  for (const Row& row : rows()) {
    SCOPED_TRACE("licence text: \"" + row.text + "\"");
    // Only texts that forbid promotion matter here. For those the text is reduced to its shop
    // music code and the code is judged again, which shows whether the restriction survives the
    // reduction.
    if (license_usage(row.text).promotion == Verdict::No) {
      const std::string code = shopmusic::normalize_license(row.text);
      // Tests for "not Yes" rather than for No, because a code may lose detail and end as Unknown.
      // That still keeps the file out of promotion; a Yes would let it in.
      EXPECT_NE(license_code_usage(code).promotion, Verdict::Yes) << "code " << code;
    }
  }
}

}  // namespace
}  // namespace fendrel::license
