// Records, error texts, parameter reading and the registry's own rules.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ostrel-core/error_text.h"
#include "ostrel-core/evaluator.h"
#include "ostrel-core/number_text.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/records.h"
#include "ostrel-core/registry.h"

namespace ostrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns the empty string when check_candle accepts, otherwise the error's display text, so each
// case can compare a single string whatever the outcome.
std::string candle_error(Candle c) {
  auto s = check_candle(c);
  return s ? "" : s.error().display();
}

// Some cases break more than one rule, and the expected text shows which rule is checked first.
// "volume before range" has low 2 above high 1 and an infinite volume, yet reports the volume. The
// Candle fields are ts, open, high, low, close, volume. -0.0 volume passes because it compares
// equal to zero, while -1e-300 fails.
TEST(Records, CandleChecksInOrder) {
  struct Case {
    const char* id;
    Candle c;
    const char* want;
  } cases[] = {
      {"valid flat", {0, 1, 1, 1, 1, 0}, ""},
      {"nan price",
       {0, kNaN, 2, 1, 1, 1},
       "invalid candle: open, high, low, close must all be finite"},
      {"volume before range", {0, 1, 1, 2, 1, kInf}, "invalid candle: volume must be finite"},
      {"negative tiny volume",
       {0, 1, 1, 1, 1, -1e-300},
       "invalid candle: volume must be non-negative"},
      {"negative zero volume", {0, 1, 1, 1, 1, -0.0}, ""},
      {"low above high", {0, 1, 1, 2, 1, 1}, "invalid candle: high must be >= low"},
      {"close above high", {0, 1, 2, 1, 3, 1}, "invalid candle: high must be >= open and >= close"},
      {"open below low", {0, 0.5, 2, 1, 1, 1}, "invalid candle: low must be <= open and <= close"},
  };
  for (const auto& c : cases) EXPECT_EQ(candle_error(c.c), c.want) << c.id;
}

// The build derives every step's columns and acceptance flags in one branch-free pass; the
// flags must agree with the per-step checks on every combination of fields drawn from values at
// and around each rule's edge, and the columns must hold the records' prices bit for bit.
TEST(Records, BlockColumnsAgreeWithTheCandleCheck) {
  // Each value sits at or near an edge of a rule: NaN and the infinities for finiteness, the
  // signed zeros and tiny values for the sign rules, and 1, 2 and 1e308 for the ordering rules.
  const double pool[] = {kNaN, -kInf, kInf, -1e-300, -0.0, 0.0, 1e-300, 1.0, 2.0, 1e308};
  constexpr std::size_t k = std::size(pool);
  std::vector<Candle> candles;
  // k is 10, so this makes 10^5 = 100000 candles, one for each combination of the five non-ts
  // fields.
  for (std::size_t i = 0; i < k * k * k * k * k; ++i) {
    // i is read as five base-k digits, with the lowest digit as open. For i = 123: open = pool[3]
    // = -1e-300, high = pool[2] = +inf, low = pool[1] = -inf, and close and volume are pool[0] =
    // NaN.
    std::size_t r = i;
    double f[5];
    for (double& x : f) {
      x = pool[r % k];
      r /= k;
    }
    candles.push_back({0, f[0], f[1], f[2], f[3], f[4]});
  }
  // One StepContext buffer of kMax entries is reused for each block. Only its first n entries are
  // refilled and passed on, so stale entries beyond n are never read.
  std::vector<StepContext> steps(BlockColumns::kMax);
  BlockColumns columns;
  for (std::size_t b = 0; b < candles.size(); b += BlockColumns::kMax) {
    // The last block is shorter when the candle count is not a multiple of kMax.
    const std::size_t n = std::min(BlockColumns::kMax, candles.size() - b);
    for (std::size_t j = 0; j < n; ++j) {
      steps[j].candle = &candles[b + j];
      // Every pool value as a reference, and steps without one.
      const std::size_t r = (b + j) % (k + 1);
      steps[j].reference = r < k ? std::optional<double>(pool[r]) : std::nullopt;
    }
    const StepBlock blk = columns.fill(std::span(steps).first(n));
    // Values are compared by bit pattern so that NaN matches NaN and -0.0 differs from 0.0.
    // Operator == would get both of these wrong.
    auto same = [](double a, double x) {
      return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(x);
    };
    for (std::size_t j = 0; j < n; ++j) {
      const Candle& c = candles[b + j];
      ASSERT_EQ(blk.candle_ok[j] != 0, check_candle(c).has_value()) << b + j;
      ASSERT_EQ(blk.close_ok[j] != 0, std::isfinite(c.close)) << b + j;
      const std::optional<double> ref = steps[j].reference;
      // pair_ok needs a reference that is present and finite, and a finite close.
      ASSERT_EQ(blk.pair_ok[j] != 0, ref && std::isfinite(*ref) && std::isfinite(c.close)) << b + j;
      const Candle got = blk.candles[j];
      ASSERT_TRUE(same(got.open, c.open) && same(got.high, c.high) && same(got.low, c.low) &&
                  same(got.close, c.close) && same(got.volume, c.volume))
          << b + j;
    }
  }
}

TEST(Records, OrderBookAndOtherRecords) {
  auto book = [](std::vector<Level> b, std::vector<Level> a) {
    auto s = check_order_book({std::move(b), std::move(a)});
    return s ? std::string() : s.error().display();
  };
  // A bid price of 0 breaks the level rule before the book's shape is examined.
  EXPECT_EQ(book({{0, 1}}, {{1, 1}}),
            "invalid order book: level price must be finite and positive");
  EXPECT_EQ(book({}, {{1, 1}}),
            "invalid order book: order book must have at least one bid and one ask");
  // Equal prices on one side are rejected, because the order must be strict.
  EXPECT_EQ(book({{101, 1}, {101, 2}}, {{102, 1}}),
            "invalid order book: bids must be strictly descending in price");
  EXPECT_EQ(book({{101, 1}}, {{102, 1}, {102, 1}}),
            "invalid order book: asks must be strictly ascending in price");
  // An equal best bid and best ask counts as crossed.
  EXPECT_EQ(book({{101, 1}}, {{101, 1}}),
            "invalid order book: order book must be uncrossed (best_bid < best_ask)");
  // A size of -0.0 is accepted, but a price of -0.0 is not positive, as the next line shows.
  EXPECT_EQ(book({{100, -0.0}}, {{101, 1}}), "");
  EXPECT_FALSE(check_level({-0.0, 1}));

  // A negative first field is accepted as long as the other values pass.
  DerivativesTick d{-0.01, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(check_derivatives_tick(d));
  d.open_interest = kNaN;
  d.mark_price = 0;
  // Both open_interest and mark_price were made bad, but only the price rule's text is reported.
  EXPECT_EQ(check_derivatives_tick(d).error().display(),
            "invalid derivatives tick: mark_price, index_price and futures_price must be finite "
            "and positive");
  CrossSection cs{{{kInf, 1, false, false}}, 0};
  EXPECT_EQ(check_cross_section(cs).error().display(),
            "invalid cross-section: member change must be finite");
  EXPECT_EQ(check_cross_section({}).error().display(),
            "invalid cross-section: cross-section must contain at least one member");
  EXPECT_EQ(check_trade({1, -1, Side::Buy, 0}).error().display(),
            "invalid trade: trade size must be finite and non-negative");
}

// Each text is the kind's prefix plus the detail. invalid_input nests the wrapped IndicatorError's
// full display after its own prefix.
TEST(Errors, DisplayTexts) {
  EXPECT_EQ(IndicatorError::zero_period().display(), "period must be greater than zero");
  EXPECT_EQ(IndicatorError::period_too_large().display(),
            "invalid period: period exceeds the maximum supported window length (see MAX_PERIOD)");
  EXPECT_EQ(IndicatorError::non_finite_input().display(),
            "input value must be finite (got NaN or infinity)");
  EXPECT_EQ(IndicatorError::zero_multiplier().display(), "multiplier must be greater than zero");
  EXPECT_EQ(IndicatorError(IndicatorError::Kind::InvalidTick, "x").display(), "invalid tick: x");
  EXPECT_EQ(IndicatorError::invalid_parameter("x").display(), "invalid parameter: x");
  EXPECT_EQ(EngineError::unknown_indicator_type("Foo").display(), "unknown indicator type: Foo");
  EXPECT_EQ(EngineError::invalid_parameters("Sma", "x").display(),
            "invalid parameters for indicator Sma: x");
  EXPECT_EQ(EngineError(EngineError::Kind::InvalidStrategySpec, "x").display(),
            "invalid strategy spec: x");
  EXPECT_EQ(EngineError(EngineError::Kind::UndeclaredIndicator, "x").display(),
            "rule references undeclared indicator: x");
  EXPECT_EQ(
      EngineError::invalid_input(IndicatorError(IndicatorError::Kind::InvalidTrade, "y")).display(),
      "invalid input data: invalid trade: y");
}

// bounded_name keeps at most 256 bytes and appends "..." only when it cut something. A cut never
// splits a UTF-8 sequence: a character that would cross byte 256 is dropped whole.
TEST(Errors, EchoedNamesAreCutAtACharacterBoundary) {
  const std::string a255(255, 'a'), a256(256, 'a');
  struct Case {
    const char* id;
    std::string name, want;
  } cases[] = {
      {"empty", "", ""},
      {"at-limit", a256, a256},
      {"one-over", a256 + "b", a256 + "..."},
      {"far-over", std::string(100000, 'a'), a256 + "..."},
      // Bytes 255-256 hold one character: it does not fit and is left out whole.
      {"two-byte-split", a255 + "\xc3\xa9" + "b", a255 + "..."},
      {"two-byte-fits", a255.substr(1) + "\xc3\xa9" + "b", a255.substr(1) + "\xc3\xa9..."},
      {"four-byte-split", std::string(253, 'a') + "\xf0\x9d\x84\x9e" + "b",
       std::string(253, 'a') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(bounded_name(c.name), c.want) << c.id;
  // The registry echoes an unknown name through the same bound, so a 1000-byte name comes back as
  // 256 bytes plus "...".
  auto unknown = Registry::instance().build(std::string(1000, 'F'), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown indicator type: " + std::string(256, 'F') + "...");
}

// The output uses the shortest digits that round-trip, and never exponent notation. 1e21 is
// written out in full, 1.5e-7 becomes 0.00000015, and negative zero keeps its sign.
TEST(NumberText, ShortestPositional) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {{2.5, "2.5"},
               {0.1, "0.1"},
               {-3, "-3"},
               {1e21, "1000000000000000000000"},
               {-0.0, "-0"},
               {0, "0"},
               {1.5e-7, "0.00000015"},
               {123.456, "123.456"},
               {3.0000000000000004, "3.0000000000000004"},
               {4294967296.0, "4294967296"}};
  for (const auto& c : cases) EXPECT_EQ(shortest_positional(c.x), c.want) << c.want;
}

// read_params reports its error as a plain string, not as an error object with display().
std::string param_error(std::string_view sig, std::vector<double> v) {
  auto r = read_params(sig, v);
  return r ? "" : r.error();
}

TEST(Params, ReadingRules) {
  struct Case {
    const char* id;
    const char* sig;
    std::vector<double> v;
    const char* want;
  } cases[] = {
      {"missing", "N", {}, "missing parameter #0"},
      {"fraction", "N", {2.5}, "parameter #0 must be a positive integer, got 2.5"},
      {"zero", "N", {0}, "parameter #0 must be a positive integer, got 0"},
      {"negative", "N", {-3}, "parameter #0 must be a positive integer, got -3"},
      {"nan", "N", {kNaN}, "parameter #0 must be finite"},
      {"within tolerance", "N", {1.0000000000000002}, ""},
      {"beyond tolerance",
       "N",
       {3.0000000000000004},
       "parameter #0 must be a positive integer, got 3.0000000000000004"},
      {"tiny positive", "N", {1e-300}, ""},
      {"u32 bounds", "UU", {0, 4294967295.0}, ""},
      {"u32 above", "U", {4294967296.0}, "parameter #0 must be a u32, got 4294967296"},
      {"u32 negative", "U", {-1}, "parameter #0 must be a u32, got -1"},
      {"i32 bounds", "I", {-2147483648.0}, ""},
      {"i32 above", "I", {2147483648.0}, "parameter #0 must be an i32, got 2147483648"},
      {"first bad wins", "NF", {0, kNaN}, "parameter #0 must be a positive integer, got 0"},
      {"second", "FN", {1, 2.5}, "parameter #1 must be a positive integer, got 2.5"},
      {"surplus ignored", "N", {3, 99, kNaN}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(param_error(c.sig, c.v), c.want) << c.id;

  auto p = read_params("NIU", std::vector<double>{1e300, -5, 7});
  ASSERT_TRUE(p);
  // n() clamps values beyond size_t's range instead of failing.
  EXPECT_EQ(p->n(0), std::numeric_limits<std::size_t>::max());  // saturates
  EXPECT_EQ(p->i32(1), -5);
  EXPECT_EQ(p->u32(2), 7u);
}

// Names match exactly: a different case, an empty name or a trailing space each counts as unknown.
TEST(Registry, UnknownNames) {
  for (const char* name : {"sma", "Foo", "", "Sma "}) {
    auto r = Registry::instance().build(name, std::vector<double>{20});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("unknown indicator type: ") + name);
  }
}

TEST(RollingMean, Basics) {
  auto rm = numeric::RollingMean::create(3);
  ASSERT_TRUE(rm);
  // With period 3, push returns nothing until three finite values are held.
  EXPECT_FALSE(rm->push(1));
  EXPECT_FALSE(rm->push(2));
  // The NaN is left out of the window rather than counted. The next push therefore averages 1, 2
  // and 3 to give 2.0.
  EXPECT_FALSE(rm->push(kNaN));
  EXPECT_EQ(rm->push(3), 2.0);
  EXPECT_EQ(numeric::RollingMean::create(0).error().display(), "period must be greater than zero");
  // MAX_PERIOD is itself allowed; one above it fails.
  EXPECT_FALSE(numeric::RollingMean::create(MAX_PERIOD + 1));
  EXPECT_TRUE(numeric::RollingMean::create(MAX_PERIOD));
  // After 48 accepted inputs the sum was re-summed from the window.
  auto r3 = numeric::RollingMean::create(3);
  std::optional<double> last;
  for (int i = 1; i <= 48; ++i) last = r3->push(i * 0.1);
  // Adding the last three inputs in window order from -0.0, the identity for addition, reproduces
  // a fresh sum exactly. The exact equality below holds only if the running sum carries no
  // rounding left from earlier additions and removals.
  double exact = -0.0;
  for (int i = 46; i <= 48; ++i) exact += i * 0.1;
  EXPECT_EQ(*last, exact / 3);
}

}  // namespace
}  // namespace ostrel
