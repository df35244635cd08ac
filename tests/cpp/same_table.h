#pragma once
// Bitwise comparison of two feature tables, for tests of the store's builds.

#include <gtest/gtest.h>

#include "feature-store-core/feature_table.h"
#include "tests/cpp/test_support.h"

namespace ostrel::testing {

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
