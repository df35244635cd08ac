// The universe's own candle columns: appends that never move what is held (so a push costs the
// same whatever the history), and reads across chunk boundaries that give what one contiguous
// column gives, for full replays, live builds resumed at any step and labels alike.

#include "feature-store-core/universe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "feature-store-core/build.h"
#include "feature-store-core/spec.h"
#include "tests/cpp/test_support.h"

namespace ostrel::store {
namespace {

constexpr std::size_t kChunk = CandleChunks::kChunk;

std::vector<Candle> walk_candles(std::size_t n) {
  std::vector<Candle> out;
  for (const auto& st : testing::random_walk(n, 7)) out.push_back(st.candle);
  return out;
}

CandleChunks chunks_of(const std::vector<Candle>& c, std::size_t from, std::size_t to) {
  CandleChunks out;
  for (std::size_t i = from; i < to; ++i) out.append(c[i]);
  return out;
}

void expect_same_tables(const FeatureTable& a, const FeatureTable& b, const std::string& what) {
  ASSERT_EQ(a.columns, b.columns) << what;
  ASSERT_EQ(a.rows, b.rows) << what;
  ASSERT_EQ(a.cells.size(), b.cells.size()) << what;
  for (std::size_t r = 0; r < a.rows; ++r) {
    ASSERT_EQ(a.index[r].ts, b.index[r].ts) << what << " row " << r;
    ASSERT_EQ(a.symbol_of(r), b.symbol_of(r)) << what << " row " << r;
  }
  for (std::size_t k = 0; k < a.cells.size(); ++k)
    ASSERT_TRUE(testing::same_bits(a.cells[k], b.cells[k])) << what << " cell " << k;
}

TEST(Universe, PushNeverMovesTheStepsAlreadyHeld) {
  // A vector of records reallocated and copied the whole history on the push after a batch, and
  // on every doubling after: a push cost grew with the history. Only the last chunk of the
  // columns grows (so a push moves at most one chunk); full chunks stay put.
  const auto candles = walk_candles(3 * kChunk + 5);
  const std::size_t batch = kChunk + 10;
  Universe u;
  u.push_candles("A", chunks_of(candles, 0, batch));  // held exactly, no spare room
  const std::int64_t* first = u.begin()->second.candles().run(0).ts;
  for (std::size_t i = batch; i < candles.size(); ++i) u.push("A", candles[i], {});
  const SymbolSeries& s = u.begin()->second;
  EXPECT_EQ(s.candles().run(0).ts, first) << "earlier steps were moved";
  ASSERT_EQ(s.steps(), candles.size());
  for (std::size_t i = 0; i < candles.size(); ++i) {
    const Candle c = s.candle(i);
    ASSERT_EQ(c.ts, candles[i].ts) << i;
    ASSERT_EQ(s.ts_at(i), candles[i].ts) << i;
    ASSERT_EQ(c.close, candles[i].close) << i;
    ASSERT_EQ(c.volume, candles[i].volume) << i;
  }
  // Runs end at chunk boundaries and cover every step once.
  std::size_t covered = 0;
  while (covered < s.steps()) {
    const BorrowedCandles r = s.candles().run(covered);
    ASSERT_GT(r.n, 0u);
    ASSERT_LE(r.n, kChunk);
    covered += r.n;
  }
  EXPECT_EQ(covered, s.steps());
}

TEST(Universe, DroppingTheOldestStepsKeepsTheRestInPlace) {
  const auto candles = walk_candles(2 * kChunk + 50);
  CandleChunks c = chunks_of(candles, 0, candles.size());
  const std::int64_t* kept = c.run(kChunk + 10).ts;
  std::size_t dropped = 0;
  for (std::size_t k : {std::size_t{3}, kChunk - 3, std::size_t{10}, kChunk + 37}) {
    c.drop_front(k);
    dropped += k;
    ASSERT_EQ(c.size(), candles.size() - dropped);
    for (std::size_t i = 0; i < c.size(); ++i) {
      ASSERT_EQ(c.ts(i), candles[dropped + i].ts) << dropped << " " << i;
      ASSERT_EQ(c[i].close, candles[dropped + i].close) << dropped << " " << i;
    }
    if (dropped <= kChunk + 10) {
      EXPECT_EQ(c.run(kChunk + 10 - dropped).ts, kept);
    }
  }
  // Appends go on after the dropped steps, also across a chunk boundary taken back by pop_back;
  // dropping more than is held empties the columns. What is left fits one chunk, so it was moved
  // to the chunk's start: the boundary is a whole chunk after the first kept step.
  while (c.size() % kChunk != 0) c.append(candles[0]);
  const std::size_t before = c.size();
  c.append(candles[1]);  // the first step of a new chunk
  c.pop_back();
  c.pop_back();
  ASSERT_EQ(c.size(), before - 1);
  c.append(candles[2]);
  c.append(candles[3]);
  ASSERT_EQ(c.size(), before + 1);
  EXPECT_EQ(c.ts(before - 1), candles[2].ts);
  EXPECT_EQ(c[before].close, candles[3].close);
  EXPECT_EQ(c.run(before - 1).n, 1u);  // the chunk boundary stays where it was
  c.drop_front(c.size() + 5);
  EXPECT_TRUE(c.empty());
  c.append(candles[1]);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].ts, candles[1].ts);
}

TEST(Universe, ChunkedColumnsBuildLikeBorrowedOnesAndLiveLikeReplays) {
  // Long enough for several chunks; labels look across chunk boundaries, and live builds resume
  // at steps that put a block across one.
  auto spec =
      accept_spec(R"({"universe":["A"],"features":[)"
                  R"({"kind":"indicator","name":"Sma","params":[20]},)"
                  R"({"kind":"indicator","name":"Atr","params":[14]},)"
                  R"({"kind":"indicator","name":"BollingerBands","params":[20,2],"field":"upper"},)"
                  R"({"kind":"price","field":"high"}],)"
                  R"("labels":[{"kind":"forward_return","horizon":300},)"
                  R"({"kind":"triple_barrier","horizon":500,"up":0.02,"down":0.02}]})");
  ASSERT_TRUE(spec) << spec.error().display();
  const std::size_t n = 2 * kChunk + 300;
  const auto candles = walk_candles(n);

  // The caller's columns read in place.
  std::vector<std::int64_t> ts;
  std::vector<double> o, h, l, c, v;
  for (const Candle& k : candles) {
    ts.push_back(k.ts);
    o.push_back(k.open);
    h.push_back(k.high);
    l.push_back(k.low);
    c.push_back(k.close);
    v.push_back(k.volume);
  }
  SymbolSeries borrowed;
  borrowed.borrowed =
      BorrowedCandles{ts.data(), o.data(), h.data(), l.data(), c.data(), v.data(), n};
  Universe whole;
  whole.insert("A", std::move(borrowed));
  auto expected = build_table(whole, *spec);
  ASSERT_TRUE(expected) << expected.error().display();

  // The same candles in the store's own chunks, arriving in pieces that end off the boundaries,
  // with live builds between them.
  Universe u;
  LiveCache cache;
  const std::size_t cuts[] = {kChunk - 100, kChunk - 7, kChunk + 3, 2 * kChunk - 1, n};
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    u.push_candles("A", chunks_of(candles, at, cut - 5));
    for (std::size_t i = cut - 5; i < cut; ++i) u.push("A", candles[i], {});
    at = cut;
    ASSERT_TRUE(build_live(u, *spec, cache)) << cut;
  }
  auto live = build_live(u, *spec, cache);
  ASSERT_TRUE(live) << live.error().display();
  expect_same_tables(*expected, *live, "live");
  auto replay = build_table(u, *spec);
  ASSERT_TRUE(replay) << replay.error().display();
  expect_same_tables(*expected, *replay, "replay");
}

}  // namespace
}  // namespace ostrel::store
