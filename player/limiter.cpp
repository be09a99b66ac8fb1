#include "player/limiter.h"

#include "player/audio_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace fendrel::player {

namespace {

// The true peak is read between each two frames at three points (a quarter,
// a half and three quarters of the way), each interpolated from the 12
// frames around it by a Kaiser-windowed sinc: the same 4x oversampling a
// loudness meter does.
constexpr std::size_t TAPS = 12;
constexpr std::size_t CENTRE = TAPS / 2 - 1;  // the frame before the points read
constexpr double LOOKAHEAD_SECONDS = 0.005;
constexpr double RELEASE_SECONDS = 0.06;

double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 30; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

using Phases = std::array<std::array<double, TAPS>, 3>;

Phases make_phases() {
  constexpr double BETA = 5.0;
  constexpr double HALF = TAPS / 2.0;
  Phases phases{};
  for (std::size_t k = 0; k < 3; ++k) {
    const double t = static_cast<double>(k + 1) / 4;
    double sum = 0;
    for (std::size_t i = 0; i < TAPS; ++i) {
      const double d = static_cast<double>(i) - static_cast<double>(CENTRE) - t;
      const double sinc = std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
      const double r = d / HALF;
      const double window = bessel_i0(BETA * std::sqrt(std::max(0.0, 1 - r * r))) / bessel_i0(BETA);
      phases[k][i] = sinc * window;
      sum += phases[k][i];
    }
    for (double& c : phases[k]) c /= sum;  // a steady level reads as itself
  }
  return phases;
}

const Phases& phases() {
  static const Phases p = make_phases();
  return p;
}

}  // namespace

Limiter::Limiter(int rate, double ceiling)
    : ceiling_(ceiling),
      lookahead_(std::max<std::size_t>(1, static_cast<std::size_t>(LOOKAHEAD_SECONDS * rate))),
      delay_(lookahead_ - 1 + (TAPS - 1 - CENTRE)),
      release_(1 - std::exp(-1.0 / (RELEASE_SECONDS * std::max(1, rate)))) {
  history_.resize(TAPS * CHANNELS);
  line_.resize(delay_ * CHANNELS);
  minima_.resize(lookahead_ + 1);
  window_.resize(lookahead_);
  reset();
}

void Limiter::reset() {
  std::fill(history_.begin(), history_.end(), 0.f);
  std::fill(line_.begin(), line_.end(), 0.f);
  std::fill(window_.begin(), window_.end(), 1.0);
  history_at_ = line_at_ = window_at_ = 0;
  minima_head_ = minima_size_ = 0;
  held_ = 1;
  window_sum_ = static_cast<double>(lookahead_);
  window_below_ = 0;
  frame_ = 0;
}

double Limiter::deepest_db() const {
  return 20 * std::log10(deepest_);
}

void Limiter::process(const float* in, float* out, std::size_t frames) {
  const Phases& p = phases();
  const std::size_t span = minima_.size();
  for (std::size_t f = 0; f < frames; ++f) {
    const float left = in[f * CHANNELS], right = in[f * CHANNELS + 1];
    history_[history_at_ * CHANNELS] = left;
    history_[history_at_ * CHANNELS + 1] = right;
    history_at_ = (history_at_ + 1) % TAPS;

    // The peak around the centre frame: on it, and at the points after it.
    double peak = 0;
    for (std::size_t c = 0; c < CHANNELS; ++c) {
      const auto at = [&](std::size_t i) {
        return static_cast<double>(history_[((history_at_ + i) % TAPS) * CHANNELS + c]);
      };
      peak = std::max(peak, std::abs(at(CENTRE)));
      for (const auto& phase : p) {
        double v = 0;
        for (std::size_t i = 0; i < TAPS; ++i) v += phase[i] * at(i);
        peak = std::max(peak, std::abs(v));
      }
    }
    const double wanted = peak > ceiling_ ? ceiling_ / peak : 1.0;

    // The smallest wanted gain over the look-ahead.
    while (minima_size_ > 0 && minima_[(minima_head_ + minima_size_ - 1) % span].second >= wanted)
      --minima_size_;
    minima_[(minima_head_ + minima_size_) % span] = {frame_, wanted};
    ++minima_size_;
    while (minima_[minima_head_].first <= frame_ - static_cast<std::int64_t>(lookahead_)) {
      minima_head_ = (minima_head_ + 1) % span;
      --minima_size_;
    }
    const double least = minima_[minima_head_].second;
    held_ = std::min(least, held_ + (1 - held_) * release_);
    // Back to exactly 1 once the rest is far below hearing (a millionth).
    if (held_ > 1 - 1e-6) held_ = 1;

    // Its moving average over the look-ahead: the gain falls along a ramp
    // that reaches each peak's gain by the time the peak goes out.
    double& slot = window_[window_at_];
    if (slot < 1) --window_below_;
    window_sum_ += held_ - slot;
    slot = held_;
    if (held_ < 1) ++window_below_;
    window_at_ = (window_at_ + 1) % lookahead_;
    double gain = 1;
    if (window_below_ == 0)
      window_sum_ = static_cast<double>(lookahead_);  // back to exact: no drift
    else
      gain = std::min(1.0, window_sum_ / static_cast<double>(lookahead_));
    deepest_ = std::min(deepest_, gain);

    // The frame that left the look-ahead goes out at that gain.
    float* slot_out = line_.data() + line_at_ * CHANNELS;
    const float delayed_left = slot_out[0], delayed_right = slot_out[1];
    slot_out[0] = left;
    slot_out[1] = right;
    line_at_ = (line_at_ + 1) % delay_;
    if (gain == 1) {
      out[f * CHANNELS] = delayed_left;
      out[f * CHANNELS + 1] = delayed_right;
    } else {
      out[f * CHANNELS] = static_cast<float>(delayed_left * gain);
      out[f * CHANNELS + 1] = static_cast<float>(delayed_right * gain);
    }
    ++frame_;
  }
}

}  // namespace fendrel::player
