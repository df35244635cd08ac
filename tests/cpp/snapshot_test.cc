// Snapshots: a restored store holds what the original held and continues exactly as it does.

#include "feature-store-core/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "feature-store-core/build.h"
#include "feature-store-core/store.h"
#include "feature-store-core/universe.h"
#include "tests/cpp/every_output_spec.h"
#include "tests/cpp/test_support.h"

int snapshot_fuzz_one(const std::uint8_t* data, std::size_t size);

namespace ostrel::store {
namespace {

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

FeatureStore restored(const std::string& snap) {
  auto r = restore(bytes_of(snap));
  EXPECT_TRUE(r) << (r ? "" : r.error().message);
  return std::move(*r);
}

std::string answer(FeatureStore& s, const std::string& cmd) {
  auto r = s.handle_command(cmd);
  return r ? *r : "error " + r.error().display();
}

void expect_same_tables(FeatureStore& a, FeatureStore& b, const std::string& when) {
  auto x = build_live(a.universe(), a.spec(), a.live());
  auto y = build_live(b.universe(), b.spec(), b.live());
  ASSERT_TRUE(x && y) << when;
  ASSERT_EQ(x->columns, y->columns) << when;
  ASSERT_EQ(x->rows, y->rows) << when;
  for (std::size_t r = 0; r < x->rows; ++r) {
    ASSERT_EQ(x->index[r].ts, y->index[r].ts) << when;
    for (std::size_t c = 0; c < x->columns.size(); ++c)
      ASSERT_TRUE(testing::same_bits(x->row(r)[c], y->row(r)[c]))
          << x->columns[c] << " row " << r << " " << when;
  }
}

FeatureStore store_of(const FeatureSpec& spec) {
  auto made = FeatureStore::create(spec_text(spec));
  EXPECT_TRUE(made) << made.error().display();
  return std::move(*made);
}

// Pushes steps [from, to) of a walk to the symbols A and B, each with every feed.
void push_walk(FeatureStore& s, const std::vector<testing::Step>& steps, std::size_t from,
               std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const testing::Step& st = steps[i];
    for (const char* symbol : {"A", "B"})
      s.universe().push(symbol, st.candle,
                        StepFeeds{st.reference, st.deriv, st.book, st.trades, st.section});
  }
}

TEST(Snapshot, Crc32IsTheStandardOne) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32(bytes_of(check)), 0xCBF43926u);
  // Continued over pieces of any length, as the header and the content are.
  const std::string text(1000, 'x');
  for (std::size_t cut : {0, 1, 7, 8, 9, 500, 1000})
    EXPECT_EQ(crc32(bytes_of(text.substr(cut)), crc32(bytes_of(text.substr(0, cut)))),
              crc32(bytes_of(text)))
        << cut;
}

// The spec a snapshot carries reads back with every parameter to the bit (the keys write them
// exactly), whatever the names, numbers and optional members.
TEST(Snapshot, SpecTextReadsBackAsTheSameSpec) {
  const char* specs[] = {
      R"({"universe":["A"],"features":[{"kind":"price","field":"volume"}]})",
      R"({"universe":["A","\"q\\u00e9\n"],"timeframe":"1h","features":[)"
      R"({"kind":"indicator","name":"Sma","params":[-0.0]},)"
      R"({"kind":"indicator","name":"Sma","params":[5e-324,0.1,1e300,9223372036854775808,-3]},)"
      R"({"kind":"indicator","name":"BollingerBands","params":[20,2.5],"field":"lower"},)"
      R"({"kind":"microstructure","metric":"QuotedSpread","params":[]}],)"
      R"("labels":[{"kind":"forward_return","horizon":18446744073709551615,"log":true},)"
      R"({"kind":"triple_barrier","horizon":3,"up":0.015,"down":-0.0}],)"
      R"("window":7,"output":"csv","scaling":"min_max","warmup":"skip"})",
  };
  for (const char* text : specs) {
    auto a = parse_spec(text);
    ASSERT_TRUE(a) << a.error().display();
    const std::string written = spec_text(*a);
    auto b = parse_spec(written);
    ASSERT_TRUE(b) << written;
    EXPECT_EQ(spec_text(*b), written);
    EXPECT_EQ(a->universe, b->universe);
    EXPECT_EQ(a->timeframe, b->timeframe);
    EXPECT_EQ(a->window, b->window);
    EXPECT_EQ(a->output, b->output);
    EXPECT_EQ(a->scaling, b->scaling);
    EXPECT_EQ(a->warmup, b->warmup);
    ASSERT_EQ(a->features.size(), b->features.size());
    for (std::size_t i = 0; i < a->features.size(); ++i) {
      const Feature &x = a->features[i], &y = b->features[i];
      EXPECT_EQ(x.key, y.key);
      EXPECT_EQ(x.column, y.column);
      EXPECT_EQ(x.field, y.field);
      ASSERT_EQ(x.params.size(), y.params.size());
      for (std::size_t k = 0; k < x.params.size(); ++k)
        EXPECT_TRUE(testing::same_bits(x.params[k], y.params[k])) << written;
    }
    ASSERT_EQ(a->labels.size(), b->labels.size());
    for (std::size_t i = 0; i < a->labels.size(); ++i) {
      EXPECT_EQ(a->labels[i].column, b->labels[i].column);
      EXPECT_EQ(a->labels[i].horizon, b->labels[i].horizon);
      EXPECT_TRUE(testing::same_bits(a->labels[i].up, b->labels[i].up));
      EXPECT_TRUE(testing::same_bits(a->labels[i].down, b->labels[i].down));
    }
  }
}

// Every registered name, its value and every extra, with every feed: a store restored from a
// snapshot taken mid-series and then fed the same steps gives the original's table bit for bit,
// and its own snapshot is the original's byte for byte.
TEST(Snapshot, EveryRegisteredNameResumesAcrossASnapshot) {
  FeatureStore original = store_of(testing::every_output_spec());
  const auto steps = testing::random_walk(420, 9);
  auto push = [&](FeatureStore& s, std::size_t from, std::size_t to) {
    push_walk(s, steps, from, to);
  };
  push(original, 0, 300);
  ASSERT_TRUE(build_live(original.universe(), original.spec(), original.live()));
  const std::string snap = snapshot(original);
  FeatureStore copy = restored(snap);
  EXPECT_EQ(snapshot(copy), snap);
  expect_same_tables(original, copy, "right after the restore");
  std::size_t at = 300;
  for (std::size_t piece : {1, 1, 118}) {
    push(original, at, at + piece);
    push(copy, at, at + piece);
    at += piece;
    expect_same_tables(original, copy, "after " + std::to_string(at) + " steps");
  }
}

// With the evaluators' state a restored store continues without a replay: over every registered
// name with labels and every feed, under a retention that has dropped most of the history, it
// feeds only the steps pushed since and gives the table of the store that never stopped. The
// state survives a second snapshot unchanged; cut short or altered content is refused.
TEST(Snapshot, EvaluatorStateResumesWithoutAReplay) {
  FeatureSpec all = testing::every_output_spec();
  all.labels.push_back({Label::Kind::ForwardReturn, 3, false, 0, 0, "fwd"});
  all.labels.push_back({Label::Kind::TripleBarrier, 5, false, 0.01, 0.01, "barrier"});
  FeatureStore original = store_of(all);
  const auto steps = testing::random_walk(420, 11);
  auto push = [&](FeatureStore& s, std::size_t from, std::size_t to) {
    push_walk(s, steps, from, to);
  };
  push(original, 0, 300);
  ASSERT_TRUE(build_live(original.universe(), original.spec(), original.live()));
  original.universe().set_retention(16);
  ASSERT_TRUE(original.universe().trimmed());
  auto state = live_state(original);
  ASSERT_TRUE(state) << state.error().display();
  const std::string snap = snapshot(original, *state);
  FeatureStore copy = restored(snap);
  EXPECT_TRUE(copy.live().resumes());
  auto again = live_state(copy);
  ASSERT_TRUE(again);
  EXPECT_EQ(snapshot(copy, *again), snap);

  // A cut anywhere in the state, or a state that does not fit the steps, is refused.
  for (std::size_t cut : {std::size_t{9}, state->size() / 2, state->size() - 1}) {
    const std::vector<std::uint8_t> part(state->begin(), state->begin() + static_cast<long>(cut));
    EXPECT_FALSE(restore(bytes_of(snapshot(original, part)))) << "cut at " << cut;
  }
  std::vector<std::uint8_t> other = *state;
  other[8 + 8 + 1] ^= 1;  // the first symbol's count of fed steps (after the count and "A")
  auto refused = restore(bytes_of(snapshot(original, other)));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("does not match its steps"), std::string::npos)
      << refused.error().message;
  const std::uint64_t fed_before = copy.live().steps_fed();
  std::size_t at = 300;
  // Pieces shorter than the retention, each built: the cache follows the steps it drops.
  for (std::size_t piece : {1, 1, 10, 15, 15}) {
    push(original, at, at + piece);
    push(copy, at, at + piece);
    at += piece;
    expect_same_tables(original, copy, "after " + std::to_string(at) + " steps");
  }
  EXPECT_EQ(copy.live().steps_fed() - fed_before, 2u * 42u);  // no step was fed twice
}

// What no build accepts is kept too, so the restored store refuses its builds the same way: a
// feed that arrived late, a symbol without steps, an empty symbol name, an invalid book; and the
// ts format of the columnar door.
TEST(Snapshot, KeepsSeriesNoBuildAccepts) {
  auto made = FeatureStore::create(
      R"({"universe":["A"],"features":[{"kind":"indicator","name":"Sma","params":[2]}]})");
  ASSERT_TRUE(made);
  FeatureStore s = std::move(*made);
  s.universe().push("late", Candle{1, 1, 1, 1, 1, 1}, {});
  s.universe().push("late", Candle{2, 1, 1, 1, 1, 1}, StepFeeds{2.5, {}, {}, {}, {}});
  ASSERT_TRUE(s.handle_command(R"({"cmd":"push_batch","symbol":"empty","candles":[]})"));
  ASSERT_TRUE(s.handle_command(
      R"({"cmd":"push","symbol":"","candle":[5,1,2,0.5,1.5,3],"feeds":{"trades":[]}})"));
  s.universe().set_ts_format("tsu:UTC");
  const std::string snap = snapshot(s);
  FeatureStore copy = restored(snap);
  EXPECT_EQ(snapshot(copy), snap);
  EXPECT_EQ(copy.universe().ts_format(), "tsu:UTC");
  EXPECT_EQ(copy.universe().size(), 3u);
  EXPECT_EQ(answer(copy, R"({"cmd":"build"})"), answer(s, R"({"cmd":"build"})"));
  for (FeatureStore* x : {&s, &copy})
    ASSERT_TRUE(x->handle_command(
        R"({"cmd":"push","symbol":"bad","candle":[1,1,1,1,1,1],"feeds":{"orderbook":{"bids":[[2,1]],"asks":[[1,1]]}}})"));
  EXPECT_EQ(answer(copy, R"({"cmd":"build"})"), answer(s, R"({"cmd":"build"})"));
}

// The fuzz target's seeds (snapshots with feeds, forming bars, a retention, a longer
// timeframe and the evaluators' state, whole or as content to seal), replayed on every run,
// under the sanitizers as well.
TEST(Snapshot, EveryFuzzSeedRunsCleanly) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OSTREL_SNAPSHOT_FUZZ_SEEDS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(snapshot_fuzz_one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
              0);
    ++seeds;
  }
  EXPECT_GE(seeds, 10u);
}

}  // namespace
}  // namespace ostrel::store
