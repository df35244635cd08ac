#include "feature-store-core/columnar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif
#include <utility>

#include "feature-store-core/build.h"
#include "feature-store-core/feeds.h"
#include "feature-store-core/json_reader.h"
#include "feature-store-core/scaling.h"

namespace ostrel::store {

Result<Universe, StoreError> universe_from_json(std::string_view text) {
  auto doc = JsonDocument::parse(text, Duplicates::LastWins);
  if (!doc) return StoreError::parse(std::move(doc.error()));
  auto u = decode_batch((*doc)->root());
  if (!u) return StoreError::parse((*doc)->with_position(u.error()));
  return std::move(*u);
}

// ---------------------------------------------------------------------------------------------
// The build

namespace {

// Hands freed pages back to the system. The allocator keeps blocks it has reused once in its
// heap, so without this the candle records freed symbol by symbol would stay resident beside the
// growing output.
void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The cores this process may run on (its affinity mask where the system has one), not every
// core of the machine.
unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Runs job(i) for i in [0, count) on up to `threads` threads; the first exception thrown by any
// job is rethrown once all threads have stopped.
template <class Job>
void run_pool(std::size_t count, unsigned threads, Job&& job) {
  const std::size_t workers = std::min<std::size_t>(threads, count);
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_lock;
  auto work = [&] {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        job(i);
      } catch (...) {
        std::lock_guard<std::mutex> g(error_lock);
        if (!error) error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  try {
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    // Could not start every thread: the ones that started, and this one, do the work.
  }
  work();
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace

namespace {

// Both forms of the build. With `consume`, the series behind `items` are freed as their
// symbols are placed.
Result<ColumnarTable, StoreError> build_items(
    const Universe& universe,
    const std::vector<std::pair<const std::string*, SymbolSeries*>>& items, const FeatureSpec& spec,
    unsigned threads, BuildProgress* progress, bool consume) {
  auto prepared = PreparedBuild::prepare(universe, spec);
  if (!prepared) return std::move(prepared).error();
  if (threads == 0) threads = usable_cores();
  std::uint64_t total = 0;
  for (const auto& item : items) total += item.second->steps();
  if (progress) progress->total.store(total, std::memory_order_relaxed);

  // Longest symbols first, so one long symbol does not start last and hold the others up; the
  // order of work never shows in the table, whose rows are placed by symbol order below.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return items[a].second->steps() > items[b].second->steps();
  });
  ColumnarTable out;
  out.columns = prepared->columns();
  const std::size_t width = out.columns.size();
  for (const auto& item : items) out.symbols.push_back(*item.first);

  std::vector<std::size_t> first_row(items.size()), row_count(items.size());
  auto allocate = [&](std::size_t rows) {
    out.rows = rows;
    out.values.resize(rows * width);
    out.ts.resize(rows);
    out.symbol_of.resize(rows);
  };
  std::atomic<std::uint64_t>* done = progress ? &progress->done : nullptr;

  if (spec.warmup != WarmupPolicy::Skip) {
    // Every step gives a row (a window keeps the last ones), so each symbol's place is known
    // before it is built: a worker writes its cells straight into the table's columns.
    std::size_t rows = 0;
    const std::uint64_t window = spec.window.value_or(0);
    for (std::size_t i = 0; i < items.size(); ++i) {
      first_row[i] = rows;
      const std::size_t n = items[i].second->steps();
      row_count[i] = window != 0 && window < n ? static_cast<std::size_t>(window) : n;
      rows += row_count[i];
    }
    allocate(rows);
    std::atomic<std::size_t> freed_since_trim{0};
    run_pool(items.size(), threads, [&](std::size_t k) {
      const std::size_t i = order[k];
      const std::size_t at = first_row[i];
      prepared->replay_columns(*items[i].second, row_count[i], out.values.data() + at, out.rows,
                               out.ts.data() + at, done);
      std::fill_n(out.symbol_of.data() + at, row_count[i], static_cast<std::uint32_t>(i));
      if (!consume) return;
      const std::size_t freed = items[i].second->columns.capacity_bytes();
      *items[i].second = SymbolSeries{};
      // Trimming walks the allocator's free lists: once per 16 MiB freed, not per symbol.
      if (consume && freed_since_trim.fetch_add(freed) + freed >= (std::size_t{16} << 20)) {
        freed_since_trim.store(0);
        return_free_memory();
      }
    });
  } else {
    // A symbol's rows are known only once it is built: each comes back column by column and
    // goes to its place once every symbol's row count is known.
    std::vector<ColumnRows> parts(items.size());
    run_pool(items.size(), threads, [&](std::size_t k) {
      const std::size_t i = order[k];
      parts[i] = prepared->replay_kept(*items[i].second, done);
      if (consume) *items[i].second = SymbolSeries{};
    });
    std::size_t rows = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      first_row[i] = rows;
      row_count[i] = parts[i].rows;
      rows += parts[i].rows;
    }
    allocate(rows);
    run_pool(items.size(), threads, [&](std::size_t i) {
      ColumnRows& part = parts[i];
      const std::size_t at = first_row[i];
      for (std::size_t c = 0; c < width; ++c)
        std::copy_n(part.cells.get() + c * part.stride + part.first, part.rows,
                    out.values.data() + c * out.rows + at);
      std::copy_n(part.ts.data(), part.rows, out.ts.data() + at);
      std::fill_n(out.symbol_of.data() + at, part.rows, static_cast<std::uint32_t>(i));
      part = ColumnRows{};
    });
  }
  const std::size_t rows = out.rows;
  // Whole-table scaling after every symbol, in table order: each column on its own, which is
  // how the row-major table is scaled too.
  if (spec.scaling && rows > 0) {
    for (std::size_t c = 0; c < spec.features.size() && c < width; ++c)
      apply_scaling(*spec.scaling, std::span<double>(out.values.data() + c * rows, rows), 1, 1);
  }
  return out;
}

}  // namespace

Result<ColumnarTable, StoreError> build_columnar(const Universe& universe, const FeatureSpec& spec,
                                                 unsigned threads, BuildProgress* progress) {
  std::vector<std::pair<const std::string*, SymbolSeries*>> items;
  items.reserve(universe.size());
  // Read only: nothing is consumed here.
  for (const auto& [symbol, series] : universe)
    items.emplace_back(&symbol, const_cast<SymbolSeries*>(&series));
  return build_items(universe, items, spec, threads, progress, false);
}

Result<ColumnarTable, StoreError> build_columnar(Universe&& universe, const FeatureSpec& spec,
                                                 unsigned threads, BuildProgress* progress) {
  std::vector<std::pair<const std::string*, SymbolSeries*>> items;
  items.reserve(universe.size());
  for (auto it = universe.mutable_begin(); it != universe.mutable_end(); ++it)
    items.emplace_back(&it->first, &it->second);
  return build_items(universe, items, spec, threads, progress, true);
}

Result<ColumnarTable, StoreError> build_columnar_live(const Universe& universe,
                                                      const FeatureSpec& spec, LiveCache& cache,
                                                      LiveRows rows, unsigned threads,
                                                      BuildProgress* progress) {
  if (threads == 0) threads = usable_cores();
  ParallelFor parallel;
  if (threads > 1)
    parallel = [threads](std::size_t count, const std::function<void(std::size_t)>& job) {
      run_pool(count, threads, job);
    };
  auto table = build_live(universe, spec, cache, rows, progress ? &progress->done : nullptr,
                          progress ? &progress->total : nullptr, parallel);
  if (!table) return std::move(table).error();
  return columnar_table(*table);
}

namespace {

// out[j * rows + i] = in[i * cols + j]: row-major cells to column-major and back.
void transpose(const double* in, std::size_t rows, std::size_t cols, double* out) {
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) out[j * rows + i] = in[i * cols + j];
}

}  // namespace

FeatureTable row_table(const ColumnarTable& t) {
  FeatureTable f;
  const std::size_t width = t.columns.size();
  f.columns = t.columns;
  f.symbols = t.symbols;
  f.rows = t.rows;
  f.index.resize(t.rows);
  for (std::size_t r = 0; r < t.rows; ++r) f.index[r] = {t.symbol_of[r], t.ts[r]};
  f.cells.resize(t.rows * width);
  transpose(t.values.data(), width, t.rows, f.cells.data());
  return f;
}

ColumnarTable columnar_table(const FeatureTable& f) {
  ColumnarTable t;
  const std::size_t width = f.columns.size();
  t.columns = f.columns;
  t.symbols = f.symbols;
  t.rows = f.rows;
  t.ts.resize(f.rows);
  t.symbol_of.resize(f.rows);
  for (std::size_t r = 0; r < f.rows; ++r) {
    t.ts[r] = f.index[r].ts;
    t.symbol_of[r] = f.index[r].symbol;
  }
  t.values.resize(f.rows * width);
  transpose(f.cells.data(), f.rows, width, t.values.data());
  return t;
}

// ---------------------------------------------------------------------------------------------
// Arrow export

namespace {

struct SchemaNode {
  std::string format, name;
  std::vector<ArrowSchema*> children;
};

void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* node = static_cast<SchemaNode*>(s->private_data);
  for (ArrowSchema* c : node->children) {
    if (c->release) c->release(c);
    delete c;
  }
  delete node;
  s->release = nullptr;
}

void fill_schema(ArrowSchema* out, std::string format, std::string name, std::int64_t flags) {
  auto* node = new SchemaNode{std::move(format), std::move(name), {}};
  *out = ArrowSchema{node->format.c_str(),
                     node->name.c_str(),
                     nullptr,
                     flags,
                     0,
                     nullptr,
                     nullptr,
                     release_schema,
                     node};
}

// Everything one exported batch points into; each exported array (the batch and every column)
// holds a reference, so a consumer may keep any of them alone.
struct BatchData {
  std::shared_ptr<const ColumnarTable> table;
  std::vector<std::uint8_t> symbol_chars;
  std::vector<std::int32_t> offsets32;
  std::vector<std::int64_t> offsets64;
  std::vector<std::vector<std::uint8_t>> validity;  // per feature column, empty without nulls
  std::vector<std::array<const void*, 3>> buffers;  // per array: the batch, then each column
  std::vector<ArrowArray> arrays;                   // the columns
  std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  delete static_cast<std::shared_ptr<BatchData>*>(a->private_data);
  a->release = nullptr;
}

// The batch releases the columns its consumer did not move out, then its own reference.
void release_batch(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  for (std::int64_t c = 0; c < a->n_children; ++c) {
    ArrowArray* child = a->children[c];
    if (child->release) child->release(child);
  }
  delete static_cast<std::shared_ptr<BatchData>*>(a->private_data);
  a->release = nullptr;
}

// The `symbol` column as Arrow text: the table's rows come in runs of one symbol, so each run is
// its name repeated.
template <class Offset>
void symbol_text(const ColumnarTable& t, std::vector<Offset>& offsets,
                 std::vector<std::uint8_t>& chars) {
  offsets.resize(t.rows + 1);
  std::size_t total = 0;
  for (std::uint32_t s : t.symbol_of) total += t.symbols[s].size();
  chars.resize(total);
  std::size_t at = 0;
  for (std::size_t r = 0; r < t.rows;) {
    const std::uint32_t s = t.symbol_of[r];
    const std::string& name = t.symbols[s];
    for (; r < t.rows && t.symbol_of[r] == s; ++r) {
      offsets[r] = static_cast<Offset>(at);
      if (!name.empty()) std::memcpy(chars.data() + at, name.data(), name.size());
      at += name.size();
    }
  }
  offsets[t.rows] = static_cast<Offset>(at);
}

// Sets bit r of `bits` (little-endian within each byte, as Arrow reads them) where col[r] is not
// NaN; returns how many are set.
std::size_t validity_bits(std::span<const double> col, std::uint8_t* bits) {
  const std::size_t n = col.size();
  const double* x = col.data();
  std::size_t valid = 0;
  std::size_t r = 0;
  for (; r + 8 <= n; r += 8) {
    unsigned b = 0, count = 0;
    for (unsigned k = 0; k < 8; ++k) {
      const unsigned present = x[r + k] == x[r + k] ? 1u : 0u;
      b |= present << k;
      count += present;
    }
    bits[r / 8] = static_cast<std::uint8_t>(b);
    valid += count;
  }
  if (r < n) {
    unsigned b = 0;
    for (unsigned k = 0; r + k < n; ++k) {
      const unsigned present = x[r + k] == x[r + k] ? 1u : 0u;
      b |= present << k;
      valid += present;
    }
    bits[r / 8] = static_cast<std::uint8_t>(b);
  }
  return valid;
}

void make_batch(const std::shared_ptr<const ColumnarTable>& table, ArrowArray* out) {
  auto data = std::make_shared<BatchData>();
  const ColumnarTable& t = *table;
  data->table = table;
  const std::size_t ncols = 2 + t.columns.size();
  const auto n = static_cast<std::int64_t>(t.rows);

  std::size_t chars = 0;
  for (std::uint32_t s : t.symbol_of) chars += t.symbols[s].size();
  const bool large = chars > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (large)
    symbol_text(t, data->offsets64, data->symbol_chars);
  else
    symbol_text(t, data->offsets32, data->symbol_chars);

  // A NaN cell is a null: each column's validity bits and null count in one pass over it, the
  // bits dropped again for a column without nulls.
  data->validity.resize(t.columns.size());
  data->buffers.resize(ncols + 1);
  data->arrays.resize(ncols);
  data->children.resize(ncols);
  std::vector<std::int64_t> nulls(t.columns.size(), 0);
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    auto& bits = data->validity[c];
    bits.resize((t.rows + 7) / 8);
    const std::size_t valid = validity_bits(t.column(c), bits.data());
    nulls[c] = static_cast<std::int64_t>(t.rows - valid);
    if (valid == t.rows) std::vector<std::uint8_t>().swap(bits);
  }

  auto fill = [&](std::size_t k, std::int64_t null_count, std::int64_t nbuf) {
    ArrowArray& a = data->arrays[k];
    a = ArrowArray{n,
                   null_count,
                   0,
                   nbuf,
                   0,
                   data->buffers[k + 1].data(),
                   nullptr,
                   nullptr,
                   release_array,
                   new std::shared_ptr<BatchData>(data)};
    data->children[k] = &a;
  };
  // symbol
  data->buffers[1] = {nullptr,
                      large ? static_cast<const void*>(data->offsets64.data())
                            : static_cast<const void*>(data->offsets32.data()),
                      data->symbol_chars.data()};
  fill(0, 0, 3);
  // ts
  data->buffers[2] = {nullptr, t.ts.data(), nullptr};
  fill(1, 0, 2);
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    data->buffers[c + 3] = {data->validity[c].empty() ? nullptr : data->validity[c].data(),
                            t.values.data() + c * t.rows, nullptr};
    fill(c + 2, nulls[c], 2);
  }
  data->buffers[0] = {nullptr, nullptr, nullptr};
  *out = ArrowArray{n,
                    0,
                    0,
                    1,
                    static_cast<std::int64_t>(ncols),
                    data->buffers[0].data(),
                    data->children.data(),
                    nullptr,
                    release_batch,
                    new std::shared_ptr<BatchData>(data)};
}

struct StreamData {
  std::shared_ptr<const ColumnarTable> table;
  std::string ts_format;
  bool sent = false;
  std::string error;
};

void schema_of(const StreamData& d, ArrowSchema* out) {
  fill_schema(out, "+s", "", 0);
  auto* node = static_cast<SchemaNode*>(out->private_data);
  const ColumnarTable& t = *d.table;
  std::size_t chars = 0;
  for (std::uint32_t s : t.symbol_of) chars += t.symbols[s].size();
  const bool large = chars > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  auto add = [&](std::string format, const std::string& name, std::int64_t flags) {
    auto* c = new ArrowSchema;
    fill_schema(c, std::move(format), name, flags);
    node->children.push_back(c);
  };
  add(large ? "U" : "u", "symbol", 0);
  add(d.ts_format.empty() ? "l" : d.ts_format, "ts", 0);
  for (const std::string& c : t.columns) add("g", c, ARROW_FLAG_NULLABLE);
  out->n_children = static_cast<std::int64_t>(node->children.size());
  out->children = node->children.data();
}

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  try {
    schema_of(*static_cast<StreamData*>(s->private_data), out);
    return 0;
  } catch (...) {
    static_cast<StreamData*>(s->private_data)->error = "out of memory";
    return 12;  // ENOMEM
  }
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* d = static_cast<StreamData*>(s->private_data);
  if (d->sent) {
    std::memset(out, 0, sizeof(*out));  // release == nullptr: the end of the stream
    return 0;
  }
  try {
    make_batch(d->table, out);
    d->sent = true;
    return 0;
  } catch (...) {
    d->error = "out of memory";
    return 12;
  }
}

const char* stream_last_error(ArrowArrayStream* s) {
  auto* d = static_cast<StreamData*>(s->private_data);
  return d->error.empty() ? nullptr : d->error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  if (s == nullptr || s->release == nullptr) return;
  delete static_cast<StreamData*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

void export_stream(std::shared_ptr<const ColumnarTable> table, const std::string& ts_format,
                   ArrowArrayStream* out) {
  auto* d = new StreamData{std::move(table), ts_format, false, {}};
  *out = ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error, stream_release, d};
}

}  // namespace ostrel::store
