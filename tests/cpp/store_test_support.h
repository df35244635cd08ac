#pragma once
// Helpers shared by the tests of the store's builds.

#include <gtest/gtest.h>

#include <string>

#include "feature-store-core/feature_table.h"
#include "feature-store-core/spec.h"
#include "ostrel-core/registry.h"
#include "tests/cpp/test_support.h"

namespace ostrel::testing {

// One symbol "A" and, for every registered name with its example parameters, a column of its
// value and one of each extra.
inline store::FeatureSpec every_output_spec() {
  store::FeatureSpec spec;
  spec.universe = {"A"};
  for (const FamilyEntry& e : Registry::instance().entries()) {
    store::Feature f;
    f.name = std::string(e.name);
    f.params.assign(e.example.values().begin(), e.example.values().end());
    for (std::size_t k = 0; k <= e.extras.size(); ++k) {
      if (k > 0) f.field = std::string(e.extras[k - 1]);
      f.key = store::evaluator_key(f);
      f.column = store::column_name(f);
      spec.features.push_back(f);
    }
  }
  return spec;
}

// The same rows, row keys and cells to the bit; otherwise the first difference.
inline ::testing::AssertionResult same_table(const store::FeatureTable& a,
                                             const store::FeatureTable& b) {
  if (a.rows != b.rows)
    return ::testing::AssertionFailure() << a.rows << " rows against " << b.rows;
  for (std::size_t r = 0; r < a.rows; ++r) {
    if (a.index[r].ts != b.index[r].ts) return ::testing::AssertionFailure() << "ts of row " << r;
    for (std::size_t c = 0; c < a.columns.size(); ++c)
      if (!same_bits(a.row(r)[c], b.row(r)[c]))
        return ::testing::AssertionFailure() << a.columns[c] << " row " << r;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace ostrel::testing
