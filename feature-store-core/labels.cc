#include "feature-store-core/labels.h"

namespace ostrel::store {

// Written as a subtraction because i + horizon can wrap around for a horizon near the top of the
// unsigned range, which would let the scan run past the end of the series.
bool horizon_fits(std::size_t n, std::size_t i, std::uint64_t horizon) {
  return i < n && horizon <= n - 1 - i;
}

}  // namespace ostrel::store
