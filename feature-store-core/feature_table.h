#pragma once
// The feature table: what a build produces, what scaling rewrites in place and what the two
// renderers write out.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ostrel::store {

struct IndexEntry {
  std::uint32_t symbol = 0;  // position in FeatureTable::symbols
  std::int64_t ts = 0;
};

// Rows grouped by symbol in symbol order; each row holds one cell per column, features first,
// then labels; NaN is a missing cell. Cells are stored row-major in one block.
struct FeatureTable {
  std::vector<std::string> columns;
  std::vector<std::string> symbols;  // the distinct symbols the index refers to
  std::vector<IndexEntry> index;
  std::vector<double> cells;  // rows * columns.size()
  std::size_t rows = 0;

  std::span<const double> row(std::size_t r) const {
    return {cells.data() + r * columns.size(), columns.size()};
  }
  const std::string& symbol_of(std::size_t r) const { return symbols[index[r].symbol]; }
};

}  // namespace ostrel::store
