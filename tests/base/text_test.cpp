/*
 * Checks the UTF-8 text helpers one by one, from validity and white space to URL encoding and file
 * names. Characters outside ASCII are written as byte escapes, so the bytes under test are plain
 * to see.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace fendrel {
namespace {

TEST(Text, Utf8Validity) {
  EXPECT_TRUE(text::is_valid_utf8("Caf\xC3\xA9 \xF0\x9F\x8E\xB5"));
  EXPECT_FALSE(text::is_valid_utf8("\xC3"));          // cut short
  EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xFF"));
}

TEST(Text, TrimAndCollapseUseUnicodeWhiteSpace) {
  // U+3000 ideographic space and U+00A0 no-break space count as white space.
  EXPECT_EQ(text::trim("\xE3\x80\x80 a b\t\xC2\xA0"), "a b");
  // The whole run of blank, em space, line break and blank becomes a single dash.
  EXPECT_EQ(text::collapse_spaces("a \xE2\x80\x83\n b", "-"), "a-b");
  EXPECT_EQ(text::trim("   "), "");
}

// Each accented letter takes two bytes, so two characters are four bytes.
TEST(Text, CutsCountCharactersNotBytes) {
  EXPECT_EQ(text::left_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(text::char_count("\xC3\xA9z"), 2u);
}

TEST(Text, FormEncodingKeepsUnreservedAndTurnsBlanksIntoPlus) {
  EXPECT_EQ(text::form_encode("summer sale & caf\xC3\xA9/~._-"),
            "summer+sale+%26+caf%C3%A9%2F~._-");
  EXPECT_EQ(text::form_encode("id,name"), "id%2Cname");
  EXPECT_EQ(text::percent_encode("a b"), "a%20b");
}

// Each control character becomes one blank and runs are not merged: \r\n leaves two blanks, and
// tab, 7F and 01 leave three.
TEST(Text, SingleLineBlanksControlCharacters) {
  EXPECT_EQ(text::single_line("Night\n/etc/passwd\r\n#x\t\x7f\x01\xC3\xA9"),
            "Night /etc/passwd  #x   \xC3\xA9");
}

TEST(Text, UnsafeFileNameCharactersGo) {
  EXPECT_EQ(text::strip_unsafe_filename_chars(R"(a<b>c:d"e/f\g|h?i*j)"), "abcdefghij");
}

}  // namespace
}  // namespace fendrel
