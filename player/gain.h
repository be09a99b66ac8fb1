// The arithmetic of one even loudness: the gain that brings a track's
// measured loudness (EBU R128) to the target, with its rare peaks left to the
// limiter and its frequent ones kept under the true-peak ceiling, and the
// equal-power curve of a crossfade. No I/O, no state.
#pragma once

#include <limits>
#include <utility>

namespace fendrel::player {

// ReplayGain 2.0's reference loudness, and the ceiling no sample may pass.
inline constexpr double TARGET_LUFS = -18.0;
inline constexpr double CEILING_DBTP = -1.0;

// What a track's measurement found: its integrated loudness (LUFS), its
// true peak (dBTP), and the true peak that all but its loudest moments stay
// under (the 99th percentile of its 10 ms blocks' true peaks; not a number
// when unknown). Each is minus infinity for a silent track.
struct Loudness {
  double integrated_lufs = 0;
  double true_peak_dbtp = 0;
  double frequent_peak_dbtp = std::numeric_limits<double>::quiet_NaN();
};

// The share of a track's 10 ms blocks that the limiter may hold down: rare
// peaks (a click, a single hit) are limited, and a track whose peaks come
// often is lowered instead, so that ordinary music never pumps.
inline constexpr double LIMITED_SHARE = 0.01;

// The gain in dB that brings `measured` to `target_lufs`, lowered so that its
// frequent peaks stay at or under `ceiling_dbtp` (a quieter track rather than
// a limited one); without that figure, so that its true peak does. 0 for a
// silent or unmeasurable track: silence is not raised.
double gain_db(const Loudness& measured, double target_lufs = TARGET_LUFS,
               double ceiling_dbtp = CEILING_DBTP);

// Whether the track's rare peaks pass the ceiling at `gain` dB, so that the
// limiter must hold them; false leaves the track exactly at its gain.
bool needs_limiter(const Loudness& measured, double gain, double ceiling_dbtp = CEILING_DBTP);

// A gain in dB as a factor on the samples.
double to_factor(double db);

// An equal-power crossfade at `t` (0: the old track alone, 1: the new one
// alone; clamped to 0..1): the factors of the outgoing and incoming tracks,
// whose squares add up to one.
std::pair<double, double> crossfade(double t);

}  // namespace fendrel::player
