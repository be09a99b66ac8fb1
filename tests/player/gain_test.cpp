// The gain to the target loudness, the true-peak ceiling, and the crossfade.
#include "player/gain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace fendrel::player {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

TEST(Gain, ToTheTargetUnderTheCeiling) {
  struct Case {
    Loudness measured;
    double target, gain;
  };
  const Case cases[] = {
      {{-23.0, -10.0}, -18.0, 5.0},   // raised to the target, peak -5 dBTP
      {{-10.0, 0.5}, -18.0, -8.0},    // a loud master comes down
      {{-30.0, -6.0}, -18.0, 5.0},    // would peak at +6: only as far as -1 dBTP
      {{-22.6, -1.2}, -18.0, 0.2},    // the ceiling wins by a hair
      {{-18.0, -0.5}, -18.0, -0.5},   // on target but over the ceiling: lowered
      {{-40.9, -30.0}, -18.0, 22.9},  // a quiet one, far from the ceiling
      {{-23.0, -10.0}, -14.0, 9.0},   // another target
      {{-INF, -INF}, -18.0, 0.0},     // silence is not raised
      {{std::nan(""), -3.0}, -18.0, 0.0},
      {{-20.0, -INF}, -18.0, 2.0},  // no peak measured: the loudness alone
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.measured.integrated_lufs << " LUFS, "
                                      << c.measured.true_peak_dbtp << " dBTP");
    EXPECT_NEAR(gain_db(c.measured, c.target), c.gain, 1e-9);
    if (std::isfinite(c.measured.true_peak_dbtp) && std::isfinite(c.measured.integrated_lufs)) {
      EXPECT_LE(c.measured.true_peak_dbtp + gain_db(c.measured, c.target), CEILING_DBTP + 1e-9);
    }
  }
}

// With the true peak that all but the loudest 1 % of a track stays under:
// rare peaks are left to the limiter, frequent ones still lower the gain.
TEST(Gain, RarePeaksAreLimitedFrequentOnesLowerTheGain) {
  struct Case {
    Loudness measured;
    double gain;
    bool limited;
  };
  const Case cases[] = {
      {{-32.4, 1.8, -16.0}, 14.4, true},    // a quiet track with rare clicks: the target
      {{-25.0, -1.0, -3.0}, 2.0, true},     // peaks that come often: lowered, the rest limited
      {{-23.0, -10.0, -12.0}, 5.0, false},  // nothing near the ceiling
      {{-30.0, -6.0, -6.0}, 5.0, false},    // its peaks are frequent: lowered, never limited
      {{-INF, -INF, -INF}, 0.0, false},     // silence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.measured.integrated_lufs << " LUFS, " << c.measured.true_peak_dbtp
                 << " dBTP, frequent " << c.measured.frequent_peak_dbtp);
    const double gain = gain_db(c.measured);
    EXPECT_NEAR(gain, c.gain, 1e-9);
    EXPECT_EQ(needs_limiter(c.measured, gain), c.limited);
  }
}

TEST(Gain, FactorsAndTheEqualPowerCurve) {
  EXPECT_DOUBLE_EQ(to_factor(0), 1.0);
  EXPECT_NEAR(to_factor(-6.0206), 0.5, 1e-4);
  EXPECT_NEAR(to_factor(20), 10.0, 1e-12);

  EXPECT_EQ(crossfade(0), std::make_pair(1.0, 0.0));
  EXPECT_EQ(crossfade(1), std::make_pair(0.0, 1.0));  // the old track silent at the end
  for (double t = 0; t <= 1.0; t += 0.05) {
    const auto [out, in] = crossfade(t);
    EXPECT_NEAR(out * out + in * in, 1.0, 1e-12) << t;  // the power stays even
  }
  // Halfway, each at -3 dB.
  EXPECT_NEAR(20 * std::log10(crossfade(0.5).first), -3.0103, 1e-3);
  // Outside 0..1, and not a number: held at the ends.
  EXPECT_EQ(crossfade(-2), crossfade(0));
  EXPECT_EQ(crossfade(7), crossfade(1));
  EXPECT_EQ(crossfade(std::nan("")), crossfade(0));
}

}  // namespace
}  // namespace fendrel::player
