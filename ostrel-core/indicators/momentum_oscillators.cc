// Momentum oscillators: rates of change, intraday and dynamic momentum, trend intensity,
// price momentum, know-sure-thing, Coppock, disparity and detrended price. Every member is a
// plain value type embedding its cores; the adapter has already refused non-finite closes.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/momentum_common.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/rsi_core.h"
#include "ostrel-core/numeric/up_down_sums.h"
#include "ostrel-core/numeric/wma_core.h"

namespace ostrel {
namespace {

using namespace momentum;
using numeric::UpDownSums;

// ---------------------------------------------------------------------------------------------
// Rate of change over the last n + 1 closes.

enum class RocKind { Mom, Roc, Rocp, Rocr, Rocr100 };

template <RocKind K>
class RateOfChange {
 public:
  static constexpr InputKind kInput = InputKind::Close;

  [[nodiscard]] static Result<RateOfChange, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return RateOfChange(n);
  }

  std::optional<double> push(double close) {
    closes_.push(close);
    if (!closes_.full()) return std::nullopt;
    return change(close, closes_.oldest());
  }

  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out) {
    std::size_t j = 0;
    for (; j < n && !closes_.full(); ++j)
      out[j] = ok[j] ? value_or_nan(push(close[j])) : std::numeric_limits<double>::quiet_NaN();
    if (j == n) return;
    if (numeric::all_accepted(ok + j, n - j)) {
      const double* x = close + j;
      double* o = out + j;
      numeric::push_run(closes_, x, n - j,
                        [&](std::size_t i, double past) { o[i] = change(x[i], past); });
      return;
    }
    auto ring = closes_.cursor();
    for (; j < n; ++j) {
      if (!ok[j]) {
        out[j] = std::numeric_limits<double>::quiet_NaN();
        continue;
      }
      ring.exchange(close[j]);
      out[j] = change(close[j], ring.oldest());
    }
    closes_.resume(ring);
  }

  std::size_t warmup_period() const { return closes_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(closes_);
  }

 private:
  explicit RateOfChange(std::size_t n) : closes_(n + 1) {}

  static double change(double close, double past) {
    if constexpr (K == RocKind::Mom) {
      return close - past;
    } else {
      // A zero base has no meaningful ratio; the family answers 0 rather than an infinity.
      if (past == 0) return 0.0;
      if constexpr (K == RocKind::Roc) return ((close - past) / past) * 100.0;
      if constexpr (K == RocKind::Rocp) return (close - past) / past;
      if constexpr (K == RocKind::Rocr) return close / past;
      if constexpr (K == RocKind::Rocr100) return (close / past) * 100.0;
    }
  }

  Ring<double> closes_;
};

using Roc = RateOfChange<RocKind::Roc>;

class DynamicMomentumIndex {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<DynamicMomentumIndex, IndicatorError> create(std::size_t p) {
    if (auto s = check_period(p); !s) return s.error();
    return DynamicMomentumIndex(p, *RollingMean::create(10));
  }

  std::optional<double> push(double close) {
    const std::optional<double> sd = push_deviation(close);
    const std::optional<double> sd_mean = sd ? sd_mean_.push(*sd) : std::nullopt;
    if (has_prev_) changes_.push(close - prev_);
    prev_ = close;
    has_prev_ = true;
    if (!sd || !sd_mean || !changes_.full()) return std::nullopt;

    std::size_t period = kMaxLookback;
    if (*sd > 0 && *sd_mean > 0) {
      double q = std::round(p_ / (*sd / *sd_mean));
      // Below 6 the period becomes 5, exactly as defined (not 6): the shortest lookback used.
      if (q < 6) q = 5;
      // Also catches a NaN ratio (both deviations overflowed), which has no usable period.
      if (q <= static_cast<double>(kMaxLookback)) period = static_cast<std::size_t>(q);
    }
    double up = -0.0, down = -0.0;
    for (std::size_t i = kMaxLookback - period; i < kMaxLookback; ++i) {
      const double c = changes_[i];
      if (c > 0) up += c;
      if (c < 0) down += -c;
    }
    return strength(up, down);
  }

  std::size_t warmup_period() const { return kMaxLookback + 1; }

  template <class Io>
  void state_io(Io& io) {
    io.same(p_);
    io(window_, shift_, has_shift_, d_, e_);
    io.index(updates_, kSpan);
    io(sd_mean_, changes_, prev_, has_prev_);
  }

 private:
  static constexpr std::size_t kSpan = 5;
  static constexpr std::size_t kMaxLookback = 30;

  DynamicMomentumIndex(std::size_t p, RollingMean mean)
      : p_(static_cast<double>(p)),
        window_(kSpan),
        sd_mean_(std::move(mean)),
        changes_(kMaxLookback) {}

  // Population standard deviation of the last five closes. The sums are kept about a shift
  // (first the first close, then the window mean, re-centred every five updates) so that large
  // price levels do not cancel the variance away. The re-centring runs before the deviation is
  // read, as the rolling mean re-sums before it answers; so the first deviation (fifth close)
  // already uses the window mean and the initial shift never shows in any output.
  std::optional<double> push_deviation(double x) {
    if (!has_shift_) {
      shift_ = x;
      has_shift_ = true;
    }
    if (window_.full()) {
      double leaving = 0;
      window_.push(x, &leaving);
      const double dev = leaving - shift_;
      d_ = d_ - dev;
      e_ = e_ - dev * dev;
    } else {
      window_.push(x);
    }
    const double dev = x - shift_;
    d_ = dev + d_;
    e_ = dev * dev + e_;
    if (++updates_ == kSpan) {
      updates_ = 0;
      double sum = -0.0;
      window_.for_each([&](double v) { sum += v; });
      shift_ = sum / static_cast<double>(kSpan);
      double d = -0.0, e = -0.0;
      window_.for_each([&](double v) {
        d += v - shift_;
        e += (v - shift_) * (v - shift_);
      });
      d_ = d;
      e_ = e;
    }
    if (!window_.full()) return std::nullopt;
    const double n = static_cast<double>(kSpan);
    return std::sqrt(std::max(e_ / n - (d_ / n) * (d_ / n), 0.0));
  }

  double p_;
  Ring<double> window_;
  double shift_ = 0;
  bool has_shift_ = false;
  double d_ = 0, e_ = 0;
  std::size_t updates_ = 0;
  RollingMean sd_mean_;
  Ring<double> changes_;
  double prev_ = 0;
  bool has_prev_ = false;
};

// Relative strength of the bodies (close - open) of the last n candles.
class IntradayMomentumIndex {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<IntradayMomentumIndex, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return IntradayMomentumIndex(n);
  }

  std::optional<double> push(const Candle& c) {
    const UpDown ud = split(c.close - c.open);
    bodies_.push(ud.up, ud.down);
    // Between re-summations the running sums can hold the rounding residue of bodies that have
    // left. Once no body of one direction is left in the window its sum is exactly zero; keeping
    // the residue would read a window of flat bars as 0 or 100 instead of 50.
    bodies_.zero_empty_sides();
    if (!bodies_.full()) return std::nullopt;
    const double su = bodies_.up(), sd = bodies_.down();
    const double total = sd + su;
    if (total == 0) return 50.0;
    return (su * 100.0) / total;
  }

  std::size_t warmup_period() const { return bodies_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(bodies_);
  }

 private:
  explicit IntradayMomentumIndex(std::size_t n) : bodies_(n) {}
  UpDownSums bodies_;
};

// Trend intensity: the share of positive deviations from the moving average over a window.
class Tii {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Tii, IndicatorError> create(std::size_t p, std::size_t w) {
    if (auto s = check_nonzero({p, w}); !s) return s.error();
    // The deviation window has no stated limit; the engine's window limit bounds it.
    if (auto s = check_max({p, w}); !s) return s.error();
    return Tii(*RollingMean::create(p), w);
  }

  std::optional<double> push(double close) {
    const auto mean = mean_.push(close);
    if (!mean) return std::nullopt;
    const UpDown dev = split(close - *mean);
    devs_.push(dev.up, dev.down);
    // As for the intraday index: a sign no longer present in the window contributes exactly
    // zero, not the rounding residue of the subtractions.
    devs_.zero_empty_sides();
    if (!devs_.full()) return std::nullopt;
    const double pos = devs_.up(), neg = devs_.down();
    if (pos + neg <= 0) return 50.0;
    return clamp(pos * 100.0 / (neg + pos), 0.0, 100.0);
  }

  std::size_t warmup_period() const { return mean_.period() + devs_.period() - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(mean_, devs_);
  }

 private:
  Tii(RollingMean mean, std::size_t w) : mean_(std::move(mean)), devs_(w) {}
  RollingMean mean_;
  UpDownSums devs_;  // positive deviations and magnitudes of negative ones
};

// Exponential smoother whose first output is its first input.
class FirstValueSmoother {
 public:
  explicit FirstValueSmoother(std::size_t p)
      : alpha_(2.0 / static_cast<double>(p)), one_minus_alpha_(1.0 - alpha_) {}
  double push(double x) {
    value_ = started_ ? std::fma(alpha_, x, one_minus_alpha_ * value_) : x;
    started_ = true;
    return value_;
  }

  template <class Io>
  void state_io(Io& io) {
    io.same(alpha_);
    io.same(one_minus_alpha_);
    io(started_, value_);
  }

 private:
  double alpha_, one_minus_alpha_;
  bool started_ = false;
  double value_ = 0;
};

// Price momentum oscillator: a doubly smoothed one-step rate of change.
class Pmo : public BlockOnCopy<Pmo> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Pmo, IndicatorError> create(std::size_t p1, std::size_t p2) {
    if (auto s = check_nonzero({p1, p2}); !s) return s.error();
    if (p1 < 2 || p2 < 2)
      return IndicatorError::invalid_period("PMO smoothing periods must be >= 2");
    if (auto s = check_max({p1, p2}); !s) return s.error();
    return Pmo(p1, p2);
  }

  std::optional<double> push(double close) {
    if (!has_prev_) {
      prev_ = close;
      has_prev_ = true;
      return std::nullopt;
    }
    const double roc = prev_ == 0 ? 0.0 : (close / prev_ + -1.0) * 100.0;
    prev_ = close;
    if (!std::isfinite(roc)) return std::nullopt;
    const double v = first_.push(roc) * 10.0;
    if (!std::isfinite(v)) return std::nullopt;
    return second_.push(v);
  }

  std::size_t warmup_period() const { return 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_, has_prev_, first_, second_);
  }

 private:
  Pmo(std::size_t p1, std::size_t p2) : first_(p1), second_(p2) {}
  double prev_ = 0;
  bool has_prev_ = false;
  FirstValueSmoother first_, second_;
};

// Know-sure-thing: a weighted sum of four averaged rates of change, with its own average.
class Kst {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 2> kExtraNames{"kst", "signal"};
  [[nodiscard]] static Result<Kst, IndicatorError> create(std::size_t r1, std::size_t r2,
                                                          std::size_t r3, std::size_t r4,
                                                          std::size_t s1, std::size_t s2,
                                                          std::size_t s3, std::size_t s4,
                                                          std::size_t q) {
    if (auto s = check_nonzero({r1, r2, r3, r4, s1, s2, s3, s4, q}); !s) return s.error();
    if (auto s = check_max({r1, r2, r3, r4, s1, s2, s3, s4, q}); !s) return s.error();
    return Kst({*Roc::create(r1), *Roc::create(r2), *Roc::create(r3), *Roc::create(r4)},
               {*RollingMean::create(s1), *RollingMean::create(s2), *RollingMean::create(s3),
                *RollingMean::create(s4)},
               *RollingMean::create(q));
  }

  std::optional<double> push(double close) {
    std::array<std::optional<double>, 4> m;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto r = rocs_[k].push(close);
      if (r) m[k] = means_[k].push(*r);
    }
    if (!m[0] || !m[1] || !m[2] || !m[3]) return std::nullopt;
    const double kst = ((*m[0] + (*m[1] + *m[1])) + *m[2] * 3.0) + *m[3] * 4.0;
    const auto sig = signal_.push(kst);
    if (!sig) return std::nullopt;
    extras_ = {kst, *sig};
    return kst;
  }

  std::size_t warmup_period() const {
    std::size_t w = 0;
    for (std::size_t k = 0; k < 4; ++k)
      w = std::max(w, rocs_[k].warmup_period() - 1 + means_[k].period());
    return w + signal_.period() - 1;
  }
  std::span<const double> extras() const { return extras_; }

  template <class Io>
  void state_io(Io& io) {
    io(rocs_, means_, signal_, extras_);
  }

 private:
  Kst(std::array<Roc, 4> rocs, std::array<RollingMean, 4> means, RollingMean signal)
      : rocs_(std::move(rocs)), means_(std::move(means)), signal_(std::move(signal)) {}
  std::array<Roc, 4> rocs_;
  std::array<RollingMean, 4> means_;
  RollingMean signal_;
  std::array<double, 2> extras_{};
};

// Coppock curve: a weighted average of the sum of two rates of change.
class Coppock {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Coppock, IndicatorError> create(std::size_t a, std::size_t b,
                                                              std::size_t c) {
    if (auto s = check_nonzero({a, b, c}); !s) return s.error();
    if (auto s = check_max({a, b, c}); !s) return s.error();
    return Coppock(*Roc::create(a), *Roc::create(b), WmaCore(c));
  }

  std::optional<double> push(double close) {
    const auto ra = first_.push(close);
    const auto rb = second_.push(close);
    if (!ra || !rb) return std::nullopt;
    return wma_.push(*ra + *rb);
  }

  std::size_t warmup_period() const {
    return std::max(first_.warmup_period(), second_.warmup_period()) - 1 + wma_.period();
  }

  template <class Io>
  void state_io(Io& io) {
    io(first_, second_, wma_);
  }

 private:
  Coppock(Roc a, Roc b, WmaCore wma)
      : first_(std::move(a)), second_(std::move(b)), wma_(std::move(wma)) {}
  Roc first_, second_;
  WmaCore wma_;
};

// Distance of the close from its moving average, in percent of the average.
class DisparityIndex {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<DisparityIndex, IndicatorError> create(std::size_t n) {
    auto mean = RollingMean::create(n);
    if (!mean) return mean.error();
    return DisparityIndex(std::move(*mean));
  }
  std::optional<double> push(double close) {
    const auto mean = mean_.push(close);
    if (!mean) return std::nullopt;
    if (*mean == 0) return 0.0;
    return ((close - *mean) * 100.0) / *mean;
  }
  std::size_t warmup_period() const { return mean_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(mean_);
  }

 private:
  explicit DisparityIndex(RollingMean mean) : mean_(std::move(mean)) {}
  RollingMean mean_;
};

// Detrended price: a past close against the current average, removing the trend the average
// follows and leaving the shorter cycles.
class Dpo {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Dpo, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Dpo(n);
  }

  std::optional<double> push(double close) {
    const std::size_t held = closes_.size();
    if (held >= n_) {
      sum_ = close + (sum_ - closes_[held - n_]);
    } else {
      sum_ = close + sum_;
    }
    closes_.push(close);
    // Re-summed exactly every n updates to bound the drift of the incremental sum.
    if (++updates_ == n_) {
      updates_ = 0;
      const std::size_t size = closes_.size();
      const std::size_t count = std::min(size, n_);
      double s = -0.0;
      for (std::size_t i = size - count; i < size; ++i) s += closes_[i];
      sum_ = s;
    }
    if (!closes_.full()) return std::nullopt;
    return closes_[closes_.size() - 1 - shift_] - sum_ / static_cast<double>(n_);
  }

  std::size_t warmup_period() const { return closes_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(closes_);
    io.same(n_);
    io.same(shift_);
    io(sum_);
    io.index(updates_, n_);
  }

 private:
  explicit Dpo(std::size_t n) : closes_(std::max(n, n / 2 + 2)), n_(n), shift_(n / 2 + 1) {}
  Ring<double> closes_;
  std::size_t n_;
  std::size_t shift_;
  double sum_ = 0;
  std::size_t updates_ = 0;
};

}  // namespace

void register_momentum_oscillators(FamilyTable& t) {
  t.add<RateOfChange<RocKind::Mom>>("Mom", {10});
  t.add<RateOfChange<RocKind::Roc>>("Roc", {10});
  t.add<RateOfChange<RocKind::Rocp>>("Rocp", {10});
  t.add<RateOfChange<RocKind::Rocr>>("Rocr", {10});
  t.add<RateOfChange<RocKind::Rocr100>>("Rocr100", {10});
  t.add<DynamicMomentumIndex>("DynamicMomentumIndex", {14});
  t.add<IntradayMomentumIndex>("IntradayMomentumIndex", {14});
  t.add<Tii>("Tii", {60, 30});
  t.add<Pmo>("Pmo", {35, 20});
  t.add<Kst>("Kst", {10, 15, 20, 30, 10, 10, 10, 15, 9});
  t.add<Coppock>("Coppock", {14, 11, 10});
  t.add<DisparityIndex>("DisparityIndex", {14});
  t.add<Dpo>("Dpo", {20});
}

}  // namespace ostrel
