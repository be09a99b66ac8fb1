// The lenient reader's rules, one table per reader: what each JSON value
// reads as, including the values a hostile or careless reply sends.
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <limits>

namespace fendrel::json_read {
namespace {

// The ends of the long long range, used in the table of whole numbers where a clamped value lands
// on them.
constexpr long long MAX = std::numeric_limits<long long>::max();
constexpr long long MIN = std::numeric_limits<long long>::min();

// The results are compared by address: member points into the document itself, so a pointer it
// returns is valid only as long as that document lives and stays unchanged. The overload that
// takes a pointer accepts null, which lets calls be chained without a check at each link.
TEST(JsonRead, MembersOfAGivenKindOrAbsent) {
  const Json v = Json::parse(R"({"t": "x", "n": 2.5, "l": [1], "o": {"i": "in"}, "f": false,
                                 "z": null})");
  EXPECT_EQ(member(v, "t"), &v["t"]);
  EXPECT_EQ(member(v, "missing"), nullptr);
  EXPECT_EQ(member(Json::array({1}), "t"), nullptr);  // not an object
  EXPECT_EQ(member(member(&v, "o"), "i"), &v["o"]["i"]);
  EXPECT_EQ(member(member(&v, "missing"), "i"), nullptr);  // a missing link passes through
  // A JSON null has none of the kinds asked for here: z exists but is found neither as Text nor as
  // Flag, just like a member that is absent.
  const struct {
    const char* name;
    Kind kind;
    bool found;
  } cases[] = {{"t", Kind::Text, true},    {"t", Kind::Number, false}, {"n", Kind::Number, true},
               {"l", Kind::List, true},    {"l", Kind::Object, false}, {"o", Kind::Object, true},
               {"f", Kind::Flag, true},    {"z", Kind::Text, false},   {"z", Kind::Flag, false},
               {"gone", Kind::Text, false}};
  for (const auto& c : cases) EXPECT_EQ(member(v, c.name, c.kind) != nullptr, c.found) << c.name;
  EXPECT_EQ(string_at(v, "t"), "x");
  // string_at doesn't convert: a number gives the empty string, whereas text_at turns the number 7
  // into "7". A path that leads through a text instead of an object also ends in the empty string.
  EXPECT_EQ(string_at(v, "n"), "");
  EXPECT_EQ(string_at(v, "o", "i"), "in");
  EXPECT_EQ(string_at(v, "t", "i"), "");
}

// A double with a whole value loses its point, so 12.0 reads as 12. In a list, nulls, objects and
// empty texts are left out before the rest is joined with a comma and a space, and an inner list
// is treated alike: ["b", {}] adds just b.
TEST(JsonRead, TextOfANumberOrText) {
  const struct {
    const char* json;
    std::string text;
  } cases[] = {
      {R"("caf\u00e9")", "café"},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"12.0", "12"},
      {"2.5", "2.5"},
      {"1e300", "1e+300"},
      {"true", "true"},
      {"null", ""},
      {R"({"a": 1})", ""},
      {R"(["a", null, 3, ["b", {}], ""])", "a, 3, b"},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(text(&v), c.text) << c.json;
  }
  EXPECT_EQ(text(nullptr), "");
  EXPECT_EQ(text_at(Json{{"id", 7}}, "id"), "7");
}

TEST(JsonRead, WholeNumbersUnderEachRule) {
  // By default a fraction is cut towards zero (-12.9 gives -12, not -13), a number outside the
  // range gives nothing, and text is not read at all.
  const Whole plain;
  const Whole lenient{.clamp = true, .text = true};
  // The bounds lie inside the long long range, so 9223372036854775807 fits the type but exceeds
  // the maximum. Without clamping it gives nothing instead of 9000000000000000000. With fractions
  // off, 12.9 is refused, yet 12.0 passes because its value is whole.
  const Whole exact{.min = -9'000'000'000'000'000'000,
                    .max = 9'000'000'000'000'000'000,
                    .fractions = false,
                    .text = true};
  // Clamping applies to numbers only here, since text is not enabled: 1e300 gives 1000, but the
  // text "12" gives nothing.
  const Whole small{.min = -1000, .max = 1000, .clamp = true};
  using W = std::optional<long long>;
  // Each row holds one JSON value and the result under each of the four rules; {} stands for no
  // result. Text may carry blanks around it and one sign, but no fraction or exponent, and digits
  // beyond the range are clamped under the lenient rule.
  const struct {
    const char* json;
    W plain, lenient, exact, small;
  } cases[] = {
      {"12", 12, 12, 12, 12},
      {"-12", -12, -12, -12, -12},
      {"12.9", 12, 12, {}, 12},
      {"-12.9", -12, -12, {}, -12},
      {"12.0", 12, 12, 12, 12},
      {"1e300", {}, MAX, {}, 1000},
      {"-1e300", {}, MIN, {}, -1000},
      {"9223372036854775807", MAX, MAX, {}, 1000},
      {"18446744073709551615", {}, MAX, {}, 1000},
      {"-9223372036854775808", MIN, MIN, {}, -1000},
      {R"("12")", {}, 12, 12, {}},
      {R"(" +12 ")", {}, 12, 12, {}},
      {R"("-12")", {}, -12, -12, {}},
      {R"("+-12")", {}, {}, {}, {}},
      {R"("12.5")", {}, {}, {}, {}},
      {R"("1e3")", {}, {}, {}, {}},
      {R"("")", {}, {}, {}, {}},
      {R"("-")", {}, {}, {}, {}},
      {R"("99999999999999999999999")", {}, MAX, {}, {}},
      {R"("-99999999999999999999999")", {}, MIN, {}, {}},
      {R"("-9223372036854775808")", {}, MIN, {}, {}},
      {"true", {}, {}, {}, {}},
      {"null", {}, {}, {}, {}},
      {"[1]", {}, {}, {}, {}},
      {R"({"n": 1})", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const Json v = Json::parse(c.json);
    EXPECT_EQ(whole(&v, plain), c.plain) << c.json;
    EXPECT_EQ(whole(&v, lenient), c.lenient) << c.json;
    EXPECT_EQ(whole(&v, exact), c.exact) << c.json;
    EXPECT_EQ(whole(&v, small), c.small) << c.json;
  }
  EXPECT_EQ(whole(nullptr, lenient), std::nullopt);
}

// Numbers are false only when equal to zero, which includes -0.0. Texts, lists and objects go by
// whether they are empty and not by their content, so "0", "false", [0] and {"a": null} are all
// true.
TEST(JsonRead, OneRuleOfTruth) {
  const struct {
    const char* json;
    bool truth;
  } cases[] = {{"null", false},
               {"false", false},
               {"true", true},
               {"0", false},
               {"0.0", false},
               {"-0.0", false},
               {"1", true},
               {"-1", true},
               {"0.5", true},
               {"18446744073709551615", true},
               {R"("")", false},
               {R"("0")", true},
               {R"("false")", true},
               {"[]", false},
               {"[0]", true},
               {"{}", false},
               {R"({"a": null})", true}};
  for (const auto& c : cases) EXPECT_EQ(truthy(Json::parse(c.json)), c.truth) << c.json;
}

}  // namespace
}  // namespace fendrel::json_read
