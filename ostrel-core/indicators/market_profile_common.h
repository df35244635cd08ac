#pragma once
// Price histograms over a set of candles shared by the market-profile members: b equal bins
// between the lowest low and the highest high, a volume-at-price and a time-at-price variant,
// the point of control and the value-area expansion around it.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/records.h"

namespace ostrel::profile {

template <class F>
void each_candle(const numeric::Ring<Candle>& w, F&& f) {
  w.for_each(f);
}
template <class F>
void each_candle(const std::vector<Candle>& w, F&& f) {
  for (const Candle& c : w) f(c);
}

struct PriceRange {
  double low = 0, high = 0;
};

template <class W>
PriceRange window_range(const W& w) {
  PriceRange r;
  bool first = true;
  each_candle(w, [&](const Candle& c) {
    if (first || c.low < r.low) r.low = c.low;
    if (first || c.high > r.high) r.high = c.high;
    first = false;
  });
  return r;
}

class Histogram {
 public:
  explicit Histogram(std::size_t bins) : bins_(bins) {}

  std::size_t bins() const { return bins_; }
  std::span<const double> volumes() const { return v_; }

  // Bin of price p: floor((p - low) / w) clamped to [0, b - 1]. The clamp happens on the double
  // before any conversion, so a bin width that underflows to 0 (a tiny range over many bins)
  // or a NaN quotient (0 / 0 at the window low) still lands on a valid bin.
  std::size_t bin_of(double p) const {
    const double x = std::floor((p - low_) / w_);
    if (!(x > 0)) return 0;  // also NaN
    const auto last = static_cast<double>(bins_ - 1);
    if (x >= last) return bins_ - 1;
    return static_cast<std::size_t>(x);
  }

  // Volume at price. Every candle with nonzero volume spreads it evenly over the bins it spans
  // (all of it to its low's bin when its high is not above its low); a window at one price puts
  // the whole window volume into bin 0.
  template <class W>
  void build_volume(const W& w) {
    begin(w);
    if (!(range_ > 0)) {
      double total = -0.0;
      each_candle(w, [&](const Candle& c) { total += c.volume; });
      v_[0] = total;
      return;
    }
    each_candle(w, [&](const Candle& c) {
      if (c.volume == 0) return;
      if (!(c.high > c.low)) {
        v_[bin_of(c.low)] += c.volume;
        return;
      }
      const std::size_t lo = bin_of(c.low), hi = bin_of(c.high);
      const double share = c.volume / static_cast<double>(hi - lo + 1);
      for (std::size_t k = lo; k <= hi; ++k) v_[k] += share;
    });
  }

  // Time at price: 1 per candle in each bin it spans. Returns false (nothing built) when the
  // window is at one price.
  template <class W>
  bool build_tpo(const W& w) {
    begin(w);
    if (!(range_ > 0)) return false;
    each_candle(w, [&](const Candle& c) {
      const std::size_t lo = bin_of(c.low);
      const std::size_t hi = c.high > c.low ? bin_of(c.high) : lo;
      for (std::size_t k = lo; k <= hi; ++k) v_[k] += 1;
    });
    return true;
  }

  // First bin holding the maximum.
  std::size_t poc() const {
    std::size_t k = 0;
    for (std::size_t i = 1; i < v_.size(); ++i)
      if (v_[i] > v_[k]) k = i;
    return k;
  }

  double centre(std::size_t k) const { return low_ + (static_cast<double>(k) + 0.5) * w_; }
  double edge(std::size_t k) const { return low_ + static_cast<double>(k) * w_; }

 private:
  template <class W>
  void begin(const W& w) {
    // Allocated once, on the first build (so memory follows the data, not the declared bins).
    if (v_.size() != bins_) v_.assign(bins_, -0.0);
    else
      for (double& x : v_) x = -0.0;
    const PriceRange r = window_range(w);
    low_ = r.low;
    range_ = r.high - r.low;
    w_ = range_ / static_cast<double>(bins_);
  }

  std::size_t bins_;
  std::vector<double> v_;
  double low_ = 0, range_ = 0, w_ = 0;
};

struct ValueAreaBins {
  std::size_t poc = 0, lo = 0, hi = 0;
};

// Expands from the POC until the accumulated volume reaches total * pct; the bin above wins a
// tie with the bin below. The total is summed over the bins from -0.0 in bin order.
inline ValueAreaBins value_area(const Histogram& h, double pct) {
  const std::span<const double> v = h.volumes();
  double total = -0.0;
  for (double x : v) total += x;
  ValueAreaBins r;
  r.poc = r.lo = r.hi = h.poc();
  double acc = v[r.poc];
  const double target = total * pct;
  while (acc < target) {
    const bool above = r.hi + 1 < v.size();
    const bool below = r.lo > 0;
    if (above && below) {
      if (v[r.hi + 1] >= v[r.lo - 1]) acc += v[++r.hi];
      else acc += v[--r.lo];
    } else if (above) {
      acc += v[++r.hi];
    } else if (below) {
      acc += v[--r.lo];
    } else {
      break;
    }
  }
  return r;
}

}  // namespace ostrel::profile
