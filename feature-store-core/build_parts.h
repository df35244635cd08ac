#pragma once
// The parts of a build shared by the full replay (build.cc) and the live build (live.cc): the
// plan that resolves every feature once, and the block loop that feeds steps to evaluators.
// Internal to the store; callers use build.h.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "feature-store-core/feature_table.h"
#include "feature-store-core/spec.h"
#include "feature-store-core/store_error.h"
#include "feature-store-core/universe.h"
#include "ostrel-core/evaluator.h"
#include "ostrel-core/registry.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

// Where a feature's cell comes from, resolved once per build instead of looking up text keys
// on every step.
struct Output {
  enum class From : std::uint8_t { Price, Value, Extra, Nothing };
  From from = From::Nothing;
  std::uint32_t slot = 0;   // evaluator slot for Value and Extra
  std::uint32_t extra = 0;  // position in the evaluator's extras for Extra
  PriceField field = PriceField::Close;
};

struct Slot {
  const Feature* feature;              // first feature with this key: it builds the evaluator
  std::vector<std::uint32_t> outputs;  // features that read this evaluator's value or extras
};

// Per evaluator: its outputs split into those taking the value and those taking an extra, so
// the step loop does no per-output dispatch.
struct SlotRoute {
  std::vector<std::uint32_t> values;                            // features taking the value
  std::vector<std::pair<std::uint32_t, std::uint32_t>> extras;  // (feature, extra index)
  std::size_t extras_read = 0;  // one past the highest extra index any column reads
  // A member derived from another slot's values (see Evaluator::derived_from): that slot, whose
  // first value column it reads, or kNotDerived.
  std::uint32_t source = kNotDerived;
  static constexpr std::uint32_t kNotDerived = ~std::uint32_t{0};
};

struct Plan {
  std::vector<Slot> slots;            // one per distinct key, in order of first appearance
  std::vector<Output> outputs;        // one per feature
  std::vector<EvaluatorPtr> trial;    // evaluators of the trial construction, still fresh
  std::vector<SlotRoute> routes;      // one per slot
  std::vector<std::uint32_t> prices;  // features copying a raw candle field
  std::size_t most_extras = 0;        // the largest extras_read of any slot
  std::int64_t base_span = 0;         // the rows' bar length (ms), 0 when the spec gives none
};

// Constructs every distinct key once (the trial construction, with its errors) and resolves
// every feature.
[[nodiscard]] Result<Plan, StoreError> make_plan(const FeatureSpec& spec);
// One fresh evaluator per slot of the plan.
[[nodiscard]] Result<std::vector<EvaluatorPtr>, StoreError> fresh_evaluators(const Plan& plan);

constexpr std::size_t kBlock = BlockColumns::kMax;
// The distance between two features' columns in the block. A power of two would put the cells
// of one step, read together when the rows are assembled, in the same few cache sets.
constexpr std::size_t kColumn = kBlock + 8;

// Buffers of one block of steps, allocated once per build.
struct Scratch {
  std::vector<double> block;          // block[f * kColumn + j]: feature f at step j of the block
  std::vector<double> rows;           // one block's rows, row-major; label cells stay zero
  std::vector<std::uint8_t> missing;  // per step of the block: a feature cell is missing
  std::vector<StepContext> contexts;
  std::vector<Candle> candles;         // a block of the series' candles as records
  bool bare_contexts = false;          // every context holds nothing but its candle
  std::vector<double> values, extras;  // outputs of evaluators that feed several columns
  // The block's columns, derived once for every evaluator (kept off the stack: about 15 kB).
  std::unique_ptr<BlockColumns> columns = std::make_unique<BlockColumns>();
};

// Feeds steps [from, min(n, until)) of one symbol to its evaluators, which have seen steps
// [0, from), and
// appends the rows kept from them to `cells`, where the symbol's rows start at row `first_row`
// and `kept` holds the step index of each. A full replay starts from 0 with fresh evaluators; a
// live build resumes where the previous one stopped: both run this same loop. Label cells are
// left for write_labels.
void feed_steps(const Plan& plan, std::vector<EvaluatorPtr>& evs, const FeatureSpec& spec,
                const SymbolSeries& series, std::size_t from, std::size_t width,
                std::vector<double>& cells, std::size_t first_row, std::vector<std::size_t>& kept,
                Scratch& scratch, std::atomic<std::uint64_t>* steps_done,
                std::size_t until = std::numeric_limits<std::size_t>::max());

// The number of the symbol's rows a table shows: the last `window` of them, or all.
std::size_t shown_rows(const FeatureSpec& spec, std::size_t kept);

// Writes the label cells of the symbol's shown rows. Labels look ahead at later candles whether
// or not their rows survived. `seen` is the step count when the rows were last labelled (0 when
// none were): a label written then is final once its horizon fitted in those steps, because
// steps are only ever appended, so only newer rows and the rows whose horizon has just come to
// fit are computed again.
void write_labels(const FeatureSpec& spec, const SymbolSeries& series, std::vector<double>& cells,
                  std::size_t first_row, const std::vector<std::size_t>& kept, std::size_t width,
                  std::size_t nfeat, std::size_t seen);

// A table with the feature spec's columns and no rows.
FeatureTable empty_table(const FeatureSpec& spec);

}  // namespace ostrel::store
