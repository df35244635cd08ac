// Live builds of the streaming universe: a store that keeps its evaluators between builds must
// answer every command exactly as one that replays everything on every build.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "feature-store-core/build.h"
#include "feature-store-core/store.h"
#include "feature-store-core/universe.h"
#include "tests/cpp/every_output_spec.h"
#include "tests/cpp/test_support.h"

namespace ostrel::store {
namespace {

std::string answer(FeatureStore& s, const std::string& cmd) {
  auto r = s.handle_command(cmd);
  return r ? "ok " + *r : "error " + r.error().display();
}

FeatureStore make_store(const std::string& spec, bool cached) {
  auto s = FeatureStore::create(spec);
  EXPECT_TRUE(s) << spec;
  s->live().set_enabled(cached);
  return std::move(*s);
}

// Specifications that between them reach every part of a live build: multi-output evaluators
// read through fields, a feed-dependent indicator, both warm-up policies, windows, labels whose
// horizon outruns the data, both scalings and CSV output.
std::vector<std::string> specs() {
  const std::string candle =
      R"({"kind":"indicator","name":"Sma","params":[3]},)"
      R"({"kind":"indicator","name":"BollingerBands","params":[4,2],"field":"lower"},)"
      R"({"kind":"indicator","name":"BollingerBands","params":[4,2],"field":"upper"},)"
      R"({"kind":"indicator","name":"Rsi","params":[2]},)"
      R"({"kind":"indicator","name":"Atr","params":[2]},)"
      R"({"kind":"price","field":"close"})";
  const std::string labels =
      R"("labels":[{"kind":"forward_return","horizon":1,"log":false},)"
      R"({"kind":"triple_barrier","horizon":3,"up":0.01,"down":0.01},)"
      R"({"kind":"forward_return","horizon":18446744073709551615,"log":true}])";
  auto spec = [&](const std::string& features, const std::string& rest) {
    return R"({"universe":["A"],"features":[)" + features + "]" + rest + "}";
  };
  return {
      spec(candle, ""),
      spec(candle, R"(,"warmup":"skip",)" + labels),
      spec(candle, R"(,"window":1,)" + labels),
      spec(candle, R"(,"window":3,"warmup":"skip","scaling":"z_score",)" + labels),
      spec(candle, R"(,"window":2,"scaling":"min_max","output":"csv")"),
      spec(R"({"kind":"indicator","name":"Beta","params":[3]},{"kind":"price","field":"open"})",
           R"(,"window":4,)" + labels),
      spec(
          R"({"kind":"indicator","name":"Ema","params":[2]})",
          R"(,"warmup":"skip","window":2,"labels":[{"kind":"forward_return","horizon":2,"log":false}])"),
  };
}

// A seeded random command sequence: pushes with and without feeds, batches, builds in every
// format, labels, spec changes and resets, and failing commands of every kind.
class Commands {
 public:
  explicit Commands(std::uint64_t seed) : rng_(seed) {}

  std::string next(const std::vector<std::string>& spec_pool) {
    switch (pick(16)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return push(false);
      case 4:
      case 5:
        return push(true);
      case 6:
        return push_batch();
      case 7:
      case 8:
        return R"({"cmd":"build"})";
      case 9: {
        const char* formats[] = {R"("csv")", R"("json")", "7", R"("arrow")"};
        return R"({"cmd":"build","format":)" + std::string(formats[pick(4)]) + "}";
      }
      case 10:
        return R"({"cmd":"labels"})";
      case 11:
        return R"({"cmd":"set_spec","spec":)" + spec_pool[pick(spec_pool.size())] + "}";
      case 12: {
        const char* bad[] = {
            R"({"cmd":"set_spec","spec":{"universe":["A"],"features":[]}})",
            R"({"cmd":"set_spec","spec":{"universe":["A"],"features":[{"kind":"indicator","name":"Nope"}]}})",
            R"({"cmd":"push","symbol":"A","candle":{"ts":1,"open":1}})",
            R"({"cmd":"push","candle":[1,1,1,1,1,1]})",
            R"({"cmd":"push_batch","symbol":"A","candles":[[1,1,1,1,1,1],[2,1]]})",
            R"({"cmd":"build_batch","data":{"Z":[[1,1,2,0.5,1.5,3]]}})",
            R"({"cmd":"build","format":"parquet"})",
            R"({"cmd":"nope"})",
            R"({"cmd":"build"} x)",
        };
        return bad[pick(sizeof bad / sizeof bad[0])];
      }
      case 13:
        return pick(3) == 0 ? R"({"cmd":"reset"})" : push(false);
      case 14: {  // a feed that makes its symbol unbuildable, or a malformed book
        const std::string sym = symbol();
        if (pick(2) == 0)
          return R"({"cmd":"push","symbol":")" + sym + R"(","candle":)" + candle() +
                 R"(,"feeds":{"orderbook":{"bids":[[-1,1]],"asks":[[101,1]]}}})";
        return R"({"cmd":"push","symbol":")" + sym + R"(","candle":)" + candle() +
               R"(,"feeds":{"deriv":null,"trades":[]}})";
      }
      default:
        return R"({"cmd":"version"})";
    }
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  std::string symbol() {
    const char* names[] = {"A", "B", "b", ""};
    return names[pick(4)];
  }
  std::string num(double x) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6g", x);
    return buf;
  }
  std::string candle() {
    // A random walk with the odd zero close (labels give NaN) and the odd invalid bar (candle
    // indicators reject the step).
    price_ *= std::exp(0.02 * std::normal_distribution<double>(0, 1)(rng_));
    const double c = pick(25) == 0 ? 0.0 : price_;
    const double h = std::max(price_, c) * (1 + 0.01 * static_cast<double>(pick(3)));
    const double l = pick(30) == 0 ? h * 2 : std::min(price_, c) * 0.99;
    ++ts_;
    std::string out = "[";
    out += std::to_string(ts_);
    for (double x : {price_, h, l, c, static_cast<double>(1 + pick(100))}) {
      out += ',';
      out += num(x);
    }
    out += ']';
    return out;
  }
  std::string push(bool reference) {
    std::string s = R"({"cmd":"push","symbol":")" + symbol() + R"(","candle":)" + candle();
    if (reference)
      s += R"(,"feeds":{"reference":)" + num(price_ * 0.5 + static_cast<double>(pick(5))) + "}";
    return s + "}";
  }
  std::string push_batch() {
    std::string s = R"({"cmd":"push_batch","symbol":")" + symbol() + R"(","candles":[)";
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += candle();
    }
    return s + "]}";
  }

  std::mt19937_64 rng_;
  double price_ = 100;
  std::int64_t ts_ = 0;
};

TEST(LiveBuild, EveryResponseEqualsAFullReplay) {
  const std::vector<std::string> pool = specs();
  constexpr std::uint64_t kSequences = 3000;
  for (std::uint64_t seed = 1; seed <= kSequences; ++seed) {
    const std::string& first = pool[seed % pool.size()];
    FeatureStore live = make_store(first, true);
    FeatureStore replay = make_store(first, false);
    Commands gen(seed);
    std::vector<std::string> trace;
    for (int k = 0; k < 40; ++k) {
      const std::string cmd = gen.next(pool);
      trace.push_back(cmd);
      const std::string want = answer(replay, cmd);
      const std::string got = answer(live, cmd);
      if (got != want) {
        std::string all;
        for (const auto& t : trace) all += t + "\n";
        FAIL() << "seed " << seed << " differs at command " << k << "\n"
               << all << "live:   " << got << "\nreplay: " << want;
      }
    }
  }
}

std::string push_cmd(const std::string& symbol, int ts, double close) {
  const std::string c = std::to_string(close);
  return R"({"cmd":"push","symbol":")" + symbol + R"(","candle":[)" + std::to_string(ts) + "," + c +
         "," + c + "," + c + "," + c + ",1]}";
}

// Each build feeds the evaluators exactly the steps pushed since the previous one, whatever the
// history; a new specification or a reset starts from the first step again.
TEST(LiveBuild, FeedsOnlyNewSteps) {
  FeatureStore s = make_store(
      R"({"universe":["A"],"window":1,"features":[{"kind":"indicator","name":"Sma","params":[5]},)"
      R"({"kind":"indicator","name":"Ema","params":[5]}]})",
      true);
  auto fed = [&] { return s.live().steps_fed(); };
  struct Step {
    int pushes_a, pushes_b;
    const char* extra;  // a command run before the build, or nullptr
    std::uint64_t want;
  } steps[] = {
      {100, 50, nullptr, 150},  // the first build replays everything
      {1, 1, nullptr, 2},
      {0, 0, nullptr, 0},
      {3, 0, nullptr, 3},
      {0, 0, R"({"cmd":"build","format":"arrow"})", 0},  // failed before building
      {1, 0,
       R"({"cmd":"set_spec","spec":{"universe":["A"],"features":[{"kind":"price","field":"close"}]}})",
       156},  // another specification: everything again
      {2, 0,
       R"({"cmd":"set_spec","spec":{"universe":["A"],"features":[{"kind":"indicator","name":"Sma","params":[2]}]}})",
       158},
      {0, 0, R"({"cmd":"reset"})", 0},
      {4, 0, nullptr, 4},
  };
  int ts = 0;
  for (const Step& st : steps) {
    for (int i = 0; i < st.pushes_a; ++i, ++ts)
      ASSERT_TRUE(s.handle_command(push_cmd("A", ts, 10 + ts % 7)));
    for (int i = 0; i < st.pushes_b; ++i, ++ts)
      ASSERT_TRUE(s.handle_command(push_cmd("B", ts, 20 + ts % 5)));
    if (st.extra) (void)s.handle_command(st.extra);
    const std::uint64_t before = fed();
    ASSERT_TRUE(s.handle_command(R"({"cmd":"build"})"));
    EXPECT_EQ(fed() - before, st.want) << "after " << st.pushes_a << "+" << st.pushes_b;
  }
}

// With a window the rows a store keeps stay bounded however long it runs; the evaluators' state
// is bounded by their periods.
TEST(LiveBuild, WindowBoundsTheCache) {
  FeatureStore s = make_store(
      R"({"universe":["A"],"window":5,"features":[{"kind":"indicator","name":"Sma","params":[20]},)"
      R"({"kind":"price","field":"close"}],)"
      R"("labels":[{"kind":"forward_return","horizon":3,"log":false}]})",
      true);
  std::size_t high_water = 0, after_first = 0;
  for (int i = 1; i <= 1000000; ++i) {
    const double c = 100 + (i % 13);
    s.universe().push("A", Candle{i, c, c, c, c, 1.0}, StepFeeds{});
    if (i % 997 == 0 || i == 1000000) {
      ASSERT_TRUE(s.handle_command(R"({"cmd":"build"})"));
      const std::size_t bytes = s.live().row_bytes();
      if (after_first == 0) after_first = bytes;
      high_water = std::max(high_water, bytes);
    }
  }
  // 2 x window rows of 3 cells plus their step indexes, whatever the history.
  EXPECT_LE(high_water, 2 * 5 * (3 * sizeof(double) + sizeof(std::size_t)));
  EXPECT_EQ(high_water, after_first);
}

// Every registered name, its value and every extra, fed in uneven pieces by successive builds
// while the universe's lists move in memory, gives the table of a replay bit for bit: no
// evaluator may depend on where a block starts or keep a view of an earlier step's data.
TEST(LiveBuild, EveryRegisteredNameResumesExactly) {
  const FeatureSpec spec = testing::every_output_spec();
  const auto steps = testing::random_walk(700, 5);
  Universe u;
  LiveCache live, replay;
  replay.set_enabled(false);
  std::size_t at = 0;
  for (std::size_t piece : {1, 2, 255, 3, 1, 300, 138}) {
    for (std::size_t k = 0; k < piece; ++k, ++at) {
      const testing::Step& st = steps[at];
      u.push("A", st.candle, StepFeeds{st.reference, st.deriv, st.book, st.trades, st.section});
    }
    auto a = build_live(u, spec, live);
    auto b = build_live(u, spec, replay);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->rows, b->rows);
    for (std::size_t r = 0; r < a->rows; ++r) {
      ASSERT_EQ(a->index[r].ts, b->index[r].ts);
      for (std::size_t c = 0; c < a->columns.size(); ++c)
        ASSERT_TRUE(testing::same_bits(a->row(r)[c], b->row(r)[c]))
            << a->columns[c] << " row " << r << " after " << at << " steps";
    }
  }
}

}  // namespace
}  // namespace ostrel::store
