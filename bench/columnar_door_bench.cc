// What the columnar door costs beside the engine, on one thread: S symbols x N bars as Arrow
// columns (utf8 symbol, int64 ts, float64 prices; each symbol's rows one run, as a frame sorted
// by symbol gives them) built into a column-major table.
//
//   (a) the door's fixed cost: a build whose only feature is price.close, in ns per row;
//   (b) the twenty features of the headline benchmark through the door, against (c) the engine's
//       own block loop for the same evaluators over the same candles (fresh evaluators per
//       symbol, every block's columns derived once, each evaluator's update_block), with no
//       import, no table and no labels; the ratio (b) / (c) is what the door adds.
//   (d) writing a table of the output's size into newly allocated memory: the floor of handing
//       over a fresh table, which (c) never pays; (b) / ((c) + (d)) is the rest of the door.
//   (e) the import alone, which runs on one thread: it bounds what two threads can give.
//   (f) two threads against one, wall time, on S + 2 symbols of mixed lengths (from 2N down to
//       N/5 bars) with the twenty features: symbols are scheduled longest first and one symbol
//       is never split (its steps are sequential), so the longest one bounds the split.
//
// Thread CPU time, best of --repeat runs, so other jobs on the machine weigh little; (f) needs
// wall time and an otherwise idle machine.
//
//   columnar_door_bench [--symbols S] [--bars N] [--repeat R]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/market_data.h"
#include "bench/thread_clock.h"
#include "bench/twenty_features.h"
#include "feature-store-core/columnar.h"
#include "feature-store-core/spec.h"
#include "ostrel-core/registry.h"

namespace {

using namespace ostrel;
using namespace ostrel::store;

constexpr const char* kCloseOnly =
    R"({"universe":["S"],"features":[{"kind":"price","field":"close"}]})";

constexpr const char* kTwenty = bench::kTwentyFeatures;

void no_release_schema(ArrowSchema* s) { s->release = nullptr; }
void no_release_array(ArrowArray* a) { a->release = nullptr; }

// One Arrow array over a buffer this program owns.
struct Column {
  std::string format;
  ArrowSchema schema{};
  ArrowArray array{};
  const void* buffers[3] = {nullptr, nullptr, nullptr};

  Column(std::string f, std::int64_t n, const void* data, const void* data2 = nullptr)
      : format(std::move(f)) {
    buffers[1] = data;
    buffers[2] = data2;
    schema = ArrowSchema{format.c_str(), nullptr, nullptr,           0,      0,
                         nullptr,        nullptr, no_release_schema, nullptr};
    array =
        ArrowArray{n, 0, 0, data2 ? 3 : 2, 0, buffers, nullptr, nullptr, no_release_array, nullptr};
  }
};

struct Table {
  std::vector<std::vector<Candle>> per_symbol;  // the same candles, for the engine's own loop
  std::vector<std::int32_t> offsets;
  std::string chars;
  std::vector<std::int64_t> ts;
  std::vector<double> px[5];
  std::vector<std::unique_ptr<Column>> arrays;
  std::vector<InputColumn> columns;
  std::size_t rows = 0;
};

void make_table(Table& t, const std::vector<std::size_t>& lengths) {
  t.offsets.push_back(0);
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    auto m = bench::make_market(lengths[s], 100 + s);
    std::string name = "S";
    name += std::to_string(s);
    for (const Candle& c : m.candles) {
      t.chars += name;
      t.offsets.push_back(static_cast<std::int32_t>(t.chars.size()));
      t.ts.push_back(c.ts);
      const double f[5] = {c.open, c.high, c.low, c.close, c.volume};
      for (int k = 0; k < 5; ++k) t.px[k].push_back(f[k]);
    }
    t.per_symbol.push_back(std::move(m.candles));
  }
  t.rows = t.ts.size();
  const auto n = static_cast<std::int64_t>(t.rows);
  const char* names[7] = {"symbol", "ts", "open", "high", "low", "close", "volume"};
  t.arrays.push_back(std::make_unique<Column>("u", n, t.offsets.data(), t.chars.data()));
  t.arrays.push_back(std::make_unique<Column>("l", n, t.ts.data()));
  for (int k = 0; k < 5; ++k) t.arrays.push_back(std::make_unique<Column>("g", n, t.px[k].data()));
  for (int k = 0; k < 7; ++k) {
    InputColumn c;
    c.name = names[k];
    c.schema = &t.arrays[static_cast<std::size_t>(k)]->schema;
    c.chunks.push_back(&t.arrays[static_cast<std::size_t>(k)]->array);
    t.columns.push_back(std::move(c));
  }
}

// One build through the door, as _build_columns runs it; returns thread CPU seconds.
double door(const Table& t, const FeatureSpec& spec) {
  const double t0 = bench::thread_cpu_seconds();
  auto u = universe_from_columns(t.columns, true);
  if (!u) std::abort();
  auto built = build_columnar(std::move(*u), spec, 1);
  if (!built || built->rows != t.rows) std::abort();
  return bench::thread_cpu_seconds() - t0;
}

double wall_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// One build through the door on `threads` workers, in wall seconds.
double door_wall(const Table& t, const FeatureSpec& spec, unsigned threads) {
  const double t0 = wall_seconds();
  auto u = universe_from_columns(t.columns, true);
  if (!u) std::abort();
  auto built = build_columnar(std::move(*u), spec, threads);
  if (!built || built->rows != t.rows) std::abort();
  return wall_seconds() - t0;
}

// The import alone: the part of a build that runs on one thread whatever the thread count.
double import_only(const Table& t) {
  const double t0 = bench::thread_cpu_seconds();
  auto u = universe_from_columns(t.columns, true);
  if (!u || u->size() == 0) std::abort();
  return bench::thread_cpu_seconds() - t0;
}

// The engine's own block loop over the same evaluators and candles.
double engine(const Table& t, const FeatureSpec& spec) {
  const Registry& registry = Registry::instance();
  // One evaluator per distinct key, reading as many extras as the features take (as the plan).
  std::vector<std::string> keys;
  std::vector<const Feature*> distinct;
  std::vector<std::size_t> nx;
  for (const Feature& f : spec.features) {
    if (f.kind == Feature::Kind::Price) continue;
    auto it = std::find(keys.begin(), keys.end(), f.key);
    if (it == keys.end()) {
      keys.push_back(f.key);
      distinct.push_back(&f);
      nx.push_back(0);
      it = keys.end() - 1;
    }
    const NameInfo* row = registry.canonical(f.name);
    if (!f.field || !row) continue;
    for (std::size_t k = 0; k < row->extras.size(); ++k)
      if (row->extras[k] == *f.field)
        nx[static_cast<std::size_t>(it - keys.begin())] =
            std::max(nx[static_cast<std::size_t>(it - keys.begin())], k + 1);
  }
  constexpr std::size_t kBlock = BlockColumns::kMax;
  auto columns = std::make_unique<BlockColumns>();
  std::vector<StepContext> ctx(kBlock);
  std::vector<double> values(kBlock), extras(kBlock * 8);
  double sink = 0;
  const double t0 = bench::thread_cpu_seconds();
  for (const auto& candles : t.per_symbol) {
    std::vector<EvaluatorPtr> evs;
    for (const Feature* f : distinct) {
      auto ev = registry.build(f->name, f->params);
      if (!ev) std::abort();
      evs.push_back(std::move(*ev));
    }
    for (std::size_t b = 0; b < candles.size(); b += kBlock) {
      const std::size_t len = std::min(kBlock, candles.size() - b);
      for (std::size_t j = 0; j < len; ++j) ctx[j].candle = &candles[b + j];
      const StepBlock steps = columns->fill({ctx.data(), len});
      for (std::size_t e = 0; e < evs.size(); ++e)
        evs[e]->update_block(steps, values.data(), nx[e] ? extras.data() : nullptr, nx[e]);
      sink += values[len - 1];
    }
  }
  const double dt = bench::thread_cpu_seconds() - t0;
  if (sink == 42.0) std::puts("");  // keeps the loop
  return dt;
}

// Writing a table of `bytes` into newly allocated memory, as every build's output is: the
// floor of what handing over a fresh table costs (page faults, zeroing, the writes).
double fresh_table(std::size_t bytes) {
  const double t0 = bench::thread_cpu_seconds();
  auto* p = static_cast<char*>(std::malloc(bytes));
  if (!p) std::abort();
  std::memset(p, 1, bytes);
  volatile char keep = p[bytes / 2];
  (void)keep;
  std::free(p);
  return bench::thread_cpu_seconds() - t0;
}

template <class F>
double best_of(int repeat, F&& f) {
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < repeat; ++r) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t symbols = 10, bars = 50000;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--symbols")) symbols = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--bars")) bars = std::strtoul(argv[i + 1], nullptr, 10);
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
  }
  Table t;
  make_table(t, std::vector<std::size_t>(symbols, bars));
  auto close_only = accept_spec(kCloseOnly);
  auto twenty = accept_spec(kTwenty);
  if (!close_only || !twenty) return 1;
  const double rows = static_cast<double>(t.rows);
  const double a = best_of(repeat, [&] { return door(t, *close_only); });
  const double b = best_of(repeat, [&] { return door(t, *twenty); });
  const double c = best_of(repeat, [&] { return engine(t, *twenty); });
  // The twenty feature columns plus ts and the symbol codes.
  const std::size_t table_bytes = t.rows * (twenty->features.size() * 8 + 8 + 4);
  const double d = best_of(repeat, [&] { return fresh_table(table_bytes); });
  std::printf("%zu symbols x %zu bars, one thread, best of %d\n", symbols, bars, repeat);
  std::printf("(a) door, price.close only     %8.2f ms  %7.1f ns/row\n", a * 1e3, a / rows * 1e9);
  std::printf("(b) door, 20 features          %8.2f ms  %7.1f ns/row\n", b * 1e3, b / rows * 1e9);
  std::printf("(c) engine block loop, same    %8.2f ms  %7.1f ns/row\n", c * 1e3, c / rows * 1e9);
  std::printf("(d) writing a fresh table      %8.2f ms  %7.1f ns/row  (%.0f MiB)\n", d * 1e3,
              d / rows * 1e9, static_cast<double>(table_bytes) / (1 << 20));
  const double e = best_of(repeat, [&] { return import_only(t); });
  std::printf("(e) the import alone (serial)  %8.2f ms  %7.1f ns/row\n", e * 1e3, e / rows * 1e9);
  std::printf("(b) / (c)                      %8.2f\n", b / c);
  std::printf("(b) / ((c) + (d))              %8.2f\n", b / (c + d));
  // Amdahl: the rest of (b) spreads over the symbols, which two threads share evenly when no
  // symbol is more than half of the rows.
  std::printf("two threads at most            %8.2fx over one\n", b / (e + (b - e) / 2));

  Table mixed;
  std::vector<std::size_t> lengths;
  const std::size_t count = symbols + 2;
  for (std::size_t s = 0; s < count; ++s)
    lengths.push_back(2 * bars - (2 * bars - bars / 5) * s / (count - 1));
  make_table(mixed, lengths);
  const double one = best_of(repeat, [&] { return door_wall(mixed, *twenty, 1); });
  const double two = best_of(repeat, [&] { return door_wall(mixed, *twenty, 2); });
  std::printf(
      "(f) %zu symbols of %zu..%zu bars, 20 features, wall: one thread %.2f ms, two %.2f "
      "ms: %.2fx\n",
      count, lengths.back(), lengths.front(), one * 1e3, two * 1e3, one / two);
  return 0;
}
