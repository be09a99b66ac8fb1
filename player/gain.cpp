#include "player/gain.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace fendrel::player {

double gain_db(const Loudness& measured, double target_lufs, double ceiling_dbtp) {
  if (!std::isfinite(measured.integrated_lufs)) return 0;
  double gain = target_lufs - measured.integrated_lufs;
  const double peak = std::isnan(measured.frequent_peak_dbtp)
                          ? measured.true_peak_dbtp
                          : std::min(measured.frequent_peak_dbtp, measured.true_peak_dbtp);
  if (std::isfinite(peak)) gain = std::min(gain, ceiling_dbtp - peak);
  return gain;
}

bool needs_limiter(const Loudness& measured, double gain, double ceiling_dbtp) {
  return std::isfinite(measured.true_peak_dbtp) && measured.true_peak_dbtp + gain > ceiling_dbtp;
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
