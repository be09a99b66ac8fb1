// A look-ahead true-peak limiter for one track: it holds the track's peaks
// under the ceiling, measured between the samples as well as on them (4x
// oversampled, as loudness meters read a true peak), and leaves the rest of
// the sound alone. The gain falls ahead of a peak over the look-ahead, so
// that the peak itself is never cut, and comes back over the release.
//
// Where no peak needs holding the sound comes out exactly as it went in,
// `delay()` frames later. No I/O, no threads: one per voice in the mixer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fendrel::player {

class Limiter {
 public:
  // Stereo frames at `rate`; `ceiling` is a linear factor of full scale.
  Limiter(int rate, double ceiling);

  // Frames between a frame going in and the same frame coming out.
  std::size_t delay() const { return delay_; }
  // `frames` stereo frames in, as many out (`in` and `out` may be the same).
  void process(const float* in, float* out, std::size_t frames);
  // Forgets the sound so far: the next frame goes in as the first.
  void reset();
  // The deepest gain reduction applied so far, in dB (0 or less).
  double deepest_db() const;

 private:
  double ceiling_;
  std::size_t lookahead_;  // frames the gain has to fall ahead of a peak
  std::size_t delay_;
  double release_;  // the share of the way back to 1 that the gain makes each frame
  // The true-peak estimate: each channel's last TAPS frames.
  std::vector<float> history_;
  std::size_t history_at_ = 0;
  // The frames waiting to go out.
  std::vector<float> line_;
  std::size_t line_at_ = 0;
  // The gain each frame asks for, and the smallest over the look-ahead
  // (kept as a queue of rising values, with the frame each one came in).
  std::vector<std::pair<std::int64_t, double>> minima_;
  std::size_t minima_head_ = 0, minima_size_ = 0;
  double held_ = 1;  // the look-ahead's minimum, with the release
  // The moving average of `held_` over the look-ahead: the gain applied.
  std::vector<double> window_;
  std::size_t window_at_ = 0;
  double window_sum_ = 0;
  std::size_t window_below_ = 0;  // entries under 1 in the window
  std::int64_t frame_ = 0;
  double deepest_ = 1;
};

}  // namespace fendrel::player
