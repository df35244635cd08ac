/*
 * Generates deterministic market data and drives evaluators through it so the tests can compare
 * their outputs. random_walk fills each Step with a candle and every auxiliary feed. full_context
 * stores the addresses of the step's candle, derivatives, book and cross-section, so the Step must
 * outlive the context. run_steps, run_blocks, replay and state_after each advance the evaluator
 * they are given, which keeps its state between calls. same_bits, same and first_difference then
 * compare results bit for bit.
 */
#include "tests/cpp/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "ostrel-core/registry.h"

namespace ostrel::testing {

std::vector<Step> random_walk(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Step> out(n);
  double price = 100.0, ref = 50.0;
  for (std::size_t i = 0; i < n; ++i) {
    Step& s = out[i];
    const double open = price;
    // The close is a log-normal move with 1% sigma on the open, floored at 1. Widening the open
    // and close by up to 0.5% keeps low below and high above both, so every candle is valid.
    price = std::max(1.0, price * std::exp(0.01 * z(rng)));
    const double close = price;
    const double high = std::max(open, close) * (1.0 + 0.005 * u(rng));
    const double low = std::min(open, close) * (1.0 - 0.005 * u(rng));
    // Timestamps are one minute apart from a fixed start, so they increase strictly.
    const auto ts =
        static_cast<std::int64_t>(1700000000000LL + 60000LL * static_cast<long long>(i));
    s.candle = {ts, open, high, low, close, 1000.0 + 500.0 * u(rng)};
    // The reference carries half of the candle's log return plus its own noise, floored at 1 like
    // the price.
    ref = std::max(1.0, ref * std::exp(0.008 * z(rng) + 0.5 * (std::log(close) - std::log(open))));
    s.reference = ref;
    s.deriv = {0.0001 * z(rng),
               close * (1 + 0.0002 * z(rng)),
               close,
               close * (1.001 + 0.001 * u(rng)),
               1e6 * (1 + 0.1 * u(rng)),
               500 + 100 * u(rng),
               500 + 100 * u(rng),
               300 * u(rng),
               300 * u(rng),
               10 * u(rng),
               10 * u(rng),
               ts};
    // Five levels per side, one tick apart. A close of 100 gives a tick of 0.01, bids 99.99, 99.98
    // and so on, and asks 100.01, 100.02 and so on.
    const double mid = close, tick = close * 1e-4;
    for (int k = 0; k < 5; ++k) {
      s.book.bids.push_back({mid - tick * (k + 1), 1 + 10 * u(rng)});
      s.book.asks.push_back({mid + tick * (k + 1), 1 + 10 * u(rng)});
    }
    // Since u is below 1, this gives 0 to 5 trades. Their ts + k stamps differ within a step.
    const int ntr = static_cast<int>(u(rng) * 6);
    for (int k = 0; k < ntr; ++k)
      s.trades.push_back({mid + tick * (u(rng) * 2 - 1), 0.1 + u(rng),
                          u(rng) < 0.5 ? Side::Buy : Side::Sell, ts + k});
    for (int k = 0; k < 20; ++k)
      s.section.members.push_back({z(rng), 100 + 100 * u(rng), u(rng) < 0.1, u(rng) < 0.1});
    s.section.timestamp = ts;
  }
  return out;
}

std::vector<double> tie_walk(std::size_t n, std::uint64_t seed, int step) {
  std::vector<double> walk;
  std::mt19937_64 rng(seed);
  // The bounds are inclusive and every step is an integer, so each value of the walk is exact in a
  // double.
  std::uniform_int_distribution<int> d(-step, step);
  double x = 0;
  for (std::size_t i = 0; i < n; ++i) walk.push_back(x += d(rng));
  return walk;
}

StepContext full_context(const Step& s) {
  StepContext c;
  c.reference = s.reference;
  c.derivatives = &s.deriv;
  c.candle = &s.candle;
  c.trades = s.trades;
  c.book = &s.book;
  c.cross_section = &s.section;
  return c;
}

bool same_bits(double a, double b) {
  // memcmp tells +0 from -0, while NaNs of any payload count as equal.
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

bool same(const Output& a, const Output& b) {
  if (a.value.has_value() != b.value.has_value()) return false;
  // When both values are absent, the extras are not compared.
  if (!a.value) return true;
  if (!same_bits(*a.value, *b.value) || a.extras.size() != b.extras.size()) return false;
  for (std::size_t i = 0; i < a.extras.size(); ++i)
    if (!same_bits(a.extras[i], b.extras[i])) return false;
  return true;
}

std::vector<double> run_steps(Evaluator& ev, std::span<const StepContext> ctx) {
  std::vector<double> out;
  out.reserve(ctx.size());
  for (const auto& c : ctx) out.push_back(value_or_nan(ev.update(c)));
  return out;
}

std::vector<double> run_blocks(Evaluator& ev, std::span<const StepContext> ctx,
                               std::span<const std::size_t> lengths, bool mixed) {
  std::vector<double> out(ctx.size());
  BlockColumns columns;
  // k cycles through lengths. Each run is capped by kMax and by what remains: with 10 contexts and
  // lengths {3, 17}, the runs are 3 and then 7.
  for (std::size_t at = 0, k = 0; at < ctx.size(); ++k) {
    const std::size_t len =
        std::min({lengths[k % lengths.size()], BlockColumns::kMax, ctx.size() - at});
    if (mixed && k % 2 == 1) {
      for (std::size_t j = at; j < at + len; ++j) out[j] = value_or_nan(ev.update(ctx[j]));
    } else {
      // Passing null with 0 asks for no extras. The same BlockColumns is refilled for each run.
      ev.update_block(columns.fill(ctx.subspan(at, len)), out.data() + at, nullptr, 0);
    }
    at += len;
  }
  return out;
}

std::size_t first_difference(const std::vector<double>& a, const std::vector<double>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (!same_bits(a[i], b[i])) return i;
  // When one vector is a prefix of the other, the result is the shorter length: sizes 3 and 5 give
  // 3.
  return a.size() == b.size() ? kNoDifference : std::min(a.size(), b.size());
}

Output step(Evaluator& ev, const StepContext& ctx) {
  Output o;
  o.value = ev.update(ctx);
  if (o.value) {
    auto x = ev.extras();
    o.extras.assign(x.begin(), x.end());
  }
  return o;
}

std::vector<Output> replay(Evaluator& ev, const std::vector<Step>& steps) {
  std::vector<Output> out;
  out.reserve(steps.size());
  for (const auto& s : steps) out.push_back(step(ev, full_context(s)));
  return out;
}

std::vector<std::uint8_t> state_after(Evaluator& ev, std::span<const Candle> cs) {
  for (const Candle& c : cs) {
    StepContext ctx;
    // Only the candle feed is set, and every other feed is absent.
    ctx.candle = &c;
    (void)ev.update(ctx);
  }
  std::vector<std::uint8_t> out;
  // On failure the test is marked failed but goes on, and whatever out holds is returned.
  EXPECT_TRUE(ev.save_state(out)) << "cannot save its state";
  return out;
}

EvaluatorPtr build(std::string_view name, const std::vector<double>& params) {
  auto r = Registry::instance().build(name, params);
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().display());
  // Callers must check for null, because a failed build only records a nonfatal failure.
  return r ? std::move(r).value() : nullptr;
}

std::string build_error(std::string_view name, const std::vector<double>& params) {
  auto r = Registry::instance().build(name, params);
  return r ? std::string() : r.error().display();
}

}  // namespace ostrel::testing
