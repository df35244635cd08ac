// Adaptive and window-statistic averages: efficiency- and volatility-adapted smoothers, the
// phase-adaptive pair, dynamic and level-and-trend trackers, geometric and median averages,
// midpoints and the volume-weighted averages.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/moving_averages_common.h"
#include "ostrel-core/numeric/cmo_core.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/mama_core.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/oldest_extreme.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/vwma_core.h"
#include "ostrel-core/numeric/wilder_core.h"
#include "ostrel-core/numeric/window_sum.h"
#include "ostrel-core/numeric/wma_core.h"
#include "ostrel-core/numeric/zlema_core.h"

namespace ostrel {
namespace {

using namespace moving_averages;

// ---------------------------------------------------------------------------------------------
// Adaptive averages

class Kama {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Kama, IndicatorError> create(std::size_t er, std::size_t fast, std::size_t slow) {
    if (er == 0 || fast == 0 || slow == 0) return IndicatorError::zero_period();
    if (fast >= slow)
      return IndicatorError::invalid_period("KAMA fast period must be strictly less than slow");
    // The two smoothing periods only enter a constant, but the efficiency-ratio window holds
    // er + 1 closes: refuse what no machine could hold with the engine's common window bound,
    // after the member's own checks so that every other input behaves as documented.
    if (er > MAX_PERIOD) return IndicatorError::period_too_large();
    return Kama(er, fast, slow);
  }
  std::optional<double> push(double close) {
    window_.push(close);
    if (!window_.full()) return std::nullopt;
    double volatility = -0.0;
    bool first = true;
    double last = 0.0;
    window_.for_each([&](double x) {
      if (!first) volatility += std::fabs(x - last);
      first = false;
      last = x;
    });
    const double oldest = window_.oldest();
    prev_ = next(has_prev_ ? prev_ : oldest, close, oldest, volatility);
    has_prev_ = true;
    return prev_;
  }

  // With every step of the rest of the block accepted and a window of at most kRun closes, the
  // absolute moves of the whole run are taken first, in one pass; each step's volatility then
  // sums its window's moves in the same order as push (from -0.0, oldest move first).
  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out) {
    const std::size_t j =
        numeric::warm_up_block(*this, close, ok, n, out, [](const Kama& k) { return k.has_prev_; });
    if (j == n) return;
    const std::size_t m = n - j, cap = window_.capacity();
    if (m > kRun || cap > kRun || !numeric::all_accepted(ok + j, m)) {
      for (std::size_t i = j; i < n; ++i) out[i] = ok[i] ? *push(close[i]) : numeric::kBlockNaN;
      return;
    }
    // ext: the stored window, oldest first, then the run; step i's window is ext[i+1 .. cap+i].
    std::array<double, 2 * kRun> ext;
    std::array<double, 2 * kRun> moves;  // moves[k] = |ext[k+1] - ext[k]|
    std::size_t k = 0;
    window_.for_each([&](double v) { ext[k++] = v; });
    for (std::size_t i = 0; i < m; ++i) ext[cap + i] = close[j + i];
    for (std::size_t i = 0; i + 1 < cap + m; ++i) moves[i] = std::fabs(ext[i + 1] - ext[i]);
    double prev = prev_;
    for (std::size_t i = 0; i < m; ++i) {
      // Each window's sum waits on nothing but the moves, so it overlaps the recurrence.
      double volatility = -0.0;
      for (std::size_t d = 1; d < cap; ++d) volatility += moves[i + d];
      prev = next(prev, ext[cap + i], ext[i + 1], volatility);
      out[j + i] = prev;
    }
    prev_ = prev;
    numeric::store_run(window_, close + j, m);
  }

  std::size_t warmup_period() const { return window_.capacity(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(window_);
    io.same(fast_sc_);
    io.same(slow_sc_);
    io(prev_, has_prev_);
  }

 private:
  static constexpr std::size_t kRun = 256;

  // One step of the adaptive average from the previous value, the close, the oldest close of the
  // window and the window's volatility.
  double next(double prev, double close, double oldest, double volatility) const {
    const double change = std::fabs(close - oldest);
    // A NaN volatility is "not equal to 0", so it divides like any other.
    const double ratio = volatility != 0.0 ? change / volatility : 0.0;
    const double t = (fast_sc_ - slow_sc_) * ratio + slow_sc_;
    return (t * t) * (close - prev) + prev;
  }

  Kama(std::size_t er, std::size_t fast, std::size_t slow)
      : window_(er + 1),
        fast_sc_(2.0 / (static_cast<double>(fast) + 1.0)),
        slow_sc_(2.0 / (static_cast<double>(slow) + 1.0)) {}
  Ring<double> window_;  // the last er + 1 closes
  double fast_sc_;
  double slow_sc_;
  double prev_ = 0.0;
  bool has_prev_ = false;
};

class Frama {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Frama, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    if (n == 1) return IndicatorError::invalid_period("FRAMA period must be at least 2");
    if (n % 2 != 0) return IndicatorError::invalid_period("FRAMA period must be even");
    return Frama(n);
  }
  std::optional<double> push(double close) {
    window_.push(close);
    if (!window_.full()) return std::nullopt;
    const std::size_t n = window_.capacity(), half = n / 2;
    double hi1 = window_[0], lo1 = hi1, hi2 = window_[half], lo2 = hi2;
    for (std::size_t i = 1; i < half; ++i) {
      const double a = window_[i], b = window_[half + i];
      hi1 = std::max(hi1, a);
      lo1 = std::min(lo1, a);
      hi2 = std::max(hi2, b);
      lo2 = std::min(lo2, b);
    }
    const double hi = std::max(hi1, hi2), lo = std::min(lo1, lo2);
    const double w = (hi - lo) / static_cast<double>(n);
    const double r1 = (hi1 - lo1) / static_cast<double>(half);
    const double r2 = (hi2 - lo2) / static_cast<double>(half);
    double alpha = 0.01;
    if (w > 0.0 && r1 > 0.0 && r2 > 0.0) {
      const double dim = (std::log(r1 + r2) - std::log(w)) / 0.6931471805599453;
      alpha = std::clamp(std::exp((dim - 1.0) * -4.6), 0.01, 1.0);
    }
    const double prev = has_prev_ ? prev_ : close;
    prev_ = (1.0 - alpha) * prev + close * alpha;
    has_prev_ = true;
    return prev_;
  }
  std::size_t warmup_period() const { return window_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(window_, prev_, has_prev_);
  }

 private:
  explicit Frama(std::size_t n) : window_(n) {}
  Ring<double> window_;
  double prev_ = 0.0;
  bool has_prev_ = false;
};

class Vidya {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Vidya, IndicatorError> create(std::size_t p, std::size_t c) {
    if (p == 0 || c == 0) return IndicatorError::zero_period();
    // The smoothing period only sets a constant; the momentum window is what is kept.
    if (c > MAX_PERIOD) return IndicatorError::period_too_large();
    return Vidya(p, c);
  }
  std::optional<double> push(double close) {
    auto cmo = cmo_.push(close);
    if (!cmo) return std::nullopt;
    const double k = (std::fabs(*cmo) / 100.0) * k0_;
    const double prev = has_prev_ ? prev_ : close;
    prev_ = (1.0 - k) * prev + close * k;
    has_prev_ = true;
    return prev_;
  }
  std::size_t warmup_period() const { return cmo_.warmup_period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(cmo_);
    io.same(k0_);
    io(prev_, has_prev_);
  }

 private:
  Vidya(std::size_t p, std::size_t c) : cmo_(c), k0_(2.0 / (static_cast<double>(p) + 1.0)) {}
  CmoCore cmo_;
  double k0_;
  double prev_ = 0.0;
  bool has_prev_ = false;
};

class Jma : public BlockOnCopy<Jma> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Jma, IndicatorError> create(std::size_t n, double phase, std::uint32_t power) {
    if (auto s = check_period(n); !s) return s.error();
    if (!std::isfinite(phase))
      return IndicatorError::invalid_period("JMA phase must be a finite value");
    if (power < 1 || power > 4) return IndicatorError::invalid_period("JMA power must be in 1..=4");
    return Jma(n, phase, power);
  }
  std::optional<double> push(double x) {
    if (!started_) {
      started_ = true;
      e0_ = x;
      jma_ = x;
      return jma_;
    }
    e0_ = e0_ * alpha_ + x * (1.0 - alpha_);
    det0_ = beta_ * det0_ + (1.0 - beta_) * (x - e0_);
    det1_ = (alpha_ * alpha_) * det1_ +
            ((det0_ * ratio_ + e0_) - jma_) * (1.0 - alpha_) * (1.0 - alpha_);
    jma_ = det1_ + jma_;
    return jma_;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(beta_);
    io.same(alpha_);
    io.same(ratio_);
    io(e0_, det0_, det1_, jma_, started_);
  }

 private:
  Jma(std::size_t n, double phase, std::uint32_t power) {
    const double b = (static_cast<double>(n) - 1.0) * 0.45;
    beta_ = b / (2.0 + b);
    // beta ** power by repeated squaring, in this exact grouping.
    if (power == 1) {
      alpha_ = beta_;
    } else if (power == 2) {
      alpha_ = beta_ * beta_;
    } else if (power == 3) {
      alpha_ = beta_ * (beta_ * beta_);
    } else {
      alpha_ = (beta_ * beta_) * (beta_ * beta_);
    }
    ratio_ = std::min(std::max(phase / 100.0 + 1.5, 0.5), 2.5);
  }
  double beta_ = 0, alpha_ = 0, ratio_ = 0;
  double e0_ = 0, det0_ = 0, det1_ = 0, jma_ = 0;
  bool started_ = false;
};

Status<IndicatorError> check_mama_limits(double fast, double slow) {
  if (!(std::isfinite(fast) && std::isfinite(slow) && 0.0 < slow && slow <= fast && fast <= 1.0))
    return IndicatorError::invalid_period(
        "fast_limit, slow_limit must satisfy 0 < slow_limit <= fast_limit <= 1");
  return Ok{};
}

class Mama {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 2> kExtraNames{"mama", "fama"};
  static Result<Mama, IndicatorError> create(double fast, double slow) {
    if (auto s = check_mama_limits(fast, slow); !s) return s.error();
    return Mama(fast, slow);
  }
  std::optional<double> push(double close) {
    auto v = core_.push(close);
    if (!v) return std::nullopt;
    extras_ = {v->mama, v->fama};
    return v->mama;
  }
  std::size_t warmup_period() const { return MamaCore::kWarmup; }
  Memory memory() const { return Memory::unbounded(); }
  std::span<const double> extras() const { return extras_; }

  template <class Io>
  void state_io(Io& io) {
    io(core_, extras_);
  }

 private:
  Mama(double fast, double slow) : core_(fast, slow) {}
  MamaCore core_;
  std::array<double, 2> extras_{};  // mama, fama
};

class Fama {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Fama, IndicatorError> create(double fast, double slow) {
    if (auto s = check_mama_limits(fast, slow); !s) return s.error();
    return Fama(fast, slow);
  }
  std::optional<double> push(double close) {
    auto v = core_.push(close);
    if (!v) return std::nullopt;
    return v->fama;
  }
  std::size_t warmup_period() const { return MamaCore::kWarmup; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  Fama(double fast, double slow) : core_(fast, slow) {}
  MamaCore core_;
};

class McGinleyDynamic : public BlockOnCopy<McGinleyDynamic> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<McGinleyDynamic, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return McGinleyDynamic(n);
  }
  std::optional<double> push(double close) {
    if (seeded_ < n_) {
      sum_ = close + sum_;
      if (++seeded_ < n_) return std::nullopt;
      md_ = sum_ / static_cast<double>(n_);
      return md_;
    }
    if (!(close <= 0.0 || md_ <= 0.0)) {
      const double r = (close / md_) * (close / md_);
      md_ = md_ + (close - md_) / ((r * r) * (static_cast<double>(n_) * 0.6));
    }
    return md_;
  }
  std::size_t warmup_period() const { return n_; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(n_);
    io.at_most(seeded_, n_);
    io(sum_, md_);
  }

 private:
  explicit McGinleyDynamic(std::size_t n) : n_(n) {}
  std::size_t n_;
  std::size_t seeded_ = 0;
  double sum_ = -0.0;
  double md_ = 0.0;
};

class HoltWinters : public BlockOnCopy<HoltWinters> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<HoltWinters, IndicatorError> create(double alpha, double beta) {
    auto unit = [](double v) { return std::isfinite(v) && v > 0.0 && v <= 1.0; };
    if (!unit(alpha))
      return IndicatorError::invalid_period("HoltWinters alpha must be in (0.0, 1.0]");
    if (!unit(beta))
      return IndicatorError::invalid_period("HoltWinters beta must be in (0.0, 1.0]");
    return HoltWinters(alpha, beta);
  }
  std::optional<double> push(double x) {
    switch (seen_) {
      case 0:
        x0_ = x;
        seen_ = 1;
        return std::nullopt;
      case 1:
        level_ = x;
        trend_ = x - x0_;
        seen_ = 2;
        break;
      default: {
        const double new_level = (level_ + trend_) * (1.0 - alpha_) + x * alpha_;
        trend_ = (1.0 - beta_) * trend_ + (new_level - level_) * beta_;
        level_ = new_level;
      }
    }
    return trend_ + level_;
  }
  std::size_t warmup_period() const { return 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io.same(alpha_);
    io.same(beta_);
    io(x0_, level_, trend_);
    io.at_most(seen_, 2);
  }

 private:
  HoltWinters(double alpha, double beta) : alpha_(alpha), beta_(beta) {}
  double alpha_, beta_;
  double x0_ = 0, level_ = 0, trend_ = 0;
  int seen_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Window statistics as averages

class GeometricMa {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<GeometricMa, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return GeometricMa(n);
  }
  std::optional<double> push(double close) {
    // The logarithm needs a positive price; anything else is skipped like a non-finite close.
    if (!(close > 0.0)) return std::nullopt;
    logs_.push(std::log(close));
    if (!logs_.full()) return std::nullopt;
    return std::exp(logs_.sum() / static_cast<double>(logs_.period()));
  }
  std::size_t warmup_period() const { return logs_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(logs_);
  }

 private:
  // Re-summed exactly every n updates to bound the drift of the running sum.
  explicit GeometricMa(std::size_t n) : logs_(n, numeric::Resum{n}, numeric::SumStart::PlusZero) {}
  numeric::WindowSum logs_;
};

class MedianMa {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<MedianMa, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return MedianMa(n);
  }
  std::optional<double> push(double close) {
    window_.push(close);
    if (!window_.full()) return std::nullopt;
    const std::size_t n = window_.size(), mid = n / 2;
    if (n % 2 == 1) return at(mid);
    return numeric::midpoint(at(mid - 1), at(mid));
  }
  std::size_t warmup_period() const { return window_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(window_);
  }

 private:
  explicit MedianMa(std::size_t n) : window_(n) {}

  // The i-th element of the window in IEEE total order. The sorted copy orders by <, which
  // leaves -0.0 and +0.0 in arrival order inside their run of zeros; total order puts every
  // -0.0 first, so a zero is placed by counting the negative zeros of that run.
  double at(std::size_t i) const {
    const auto sorted = window_.sorted();
    const double v = sorted[i];
    if (v != 0.0) return v;
    const auto [lo, hi] = std::equal_range(sorted.begin(), sorted.end(), 0.0);
    const auto negative_zeros =
        static_cast<std::size_t>(std::count_if(lo, hi, [](double z) { return std::signbit(z); }));
    return i - static_cast<std::size_t>(lo - sorted.begin()) < negative_zeros ? -0.0 : 0.0;
  }

  numeric::SortedWindow window_;
};

// The fast part of the midpoint members' block loops. With every step of the rest of a block
// accepted and a window of at most kScanMax values, the extremes of all its windows come from
// scans that run side by side, without a data-dependent branch, over the stored windows followed
// by the block's own values; otherwise the tracked extremes step along a ring cursor.
constexpr std::size_t kScanMax = 64;
constexpr std::size_t kRunMax = BlockColumns::kMax;

// highs and lows hold the window before the run (cap values, oldest first) and then the run's m
// values: the window after step i is [i + 1, i + cap]. Built like the block loop, so that
// processors with wider vectors use them.
OSTREL_FMA_CLONES void midpoints_of_windows(const double* highs, const double* lows,
                                            std::size_t cap, std::size_t m, double* out) {
  std::array<double, kRunMax> hi, lo;
  numeric::OldestExtreme<true>::of_windows(highs + 1, cap, m, hi.data());
  numeric::OldestExtreme<false>::of_windows(lows + 1, cap, m, lo.data());
  numeric::midpoints(hi.data(), lo.data(), m, out);
}

// What the midpoint members keep of a step: the close (MidPoint), or the candle's high and low
// (MidPrice), with the value each extreme is taken of.
// A block hands them as a close column or as candle columns (Source), from whose step j on
// from() reads.
struct CloseEntry {
  static constexpr InputKind kInput = InputKind::Close;
  using In = double;
  using Source = const double*;
  static Source from(Source x, std::size_t j) { return x + j; }
  using Entry = double;
  static Entry entry(double close) { return close; }
  static double high(double e) { return e; }
  static double low(double e) { return e; }
};
struct CandleEntry {
  static constexpr InputKind kInput = InputKind::Candle;
  using In = Candle;
  using Source = CandleColumns;
  static Source from(const Source& x, std::size_t j) { return x.from(j); }
  struct Entry {
    double high = 0.0;
    double low = 0.0;

    template <class Io>
    void state_io(Io& io) {
      io(high, low);
    }
  };
  static Entry entry(const Candle& c) { return {c.high, c.low}; }
  static double high(const Entry& e) { return e.high; }
  static double low(const Entry& e) { return e.low; }
};

// The midpoint of the highest and the lowest value of the last n steps.
template <class E>
class WindowMidpoint {
 public:
  static constexpr InputKind kInput = E::kInput;
  using Entry = typename E::Entry;
  static Result<WindowMidpoint, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return WindowMidpoint(n);
  }
  std::optional<double> push(const typename E::In& x) {
    const Entry e = E::entry(x);
    window_.push(e);
    const std::size_t n = window_.capacity();
    hi_.push(count_, E::high(e), n, highs(window_));
    lo_.push(count_, E::low(e), n, lows(window_));
    ++count_;
    if (!window_.full()) return std::nullopt;
    return numeric::midpoint(hi_.value(), lo_.value());
  }

  // Once the window is full the ring position, both extremes and the count live in locals.
  void push_block(const typename E::Source& x, const std::uint8_t* ok, std::size_t n, double* out) {
    std::size_t j = numeric::warm_up_block(
        *this, x, ok, n, out, [](const WindowMidpoint& m) { return m.window_.full(); });
    if (j == n) return;
    const std::size_t cap = window_.capacity();
    if (cap <= kScanMax && numeric::all_accepted(ok + j, n - j)) {
      for (; j < n; j += kRunMax) run(E::from(x, j), std::min(n - j, kRunMax), out + j);
      hi_.rescan(count_ - cap, highs(window_));
      lo_.rescan(count_ - cap, lows(window_));
      return;
    }
    auto ring = window_.cursor();
    auto hi = hi_;
    auto lo = lo_;
    std::uint64_t count = count_;
    for (std::size_t i = j; i < n; ++i) {
      if (!ok[i]) {
        out[i] = numeric::kBlockNaN;
        continue;
      }
      const Entry e = E::entry(x[i]);
      ring.exchange(e);
      hi.push(count, E::high(e), cap, highs(ring));
      lo.push(count, E::low(e), cap, lows(ring));
      ++count;
      out[i] = numeric::midpoint(hi.value(), lo.value());
    }
    window_.resume(ring);
    hi_ = hi;
    lo_ = lo;
    count_ = count;
  }

  std::size_t warmup_period() const { return window_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(window_, hi_, lo_, count_);
  }

 private:
  explicit WindowMidpoint(std::size_t n) : window_(n) {}

  // The highs (lows) of a ring or its cursor, oldest first, as the extremes scan them.
  template <class W>
  static auto highs(const W& w) {
    return [&w](auto&& f) { w.for_each([&](const Entry& e) { f(E::high(e)); }); };
  }
  template <class W>
  static auto lows(const W& w) {
    return [&w](auto&& f) { w.for_each([&](const Entry& e) { f(E::low(e)); }); };
  }

  // m accepted steps (at most kRunMax) into a full window of at most kScanMax values: the
  // window's values and the run's are laid out side by side and every midpoint comes from
  // midpoints_of_windows; the tracked extremes are restored by the caller.
  void run(const typename E::Source& x, std::size_t m, double* out) {
    const std::size_t cap = window_.capacity();
    std::array<double, kScanMax + kRunMax> hs, ls;
    std::size_t k = 0;
    window_.for_each([&](const Entry& e) {
      hs[k] = E::high(e);
      ls[k++] = E::low(e);
    });
    for (std::size_t i = 0; i < m; ++i) {
      const Entry e = E::entry(x[i]);
      hs[cap + i] = E::high(e);
      ls[cap + i] = E::low(e);
    }
    midpoints_of_windows(hs.data(), ls.data(), cap, m, out);
    // Only the run's last values stay in the window.
    std::array<Entry, kScanMax> tail;
    const std::size_t kept = std::min(m, cap);
    for (std::size_t i = 0; i < kept; ++i) tail[i] = E::entry(x[m - kept + i]);
    numeric::store_run_tail(window_, tail.data(), m);
    count_ += m;
  }

  Ring<Entry> window_;
  numeric::OldestExtreme<true> hi_;
  numeric::OldestExtreme<false> lo_;
  std::uint64_t count_ = 0;
};

using MidPoint = WindowMidpoint<CloseEntry>;
using MidPrice = WindowMidpoint<CandleEntry>;

// ---------------------------------------------------------------------------------------------
// Volume-weighted averages

class Vwma {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Vwma, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Vwma(n);
  }
  std::optional<double> push(const Candle& c) { return core_.push(c.close, c.volume); }
  std::size_t warmup_period() const { return core_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit Vwma(std::size_t n) : core_(n) {}
  VwmaCore core_;
};

class Evwma {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Evwma, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Evwma(n);
  }
  std::optional<double> push(const Candle& c) {
    // Only the volumes of the window are ever read back, so only they are kept.
    volumes_.push(c.volume);
    if (!volumes_.full()) return std::nullopt;
    const double total = volumes_.sum();
    if (total > 0.0) {
      const double prev = has_prev_ ? prev_ : c.close;
      prev_ = (c.close * c.volume + (total - c.volume) * prev) / total;
    } else if (!has_prev_) {
      prev_ = c.close;
    }
    has_prev_ = true;
    return prev_;
  }
  std::size_t warmup_period() const { return volumes_.period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(volumes_, prev_, has_prev_);
  }

 private:
  explicit Evwma(std::size_t n) : volumes_(n, numeric::Resum{n}, numeric::SumStart::PlusZero) {}
  numeric::WindowSum volumes_;
  double prev_ = 0.0;
  bool has_prev_ = false;
};

}  // namespace

void register_moving_averages_adaptive(FamilyTable& t) {
  t.add<Kama>("Kama", {10, 2, 30});
  t.add<Frama>("Frama", {16});
  t.add<Vidya>("Vidya", {14, 9});
  t.add<Jma>("Jma", {14, 0, 2});
  t.add<Mama>("Mama", {0.5, 0.05});
  t.add<Fama>("Fama", {0.5, 0.05});
  t.add<McGinleyDynamic>("McGinleyDynamic", {14});
  t.add<GeometricMa>("GeometricMa", {20});
  t.add<MedianMa>("MedianMa", {20});
  t.add<HoltWinters>("HoltWinters", {0.3, 0.1});
  t.add<Evwma>("Evwma", {20});
  t.add<Vwma>("Vwma", {20});
  t.add<MidPoint>("MidPoint", {14});
  t.add<MidPrice>("MidPrice", {14});
}

}  // namespace ostrel
