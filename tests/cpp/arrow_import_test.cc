// The columnar door's reader on hand-made Arrow arrays: every malformed array is refused with a
// data error naming the column (under the sanitizer build, without reading outside memory), and
// date-times of any unit reach the evaluators in milliseconds while rows keep the caller's own.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "feature-store-core/arrow_check.h"
#include "feature-store-core/columnar.h"

// Each seed file's bytes are handed to this entry point, and EveryFuzzSeedRunsCleanly expects it
// to return 0 for every one of them.
int arrow_fuzz_one(const std::uint8_t* data, std::size_t size);

namespace {

using ostrel::store::InputColumn;
using ostrel::store::universe_from_columns;

// The table owns every buffer itself, so the release callbacks free nothing and only clear
// `release`, which marks the structure as released.
void no_release_schema(ArrowSchema* s) { s->release = nullptr; }
void no_release_array(ArrowArray* a) { a->release = nullptr; }

// A two-row table (symbol A, ts 1 and 2, prices 1..) whose columns a case may replace.
struct Table {
  // Deques keep their elements in place as more are added, so the schema, array and buffer
  // pointers handed out earlier stay valid while a case adds more of them.
  std::deque<ArrowSchema> schemas;
  std::deque<ArrowArray> arrays;
  // Each ArrowArray's `buffers` points into one of these vectors, which is never resized after it
  // is stored.
  std::deque<std::vector<const void*>> buffer_lists;
  std::deque<std::vector<std::uint8_t>> bytes;
  std::vector<InputColumn> columns;

  template <class T>
  const void* buffer(std::vector<T> v) {
    // One byte more than the values need, so even an empty vector gets a real, non-null data
    // pointer to hand to an array.
    auto& b = bytes.emplace_back(v.size() * sizeof(T) + 1);
    std::memcpy(b.data(), v.data(), v.size() * sizeof(T));
    return b.data();
  }
  ArrowSchema* schema(const char* format) {
    ArrowSchema& s = schemas.emplace_back();
    // Fields in order: format, name, metadata, flags, n_children, children, dictionary, release,
    // private_data; name, children and dictionary are left empty for a case to set.
    s = ArrowSchema{format, nullptr, nullptr, 0, 0, nullptr, nullptr, no_release_schema, nullptr};
    return &s;
  }
  ArrowArray* array(std::int64_t length, std::vector<const void*> buffers) {
    auto& list = buffer_lists.emplace_back(std::move(buffers));
    ArrowArray& a = arrays.emplace_back();
    // length, null_count 0, offset 0, n_buffers from the list, no children, buffers, no children
    // array, no dictionary, release, private_data.
    a = ArrowArray{length,
                   0,
                   0,
                   static_cast<std::int64_t>(list.size()),
                   0,
                   list.data(),
                   nullptr,
                   nullptr,
                   no_release_array,
                   nullptr};
    return &a;
  }
  // Replaces the column of that name in place, keeping its position, or appends it, so a case can
  // either swap a column out or add one such as `trades`.
  void set(const std::string& name, ArrowSchema* s, ArrowArray* a) {
    for (auto& c : columns)
      if (c.name == name) {
        c.schema = s;
        c.chunks = {a};
        return;
      }
    columns.push_back({name, s, {a}});
  }

  // Symbol is utf8 ("u") with offsets {0,1,2} over "AA", giving two rows "A"; ts is int64 ("l");
  // the five prices are float64 ("g"); every validity buffer is null because null_count is 0.
  Table() {
    set("symbol", schema("u"),
        array(2, {nullptr, buffer<std::int32_t>({0, 1, 2}), buffer<char>({'A', 'A'})}));
    set("ts", schema("l"), array(2, {nullptr, buffer<std::int64_t>({1, 2})}));
    for (const char* n : {"open", "high", "low", "close", "volume"})
      set(n, schema("g"), array(2, {nullptr, buffer<double>({1.0, 1.0})}));
  }

  // An empty string means the columns were read without error, so a case compares a single string.
  std::string error() {
    auto u = universe_from_columns(columns);
    return u ? "" : u.error().display();
  }
};

struct Case {
  const char* id;
  std::function<void(Table&)> make;
  const char* message;
};

TEST(ArrowImport, MalformedArraysAreRefusedNamingTheColumn) {
  const std::vector<Case> cases = {
      {"string view into a data buffer that does not exist",
       [](Table& t) {
         // One view of 20 bytes in buffer 3, with one variadic buffer of 20 bytes.
         std::vector<std::uint8_t> view(16, 0);
         // A 16-byte view holds its length at byte 0, its data-buffer index at byte 8 and its
         // offset at byte 12; index 3 points past the only data buffer, which is index 0.
         const std::int32_t len = 20, buf = 3, off = 0;
         std::memcpy(view.data(), &len, 4);
         std::memcpy(view.data() + 8, &buf, 4);
         std::memcpy(view.data() + 12, &off, 4);
         // Grows the buffer to two views and copies the first into the second, so both rows carry
         // the same view.
         view.resize(32);
         std::memcpy(view.data() + 16, view.data(), 16);
         // Buffers are validity, views, the one 20-byte data buffer, and an int64 list giving that
         // buffer's size.
         const void* data = t.buffer(std::vector<char>(20, 'x'));
         t.set("symbol", t.schema("vu"),
               t.array(2, {nullptr, t.buffer(view), data, t.buffer<std::int64_t>({20})}));
       },
       "data: column `symbol` is not a valid Arrow array: it has a string view into a data "
       "buffer it does not have"},
      {"string view past the end of its buffer",
       [](Table& t) {
         std::vector<std::uint8_t> view(32, 0);
         const std::int32_t len = 20, buf = 0, off = 5;
         // Both rows take 20 bytes from offset 5 of the 20-byte buffer, so they end at byte 25,
         // past its end.
         for (int k = 0; k < 2; ++k) {
           std::memcpy(view.data() + 16 * k, &len, 4);
           std::memcpy(view.data() + 16 * k + 8, &buf, 4);
           std::memcpy(view.data() + 16 * k + 12, &off, 4);
         }
         const void* data = t.buffer(std::vector<char>(20, 'x'));
         t.set("symbol", t.schema("vu"),
               t.array(2, {nullptr, t.buffer(view), data, t.buffer<std::int64_t>({20})}));
       },
       "data: column `symbol` is not a valid Arrow array: it has a string view past the end of "
       "its data buffer"},
      {"huge offset",
       [](Table& t) {
         ArrowArray* a = t.array(2, {nullptr, t.buffer<double>({1.0, 1.0})});
         // An offset of 2^61 rows of 8-byte doubles comes to 2^64 bytes, which cannot even be
         // counted in an int64, let alone fit in the two-value buffer.
         a->offset = std::int64_t{1} << 61;
         t.set("close", t.schema("g"), a);
       },
       "data: column `close` is not a valid Arrow array: it has an offset beyond any buffer"},
      {"null child pointer",
       [](Table& t) {
         ArrowSchema* item = t.schema("+s");
         ArrowSchema* list = t.schema("+l");
         // Static, because the schema and array keep pointing at these arrays after the lambda
         // returns and the table is read.
         static ArrowSchema* kids[1];
         kids[0] = item;
         list->n_children = 1;
         list->children = kids;
         // Offsets {0,0,0} make two empty lists; the one child array is a null pointer.
         ArrowArray* a = t.array(2, {nullptr, t.buffer<std::int32_t>({0, 0, 0})});
         static ArrowArray* akids[1] = {nullptr};
         a->n_children = 1;
         a->children = akids;
         t.set("trades", list, a);
       },
       "data: column `trades` is not a valid Arrow array: it has a missing child"},
      {"list without a child",
       [](Table& t) {
         // A list schema with n_children 0, where a list needs exactly one child.
         ArrowSchema* list = t.schema("+l");
         t.set("trades", list, t.array(2, {nullptr, t.buffer<std::int32_t>({0, 0, 0})}));
       },
       "data: column `trades` is not a valid Arrow array: it is a list without exactly one "
       "child"},
      {"missing dictionary",
       [](Table& t) {
         // The schema declares int32 indices with a dictionary, but the array's `dictionary`
         // pointer stays null.
         ArrowSchema* s = t.schema("i");
         s->dictionary = t.schema("u");
         t.set("symbol", s, t.array(2, {nullptr, t.buffer<std::int32_t>({0, 0})}));
       },
       "data: column `symbol` is not a valid Arrow array: it has no dictionary"},
      {"decreasing string offsets",
       [](Table& t) {
         // Offsets 2 then 1 would give row 1 a length of -1.
         t.set(
             "symbol", t.schema("u"),
             t.array(2, {nullptr, t.buffer<std::int32_t>({0, 2, 1}), t.buffer<char>({'A', 'A'})}));
       },
       "data: column `symbol` is not a valid Arrow array: it has decreasing offsets"},
      {"negative string offset",
       [](Table& t) {
         // The first offset, -9, lies before the start of the character buffer.
         t.set("symbol", t.schema("u"),
               t.array(2, {nullptr, t.buffer<std::int32_t>({-9, 0, 1}), t.buffer<char>({'A'})}));
       },
       "data: column `symbol` is not a valid Arrow array: it has a negative offset"},
      {"dropped validity bitmap",
       [](Table& t) {
         // null_count says one row is null, yet buffer 0, the validity bitmap, is null.
         ArrowArray* a = t.array(2, {nullptr, t.buffer<double>({1.0, 0.0})});
         a->null_count = 1;
         t.set("close", t.schema("g"), a);
       },
       "data: column `close` is not a valid Arrow array: it has nulls but no validity bitmap"},
      {"missing values buffer",
       [](Table& t) { t.set("close", t.schema("g"), t.array(2, {nullptr, nullptr})); },
       "data: column `close` is not a valid Arrow array: it has the wrong buffers for its type"},
      {"too few buffers", [](Table& t) { t.set("close", t.schema("g"), t.array(2, {nullptr})); },
       "data: column `close` is not a valid Arrow array: it has the wrong buffers for its type"},
      {"symbol that is not UTF-8",
       [](Table& t) {
         // Neither 0xff nor 0xfe can occur in UTF-8, so row 0 is the first row refused.
         t.set("symbol", t.schema("u"),
               t.array(2, {nullptr, t.buffer<std::int32_t>({0, 1, 2}),
                           t.buffer<char>({'\xff', '\xfe'})}));
       },
       "data: column `symbol` holds text that is not valid UTF-8 at row 0"},
  };
  // Each case starts from a fresh table that must read cleanly, so the expected message can come
  // only from that case's change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Table t;
    ASSERT_EQ(t.error(), "");
    c.make(t);
    EXPECT_EQ(t.error(), c.message);
  }
}

// Each unit pairs a raw value with the milliseconds the evaluators should see, for example "tsu:"
// -1001 µs is -1.001 ms, floored to -2, and "tss:" -3 s is -3000.
TEST(ArrowImport, DateTimesReachEvaluatorsInMillisecondsAndRowsKeepTheirOwn) {
  struct Unit {
    const char* format;
    std::int64_t raw;
    std::int64_t millis;
  };
  // Sub-millisecond parts are floored toward minus infinity, before the epoch as well.
  for (const Unit& u : {Unit{"tss:", -3, -3000}, Unit{"tsm:", 1700000000123, 1700000000123},
                        Unit{"tsu:UTC", 1700000000123456, 1700000000123},
                        Unit{"tsn:", 1700000000123456789, 1700000000123}, Unit{"tsn:", -1, -1},
                        Unit{"tsu:", -1001, -2}, Unit{"l", -7, -7}}) {
    SCOPED_TRACE(u.format);
    Table t;
    t.set("ts", t.schema(u.format), t.array(2, {nullptr, t.buffer<std::int64_t>({u.raw, u.raw})}));
    auto got = universe_from_columns(t.columns);
    ASSERT_TRUE(got) << got.error().display();
    const auto& series = got->begin()->second;
    // ts_at gives the milliseconds the evaluators see, while row_ts gives the row's time back in
    // the table's own unit.
    EXPECT_EQ(series.ts_at(0), u.millis);
    EXPECT_EQ(series.row_ts(1), u.raw);
  }
  Table t;
  // INT64_MAX / 10 seconds times 1000 overflows int64 milliseconds, so the read is refused with a
  // message naming the symbol and the row.
  t.set("ts", t.schema("tss:"), t.array(2, {nullptr, t.buffer<std::int64_t>({INT64_MAX / 10, 0})}));
  EXPECT_EQ(t.error(),
            "data: A: column `ts` has a date-time beyond the range of milliseconds at row 0");
}

// Converting back multiplies or divides: -1 ms is -1,000,000 ns, and -3000 ms is -3 s.
TEST(ArrowImport, MillisecondsGoBackToTheUnitOfTheTable) {
  ostrel::store::UninitVector<std::int64_t> ts{-1, 0, 1700000000123};
  ostrel::store::millis_to_unit(ts, ostrel::store::TimeUnit::Nano);
  EXPECT_EQ(ts[0], -1000000);
  EXPECT_EQ(ts[2], 1700000000123000000);
  ostrel::store::UninitVector<std::int64_t> s{-3000, 5000};
  ostrel::store::millis_to_unit(s, ostrel::store::TimeUnit::Second);
  EXPECT_EQ(s[0], -3);
  EXPECT_EQ(s[1], 5);
  // INT64_MAX / 100 ms times 1000 overflows microseconds, and the test expects the result to
  // saturate at INT64_MAX.
  ostrel::store::UninitVector<std::int64_t> far{INT64_MAX / 100};
  ostrel::store::millis_to_unit(far, ostrel::store::TimeUnit::Micro);
  EXPECT_EQ(far[0], INT64_MAX);
}

// The fuzz target's seeds, replayed on every test run (under the sanitizer build as well).
TEST(ArrowImport, EveryFuzzSeedRunsCleanly) {
  std::size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OSTREL_ARROW_FUZZ_SEEDS)) {
    // Only regular files are seeds; subdirectories and other entries in the directory are skipped.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(arrow_fuzz_one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
    ++seeds;
  }
  // At least ten seeds must have run, so an empty or wrong seed directory cannot pass unnoticed.
  EXPECT_GE(seeds, 10u);
}

}  // namespace
