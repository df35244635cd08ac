// One bad step never leaves a feature wrong for good. Every registered name, with its example
// parameters, is fed a random walk with one disturbance (a print 1e12 or 1e17 times the level, a
// run of zero prices, or a NaN close) and then normal steps enough to clear its memory and its
// warm-up twice. A finite-memory member must then agree with a fresh evaluator fed only the
// steps after the disturbance cleared; an unbounded one must stay finite, and its distance to a
// fresh evaluator started after the disturbance must not grow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel-core/registry.h"
#include "tests/cpp/test_support.h"

namespace ostrel {
namespace {

using testing::Output;
using testing::Step;

enum class Bad { Spike12, Spike17, Zeros, NaNClose };

struct Disturbance {
  const char* id;
  Bad kind;
};

constexpr Disturbance kDisturbances[] = {
    {"spike_1e12", Bad::Spike12},
    {"spike_1e17", Bad::Spike17},
    {"zeros", Bad::Zeros},
    {"nan_close", Bad::NaNClose},
};

// Every price of the step times f, so the candle stays consistent (high >= open, close >= low),
// and the feeds move with it.
Step scaled(Step s, double f) {
  Candle& c = s.candle;
  c.open *= f;
  c.high *= f;
  c.low *= f;
  c.close *= f;
  s.reference *= f;
  s.deriv.mark_price *= f;
  s.deriv.index_price *= f;
  s.deriv.futures_price *= f;
  for (auto& l : s.book.bids) l.price *= f;
  for (auto& l : s.book.asks) l.price *= f;
  for (auto& t : s.trades) t.price *= f;
  for (auto& m : s.section.members) m.change *= f;
  return s;
}

// The walk with the disturbance written over steps [at, at + length); returns the length.
std::size_t disturb(std::vector<Step>& steps, std::size_t at, Bad kind) {
  switch (kind) {
    case Bad::Spike12:
      steps[at] = scaled(steps[at], 1e12);
      return 1;
    case Bad::Spike17:
      steps[at] = scaled(steps[at], 1e17);
      return 1;
    case Bad::Zeros:
      for (std::size_t i = at; i < at + 5; ++i) steps[i] = scaled(steps[i], 0.0);
      return 5;
    case Bad::NaNClose:
      steps[at].candle.close = std::numeric_limits<double>::quiet_NaN();
      return 1;
  }
  return 0;
}

// Steps after the disturbance for a member of unbounded memory.
constexpr std::size_t kLongTail = 3000;

// Members whose declared memory is not checked here, each with the reason.
const std::map<std::string_view, const char*> kExempt = {};

// Unbounded members whose distance to a fresh evaluator need not halve over the tail, each with
// the reason; they are still checked to stay finite.
const std::map<std::string_view, const char*> kKeepsTotals = {
    {"AdVolumeLine", "a running total since the first step keeps what each step added"},
    {"Adl", "a running total since the first step keeps what each step added"},
    {"AdvanceDecline", "a running total since the first step keeps what each step added"},
    {"AtrRatchet",
     "the stop moves toward the price by a fraction of the ATR per step, so a stop set by a huge "
     "print comes back only at that pace"},
    {"CumulativeVolumeDelta", "a running total since the first step keeps what each step added"},
    {"CumulativeVolumeIndex", "a running total since the first step keeps what each step added"},
    {"InitialBalance", "holds the session's first range until the next session"},
    {"McClellanSummationIndex", "a running total since the first step keeps what each step added"},
    {"NakedPoc", "a level stays until the price trades through it"},
    {"Nvi", "a running product since the first step keeps each step's factor"},
    {"Obv", "a running total since the first step keeps what each step added"},
    {"OpeningRange", "holds the session's first range until the next session"},
    {"Pvi", "a running product since the first step keeps each step's factor"},
    {"RecoveryFactor", "keeps the largest drawdown since creation"},
    {"TdDWave", "the wave count keeps its state until the wave pattern restarts"},
    {"TradeVolumeIndex", "a running total since the first step keeps what each step added"},
    {"UniversalOscillator",
     "its gain control decays by 0.991 a step: forgetting a 1e17 print takes over 4000 steps"},
    {"VolumePriceTrend", "a running total since the first step keeps what each step added"},
    {"Wad", "a running total since the first step keeps what each step added"},
    {"YoyoExit", "the stop keeps its state until the price crosses it"},
};

// Distance of two outputs (value and every extra), relative (to the larger magnitude) or
// absolute; infinite when only one side has a value, or a non-finite number where the other has
// a finite one.
double distance(const Output& a, const Output& b, bool relative) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (a.value.has_value() != b.value.has_value()) return kInf;
  if (!a.value) return 0.0;
  auto one = [relative](double x, double y) {
    if (std::isnan(x) && std::isnan(y)) return 0.0;
    if (x == y) return 0.0;
    if (!std::isfinite(x) || !std::isfinite(y)) return kInf;
    const double d = std::fabs(x - y);
    return relative ? d / std::max(std::fabs(x), std::fabs(y)) : d;
  };
  double d = one(*a.value, *b.value);
  if (a.extras.size() != b.extras.size()) return kInf;
  for (std::size_t k = 0; k < a.extras.size(); ++k) d = std::max(d, one(a.extras[k], b.extras[k]));
  return d;
}

double magnitude(const Output& o) {
  if (!o.value) return 0.0;
  double m = std::fabs(*o.value);
  for (double x : o.extras)
    if (std::isfinite(x)) m = std::max(m, std::fabs(x));
  return std::isfinite(m) ? m : 0.0;
}

std::string show(const Output& o) {
  if (!o.value) return "(none)";
  std::string s = std::to_string(*o.value);
  for (double x : o.extras) {
    s += ' ';
    s += std::to_string(x);
  }
  return s;
}

// Feeds steps [from, to) and returns the last output.
Output feed(Evaluator& ev, const std::vector<Step>& steps, std::size_t from, std::size_t to) {
  Output last;
  for (std::size_t i = from; i < to; ++i) last = testing::step(ev, testing::full_context(steps[i]));
  return last;
}

// Feeds steps [from, to) to both and returns the largest absolute distance of their outputs;
// `scale` keeps the largest magnitude seen.
double run_apart(Evaluator& a, Evaluator& b, const std::vector<Step>& steps, std::size_t from,
                 std::size_t to, double& scale) {
  double d = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    const StepContext ctx = testing::full_context(steps[i]);
    const Output x = testing::step(a, ctx), y = testing::step(b, ctx);
    d = std::max(d, distance(x, y, false));
    scale = std::max({scale, magnitude(x), magnitude(y)});
  }
  return d;
}

class SpikeRecovery : public ::testing::TestWithParam<const FamilyEntry*> {};

TEST_P(SpikeRecovery, BadStepLeavesNoTrace) {
  const FamilyEntry& e = *GetParam();
  if (auto it = kExempt.find(e.name); it != kExempt.end()) GTEST_SKIP() << it->second;
  auto probe = testing::build(e.name, {e.example.values().begin(), e.example.values().end()});
  ASSERT_TRUE(probe);
  const std::size_t warmup = probe->warmup_period();
  const Memory memory = probe->memory();
  // Long enough to clear the memory and the warm-up twice after the disturbance; an unbounded
  // memory gets a long tail, since a 1e17 print takes hundreds of steps of exponential decay to
  // fall to the price level.
  const std::size_t clear = (memory.finite() ? memory.steps : warmup) + warmup;
  const std::size_t at = warmup + 2;
  const std::size_t n = at + 5 + std::max(2 * clear + 8, memory.finite() ? 0 : kLongTail);
  for (const Disturbance& d : kDisturbances) {
    std::vector<Step> steps = testing::random_walk(n, 7);
    if (e.name == "TurnOfMonth")  // judges whole days: one candle per day
      for (std::size_t i = 0; i < n; ++i)
        steps[i].candle.ts = 1700000000000LL + 86400000LL * static_cast<std::int64_t>(i);
    const std::size_t after = at + disturb(steps, at, d.kind);
    auto hit = testing::build(e.name, {e.example.values().begin(), e.example.values().end()});
    ASSERT_TRUE(hit);
    if (memory.finite()) {
      const Output got = feed(*hit, steps, 0, n);
      auto fresh = testing::build(e.name, {e.example.values().begin(), e.example.values().end()});
      const Output want = feed(*fresh, steps, n - clear, n);
      EXPECT_LE(distance(got, want, true), 1e-9)
          << e.name << " " << d.id << ": " << show(got) << " vs fresh " << show(want);
    } else {
      // The fresh evaluator starts right after the disturbance. Once it is warm, every output of
      // the disturbed one stays finite where the fresh one's is, and (unless the member keeps a
      // total of all it has seen) their largest distance over the last quarter of the tail is
      // below that over the first quarter.
      auto fresh = testing::build(e.name, {e.example.values().begin(), e.example.values().end()});
      feed(*hit, steps, 0, after);
      const std::size_t warm = after + warmup, quarter = (n - warm) / 4;
      feed(*hit, steps, after, warm);
      feed(*fresh, steps, after, warm);
      double scale = 1.0;
      const double first = run_apart(*hit, *fresh, steps, warm, warm + quarter, scale);
      const double middle = run_apart(*hit, *fresh, steps, warm + quarter, n - quarter, scale);
      const double last = run_apart(*hit, *fresh, steps, n - quarter, n, scale);
      constexpr double kInf = std::numeric_limits<double>::infinity();
      EXPECT_TRUE(middle < kInf && last < kInf)
          << e.name << " " << d.id << ": an output is non-finite or missing where a fresh one's is";
      if (kKeepsTotals.count(e.name) == 0) {
        EXPECT_LE(last, 0.5 * first + 1e-9 * scale)
            << e.name << " " << d.id << ": distance to a fresh evaluator grew from " << first
            << " to " << last;
      }
    }
  }
}

// The declaration the test above relies on: a window as long as the warm-up by default, the
// type's own declaration otherwise.
TEST(MemoryDeclaration, WindowOrUnbounded) {
  struct Row {
    const char* name;
    std::vector<double> params;
    std::size_t steps;  // 0: unbounded
  };
  const Row rows[] = {
      {"Sma", {20}, 20},
      {"Wma", {10}, 10},
      {"Cmo", {14}, 15},
      {"Trima", {10}, 10},
      {"Ema", {20}, 0},
      {"Smma", {14}, 0},
      {"Obv", {}, 0},
      {"MacdIndicator", {12, 26, 9}, 0},
      {"Psar", {0.02, 0.02, 0.2}, 0},
  };
  for (const Row& r : rows) {
    auto ev = testing::build(r.name, r.params);
    ASSERT_TRUE(ev) << r.name;
    EXPECT_EQ(ev->memory().steps, r.steps) << r.name;
  }
}

std::vector<const FamilyEntry*> all_entries() {
  std::vector<const FamilyEntry*> v;
  for (const auto& e : Registry::instance().entries()) v.push_back(&e);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Registered, SpikeRecovery, ::testing::ValuesIn(all_entries()),
                         [](const auto& param_info) {
                           return std::string(param_info.param->name);
                         });

}  // namespace
}  // namespace ostrel
