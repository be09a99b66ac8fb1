// playlist.m3u8 as another player reads it: Debian's mpg123 plays every entry
// of a list whose files have names beyond ASCII, in the list's order.
#include "base/text.h"
#include "shopmusic/shopmusic.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fendrel::shopmusic {
namespace {

namespace fs = std::filesystem;

using fendrel::testing::run;

std::string quoted(const fs::path& path) {
  return fendrel::testing::shell_quote(path.string());
}

// Half a second of a 440 Hz tone, 8 kHz mono 16-bit PCM.
void write_tone_wav(const fs::path& path) {
  const std::uint32_t rate = 8000;
  const std::uint32_t samples = rate / 2;
  const std::uint32_t data = samples * 2;
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.put(static_cast<char>(v & 0xff));
    out.put(static_cast<char>(v >> 8));
  };
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out << "data";
  u32(data);
  for (std::uint32_t i = 0; i < samples; ++i)
    u16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / rate))));
}

TEST(PlaylistPlayers, Mpg123PlaysEveryEntryInOrder) {
  testing::TempDir dir;
  write_tone_wav(dir / "tone.wav");
  const auto [made, lame_said] =
      run("lame --quiet -m m " + quoted(dir / "tone.wav") + " " + quoted(dir / "tone.mp3"));
  ASSERT_EQ(made, 0) << lame_said;

  const std::vector<std::pair<std::string, std::string>> named{
      {"Étude", "Étude [1].mp3"},
      {"Träumerei", "Träumerei [2].mp3"},
      {"夜想曲", "夜想曲 [3].mp3"},
      {"Ça plane", "Ça plane, pour moi [4].mp3"}};
  std::vector<GotPair> got;
  for (const auto& [title, file] : named) {
    fs::copy_file(dir / "tone.mp3", dir / text::utf8_path(file));
    got.push_back({Track{.key = "k:" + file, .title = title, .author = "Zoë", .seconds = 1}, file});
  }
  write_m3u8(dir.path(), got);

  // mpg123 reads the list's names relative to the list's folder; its "dummy"
  // output plays into nothing.
  const auto [status, said] =
      run("cd " + quoted(dir.path()) + " && mpg123 -o dummy --list playlist.m3u8");
  ASSERT_EQ(status, 0) << said;
  std::size_t at = 0;
  for (const auto& [title, file] : named) {
    const std::size_t hit = said.find("Decoding of " + file + " finished.", at);
    ASSERT_NE(hit, std::string::npos) << file << " was not played in its place:\n" << said;
    at = hit;
  }
}

}  // namespace
}  // namespace fendrel::shopmusic
