#pragma once
// Price histograms over a set of candles shared by the market-profile members: b equal bins
// between the lowest low and the highest high, a volume-at-price and a time-at-price variant,
// the point of control and the value-area expansion around it.

#include <algorithm>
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

// Bins are kept densely while their count is small or within a few times the window length;
// a larger count is kept as runs of equal bins between the candles' bin boundaries, so memory
// follows the data (at most two boundaries per candle), never the declared bins alone. Both
// forms give every bin the same value: the candles' contributions added in window order
// from -0.0.
class Histogram {
 public:
  static constexpr std::size_t kDenseBins = std::size_t{1} << 16;

  explicit Histogram(std::size_t bins) : bins_(bins) {}

  std::size_t bins() const { return bins_; }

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
      spans_.push_back({0, 0, total});
    } else {
      each_candle(w, [&](const Candle& c) {
        if (c.volume == 0) return;
        if (!(c.high > c.low)) {
          const std::size_t k = bin_of(c.low);
          spans_.push_back({k, k, c.volume});
          return;
        }
        const std::size_t lo = bin_of(c.low), hi = bin_of(c.high);
        spans_.push_back({lo, hi, c.volume / static_cast<double>(hi - lo + 1)});
      });
    }
    fill();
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
      spans_.push_back({lo, hi, 1.0});
    });
    fill();
    return true;
  }

  // Calls f(first bin, number of bins, value) over runs of equal bins, lowest bins first.
  template <class F>
  void for_each_run(F&& f) const {
    if (dense()) {
      for (std::size_t k = 0; k < bins_; ++k) f(k, std::size_t{1}, v_[k]);
      return;
    }
    for (std::size_t i = 0; i < run_start_.size(); ++i) {
      const std::size_t end = i + 1 < run_start_.size() ? run_start_[i + 1] : bins_;
      f(run_start_[i], end - run_start_[i], v_[i]);
    }
  }

  double value(std::size_t k) const {
    if (dense()) return v_[k];
    const auto it = std::upper_bound(run_start_.begin(), run_start_.end(), k);
    return v_[static_cast<std::size_t>(it - run_start_.begin()) - 1];
  }

  // First bin holding the maximum.
  std::size_t poc() const {
    std::size_t k = 0;
    double best = 0;
    bool first = true;
    for_each_run([&](std::size_t start, std::size_t, double x) {
      if (first || x > best) {
        k = start;
        best = x;
        first = false;
      }
    });
    return k;
  }

  double centre(std::size_t k) const { return low_ + (static_cast<double>(k) + 0.5) * w_; }
  double edge(std::size_t k) const { return low_ + static_cast<double>(k) * w_; }
  template <class Io>
  void state_io(Io& io) {
    io.same(bins_);
    // The rest is rebuilt from the candles by build_volume or build_tpo before any read.
  }

 private:
  struct Span {
    std::size_t lo, hi;
    double add;
  };

  bool dense() const { return bins_ <= dense_limit_; }

  template <class W>
  void begin(const W& w) {
    std::size_t n = 0;
    each_candle(w, [&](const Candle&) { ++n; });
    dense_limit_ = n > kDenseBins / 4 ? 4 * n : kDenseBins;
    spans_.clear();
    const PriceRange r = window_range(w);
    low_ = r.low;
    range_ = r.high - r.low;
    w_ = range_ / static_cast<double>(bins_);
  }

  // Adds the spans to the bins in window order, each bin starting from -0.0.
  void fill() {
    if (dense()) {
      // Allocated on the first build and reused.
      if (v_.size() != bins_)
        v_.assign(bins_, -0.0);
      else
        for (double& x : v_) x = -0.0;
      for (const Span& s : spans_)
        for (std::size_t k = s.lo; k <= s.hi; ++k) v_[k] += s.add;
      return;
    }
    run_start_.clear();
    run_start_.push_back(0);
    for (const Span& s : spans_) {
      run_start_.push_back(s.lo);
      if (s.hi + 1 < bins_) run_start_.push_back(s.hi + 1);
    }
    std::sort(run_start_.begin(), run_start_.end());
    run_start_.erase(std::unique(run_start_.begin(), run_start_.end()), run_start_.end());
    v_.assign(run_start_.size(), -0.0);
    for (std::size_t i = 0; i < run_start_.size(); ++i) {
      const std::size_t k = run_start_[i];
      for (const Span& s : spans_)
        if (s.lo <= k && k <= s.hi) v_[i] += s.add;
    }
  }

  std::size_t bins_;
  std::size_t dense_limit_ = kDenseBins;
  std::vector<Span> spans_;             // one per contributing candle, window order
  std::vector<std::size_t> run_start_;  // sparse form: first bin of each run
  std::vector<double> v_;               // dense: per bin; sparse: per run
  double low_ = 0, range_ = 0, w_ = 0;
};

struct ValueAreaBins {
  std::size_t poc = 0, lo = 0, hi = 0;
};

// Expands from the POC until the accumulated volume reaches total * pct; the bin above wins a
// tie with the bin below. The total is summed over the bins from -0.0 in bin order.
inline ValueAreaBins value_area(const Histogram& h, double pct) {
  double total = -0.0;
  h.for_each_run([&](std::size_t, std::size_t len, double x) {
    for (std::size_t i = 0; i < len; ++i) total += x;
  });
  ValueAreaBins r;
  r.poc = r.lo = r.hi = h.poc();
  double acc = h.value(r.poc);
  const double target = total * pct;
  const std::size_t b = h.bins();
  while (acc < target) {
    const bool above = r.hi + 1 < b;
    const bool below = r.lo > 0;
    if (above && below) {
      const double up = h.value(r.hi + 1), down = h.value(r.lo - 1);
      if (up >= down) {
        acc += up;
        ++r.hi;
      } else {
        acc += down;
        --r.lo;
      }
    } else if (above) {
      acc += h.value(++r.hi);
    } else if (below) {
      acc += h.value(--r.lo);
    } else {
      break;
    }
  }
  return r;
}

}  // namespace ostrel::profile
