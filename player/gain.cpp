#include "player/gain.h"

#include <cmath>
#include <numbers>

namespace fendrel::player {

double gain_db(const Loudness& measured, double target_lufs, double ceiling_dbtp) {
  if (!std::isfinite(measured.integrated_lufs)) return 0;
  double gain = target_lufs - measured.integrated_lufs;
  if (std::isfinite(measured.true_peak_dbtp))
    gain = std::min(gain, ceiling_dbtp - measured.true_peak_dbtp);
  return gain;
}

double to_factor(double db) {
  return std::pow(10.0, db / 20.0);
}

std::pair<double, double> crossfade(double t) {
  // The ends exactly: the outgoing track is silent when the fade is over,
  // whatever the last bit of a cosine says on this system.
  if (std::isnan(t) || t <= 0) return {1.0, 0.0};
  if (t >= 1) return {0.0, 1.0};
  const double x = t * std::numbers::pi / 2;
  return {std::cos(x), std::sin(x)};
}

}  // namespace fendrel::player
