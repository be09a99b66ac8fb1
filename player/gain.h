// The arithmetic of one even loudness: the gain that brings a track's
// measured loudness (EBU R128) to the target, never past the true-peak
// ceiling, and the equal-power curve of a crossfade. No I/O, no state.
#pragma once

#include <utility>

namespace fendrel::player {

// ReplayGain 2.0's reference loudness, and the ceiling no sample may pass.
inline constexpr double TARGET_LUFS = -18.0;
inline constexpr double CEILING_DBTP = -1.0;

// What a track's measurement found: its integrated loudness (LUFS) and its
// true peak (dBTP). Either is minus infinity for a silent track.
struct Loudness {
  double integrated_lufs = 0;
  double true_peak_dbtp = 0;
};

// The gain in dB that brings `measured` to `target_lufs`, lowered so that the
// true peak stays at or under `ceiling_dbtp` (a quieter track rather than a
// clipped one). 0 for a silent or unmeasurable track: silence is not raised.
double gain_db(const Loudness& measured, double target_lufs = TARGET_LUFS,
               double ceiling_dbtp = CEILING_DBTP);

// A gain in dB as a factor on the samples.
double to_factor(double db);

// An equal-power crossfade at `t` (0: the old track alone, 1: the new one
// alone; clamped to 0..1): the factors of the outgoing and incoming tracks,
// whose squares add up to one.
std::pair<double, double> crossfade(double t);

}  // namespace fendrel::player
