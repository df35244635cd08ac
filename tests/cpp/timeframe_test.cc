// Timeframes as text, the buckets they cut time into (to the ends of the 64-bit range), and the
// evaluator of a feature on a longer timeframe: its block loop, its copies and its refusals.

#include "feature-store-core/timeframe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "feature-store-core/build_parts.h"
#include "feature-store-core/resample.h"
#include "feature-store-core/spec.h"
#include "tests/cpp/test_support.h"

namespace ostrel::store {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(Timeframe, ParsesCountUnitAndOffset) {
  struct Case {
    const char* text;
    std::int64_t length, offset;
  } cases[] = {
      {"1s", 1000, 0},
      {"90s", 90'000, 0},
      {"1m", 60'000, 0},
      {"15m", 900'000, 0},
      {"4h", 14'400'000, 0},
      {"1d", 86'400'000, 0},
      {"1w", 604'800'000, 0},
      {"250ms", 250, 0},
      {"1d+22h", 86'400'000, 79'200'000},
      {"1d-2h", 86'400'000, 79'200'000},
      {"1w+4d", 604'800'000, 345'600'000},
      {"1h+2h", 3'600'000, 0},  // an offset of whole bars moves nothing
  };
  for (const Case& c : cases) {
    auto tf = parse_timeframe(c.text);
    ASSERT_TRUE(tf) << c.text << ": " << tf.error();
    EXPECT_EQ(tf->length, c.length) << c.text;
    EXPECT_EQ(tf->offset, c.offset) << c.text;
  }
}

TEST(Timeframe, RefusesWhatIsNotOne) {
  for (const char* text : {"", "m", "1", "1x", "0m", "1 m", "1h+", "1h+2", "1h+2h+3h", "-1h",
                           "99999999999999999999d", "9999999999999w"}) {
    auto tf = parse_timeframe(text);
    EXPECT_FALSE(tf) << "'" << text << "' was read as " << (tf ? tf->length : 0);
  }
}

TEST(Timeframe, BucketsFloorTowardMinusInfinityAtEveryTimeStamp) {
  const Timeframe hour{3'600'000, 0};
  EXPECT_EQ(hour.bucket(0), 0);
  EXPECT_EQ(hour.bucket(3'599'999), 0);
  EXPECT_EQ(hour.bucket(-1), -3'600'000);
  const Timeframe session{86'400'000, 79'200'000};  // days from 22:00
  EXPECT_EQ(session.bucket(79'200'000), 79'200'000);
  EXPECT_EQ(session.bucket(79'199'999), 79'200'000 - 86'400'000);
  // No overflow at the ends of the range: the first bucket is clamped to the smallest stamp.
  EXPECT_EQ(hour.bucket(kMin), kMin);
  EXPECT_LE(hour.bucket(kMax), kMax);
  EXPECT_GT(hour.bucket(kMax), kMax - 3'600'000);
  EXPECT_FALSE(hour.reaches_end(hour.bucket(kMax), kMax, 0));
  EXPECT_TRUE(hour.reaches_end(hour.bucket(kMax), kMax, kMax));
}

TEST(Timeframe, InTheCallersUnit) {
  auto s = in_unit(60'000, 0, TsUnit::Second);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->length, 60);
  EXPECT_FALSE(in_unit(1500, 0, TsUnit::Second));
  auto ns = in_unit(86'400'000, -7'200'000, TsUnit::Nano);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->offset, 79'200'000'000'000);
  EXPECT_FALSE(in_unit(9'000'000'000'000'000, 0, TsUnit::Nano));
}

// Bars of the long-form table's symbols, grouped in symbol order; each symbol's steps must come in
// time order.
SymbolSeries series_of(const std::vector<Candle>& candles) {
  SymbolSeries s;
  for (const Candle& c : candles) s.columns.append(c);
  return s;
}

TEST(Resample, BarsPerBucketInSymbolOrder) {
  Universe u;
  std::vector<Candle> b = {
      {0, 1, 2, 0.5, 1.5, 1}, {59'999, 1.5, 3, 1, 2, 2}, {180'000, 2, 2, 2, 2, 4}};
  u.insert("B", series_of(b));
  u.insert("A", series_of({{-1, 5, 6, 4, 5, 1}}));
  auto r = resample(u, Timeframe{60'000, 0}, false);
  ASSERT_TRUE(r) << r.error().display();
  const ColumnarTable& t = r->table;
  ASSERT_EQ(t.rows, 3u);
  EXPECT_EQ(t.symbols, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(std::vector<std::int64_t>(t.ts.begin(), t.ts.end()),
            (std::vector<std::int64_t>{-60'000, 0, 180'000}));  // the empty minutes give no bar
  const std::vector<double> want = {5, 1, 2, 6, 3, 2, 4, 0.5, 2, 5, 2, 2, 1, 3, 4};
  EXPECT_EQ(std::vector<double>(t.values.begin(), t.values.end()), want);
  EXPECT_EQ(r->counts, (std::vector<std::int64_t>{1, 2, 1}));

  std::swap(b[0], b[1]);
  u.insert("B", series_of(b));
  auto back = resample(u, Timeframe{60'000, 0}, false);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().display(),
            "data: B: ts goes back at step 1 (0 after 59999): resample needs each symbol's bars "
            "in time order");
  Universe prints;
  // Trades may share a ts; price 0 may not.
  prints.insert("T", series_of({{5, 1, 1, 1, 1, 1}, {5, 0, 0, 0, 0, 1}}));
  auto bad_trade = resample(prints, Timeframe{60'000, 0}, true);
  ASSERT_FALSE(bad_trade);
  EXPECT_EQ(bad_trade.error().display(),
            "data: T: malformed trade at step 1: invalid trade: trade price must be finite and "
            "positive");
}

// The evaluator a build makes for a feature on a longer timeframe.
EvaluatorPtr coarse(const char* name, std::vector<double> params, const char* timeframe,
                    const char* rows) {
  FeatureSpec spec;
  spec.universe = {"S"};
  if (rows) spec.timeframe = rows;
  Feature f;
  f.name = name;
  f.params = std::move(params);
  f.timeframe = timeframe;
  f.key = evaluator_key(f);
  f.column = column_name(f);
  spec.features = {f};
  auto plan = make_plan(spec);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().display());
  return plan ? std::move(plan->trial[0]) : nullptr;
}

std::vector<StepContext> contexts(const std::vector<testing::Step>& steps) {
  std::vector<StepContext> out;
  for (const auto& s : steps) out.push_back(testing::full_context(s));
  return out;
}

TEST(CoarseEvaluator, BlocksEqualSingleUpdates) {
  const auto walk = testing::random_walk(400);
  const auto ctx = contexts(walk);
  for (const char* rows : {"1m", static_cast<const char*>(nullptr)}) {
    auto one = coarse("BollingerBands", {5, 2}, "7m", rows);
    auto blocks = coarse("BollingerBands", {5, 2}, "7m", rows);
    const std::vector<std::size_t> lengths = {1, 3, 17, 256, 5};
    const auto a = testing::run_steps(*one, ctx);
    const auto b = testing::run_blocks(*blocks, ctx, lengths, true);
    std::size_t present = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_TRUE(testing::same_bits(a[i], b[i])) << "step " << i;
      present += std::isnan(a[i]) ? 0 : 1;
    }
    EXPECT_GT(present, 300u);
  }
}

// What live builds rely on to revise a forming row: a copy carries on exactly as the original,
// and assigning one back restores the state it was copied from.
TEST(CoarseEvaluator, CopiesCarryOnAsTheOriginal) {
  const auto walk = testing::random_walk(300);
  auto ev = coarse("Atr", {3}, "5m", "1m");
  for (std::size_t i = 0; i < 150; ++i) testing::step(*ev, testing::full_context(walk[i]));
  auto copy = ev->clone();
  ASSERT_TRUE(copy);
  for (std::size_t i = 150; i < 300; ++i) {
    const auto a = testing::step(*ev, testing::full_context(walk[i]));
    const auto b = testing::step(*copy, testing::full_context(walk[i]));
    ASSERT_TRUE(testing::same(a, b)) << "step " << i;
  }
  auto fresh = coarse("Atr", {3}, "5m", "1m");
  ASSERT_TRUE(fresh->assign(*ev));
  const auto a = testing::step(*ev, testing::full_context(walk[0]));
  const auto b = testing::step(*fresh, testing::full_context(walk[0]));
  EXPECT_TRUE(testing::same(a, b));
  EXPECT_FALSE(fresh->assign(*coarse("Atr", {3}, "10m", "1m")));  // another timeframe
}

TEST(CoarseEvaluator, ARefusedStepChangesNothing) {
  auto walk = testing::random_walk(200);
  auto with_bad = walk;
  Candle bad = walk[60].candle;
  bad.low = bad.high + 1;  // an invalid candle between steps 59 and 60
  testing::Step extra = walk[60];
  extra.candle = bad;
  with_bad.insert(with_bad.begin() + 60, extra);
  auto a = coarse("Atr", {3}, "5m", "1m");
  auto b = coarse("Atr", {3}, "5m", "1m");
  const auto clean = testing::replay(*a, walk);
  const auto dirty = testing::replay(*b, with_bad);
  EXPECT_FALSE(dirty[60].value.has_value());
  for (std::size_t i = 0; i < walk.size(); ++i)
    ASSERT_TRUE(testing::same(clean[i], dirty[i < 60 ? i : i + 1])) << "step " << i;
}

}  // namespace
}  // namespace ostrel::store
