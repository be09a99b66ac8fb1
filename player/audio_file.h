// Sound files as the player reads them: a Decoder gives a file's samples as
// they are (libsndfile: WAV, FLAC, Ogg Vorbis, Opus, MP3), a TrackStream the
// same as the mixer wants them: two channels of 32-bit float at the output's
// rate, resampled by libsoxr when the file has another rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fendrel::player {

// The mixer's frame: left and right.
inline constexpr int CHANNELS = 2;

class Decoder {
 public:
  // Null, and `why` set to one line for the user, when the file cannot be
  // opened or holds no sound we decode.
  static std::unique_ptr<Decoder> open(const std::filesystem::path& file, std::string& why);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  int channels() const { return channels_; }
  int rate() const { return rate_; }
  // The length in frames when the file says it.
  std::optional<std::int64_t> frames() const { return frames_; }

  // Up to `frames` frames, interleaved, into `out` (frames * channels()
  // floats). Fewer only at the end of the sound or where the file breaks off:
  // 0 then, and `failure()` says which.
  std::size_t read(float* out, std::size_t frames);
  // Empty at a clean end; else why reading stopped.
  const std::string& failure() const { return failure_; }
  // Moves to frame `frame` of the file; false when the file cannot seek.
  bool seek(std::int64_t frame);

 private:
  struct Handle;
  explicit Decoder(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
  int channels_ = 0;
  int rate_ = 0;
  std::optional<std::int64_t> frames_;
  std::string failure_;
};

class TrackStream {
 public:
  // Null and `why` as Decoder::open says.
  static std::unique_ptr<TrackStream> open(const std::filesystem::path& file, int rate,
                                           std::string& why);
  ~TrackStream();
  TrackStream(const TrackStream&) = delete;
  TrackStream& operator=(const TrackStream&) = delete;

  // Up to `frames` stereo frames into `out`; fewer only at the end (0: done).
  std::size_t read(float* out, std::size_t frames);
  // The length in output frames when the file says it.
  std::optional<std::int64_t> length() const { return length_; }
  // Goes on from output frame `frame`, before the first read or at any time
  // after. False when the file cannot seek; it then goes on where it was.
  bool start_at(std::int64_t frame);
  const Decoder& decoder() const { return *decoder_; }

 private:
  TrackStream() = default;
  std::size_t read_stereo(float* out, std::size_t frames);

  std::unique_ptr<Decoder> decoder_;
  struct Resampler;
  std::unique_ptr<Resampler> resampler_;
  std::optional<std::int64_t> length_;
  int out_rate_ = 0;
  std::vector<float> native_;   // the decoder's frames before they become stereo
  std::vector<float> pending_;  // stereo frames at the file's rate, for the resampler
  std::size_t pending_at_ = 0;
  bool input_done_ = false;
};

}  // namespace fendrel::player
