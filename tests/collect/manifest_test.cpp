// The manifest record writes carried-over entries exactly as a full JSON
// round trip (nlohmann parse, then dump with two blanks) would, and tells
// broken JSON and non-objects apart the same way the parser does.
#include "collect/collector.h"

#include "base/json_io.h"

#include <gtest/gtest.h>

#include <random>

namespace fendrel::collect {
namespace {

using Json = json_io::Json;

// What the record should write for `text`: the header plus its items.
std::string expected_text(const Json& header, std::string_view text) {
  // The reference result: everything goes through the parser and is dumped again. Of the old text
  // only items survives, and an empty array stands in when it is missing or not an array. Here and
  // in record_text, items is set before updated_at, so the members come in the same order on both
  // sides.
  Json doc = header;
  const Json parsed = Json::parse(text);
  doc["items"] =
      parsed.contains("items") && parsed["items"].is_array() ? parsed["items"] : Json::array();
  doc["updated_at"] = "2026-12-16T10:00:00Z";
  return json_io::to_text(doc, 2);
}

// Takes the record's own way to the same text. The check inside is an EXPECT because ASSERT cannot
// be used in a function that returns a value.
std::string record_text(const Json& header, std::string_view text) {
  Manifest m;
  m.doc = header;
  m.doc["items"] = Json::array();
  EXPECT_EQ(m.carry_over(text), Manifest::Read::Ok) << text;
  m.doc["updated_at"] = "2026-12-16T10:00:00Z";
  return m.text();
}

// The accent and the quotes make the header's own escaping part of the comparison.
const Json HEADER{{"topic", "Caf\xC3\xA9"}, {"query", "a \"b\""}, {"created_at", "x"}};

TEST(ManifestRecord, CarriedEntriesMatchAFullRoundTrip) {
  // Many of these change their spelling in a round trip, so copying the bytes would not do: 1E-2
  // comes back as 0.01, -2.50 as -2.5, and "\/" as "/". The 24-digit number does not fit 64 bits
  // and becomes a double. Of two items members the parser keeps the last.
  const std::vector<std::string> texts{
      R"({"items":[]})",
      R"({})",
      R"({"items": 5, "other": [1, 2]})",
      R"({"topic":"old","items":[{"file":"a.jpg","source":"pexels","extra":{"x":[1,{}, [], {"y":null}]}}],"z":1})",
      "{\"items\":[\"caf\\u00e9 \\ud83d\\ude00 \\/ \\u0001 \\u007f \\\"q\\\" \\b\\f\\n\\r\\t\", "
      "\"\xC3\xA9\x7F\"]}",
      R"({"items":[0, -0, 1, -1, 1.5, 1e3, 1E-2, 0.1, -2.50, 12345678901234567890, 123456789012345678901234,
        -9223372036854775808, 9223372036854775807, 18446744073709551615, 1000000000000000000]})",
      "{ \"items\" : [ true , false , null , { } , [ ] ] , \"items2\" : 1 }",
      R"({"items": [1], "items": [{"file": "b.png"}]})",
      "{\r\n\t\"items\": [\r\n\t\t{\"file\": \"c\", \"n\": 3}\r\n\t]\r\n}",
  };
  for (const std::string& text : texts)
    EXPECT_EQ(record_text(HEADER, text), expected_text(HEADER, text)) << text;
}

TEST(ManifestRecord, RandomDocumentsMatchAFullRoundTrip) {
  // A fixed seed gives the same documents on every run, so a failure can be repeated.
  std::mt19937 rng(20261216);
  // Each piece is a whole character or word, so any chain of them stays valid UTF-8, without which
  // dump would throw.
  const std::vector<std::string> pieces{"a",  "\xC3\xA9", "\"",   "\\",          "/",
                                        "\n", "\x01",     "\x1F", "\x7F",        "\xF0\x9F\x98\x80",
                                        " ",  "file",     "\t",   "\xE2\x80\xA8"};
  std::function<Json(int)> make = [&](int depth) -> Json {
    // Past depth 3 only the five plain kinds can be drawn, which ends the recursion: starting at
    // depth 1, arrays and objects occur at depths 1 to 3 and their innermost values at 4.
    switch (rng() % (depth > 3 ? 5 : 7)) {
      case 0:
        return nullptr;
      case 1:
        return (rng() % 2) == 0;
      case 2:
        // Gives the range from -2147483648 to 2147483647; the 64-bit types keep the subtraction
        // from wrapping.
        return static_cast<long long>(rng()) - (1LL << 31);
      case 3:
        // The exponent runs from -40 to 39, so the value is always finite and can be written as a
        // JSON number.
        return std::ldexp(static_cast<double>(rng()), static_cast<int>(rng() % 80) - 40);
      case 4: {
        std::string s;
        for (unsigned n = rng() % 6; n > 0; --n) s += pieces[rng() % pieces.size()];
        return s;
      }
      case 5: {
        Json a = Json::array();
        for (unsigned n = rng() % 4; n > 0; --n) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // Up to three members, fewer when a key is drawn twice. The added "k" turns "file" into
        // "filek", so a real file member comes only from the loop below.
        for (unsigned n = rng() % 4; n > 0; --n)
          o[pieces[rng() % pieces.size()] + "k"] = make(depth + 1);
        return o;
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    Json items = Json::array();
    for (unsigned n = rng() % 5; n > 0; --n) {
      Json entry = make(1);
      if (entry.is_object() && rng() % 2) entry["file"] = "f" + std::to_string(round);
      items.push_back(entry);
    }
    const Json doc{{"topic", "t"}, {"items", items}};
    // From -1 to 3: -1 dumps on one line, 0 breaks lines without indenting, and the rest indent by
    // that many blanks.
    const int indent = static_cast<int>(rng() % 5) - 1;
    const std::string text = doc.dump(indent);
    ASSERT_EQ(record_text(HEADER, text), expected_text(HEADER, text)) << text;
  }
}

// The table names no expected results; the parser is asked about each text and the record has to
// agree with it.
TEST(ManifestRecord, TellsBrokenJsonAndNonObjectsApartLikeTheParser) {
  const std::vector<std::string> texts{
      "",
      "{",
      "{\"items\": [1,]}",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "[1",
      "\"\\x\"",
      "01",
      "1.",
      "-",
      "tru",
      "{} x",
      "{\"a\": \"\\ud800\"}",
      "{\"a\": \"\\udc00\"}",
      "{\"a\": \"\x01\"}",
      "{\"items\": [\"\\u12\"]}",
      "[1]",
      "\"s\"",
      "3",
      "null",
      " {\"items\": []} ",
      "{\"a\": [1e5, -0.0, 1E+2]}",
      "{'a': 1}",
      "{\"a\":1}}",
  };
  for (const std::string& text : texts) {
    // With exceptions switched off, broken text gives a discarded value instead of a throw.
    const Json parsed = Json::parse(text, nullptr, false);
    Manifest m;
    const Manifest::Read read = m.carry_over(text);
    // Discarded is asked first, because a discarded value is no object either and would otherwise
    // count as NotObject.
    const Manifest::Read expected = parsed.is_discarded() ? Manifest::Read::NotJson
                                    : parsed.is_object()  ? Manifest::Read::Ok
                                                          : Manifest::Read::NotObject;
    EXPECT_EQ(read, expected) << text;
    if (read != Manifest::Read::Ok) {
      // A text can break after a good entry, as {"items": [1,]} does after the 1; nothing read up
      // to then may stay.
      EXPECT_EQ(m.size(), 0u) << text;
    }
  }
}

// Nesting as deep as the parser accepts keeps every entry; a number the
// parser refuses (1e400) makes the file unreadable, as it is everywhere else.
TEST(ManifestRecord, DeepNestingIsCarriedOverAndHugeNumbersAreNotJson) {
  const std::string deep = std::string(1'000, '[') + "{\"k\": 1}" + std::string(1'000, ']');
  const std::string nested = R"({"items": [{"file": "a.jpg", "x": )" + deep + "}]}";
  EXPECT_EQ(record_text(HEADER, nested), expected_text(HEADER, nested));

  Manifest huge;
  EXPECT_EQ(huge.carry_over(R"({"items": [{"file": "b.jpg", "n": 1e400}]})"),
            Manifest::Read::NotJson);
  // Here the refused number lies outside items, in a part that would not be carried over, and
  // still the whole text is turned down.
  EXPECT_EQ(huge.carry_over(R"({"other": [1e400], "items": []})"), Manifest::Read::NotJson);
  EXPECT_EQ(huge.size(), 0u);
}

// Every element of items counts as an entry, but only an object whose file is a string gets a name
// in the index: four carried entries, two of them findable.
TEST(ManifestRecord, IndexKnowsCarriedAndNewFiles) {
  Manifest m;
  m.doc["items"] = Json::array();
  ASSERT_EQ(m.carry_over(R"({"items": [{"file": "a/b.jpg"}, {"file": 3}, "c", {"file": "x\/y"}]})"),
            Manifest::Read::Ok);
  EXPECT_TRUE(m.has_file("a/b.jpg"));
  // The index holds the decoded name, not the "x\/y" of the text.
  EXPECT_TRUE(m.has_file("x/y"));
  EXPECT_FALSE(m.has_file("3"));
  EXPECT_FALSE(m.has_file("c"));
  m.add_entry(Json{{"file", "new.jpg"}});
  EXPECT_TRUE(m.has_file("new.jpg"));
  // Four carried entries and the added one, which goes to the end at index 4.
  EXPECT_EQ(m.size(), 5u);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(m.items()[4], (Json{{"file", "new.jpg"}}));
  EXPECT_EQ(m.items()[1], (Json{{"file", 3}}));
}

}  // namespace
}  // namespace fendrel::collect
