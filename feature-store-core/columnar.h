#pragma once
// The columnar door: a long-form table of Arrow arrays in, a column-major feature table out,
// through the same universe, plan, replay, labels, window and scaling as the JSON door.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "feature-store-core/arrow_abi.h"
#include "feature-store-core/arrow_check.h"
#include "feature-store-core/build.h"
#include "feature-store-core/spec.h"
#include "feature-store-core/store_error.h"
#include "feature-store-core/universe.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

// One input column: its name, its type and its chunks (row ranges, in order). The caller keeps
// schema and arrays alive while the universe is read; nothing here keeps a pointer afterwards.
struct InputColumn {
  std::string name;
  const ArrowSchema* schema = nullptr;
  std::vector<const ArrowArray*> chunks;
};

// Reads a long-form table (one row per step: `symbol`, `ts`, `open`, `high`, `low`, `close`,
// `volume`, and feed columns) into a universe. Rows of one symbol keep their order; nothing is
// sorted. A feed is present for a symbol when its column has a value on any of the symbol's rows;
// a row without one leaves that step without the feed, which the build's alignment check reports.
// With `borrow`, a symbol whose rows are one run that lies in one chunk of every candle column,
// int64 `ts` and float64 prices without nulls, keeps pointers into those buffers instead of a
// copy (SymbolSeries::borrowed): the columns must then outlive the universe, which only a build
// may read.
[[nodiscard]] Result<Universe, StoreError> universe_from_columns(
    std::span<const InputColumn> columns, bool borrow = false);

// A JSON data document (symbol -> series, as `build_batch` takes it) read as a whole text, so a
// message's line and column are those of the text itself.
[[nodiscard]] Result<Universe, StoreError> universe_from_json(std::string_view text);

// The column names the reader knows, so callers can tell the user about the others.
bool is_input_column(std::string_view name);

// A column of symbols as one code per row into its distinct names, in order of first appearance.
struct SymbolCodes {
  std::vector<std::string> names;
  std::vector<std::uint32_t> codes;
};

// Reads a column of strings (or a dictionary of strings) whose chunks have all passed
// arrow_array_problem. Nulls and text that is not UTF-8 are refused with the row.
[[nodiscard]] Result<SymbolCodes, StoreError> read_symbols(const InputColumn& column);

// Leaves new elements uninitialised: a table's cells are all written by the build, and memory
// that is never touched twice stays out of the resident set until it is written.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT: converting by design
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
template <class T>
using UninitVector = std::vector<T, UninitAllocator<T>>;

// A feature table stored column by column: values[c * rows + r] is the cell of column c, row r.
struct ColumnarTable {
  std::vector<std::string> columns;
  std::vector<std::string> symbols;       // distinct, in row order
  UninitVector<std::uint32_t> symbol_of;  // per row: position in symbols
  UninitVector<std::int64_t> ts;          // per row
  UninitVector<double> values;
  std::size_t rows = 0;

  std::span<const double> column(std::size_t c) const { return {values.data() + c * rows, rows}; }
};

// Steps replayed so far and steps in the build, readable from another thread while it runs.
struct BuildProgress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
};

// Builds the universe on `threads` workers (0: the usable cores). Symbols are replayed
// independently and placed in symbol order, and whole-table scaling runs once every symbol is
// done, so the table is the same bit for bit for any thread count.
[[nodiscard]] Result<ColumnarTable, StoreError> build_columnar(const Universe& universe,
                                                               const FeatureSpec& spec,
                                                               unsigned threads,
                                                               BuildProgress* progress = nullptr);

// A store's streaming universe through its live cache (see build_live): symbols with many steps
// to catch up on advance on `threads` workers (0: the usable cores).
[[nodiscard]] Result<ColumnarTable, StoreError> build_columnar_live(
    const Universe& universe, const FeatureSpec& spec, LiveCache& cache, LiveRows rows,
    unsigned threads, BuildProgress* progress = nullptr);

// The same table row by row, as the text renderers take it, and back.
struct FeatureTable;
FeatureTable row_table(const ColumnarTable& table);
ColumnarTable columnar_table(const FeatureTable& table);

// The same, consuming a temporary universe: each symbol's steps are freed as soon as its rows
// are in the table, so the input's copy and the output are not both held whole.
[[nodiscard]] Result<ColumnarTable, StoreError> build_columnar(Universe&& universe,
                                                               const FeatureSpec& spec,
                                                               unsigned threads,
                                                               BuildProgress* progress = nullptr);

// Hands the table out as an Arrow stream of one record batch: `symbol` (utf8), `ts` (int64, or
// the Arrow type given in `ts_format`, e.g. a timestamp), then one float64 column per feature and
// label whose values buffer is the table's own; a NaN cell is a null. The stream keeps the table
// alive until its consumer releases it.
void export_stream(std::shared_ptr<const ColumnarTable> table, const std::string& ts_format,
                   ArrowArrayStream* out);

}  // namespace ostrel::store
