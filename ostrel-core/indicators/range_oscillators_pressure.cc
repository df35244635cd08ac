// Range oscillators that measure buying pressure, median-price momentum or the close against a
// smoothed range: the ultimate oscillator, the awesome/accelerator oscillators, RVI and
// inertia, the pretty good oscillator, the projection oscillator and the wave trend.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/projection_bands.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/rolling_regression.h"
#include "ostrel-core/numeric/true_range.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using numeric::EmaCore;
using numeric::Ring;
using numeric::RollingMean;

// A RollingMean that cannot fail: the length has been checked by the caller.
RollingMean rolling_mean(std::size_t n) { return std::move(RollingMean::create(n)).value(); }

// ---------------------------------------------------------------------- ultimate oscillator

// Buying pressure over true range for three periods, weighted 4, 2, 1 by position.
class UltimateOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<UltimateOscillator, IndicatorError> create(std::size_t a,
                                                                         std::size_t b,
                                                                         std::size_t c) {
    if (auto s = check_nonzero({a, b, c}); !s) return s.error();
    // The pair window is sized from the longest period: held to the engine's window limit.
    if (auto s = check_max({a, b, c}); !s) return s.error();
    return UltimateOscillator(a, b, c);
  }
  std::optional<double> push(const Candle& c) {
    if (!prev_close_) {
      prev_close_ = c.close;
      return std::nullopt;
    }
    const Pair in = pair(c, *prev_close_);
    prev_close_ = c.close;
    pairs_.push(in);  // holds w + 1 pairs once full: the newest and the w before it
    ++added_;
    advance(sums_, in, pairs_.size(), [&](std::size_t i) -> const Pair& { return pairs_[i]; });
    if (added_ < w_) return std::nullopt;
    return value(sums_);
  }

  // Once the pair window is full, the sums, the previous close and the ring position stay in
  // registers across the block; the pair leaving each period sits at a fixed distance from the
  // ring's oldest slot.
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::size_t j = 0;
    for (; j < n && !pairs_.full(); ++j) out[j] = ok[j] ? value_or_nan(push(c[j])) : kNaN;
    if (j == n) return;
    // Copying the window costs O(window) a block: worth it unless the window dwarfs the block.
    if (pairs_.capacity() <= 4 * (n - j) && numeric::all_accepted(ok + j, n - j)) {
      run_accepted(c.from(j), n - j, out + j);
      return;
    }
    auto ring = pairs_.cursor();
    std::array<Sums, 3> sums = sums_;
    double prev = *prev_close_;
    std::size_t added = added_;
    const std::size_t cap = ring.cap;
    for (; j < n; ++j) {
      if (!ok[j]) {
        out[j] = kNaN;
        continue;
      }
      numeric::prefetch_step(c, j);
      const Pair in = pair(c[j], prev);
      prev = c[j].close;
      ring.exchange(in);
      ++added;
      advance(sums, in, cap, [&](std::size_t i) -> const Pair& {
        const std::size_t at = ring.head + i;
        return ring.data[at >= cap ? at - cap : at];
      });
      out[j] = value(sums);
    }
    pairs_.resume(ring);
    sums_ = sums;
    prev_close_ = prev;
    added_ = added;
  }
  std::size_t warmup_period() const { return w_ + 1; }

  template <class Io>
  void state_io(Io& io) {
    io.same(w_);
    io(pairs_, sums_, added_, prev_close_);  // scratch_: filled by each run before it is read
  }

 private:
  struct Pair {
    double bp = 0, tr = 0;

    template <class Io>
    void state_io(Io& io) {
      io(bp, tr);
    }
  };
  struct Sums {
    std::size_t p = 1;
    double bp = -0.0, tr = -0.0;
    std::size_t updates = 0;

    template <class Io>
    void state_io(Io& io) {
      io.same(p);
      io(bp, tr);
      // Counts up to the period, where the sums are recomputed and it starts again.
      io.index(updates, p);
    }
  };
  // The buying pressure and the true range of a step, of a double or of two steps' Lanes2: the
  // close and the high over the lower of the low and the previous close (std::min and std::max
  // keep the first of equals, as these selects do).
  template <class V>
  static V low_of(V low, V prev_close) {
    return numeric::pick(prev_close < low, prev_close, low);
  }
  template <class V>
  static V pressure(V low, V close, V prev_close) {
    return close - low_of(low, prev_close);
  }
  template <class V>
  static V range(V high, V low, V prev_close) {
    return numeric::pick(high < prev_close, prev_close, high) - low_of(low, prev_close);
  }
  static Pair pair(const Candle& c, double prev_close) {
    return {pressure(c.low, c.close, prev_close), range(c.high, c.low, prev_close)};
  }

  // n accepted steps into the full window. The window's pairs and the run's are laid out in one
  // array, so that the pair leaving each period, and those a re-summation adds, sit at fixed
  // distances behind the newest; the run's pairs are formed at once (each step's previous close
  // is the close before it), the sums then run alone, and the window keeps the run's last pairs.
  void run_accepted(const CandleColumns& c, std::size_t n, double* out) {
    const std::size_t cap = pairs_.capacity(), len = cap + n;
    if (scratch_.size() < 2 * len) scratch_.resize(2 * len);
    double* const bps = scratch_.data();
    double* const trs = bps + len;
    std::size_t k = 0;
    pairs_.for_each([&](const Pair& p) {
      bps[k] = p.bp;
      trs[k++] = p.tr;
    });
    const double *high = c.high, *low = c.low, *close = c.close;
    const Pair first = pair(c[0], *prev_close_);
    bps[cap] = first.bp;
    trs[cap] = first.tr;
    numeric::map_lanes(1, n, bps + cap,
                       [&](auto at) { return pressure(at(low), at(close), at(close, 1)); });
    numeric::map_lanes(1, n, trs + cap,
                       [&](auto at) { return range(at(high), at(low), at(close, 1)); });
    std::array<Sums, 3> sums = sums_;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t t = cap + i;  // the newest pair; the window holds more than any period
      for (Sums& s : sums) {
        s.bp = s.bp + bps[t];
        s.tr = s.tr + trs[t];
        s.bp = s.bp - bps[t - s.p];
        s.tr = s.tr - trs[t - s.p];
        if (++s.updates == s.p) [[unlikely]] {
          s.updates = 0;
          double bp = -0.0, tr = -0.0;
          for (std::size_t q = t + 1 - s.p; q <= t; ++q) {
            bp += bps[q];
            tr += trs[q];
          }
          s.bp = bp;
          s.tr = tr;
        }
      }
      out[i] = value(sums);
    }
    // The run's last pairs (all the window keeps of it) enter the window in order; its oldest
    // slot may then sit elsewhere than after n pushes, which nothing reads.
    auto ring = pairs_.cursor();
    for (std::size_t i = n - std::min(n, cap); i < n; ++i)
      ring.exchange({bps[cap + i], trs[cap + i]});
    pairs_.resume(ring);
    sums_ = sums;
    prev_close_ = close[n - 1];
    added_ += n;
  }
  // Adds the newest pair to every period's sums and takes out the one that left it; the window
  // holds `stored` pairs, at(i) the i-th oldest.
  template <class At>
  static void advance(std::array<Sums, 3>& sums, const Pair& in, std::size_t stored, At&& at) {
    for (Sums& s : sums) {
      s.bp = s.bp + in.bp;
      s.tr = s.tr + in.tr;
      if (s.p < stored) {
        const Pair& out = at(stored - 1 - s.p);
        s.bp = s.bp - out.bp;
        s.tr = s.tr - out.tr;
      }
      // Re-summed exactly every p pairs, so that a spike that has left a period leaves no
      // residue in its sums.
      if (++s.updates == s.p) {
        s.updates = 0;
        double bp = -0.0, tr = -0.0;
        for (std::size_t i = stored - std::min(stored, s.p); i < stored; ++i) {
          bp += at(i).bp;
          tr += at(i).tr;
        }
        s.bp = bp;
        s.tr = tr;
      }
    }
  }
  // Two of the three divisions are issued as one.
  static double value(const std::array<Sums, 3>& sums) {
    const numeric::Lanes2 q =
        numeric::Lanes2{sums[0].bp, sums[1].bp} / numeric::Lanes2{sums[0].tr, sums[1].tr};
    const double ta = sums[0].tr == 0.0 ? 2.0 : q[0] * 4.0;
    const double tb = sums[1].tr == 0.0 ? 1.0 : q[1] * 2.0;
    const double tc = sums[2].tr == 0.0 ? 0.5 : sums[2].bp / sums[2].tr;
    return ((tb + ta) + tc) * 100.0 / 7.0;
  }
  UltimateOscillator(std::size_t a, std::size_t b, std::size_t c)
      : w_(std::max({a, b, c})), pairs_(std::max({a, b, c}) + 1) {
    sums_[0].p = a;
    sums_[1].p = b;
    sums_[2].p = c;
  }
  std::size_t w_;
  Ring<Pair> pairs_;
  std::array<Sums, 3> sums_{};
  std::size_t added_ = 0;
  std::optional<double> prev_close_;
  // The window and a block's pairs side by side, sized by the first run that uses it (at most
  // five blocks long, as the window then is at most four).
  std::vector<double> scratch_;
};

// ----------------------------------------------------------------- awesome / accelerator

// Fast minus slow simple average of the median price.
class AwesomeCore {
 public:
  [[nodiscard]] static Status<IndicatorError> check(std::size_t a, std::size_t b) {
    if (auto s = check_nonzero({a, b}); !s) return s.error();
    if (a >= b)
      return IndicatorError::invalid_period("AO fast period must be strictly less than slow");
    return check_max({a, b});
  }
  AwesomeCore(std::size_t a, std::size_t b) : fast_(rolling_mean(a)), slow_(rolling_mean(b)) {}
  std::optional<double> push(const Candle& c) {
    const double m = numeric::midpoint(c.high, c.low);
    const auto f = fast_.push(m);
    const auto s = slow_.push(m);
    if (!f || !s) return std::nullopt;
    return *f - *s;
  }
  std::size_t period() const { return slow_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(fast_, slow_);
  }

 private:
  RollingMean fast_, slow_;
};

class AwesomeOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<AwesomeOscillator, IndicatorError> create(std::size_t a,
                                                                        std::size_t b) {
    if (auto s = AwesomeCore::check(a, b); !s) return s.error();
    return AwesomeOscillator(a, b);
  }
  std::optional<double> push(const Candle& c) { return ao_.push(c); }
  std::size_t warmup_period() const { return ao_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(ao_);
  }

 private:
  AwesomeOscillator(std::size_t a, std::size_t b) : ao_(a, b) {}
  AwesomeCore ao_;
};

// The oscillator less its value `lag` steps earlier.
class AwesomeOscillatorHistogram {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<AwesomeOscillatorHistogram, IndicatorError> create(std::size_t a,
                                                                                 std::size_t b,
                                                                                 std::size_t lag) {
    if (auto s = check_nonzero({a, b, lag}); !s) return s.error();
    if (a >= b)
      return IndicatorError::invalid_period(
          "AwesomeOscillatorHistogram fast must be strictly less than slow");
    if (auto s = AwesomeCore::check(a, b); !s) return s.error();
    // The lag window is held to the same limit last.
    if (auto s = check_max({lag}); !s) return s.error();
    return AwesomeOscillatorHistogram(a, b, lag);
  }
  std::optional<double> push(const Candle& c) {
    const auto ao = ao_.push(c);
    if (!ao) return std::nullopt;
    past_.push(*ao);
    if (!past_.full()) return std::nullopt;
    return *ao - past_.oldest();
  }
  std::size_t warmup_period() const { return ao_.period() + past_.capacity() - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(ao_, past_);
  }

 private:
  AwesomeOscillatorHistogram(std::size_t a, std::size_t b, std::size_t lag)
      : ao_(a, b), past_(lag + 1) {}
  AwesomeCore ao_;
  Ring<double> past_;  // the last lag + 1 oscillator values
};

class AcceleratorOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<AcceleratorOscillator, IndicatorError> create(std::size_t a,
                                                                            std::size_t b,
                                                                            std::size_t d) {
    if (auto s = AwesomeCore::check(a, b); !s) return s.error();
    if (auto s = check_period(d); !s) return s.error();
    return AcceleratorOscillator(a, b, d);
  }
  std::optional<double> push(const Candle& c) {
    const auto ao = ao_.push(c);
    if (!ao) return std::nullopt;
    const auto m = mean_.push(*ao);
    if (!m) return std::nullopt;
    return *ao - *m;
  }
  std::size_t warmup_period() const { return ao_.period() + mean_.period() - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(ao_, mean_);
  }

 private:
  AcceleratorOscillator(std::size_t a, std::size_t b, std::size_t d)
      : ao_(a, b), mean_(rolling_mean(d)) {}
  AwesomeCore ao_;
  RollingMean mean_;
};

// ------------------------------------------------------------------------- RVI, inertia

// Sum of bodies over sum of ranges of the last n candles; nothing while the ranges sum to 0.
class RviCore {
 public:
  explicit RviCore(std::size_t n)
      : body_(numeric::WindowSum::each_window(n)), range_(numeric::WindowSum::each_window(n)) {}
  std::optional<double> push(const Candle& c) {
    body_.push(c.close - c.open);
    range_.push(c.high - c.low);
    if (!range_.full() || !(range_.sum() > 0.0)) return std::nullopt;
    return body_.sum() / range_.sum();
  }
  std::size_t period() const { return range_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(body_, range_);
  }

 private:
  numeric::WindowSum body_, range_;
};

class Rvi {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<Rvi, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Rvi(n);
  }
  std::optional<double> push(const Candle& c) { return core_.push(c); }
  std::size_t warmup_period() const { return core_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit Rvi(std::size_t n) : core_(n) {}
  RviCore core_;
};

// The least-squares line value, at the newest point, of the last m RVI values.
class Inertia {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<Inertia, IndicatorError> create(std::size_t n, std::size_t m) {
    if (auto s = check_nonzero({n, m}); !s) return s.error();
    if (auto s = check_max({n}); !s) return s.error();
    if (m < 2) return IndicatorError::invalid_period("linear regression needs period >= 2");
    if (auto s = check_max({m}); !s) return s.error();
    return Inertia(n, m);
  }
  std::optional<double> push(const Candle& c) {
    const auto r = rvi_.push(c);
    if (!r) return std::nullopt;
    reg_.push(*r);
    if (!reg_.full()) return std::nullopt;
    return reg_.at(static_cast<double>(reg_.period() - 1));
  }
  std::size_t warmup_period() const { return rvi_.period() + reg_.period() - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(rvi_, reg_);
  }

 private:
  Inertia(std::size_t n, std::size_t m) : rvi_(n), reg_(m) {}
  RviCore rvi_;
  numeric::RollingRegression reg_;
};

// --------------------------------------------------------------------- PGO, projection, WT

// Distance of the close from its simple average in units of an exponential average true range.
class Pgo {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<Pgo, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Pgo(n);
  }
  std::optional<double> push(const Candle& c) {
    const double tr = numeric::true_range(c, prev_close_);
    // A true range beyond the double range is refused before either average moves.
    if (!std::isfinite(tr)) return std::nullopt;
    prev_close_ = c.close;
    const auto atr = atr_.push(tr);
    const auto mean = mean_.push(c.close);
    if (!atr || !mean) return std::nullopt;
    return (c.close - *mean) / *atr;
  }
  std::size_t warmup_period() const { return mean_.period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(atr_, mean_, prev_close_);
  }

 private:
  explicit Pgo(std::size_t n) : atr_(n), mean_(rolling_mean(n)) {}
  EmaCore atr_;
  RollingMean mean_;
  std::optional<double> prev_close_;
};

// The close's position between the projection bands, in percent.
class ProjectionOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<ProjectionOscillator, IndicatorError> create(std::size_t n) {
    auto core = numeric::ProjectionBandsCore::create(n);
    if (!core) return core.error();
    return ProjectionOscillator(std::move(core).value());
  }
  std::optional<double> push(const Candle& c) {
    const auto b = bands_.push(c.high, c.low);
    if (!b) return std::nullopt;
    const double upper = (*b)[0], lower = (*b)[2];
    const double width = upper - lower;
    if (width == 0.0) return 50.0;
    return ((c.close - lower) * 100.0) / width;
  }
  std::size_t warmup_period() const { return bands_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(bands_);
  }

 private:
  explicit ProjectionOscillator(numeric::ProjectionBandsCore b) : bands_(std::move(b)) {}
  numeric::ProjectionBandsCore bands_;
};

class WaveTrend {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"wt1", "wt2"};
  [[nodiscard]] static Result<WaveTrend, IndicatorError> create(std::size_t a, std::size_t b,
                                                                std::size_t c) {
    if (auto s = check_nonzero({a, b, c}); !s) return s.error();
    if (auto s = check_max({a, b, c}); !s) return s.error();
    return WaveTrend(a, b, c);
  }
  std::optional<double> push(const Candle& c) {
    const double ap = ((c.high + c.low) + c.close) / 3.0;
    const auto esa = esa_.push(ap);
    if (!esa) return std::nullopt;
    const double diff = ap - *esa;
    if (!std::isfinite(diff)) return std::nullopt;
    const auto dev = dev_.push(std::fabs(diff));
    if (!dev) return std::nullopt;
    // A deviation within rounding noise of the average's magnitude counts as none.
    const double floor = std::max(std::fabs(*esa), 1.0) * 16.0 * 2.220446049250313e-16;
    const double ci = *dev <= floor ? 0.0 : diff / (*dev * 0.015);
    if (!std::isfinite(ci)) return std::nullopt;
    const auto wt1 = wt1_.push(ci);
    if (!wt1) return std::nullopt;
    const auto wt2 = wt2_.push(*wt1);
    if (!wt2) return std::nullopt;
    extras_ = {*wt1, *wt2};
    return *wt1;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const {
    return 2 * esa_.period() + wt1_.period() + wt2_.period() - 3;
  }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(esa_, dev_, wt1_, wt2_, extras_);
  }

 private:
  WaveTrend(std::size_t a, std::size_t b, std::size_t c)
      : esa_(a), dev_(a), wt1_(b), wt2_(rolling_mean(c)) {}
  EmaCore esa_, dev_, wt1_;
  RollingMean wt2_;
  std::array<double, 2> extras_{};
};

}  // namespace

void register_range_oscillators_pressure(FamilyTable& t) {
  t.add<UltimateOscillator>("UltimateOscillator", {7, 14, 28});
  t.add<AwesomeOscillator>("AwesomeOscillator", {5, 34});
  t.add<AwesomeOscillatorHistogram>("AwesomeOscillatorHistogram", {5, 34, 1});
  t.add<AcceleratorOscillator>("AcceleratorOscillator", {5, 34, 5});
  t.add<Rvi>("Rvi", {10});
  t.add<Inertia>("Inertia", {10, 14});
  t.add<Pgo>("Pgo", {14});
  t.add<ProjectionOscillator>("ProjectionOscillator", {14});
  t.add<WaveTrend>("WaveTrend", {10, 21, 4});
}

}  // namespace ostrel
