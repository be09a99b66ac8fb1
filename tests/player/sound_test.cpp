// The player's sound: every format it promises decodes to stereo at the
// output's rate, the loudness meter reads the EBU reference tone exactly, and
// damaged, missing and unreadable files and formats we do not play are
// refused, each with its own reason, and a hostile loudness.json never
// crashes.
#include "player/audio_file.h"
#include "player/loudness.h"
#include "tests/player/tone.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace fendrel::player {
namespace {

namespace fs = std::filesystem;
using fendrel::testing::TempDir;
using fendrel::testing::write_all;
using testing::Tone;
using testing::write_tone;

std::vector<float> read_all(TrackStream& s) {
  std::vector<float> out, block(2 * 1000);
  while (const std::size_t got = s.read(block.data(), 1000))
    out.insert(out.end(), block.begin(), block.begin() + static_cast<long>(got * 2));
  return out;
}

double rms_db(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
  return 10 * std::log10(sum / static_cast<double>(to - from));
}

TEST(Sound, EveryFormatComesOutStereoAtTheOutputsRate) {
  TempDir dir;
  struct Case {
    const char* name;
    Tone tone;
  };
  const Case cases[] = {
      {"a.wav", {.format = testing::WAV, .rate = 44100, .channels = 2}},
      {"b.flac", {.format = testing::FLAC, .rate = 48000, .channels = 1}},
      {"c.ogg", {.format = testing::VORBIS, .rate = 22050, .channels = 2}},
      {"d.opus", {.format = testing::OPUS, .rate = 48000, .channels = 2}},
      {"e.mp3", {.format = testing::MP3, .rate = 44100, .channels = 2}},
      {"f.wav", {.format = testing::WAV, .rate = 96000, .channels = 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_tone(dir / c.name, c.tone);
    std::string why;
    auto stream = TrackStream::open(dir / c.name, 48000, why);
    ASSERT_TRUE(stream) << why;
    const auto samples = read_all(*stream);
    // One second at 48 kHz, give or take an encoder's padding.
    EXPECT_NEAR(samples.size() / 2.0, 48000, 48000 * 0.05);
    ASSERT_TRUE(stream->length());
    EXPECT_NEAR(static_cast<double>(*stream->length()), 48000, 48000 * 0.05);
    // The sine's level on both sides (-23 dBFS peak: -26 dB RMS), whatever
    // the file's rate and channels.
    const std::size_t mid = samples.size() / 2;
    EXPECT_NEAR(rms_db(samples, mid - 9600, mid + 9600), -26.0, 0.5);
    EXPECT_NEAR(samples[mid + 1], samples[mid], 1e-6) << "both sides carry the sound";
  }
}

#ifndef _WIN32
// Decoder::open's reason for `file` as another user sees it: root reads
// every file whatever its mode, so there the question is asked by a child
// that has become "nobody".
std::string reason_for_another_user(const fs::path& file) {
  std::string why;
  if (::geteuid() != 0) {
    Decoder::open(file, why);
    return why;
  }
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) Decoder::open(file, why);
    const auto written = ::write(pipe_ends[1], why.data(), why.size());
    ::_exit(written == static_cast<ssize_t>(why.size()) ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  char buffer[256];
  ssize_t got;
  while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0)
    why.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  ::waitpid(child, nullptr, 0);
  return why;
}
#endif

TEST(Sound, WhatCannotBePlayedIsRefusedWithItsReason) {
  TempDir dir;
  write_tone(dir / "whole.flac", {.format = testing::FLAC, .seconds = 2});
  write_tone(dir / "whole.wav", {.format = testing::WAV, .seconds = 1});
  const std::string flac = fendrel::testing::read_all(dir / "whole.flac");
  std::string wav = fendrel::testing::read_all(dir / "whole.wav");
  // A WAV file whose format chunk is overwritten: its header says WAVE.
  wav.replace(12, 24, std::string(24, '\xee'));
  const char* const DAMAGED = "the file is damaged";
  const char* const FOREIGN = "it is in a format the player does not play";
  struct Case {
    const char* name;
    std::string bytes;  // written as the file's content
    const char* why;
  };
  const Case cases[] = {
      // The file in the shop that read "file does not exist or is not a regular file".
      {"noise.mp3", std::string(5000, '\x5a'), DAMAGED},
      {"cut-in-header.flac", flac.substr(0, 20), DAMAGED},
      {"bad-header.wav", wav, DAMAGED},
      {"zeros.ogg", std::string(4096, '\0'), DAMAGED},
      {"tagged-noise.dat", "ID3\x04" + std::string(3000, '\x11'), DAMAGED},
      {"song.m4a",
       std::string("\0\0\0\x20"
                   "ftypM4A \0\0\0\0M4A mp42isom",
                   28),
       FOREIGN},
      {"notes.txt", "Songs for the spring window", FOREIGN},
      {"empty.flac", "", "the file is empty"},
  };
  for (const Case& c : cases) write_all(dir / c.name, c.bytes);
  fs::create_directory(dir / "folder.mp3");
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Case& c : cases) expected.emplace_back(c.name, c.why);
  expected.emplace_back("missing.ogg", "the file is missing");
  expected.emplace_back("folder.mp3", "it is not a file");
  for (const auto& [name, reason] : expected) {
    SCOPED_TRACE(name);
    std::string why;
    EXPECT_FALSE(TrackStream::open(dir / name, 48000, why));
    EXPECT_EQ(why, reason);
    // The loudness meter, which opens each file first, gives the same reason.
    const Measured m = measure(dir / name, std::atomic<bool>{false});
    EXPECT_FALSE(m.loudness);
    EXPECT_EQ(m.why, reason);
  }

#ifndef _WIN32
  // A file of another user's that this one may not read.
  write_all(dir / "locked.ogg", flac);
  fs::permissions(dir / "locked.ogg", fs::perms::none);
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
  EXPECT_EQ(reason_for_another_user(dir / "locked.ogg"), "the file cannot be read (no permission)");
  // A folder it may not enter hides whether the file is there at all: not "missing".
  fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::remove);
  fs::permissions(dir / "locked.ogg", fs::perms::owner_read, fs::perm_options::add);
  EXPECT_EQ(reason_for_another_user(dir / "locked.ogg"), "the file cannot be read (no permission)");
#endif

  // A FLAC file cut off in the middle plays what is there.
  write_all(dir / "cut.flac", flac.substr(0, flac.size() / 2));
  std::string why;
  auto cut = TrackStream::open(dir / "cut.flac", 48000, why);
  ASSERT_TRUE(cut) << why;
  EXPECT_GT(read_all(*cut).size(), 0u);
}

TEST(Loudness, TheReferenceToneReadsItsLevel) {
  TempDir dir;
  // EBU Tech 3341's first case: a 1 kHz stereo sine at -23 dBFS reads -23 LUFS.
  write_tone(dir / "ref.flac", {.format = testing::FLAC, .seconds = 5});
  write_tone(dir / "quiet.ogg", {.format = testing::VORBIS, .seconds = 5, .peak_dbfs = -40});
  write_tone(dir / "silence.wav", {.seconds = 2, .peak_dbfs = -400});
  const std::atomic<bool> go{false};

  const Measured ref = measure(dir / "ref.flac", go);
  ASSERT_TRUE(ref.loudness) << ref.why;
  EXPECT_NEAR(ref.loudness->integrated_lufs, -23.0, 0.1);
  EXPECT_NEAR(ref.loudness->true_peak_dbtp, -23.0, 0.2);

  const Measured quiet = measure(dir / "quiet.ogg", go);
  ASSERT_TRUE(quiet.loudness) << quiet.why;
  EXPECT_NEAR(quiet.loudness->integrated_lufs, -40.0, 0.5);
  EXPECT_NEAR(gain_db(*quiet.loudness), 22.0, 0.5);

  const Measured silence = measure(dir / "silence.wav", go);
  ASSERT_TRUE(silence.loudness);
  EXPECT_FALSE(std::isfinite(silence.loudness->integrated_lufs));
  EXPECT_EQ(gain_db(*silence.loudness), 0);

  const std::atomic<bool> stop{true};
  const Measured stopped = measure(dir / "ref.flac", stop);
  EXPECT_FALSE(stopped.loudness);
  EXPECT_TRUE(stopped.why.empty());
}

TEST(LoudnessCache, KeepsWhatWasMeasuredWhileTheFileIsAsItWas) {
  TempDir dir;
  write_all(dir / "a.mp3", "aaaa");
  write_all(dir / "b.mp3", "bbbb");
  write_all(dir / "gone.mp3", "gggg");
  {
    LoudnessCache cache(dir.path());
    cache.put("a.mp3", {-14.25, -0.5});
    cache.put("b.mp3", {-HUGE_VAL, -HUGE_VAL});
    cache.put("gone.mp3", {-20, -3});
    fs::remove(dir / "gone.mp3");
    ASSERT_TRUE(cache.save());
  }
  LoudnessCache again(dir.path());
  ASSERT_TRUE(again.find("a.mp3"));
  EXPECT_EQ(again.find("a.mp3")->integrated_lufs, -14.25);
  EXPECT_EQ(again.find("a.mp3")->true_peak_dbtp, -0.5);
  ASSERT_TRUE(again.find("b.mp3"));
  EXPECT_FALSE(std::isfinite(again.find("b.mp3")->integrated_lufs));
  EXPECT_FALSE(again.find("gone.mp3"));

  // A file replaced since (another size) is measured again.
  write_all(dir / "a.mp3", "a longer file");
  EXPECT_FALSE(again.find("a.mp3"));
}

TEST(LoudnessCache, AHostileFileLosesOnlyItsBadEntries) {
  TempDir dir;
  write_all(dir / "a.mp3", "aaaa");
  {
    LoudnessCache cache(dir.path());
    cache.put("a.mp3", {-14, -1});
    cache.save();
  }
  const std::string good = fendrel::testing::read_all(dir / "loudness.json");
  const std::size_t at = good.find("\"a.mp3\"");
  ASSERT_NE(at, std::string::npos);
  const std::string entry = good.substr(at, good.find('}', at) + 1 - at);
  const std::string head = R"({"format": "korvant-loudness/1", "tracks": {)";
  const std::string cases[] = {
      "not json",
      std::string("\xff\xfe{}", 4),
      R"({"format": "something else", "tracks": {)" + entry + "}}",
      head + R"("a.mp3": {"size": 4, "changed": 1, "lufs": 1e308, "peak_dbtp": 0}})",
      head + R"("a.mp3": {"size": "4", "changed": 1, "lufs": -14, "peak_dbtp": 0}})",
      head + R"("a.mp3": [1, 2, 3]})",
      std::string(2000, '[') + std::string(2000, ']'),
      head + std::string(LOUDNESS_CACHE_MAX_BYTES, ' ') + entry + "}}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    write_all(dir / "loudness.json", text);
    LoudnessCache cache(dir.path());
    EXPECT_FALSE(cache.find("a.mp3"));
    cache.put("a.mp3", {-14, -1});
    EXPECT_TRUE(cache.save());
  }
  // The same entry in a well-formed file is taken.
  write_all(dir / "loudness.json", head + entry + "}}");
  EXPECT_TRUE(LoudnessCache(dir.path()).find("a.mp3"));
}

}  // namespace
}  // namespace fendrel::player
