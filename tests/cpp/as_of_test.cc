// The point-in-time join against a scan of every step, on random keys in both layouts.

#include "feature-store-core/as_of.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace ostrel::store {
namespace {

// The vectors here own all the memory, so release only clears the pointer to mark the structure as
// released.
void no_release_schema(ArrowSchema* s) { s->release = nullptr; }
void no_release_array(ArrowArray* a) { a->release = nullptr; }

// One Arrow array over vectors kept here: strings, or int64 counts of a format ("l", "tsn:").
struct Column {
  std::string format;
  std::vector<std::int32_t> offsets;
  std::string chars;
  std::vector<std::int64_t> values;
  // Slot 0 is the validity bitmap, always null; slot 1 holds the string offsets or int64 values;
  // slot 2 holds the characters of a string column.
  const void* buffers[3] = {nullptr, nullptr, nullptr};
  ArrowSchema schema{};
  ArrowArray array{};
  // Points at `schema` and `array` above, so a Column must stay where it was built once finish has
  // run.
  InputColumn input;

  // Call it only after `format` and the buffers are set, because the schema keeps format.c_str()
  // and the array keeps `buffers`.
  void finish(std::string name, std::int64_t n, std::int64_t n_buffers) {
    schema = ArrowSchema{format.c_str(), nullptr, nullptr,           0,      0,
                         nullptr,        nullptr, no_release_schema, nullptr};
    array = ArrowArray{n, 0, 0, n_buffers, 0, buffers, nullptr, nullptr, no_release_array, nullptr};
    input.name = std::move(name);
    input.schema = &schema;
    input.chunks = {&array};
  }
};

struct Side {
  // A deque, because each Column's `input` points into the Column itself and must not move as more
  // columns are added.
  std::deque<Column> cols;
  std::vector<std::string> symbol;
  std::vector<std::int64_t> ts;

  // Builds a utf8 symbol column and a ts column in the given Arrow format from `symbol` and `ts`,
  // then reads both into JoinKeys under the label "side".
  JoinKeys keys(const char* unit) {
    Column& s = cols.emplace_back();
    s.format = "u";
    // Offsets are cumulative string lengths, so {"A","B"} gives offsets {0,1,2}.
    s.offsets.push_back(0);
    for (const auto& x : symbol) {
      s.chars += x;
      s.offsets.push_back(static_cast<std::int32_t>(s.chars.size()));
    }
    s.buffers[1] = s.offsets.data();
    s.buffers[2] = s.chars.data();
    s.finish("symbol", static_cast<std::int64_t>(symbol.size()), 3);
    Column& t = cols.emplace_back();
    t.format = unit;
    t.values = ts;
    t.buffers[1] = t.values.data();
    t.finish("ts", static_cast<std::int64_t>(ts.size()), 2);
    auto k = read_join_keys(&s.input, t.input, "side");
    EXPECT_TRUE(k.has_value());
    return std::move(*k);
  }
};

// The latest usable step of the event's symbol, the last row among equal times; -1 for none.
std::int64_t scan(const Side& f, const std::string& sym, std::int64_t t, bool strict,
                  std::optional<std::int64_t> tolerance) {
  std::int64_t best = -1;
  for (std::size_t r = 0; r < f.ts.size(); ++r) {
    // Strict joins skip steps at the event's own time; otherwise a step at exactly t still counts.
    if (f.symbol[r] != sym || (strict ? f.ts[r] >= t : f.ts[r] > t)) continue;
    // Rows are scanned in order and ties use >=, so among equal times the last row wins.
    if (best < 0 || f.ts[r] >= f.ts[static_cast<std::size_t>(best)])
      best = static_cast<std::int64_t>(r);
  }
  // A tolerance of 3 keeps a step at t-3 but drops one at t-4; a dropped match gives -1 rather
  // than an older step.
  if (best >= 0 && tolerance && t - f.ts[static_cast<std::size_t>(best)] > *tolerance) return -1;
  return best;
}

struct Case {
  const char* name;
  bool grouped;  // each symbol's rows one run (the build's layout), else interleaved
  bool strict;
  std::optional<std::int64_t> tolerance;
};

class AsOf : public ::testing::TestWithParam<Case> {};

TEST_P(AsOf, EqualsAScanOfEveryStep) {
  const Case c = GetParam();
  // A fixed seed makes every case see the same steps and events.
  std::mt19937_64 rng(42);
  const std::vector<std::string> names{"A", "B", "C", "D"};
  Side f, e;
  // Steps with repeated times; symbol D has none.
  for (std::size_t s = 0; s < 3; ++s) {
    // Each symbol starts at time 0..4 and then adds 0..2 per step, so its times never decrease and
    // often repeat.
    std::int64_t t = static_cast<std::int64_t>(rng() % 5);
    for (int i = 0; i < 40; ++i) {
      t += static_cast<std::int64_t>(rng() % 3);
      f.symbol.push_back(names[s]);
      f.ts.push_back(t);
    }
  }
  if (!c.grouped) {
    // Interleave the symbols, keeping each symbol's own order.
    Side mixed;
    // Symbol s occupies rows 40·s to 40·s+39 of `f`; each entry is the next unused row of that
    // symbol.
    std::vector<std::size_t> next{0, 40, 80};
    while (mixed.ts.size() < f.ts.size()) {
      const std::size_t s = rng() % 3;
      // Once a symbol's run of 40 is used up, it is skipped until the others run out too.
      if (next[s] == 40 * (s + 1)) continue;
      mixed.symbol.push_back(f.symbol[next[s]]);
      mixed.ts.push_back(f.ts[next[s]++]);
    }
    f.symbol = mixed.symbol;
    f.ts = mixed.ts;
  }
  for (int i = 0; i < 300; ++i) {
    e.symbol.push_back(names[rng() % 4]);
    // Event times -5..94 fall before, among and after the steps, and symbol D never matches, so -1
    // answers are checked too.
    e.ts.push_back(static_cast<std::int64_t>(rng() % 100) - 5);
  }
  JoinKeys ek = e.keys("l"), fk = f.keys("l");
  std::vector<std::int64_t> rows(e.ts.size());
  AsOfOptions o;
  o.strict = c.strict;
  o.tolerance = c.tolerance;
  ASSERT_TRUE(as_of_rows(ek, fk, o, rows).has_value());
  for (std::size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i], scan(f, e.symbol[i], e.ts[i], c.strict, c.tolerance)) << "event " << i;
}

INSTANTIATE_TEST_SUITE_P(Layouts, AsOf,
                         ::testing::Values(Case{"grouped", true, false, std::nullopt},
                                           Case{"interleaved", false, false, std::nullopt},
                                           Case{"grouped_strict", true, true, std::nullopt},
                                           Case{"interleaved_strict_tolerance", false, true, 3},
                                           Case{"grouped_tolerance_0", true, false, 0}),
                         [](const auto& p) { return std::string(p.param.name); });

// The event at 1.5e9 ns (1.5 s) can match only the 1 s step; the event at 2 s is strict, so the 2
// s step is excluded and it also gets row 0.
TEST(AsOfUnits, CoarserSideIsComparedInTheFinerUnit) {
  Side e, f;
  e.symbol = {"A", "A"};
  e.ts = {1'500'000'000, 2'000'000'000};  // nanoseconds: 1.5 s and 2 s
  f.symbol = {"A", "A"};
  f.ts = {1, 2};  // seconds
  JoinKeys ek = e.keys("tsn:UTC"), fk = f.keys("tss:UTC");
  std::vector<std::int64_t> rows(2);
  AsOfOptions o;
  o.strict = true;
  ASSERT_TRUE(as_of_rows(ek, fk, o, rows).has_value());
  EXPECT_EQ(rows, (std::vector<std::int64_t>{0, 0}));
}

TEST(AsOfUnits, DateTimeBeyondTheFinerRangeIsRefused) {
  Side e, f;
  e.symbol = {"A"};
  e.ts = {0};
  f.symbol = {"A"};
  // 2^40 s is about 1.1e21 ns, which is past INT64_MAX (about 9.2e18).
  f.ts = {std::int64_t{1} << 40};  // seconds: beyond the nanosecond range
  JoinKeys ek = e.keys("tsn:"), fk = f.keys("tss:");
  std::vector<std::int64_t> rows(1);
  auto r = as_of_rows(ek, fk, AsOfOptions{}, rows);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "data: ts of the features holds a date-time that cannot be written in ns, the unit of "
            "the other side");
}

}  // namespace
}  // namespace ostrel::store
