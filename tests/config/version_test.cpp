/*
 * Pins the name the program gives itself in HTTP requests and the rules for reading and ordering
 * versions. parse turns a text into a list of numbers, and is_newer compares such lists, taking
 * the build's own version when given one text.
 */
#include "config/version.h"

#include <gtest/gtest.h>

#include <string>

namespace fendrel {
namespace {
using V = std::vector<unsigned long long>;

TEST(Version, Identity) {
  // The version is the build's (project() in CMakeLists.txt), so a release needs no edit here.
  EXPECT_EQ(version::USER_AGENT,
            "Korvant-Fendrel/" + std::string(version::VERSION) + " (+https://korvant.example/)");
  ASSERT_EQ(version::HTTP_HEADERS.size(), 1u);
  EXPECT_EQ(version::HTTP_HEADERS[0].first, "User-Agent");
  EXPECT_EQ(version::HTTP_HEADERS[0].second, version::USER_AGENT);
  EXPECT_EQ(version::PRODUCT_NAME, "Korvant Fendrel");
}

TEST(Version, Parse) {
  // Reading stops at the first part that does not begin with a digit, so "1.x.3" gives just 1.
  // With nothing readable the result is a single 0, and a number too large for the type becomes
  // its maximum.
  const std::pair<std::optional<std::string_view>, V> cases[] = {
      {"1.0.1", {1, 0, 1}},
      {"v2.3", {2, 3}},
      {"V2.3", {2, 3}},
      {"vv2", {2}},
      {" 1.4 \n", {1, 4}},
      {"01.002", {1, 2}},
      {"1.2rc1", {1, 2}},
      {"1.x.3", {1}},
      {"1..2", {1}},
      {"", {0}},
      {std::nullopt, {0}},
      {"abc", {0}},
      {"-1.0", {0}},
      {"v 1.2", {0}},
      {"99999999999999999999999.1", {~0ULL, 1}},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(version::parse(text), want) << text.value_or("<absent>");
}

TEST(Version, IsNewer) {
  EXPECT_TRUE(version::is_newer("1.0.10", "1.0.9"));
  EXPECT_TRUE(version::is_newer("1.1", "1.0.1"));
  // When one list begins with the whole of the other, the longer one is newer: {1, 0, 0} beats {1,
  // 0}.
  EXPECT_TRUE(version::is_newer("1.0.0", "1.0"));
  EXPECT_FALSE(version::is_newer("1.0", "1.0.0"));
  EXPECT_TRUE(version::is_newer("1.0.1.0", "1.0.1"));
  const std::string own(version::VERSION);
  EXPECT_FALSE(version::is_newer(own));
  EXPECT_TRUE(version::is_newer("v" + own + ".1"));
  EXPECT_FALSE(version::is_newer("abc", "0"));
}

}  // namespace
}  // namespace fendrel
