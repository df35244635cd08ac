#pragma once
// A build: the feature table of a universe under a specification. Every build resolves the
// features once into a plan, then replays each symbol's whole series through fresh evaluators;
// a live build of the store's streaming universe resumes the evaluators of its previous build
// instead and gives the same table bit for bit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "feature-store-core/feature_table.h"
#include "feature-store-core/spec.h"
#include "feature-store-core/store_error.h"
#include "feature-store-core/universe.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

// For tests and benchmarks: how many of a feature list's evaluators a build derives from
// another one's values instead of running them (0 for a feature list that does not build).
std::size_t derived_evaluators(const FeatureSpec& spec);

[[nodiscard]] Result<FeatureTable, StoreError> build_table(const Universe& universe,
                                                           const FeatureSpec& spec);

// One symbol's rows column by column: the cell of row r and column c is
// cells[c * stride + first + r].
struct ColumnRows {
  std::unique_ptr<double[]> cells;
  std::size_t stride = 0, first = 0, rows = 0;
  std::vector<std::int64_t> ts;
};

// A build split into its phases, for callers that replay symbols on several threads. prepare()
// does everything that can fail (validation, trial construction, the check phase over every
// symbol in order); the replays of different symbols may then run concurrently, each with its
// own evaluators.
class PreparedBuild {
 public:
  [[nodiscard]] static Result<PreparedBuild, StoreError> prepare(const Universe& universe,
                                                                 const FeatureSpec& spec);
  const std::vector<std::string>& columns() const;
  // The kept rows of one symbol, exactly those build_table gives it (labels included, before
  // scaling), written column by column into a table's storage, for the warm-up policy
  // "nan", under which every step gives a row and a symbol's row count is known before it is
  // built (its steps, or the last `window` of them): the cell of row r and column c goes to
  // out[c * stride + r] and row r's ts to ts[r]; at most `rows` rows are written.
  void replay_columns(const SymbolSeries& series, std::size_t rows, double* out, std::size_t stride,
                      std::int64_t* ts, std::atomic<std::uint64_t>* steps_done = nullptr) const;

  // The same rows in a part of their own, for any warm-up policy (the row count is known only
  // once the symbol is built). Both add the number of steps replayed to `steps_done` as they go,
  // when given.
  ColumnRows replay_kept(const SymbolSeries& series,
                         std::atomic<std::uint64_t>* steps_done = nullptr) const;

  struct State;  // the resolved plan; shared by every replay

 private:
  explicit PreparedBuild(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// What a store keeps between builds of its streaming universe, per symbol: the evaluators of
// the current specification with the number of steps they have seen, and the rows produced from
// those steps (features and labels, before scaling; with a `window` only the last 2 x window).
// A build then feeds each symbol only the steps pushed since. The cache is dropped whenever it
// cannot be shown to equal a replay: another specification, or a universe whose steps were
// removed or replaced (reset). A build that fails changes nothing in it.
class LiveCache {
 public:
  LiveCache();
  ~LiveCache();
  LiveCache(LiveCache&&) noexcept;
  LiveCache& operator=(LiveCache&&) noexcept;

  void forget();
  // For tests and benchmarks: a disabled cache keeps nothing and every build replays in full.
  void set_enabled(bool on);
  bool enabled() const;
  // For tests: steps fed to evaluators by builds through this cache, replays included.
  std::uint64_t steps_fed() const;
  // Bytes held for rows and their bookkeeping (the evaluators' own state is not counted).
  std::size_t row_bytes() const;
  // Rebuilt from saved evaluator state (load_live), so builds continue without a replay.
  bool resumes() const;

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Which rows a live build returns: the whole table, or only the newest row of every symbol (the
// last row of that symbol in the whole table, scaled with the whole table when scaling is on).
enum class LiveRows : std::uint8_t { All, Latest };

// Runs job(i) for every i below count, in any order, on any threads; returns when all are done.
using ParallelFor =
    std::function<void(std::size_t count, const std::function<void(std::size_t)>& job)>;

// The table build_table gives for the streaming universe, through the cache. `done` counts the
// steps fed as they are fed; `total` receives how many will be fed, before any. With `parallel`,
// symbols advance concurrently (the table is the same).
[[nodiscard]] Result<FeatureTable, StoreError> build_live(
    const Universe& universe, const FeatureSpec& spec, LiveCache& cache,
    LiveRows rows = LiveRows::All, std::atomic<std::uint64_t>* done = nullptr,
    std::atomic<std::uint64_t>* total = nullptr, const ParallelFor& parallel = {});

// The cache's state as bytes, for a store's snapshot: per symbol the evaluators' own state, the
// steps they have fed and the rows they gave. Only a cache that covers every committed step of
// the universe as it stands (a live build since the last push) and whose members can all write
// their state is saved; false otherwise, with `out` as it was.
[[nodiscard]] bool save_live(const Universe& universe, const FeatureSpec& spec,
                             const LiveCache& cache, std::vector<std::uint8_t>& out);
// Rebuilds the cache from those bytes for this universe (restored from the same snapshot) and
// spec, so the next live build feeds only the steps pushed since. An error text, with the cache
// as it was, where the bytes do not fit them.
[[nodiscard]] std::optional<std::string> load_live(const Universe& universe,
                                                   const FeatureSpec& spec, LiveCache& cache,
                                                   std::span<const std::uint8_t> in);

// Keeps the last row of every symbol of a table.
FeatureTable last_rows(FeatureTable table);

// The table restricted to its label columns (the features are the first `feature_count`).
FeatureTable label_table(FeatureTable table, std::size_t feature_count);

}  // namespace ostrel::store
