// Sound files for the player's tests, written by libsndfile itself in every
// format the player reads: a sine of a given level, rate and length.
#pragma once

#ifdef _WIN32
#define ENABLE_SNDFILE_WINDOWS_PROTOTYPES 1
#include <windows.h>
#endif
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace fendrel::testing {

struct Tone {
  int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  int rate = 48000;
  int channels = 2;
  double seconds = 1;
  double peak_dbfs = -23;  // the sine's peak; 0 dB is full scale
  double hertz = 1000;
};

inline constexpr int WAV = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
inline constexpr int FLAC = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
inline constexpr int VORBIS = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
inline constexpr int OPUS = SF_FORMAT_OGG | SF_FORMAT_OPUS;
inline constexpr int MP3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

inline void write_tone(const std::filesystem::path& path, const Tone& tone) {
  SF_INFO info{};
  info.samplerate = tone.rate;
  info.channels = tone.channels;
  info.format = tone.format;
#ifdef _WIN32
  SNDFILE* file = sf_wchar_open(path.c_str(), SFM_WRITE, &info);
#else
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
#endif
  if (!file)
    throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
  const double amplitude = std::pow(10.0, tone.peak_dbfs / 20);
  const auto frames = static_cast<sf_count_t>(tone.seconds * tone.rate);
  // A block at a time: libvorbis's encoder takes stack in proportion to what
  // it is given at once, which a long tone in one piece overflows on Windows.
  constexpr sf_count_t BLOCK = 4096;
  std::vector<float> block(static_cast<std::size_t>(BLOCK * tone.channels));
  for (sf_count_t start = 0; start < frames; start += BLOCK) {
    const sf_count_t n = std::min(BLOCK, frames - start);
    for (sf_count_t f = 0; f < n; ++f)
      for (int c = 0; c < tone.channels; ++c)
        block[static_cast<std::size_t>(f * tone.channels + c)] =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * tone.hertz *
                                                    static_cast<double>(start + f) / tone.rate));
    sf_writef_float(file, block.data(), n);
  }
  sf_close(file);
}

}  // namespace fendrel::testing
