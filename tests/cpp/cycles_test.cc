// Cycle and signal-processing members: the filter sections and the Hilbert core against plain
// recomputations over whole-history arrays, the windowed members against straightforward
// per-window formulas, hand-checked examples, and every construction error text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel-core/numeric/cycle_filters.h"
#include "ostrel-core/numeric/hilbert_cycle.h"
#include "ostrel-core/registry.h"

namespace ostrel {
namespace {

// Streaming cycle members are checked by rebuilding their output from scratch with plain loops and
// requiring the two to agree bit for bit. The run helper builds a member by name through the
// registry and feeds it one synthetic candle per close. The smoother function and the PlainHilbert
// struct re-derive the filter and Hilbert recurrences over whole-history arrays, and the tests
// step them in lockstep with the members. Members with windowed or heuristic output are instead
// checked against per-window sums, hand-worked values, range bounds and the exact text of each
// construction error.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPi = 6.283185307179586;
using Out = std::vector<std::optional<double>>;
constexpr std::nullopt_t kNone = std::nullopt;

// Seeded Gaussian random walk starting at 100, so each test sees the same series for the same seed
// and length.
std::vector<double> walk(std::size_t n, std::uint64_t seed = 11) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::vector<double> v;
  double p = 100;
  for (std::size_t i = 0; i < n; ++i) {
    // A cycle under the noise, so the Hilbert members see something to measure.
    p += z(rng) + 2.0 * std::sin(static_cast<double>(i) * kTwoPi / 17.0);
    v.push_back(p);
  }
  return v;
}

// Builds the member and reports the registry's error text if building fails, returning an empty
// vector in that case. Each close becomes a candle with c in all four price slots.
Out run(std::string_view name, std::vector<double> params, const std::vector<double>& closes,
        std::vector<std::vector<double>>* extras = nullptr) {
  auto ev = Registry::instance().build(name, params);
  EXPECT_TRUE(ev.has_value()) << name << ": " << (ev ? "" : ev.error().display());
  Out out;
  if (!ev) return out;
  for (double c : closes) {
    const Candle candle{0, c, c, c, c, 1};
    StepContext ctx;
    ctx.candle = &candle;
    out.push_back((*ev)->update(ctx));
    // Extras are gathered only on steps that produced a value, so extras index 0 is the first
    // valued step rather than step 0.
    if (extras && out.back()) {
      auto e = (*ev)->extras();
      extras->emplace_back(e.begin(), e.end());
    }
  }
  return out;
}

// Any two NaNs count as equal whatever their payload; otherwise the bit patterns must match, so
// 0.0 and -0.0 differ. That is why sums below start from -0.0, which stays -0.0 when every term is
// -0.0 and otherwise adds nothing.
bool same_bits(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Below the threshold it adds and then halves; above it, halving each operand first keeps the sum
// of two very large magnitudes from overflowing.
double mid(double a, double b) {
  return std::fabs(a) <= 8.988465674311579e307 && std::fabs(b) <= 8.988465674311579e307
             ? (a + b) * 0.5
             : a * 0.5 + b * 0.5;
}

// Two-pole smoother over a whole series, indices into full history arrays.
std::vector<double> smoother(const std::vector<double>& u, double p) {
  const double a = 4.442882938158366 / p, e = std::exp(-a);
  // c1 is chosen so that c1 + c2 + c3 = 1, so a constant input gives a constant output.
  const double c2 = 2 * e * std::cos(a), c3 = -(e * e), c1 = 1 - c2 - c3;
  std::vector<double> f(u.size());
  for (std::size_t t = 0; t < u.size(); ++t)
    f[t] = t < 2 ? u[t] : c1 * mid(u[t], u[t - 1]) + c2 * f[t - 1] + c3 * f[t - 2];
  return f;
}

// ------------------------------------------------------------------ sections

TEST(CycleSections, MatchWholeHistoryRecurrences) {
  const auto x = walk(300);
  // Periods 1 and 2 sit at the edge where the cosine terms are near ±1.
  for (std::size_t p : {1u, 2u, 3u, 10u, 48u}) {
    const double dp = static_cast<double>(p);
    numeric::TwoPoleSmoother ss(p);
    numeric::OnePoleHighpass hp1(p);
    numeric::TwoPoleHighpass hp2(p);
    numeric::Bandpass bp(p, 0.3);
    const auto f = smoother(x, dp);
    std::vector<double> h1(x.size()), h2(x.size()), b(x.size());
    const double w1 = kTwoPi / dp, a1 = (std::cos(w1) + std::sin(w1) - 1) / std::cos(w1);
    const double w2 = 4.442212012175967 / dp, a2 = (std::cos(w2) + std::sin(w2) - 1) / std::cos(w2);
    // |gamma| is at least 1 wherever the cosine is nonzero, so the square root below stays real.
    const double beta = std::cos(kTwoPi / dp), gamma = 1 / std::cos(12.566370614359172 * 0.3 / dp);
    const double ab = gamma - std::sqrt(gamma * gamma - 1);
    // Every member is pushed once per step in the same order as the reference. The first mismatch
    // stops the test and reports the filter, period and index.
    for (std::size_t t = 0; t < x.size(); ++t) {
      // Both high-pass references and the band-pass output are 0 until enough lags exist: one
      // close for the one-pole filter and two for the others.
      h1[t] = t == 0 ? 0 : (1 - a1 / 2) * (x[t] - x[t - 1]) + (1 - a1) * h1[t - 1];
      h2[t] = t < 2 ? 0
                    : ((1 - a2 / 2) * (1 - a2 / 2)) * (x[t] - 2 * x[t - 1] + x[t - 2]) +
                          2 * (1 - a2) * h2[t - 1] - ((1 - a2) * (1 - a2)) * h2[t - 2];
      b[t] = t < 2
                 ? 0
                 : 0.5 * (1 - ab) * (x[t] - x[t - 2]) + beta * (1 + ab) * b[t - 1] - ab * b[t - 2];
      // Bitwise equality means the member must repeat the reference's exact order of
      // floating-point operations, not merely come close to it.
      ASSERT_TRUE(same_bits(ss.push(x[t]), f[t])) << "smoother p=" << p << " @" << t;
      ASSERT_TRUE(same_bits(hp1.push(x[t]), h1[t])) << "one-pole p=" << p << " @" << t;
      ASSERT_TRUE(same_bits(hp2.push(x[t]), h2[t])) << "two-pole p=" << p << " @" << t;
      ASSERT_TRUE(same_bits(bp.push(x[t]), b[t])) << "band-pass p=" << p << " @" << t;
    }
  }
}

// The roofing constants the stochastic relies on, read back from impulse responses.
TEST(CycleSections, RoofingConstants) {
  numeric::OnePoleHighpass hp(48);
  // Impulse response: after a 0, pushing 1 gives (1 - alpha / 2) * 1 + 0, so 2 * (1 - output)
  // recovers alpha.
  hp.push(0);
  EXPECT_NEAR(2 * (1 - hp.push(1)), 0.1230235370072432, 1e-15);  // alpha
  numeric::TwoPoleSmoother ss(10);
  for (double u : {0.0, 0.0}) ss.push(u);
  // The two zeros pass straight through, so this third output is c1 times mid(1, 0), which is c1 /
  // 2.
  const double f3 = ss.push(1);  // c1 * mid(1, 0)
  const double c1 = 2 * f3;
  // The next output is c1 * mid(0, 1) + c2 * f3 + c3 * 0, which is c1 / 2 + c2 * f3, and solving
  // gives c2.
  const double c2 = (ss.push(0) - c1 * 0.5) / f3;
  EXPECT_NEAR(c1, 0.2531948016118099, 1e-15);
  EXPECT_NEAR(c2, 1.1580458998309644, 1e-14);
  // c3 follows from the unit-gain rule c1 + c2 + c3 = 1.
  EXPECT_NEAR(1 - c1 - c2, -0.4112407014427743, 1e-14);  // c3
}

// ------------------------------------------------------------------ Hilbert core

// The core's recurrences written over whole-history arrays (index t, lags as t - k).
struct PlainHilbert {
  // x is indexed by bar. smooth and det begin at bar 6, so their index trails x by 6. q1 and i1
  // begin once det holds 7 entries. The scalars carry the smoothed phasor and period from one push
  // to the next.
  std::vector<double> x, smooth, det, q1, i1, period, sp;
  double i2 = 0, q2 = 0, re = 0, im = 0, per = 0, sper = 0;
  // Taps at t, t - 2, t - 4 and t - 6, so the caller must ensure t >= 6.
  static double ht(const std::vector<double>& s, std::size_t t) {
    return 0.0962 * s[t] + 0.5769 * s[t - 2] - 0.5769 * s[t - 4] - 0.0962 * s[t - 6];
  }
  void push(double c) {
    x.push_back(c);
    const std::size_t t = x.size() - 1;
    // The first six closes are only stored, so per and sper stay 0 through bar 5.
    if (t < 6) return;
    // The gain uses the previous bar's period clamped to [6, 50]. With per = 0 it is 0.075 * 6 +
    // 0.54 = 0.99.
    const double adj = 0.075 * std::clamp(per, 6.0, 50.0) + 0.54;
    smooth.push_back((4 * x[t] + 3 * x[t - 1] + 2 * x[t - 2] + x[t - 3]) / 10);
    det.push_back(
        (0.0962 * smooth.back() + 0.5769 * x[t - 2] - 0.5769 * x[t - 4] - 0.0962 * x[t - 6]) * adj);
    const std::size_t d = det.size() - 1;
    // det reaches 7 entries at bar 12, where q1 and i1 start. i1 is det delayed by three entries.
    if (d >= 6) {
      q1.push_back(ht(det, d) * adj);
      i1.push_back(det[d - 3]);
    }
    // q1 reaches 7 entries at bar 18, which is why core.phasor() is expected from t >= 18.
    if (q1.size() >= 7) {
      const std::size_t k = q1.size() - 1;
      const double ji = ht(i1, k) * adj, jq = ht(q1, k) * adj;
      const double ni2 = 0.2 * (i1[k] - jq) + 0.8 * i2, nq2 = 0.2 * (q1[k] + ji) + 0.8 * q2;
      // re and im pair the new (ni2, nq2) with the previous (i2, q2), so i2 and q2 must be
      // overwritten only afterwards.
      re = 0.2 * (ni2 * i2 + nq2 * q2) + 0.8 * re;
      im = 0.2 * (ni2 * q2 - nq2 * i2) + 0.8 * im;
      i2 = ni2;
      q2 = nq2;
    }
    double p = per;
    // While re or im is within the threshold of zero, the previous period is reused. This is
    // always the case before bar 18, because both are still 0.
    if (std::fabs(re) > 2.220446049250313e-16 && std::fabs(im) > 2.220446049250313e-16)
      p = kTwoPi / std::atan2(im, re);
    // The raw period is limited to between 0.67 and 1.5 times the previous one, then to [6, 50].
    // On bar 6 with per = 0 this yields 6, then per = 1.2 and sper = 0.396.
    p = std::min(std::max(std::max(std::min(p, 1.5 * per), 0.67 * per), 6.0), 50.0);
    per = 0.2 * p + 0.8 * per;
    sper = 0.33 * per + 0.67 * sper;
  }
};

TEST(HilbertCore, MatchesWholeHistoryRecomputation) {
  const auto xs = walk(400);
  numeric::HilbertCycleCore core;
  PlainHilbert plain;
  for (std::size_t t = 0; t < xs.size(); ++t) {
    core.push(xs[t]);
    plain.push(xs[t]);
    // running and phasor must switch on exactly at bars 6 and 18, matching the reference's
    // start-up stages.
    ASSERT_EQ(core.running(), t >= 6);
    ASSERT_EQ(core.phasor(), t >= 18) << t;
    ASSERT_TRUE(same_bits(core.period(), plain.per)) << t;
    ASSERT_TRUE(same_bits(core.smooth_period(), plain.sper)) << t;
    // i1 and q1 are compared only once the phasor flag is set, even though the reference fills
    // them from bar 12.
    if (core.phasor()) {
      ASSERT_TRUE(same_bits(core.i1(), plain.i1.back())) << t;
      ASSERT_TRUE(same_bits(core.q1(), plain.q1.back())) << t;
    }
  }
  // The cycle under the noise is 17 bars long.
  EXPECT_GT(core.smooth_period(), 12);
  EXPECT_LT(core.smooth_period(), 22);
}

TEST(HilbertCore, DcPhaseMatchesDirectSum) {
  const auto xs = walk(200);
  numeric::HilbertCycleCore core;
  numeric::DcPhase dc;
  std::vector<double> smooth;  // newest last
  for (double x : xs) {
    core.push(x);
    if (!core.running()) continue;
    dc.push_smooth(core.smooth());
    smooth.push_back(core.smooth());
    const double sp = core.smooth_period();
    // The window holds at most 50 smoothed values. n is sp rounded half up, capped by the values
    // held, and at least 1. For example, sp = 17.4 gives floor(17.9) = 17.
    const auto held = static_cast<double>(std::min<std::size_t>(smooth.size(), 50));
    const auto n = static_cast<std::size_t>(std::max(1.0, std::min(std::floor(sp + 0.5), held)));
    // Signed-zero seeds keep an all-(-0.0) sum bitwise equal to the member's.
    double re = -0.0, im = -0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double s = smooth[smooth.size() - 1 - i];
      re += s * std::sin(kTwoPi * static_cast<double>(i) / static_cast<double>(n));
      im += s * std::cos(kTwoPi * static_cast<double>(i) / static_cast<double>(n));
    }
    // When |im| is at most 0.001, the phase is fixed at 0 or 180 by the sign of re instead of
    // dividing by a tiny im.
    double ph = std::fabs(im) > 0.001 ? std::atan(re / im) * 57.29577951308232 + 90
                                      : (re < 0 ? 0.0 : 180.0);
    ph += 360 / sp;
    if (im < 0) ph += 180;
    // The phase is kept at or below 315 by wrapping down one full turn.
    if (ph > 315) ph -= 360;
    // The window length the member reports must equal the n used for the direct sum.
    ASSERT_EQ(dc.dc_period(sp), n);
    ASSERT_TRUE(same_bits(dc.phase(sp), ph)) << smooth.size();
  }
}

// ------------------------------------------------------------------ members

TEST(CycleMembers, EdgeCases) {
  const std::vector<double> flat(80, 42.5);
  // Each want lists every step's output, with kNone where the member yields nothing. For example,
  // the trendline's second value is (8 + 8 + 8) / 4 = 6, and the centre of gravity of 1, 3 is 1.5
  // - 1.25 = 0.25.
  struct Case {
    const char* id;
    const char* name;
    std::vector<double> params;
    std::vector<double> closes;
    Out want;
  } cases[] = {
      {"super smoother passes the first two closes", "SuperSmoother", {10}, {5, 7}, {5.0, 7.0}},
      {"high-pass is 0 for the first two closes", "HighpassFilter", {48}, {5, 7}, {0.0, 0.0}},
      {"band-pass is 0 for the first two closes", "BandpassFilter", {20, 0.3}, {5, 7}, {0.0, 0.0}},
      {"decycler returns the first two closes", "Decycler", {60}, {5, 7}, {5.0, 7.0}},
      {"roofing starts at 0", "RoofingFilter", {10, 48}, {5}, {0.0}},
      {"non-finite close skipped", "SuperSmoother", {10}, {5, kNaN, 7}, {5.0, kNone, 7.0}},
      {"trendline seeds with missing closes as x",
       "InstantaneousTrendline",
       {20},
       {4, 8},
       {4.0, (8 + 2 * 4.0 + 8) / 4}},
      {"cybernetic cycle seeds with second differences",
       "CyberneticCycle",
       {20},
       {4, 8},
       {0.0, (8 - 2 * 4.0 + 8) / 4}},
      {"inverse fisher of 0 is 0", "InverseFisherTransform", {1}, {0, 50}, {0.0, 1.0}},
      {"centre of gravity of a flat window",
       "CenterOfGravity",
       {3},
       {2, 2, 2},
       {kNone, kNone, 0.0}},
      {"centre of gravity weighs the oldest most",
       "CenterOfGravity",
       {2},
       {1, 3},
       {kNone, 1.5 - (2 * 1.0 + 3) / 4}},
      {"fisher of a flat window", "FisherTransform", {3}, {2, 2, 2}, {kNone, kNone, 0.0}},
      {"universal oscillator needs two earlier closes",
       "UniversalOscillator",
       {20},
       {1, 2, 3},
       {kNone, kNone, 1.0}},
      {"even better sinewave needs three smoothed values",
       "EvenBetterSinewave",
       {40, 10},
       {1, 1, 1},
       {kNone, kNone, 0.0}},
  };
  for (const auto& c : cases) {
    const Out got = run(c.name, c.params, c.closes);
    ASSERT_EQ(got.size(), c.want.size()) << c.id;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Presence must match on every step before values are compared.
      ASSERT_EQ(got[i].has_value(), c.want[i].has_value()) << c.id << " @" << i;
      if (got[i]) {
        // Values here are hand-worked, so they are compared within a few ulps rather than bitwise.
        EXPECT_DOUBLE_EQ(*got[i], *c.want[i]) << c.id << " @" << i;
      }
    }
  }
  // A flat series drives the normalised oscillators to 0 once warm.
  for (const char* name :
       {"CenterOfGravity", "FisherTransform", "EhlersStochastic", "UniversalOscillator"}) {
    // Each of these members takes the single parameter 10, and 80 flat closes are enough for each
    // to give a value on the last step.
    const Out got = run(name, {10}, flat);
    ASSERT_TRUE(got.back().has_value()) << name;
    EXPECT_EQ(*got.back(), 0.0) << name;
  }
}

TEST(CycleMembers, FlexOscillatorsMatchWindowFormulas) {
  const auto xs = walk(200);
  for (std::size_t p : {1u, 2u, 7u, 20u}) {
    const double dp = static_cast<double>(p);
    const auto f = smoother(xs, dp);
    const Out reflex = run("Reflex", {dp}, xs), trend = run("Trendflex", {dp}, xs);
    double ms_r = 0, ms_t = 0;
    for (std::size_t t = 0; t < xs.size(); ++t) {
      // No output exists for the first p closes, because the sums below reach back to f[t - p].
      if (t < p) {
        ASSERT_FALSE(reflex[t] || trend[t]) << t;
        continue;
      }
      double sr = -0.0, st = -0.0;
      for (std::size_t i = 1; i <= p; ++i) {
        // Reflex measures each lag's distance from the straight line between f[t] and f[t - p].
        // Trendflex measures it from f[t] alone.
        sr += f[t] + static_cast<double>(i) * (f[t - p] - f[t]) / dp - f[t - i];
        st += f[t] - f[t - i];
      }
      // The sums are multiplied by 1 / dp rather than divided by dp, because the bitwise check
      // follows that exact operation.
      sr = (1 / dp) * sr;
      st = (1 / dp) * st;
      // The mean square starts at 0, so on the first valued bar ms = 0.04 * sr^2 and the output is
      // sr / (0.2 * |sr|), which is ±5 (or 0 when sr is 0).
      ms_r = 0.04 * (sr * sr) + 0.96 * ms_r;
      ms_t = 0.04 * (st * st) + 0.96 * ms_t;
      ASSERT_TRUE(same_bits(*reflex[t], ms_r > 0 ? sr / std::sqrt(ms_r) : 0.0)) << p << " @" << t;
      ASSERT_TRUE(same_bits(*trend[t], ms_t > 0 ? st / std::sqrt(ms_t) : 0.0)) << p << " @" << t;
    }
  }
}

TEST(CycleMembers, AdaptiveLaguerreMatchesSortedRescaledMedian) {
  auto xs = walk(150);
  // Every ninth close repeats its predecessor, so some differences are zero and flat windows,
  // where hi equals lo, really occur.
  for (std::size_t i = 0; i < xs.size(); i += 9) xs[i] = xs[i > 0 ? i - 1 : 0];  // zero moves
  for (std::size_t p : {1u, 2u, 5u, 12u}) {
    const Out got = run("AdaptiveLaguerreFilter", {static_cast<double>(p)}, xs);
    std::vector<double> d;
    double l0 = 0, l1 = 0, l2 = 0, l3 = 0;
    for (std::size_t t = 0; t < xs.size(); ++t) {
      d.push_back(t == 0 ? 0.0 : std::fabs(xs[t] - xs[t - 1]));
      // The window is the last p absolute differences, or all of them while fewer than p exist.
      // The first difference is taken as 0.
      const std::size_t from = d.size() > p ? d.size() - p : 0;
      std::vector<double> w(d.begin() + static_cast<std::ptrdiff_t>(from), d.end());
      const double lo = *std::min_element(w.begin(), w.end());
      const double hi = *std::max_element(w.begin(), w.end());
      double g = 0;
      // A flat window gives g = 0. With p = 1 every window is flat, so the four stages simply
      // shift the last four closes and the output is their 1-2-2-1 weighted mean.
      if (hi - lo > 0) {
        for (double& v : w) v = (v - lo) / (hi - lo);
        std::sort(w.begin(), w.end());
        const std::size_t n = w.size();
        // The median of the rescaled window takes the middle element for odd n, or the mid of the
        // two middle elements for even n.
        g = n % 2 ? w[n / 2] : mid(w[n / 2 - 1], w[n / 2]);
      }
      const double n0 = (1 - g) * xs[t] + g * l0, n1 = -g * n0 + l0 + g * l1;
      const double n2 = -g * n1 + l1 + g * l2, n3 = -g * n2 + l2 + g * l3;
      l0 = n0, l1 = n1, l2 = n2, l3 = n3;
      // Output starts once p closes have arrived.
      ASSERT_EQ(got[t].has_value(), t + 1 >= p) << t;
      if (got[t]) {
        ASSERT_TRUE(same_bits(*got[t], (l0 + 2 * l1 + 2 * l2 + l3) / 6)) << p << " @" << t;
      }
    }
  }
}

// The periodogram over a plain whole-history roofing and on-the-fly trigonometry.
TEST(CycleMembers, PeriodogramMatchesDirectEvaluation) {
  const auto xs = walk(260);
  const std::size_t lmin = 8, lmax = 30;
  const Out got = run("AutocorrelationPeriodogram", {8, 30}, xs);
  numeric::Roofing roof(10, lmax);
  std::vector<double> f;
  std::vector<double> r(lmax + 1, 0.0);
  double maxpwr = 0;
  for (std::size_t t = 0; t < xs.size(); ++t) {
    f.push_back(roof.push(xs[t]));
    // Lag 30 plus three points requires 33 roofed values, so the first output is at t = 32.
    if (f.size() < lmax + 3) {
      ASSERT_FALSE(got[t]) << t;
      continue;
    }
    // back(k) is the roofed value k bars ago.
    auto back = [&](std::size_t k) { return f[f.size() - 1 - k]; };
    std::vector<double> corr(lmax + 1, 0.0);
    for (std::size_t lag = 0; lag <= lmax; ++lag) {
      double sx = -0.0, sy = -0.0, sxx = -0.0, syy = -0.0, sxy = -0.0;
      // This is a three-point Pearson correlation between the newest three values and the three
      // that lie lag bars earlier, summed oldest first. A zero denominator, as for flat data,
      // gives 0.
      for (int j = 2; j >= 0; --j) {
        const double a = back(static_cast<std::size_t>(j)),
                     b = back(lag + static_cast<std::size_t>(j));
        sx += a, sy += b, sxx += a * a, syy += b * b, sxy += a * b;
      }
      const double den = (3 * sxx - sx * sx) * (3 * syy - sy * sy);
      corr[lag] = den > 0 ? (3 * sxy - sx * sy) / std::sqrt(den) : 0.0;
    }
    // The peak power decays by 0.995 each bar before this bar's powers can raise it.
    maxpwr *= 0.995;
    for (std::size_t p = lmin; p <= lmax; ++p) {
      double c = -0.0, s = -0.0;
      // Lags 0 to 2 are left out of the transform.
      for (std::size_t n = 3; n <= lmax; ++n) {
        c += corr[n] * std::cos(kTwoPi * static_cast<double>(n) / static_cast<double>(p));
        s += corr[n] * std::sin(kTwoPi * static_cast<double>(n) / static_cast<double>(p));
      }
      r[p] = 0.2 * (c * c + s * s) + 0.8 * r[p];
      maxpwr = std::max(maxpwr, r[p]);
    }
    double num = -0.0, den = -0.0;
    // Only periods whose power is at least half the peak contribute, each weighted by its
    // normalised power.
    for (std::size_t p = lmin; p <= lmax; ++p)
      if (r[p] / maxpwr >= 0.5)
        num += static_cast<double>(p) * (r[p] / maxpwr), den += r[p] / maxpwr;
    // The weighted mean period is clamped to the requested [8, 30].
    const double want = std::clamp(num / den, 8.0, 30.0);
    ASSERT_TRUE(got[t].has_value()) << t;
    ASSERT_TRUE(same_bits(*got[t], want)) << t;
  }
}

TEST(CycleMembers, HilbertMembersStayInRange) {
  auto xs = walk(600, 5);
  // A huge spike mid-series checks that the bounds below still hold after it.
  xs[300] *= 1e12;  // a spike mid-series
  const Out cycle = run("AdaptiveCycle", {}, xs);
  const Out dom = run("HilbertDominantCycle", {}, xs);
  const Out mode = run("HtTrendMode", {}, xs);
  const Out sine = run("SineWave", {}, xs);
  std::vector<std::vector<double>> ph_extras;
  const Out phasor = run("HtPhasor", {}, xs, &ph_extras);
  for (std::size_t t = 0; t < xs.size(); ++t) {
    // AdaptiveCycle values start at bar 49, and HtPhasor values start at bar 18 with the phasor
    // core.
    ASSERT_EQ(cycle[t].has_value(), t >= 49);
    ASSERT_EQ(phasor[t].has_value(), t >= 18);
    // The other members are read only on bars where AdaptiveCycle has a value.
    if (!cycle[t]) continue;
    EXPECT_GE(*cycle[t], 3.0);
    EXPECT_LE(*cycle[t], 25.0);
    EXPECT_EQ(*cycle[t], std::round(*cycle[t]));
    EXPECT_GE(*dom[t], 0.0);
    EXPECT_LE(*dom[t], 50.0);
    EXPECT_TRUE(*mode[t] == 0.0 || *mode[t] == 1.0);
    EXPECT_LE(std::fabs(*sine[t]), 1.0);
  }
  ASSERT_FALSE(ph_extras.empty());
  // The first extras entry belongs to step 18, the first valued step, and its first element must
  // equal that step's value.
  EXPECT_EQ(ph_extras[0][0], *phasor[18]);  // inphase is the value
}

// A pure 20-bar cycle: both cycle estimators find its length, and with a swing far below 1.5 %
// of the price the trend/cycle mode stays in cycle mode.
TEST(CycleMembers, PureCycleIsMeasured) {
  std::vector<double> xs;
  for (int i = 0; i < 400; ++i) xs.push_back(100.0 + 0.5 * std::sin(kTwoPi * i / 20.0));
  const Out dom = run("HilbertDominantCycle", {}, xs);
  const Out half = run("AdaptiveCycle", {}, xs);
  const Out acp = run("AutocorrelationPeriodogram", {8, 48}, xs);
  const Out mode = run("HtTrendMode", {}, xs);
  // From bar 150 onward, start-up effects are expected to have settled.
  for (std::size_t t = 150; t < xs.size(); ++t) {
    EXPECT_NEAR(*dom[t], 20.0, 0.5) << t;
    // AdaptiveCycle reports exactly 10, half of the 20-bar cycle.
    EXPECT_EQ(*half[t], 10.0) << t;
    EXPECT_NEAR(*acp[t], 20.5, 1.0) << t;
    EXPECT_EQ(*mode[t], 0.0) << t;
  }
}

// A steady climb keeps the smoothed price far above its trendline: trend mode throughout.
TEST(CycleMembers, TrendModeOnASteepTrend) {
  std::vector<double> xs;
  for (int i = 0; i < 120; ++i) xs.push_back(100.0 * std::pow(1.05, i));
  const Out mode = run("HtTrendMode", {}, xs);
  // Values are read from bar 49 onward.
  for (std::size_t t = 49; t < xs.size(); ++t) EXPECT_EQ(*mode[t], 1.0) << t;
}

TEST(CycleMembers, ConstructionErrors) {
  const std::string big = "period exceeds the maximum supported window length (see MAX_PERIOD)";
  // One more than 16777216, the largest period the table below accepts.
  const double over = 16777217;
  struct Case {
    const char* name;
    std::vector<double> params;
    // The table shows that a tiny positive period such as 1e-300 is rejected as not greater than
    // zero, while a huge second period for RoofingFilter or EvenBetterSinewave still builds.
    std::string want;  // empty: builds
  } cases[] = {
      {"SuperSmoother", {over}, "invalid period: " + big},
      {"SuperSmoother", {1e-300}, "period must be greater than zero"},
      {"SuperSmoother", {16777216}, ""},
      {"RoofingFilter", {48, 48}, "invalid period: lp_period must be strictly less than hp_period"},
      {"RoofingFilter", {10, 1e300}, ""},
      {"RoofingFilter", {10, 1e-300}, "period must be greater than zero"},
      {"BandpassFilter", {20, 1}, "invalid parameter: bandpass bandwidth must be in (0, 1)"},
      {"BandpassFilter", {20, 0}, "invalid parameter: bandpass bandwidth must be in (0, 1)"},
      {"BandpassFilter", {over, 2}, "invalid period: " + big},
      {"DecyclerOscillator",
       {60, 30},
       "invalid period: fast period must be strictly less than slow period"},
      {"DecyclerOscillator",
       {30, 30},
       "invalid period: fast period must be strictly less than slow period"},
      {"DecyclerOscillator", {1e-300, 30}, "period must be greater than zero"},
      {"InverseFisherTransform", {0}, "invalid period: scale must be a positive finite number"},
      {"InverseFisherTransform", {-1}, "invalid period: scale must be a positive finite number"},
      {"AutocorrelationPeriodogram",
       {3, 48},
       "invalid period: autocorrelation periodogram needs AvgLength < min_period < max_period"},
      {"AutocorrelationPeriodogram",
       {48, 48},
       "invalid period: autocorrelation periodogram needs AvgLength < min_period < max_period"},
      {"AutocorrelationPeriodogram",
       {8, 10},
       "invalid period: lp_period must be strictly less than hp_period"},
      {"AutocorrelationPeriodogram", {8, 11}, ""},
      {"AutocorrelationPeriodogram", {8, 1024}, ""},
      {"AutocorrelationPeriodogram",
       {8, 1025},
       "invalid period: autocorrelation periodogram needs max_period <= 1024"},
      {"EmpiricalModeDecomposition", {20, 0}, "invalid period: fraction must be in (0, 1]"},
      {"EmpiricalModeDecomposition", {20, 1.5}, "invalid period: fraction must be in (0, 1]"},
      {"EmpiricalModeDecomposition", {20, 1}, ""},
      {"EmpiricalModeDecomposition", {over, 0.5}, "invalid period: " + big},
      {"EvenBetterSinewave", {1e300, 10}, ""},
      {"EvenBetterSinewave", {40, over}, "invalid period: " + big},
      {"Reflex", {over}, "invalid period: " + big},
      {"AdaptiveLaguerreFilter", {1e-300}, "period must be greater than zero"},
  };
  for (const auto& c : cases) {
    auto r = Registry::instance().build(c.name, c.params);
    // A successful build maps to the empty string, so it can be compared against an empty want.
    const std::string got = r ? "" : r.error().display();
    // Every error text is expected to start with this prefix naming the indicator.
    const std::string prefix = "invalid parameters for indicator " + std::string(c.name) + ": ";
    EXPECT_EQ(got, c.want.empty() ? "" : prefix + c.want)
        << c.name << " " << ::testing::PrintToString(c.params);
  }
}

// The decomposition's window is the nearest integer to fraction x period, halves away from zero.
TEST(CycleMembers, DecompositionWindowLength) {
  const auto xs = walk(40);
  // Entries are (period, fraction, expected window). 20 * 0.5 gives 10, and 5 * 0.5 = 2.5 rounds
  // to 3. 3 * 0.1 = 0.3 still expects 1, so the window never falls below one bar.
  for (auto [p, frac, m] :
       {std::tuple{20.0, 0.5, 10u}, {5.0, 0.5, 3u}, {3.0, 0.1, 1u}, {1.0, 1.0, 1u}}) {
    const Out got = run("EmpiricalModeDecomposition", {p, frac}, xs);
    // Output is present from the step where m closes have arrived.
    for (std::size_t t = 0; t < got.size(); ++t)
      ASSERT_EQ(got[t].has_value(), t + 1 >= m) << p << " " << frac << " @" << t;
  }
}

}  // namespace
}  // namespace ostrel
