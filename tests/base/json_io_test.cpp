/*
 * Tests how JSON is laid out as text, how text from outside is read or refused, and how a file is
 * replaced. The parsing tests build their texts in memory, hand them to parse_outside and compare
 * either the one-line error or the dumped value, with nlohmann's own parser as the yardstick for
 * accepted text. A refusal must show in three ways that agree: an error, ok() being false and a
 * null value. The last two tests work on real files in a temporary folder and check the target as
 * well as what is left beside it.
 */
#include "base/json_io.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fendrel {
namespace {
namespace fs = std::filesystem;
using json_io::Json;

// Members go in as z, a, items, and inside the list b comes before a, so a writer that sorted
// names would fail here. The accented letter must come out as its two raw bytes, while only the
// quotes and the backslash gain an escape. An empty list stays on its line as [], a filled one is
// broken over several lines, and the text ends with a line break.
TEST(JsonIo, LayoutKeepsOrderAndNonAsciiAndWritesEmptyArrays) {
  Json j = Json::object();
  j["z"] = "Caf\xC3\xA9 \"q\" \\";
  j["a"] = Json::array();
  // Braces holding only pairs that start with a string become an object in nlohmann's library; the
  // explicit Json::array around them makes a list with that object as its one element.
  j["items"] = Json::array({Json{{"b", 1}, {"a", true}}});
  EXPECT_EQ(json_io::to_text(j, 2),
            testing::native_lines("{\n"
                                  "  \"z\": \"Caf\xC3\xA9 \\\"q\\\" \\\\\",\n"
                                  "  \"a\": [],\n"
                                  "  \"items\": [\n"
                                  "    {\n"
                                  "      \"b\": 1,\n"
                                  "      \"a\": true\n"
                                  "    }\n"
                                  "  ]\n"
                                  "}\n"));
}

// The mark is the three bytes EF BB BF at the start. Text without it must come back unchanged, so
// callers may strip without looking first.
TEST(JsonIo, ByteOrderMarkIsDropped) {
  EXPECT_EQ(json_io::strip_bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(json_io::strip_bom("{}"), "{}");
}

// `levels` lists (or objects under the member "a") one inside the next.
std::string nested(std::size_t levels, bool objects) {
  // The innermost value is the number 1, which adds no level: nested(2, false) gives [[1]] and
  // nested(2, true) gives {"a":{"a":1}}. The depth therefore equals `levels` exactly, which the
  // rows on either side of the limit rely on.
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  text.append(levels, objects ? '}' : ']');
  return text;
}

TEST(JsonIo, OutsideTextIsReadOrRefusedWithOneLine) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // Byte positions count from 1: in {"a": 1} x the stray x is byte 10. In the row with a lone C3,
  // that byte is the 8th and opens a two-byte character, so the fault shows only at byte 9, where
  // the quote stands in place of the second byte. The outer object around nested(256, true) makes
  // 257 levels and is refused, while the list around nested(255, false) makes 256 and passes. A
  // text of nothing but the byte order mark counts as empty.
  const std::vector<Case> cases = {
      {nested(255, false), ""},
      {nested(256, false), ""},
      {nested(257, false), "nested deeper than 256 levels"},
      {nested(255, true), ""},
      {nested(256, true), ""},
      {nested(257, true), "nested deeper than 256 levels"},
      // Lists and objects count alike, wherever they stand.
      {"{\"x\": [1, 2], \"y\": " + nested(256, true) + "}", "nested deeper than 256 levels"},
      {"[" + nested(255, false) + ", 2]", ""},
      {"\xEF\xBB\xBF{\"a\": 1}", ""},
      {"", "not valid JSON: the text is empty"},
      {" \r\n\t", "not valid JSON: the text is empty"},
      {"\xEF\xBB\xBF", "not valid JSON: the text is empty"},
      {"<html>busy</html>", "not valid JSON: syntax error at byte 1"},
      {"{\"a\": 1} x", "not valid JSON: syntax error at byte 10"},
      {"{\"a\": \"\xC3\"}", "not valid JSON: syntax error at byte 9"},
      {"[1e400]", "not valid JSON: a number out of range"},
      // Half a million levels: refused at the first level too deep, never a crash.
      {std::string(500'000, '[') + std::string(500'000, ']'), "nested deeper than 256 levels"},
      {std::string(500'000, '['), "nested deeper than 256 levels"},
  };
  for (const Case& c : cases) {
    const json_io::Parsed got = json_io::parse_outside(c.text);
    // The cut to 60 characters keeps a failure message readable, since the longest case is a
    // million characters.
    EXPECT_EQ(got.error, c.error) << c.text.substr(0, 60);
    EXPECT_EQ(got.ok(), c.error.empty());
    // A refused text must not hand out a half-built value, so a caller that overlooks the error
    // finds only null.
    if (!got.ok()) {
      EXPECT_TRUE(got.value.is_null());
    }
  }
  // Dropping the mark and keeping the order are checked together: b stands before a in the text
  // and must still do so in the dump.
  EXPECT_EQ(json_io::parse_outside("\xEF\xBB\xBF{\"b\": 2, \"a\": 1}").value.dump(),
            "{\"b\":2,\"a\":1}");
  // The second argument replaces the usual limit of 256, and the error message names the limit in
  // force. With a limit of 0 a bare number is still read, because only lists and objects count as
  // levels.
  EXPECT_TRUE(json_io::parse_outside(nested(3, false), 3).ok());
  EXPECT_EQ(json_io::parse_outside(nested(4, false), 3).error, "nested deeper than 3 levels");
  EXPECT_TRUE(json_io::parse_outside("7", 0).ok());
}

// Texts that are not JSON, in the manner of JSONTestSuite's "n_" files (one
// from each of its families, named after the file), are all refused,
// including those where a NUL byte follows or replaces a valid text: the
// reader would otherwise stop at the NUL and take what stands before it.
TEST(JsonIo, OutsideTextRefusesWhatIsNotJson) {
  using namespace std::string_literals;
  // The s suffix keeps what follows a NUL. Built from a plain char pointer, "123\0" would shrink
  // to 123, which is valid JSON, and the case would no longer test the NUL. Rows without a NUL
  // inside can do without it.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"n_multidigit_number_then_00", "123\0"s},
      {"n_structure_null-byte-outside-string", "[\0]"s},
      {"n_string_unescaped_ctrl_char", "[\"a\0a\"]"s},
      {"object then NUL and more", "{\"a\":1}\0garbage{["s},
      {"NUL alone", "\0"s},
      {"n_array_1_true_without_comma", "[1 true]"},
      {"n_array_comma_after_close", "[\"\"],"},
      {"n_array_extra_comma", "[\"\",]"},
      {"n_array_incomplete", "[\"x\""},
      {"n_array_just_minus", "[-]"},
      {"n_array_unclosed", "[\"\""},
      {"n_incomplete_false", "[fals]"},
      {"n_incomplete_null", "[nul]"},
      {"n_number_++", "[++1234]"},
      {"n_number_-01", "[-01]"},
      {"n_number_.2e-3", "[.2e-3]"},
      {"n_number_0.e1", "[0.e1]"},
      {"n_number_1.0e+", "[1.0e+]"},
      {"n_number_hex_1_digit", "[0x1]"},
      {"n_number_Inf", "[Inf]"},
      {"n_number_NaN", "[NaN]"},
      {"n_number_neg_int_starting_with_zero", "[-012]"},
      {"n_number_with_leading_zero", "[012]"},
      {"n_object_missing_colon", "{\"a\" b}"},
      {"n_object_non_string_key", "{1:1}"},
      {"n_object_single_quote", "{'a':0}"},
      {"n_object_trailing_comma", "{\"id\":0,}"},
      {"n_object_unquoted_key", "{a: \"b\"}"},
      {"n_object_with_trailing_garbage", "{\"a\": true} \"x\""},
      {"n_single_space", " "},
      {"n_string_1_surrogate_then_escape_u", "[\"\\uD800\\u\"]"},
      {"n_string_escape_x", "[\"\\x00\"]"},
      {"n_string_invalid_utf8_after_escape", "[\"\\\xe5\"]"},
      {"n_string_single_quote", "['single quote']"},
      {"n_string_unescaped_newline", "[\"new\nline\"]"},
      {"n_string_unicode_CapitalU", "\"\\UA66D\""},
      {"n_structure_array_trailing_garbage", "[1]x"},
      {"n_structure_close_unopened_array", "1]"},
      {"n_structure_double_array", "[][]"},
      {"n_structure_lone-open-bracket", "["},
      {"n_structure_object_unclosed_no_value", "{\"\":"},
      {"n_structure_trailing_#", "{\"a\":\"b\"}#{}"},
      {"n_structure_U+2060_word_joined", "[\xe2\x81\xa0]"},
      {"n_structure_whitespace_formfeed", "[\f]"},
  };
  // Only the refusal is checked here, not the wording, as these texts fail at different places and
  // for different reasons.
  for (const auto& [name, text] : cases) {
    const json_io::Parsed got = json_io::parse_outside(text);
    EXPECT_FALSE(got.ok()) << name;
    EXPECT_TRUE(got.value.is_null()) << name;
  }
  // The NUL is the fourth byte and is reported as a fault at that place, so it is treated as a
  // character of the text and not as its end.
  EXPECT_EQ(json_io::parse_outside("123\0"s).error, "not valid JSON: syntax error at byte 4");
  // White space after the value is no fault.
  EXPECT_TRUE(json_io::parse_outside("{\"a\": 1} \r\n\t").ok());
}

// What is read is what nlohmann's own parser builds: member order, a member
// named twice (first place, last value) in small and in large objects alike.
TEST(JsonIo, OutsideTextReadsAsTheParserReadsIt) {
  // Forty members share thirty names, so m0 to m9 come twice, and the line after the loop adds m3
  // a third time. m3 takes the values 3, then 33, then the object, and must keep its fourth place
  // with the object as its value. The object inside it also repeats a name on a small scale: a is
  // null, then true.
  std::string wide = "{";
  for (int i = 0; i < 40; ++i)
    wide += "\"m" + std::to_string(i % 30) + "\": " + std::to_string(i) + ",";
  wide += "\"m3\": {\"z\": [1, {\"a\": null, \"a\": true}], \"b\": \"\\u00e9\"}}";
  for (const std::string& text :
       {std::string(
            R"({"b": 1, "a": [true, false, null, -3, 18446744073709551615, 1.5e3], "b": 2})"),
        std::string(R"([{"x": {}}, [], "t\u0000\n", {"": 0}])"), wide, std::string("\"only\"")}) {
    // Comparing dumps checks member order and the form of numbers along with the values. The
    // number 18446744073709551615 is the largest unsigned 64-bit value and would not survive a
    // reader that went through a signed integer or a double.
    const json_io::Parsed got = json_io::parse_outside(text);
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(got.value.dump(), Json::parse(text).dump()) << text;
  }
}

// The leftover temporary file is longer than the new content and, outside Windows, open to
// everybody. Neither its tail nor its mode may reach the target: the content must be exactly "new"
// and the mode 0600, and the temporary name must be gone afterwards.
TEST(JsonIo, ReplaceFileIsWholeAndOwnerOnly) {
  testing::TempDir dir;
  const fs::path target = dir / "config.json";
  testing::write_all(target, "old");
  testing::write_all(dir / "config.json.tmp", "stale leftover");
#ifndef _WIN32  // Windows: the ACL, checked by the Windows tests
  ::chmod((dir / "config.json.tmp").c_str(), 0666);
#endif
  json_io::replace_file(target, "new", json_io::Access::OwnerOnly);
  EXPECT_EQ(testing::read_all(target), "new");
  EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
#ifndef _WIN32
  // The word struct is needed, because stat is also the name of the function called on the next
  // line.
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits, so only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(JsonIo, AFailedReplaceLeavesTheTargetUntouched) {
  testing::TempDir dir;
  const fs::path target = dir / "config.json";
  testing::write_all(target, "old");
  // A folder under the temporary name can't be opened for writing even by root, so the failure
  // doesn't depend on who runs the test. It must come as an exception before the target is
  // touched.
  fs::create_directory(dir / "config.json.tmp");  // the temporary file can't be created
  EXPECT_THROW(json_io::replace_file(target, "new"), std::system_error);
  EXPECT_EQ(testing::read_all(target), "old");
}

}  // namespace
}  // namespace fendrel
