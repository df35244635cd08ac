/*
 * Turns each symbol's steps into bars of a longer timeframe and gathers them into one columnar
 * table. resample walks the universe in its iteration order and gives each symbol the index of its
 * position. resample_symbol checks time order (and, for trades, each print), groups consecutive
 * steps into buckets with a BarBuilder and appends every finished bar to Bars. Once all symbols
 * are done, the per-field vectors are copied into the table, whose values hold the five columns
 * one after another, each `rows` long.
 */
#include "feature-store-core/resample.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace ostrel::store {

namespace {

// An equal ts gets the repeat message, which only candles reach because trades may share a ts; a
// smaller ts gets the goes-back message.
StoreError order_error(const std::string& symbol, std::size_t step, std::int64_t ts,
                       std::int64_t before, bool trades) {
  std::string t = bounded_name(symbol) + ": ts ";
  if (ts == before) {
    t += std::to_string(ts) + " repeats at step " + std::to_string(step) +
         ": two bars cannot start at the same time (resample candles with distinct ts)";
  } else {
    t += "goes back at step " + std::to_string(step) + " (" + std::to_string(ts) + " after " +
         std::to_string(before) + "): resample needs each symbol's " +
         (trades ? "trades" : "bars") + " in time order";
  }
  return StoreError::data(std::move(t));
}

// The columns of the bars made so far, one vector per field.
struct Bars {
  std::vector<std::int64_t> ts;
  std::vector<double> open, high, low, close, volume;
  std::vector<std::uint32_t> symbol;
  std::vector<std::int64_t> counts;

  // Appends to every vector at once, so all seven stay the same length, one entry per bar.
  void push(std::uint32_t sym, std::int64_t start, const BarBuilder& b) {
    ts.push_back(start);
    open.push_back(b.bar.open);
    high.push_back(b.bar.high);
    low.push_back(b.bar.low);
    close.push_back(b.bar.close);
    volume.push_back(b.bar.volume);
    symbol.push_back(sym);
    counts.push_back(static_cast<std::int64_t>(b.count));
  }
};

template <class Candles>
Status<StoreError> resample_symbol(const std::string& name, std::uint32_t sym,
                                   const SymbolSeries& series, const Candles& candles,
                                   const Timeframe& tf, bool trades, Bars& out) {
  const std::size_t n = series.steps();
  BarBuilder bar;
  std::int64_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t ts = series.row_ts(i);
    const Candle c = candles[i];
    if (i > 0) {
      const std::int64_t before = series.row_ts(i - 1);
      if (ts < before || (ts == before && !trades)) return order_error(name, i, ts, before, trades);
    }
    // The print's rule, tested inline first: the message is made only for a print that fails.
    constexpr double kMax = std::numeric_limits<double>::max();
    // A NaN close or volume fails these comparisons and goes to check_trade, which decides whether
    // the print is refused.
    if (trades && !(c.close > 0 && c.close <= kMax && c.volume >= 0 && c.volume <= kMax)) {
      if (auto ok = check_trade(TradePrint{c.close, c.volume, Side::Buy, ts}); !ok)
        return StoreError::data(bounded_name(name) + ": malformed trade at step " +
                                std::to_string(i) + ": " + ok.error().display());
    }
    // Most steps fall in the bucket of the one before: the division is made only at a new one.
    if (bar.count == 0 || tf.reaches_end(start, ts, 0)) {
      // The finished bar is flushed before the builder is reset for the new bucket.
      if (bar.count != 0) out.push(sym, start, bar);
      bar = BarBuilder{};
      start = tf.bucket(ts);
    }
    bar.add(c);
  }
  // The symbol's last bar has no following step to close it.
  if (bar.count != 0) out.push(sym, start, bar);
  return Ok{};
}

}  // namespace

Result<Resampled, StoreError> resample(const Universe& u, const Timeframe& tf, bool trades) {
  Bars bars;
  std::vector<std::string> symbols;
  for (const auto& [name, series] : u) {
    // The index is the number of symbols already done. The name is added only after its bars
    // succeed, and any failure returns without a table.
    const auto sym = static_cast<std::uint32_t>(symbols.size());
    // The template lets borrowed candles and the series' own candles be indexed the same way.
    auto ok = series.borrowed
                  ? resample_symbol(name, sym, series, *series.borrowed, tf, trades, bars)
                  : resample_symbol(name, sym, series, series.candles(), tf, trades, bars);
    if (!ok) return std::move(ok).error();
    symbols.push_back(name);
  }
  Resampled r;
  ColumnarTable& t = r.table;
  t.columns = {"open", "high", "low", "close", "volume"};
  t.symbols = std::move(symbols);
  t.rows = bars.ts.size();
  t.ts.assign(bars.ts.begin(), bars.ts.end());
  t.symbol_of.assign(bars.symbol.begin(), bars.symbol.end());
  // Column-major: column c fills values[c*rows, (c+1)*rows). With 3 rows, close (c = 3) takes
  // indices 9 to 11.
  t.values.resize(5 * t.rows);
  std::size_t c = 0;
  for (const auto* col : {&bars.open, &bars.high, &bars.low, &bars.close, &bars.volume})
    std::copy(col->begin(), col->end(),
              t.values.begin() + static_cast<std::ptrdiff_t>(c++ * t.rows));
  r.counts = std::move(bars.counts);
  return r;
}

}  // namespace ostrel::store
