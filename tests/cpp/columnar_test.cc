// The columnar door in C++: Arrow arrays in, the same table as the row build, Arrow out.

#include "feature-store-core/columnar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "feature-store-core/build.h"
#include "feature-store-core/spec.h"
#include "tests/cpp/test_support.h"

namespace ostrel::store {
namespace {

// Release callbacks that only mark the structure released: the Arrays fixture owns every buffer,
// so a consumer's release frees nothing.
void no_release_schema(ArrowSchema* s) { s->release = nullptr; }
void no_release_array(ArrowArray* a) { a->release = nullptr; }

// Arrow arrays over vectors this fixture owns.
struct Arrays {
  // One array with its schema; the format string lives here so that the schema's format pointer
  // (its c_str) stays valid as long as the entry does.
  struct One {
    std::string format;
    ArrowSchema schema{};
    ArrowArray array{};
    const void* buffers[3] = {nullptr, nullptr, nullptr};
  };
  // Deques, because emplace_back on a deque leaves earlier elements in place, so the pointers
  // handed out by make and keep stay valid while more arrays are added.
  std::deque<One> ones;
  std::deque<std::vector<char>> bytes;

  // Copies the vector's bytes into storage the fixture owns and returns their address; the copy is
  // skipped for an empty vector, whose data pointer may be null.
  template <class T>
  const void* keep(const std::vector<T>& v) {
    auto& b = bytes.emplace_back(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(b.data(), v.data(), b.size());
    return b.data();
  }
  // Null count is -1 (unknown, left for the reader to count) when a validity bitmap is given and 0
  // otherwise; three buffers when a second data buffer exists (string offsets then characters),
  // else two.
  ArrowArray* make(std::string format, std::int64_t n, const void* validity, const void* data,
                   const void* data2 = nullptr, std::int64_t offset = 0) {
    One& o = ones.emplace_back();
    o.format = std::move(format);
    o.buffers[0] = validity;
    o.buffers[1] = data;
    o.buffers[2] = data2;
    // The schema has no name and no children; the column name travels in InputColumn instead.
    o.schema = ArrowSchema{o.format.c_str(), nullptr, nullptr,           0,      0,
                           nullptr,          nullptr, no_release_schema, nullptr};
    o.array = ArrowArray{n,         validity ? -1 : 0, offset,  data2 ? 3 : 2,    0,
                         o.buffers, nullptr,           nullptr, no_release_array, nullptr};
    return &o.array;
  }
  // Finds the schema made together with an array by comparing addresses; null for an array not
  // made here.
  const ArrowSchema* schema_of(const ArrowArray* a) {
    for (One& o : ones)
      if (&o.array == a) return &o.schema;
    return nullptr;
  }
  // Takes its schema from the first chunk, so chunks must be non-empty and share one type.
  InputColumn column(std::string name, std::vector<ArrowArray*> chunks) {
    InputColumn c;
    c.name = std::move(name);
    c.schema = schema_of(chunks[0]);
    for (ArrowArray* a : chunks) c.chunks.push_back(a);
    return c;
  }
  // Builds a "u" (UTF-8, 32-bit offsets) array: for {"X", "Y"} the offsets are 0, 1, 2 over the
  // characters "XY".
  ArrowArray* strings(const std::vector<std::string>& v) {
    std::vector<std::int32_t> offsets{0};
    std::string chars;
    for (const auto& s : v) {
      chars += s;
      offsets.push_back(static_cast<std::int32_t>(chars.size()));
    }
    return make("u", static_cast<std::int64_t>(v.size()), nullptr, keep(offsets),
                keep(std::vector<char>(chars.begin(), chars.end())));
  }
  ArrowArray* doubles(const std::vector<double>& v, const void* validity = nullptr) {
    return make("g", static_cast<std::int64_t>(v.size()), validity, keep(v));
  }
};

// A long table of two symbols (interleaved rows) from the shared random walk, with the close
// split over two chunks and the volume as float32, plus a reference column.
struct Fixture {
  Arrays a;
  std::vector<InputColumn> columns;
  Universe expected;

  // Row i goes to Y when i is even and to X when odd, so the symbols interleave row by row; the
  // expected universe is filled from the same candles in the same pass.
  explicit Fixture(std::size_t n) {
    const auto walk = testing::random_walk(2 * n, 11);
    std::vector<std::string> sym;
    std::vector<std::int64_t> ts;
    std::vector<double> o, h, l, c, ref;
    std::vector<float> v;
    SymbolSeries x, y;
    for (std::size_t i = 0; i < 2 * n; ++i) {
      const Candle& k = walk[i].candle;
      sym.push_back(i % 2 ? "X" : "Y");
      ts.push_back(k.ts);
      o.push_back(k.open);
      h.push_back(k.high);
      l.push_back(k.low);
      c.push_back(k.close);
      v.push_back(static_cast<float>(k.volume));
      ref.push_back(walk[i].reference);
      SymbolSeries& s = i % 2 ? x : y;
      Candle kk = k;
      // The column stores volume as float32, so the expected candle takes the same rounding to
      // match bit for bit.
      kk.volume = static_cast<float>(k.volume);
      s.append_candle(kk);
      // The reference series is created on a symbol's first row and holds flat candles whose
      // prices all equal the reference value.
      if (!s.reference) s.reference.emplace();
      s.reference->push_back(Candle{k.ts, ref.back(), ref.back(), ref.back(), ref.back(), 0});
    }
    expected.insert("X", std::move(x));
    expected.insert("Y", std::move(y));
    // With n = 40 the 80 close values split into chunks of 40 and 40, so each symbol's rows fall
    // in both chunks.
    const std::size_t half = n;  // the close comes in two chunks
    std::vector<double> c1(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(half));
    std::vector<double> c2(c.begin() + static_cast<std::ptrdiff_t>(half), c.end());
    columns.push_back(a.column("symbol", {a.strings(sym)}));
    columns.push_back(
        a.column("ts", {a.make("l", static_cast<std::int64_t>(ts.size()), nullptr, a.keep(ts))}));
    columns.push_back(a.column("open", {a.doubles(o)}));
    columns.push_back(a.column("high", {a.doubles(h)}));
    columns.push_back(a.column("low", {a.doubles(l)}));
    columns.push_back(a.column("close", {a.doubles(c1), a.doubles(c2)}));
    columns.push_back(
        a.column("volume", {a.make("f", static_cast<std::int64_t>(v.size()), nullptr, a.keep(v))}));
    columns.push_back(a.column("reference", {a.doubles(ref)}));
    // A column with a name none of the readers here asks for; the tests expect the read to succeed
    // with it present.
    columns.push_back(a.column("ignored", {a.strings(sym)}));
  }
};

FeatureSpec spec_of(const char* text) {
  auto s = accept_spec(text);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return std::move(*s);
}

// The same columns, rows, symbols, ts and cell bits.
void expect_same_table(const FeatureTable& got, const FeatureTable& want) {
  ASSERT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.columns, want.columns);
  for (std::size_t r = 0; r < got.rows; ++r) {
    EXPECT_EQ(got.symbol_of(r), want.symbol_of(r));
    EXPECT_EQ(got.index[r].ts, want.index[r].ts);
  }
  for (std::size_t k = 0; k < got.cells.size(); ++k)
    ASSERT_TRUE(testing::same_bits(got.cells[k], want.cells[k])) << k;
}

// Builds for X only, with a z-score scaling over a 150-row window; its three features and one
// label give the six exported columns checked below.
constexpr const char* kSpec = R"({"universe":["X"],"features":[
  {"kind":"indicator","name":"Sma","params":[5]},
  {"kind":"indicator","name":"BollingerBands","params":[10,2],"field":"lower"},
  {"kind":"price","field":"volume"}],
  "labels":[{"kind":"forward_return","horizon":3}],"scaling":"z_score","window":150})";

TEST(Columnar, ReadsChunksAndTypesIntoTheSameUniverse) {
  Fixture f(40);
  auto u = universe_from_columns(f.columns);
  ASSERT_TRUE(u.has_value()) << u.error().display();
  ASSERT_EQ(u->size(), 2u);
  auto e = f.expected.begin();
  // The read universe is expected to list symbols in the same order as the hand-built one, X
  // before Y.
  for (const auto& [symbol, series] : *u) {
    EXPECT_EQ(symbol, e->first);
    ASSERT_EQ(series.steps(), e->second.steps());
    for (std::size_t i = 0; i < series.steps(); ++i) {
      EXPECT_EQ(series.candle(i).ts, e->second.candle(i).ts);
      EXPECT_EQ(series.candle(i).close, e->second.candle(i).close);
      EXPECT_EQ(series.candle(i).volume, e->second.candle(i).volume);
      EXPECT_EQ((*series.reference)[i].close, (*e->second.reference)[i].close);
    }
    ++e;
  }
}

TEST(Columnar, BuildEqualsTheRowBuildForAnyThreadCount) {
  Fixture f(200);
  const FeatureSpec spec = spec_of(kSpec);
  auto rows = build_table(f.expected, spec);
  ASSERT_TRUE(rows.has_value());
  for (unsigned threads : {1u, 2u, 5u}) {
    auto u = universe_from_columns(f.columns);
    ASSERT_TRUE(u.has_value());
    BuildProgress progress;
    auto t = build_columnar(std::move(*u), spec, threads, &progress);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    // Progress counts rows of both symbols: 2 × 200 = 400, finished and total alike, for every
    // thread count.
    EXPECT_EQ(progress.done.load(), 400u);
    EXPECT_EQ(progress.total.load(), 400u);
    expect_same_table(row_table(*t), *rows);
  }
}

// Symbols in runs: X's rows lie in one chunk of every candle column and are read in place; Y's
// straddle the two chunks of `close` and are copied. The build is the row build's either way.
TEST(Columnar, ASymbolInOneRunOfPlainColumnsIsReadInPlace) {
  const std::size_t n = 120;
  const auto walk = testing::random_walk(2 * n, 5);
  Arrays a;
  std::vector<std::string> sym;
  std::vector<std::int64_t> ts;
  std::vector<double> px[5];
  SymbolSeries x, y;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const Candle& k = walk[i].candle;
    sym.push_back(i < n ? "X" : "Y");
    ts.push_back(k.ts);
    const double f[5] = {k.open, k.high, k.low, k.close, k.volume};
    for (int c = 0; c < 5; ++c) px[c].push_back(f[c]);
    (i < n ? x : y).append_candle(k);
  }
  Universe expected;
  expected.insert("X", std::move(x));
  expected.insert("Y", std::move(y));
  // Close is cut at n + 7, so chunk 0 holds all n of X's rows plus Y's first 7, and Y straddles
  // the cut.
  const auto cut = static_cast<std::ptrdiff_t>(n + 7);
  std::vector<InputColumn> cols;
  cols.push_back(a.column("symbol", {a.strings(sym)}));
  cols.push_back(
      a.column("ts", {a.make("l", static_cast<std::int64_t>(ts.size()), nullptr, a.keep(ts))}));
  const char* names[5] = {"open", "high", "low", "close", "volume"};
  for (int c = 0; c < 5; ++c) {
    if (c == 3) {
      cols.push_back(a.column(names[c], {a.doubles({px[c].begin(), px[c].begin() + cut}),
                                         a.doubles({px[c].begin() + cut, px[c].end()})}));
    } else {
      cols.push_back(a.column(names[c], {a.doubles(px[c])}));
    }
  }
  // Read with the second argument true, which is the case in which X is expected to be borrowed
  // rather than copied.
  auto u = universe_from_columns(cols, true);
  ASSERT_TRUE(u.has_value()) << u.error().display();
  auto it = u->begin();
  EXPECT_TRUE(it->second.borrowed.has_value());
  EXPECT_TRUE(it->second.columns.empty());
  // In-place reading means the borrowed close pointer is the first chunk's own data buffer.
  EXPECT_EQ(static_cast<const void*>(it->second.borrowed->close), cols[5].chunks[0]->buffers[1])
      << "not read in place";
  ++it;
  EXPECT_FALSE(it->second.borrowed.has_value());
  // Y is copied instead, one stored row per candle, n in all.
  EXPECT_EQ(it->second.columns.size(), n);

  for (const char* text : {kSpec, R"({"universe":["X"],"warmup":"skip","window":40,
      "features":[{"kind":"indicator","name":"Atr","params":[9]}],
      "labels":[{"kind":"triple_barrier","horizon":4,"up":0.01,"down":0.01}]})"}) {
    const FeatureSpec spec = spec_of(text);
    auto rows = build_table(expected, spec);
    ASSERT_TRUE(rows.has_value());
    // A new universe per spec, because build_columnar takes the universe by move.
    auto fresh = universe_from_columns(cols, true);
    ASSERT_TRUE(fresh.has_value());
    auto t = build_columnar(std::move(*fresh), spec, 2);
    ASSERT_TRUE(t.has_value()) << t.error().display();
    expect_same_table(row_table(*t), *rows);
  }
}

TEST(Columnar, ExportsAnArrowStreamThatOwnsItsData) {
  Fixture f(30);
  auto u = universe_from_columns(f.columns);
  ASSERT_TRUE(u.has_value());
  auto t = build_columnar(*u, spec_of(kSpec), 2);
  ASSERT_TRUE(t.has_value());
  // Held by a shared pointer so that the stream and each batch it hands out can keep the table
  // alive independently.
  const auto table = std::make_shared<const ColumnarTable>(std::move(*t));
  ArrowArrayStream stream;
  // "tsn:UTC" is the Arrow format for nanosecond timestamps in UTC, which the ts child must carry.
  export_stream(table, "tsn:UTC", &stream);
  ArrowSchema schema;
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  ASSERT_EQ(schema.n_children, 6);
  EXPECT_STREQ(schema.children[0]->format, "u");
  EXPECT_STREQ(schema.children[1]->format, "tsn:UTC");
  EXPECT_STREQ(schema.children[2]->name, "Sma(5)");
  ArrowArray batch;
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);
  ArrowArray end;
  // Under the Arrow C stream rules a second call returning an array with a null release marks the
  // end of the stream.
  ASSERT_EQ(stream.get_next(&stream, &end), 0);
  EXPECT_EQ(end.release, nullptr);
  stream.release(&stream);  // the batch keeps the table alive on its own
  // 60 rows are both symbols of Fixture(30), 2 × 30.
  ASSERT_EQ(batch.length, 60);
  const ArrowArray* sma = batch.children[2];
  // Sma(5) first answers on its fifth input, so rows 0 to 3 of each of the two symbols are null: 2
  // × 4 = 8.
  EXPECT_EQ(sma->null_count, 8);  // the first 4 rows of each symbol are warming up
  const auto* bits = static_cast<const std::uint8_t*>(sma->buffers[0]);
  const auto* values = static_cast<const double*>(sma->buffers[1]);
  for (std::int64_t r = 0; r < batch.length; ++r) {
    // Arrow validity is least-significant-bit first: row r is bit r % 8 of byte r / 8, and it must
    // be set exactly where the value is not NaN.
    const bool present = (bits[r >> 3] >> (r & 7)) & 1;
    EXPECT_EQ(present, !std::isnan(values[r])) << r;
  }
  const auto* offsets = static_cast<const std::int32_t*>(batch.children[0]->buffers[1]);
  const auto* chars = static_cast<const char*>(batch.children[0]->buffers[2]);
  // The exported rows are grouped by symbol, X first: row 0 reads "X" and row 59 reads "Y".
  EXPECT_EQ(std::string(chars + offsets[0], chars + offsets[1]), "X");
  EXPECT_EQ(std::string(chars + offsets[59], chars + offsets[60]), "Y");
  // A consumer may move a column out and release the batch first.
  ArrowArray column = *batch.children[3];
  batch.children[3]->release = nullptr;
  batch.release(&batch);
  // The last row still reads after the batch and stream are released, showing the moved column
  // holds the table itself.
  EXPECT_TRUE(std::isfinite(static_cast<const double*>(column.buffers[1])[59]));
  column.release(&column);
  schema.release(&schema);
}

TEST(Columnar, RefusesBadColumnsWithTheirNames) {
  // Fixture(3) gives 6 rows, 3 per symbol, which the row counts in the messages below refer to.
  Fixture f(3);
  auto without = [&](const char* name) {
    std::vector<InputColumn> cols;
    for (const auto& c : f.columns)
      if (c.name != name) cols.push_back(c);
    return cols;
  };
  auto error_of = [](const std::vector<InputColumn>& cols) {
    auto u = universe_from_columns(cols);
    return u ? std::string("ok") : u.error().display();
  };
  EXPECT_EQ(error_of(without("close")), "data: missing column `close`");
  auto cols = without("open");
  // Bit 1 is clear, so row 1 is null; odd rows belong to X, hence the message names X.
  const std::vector<std::uint8_t> valid{0b111101};
  cols.push_back(f.a.column("open", {f.a.doubles({1, 2, 3, 4, 5, 6}, valid.data())}));
  EXPECT_EQ(error_of(cols), "data: X: column `open` has a null at row 1");
  cols = without("open");
  cols.push_back(f.a.column("open", {f.a.strings({"1", "2", "3", "4", "5", "6"})}));
  EXPECT_EQ(error_of(cols), "data: column `open` must hold numbers, found string");
  cols = without("open");
  // Three values against the six of the symbol column: the row count mismatch is reported with
  // both numbers.
  cols.push_back(f.a.column("open", {f.a.doubles({1, 2, 3})}));
  EXPECT_EQ(error_of(cols), "data: column `open` has 3 rows where `symbol` has 6");
}

}  // namespace
}  // namespace ostrel::store
