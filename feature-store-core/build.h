#pragma once
// A build: the feature table of a universe under a specification. Every build resolves the
// features once into a plan, then replays each symbol's whole series through fresh evaluators.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "feature-store-core/feature_table.h"
#include "feature-store-core/spec.h"
#include "feature-store-core/store_error.h"
#include "feature-store-core/universe.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

[[nodiscard]] Result<FeatureTable, StoreError> build_table(const Universe& universe,
                                                           const FeatureSpec& spec);

// A build split into its phases, for callers that replay symbols on several threads. prepare()
// does everything that can fail (validation, trial construction, the check phase over every
// symbol in order); replay() of different symbols may then run concurrently, each with its own
// evaluators, and gives exactly the rows build_table would give that symbol (labels included,
// before scaling).
class PreparedBuild {
 public:
  [[nodiscard]] static Result<PreparedBuild, StoreError> prepare(const Universe& universe,
                                                                 const FeatureSpec& spec);
  const std::vector<std::string>& columns() const;
  // The kept rows of one symbol in a table of their own (its only symbol is `symbol`). Adds the
  // number of steps replayed to `steps_done` as it goes, when given.
  FeatureTable replay(const std::string& symbol, const SymbolSeries& series,
                      std::atomic<std::uint64_t>* steps_done = nullptr) const;

  struct State;  // the resolved plan; shared by every replay

 private:
  explicit PreparedBuild(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// The table restricted to its label columns (the features are the first `feature_count`).
FeatureTable label_table(FeatureTable table, std::size_t feature_count);

}  // namespace ostrel::store
