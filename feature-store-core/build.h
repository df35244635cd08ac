#pragma once
// A build: the feature table of a universe under a specification. Every build resolves the
// features once into a plan, then replays each symbol's whole series through fresh evaluators.

#include <cstddef>

#include "feature-store-core/feature_table.h"
#include "feature-store-core/spec.h"
#include "feature-store-core/store_error.h"
#include "feature-store-core/universe.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

[[nodiscard]] Result<FeatureTable, StoreError> build_table(const Universe& universe,
                                                           const FeatureSpec& spec);

// The table restricted to its label columns (the features are the first `feature_count`).
FeatureTable label_table(FeatureTable table, std::size_t feature_count);

}  // namespace ostrel::store
