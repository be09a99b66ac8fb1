// player.json: what it holds, how a hand-edited or hostile file is read, and
// that a broken one is kept aside rather than lost.
#include "player/player_settings.h"

#include "base/text.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fendrel::player {
namespace {

namespace fs = std::filesystem;
using fendrel::testing::read_all;
using fendrel::testing::write_all;

TEST(PlayerSettings, RoundTripInAFixedLayout) {
  PlayerSettings s;
  // The file keeps one decimal, so -16.04 is written as -16.0 and the exact value can't survive
  // the round trip.
  s.target_lufs = -16.04;
  s.crossfade_seconds = 0;
  s.volume = 65;
  s.shuffle = true;
  s.play_nc = true;
  s.output_device = "Haut-parleurs (Realtek® Audio)";
  // Times are minutes since midnight, with index 0 as Monday: 18 * 60 + 30 = 1110 is written as
  // 18:30. Saturday closes at 120, before it opens at 1320, and that order must be kept as
  // 22:00-02:00, not swapped or dropped.
  s.hours[0] = {true, 9 * 60, 18 * 60 + 30};
  s.hours[5] = {true, 22 * 60, 2 * 60};
  fendrel::testing::TempDir dir;
  save_player_settings(s, dir / "player.json");
  const std::string nl(json_io::line_end());
  std::string expected;
  for (const char* line :
       {"{", "  \"target_lufs\": -16.0,", "  \"crossfade_seconds\": 0,", "  \"volume\": 65,",
        "  \"shuffle\": true,", "  \"repeat\": false,", "  \"play_nc\": true,",
        "  \"output_device\": \"Haut-parleurs (Realtek® Audio)\",", "  \"hours\": {",
        "    \"monday\": \"09:00-18:30\",", "    \"tuesday\": \"closed\",",
        "    \"wednesday\": \"closed\",", "    \"thursday\": \"closed\",",
        "    \"friday\": \"closed\",", "    \"saturday\": \"22:00-02:00\",",
        "    \"sunday\": \"closed\"", "  }", "}"})
    expected += std::string(line) + nl;
  EXPECT_EQ(read_all(dir / "player.json"), expected);
  PlayerSettings back = load_player_settings(dir / "player.json");
  EXPECT_DOUBLE_EQ(back.target_lufs, -16.0);
  // The rounded target was checked just above; putting the unrounded one back lets a single
  // comparison cover all the other members.
  back.target_lufs = s.target_lufs;
  EXPECT_EQ(back, s);
}

TEST(PlayerSettings, EachMemberCheckedOnItsOwn) {
  const PlayerSettings defaults;
  // Starts from the defaults, so a case names only what should differ, and a member that changes
  // unasked fails the comparison.
  const auto with = [&](auto change) {
    PlayerSettings s = defaults;
    change(s);
    return s;
  };
  const std::pair<const char*, PlayerSettings> cases[] = {
      {R"({})", defaults},
      {R"({"target_lufs": -23})", with([](auto& s) { s.target_lufs = -23; })},
      {R"({"target_lufs": 5})", with([](auto& s) { s.target_lufs = TARGET_MAX_LUFS; })},
      {R"({"target_lufs": -1e308})", with([](auto& s) { s.target_lufs = TARGET_MIN_LUFS; })},
      {R"({"target_lufs": "-14"})", defaults},
      {R"({"crossfade_seconds": 60, "volume": -3})", with([](auto& s) {
         // Numbers out of range are held at the nearest limit, 60 to 12 and -3 to 0, while a value
         // of the wrong type leaves the default. A fraction is cut, not rounded: 2.9 gives 2.
         s.crossfade_seconds = 12;
         s.volume = 0;
       })},
      {R"({"crossfade_seconds": 2.9, "volume": true})",
       with([](auto& s) { s.crossfade_seconds = 2; })},
      {R"({"shuffle": 1, "repeat": "yes", "play_nc": true})",
       with([](auto& s) { s.play_nc = true; })},
      {R"({"output_device": "USB\nAudio"})", defaults},
      {R"({"output_device": 7})", defaults},
      {R"({"hours": {"monday": " 08:00 - 12:00 ", "tuesday": "CLOSED", "friday": "25:00-26:00",
                     "saturday": "9-17", "sunday": ["09:00-10:00"], "holiday": "10:00-11:00"}})",
       with([](auto& s) {
         // Only Monday is taken, its spaces ignored. An hour past 24, a time without minutes, an
         // array and an unknown day name each leave the other days as they were.
         s.hours[0] = {true, 8 * 60, 12 * 60};
       })},
      {R"({"hours": "every day"})", defaults},
      {R"([1, 2])", defaults},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(from_json(Json::parse(json)), expected);
  }
}

TEST(PlayerSettings, AnUnreadableFileIsKeptAsideAndDefaultsUsed) {
  fendrel::testing::TempDir dir;
  const fs::path path = dir / "player.json";
  EXPECT_EQ(load_player_settings(path), PlayerSettings{});  // none yet: nothing is written
  EXPECT_FALSE(fs::exists(path));
  // An object cut short, bytes that are not UTF-8, and 100001 nested arrays, which a parser
  // recursing once per level could overflow the stack on.
  for (const std::string& broken : {std::string("{\"volume\": 40,"), std::string("\xff\xfe{}"),
                                    std::string("[") + std::string(100000, '[')}) {
    write_all(path, broken);
    EXPECT_EQ(load_player_settings(path), PlayerSettings{});
    EXPECT_FALSE(fs::exists(path));
    // Each pass reuses the same name, so the second and third also need the earlier .broken file
    // replaced.
    EXPECT_EQ(read_all(dir / "player.json.broken"), broken);
  }
}

}  // namespace
}  // namespace fendrel::player
