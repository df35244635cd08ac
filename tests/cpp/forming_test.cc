// The forming bar and bounded history of a live store: a build after any sequence of revisions
// must give the bytes of a replay that saw only the final version of every bar, and a retention
// must bound memory without changing what a live build shows of the retained steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "feature-store-core/build.h"
#include "feature-store-core/store.h"
#include "feature-store-core/universe.h"
#include "tests/cpp/every_output_spec.h"
#include "tests/cpp/same_table.h"
#include "tests/cpp/test_support.h"

namespace ostrel::store {
namespace {

std::string answer(FeatureStore& s, const std::string& cmd) {
  auto r = s.handle_command(cmd);
  return r ? "ok " + *r : "error " + r.error().display();
}

std::vector<std::string> spec_pool() {
  const std::string features =
      R"({"kind":"indicator","name":"Sma","params":[3]},)"
      R"({"kind":"indicator","name":"BollingerBands","params":[4,2],"field":"lower"},)"
      R"({"kind":"indicator","name":"Rsi","params":[2]},)"
      R"({"kind":"indicator","name":"Atr","params":[2]},)"
      R"({"kind":"price","field":"close"})";
  const std::string labels = R"("labels":[{"kind":"forward_return","horizon":1,"log":false},)"
                             R"({"kind":"triple_barrier","horizon":3,"up":0.01,"down":0.01}])";
  auto spec = [&](const std::string& f, const std::string& rest) {
    return R"({"universe":["A"],"features":[)" + f + "]" + rest + "}";
  };
  return {
      spec(features, ""),
      spec(features, R"(,"warmup":"skip",)" + labels),
      spec(features, R"(,"window":2,)" + labels),
      spec(features, R"(,"window":3,"warmup":"skip","scaling":"z_score",)" + labels),
      spec(R"({"kind":"indicator","name":"Beta","params":[3]},{"kind":"price","field":"open"})",
           R"(,"window":4,)" + labels),
  };
}

// One symbol's bars as a replay sees them: every closed bar's final version and the forming bar's
// current one, each as the push command that gives it.
struct FinalBars {
  std::vector<std::string> pushes;
  std::int64_t forming_ts = -1;  // the ts of the pending forming bar, -1 for none
};

// Random live traffic: new bars and revisions of the forming bar (forming or committed pushes),
// feeds that come and go, spec changes, resets and builds. It keeps the final bars a replay
// must be fed.
class Traffic {
 public:
  explicit Traffic(std::uint64_t seed) : rng_(seed) {}

  std::string next(const std::vector<std::string>& pool) {
    const std::size_t k = pick(20);
    if (k < 11) return push();
    if (k == 11) return push_batch();
    if (k < 16) return R"({"cmd":"build"})";
    if (k == 16) return R"({"cmd":"labels"})";
    if (k == 17) return R"({"cmd":"set_spec","spec":)" + pool[pick(pool.size())] + "}";
    if (k == 18 && pick(3) == 0) {
      bars_.clear();
      return R"({"cmd":"reset"})";
    }
    return R"({"cmd":"build","format":"csv"})";
  }

  // A store that receives nothing but the final bars, built by full replay.
  std::string replay(const std::string& spec, const std::string& cmd) const {
    auto s = FeatureStore::create(spec);
    EXPECT_TRUE(s);
    s->live().set_enabled(false);
    for (const auto& [symbol, bars] : bars_)
      for (const std::string& p : bars.pushes) EXPECT_TRUE(s->handle_command(p));
    return answer(*s, cmd);
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::string push() {
    const char* names[] = {"A", "B", "b"};
    const std::string sym = names[pick(3)];
    FinalBars& bars = bars_[sym];
    // A revision of the forming bar, or a new bar that commits it.
    const bool revise = bars.forming_ts >= 0 && pick(3) != 0;
    const std::int64_t ts = revise ? bars.forming_ts : ++ts_;
    const bool forming = pick(4) != 0;
    const std::string candle = next_candle(ts);
    const double c = price_;
    std::string feeds;
    // "A" always carries a reference, "B" never, "b" now and then (its bars drift and the
    // symbol becomes unbuildable until a revision takes the odd feed back).
    if (sym == "A" || (sym == "b" && pick(6) == 0)) {
      char ref[80];
      std::snprintf(ref, sizeof ref, R"(,"feeds":{"reference":%.6g})", c * 0.5 + 1);
      feeds = ref;
    }
    const std::string body =
        R"({"cmd":"push","symbol":")" + sym + R"(","candle":)" + candle + feeds;
    if (revise)
      bars.pushes.back() = body + "}";
    else
      bars.pushes.push_back(body + "}");
    bars.forming_ts = forming ? ts : -1;
    return body + (forming ? R"(,"forming":true})" : "}");
  }

  std::string next_candle(std::int64_t ts) {
    price_ *= std::exp(0.02 * std::normal_distribution<double>(0, 1)(rng_));
    const double c = price_, h = c * (1 + 0.01 * static_cast<double>(pick(3))), l = c * 0.99;
    char candle[160];
    std::snprintf(candle, sizeof candle, "[%lld,%.6g,%.6g,%.6g,%.6g,%zu]",
                  static_cast<long long>(ts), c, h, l, c, 1 + pick(50));
    return candle;
  }

  // Closed bars of "B" (which carries no feeds) in one command; the first may close B's forming
  // bar (same ts), otherwise they commit it.
  std::string push_batch() {
    FinalBars& bars = bars_["B"];
    std::string cmd = R"({"cmd":"push_batch","symbol":"B","candles":[)";
    for (std::size_t i = 0, n = 1 + pick(2); i < n; ++i) {
      const bool revise = i == 0 && bars.forming_ts >= 0 && pick(2) == 0;
      const std::string candle = next_candle(revise ? bars.forming_ts : ++ts_);
      const std::string push = R"({"cmd":"push","symbol":"B","candle":)" + candle + "}";
      if (revise)
        bars.pushes.back() = push;
      else
        bars.pushes.push_back(push);
      cmd += (i ? "," : "") + candle;
    }
    bars.forming_ts = -1;
    return cmd + "]}";
  }

  std::mt19937_64 rng_;
  std::map<std::string, FinalBars> bars_;
  double price_ = 100;
  std::int64_t ts_ = 0;
};

TEST(FormingBar, EveryResponseEqualsAReplayOfTheFinalBars) {
  const std::vector<std::string> pool = spec_pool();
  for (std::uint64_t seed = 1; seed <= 600; ++seed) {
    std::string spec = pool[seed % pool.size()];
    auto live = FeatureStore::create(spec);
    ASSERT_TRUE(live);
    Traffic traffic(seed);
    std::string trace;
    for (int k = 0; k < 40; ++k) {
      const std::string cmd = traffic.next(pool);
      trace += cmd + "\n";
      const std::string got = answer(*live, cmd);
      if (cmd.find("set_spec") != std::string::npos && got.starts_with("ok"))
        spec = cmd.substr(cmd.find(R"("spec":)") + 7, cmd.size() - cmd.find(R"("spec":)") - 8);
      if (cmd.find("build") == std::string::npos && cmd.find("labels") == std::string::npos) {
        ASSERT_TRUE(got.starts_with("ok")) << trace << got;
        continue;
      }
      const std::string want = traffic.replay(spec, cmd);
      ASSERT_EQ(got, want) << "seed " << seed << " command " << k << "\n" << trace;
    }
  }
}

// The commit rule, step by step: a revision replaces the forming bar, a later bar commits it
// as it stood, a committed bar of the same ts closes it with its final values.
TEST(FormingBar, CommitRule) {
  auto s =
      FeatureStore::create(R"({"universe":["A"],"features":[{"kind":"price","field":"close"}]})");
  ASSERT_TRUE(s);
  auto push = [&](int ts, int close, const char* forming) {
    const std::string c = std::to_string(close);
    return answer(*s, R"({"cmd":"push","symbol":"A","candle":[)" + std::to_string(ts) + "," + c +
                          "," + c + "," + c + "," + c + ",1]" + forming + "}");
  };
  const char* kForming = R"(,"forming":true)";
  struct Case {
    int ts, close;
    const char* forming;
    const char* table;  // the closes after the push
    std::uint64_t fed;  // steps the build feeds: a revision costs one, never a replay
  } cases[] = {
      {1, 10, kForming, "10", 1},        // a forming bar shows like any row
      {1, 11, kForming, "11", 1},        // revised
      {1, 12, "", "12", 1},              // closed with its final values
      {2, 20, kForming, "12 20", 1},     // a new forming bar
      {3, 30, kForming, "12 20 30", 2},  // a later one commits the previous as it stood
      {3, 31, R"(,"forming":false)", "12 20 31", 1},
      {4, 40, R"(,"forming":null)", "12 20 31 40", 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(push(c.ts, c.close, c.forming), R"(ok {"ok":true})");
    const std::uint64_t before = s->live().steps_fed();
    auto table = build_live(s->universe(), s->spec(), s->live());
    ASSERT_TRUE(table);
    std::string closes;
    for (std::size_t r = 0; r < table->rows; ++r) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s%g", r ? " " : "", table->row(r)[0]);
      closes += buf;
    }
    EXPECT_EQ(closes, c.table) << "after ts " << c.ts << " close " << c.close;
    EXPECT_EQ(s->live().steps_fed() - before, c.fed) << "after ts " << c.ts;
  }
  EXPECT_EQ(answer(*s, R"({"cmd":"push","symbol":"A","candle":[5,1,1,1,1,1],"forming":1})"),
            R"(error bad spec: field "forming" must be true or false)");
}

// Every registered name, its value and every extra, with each bar revised a few times (prices
// and feeds) before it closes, gives at every build the table of a replay of the bars as they
// stand: no member may keep anything of a revision it was shown.
TEST(FormingBar, EveryRegisteredNameRevisesExactly) {
  const FeatureSpec spec = testing::every_output_spec();
  constexpr std::size_t kBars = 48;
  const auto finals = testing::random_walk(kBars, 5);
  const auto drafts = testing::random_walk(kBars * 3, 9);
  auto feeds = [](const testing::Step& st) {
    return StepFeeds{st.reference, st.deriv, st.book, st.trades, st.section};
  };
  auto finals_until = [&](std::size_t n) {
    Universe u;
    for (std::size_t j = 0; j < n; ++j) u.push("A", finals[j].candle, feeds(finals[j]));
    return u;
  };
  Universe live_u, replay_u;
  LiveCache live, replay;
  replay.set_enabled(false);
  auto compare = [&](const char* when, std::size_t bar) {
    auto a = build_live(live_u, spec, live);
    auto b = build_live(replay_u, spec, replay);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(testing::same_table(*a, *b)) << when << " of bar " << bar;
  };
  for (std::size_t i = 0; i < kBars; ++i) {
    const std::int64_t ts = finals[i].candle.ts;
    for (std::size_t d = 0; d < i % 3 + 1; ++d) {  // drafts: different prices and feeds
      testing::Step st = drafts[i * 3 + d];
      st.candle.ts = ts;
      live_u.push("A", st.candle, feeds(st), true);
      replay_u = finals_until(i);
      replay_u.push("A", st.candle, feeds(st));
      if (d % 2 == 0 || i % 5 == 0) compare("draft", i);
    }
    // The final version closes the bar (a committed push of the same ts) or stays forming until
    // the next bar commits it.
    live_u.push("A", finals[i].candle, feeds(finals[i]), i % 2 == 0);
    replay_u = finals_until(i + 1);
    if (i % 4 == 3) compare("final", i);
  }
  compare("end", kBars);
}

// A forming bar whose feeds differ from the closed bars' (a list only it creates, one it lacks)
// leaves the series exactly as it was once revised.
TEST(FormingBar, RevisionRestoresTheFeedLists) {
  Universe u;
  const auto steps = testing::random_walk(3, 2);
  u.push("A", steps[0].candle, StepFeeds{steps[0].reference, {}, {}, {}, {}});
  Candle c = steps[1].candle;
  u.push("A", c, StepFeeds{{}, steps[1].deriv, steps[1].book, {}, {}}, true);
  EXPECT_TRUE(u.forming("A"));
  c.close *= 1.001;
  u.push("A", c, StepFeeds{steps[1].reference, {}, {}, {}, {}}, true);
  const SymbolSeries& s = u.begin()->second;
  EXPECT_EQ(s.steps(), 2u);
  EXPECT_EQ(u.committed("A", s), 1u);
  EXPECT_FALSE(s.derivs.has_value());
  EXPECT_FALSE(s.books.has_value());
  ASSERT_TRUE(s.reference.has_value());
  EXPECT_EQ(s.reference->size(), 2u);
  EXPECT_EQ(s.candle(s.steps() - 1).close, c.close);
  u.push("A", steps[2].candle, StepFeeds{steps[2].reference, {}, {}, {}, {}});
  EXPECT_FALSE(u.forming("A"));
  EXPECT_EQ(s.steps(), 3u);
}

// With a retention the live table shows exactly the rows a store without one shows for the
// retained steps, forming bars included, while the series and the cache's rows stay bounded.
TEST(Retention, LiveRowsEqualTheUnboundedStoresAndMemoryStaysFlat) {
  auto spec = FeatureSpec{};
  {
    auto s = FeatureStore::create(
        R"({"universe":["A"],"features":[{"kind":"indicator","name":"Ema","params":[30]},)"
        R"({"kind":"indicator","name":"Rsi","params":[14]},{"kind":"price","field":"close"}],)"
        R"("labels":[{"kind":"forward_return","horizon":2,"log":false}]})");
    ASSERT_TRUE(s);
    spec = s->spec();
  }
  constexpr std::size_t kKeep = 64;
  Universe bounded, full;
  bounded.set_retention(kKeep);
  LiveCache bounded_cache, full_cache;
  std::mt19937_64 rng(7);
  double price = 100;
  std::size_t steps_high = 0, rows_high = 0, rows_at_first_trim = 0;
  constexpr int kPushes = 200000;
  for (int i = 1; i <= kPushes; ++i) {
    for (const char* sym : {"A", "B"}) {
      price *= std::exp(0.01 * std::normal_distribution<double>(0, 1)(rng));
      const bool forming = i % 3 == 0;
      const Candle c{i, price, price * 1.01, price * 0.99, price, 1.0};
      bounded.push(sym, c, {}, forming);
      if (i <= 3000) full.push(sym, c, {}, forming);
    }
    if (i % 40 != 0) continue;
    auto b = build_live(bounded, spec, bounded_cache);
    ASSERT_TRUE(b);
    for (const auto& [symbol, series] : bounded)
      steps_high = std::max(steps_high, series.columns.capacity_bytes() / sizeof(Candle));
    rows_high = std::max(rows_high, bounded_cache.row_bytes());
    if (rows_at_first_trim == 0 && bounded.trimmed()) rows_at_first_trim = rows_high;
    if (i > 3000) continue;
    auto f = build_live(full, spec, full_cache);
    ASSERT_TRUE(f);
    // Per symbol the bounded rows are the last rows of the unbounded table.
    std::size_t fr = 0;
    for (std::size_t br = 0; br < b->rows; ++br) {
      const std::uint32_t sym = b->index[br].symbol;
      while (fr < f->rows && (f->symbols[f->index[fr].symbol] != b->symbols[sym] ||
                              f->index[fr].ts != b->index[br].ts))
        ++fr;
      ASSERT_LT(fr, f->rows) << "row " << br << " after " << i;
      for (std::size_t c = 0; c < b->columns.size(); ++c)
        ASSERT_TRUE(testing::same_bits(b->row(br)[c], f->row(fr)[c])) << b->columns[c];
    }
    ASSERT_GE(b->rows, 2 * std::min<std::size_t>(static_cast<std::size_t>(i), kKeep));
  }
  EXPECT_LE(steps_high, 4 * kKeep);  // 2n steps at most, in columns grown by doubling
  EXPECT_EQ(rows_high, rows_at_first_trim);
  EXPECT_EQ(bounded.dropped("A") + bounded.begin()->second.steps(), std::size_t{kPushes});
}

// What a user is told once steps were dropped: a replay starts from the retained steps.
TEST(Retention, CommandsAndWarning) {
  auto s = FeatureStore::create(
      R"({"universe":["A"],"features":[{"kind":"indicator","name":"Ema","params":[3]}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(answer(*s, R"({"cmd":"set_retention","steps":-1})"),
            R"(error bad spec: "steps" must be a non-negative integer (0 keeps every step))");
  EXPECT_EQ(answer(*s, R"({"cmd":"set_retention"})"), R"(error bad spec: missing field "steps")");
  for (int i = 1; i <= 5; ++i) {
    const std::string c = std::to_string(10 + i);
    ASSERT_TRUE(s->handle_command(R"({"cmd":"push","symbol":"A","candle":[)" + std::to_string(i) +
                                  "," + c + "," + c + "," + c + "," + c + ",1]}"));
  }
  EXPECT_EQ(answer(*s, R"({"cmd":"set_retention","steps":3})"), R"(ok {"ok":true})");
  EXPECT_EQ(s->universe().begin()->second.steps(), 5u);  // fewer than 2 x 3: all kept
  EXPECT_EQ(answer(*s, R"({"cmd":"set_retention","steps":2})").find(R"("warning":")"), 14u);
  EXPECT_EQ(s->universe().begin()->second.steps(), 2u);
  EXPECT_NE(answer(*s, R"({"cmd":"set_spec","spec":{"universe":["A"],"features":[)"
                       R"({"kind":"price","field":"close"}]}})")
                .find("recursive members restart"),
            std::string::npos);
  EXPECT_EQ(answer(*s, R"({"cmd":"build","format":"csv"})"),
            "ok symbol,ts,price.close\nA,4,14\nA,5,15\n");
}

}  // namespace
}  // namespace ostrel::store
