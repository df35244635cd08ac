// Order-book, trade-flow and breadth members: hand-checked values, construction errors, and each
// windowed member against a plain recomputation over random and adversarial trade streams.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ostrel-core/numeric/rolling_comoments.h"
#include "ostrel-core/registry.h"

namespace ostrel {
namespace {

// Infinite trade size, fed to Vpin to check that an unbounded print still gives a bounded value
// and returns promptly.
constexpr double kInf = std::numeric_limits<double>::infinity();
using Opt = std::optional<double>;

// Builds through the registry and records a non-fatal failure with the registry's error text when
// that fails. It then returns nullptr, so callers either ASSERT on the pointer or rely on the
// earlier failure being reported.
EvaluatorPtr build(const char* name, std::vector<double> params) {
  auto r = Registry::instance().build(name, params);
  EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().display());
  return r ? std::move(r).value() : nullptr;
}

// An empty string means the build succeeded, which lets the construction table use "" for
// parameter sets that must be accepted.
std::string build_error(const char* name, std::vector<double> params) {
  auto r = Registry::instance().build(name, params);
  return r ? "" : r.error().display();
}

// One step's feeds; absent book or cross-section when unset.
struct Feed {
  // Unset means the context gets a null book pointer, which book members answer with no value.
  std::optional<OrderBook> book;
  std::vector<TradePrint> trades;
  // Defaults to 100 so that steps without a book still have a positive close to fall back on;
  // tests set it to 0 to make the mid unusable.
  double close = 100;
  std::optional<CrossSection> section;
  Candle candle;

  // Rebuilds the candle from `close` (volume 1) on every call and points the context at this
  // Feed's own members. The Feed must therefore stay alive and unmoved while the context is used.
  // Calling ctx() twice on one Feed gives the same values.
  StepContext ctx() {
    candle = {0, close, close, close, close, 1};
    StepContext c;
    c.candle = &candle;
    c.trades = trades;
    // Optional book and cross-section become null pointers when absent, so `&*book` is taken only
    // when a value is held.
    c.book = book ? &*book : nullptr;
    c.cross_section = section ? &*section : nullptr;
    return c;
  }
};

TradePrint buy(double price, double size) { return {price, size, Side::Buy, 0}; }
TradePrint sell(double price, double size) { return {price, size, Side::Sell, 0}; }

// Book with one level each side around `mid`, spread 2 (bid mid-1, ask mid+1).
OrderBook top(double mid, double bid_size = 1, double ask_size = 1) {
  // For example, top(100) gives bid 99 and ask 101, so mid 100, and each side has size 1 unless
  // given.
  return {{{mid - 1, bid_size}}, {{mid + 1, ask_size}}};
}

// The tolerance is relative to the larger magnitude but never below `rel` absolute, so values near
// zero are compared absolutely. Two NaNs count as equal, and a NaN against a number never does.
bool close_enough(double a, double b, double rel = 1e-9) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= rel * std::max({1.0, std::fabs(a), std::fabs(b)});
}

// Presence must match first. The ASSERT returns only from this helper, so the test continues and
// the loops check HasFailure to stop.
void expect_same(Opt got, Opt want, const std::string& where, double rel = 1e-9) {
  ASSERT_EQ(got.has_value(), want.has_value()) << where;
  if (got) {
    EXPECT_TRUE(close_enough(*got, *want, rel)) << where << ": got " << *got << " want " << *want;
  }
}

// ----------------------------------------------------------------------------------------------
// Construction

TEST(Micro, ConstructionErrors) {
  const std::string too_large =
      "invalid period: period exceeds the maximum supported window length (see MAX_PERIOD)";
  // The cases below pair it with a period of 1e-300, so a fractional period that small is refused
  // as zero rather than as too small.
  const std::string zero = "period must be greater than zero";
  struct Case {
    const char* name;
    std::vector<double> params;
    std::string want;  // after "invalid parameters for indicator {name}: "; empty = builds
  } cases[] = {
      {"KylesLambda", {1}, "invalid period: kyle's lambda needs window >= 2"},
      {"KylesLambda", {1e-300}, "invalid period: kyle's lambda needs window >= 2"},
      {"KylesLambda", {16777217}, too_large},
      {"RollMeasure", {2}, "invalid period: Roll measure needs period >= 3"},
      {"RollMeasure", {16777217}, too_large},
      {"TradeSignAutocorrelation",
       {1},
       "invalid period: trade-sign autocorrelation needs period >= 2"},
      {"TradeSignAutocorrelation", {16777217}, too_large},
      {"Vpin", {0, 5}, "invalid parameter: VPIN bucket_volume must be finite and positive"},
      {"Vpin", {-1, 5}, "invalid parameter: VPIN bucket_volume must be finite and positive"},
      {"Vpin", {1, 1e-300}, zero},
      {"Vpin", {1, 16777217}, too_large},
      {"Vpin", {1e-300, 16777216}, ""},
      {"TradeImbalance", {1e-300}, zero},
      {"TradeImbalance", {16777217}, too_large},
      {"Pin", {1e-300}, zero},
      {"Pin", {16777217}, too_large},
      {"AmihudIlliquidity", {1e-300}, zero},
      {"AmihudIlliquidity", {16777217}, too_large},
      {"OrderFlowImbalance", {1e-300}, zero},
      {"OrderFlowImbalance", {16777217}, too_large},
      {"OrderFlowImbalance", {16777216}, ""},
      {"RealizedSpread", {1e-300}, zero},
      {"RealizedSpread", {16777217}, too_large},
      {"OrderBookImbalanceTopN", {1e-300}, zero},
      {"OrderBookImbalanceTopN", {1e12}, ""},  // a level count, not a window
      {"HighLowIndex", {1e-300}, zero},
      {"HighLowIndex", {16777217}, too_large},
      {"BreadthThrust", {1e-300}, zero},
      {"BreadthThrust", {16777216}, ""},
  };
  // Each expected text gets the registry's prefix with the member name, except accepted cases,
  // which stay empty.
  for (const auto& c : cases) {
    const std::string want =
        c.want.empty() ? ""
                       : "invalid parameters for indicator " + std::string(c.name) + ": " + c.want;
    // The last parameter is printed as the case tag because it is the one varied between
    // neighbouring cases.
    EXPECT_EQ(build_error(c.name, c.params), want) << c.name << " " << c.params.back();
  }
}

// ----------------------------------------------------------------------------------------------
// Book members

TEST(Micro, BookSnapshots) {
  // Mid 100. Bid side: distances 1, 2, cumulative sizes 2, 6 -> slope 4. Ask side: distances
  // 1, 3, cumulative sizes 1, 4 -> slope 1.5.
  const OrderBook two_level{{{99, 2}, {98, 4}}, {{101, 1}, {103, 3}}};
  // Both sides priced but with zero size, so every ratio's denominator is 0; the cases expect 0,
  // or the mid for Microprice.
  const OrderBook empty_sizes{{{99, 0}}, {{101, 0}}};
  // Bids only: imbalance ratios still use the bid side (TopN gives (2-0)/2 = 1), while mid-based
  // members report 0.
  const OrderBook no_asks{{{99, 2}}, {}};
  // One ask level leaves a single point on that side, and the case expects slope 0 for the whole
  // book.
  const OrderBook one_level{{{99, 2}, {98, 4}}, {{101, 1}}};
  // pb * qa overflows; the size sum overflows.
  const OrderBook huge_prices{{{1e308, 3}}, {{1.5e308, 1}}};
  // The size sum 3e308 overflows; the case expects the plain mid 100 instead.
  const OrderBook huge_sizes{{{99, 1.5e308}}, {{101, 1.5e308}}};
  struct Case {
    const char* id;
    const char* name;
    std::vector<double> params;
    OrderBook book;
    double want;
  } cases[] = {
      {"top1", "OrderBookImbalanceTop1", {}, two_level, 1.0 / 3},
      {"top1 zero sizes", "OrderBookImbalanceTop1", {}, empty_sizes, 0},
      {"top1 one side", "OrderBookImbalanceTop1", {}, no_asks, 0},
      {"topN 1 level", "OrderBookImbalanceTopN", {1}, two_level, 1.0 / 3},
      {"topN beyond depth", "OrderBookImbalanceTopN", {5}, two_level, 0.2},
      {"topN zero sizes", "OrderBookImbalanceTopN", {5}, empty_sizes, 0},
      {"topN one side", "OrderBookImbalanceTopN", {5}, no_asks, 1},
      {"full", "OrderBookImbalanceFull", {}, two_level, 0.2},
      {"microprice", "Microprice", {}, two_level, (99.0 * 1 + 101.0 * 2) / 3},
      {"microprice zero sizes is mid", "Microprice", {}, empty_sizes, 100},
      {"microprice one side", "Microprice", {}, no_asks, 0},
      {"microprice of prices near the double range", "Microprice", {}, huge_prices, 1.375e308},
      {"microprice of overflowing sizes", "Microprice", {}, huge_sizes, 100},
      {"quoted spread bp", "QuotedSpread", {}, two_level, 200},
      {"quoted spread one side", "QuotedSpread", {}, no_asks, 0},
      {"depth slope", "DepthSlope", {}, two_level, 2.75},
      {"depth slope single level", "DepthSlope", {}, one_level, 0},
      {"depth slope one side", "DepthSlope", {}, no_asks, 0},
  };
  // Each case builds a fresh evaluator, feeds one book, then one step without a book, which must
  // give no value even after a book was seen.
  for (auto& c : cases) {
    auto ev = build(c.name, c.params);
    ASSERT_TRUE(ev);
    Feed f;
    f.book = c.book;
    auto v = ev->update(f.ctx());
    ASSERT_TRUE(v.has_value()) << c.id;
    EXPECT_DOUBLE_EQ(*v, c.want) << c.id;
    Feed none;  // no book: no value
    EXPECT_FALSE(ev->update(none.ctx()).has_value()) << c.id;
  }
}

// Each side has distances d and 2d with cumulative sizes 1e299 and 2e299, so its slope is
// (2e299-1e299)/(2d-d) = 1e299/d. The mean of two equal slopes is that same value.
TEST(Micro, DepthSlopeMidpointSurvivesHugeSlopes) {
  // Levels 2^-30 apart around a mid of 1 with sizes of 1e299: each side's slope is
  // 1e299 * 2^30 (about 1.07e308), so the plain (a + b) * 0.5 would overflow.
  const double d = std::ldexp(1.0, -30);
  auto ev = build("DepthSlope", {});
  Feed f;
  f.book = OrderBook{{{1 - d, 1e299}, {1 - 2 * d, 1e299}}, {{1 + d, 1e299}, {1 + 2 * d, 1e299}}};
  auto v = ev->update(f.ctx());
  ASSERT_TRUE(v);
  // The tolerance is 1e-12 relative, so a result computed as an overflowed infinity, or halved
  // twice, cannot pass.
  EXPECT_TRUE(close_enough(*v, 1e299 / d, 1e-12)) << *v;
}

// These expectations fit a per-side slope of (cumulative size change)/(distance change) averaged
// over both sides. In the BookSnapshots book that gives bid (6-2)/(2-1) = 4 and ask (4-1)/(3-1) =
// 1.5, for a result of 2.75.
TEST(Micro, DepthSlopeOfBooksNearTheDoubleRange) {
  // The two-level book of BookSnapshots (slopes 4 and 1.5) with prices scaled by 1e298, where
  // the squared distances overflow, and with sizes whose cumulative sum overflows.
  const struct {
    const char* id;
    OrderBook book;
    double want;
  } cases[] = {
      {"prices near 1e300", {{{99e298, 2}, {98e298, 4}}, {{101e298, 1}, {103e298, 3}}}, 2.75e-298},
      {"sizes summing past the range",
       {{{99, 6e307}, {98, 1.2e308}}, {{101, 3e307}, {103, 9e307}}},
       (1.2e308 + 4.5e307) / 2},
      // Distances 1 and 2 with cumulative sizes 1e308 and 1.5e308: only the products overflow.
      {"products past the range",
       {{{99, 1e308}, {98, 5e307}}, {{101, 1}, {102, 1}}},
       (5e307 + 1) / 2},
  };
  for (const auto& c : cases) {
    auto ev = build("DepthSlope", {});
    Feed f;
    f.book = c.book;
    auto v = ev->update(f.ctx());
    ASSERT_TRUE(v) << c.id;
    EXPECT_TRUE(close_enough(*v, c.want, 1e-12)) << c.id << ": " << *v;
  }
}

// Steps are traced with period 1. Step 2 gives (8-5)-(4-7) = 6. The missing and one-sided books
// give nothing and leave 99/5 and 101/7 stored. Step 5 has a higher bid (+2) and a lower ask (ask
// term 3, so -3), giving -1. Step 6 has a lower bid (-2) and a higher ask (ask term -3, so +3),
// giving 1.
TEST(Micro, OrderFlowImbalanceSequence) {
  // period 1: each value is the step's own e.
  struct Step {
    const char* id;
    std::optional<OrderBook> book;
    Opt want;
  } steps[] = {
      {"first book stores only", OrderBook{{{99, 5}}, {{101, 7}}}, std::nullopt},
      {"equal prices: (qb - qb') - (qa - qa')", OrderBook{{{99, 8}}, {{101, 4}}},
       (8 - 5) - (4 - 7)},
      {"no book keeps previous levels", std::nullopt, std::nullopt},
      {"one-sided book is skipped", OrderBook{{{99.5, 1}}, {}}, std::nullopt},
      {"bid up: qb; ask down: -qa", OrderBook{{{99.5, 2}}, {{100.5, 3}}}, 2 - 3},
      {"bid down: -qb'; ask up: +qa'", OrderBook{{{99, 6}}, {{101, 9}}}, -2 + 3},
  };
  auto ev = build("OrderFlowImbalance", {1});
  // Period 2 over the same steps: e values 6, -1, 1 give 5 at step 5 and 0 at step 6.
  auto ev2 = build("OrderFlowImbalance", {2});
  std::vector<double> es;
  for (auto& s : steps) {
    Feed f;
    f.book = s.book;
    auto v = ev->update(f.ctx());
    expect_same(v, s.want, s.id);
    // A second ctx() on the same Feed rewrites the candle with the same values, so both evaluators
    // see identical input.
    auto v2 = ev2->update(f.ctx());
    // Only steps that produced an e enter the list; skipped steps do not move the period-2 window.
    if (s.want) es.push_back(*s.want);
    // period 2 sums the last two e values once two exist.
    expect_same(v2, es.size() >= 2 && s.want ? Opt(es[es.size() - 1] + es[es.size() - 2]) : Opt(),
                std::string("period 2: ") + s.id);
  }
}

// The per-step expected e is recomputed from scratch, so any drift in the member's running sum
// shows up within 600 steps.
TEST(Micro, OrderFlowImbalanceMatchesPlainSums) {
  // Random best levels on a coarse price grid (so equal prices are common), with missing and
  // one-sided books mixed in; the window sum is compared with a plain sum of the last e values.
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> tick(-2, 2), kind(0, 9);
  std::uniform_real_distribution<double> size(0, 50);
  // A window of 1 checks each e alone; 4 and 13 check sums that span skipped steps.
  for (std::size_t n : {1, 4, 13}) {
    auto ev = build("OrderFlowImbalance", {double(n)});
    std::vector<double> es;
    // The previous best levels are set only from two-sided books, as the member is expected to
    // keep its last levels across missing and one-sided steps.
    std::optional<Level> pb, pa;
    double bid = 99, ask = 101;
    for (int i = 0; i < 600; ++i) {
      Feed f;
      const int k = kind(rng);
      bid += tick(rng);
      // The ask is kept at least one tick above the bid, so the generated book is never crossed.
      ask = std::max(bid + 1, ask + tick(rng));
      const Level b{bid, size(rng)}, a{ask, size(rng)};
      Opt want;
      // kind 0 (about a tenth of steps) sends no book and kind 1 a bid-only book; neither produces
      // an e nor updates pb/pa.
      if (k == 0) {
        // no book
      } else if (k == 1) {
        f.book = OrderBook{{b}, {}};
      } else {
        // Second levels of size 1 are added so that only the best level may enter e; a member
        // reading deeper levels would disagree.
        f.book = OrderBook{{b, {bid - 1, 1}}, {a, {ask + 1, 1}}};
        if (pb) {
          // The booleans act as 0/1 factors. An equal price fires both terms of a side, so e.g. an
          // unchanged bid contributes b.size - pb->size, a higher bid only b.size, and a lower bid
          // only -pb->size.
          const double e = (b.size * (b.price >= pb->price) - pb->size * (b.price <= pb->price)) -
                           (a.size * (a.price <= pa->price) - pa->size * (a.price >= pa->price));
          es.push_back(e);
          if (es.size() >= n) {
            double sum = 0;
            for (std::size_t j = es.size() - n; j < es.size(); ++j) sum += es[j];
            want = sum;
          }
        }
        pb = b;
        pa = a;
      }
      expect_same(ev->update(f.ctx()), want, "n=" + std::to_string(n) + " @" + std::to_string(i));
      // Stops at the first mismatch so a drifted state does not flood the log with hundreds of
      // follow-on failures.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// ----------------------------------------------------------------------------------------------
// Trades against the reference mid

TEST(Micro, EffectiveSpreadReferenceMid) {
  // Every case with a value fits 2 * (price - mid) / mid * 10000 for a buy, with the sign flipped
  // for a sell. For example, the buy at 100.5 against mid 100 gives 100; the earlier sell in that
  // step is ignored.
  auto ev = build("EffectiveSpread", {});
  struct Case {
    const char* id;
    std::optional<OrderBook> book;
    double close;
    std::vector<TradePrint> trades;
    Opt want;
  } cases[] = {
      {"book mid, last trade only", top(100), 1, {sell(99, 1), buy(100.5, 1)}, 100.0},
      {"sell below mid is positive", top(100), 1, {sell(99.5, 1)}, 100.0},
      {"no book: candle close", std::nullopt, 200, {buy(201, 1)}, 100.0},
      {"one-sided book: candle close", OrderBook{{{99, 1}}, {}}, 200, {buy(201, 1)}, 100.0},
      {"close 0 and no book: nothing", std::nullopt, 0, {buy(1, 1)}, std::nullopt},
      {"empty trade list: nothing", top(100), 100, {}, std::nullopt},
  };
  // One evaluator serves all cases in order, so these expectations also assume no state carries
  // over from one step to the next.
  for (auto& c : cases) {
    Feed f;
    f.book = c.book;
    f.close = c.close;
    f.trades = c.trades;
    expect_same(ev->update(f.ctx()), c.want, c.id);
  }
}

// Period 1: each value pairs a trade with the next one, using the later step's mid against the
// earlier trade's price.
TEST(Micro, RealizedSpreadUsesMidOfRealisingStep) {
  auto ev = build("RealizedSpread", {1});
  Feed a;
  a.book = top(100);
  a.trades = {buy(100.5, 1)};
  EXPECT_FALSE(ev->update(a.ctx()));  // one trade: nothing realised yet
  // Close 0 and no book leave no usable mid; both trades are dropped without touching the pending
  // buy at 100.5.
  Feed bad;                           // unusable mid: nothing, and nothing changes
  bad.close = 0;
  bad.trades = {buy(5, 1), buy(6, 1)};
  EXPECT_FALSE(ev->update(bad.ctx()));
  Feed b;
  b.book = top(101);
  b.trades = {sell(100.8, 1)};
  // Realises the buy at 100.5 (entry mid 100) at the next mid 101: 2*(100.5-101)/100*10000 = -100.
  expect_same(ev->update(b.ctx()), 2.0 * (100.5 - 101) / 100 * 10000, "second step");
  Feed c;
  c.book = top(102);
  c.trades = {buy(101, 1), buy(103, 1)};
  // The first trade realises the sell (mid 101 at entry); the step reports the last trade's,
  // which realises the buy at 101 entered in this very step.
  expect_same(ev->update(c.ctx()), 2.0 * (101.0 - 102) / 102 * 10000, "third step");
}

// Plain Kyle's lambda: regression over the last N (signed size, mid change) pairs recomputed
// from scratch.
class NaiveKyle {
 public:
  // Reference for KylesLambda: keeps every (signed size, mid change) pair and regresses the last n
  // from scratch.
  explicit NaiveKyle(std::size_t n) : n_(n) {}
  // `usable` is false when the step has no usable reference mid.
  Opt step(const std::vector<TradePrint>& trades, double mid, bool usable) {
    // Steps without trades or without a usable mid are skipped entirely, leaving prev_ unchanged.
    if (trades.empty() || !usable) return std::nullopt;
    Opt out;
    for (const auto& t : trades) {
      // The very first trade only seeds the previous mid and contributes no pair.
      if (!has_prev_) {
        prev_ = mid;
        has_prev_ = true;
        out.reset();
        continue;
      }
      xs_.push_back((t.side == Side::Buy ? 1.0 : -1.0) * t.size);
      // All trades of one step share the same mid, so only the first trade of a step can carry a
      // non-zero mid change.
      ys_.push_back(mid - prev_);
      prev_ = mid;
      if (xs_.size() < n_) {
        out.reset();
        continue;
      }
      double mx = 0, my = 0;
      for (std::size_t i = xs_.size() - n_; i < xs_.size(); ++i) mx += xs_[i], my += ys_[i];
      mx /= static_cast<double>(n_), my /= static_cast<double>(n_);
      double vxx = 0, vxy = 0;
      for (std::size_t i = xs_.size() - n_; i < xs_.size(); ++i) {
        vxx += (xs_[i] - mx) * (xs_[i] - mx);
        vxy += (xs_[i] - mx) * (ys_[i] - my);
      }
      // A window with no spread in x gives slope 0 instead of dividing by zero.
      out = vxx != 0 ? vxy / vxx : 0.0;
    }
    return out;
  }

 private:
  std::size_t n_;
  double prev_ = 0;
  bool has_prev_ = false;
  std::vector<double> xs_, ys_;
};

// The seeding step stores mid 100. In the next step the first trade sees the move to 101 and the
// other two see none.
TEST(Micro, KylesLambdaThreeTradesOneStep) {
  // Window 2 over three trades of one step after a seeding step: pairs (2, 1), (-1, 0), (3, 0).
  auto ev = build("KylesLambda", {2});
  Feed a;
  a.book = top(100);
  a.trades = {buy(100, 1)};
  EXPECT_FALSE(ev->update(a.ctx()));
  Feed b;
  b.book = top(101);
  b.trades = {buy(101, 2), sell(101, 1), buy(101, 3)};
  // Last two pairs (-1, 0), (3, 0): no mid change inside the step, slope 0.
  expect_same(ev->update(b.ctx()), 0.0, "only first trade carries the move");
  auto ev2 = build("KylesLambda", {3});
  (void)ev2->update(a.ctx());
  // Pairs (2, 1), (-1, 0), (3, 0): mean x 4/3, mean y 1/3, var x 26/9, cov 2/9 -> 1/13.
  expect_same(ev2->update(b.ctx()), 1.0 / 13, "window 3");
}

// ----------------------------------------------------------------------------------------------
// Trade-only members against plain recomputations

struct Trade {
  // Sign is +1 for a buy and -1 for a sell.
  double sign, size, price;
};

// Per-trade plain models; each returns the trade's result.
struct NaiveTradeModels {
  // Every trade, including size-0 prints, which count for all models except Amihud.
  std::vector<Trade> all;
  std::vector<double> amihud_samples;
  Opt amihud_last;
  Opt amihud_prev;

  // Precondition: v holds at least n entries; each caller checks its size first.
  static std::span<const Trade> last(const std::vector<Trade>& v, std::size_t n) {
    return std::span<const Trade>(v).last(n);
  }
  // Size-weighted buy share minus sell share; a window whose sizes sum to 0 gives 0, e.g. sells of
  // 1 and 2 give -1.
  Opt trade_imbalance(std::size_t n) const {
    if (all.size() < n) return std::nullopt;
    double b = 0, s = 0;
    for (const auto& t : last(all, n)) (t.sign > 0 ? b : s) += t.size;
    return b + s <= 0 ? 0.0 : (b - s) / (b + s);
  }
  // Mean product of consecutive signs over the n-1 pairs in the window; +1 then -1 with n = 2
  // gives -1.
  Opt sign_autocorrelation(std::size_t n) const {
    if (all.size() < n) return std::nullopt;
    auto w = last(all, n);
    double acc = 0;
    for (std::size_t i = 1; i < n; ++i) acc += w[i].sign * w[i - 1].sign;
    return acc / static_cast<double>(n - 1);
  }
  // Counts trades, not sizes: |buys - sells| / n, so buy, buy, sell, buy with n = 4 gives |3-1|/4
  // = 0.5.
  Opt pin(std::size_t n) const {
    if (all.size() < n) return std::nullopt;
    double b = 0;
    for (const auto& t : last(all, n)) b += t.sign > 0;
    return std::fabs(b - (static_cast<double>(n) - b)) / static_cast<double>(n);
  }
  // Needs n+1 prices for n changes. The lag-1 autocovariance uses divisor n-1, and a non-negative
  // value gives 0. For prices 1, 2, 1, 2 the changes +1, -1, +1 have mean 1/3 and autocovariance
  // -8/9, so the result is 2*sqrt(8/9).
  Opt roll(std::size_t n) const {
    if (all.size() < n + 1) return std::nullopt;
    auto w = last(all, n + 1);
    std::vector<double> d;
    for (std::size_t i = 1; i < w.size(); ++i) d.push_back(w[i].price - w[i - 1].price);
    double mu = 0;
    for (double x : d) mu += x;
    mu /= static_cast<double>(n);
    double cov = 0;
    for (std::size_t i = 1; i < n; ++i) cov += (d[i] - mu) * (d[i - 1] - mu);
    cov /= static_cast<double>(n - 1);
    return cov < 0 ? 2 * std::sqrt(-cov) : 0.0;
  }
  // Amihud keeps its own notion of "trades seen": size-0 prints are ignored entirely.
  Opt amihud(const Trade& t, std::size_t n) {
    // A size-0 print changes nothing and repeats the last value, which is nothing until a full
    // window has been seen.
    if (t.size == 0) return amihud_last;
    if (!amihud_prev) {
      amihud_prev = t.price;
      return std::nullopt;
    }
    // Sample is |ln(p / previous p)| / (p * size); 100 then 110 with size 2 gives ln(1.1)/220.
    amihud_samples.push_back(std::fabs(std::log(t.price / *amihud_prev)) / (t.price * t.size));
    amihud_prev = t.price;
    if (amihud_samples.size() < n) return std::nullopt;
    double s = 0;
    for (std::size_t i = amihud_samples.size() - n; i < amihud_samples.size(); ++i)
      s += amihud_samples[i];
    amihud_last = s / static_cast<double>(n);
    return amihud_last;
  }
};

// Random steps of 0..4 trades; `scale` moves prices and sizes to extreme magnitudes, `bounce`
// alternates prices around a level, and a share of sizes is exactly 0.
std::vector<std::vector<TradePrint>> random_trades(std::size_t steps, std::uint64_t seed,
                                                   double scale, bool bounce) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::vector<TradePrint>> out(steps);
  double level = 100;
  bool up = false;
  for (auto& s : out) {
    // u is in [0, 1), so k is 0 to 4 and about a fifth of steps are empty.
    const int k = static_cast<int>(u(rng) * 5);
    for (int i = 0; i < k; ++i) {
      level *= std::exp(0.002 * (u(rng) - 0.5));
      // `up` alternates on every trade across step boundaries, so bounce prices sit alternately
      // 0.05 above and below the level.
      up = !up;
      const double price = bounce ? level + (up ? 0.05 : -0.05) : level * (1 + 0.001 * u(rng));
      // About a tenth of sizes are exactly 0, exercising the zero-volume paths.
      const double size = u(rng) < 0.1 ? 0.0 : 0.01 + 3 * u(rng);
      // `scale` multiplies prices and sizes alike, so products such as price*size reach about
      // 1e-300 or 1e300.
      s.push_back({price * scale, size * scale, u(rng) < 0.5 ? Side::Buy : Side::Sell, 0});
    }
  }
  return out;
}

TEST(Micro, TradeWindowsMatchPlainRecomputation) {
  struct Series {
    const char* id;
    double scale;
    bool bounce;
  } series[] = {{"random walk", 1, false},
                {"bid-ask bounce", 1, true},
                {"tiny magnitudes", 1e-150, false},
                {"huge magnitudes", 1e150, true}};
  for (const auto& sr : series) {
    for (std::size_t n : {3, 7, 20}) {
      // The seed depends on n, so each window size sees a different stream.
      auto trades = random_trades(400, 7 + n, sr.scale, sr.bounce);
      auto ti = build("TradeImbalance", {double(n)});
      auto tsa = build("TradeSignAutocorrelation", {double(n)});
      auto pin = build("Pin", {double(n)});
      auto roll = build("RollMeasure", {double(n)});
      auto ami = build("AmihudIlliquidity", {double(n)});
      auto sv = build("SignedVolume", {});
      auto cvd = build("CumulativeVolumeDelta", {});
      NaiveTradeModels m;
      double cum = 0;
      for (std::size_t i = 0; i < trades.size(); ++i) {
        Feed f;
        f.trades = trades[i];
        // One context feeds all seven evaluators; `f` stays in scope for the whole step.
        const auto ctx = f.ctx();
        Opt w_ti, w_tsa, w_pin, w_roll, w_ami, w_sv, w_cvd;
        // The models are fed trade by trade and keep only the last trade's result, so an empty
        // step leaves every expectation empty.
        for (const auto& t : trades[i]) {
          const Trade tr{t.side == Side::Buy ? 1.0 : -1.0, t.size, t.price};
          m.all.push_back(tr);
          w_ti = m.trade_imbalance(n);
          w_tsa = m.sign_autocorrelation(n);
          w_pin = m.pin(n);
          w_roll = m.roll(n);
          w_ami = m.amihud(tr, n);
          // SignedVolume reports the last trade's signed size, CumulativeVolumeDelta the running
          // total over all trades.
          w_sv = tr.sign * tr.size;
          cum += tr.sign * tr.size;
          w_cvd = cum;
        }
        const std::string at =
            std::string(sr.id) + " n=" + std::to_string(n) + " step " + std::to_string(i);
        expect_same(ti->update(ctx), w_ti, "TradeImbalance " + at);
        expect_same(tsa->update(ctx), w_tsa, "TradeSignAutocorrelation " + at);
        expect_same(pin->update(ctx), w_pin, "Pin " + at);
        // Roll uses a looser tolerance, since its square root of a small negative covariance
        // magnifies rounding differences.
        expect_same(roll->update(ctx), w_roll, "RollMeasure " + at, 1e-6);
        expect_same(ami->update(ctx), w_ami, "AmihudIlliquidity " + at);
        expect_same(sv->update(ctx), w_sv, "SignedVolume " + at);
        expect_same(cvd->update(ctx), w_cvd, "CumulativeVolumeDelta " + at);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(Micro, KylesLambdaMatchesPlainRegression) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  for (std::size_t n : {2, 5, 16}) {
    auto ev = build("KylesLambda", {double(n)});
    NaiveKyle naive(n);
    auto trades = random_trades(500, 11 + n, 1, false);
    double mid = 100;
    for (std::size_t i = 0; i < trades.size(); ++i) {
      // The mid is a random walk shared by the book or close and the reference, so both see the
      // same number.
      mid *= std::exp(0.01 * (u(rng) - 0.5));
      Feed f;
      f.trades = trades[i];
      const double r = u(rng);
      bool usable = true;
      // About 15% of steps carry no book but a valid close, and 5% have close 0 and no book, which
      // the reference skips.
      if (r < 0.15) {
        f.close = mid;  // no book: the close stands in
      } else if (r < 0.2) {
        f.close = 0;  // no usable mid: the step is skipped
        usable = false;
      } else {
        f.book = top(mid);
      }
      expect_same(ev->update(f.ctx()), naive.step(trades[i], mid, usable),
                  "n=" + std::to_string(n) + " step " + std::to_string(i), 1e-7);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Compares running means with relative tolerance and population variances and covariance (divisor
// n) with absolute tolerance.
TEST(Micro, RollingCoMomentsAgainstPlainStatistics) {
  // Offsets far from zero exercise the anchor; alternating signs and flat runs the updates.
  std::mt19937_64 rng(5);
  std::normal_distribution<double> z(0, 1);
  for (double offset : {0.0, 1e6, -1e9}) {
    const std::size_t n = 9;
    numeric::RollingCoMoments m(n);
    std::vector<double> us, vs;
    for (int i = 0; i < 300; ++i) {
      // The first 10 of every 50 values sit exactly at the offset (zero variance); the rest
      // alternate in sign around it.
      const double u = i % 50 < 10 ? offset : offset + (i % 2 ? 1 : -1) * std::fabs(z(rng));
      const double v = 2 * u + z(rng);
      m.push(u, v);
      us.push_back(u);
      vs.push_back(v);
      // full() must stay false until n pairs have been pushed.
      if (us.size() < n) {
        EXPECT_FALSE(m.full());
        continue;
      }
      double mu = 0, mv = 0;
      for (std::size_t k = us.size() - n; k < us.size(); ++k) mu += us[k], mv += vs[k];
      mu /= n, mv /= n;
      double vu = 0, vv = 0, c = 0;
      for (std::size_t k = us.size() - n; k < us.size(); ++k) {
        vu += (us[k] - mu) * (us[k] - mu);
        vv += (vs[k] - mv) * (vs[k] - mv);
        c += (us[k] - mu) * (vs[k] - mv);
      }
      const double tol = 1e-6;
      ASSERT_TRUE(m.full());
      EXPECT_TRUE(close_enough(m.mean_u(), mu, 1e-12)) << offset << " @" << i;
      EXPECT_TRUE(close_enough(m.mean_v(), mv, 1e-12)) << offset << " @" << i;
      EXPECT_NEAR(m.var_u(), vu / n, tol) << offset << " @" << i;
      EXPECT_NEAR(m.var_v(), vv / n, tol) << offset << " @" << i;
      EXPECT_NEAR(m.cov(), c / n, tol) << offset << " @" << i;
    }
  }
}

TEST(Micro, TradeEdgeCases) {
  // Runs steps in order on a fresh evaluator and returns only the last step's value.
  auto run = [](const char* name, std::vector<double> params,
                std::vector<std::vector<TradePrint>> steps) {
    auto ev = build(name, params);
    Opt last;
    for (auto& s : steps) {
      Feed f;
      f.trades = s;
      last = ev->update(f.ctx());
    }
    return last;
  };
  struct Case {
    const char* id;
    Opt got, want;
  } cases[] = {
      {"sign autocorrelation (+1, -1)",
       run("TradeSignAutocorrelation", {2}, {{buy(1, 1), sell(1, 1)}}), -1.0},
      {"pin buy buy sell buy", run("Pin", {4}, {{buy(1, 1), buy(1, 1)}, {sell(1, 1), buy(1, 1)}}),
       0.5},
      {"roll on a steady trend is 0",
       run("RollMeasure", {3}, {{buy(1, 1), buy(2, 1), buy(3, 1), buy(4, 1), buy(5, 1)}}), 0.0},
      // Changes +1, -1, +1: mean 1/3, autocovariance -8/9 -> 2 * sqrt(8/9).
      {"roll on bounce", run("RollMeasure", {3}, {{buy(1, 1), buy(2, 1), buy(1, 1), buy(2, 1)}}),
       2 * std::sqrt(8.0 / 9)},
      {"amihud size 0 before a value: nothing",
       run("AmihudIlliquidity", {1}, {{buy(100, 1)}, {buy(110, 0)}}), std::nullopt},
      {"amihud size 0 repeats the last value",
       run("AmihudIlliquidity", {1}, {{buy(100, 1)}, {buy(110, 2)}, {sell(1, 0)}}),
       std::log(1.1) / 220},
      // The price ratio 1e-300 / 1e300 underflows to 0; ln would give -inf.
      {"amihud log return of prices beyond the ratio range",
       run("AmihudIlliquidity", {1}, {{buy(1e300, 1)}, {buy(1e-300, 1e300)}}),
       600 * std::log(10.0)},
      // 1e-300 * 1e-30 underflows to 0.
      {"amihud unchanged price with a traded value below the double range",
       run("AmihudIlliquidity", {1}, {{buy(1e-300, 1)}, {buy(1e-300, 1e-30)}}), 0.0},
      {"trade imbalance all sells", run("TradeImbalance", {2}, {{sell(1, 1)}, {sell(1, 2)}}), -1.0},
      {"trade imbalance zero volume", run("TradeImbalance", {2}, {{sell(1, 0), buy(1, 0)}}), 0.0},
      {"empty step yields nothing", run("CumulativeVolumeDelta", {}, {{buy(1, 2)}, {}}),
       std::nullopt},
      {"signed volume of a sell", run("SignedVolume", {}, {{buy(1, 5), sell(1, 2)}}), -2.0},
      {"vpin one buy of 25 fills two buckets", run("Vpin", {10, 2}, {{buy(1, 25)}}), 1.0},
      {"vpin balanced buckets",
       run("Vpin", {10, 2}, {{buy(1, 5), sell(1, 5), buy(1, 5)}, {sell(1, 5)}}), 0.0},
      {"vpin not enough buckets", run("Vpin", {10, 3}, {{buy(1, 25)}}), std::nullopt},
  };
  for (auto& c : cases) expect_same(c.got, c.want, c.id);
}

// Plain bucket filling without any shortcut, for sizes small enough to loop over.
class NaiveVpin {
 public:
  // Reference for Vpin: a trade is split across buckets of size v_, and each full bucket records
  // |buy - sell|.
  NaiveVpin(double v, std::size_t n) : v_(v), n_(n) {}
  Opt step(const std::vector<TradePrint>& trades) {
    if (trades.empty()) return std::nullopt;
    for (const auto& t : trades) {
      double rem = t.size;
      while (rem > 0) {
        // Takes at most what the open bucket still holds, so a trade of 3 against buckets of 0.5
        // closes six buckets.
        const double take = std::min(rem, v_ - filled_);
        (t.side == Side::Buy ? buy_ : sell_) += take;
        filled_ += take;
        // A bucket closes once filled reaches v_, then restarts empty.
        if (filled_ >= v_) {
          done_.push_back(std::fabs(buy_ - sell_));
          buy_ = sell_ = filled_ = 0;
        }
        rem -= take;
      }
    }
    if (done_.size() < n_) return std::nullopt;
    double s = 0;
    for (std::size_t i = done_.size() - n_; i < done_.size(); ++i) s += done_[i];
    // Mean of the last n bucket imbalances divided by v_, so the result lies in [0, 1].
    return s / (static_cast<double>(n_) * v_);
  }

 private:
  double v_;
  std::size_t n_;
  double buy_ = 0, sell_ = 0, filled_ = 0;
  std::vector<double> done_;
};

TEST(Micro, VpinMatchesPlainBucketsAndStaysBounded) {
  for (double v : {0.5, 2.0, 7.0}) {
    for (std::size_t n : {1, 3, 10}) {
      auto ev = build("Vpin", {v, double(n)});
      NaiveVpin naive(v, n);
      // Sizes up to 3 against buckets of 0.5 span several buckets, including more than n.
      auto trades = random_trades(300, 19, 1, false);
      for (std::size_t i = 0; i < trades.size(); ++i) {
        Feed f;
        f.trades = trades[i];
        expect_same(
            ev->update(f.ctx()), naive.step(trades[i]),
            "V=" + std::to_string(v) + " n=" + std::to_string(n) + " step " + std::to_string(i));
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  // One enormous (and one infinite) trade returns promptly: it first closes the open balanced
  // bucket, then only n one-sided buckets survive. With unit buckets every step is exact.
  const auto start = std::chrono::steady_clock::now();
  // The sell of 0.5 and the first 0.5 of the buy close a balanced bucket. Every later bucket is
  // wholly buy, so the last 1000 imbalances are all 1.
  for (double size : {1e300, kInf}) {
    auto ev = build("Vpin", {1, 1000});
    Feed f;
    f.trades = {sell(1, 0.5), buy(1, size)};
    expect_same(ev->update(f.ctx()), 1.0, "huge trade size " + std::to_string(size));
  }
  // Buckets of 1e-300 against 1e300: n * V is far below the size, still n + 2 bucket steps. The
  // last bucket may stay a rounding hair short of full, so only the order of the value is fixed.
  for (double size : {1e300, kInf}) {
    // Buckets of 1e-300 make the closed-bucket count astronomically large; only a handful of
    // bucket steps can be afforded, as the one-second limit below shows.
    auto ev = build("Vpin", {1e-300, 1000});
    Feed f;
    f.trades = {sell(1, 0.5e-300), buy(1, size)};
    auto v = ev->update(f.ctx());
    ASSERT_TRUE(v);
    EXPECT_NEAR(*v, 1.0, 2e-3);
  }
  // The limit covers both huge-trade loops, so a member that fills buckets one at a time fails
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// ----------------------------------------------------------------------------------------------
// Breadth

CrossSection section(std::vector<CrossSectionMember> m) { return {std::move(m), 0}; }
// The first value is 1, -1 or 0, which the breadth cases count as advancer, decliner or unchanged;
// the second is the member's volume.
CrossSectionMember adv(double vol = 1) { return {1, vol, false, false}; }
CrossSectionMember dec(double vol = 1) { return {-1, vol, false, false}; }
CrossSectionMember flat(double vol = 1) { return {0, vol, false, false}; }

TEST(Breadth, Snapshots) {
  // Three advancers, one decliner, one unchanged, volume 1 each: tick 3-1 = 2, ratio 3/1, thrust
  // 3/(3+1), volume index (3-1)/5.
  const auto three_one_one = section({adv(), adv(), adv(), dec(), flat()});
  // No decliners: the cases expect the plain advancer count 2 as the ratio, and down volume
  // treated as 1, so Trin (2/1)/(10/1) = 0.2 and up/down volume 10.
  const auto no_decliners = section({adv(4), adv(6), flat(3)});
  // Flags are set on unchanged members too: two new highs and one new low give 2-1 = 1 and an
  // index of 100*2/3. Two above the MA out of five give 40, and one bullish gives 20.
  auto flags = section({adv(), dec(), flat(), flat(), flat()});
  flags.members[0].above_ma = flags.members[2].above_ma = true;
  flags.members[1].bullish = true;
  flags.members[3].new_high = flags.members[4].new_high = true;
  flags.members[4].new_low = true;
  // Each side's volume sums to 0.5 and is floored at 1, so Trin is (1/2)/(1/1).
  const auto half_volume = section({adv(0.5), dec(0.25), dec(0.25)});
  const auto no_volume = section({adv(0), dec(0)});
  struct Case {
    const char* id;
    const char* name;
    std::vector<double> params;
    CrossSection cs;
    double want;
  } cases[] = {
      {"tick 3-1-1", "TickIndex", {}, three_one_one, 2},
      {"ratio 3-1-1", "AdvanceDeclineRatio", {}, three_one_one, 3},
      {"abs breadth", "AbsoluteBreadthIndex", {}, section({adv(), dec(), dec(), dec()}), 2},
      {"thrust record", "BreadthThrust", {1}, three_one_one, 0.75},
      {"mcclellan first is 0", "McClellanOscillator", {}, three_one_one, 0},
      {"ratio without decliners is A", "AdvanceDeclineRatio", {}, no_decliners, 2},
      {"trin without decliners", "Trin", {}, no_decliners, 2.0 * 1 / 10},
      {"up/down volume without decliners", "UpDownVolumeRatio", {}, no_decliners, 10},
      {"volumes below 1 floor at 1", "Trin", {}, half_volume, (1.0 / 2) / (1.0 / 1)},
      {"cvi with zero total volume adds 0", "CumulativeVolumeIndex", {}, no_volume, 0},
      {"cvi", "CumulativeVolumeIndex", {}, three_one_one, 2.0 / 5},
      {"ad volume line", "AdVolumeLine", {}, no_decliners, 10},
      {"new highs - new lows", "NewHighsNewLows", {}, flags, 1},
      {"high-low index", "HighLowIndex", {1}, flags, 100.0 * 2 / 3},
      {"high-low index without highs or lows", "HighLowIndex", {1}, three_one_one, 0},
      {"thrust without movers", "BreadthThrust", {1}, section({flat()}), 0},
      {"percent above ma", "PercentAboveMa", {}, flags, 40},
      {"bullish percent", "BullishPercentIndex", {}, flags, 20},
      {"documents leave flags unset", "PercentAboveMa", {}, three_one_one, 0},
  };
  // Each case uses a fresh evaluator and a single step, so running members such as McClellan
  // report their first value.
  for (auto& c : cases) {
    auto ev = build(c.name, c.params);
    ASSERT_TRUE(ev);
    Feed f;
    f.section = c.cs;
    auto v = ev->update(f.ctx());
    ASSERT_TRUE(v.has_value()) << c.id;
    EXPECT_DOUBLE_EQ(*v, c.want) << c.id;
  }
}

// One decliner of volume 3 and one unchanged member: the up side sums nothing, and the ratio keeps
// the sign of -0.0.
TEST(Breadth, VolumeSumsStartFromNegativeZero) {
  // An empty up-volume sum stays -0.0, and members that neither advance nor decline add nothing
  // to either side.
  auto ev = build("UpDownVolumeRatio", {});
  Feed f;
  f.section = section({dec(3), flat(5)});
  auto v = ev->update(f.ctx());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0.0);
  EXPECT_TRUE(std::signbit(*v));
}

// Steps with no cross-section must give no value and must not advance any running state.
TEST(Breadth, RunningMembersCountOnlyStepsWithASection) {
  auto run = [](const char* name, std::vector<double> params,
                std::vector<std::optional<CrossSection>> steps) {
    auto ev = build(name, params);
    std::vector<Opt> out;
    for (auto& s : steps) {
      Feed f;
      f.section = s;
      out.push_back(ev->update(f.ctx()));
    }
    return out;
  };
  const auto a31 = section({adv(), adv(), adv(), dec()});
  const auto a14 = section({adv(), dec(), dec(), dec(), dec()});
  // The line goes 3-1 = 2, the empty step leaves it, and 1-4 = -3 brings it to -1.
  EXPECT_EQ(run("AdvanceDecline", {}, {a31, std::nullopt, a14}),
            (std::vector<Opt>{2.0, std::nullopt, -1.0}));
  // RANA 0 then 100: fast 10, slow 5.
  const auto rana0 = section({adv(), dec()});
  // Eleven advancers against nine decliners give 1000*(11-9)/20 = 100. The expected 10 and 5 fit
  // smoothing factors of 0.1 and 0.05 applied from a first value of 0.
  const auto rana100 = section(
      {adv(), adv(), adv(), adv(), adv(), adv(), adv(), adv(), adv(), adv(), adv(),
       dec(), dec(), dec(), dec(), dec(), dec(), dec(), dec(), dec()});  // 11 vs 9: 1000 * 2 / 20
  auto osc = run("McClellanOscillator", {}, {rana0, std::nullopt, rana100});
  ASSERT_TRUE(osc[0] && osc[2]);
  EXPECT_FALSE(osc[1]);
  EXPECT_DOUBLE_EQ(*osc[0], 0);
  EXPECT_DOUBLE_EQ(*osc[2], 5);
  // The third step moves the fast average to 10+0.1*(100-10) = 19 and the slow one to 5+0.05*95 =
  // 9.75, adding 9.25 for a total of 14.25.
  auto sum = run("McClellanSummationIndex", {}, {rana0, rana100, rana100});
  // Second step adds 5; third: fast 19, slow 9.75 -> adds 9.25.
  EXPECT_DOUBLE_EQ(*sum[0], 0);
  EXPECT_DOUBLE_EQ(*sum[1], 5);
  EXPECT_DOUBLE_EQ(*sum[2], 14.25);
  // Window 2 with a skipped middle step fills only at the third step, and gives 0 as no member has
  // a new high or low.
  auto hl = run("HighLowIndex", {2}, {a31, std::nullopt, a31});
  EXPECT_EQ(hl, (std::vector<Opt>{std::nullopt, std::nullopt, 0.0}));
}

}  // namespace
}  // namespace ostrel
