#pragma once
// Bars of a longer timeframe from shorter ones: trades (each a bar of one price) or candles into
// candles, one per timeframe bucket that holds at least one step. A bar's ts is the start of its
// bucket; an empty bucket gives no bar.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "feature-store-core/columnar.h"
#include "feature-store-core/store_error.h"
#include "feature-store-core/timeframe.h"
#include "feature-store-core/universe.h"
#include "ostrel-core/records.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

// One bar built from the steps added to it in time order: the open of the first, the highest
// high, the lowest low, the close of the last and the volumes summed. A missing value (NaN) in
// a step makes the bar's field missing rather than being passed over.
struct BarBuilder {
  Candle bar{};
  std::size_t count = 0;

  void add(const Candle& c) {
    if (count++ == 0) {
      bar = c;
      return;
    }
    if (!std::isnan(bar.high) && !(c.high <= bar.high)) bar.high = c.high;
    if (!std::isnan(bar.low) && !(c.low >= bar.low)) bar.low = c.low;
    bar.close = c.close;
    bar.volume += c.volume;
  }
};

struct Resampled {
  ColumnarTable table;               // columns open, high, low, close, volume
  std::vector<std::int64_t> counts;  // per bar: the steps it was made of
};

// Resamples every symbol of `u` (its rows as given, ts in the caller's unit, which `tf` counts
// in). With `trades`, each step is a trade whose price is its candle's close and whose size is
// its volume, checked as a trade print; bars of trades may share a ts. Steps of a symbol must
// come in time order, and candles may not repeat a ts: both are refused, naming the symbol and
// the step.
[[nodiscard]] Result<Resampled, StoreError> resample(const Universe& u, const Timeframe& tf,
                                                     bool trades);

}  // namespace ostrel::store
