// Price transforms, regime labels and calendar effects: hand-checked candle sequences (each row
// says what it shows), the state machines driven through their transitions, calendar days across
// offsets, month ends, leap years and 1970, and every construction error text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ostrel-core/registry.h"
#include "tests/cpp/test_support.h"

namespace ostrel {
namespace {

using Out = std::vector<std::optional<double>>;
constexpr std::nullopt_t kNone = std::nullopt;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Out run(std::string_view name, std::vector<double> params, const std::vector<Candle>& cs,
        std::vector<std::vector<double>>* extras = nullptr) {
  auto ev = Registry::instance().build(name, params);
  EXPECT_TRUE(ev.has_value()) << name << ": " << (ev ? "" : ev.error().display());
  Out out;
  if (!ev) return out;
  for (const Candle& c : cs) {
    StepContext ctx;
    ctx.candle = &c;
    out.push_back((*ev)->update(ctx));
    if (extras) {
      auto e = (*ev)->extras();
      extras->emplace_back(out.back() ? std::vector<double>(e.begin(), e.end())
                                      : std::vector<double>{});
    }
  }
  return out;
}

std::vector<Candle> closes(const std::vector<double>& xs) {
  std::vector<Candle> cs;
  for (double x : xs) cs.push_back({0, x, x, x, x, 1});
  return cs;
}

void expect_out(const Out& got, const Out& want, const std::string& id) {
  ASSERT_EQ(got.size(), want.size()) << id;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].has_value(), want[i].has_value()) << id << " @" << i;
    if (got[i]) {
      EXPECT_DOUBLE_EQ(*got[i], *want[i]) << id << " @" << i;
    }
  }
}

// Milliseconds of a UTC civil time (days from civil, independent of the engine's converter).
std::int64_t utc_ms(std::int64_t y, unsigned m, unsigned d, int hh = 12, int mm = 0) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  return ((days * 24 + hh) * 60 + mm) * 60000;
}

Candle bar(std::int64_t ts, double o, double c) {
  return {ts, o, std::max(o, c), std::min(o, c), c, 1};
}

// ------------------------------------------------------------------ price transforms

TEST(Transforms, PriceTransformsAndHeikinAshi) {
  const Candle c1{0, 10, 14, 8, 12, 1};
  const Candle c2{0, 9, 12, 6, 9, 1};
  expect_out(run("TypicalPrice", {}, {c2}), {9.0}, "typical (12 + 6 + 9) / 3");
  expect_out(run("WeightedClose", {}, {c2}), {9.0}, "weighted (18 + 18) / 4");
  expect_out(run("MedianPrice", {}, {c2}), {9.0}, "median of 12 and 6");
  expect_out(run("AvgPrice", {}, {c1}), {11.0}, "average of four prices");

  std::vector<std::vector<double>> ex;
  const Out ha = run("HeikinAshi", {}, {c1, c2}, &ex);
  // First candle: ha_open is the midpoint of open and close.
  expect_out(ha, {11.0, 11.0}, "heikin-ashi opens");
  EXPECT_EQ(ex[0], (std::vector<double>{11, 14, 8, 11}));
  // Second: ha_open = mid(11, 11), ha_close = 36 / 4 = 9, high max(12, 11, 9), low min(6, ...).
  EXPECT_EQ(ex[1], (std::vector<double>{11, 12, 6, 9}));

  // Prices near the top of the range: the average stays finite and so do later candles.
  const double big = 1.6e308;
  const Candle huge{0, big, big, big, big, 1};
  ex.clear();
  const Out hb = run("HeikinAshi", {}, {huge, huge}, &ex);
  for (double v : ex[1]) EXPECT_DOUBLE_EQ(v, big);

  // The oscillator is the average of ha_close - ha_open: 0 first, then 9 - 11.
  expect_out(run("HeikinAshiOscillator", {1}, {c1, c2}), {0.0, -2.0}, "oscillator period 1");
  expect_out(run("HeikinAshiOscillator", {2}, {c1, c2}), {kNone, -1.0}, "oscillator seeds");

  // Smoothed: the averages of period 2 are (9.5, 13, 7, 10.5); ha_open = mid(9.5, 10.5).
  ex.clear();
  const Out sh = run("SmoothedHeikinAshi", {2}, {c1, c2}, &ex);
  expect_out(sh, {kNone, 10.0}, "smoothed heikin-ashi");
  EXPECT_EQ(ex[1], (std::vector<double>{10, 13, 7, 10}));
}

TEST(Transforms, ThreeLineBreak) {
  struct Case {
    const char* id;
    double lines;
    std::vector<double> xs;
    Out want;
  } cases[] = {
      {"rising lines, a dip above the lowest kept line, then a break",
       3,
       {10, 11, 12, 13, 11.5, 10.5},
       {kNone, 1.0, 1.0, 1.0, 1.0, -1.0}},
      {"equal closes never set a direction", 3, {5, 5, 5}, {kNone, kNone, kNone}},
      {"first move down", 3, {5, 5, 4}, {kNone, kNone, -1.0}},
      {"down lines extend; a rise must beat the highest kept line",
       2,
       {10, 9, 8, 8.5, 10.5},
       {kNone, -1.0, -1.0, -1.0, 1.0}},
      {"a single kept line reverses on any move past it", 1, {10, 11, 10.5}, {kNone, 1.0, -1.0}},
  };
  for (const auto& c : cases)
    expect_out(run("ThreeLineBreak", {c.lines}, closes(c.xs)), c.want, c.id);
}

// ------------------------------------------------------------------ labels

TEST(Transforms, Labels) {
  expect_out(run("TrendLabel", {3}, closes({1, 2, 3, 3, 3, 3, 2})),
             {kNone, kNone, 1.0, 1.0, 0.0, 0.0, -1.0}, "trend label rising, flat, falling");
  expect_out(run("TrendLabel", {4}, closes({0.1, 0.1, 0.1, 0.1})), {kNone, kNone, kNone, 0.0},
             "flat window of an inexact value is 0");
  // Returns ln 2, ln 2, 0: sigma 0 then ln2/sqrt2; the second sits above q75 of {0, ln2/sqrt2}.
  // Then returns 0, 0: sigma 0 lies below q25.
  const Out want = {kNone, kNone, kNone, 1.0, -1.0};
  expect_out(run("RegimeLabel", {2, 2}, closes({1, 2, 4, 4, 4})), want, "regime label");
  // Closes at or below 0 are skipped entirely.
  expect_out(run("RegimeLabel", {2, 2}, closes({1, 0, 2, -3, 4, 4, 4})),
             {kNone, kNone, kNone, kNone, kNone, 1.0, -1.0}, "regime label skips bad closes");
  // A jump across 450 orders of magnitude overflows the ratio of closes, not its logarithm: the
  // labels stay defined while the jump is in the window.
  const Out jump = run("RegimeLabel", {2, 2}, closes({1e-300, 1.1e-300, 1e150, 1.2e150, 1.3e150}));
  for (std::size_t i = 3; i < jump.size(); ++i) {
    ASSERT_TRUE(jump[i].has_value()) << i;
    EXPECT_FALSE(std::isnan(*jump[i])) << i;
  }
  EXPECT_EQ(*jump[3], -1.0);  // sigma of (1036, ln 1.2) sits just below that of (ln 1.1, 1036)
}

// ------------------------------------------------------------------ calendar

TEST(Transforms, OvernightGapAndReturns) {
  const std::vector<Candle> days = {
      bar(utc_ms(2024, 3, 4, 9), 100, 101), bar(utc_ms(2024, 3, 4, 15), 101, 100),
      bar(utc_ms(2024, 3, 5, 9), 110, 111), bar(utc_ms(2024, 3, 5, 15), 111, 121),
      bar(utc_ms(2024, 3, 7, 9), 0, 0),     bar(utc_ms(2024, 3, 8, 9), 5, 6)};
  const double g = 110.0 / 100 - 1;
  expect_out(run("OvernightGap", {0}, days), {kNone, kNone, g, g, -1.0, 0.0},
             "gap per day; a previous close of 0 gives 0");
  std::vector<std::vector<double>> ex;
  const Out oir = run("OvernightIntradayReturn", {0}, days, &ex);
  expect_out(oir, {kNone, kNone, g, g, -1.0, 0.0}, "overnight return");
  EXPECT_DOUBLE_EQ(ex[2][1], 111.0 / 110 - 1);
  EXPECT_DOUBLE_EQ(ex[3][1], 121.0 / 110 - 1);  // against the day's first open
  EXPECT_EQ(ex[4][1], 0.0);                     // the day's first open is 0

  // 22:00 and 23:30 UTC are one day in UTC, two days an hour east of it.
  const std::vector<Candle> late = {bar(utc_ms(2024, 1, 1, 22), 100, 100),
                                    bar(utc_ms(2024, 1, 1, 23, 30), 102, 103)};
  expect_out(run("OvernightIntradayReturn", {0}, late), {kNone, kNone}, "same UTC day");
  ex.clear();
  expect_out(run("OvernightIntradayReturn", {60}, late, &ex), {kNone, 102.0 / 100 - 1},
             "next local day");
  EXPECT_DOUBLE_EQ(ex[1][1], 103.0 / 102 - 1);

  // One millisecond before 1970 is the previous day: floor division, not truncation.
  const std::vector<Candle> epoch = {bar(-1, 100, 100), bar(0, 105, 105)};
  expect_out(run("OvernightGap", {0}, epoch), {kNone, 105.0 / 100 - 1}, "pre-1970 candle");
}

TEST(Transforms, TurnOfMonth) {
  auto series = [](std::vector<std::pair<std::int64_t, double>> ts_close) {
    std::vector<Candle> cs;
    for (auto [ts, c] : ts_close) cs.push_back(bar(ts, c, c));
    return cs;
  };
  // Jan 30, Jan 31, Feb 1 (two candles), Feb 2, Feb 3.
  const auto cs = series({{utc_ms(2023, 1, 30), 100},
                          {utc_ms(2023, 1, 31), 110},
                          {utc_ms(2023, 2, 1, 9), 120},
                          {utc_ms(2023, 2, 1, 15), 121},
                          {utc_ms(2023, 2, 2), 99},
                          {utc_ms(2023, 2, 3), 100}});
  // Only the first of the month counts: Feb 1's return 121/110 - 1, known once Feb 2 begins.
  const double feb1 = 121.0 / 110 - 1;
  expect_out(run("TurnOfMonth", {1, 0, 0}, cs), {kNone, kNone, kNone, kNone, feb1, feb1},
             "first days only");
  // Last days at least the month length: every judged day counts (Jan 31, Feb 1, Feb 2).
  const double r31 = 110.0 / 100 - 1, r1 = 121.0 / 110 - 1, r2 = 99.0 / 121 - 1;
  expect_out(run("TurnOfMonth", {0, 40, 0}, cs),
             {kNone, kNone, r31, r31, (r31 + r1) / 2, (r31 + r1 + r2) / 3}, "every day");
  // The last day of February depends on the leap year.
  const auto leap = series({{utc_ms(2024, 2, 27), 1},
                            {utc_ms(2024, 2, 28), 2},
                            {utc_ms(2024, 2, 29), 3},
                            {utc_ms(2024, 3, 1), 4}});
  expect_out(run("TurnOfMonth", {0, 1, 0}, leap), {kNone, kNone, kNone, 0.5}, "Feb 29 is last");
  const auto plain = series({{utc_ms(2023, 2, 27), 1},
                             {utc_ms(2023, 2, 28), 2},
                             {utc_ms(2023, 3, 1), 3},
                             {utc_ms(2023, 3, 2), 4}});
  expect_out(run("TurnOfMonth", {0, 1, 0}, plain), {kNone, kNone, 1.0, 1.0}, "Feb 28 is last");
}

// The stored day becomes a date on the next day change: a stored day no timestamp can give would
// overflow that arithmetic, so it is refused, while the first and last days of the timestamp
// range load and continue.
TEST(Transforms, TurnOfMonthRefusesAStoredDayNoTimestampGives) {
  auto state = [](std::int64_t day, double prev_close, bool has_prev) {
    std::vector<std::uint8_t> b;
    StateWriter w(b);
    std::uint32_t first = 1, last = 1;
    std::int32_t offset = 0;
    bool has_day = true;
    double last_close = 100, total = -0.0;
    std::size_t count = 0;
    w(first, last, offset, day, has_day, last_close, prev_close, has_prev, total, count);
    return b;
  };
  const Candle c = bar(utc_ms(2023, 1, 30), 100, 100);
  const std::vector<double> params = {1, 1, 0};
  auto ev = testing::build("TurnOfMonth", params);
  ASSERT_TRUE(ev);
  // the layout written here is the member's own
  ASSERT_EQ(testing::state_after(*ev, std::span(&c, 1)),
            state(utc_ms(2023, 1, 30) / 86400000, 0, false));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // The days of the latest and the earliest timestamp; then days beyond any timestamp.
  const struct {
    std::int64_t day;
    bool loads;
  } cases[] = {{kMax / 86400000, true},
               {kMin / 86400000 - 1, true},
               {kMax, false},
               {kMin, false},
               {std::int64_t{1} << 40, false}};
  for (const auto& k : cases) {
    auto fresh = testing::build("TurnOfMonth", params);
    ASSERT_EQ(fresh->load_state(state(k.day, 100, true)), k.loads) << k.day;
    // Judges the stored day (the sanitizers watch the date arithmetic).
    if (k.loads) (void)testing::state_after(*fresh, std::span(&c, 1));
  }
}

TEST(Transforms, RejectedCandleChangesNothing) {
  Candle bad = bar(utc_ms(2024, 3, 6, 9), 100, 100);
  bad.high = kNaN;
  const std::vector<Candle> with = {bar(utc_ms(2024, 3, 4), 100, 100), bad,
                                    bar(utc_ms(2024, 3, 5), 110, 110)};
  expect_out(run("OvernightGap", {0}, with), {kNone, kNone, 110.0 / 100 - 1},
             "invalid candle skipped");
}

TEST(Transforms, ConstructionErrors) {
  const std::string big =
      "invalid period: period exceeds the maximum supported window length "
      "(see MAX_PERIOD)";
  const double over = 16777217;
  struct Case {
    const char* name;
    std::vector<double> params;
    std::string want;
  } cases[] = {
      {"RegimeLabel", {1, 1}, "invalid period: regime label needs vol_period >= 2"},
      {"RegimeLabel", {over, 1}, big},
      {"RegimeLabel", {2, 1}, "invalid period: regime label needs lookback >= 2"},
      {"RegimeLabel", {2, over}, big},
      {"RegimeLabel", {2, 2}, ""},
      {"TrendLabel", {1}, "invalid period: trend label needs period >= 2"},
      {"TrendLabel", {1e-300}, "invalid period: trend label needs period >= 2"},
      {"TrendLabel", {over}, big},
      {"SmoothedHeikinAshi", {1e-300}, "period must be greater than zero"},
      {"HeikinAshiOscillator", {over}, big},
      {"ThreeLineBreak", {1e-300}, "period must be greater than zero"},
      {"ThreeLineBreak", {16777216}, ""},
      {"TurnOfMonth", {0, 0, 0}, "period must be greater than zero"},
      {"TurnOfMonth", {0, 1, -720}, ""},
      {"OvernightGap", {-2147483648.0}, ""},
  };
  for (const auto& c : cases) {
    auto r = Registry::instance().build(c.name, c.params);
    const std::string got = r ? "" : r.error().display();
    const std::string prefix = "invalid parameters for indicator " + std::string(c.name) + ": ";
    EXPECT_EQ(got, c.want.empty() ? "" : prefix + c.want)
        << c.name << " " << ::testing::PrintToString(c.params);
  }
}

}  // namespace
}  // namespace ostrel
