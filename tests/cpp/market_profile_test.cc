// Market profile: hand-checked windows through the histogram, the value-area expansion (its tie
// rule and edges versus centres), naked levels being traded through, calendar sessions across
// day changes and 1970, the frozen first-bars range, and every construction error text.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel-core/registry.h"
#include "tests/cpp/test_support.h"

namespace ostrel {
namespace {

struct Row {
  std::optional<double> value;
  std::vector<double> extras;
};

std::vector<Row> run(std::string_view name, std::vector<double> params,
                     const std::vector<Candle>& cs) {
  auto ev = Registry::instance().build(name, params);
  EXPECT_TRUE(ev.has_value()) << name << ": " << (ev ? "" : ev.error().display());
  std::vector<Row> out;
  if (!ev) return out;
  for (const Candle& c : cs) {
    StepContext ctx;
    ctx.candle = &c;
    Row r;
    r.value = (*ev)->update(ctx);
    if (r.value) {
      auto e = (*ev)->extras();
      r.extras.assign(e.begin(), e.end());
    }
    out.push_back(r);
  }
  return out;
}

Candle hl(double high, double low, double volume, double close = 0, std::int64_t ts = 0) {
  return {ts, low, high, low, close == 0 ? low : close, volume};
}

// Window low 0, high 4, 4 bins of width 1. Volume histogram [1, 4, 3, 1] (the last candle's
// high falls into the last bin), POC bin 1; time-at-price counts [1, 2, 1, 1].
const std::vector<Candle> kWindow = {hl(1, 0, 2), hl(2, 1, 6), hl(4, 3, 1)};

TEST(MarketProfile, HistogramMembersOnAHandWindow) {
  struct Case {
    const char* name;
    std::vector<double> params;
    double value;
    std::vector<double> extras;
    const char* shows;
  } cases[] = {
      {"VolumeProfile", {3, 4}, 0, {0, 4}, "window range"},
      {"TpoProfile", {3, 4}, 0, {0, 4}, "window range"},
      // 4 -> above (3) beats below (1): 7 >= 6.3 stops
      {"ValueArea", {3, 4, 0.7}, 1.5, {1.5, 3, 1}, "edges of the value area"},
      {"CompositeProfile", {3, 4, 0.7}, 1.5, {1.5, 2.5, 1.5}, "centres, same poc"},
      // tie 1 vs 1 goes above, then only below remains: every bin with volume is inside
      {"ValueArea", {3, 4, 1}, 1.5, {1.5, 4, 0}, "pct 1, tie goes to the bin above"},
      {"CompositeProfile", {3, 4, 1}, 1.5, {1.5, 3.5, 0.5}, "pct 1 as centres"},
      {"HighLowVolumeNodes", {3, 4}, 1.5, {1.5, 0.5}, "first of the smallest positive bins"},
      {"ProfileShape", {3, 4}, 0, {}, "POC in the middle third"},
      {"SinglePrints", {3, 4}, 3, {}, "bins with a count of exactly 1"},
  };
  for (const auto& c : cases) {
    const auto out = run(c.name, c.params, kWindow);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(out[0].value || out[1].value) << c.name << ": not warm before period";
    ASSERT_TRUE(out[2].value) << c.name;
    EXPECT_EQ(*out[2].value, c.value) << c.name << " " << c.shows;
    EXPECT_EQ(out[2].extras, c.extras) << c.name << " " << c.shows;
  }
}

TEST(MarketProfile, DegenerateWindows) {
  // Every candle at one price: the whole volume in bin 0, no time-at-price histogram.
  const std::vector<Candle> flat = {hl(5, 5, 1), hl(5, 5, 2)};
  EXPECT_EQ(run("ValueArea", {2, 10, 0.7}, flat)[1].extras, (std::vector<double>{5, 5, 5}));
  EXPECT_EQ(run("SinglePrints", {2, 10}, flat)[1].value, 0.0);
  EXPECT_EQ(run("ProfileShape", {2, 10}, flat)[1].value, -1.0);
  // No volume at all: hvn and lvn are both bin 0's centre.
  const std::vector<Candle> dry = {hl(2, 0, 0), hl(4, 1, 0)};
  EXPECT_EQ(run("HighLowVolumeNodes", {2, 4}, dry)[1].extras, (std::vector<double>{0.5, 0.5}));
  // A range far below the bin count's resolution: the bin width underflows to 0 and every
  // price is clamped into a valid bin instead of an infinite or NaN index.
  const std::vector<Candle> tiny = {hl(1e-320, 0, 1), hl(2e-320, 1e-320, 1)};
  const auto out = run("ValueArea", {2, 1e6, 0.7}, tiny);
  ASSERT_TRUE(out[1].value);
  for (double x : out[1].extras) EXPECT_TRUE(std::isfinite(x));
}

// Runs of equal bins (a bin count far above the window) must give what a plain per-bin
// histogram gives.
TEST(MarketProfile, ManyBinsMatchAPerBinHistogram) {
  const auto steps = testing::random_walk(60, 7);
  std::vector<Candle> cs;
  for (const auto& s : steps) cs.push_back(s.candle);
  const std::size_t period = 5, bins = 100000;
  const auto out = run("CompositeProfile", {5, 100000, 0.6}, cs);
  for (std::size_t t = period - 1; t < cs.size(); ++t) {
    double low = cs[t].low, high = cs[t].high;
    for (std::size_t i = t + 1 - period; i <= t; ++i) {
      low = std::min(low, cs[i].low);
      high = std::max(high, cs[i].high);
    }
    const double w = (high - low) / static_cast<double>(bins);
    auto bin = [&](double p) {
      const double x = std::floor((p - low) / w);
      return x <= 0 ? std::size_t{0}
                    : std::min(bins - 1, static_cast<std::size_t>(std::min(x, 1e9)));
    };
    std::vector<double> v(bins, -0.0);
    for (std::size_t i = t + 1 - period; i <= t; ++i) {
      const Candle& c = cs[i];
      if (c.volume == 0) continue;
      const std::size_t lo = bin(c.low), hi = c.high > c.low ? bin(c.high) : lo;
      for (std::size_t k = lo; k <= hi; ++k) v[k] += c.volume / static_cast<double>(hi - lo + 1);
    }
    std::size_t k = 0;
    double total = -0.0;
    for (std::size_t i = 0; i < bins; ++i) {
      total += v[i];
      if (v[i] > v[k]) k = i;
    }
    std::size_t lo = k, hi = k;
    double acc = v[k];
    while (acc < total * 0.6) {
      if (hi + 1 < bins && (lo == 0 || v[hi + 1] >= v[lo - 1]))
        acc += v[++hi];
      else if (lo > 0)
        acc += v[--lo];
      else
        break;
    }
    auto centre = [&](std::size_t j) { return low + (static_cast<double>(j) + 0.5) * w; };
    ASSERT_TRUE(out[t].value) << t;
    EXPECT_EQ(out[t].extras, (std::vector<double>{centre(k), centre(hi), centre(lo)})) << t;
  }
}

TEST(MarketProfile, NakedPocIsRemovedWhenTradedThrough) {
  const std::vector<Candle> cs = {
      hl(11, 10, 1, 10.5),  // block 1 open: nothing yet
      hl(11, 10, 1, 10.8),  // block 1 done: bins [1, 1], POC 10.25
      hl(21, 20, 1, 20),    // 10.25 still naked
      hl(30, 5, 1, 7),      // trades through 10.25; block 2 POC: bins [0.5, 1.5] -> 23.75
      hl(24, 23, 1, 23.5),  // trades through 23.75: nothing naked, the close
  };
  const auto out = run("NakedPoc", {2, 2}, cs);
  const std::vector<std::optional<double>> want = {std::nullopt, 10.25, 10.25, 23.75, 23.5};
  for (std::size_t i = 0; i < cs.size(); ++i) EXPECT_EQ(out[i].value, want[i]) << i;
}

// The push that fills a block flushes it, so a stored block of a whole period could never be
// flushed again and would grow with every later candle: such a state is refused, one candle short
// of it is what a run leaves.
TEST(MarketProfile, NakedPocRefusesAStoredFullBlock) {
  const Candle c = hl(11, 10, 1, 10.5);
  auto state = [&](std::size_t held) {
    std::vector<std::uint8_t> b;
    StateWriter w(b);
    std::size_t period = 2, bins = 3, levels = 0;
    Candle k = c;
    bool done = false;
    w(period, held);
    for (std::size_t i = 0; i < held; ++i) w(k);
    w(bins, levels, done);
    return b;
  };
  const std::vector<double> params = {2, 3};
  auto ev = testing::build("NakedPoc", params);
  ASSERT_TRUE(ev);
  // the layout written here is the member's own
  ASSERT_EQ(testing::state_after(*ev, std::span(&c, 1)), state(1));
  for (const std::size_t held : {std::size_t{1}, std::size_t{2}}) {
    auto fresh = testing::build("NakedPoc", params);
    EXPECT_EQ(fresh->load_state(state(held)), held < 2) << held;
  }
}

TEST(MarketProfile, VolumeWeightedSupportResistance) {
  const std::vector<Candle> cs = {hl(10, 8, 1), hl(12, 10, 3), hl(14, 12, 0), hl(16, 14, 0)};
  const auto out = run("VolumeWeightedSr", {2}, cs);
  EXPECT_FALSE(out[0].value);
  EXPECT_EQ(out[1].extras, (std::vector<double>{9.5, 11.5}));  // weighted by volume
  EXPECT_EQ(out[2].extras, (std::vector<double>{10, 12}));     // one zero-volume candle
  EXPECT_EQ(out[3].extras, (std::vector<double>{13, 15}));     // no volume: plain means
}

TEST(MarketProfile, SessionsFollowTheLocalDay) {
  const std::int64_t h = 3600000;
  const std::vector<Candle> cs = {
      hl(10, 9, 1, 0, -1),      // 1969-12-31 23:59: us session
      hl(3, 2, 1, 0, 1 * h),    // new day, asia
      hl(4, 1, 1, 0, 7 * h),    // asia widens
      hl(12, 10, 1, 0, 9 * h),  // eu
      hl(6, 5, 1, 0, 26 * h),   // next day: everything reset
  };
  const auto ranges = run("SessionRange", {0}, cs);
  const std::vector<std::vector<double>> want = {
      {0, 0, 1}, {1, 0, 0}, {3, 0, 0}, {3, 2, 0}, {1, 0, 0}};
  for (std::size_t i = 0; i < cs.size(); ++i) EXPECT_EQ(ranges[i].extras, want[i]) << i;
  const auto day = run("SessionHighLow", {0}, cs);
  const std::vector<std::vector<double>> days = {{10, 9}, {3, 2}, {4, 1}, {12, 1}, {6, 5}};
  for (std::size_t i = 0; i < cs.size(); ++i) EXPECT_EQ(day[i].extras, days[i]) << i;
  // A -60 minute offset moves 00:30 UTC back to the previous day's us session.
  const auto shifted =
      run("SessionRange", {-60}, {hl(10, 9, 1, 0, 23 * h), hl(12, 8, 1, 0, h / 2 + 24 * h)});
  EXPECT_EQ(shifted[1].extras, (std::vector<double>{0, 0, 4}));
}

TEST(MarketProfile, FirstBarsRangeFreezes) {
  const std::vector<Candle> cs = {hl(10, 9, 1, 9.5), hl(12, 8, 1, 11), hl(20, 1, 1, 15)};
  const auto ib = run("InitialBalance", {2}, cs);
  const std::vector<std::vector<double>> want = {{10, 9}, {12, 8}, {12, 8}};
  for (std::size_t i = 0; i < cs.size(); ++i) EXPECT_EQ(ib[i].extras, want[i]) << i;
  const auto orng = run("OpeningRange", {2}, cs);
  EXPECT_EQ(orng[0].extras, (std::vector<double>{10, 9, 0}));
  EXPECT_EQ(orng[2].extras, (std::vector<double>{12, 8, 5}));
}

TEST(MarketProfile, ConstructionErrors) {
  const std::string big =
      "invalid period: period exceeds the maximum supported window length (see MAX_PERIOD)";
  const std::string pct = "value_area_pct must be in (0, 1]";
  const double over = 16777217;
  struct Case {
    const char* name;
    std::vector<double> params;
    std::string want;
  } cases[] = {
      {"ValueArea", {20, 10, 0}, "invalid period: " + pct},
      {"ValueArea", {20, 10, 1.0000001}, "invalid period: " + pct},
      {"ValueArea", {20, 10, 1}, ""},
      {"ValueArea", {over, 10, 0}, big},
      {"CompositeProfile", {20, 10, -0.5}, "invalid parameter: " + pct},
      {"CompositeProfile", {20, over, 0.5}, big},
      {"CompositeProfile", {20, 1048577, 0.5}, "invalid period: value area needs bins <= 1048576"},
      {"ValueArea", {20, 1048576, 0.7}, ""},
      {"ProfileShape", {20, 2}, "invalid period: profile shape needs bins >= 3"},
      {"ProfileShape", {over, 2}, big},
      {"ProfileShape", {20, over}, big},
      {"ProfileShape", {20, 3}, ""},
      {"VolumeProfile", {over, 10}, big},
      {"NakedPoc", {20, over}, big},
      {"VolumeWeightedSr", {over}, big},
      {"OpeningRange", {over}, big},
      {"InitialBalance", {over}, ""},
      {"SessionRange", {-2147483648.0}, ""},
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
