// The look-ahead true-peak limiter: a sound under the ceiling comes out as it
// went in, bit for bit, only later; rare clicks far over it come out under
// it as a loudness meter reads a true peak, with the sound away from them
// untouched.
#include "player/limiter.h"

#include "player/gain.h"

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace fendrel::player {
namespace {

constexpr int RATE = 48000;

std::vector<float> sine(std::size_t frames, double peak, double hertz = 997) {
  std::vector<float> s(frames * 2);
  for (std::size_t f = 0; f < frames; ++f) {
    const auto v =
        static_cast<float>(peak * std::sin(2 * std::numbers::pi * hertz * double(f) / RATE));
    s[f * 2] = v;
    s[f * 2 + 1] = v;
  }
  return s;
}

// What a loudness meter reads as the true peak, in dBTP.
double true_peak_dbtp(const std::vector<float>& s) {
  ebur128_state* meter = ebur128_init(2, RATE, EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_float(meter, s.data(), s.size() / 2);
  double peak = 0;
  for (unsigned c = 0; c < 2; ++c) {
    double p = 0;
    ebur128_true_peak(meter, c, &p);
    peak = std::max(peak, p);
  }
  ebur128_destroy(&meter);
  return 20 * std::log10(peak);
}

std::vector<float> limited(Limiter& limiter, const std::vector<float>& in, std::size_t block) {
  std::vector<float> out(in.size());
  for (std::size_t at = 0; at < in.size() / 2; at += block) {
    const std::size_t n = std::min(block, in.size() / 2 - at);
    limiter.process(in.data() + at * 2, out.data() + at * 2, n);
  }
  return out;
}

TEST(Limiter, UnderTheCeilingTheSoundComesOutBitForBitOnlyLater) {
  Limiter limiter(RATE, to_factor(CEILING_DBTP));
  // Loud, a hair under the ceiling between the samples too.
  const std::vector<float> in = sine(RATE, to_factor(-1.6));
  const std::vector<float> out = limited(limiter, in, 1000);
  const std::size_t d = limiter.delay();
  ASSERT_GT(d, 0u);
  for (std::size_t i = 0; i < d * 2; ++i) ASSERT_EQ(out[i], 0.f);
  EXPECT_EQ(std::memcmp(out.data() + d * 2, in.data(), (in.size() - d * 2) * sizeof(float)), 0);
  EXPECT_EQ(limiter.deepest_db(), 0.0);
}

TEST(Limiter, RareClicksAreHeldUnderTheCeilingAndTheRestIsLeftAlone) {
  const double ceiling = to_factor(CEILING_DBTP);
  Limiter limiter(RATE, ceiling);
  std::vector<float> in = sine(3 * RATE, to_factor(-12));
  // Two clicks, 26 dB over the ceiling, one of them across two blocks, and
  // a burst whose true peak lies between its samples.
  for (std::size_t at : {std::size_t{12000}, std::size_t{96255}}) {
    in[at * 2] = in[at * 2 + 1] = 19.f;
    in[at * 2 + 2] = in[at * 2 + 3] = -19.f;
  }
  for (std::size_t f = 120000; f < 120024; ++f) {
    const auto v = static_cast<float>(1.2 * std::sin(std::numbers::pi * (double(f) + 0.5) / 2));
    in[f * 2] = in[f * 2 + 1] = v;
  }
  for (std::size_t block : {std::size_t{1}, std::size_t{1024}}) {
    SCOPED_TRACE(block);
    limiter.reset();
    const std::vector<float> out = limited(limiter, in, block);
    EXPECT_LE(true_peak_dbtp(out), CEILING_DBTP);
    EXPECT_LT(limiter.deepest_db(), -25.0);
    // Away from the clicks (more than the look-ahead before, the release
    // after), the sound is the input's.
    const std::size_t d = limiter.delay();
    for (std::size_t f = 60000; f < 95000; ++f) ASSERT_EQ(out[(f + d) * 2], in[f * 2]) << f;
    for (std::size_t f = d; f < 11000; ++f) ASSERT_EQ(out[(f + d) * 2], in[f * 2]) << f;
  }
}

}  // namespace
}  // namespace fendrel::player
