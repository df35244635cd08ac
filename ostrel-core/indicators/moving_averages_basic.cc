// Moving averages with fixed weights: simple, exponential, weighted and smoothed averages and
// their compositions (double and triple, generalised, T3, triangular, Hull), and the Gaussian and
// sine window weightings.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/moving_averages_common.h"
#include "ostrel-core/numeric/cmo_core.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/mama_core.h"
#include "ostrel-core/numeric/midpoint.h"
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
// Single-core averages

class Sma {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  // Period checks are left to RollingMean::create, and its error is returned unchanged, so Sma
  // reports exactly the errors of the rolling mean.
  static Result<Sma, IndicatorError> create(std::size_t n) {
    auto m = RollingMean::create(n);
    if (!m) return m.error();
    return Sma(std::move(m).value());
  }
  std::optional<double> push(double close) { return mean_.push(close); }
  // The block path is handed whole to the rolling mean, so Sma's block and scalar results come
  // from the same object.
  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out) {
    mean_.push_block(close, ok, n, out);
  }
  // The warm-up is the rolling mean's period, e.g. 20 for the registered default.
  std::size_t warmup_period() const { return mean_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(mean_);
  }

 private:
  explicit Sma(RollingMean m) : mean_(std::move(m)) {}
  RollingMean mean_;
};

// One core of type Core fed with the close; the average is the core's value.
template <class Core>
class SingleCore : public BlockOnCopy<SingleCore<Core>> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<SingleCore, IndicatorError> create(std::size_t n) {
    // check_period runs before any core is built, because the private constructor passes n to the
    // core unchecked.
    if (auto s = check_period(n); !s) return s.error();
    return SingleCore(n);
  }
  std::optional<double> push(double close) { return core_.push(close); }
  // A weighted average walks its window in place; the scalar smoothers run on a copy.
  using BlockOnCopy<SingleCore<Core>>::push_block;
  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out)
    requires std::is_same_v<Core, WmaCore>
  {
    core_.push_block(close, ok, n, out);
  }
  // The warm-up is the core's period, e.g. 20 for Ema at the registered n = 20.
  std::size_t warmup_period() const { return core_.period(); }
  // Exponential and Wilder smoothing keep every input; a weighted average only its window.
  Memory memory() const {
    if constexpr (std::is_same_v<Core, WmaCore>) {
      return Memory::window(core_.period());
    } else {
      return Memory::unbounded();
    }
  }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit SingleCore(std::size_t n) : core_(n) {}
  Core core_;
};

using Ema = SingleCore<EmaCore>;
using Wma = SingleCore<WmaCore>;
using Smma = SingleCore<WilderCore>;

class Zlema {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Zlema, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Zlema(n);
  }
  std::optional<double> push(double close) { return core_.push(close); }
  // Unlike SingleCore, the warm-up is asked of the core itself rather than taken from its period.
  std::size_t warmup_period() const { return core_.warmup_period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit Zlema(std::size_t n) : core_(n) {}
  ZlemaCore core_;
};

// ---------------------------------------------------------------------------------------------
// Chained exponential averages

class Dema : public BlockOnCopy<Dema> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Dema, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Dema(n);
  }
  std::optional<double> push(double close) {
    // The second EMA is fed only with values the first one produced, and an early return leaves it
    // untouched, so it starts counting only once e1 yields.
    auto e1 = e1_.push(close);
    if (!e1) return std::nullopt;
    auto e2 = e2_.push(*e1);
    if (!e2) return std::nullopt;
    // This is 2·e1 − e2 with the doubling written as a sum; e.g. e1 = 10 and e2 = 9 give 11.
    return (*e1 + *e1) - *e2;
  }
  // e2 gets its first input on the step e1 first yields, so the chain needs n + (n − 1) steps; n =
  // 20 gives 39.
  std::size_t warmup_period() const { return 2 * e1_.period() - 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(e1_, e2_);
  }

 private:
  explicit Dema(std::size_t n) : e1_(n), e2_(n) {}
  EmaCore e1_, e2_;
};

class Tema : public BlockOnCopy<Tema> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Tema, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Tema(n);
  }
  std::optional<double> push(double close) {
    auto e1 = e1_.push(close);
    if (!e1) return std::nullopt;
    auto e2 = e2_.push(*e1);
    if (!e2) return std::nullopt;
    auto e3 = e3_.push(*e2);
    if (!e3) return std::nullopt;
    // This is 3·e1 − 3·e2 + e3; e.g. e1 = 10, e2 = 9 and e3 = 8.5 give 30 − 27 + 8.5 = 11.5.
    return ((3.0 * *e1) - (3.0 * *e2)) + *e3;
  }
  // Each of the three chained cores adds n − 1 steps after the first n; n = 20 gives 58.
  std::size_t warmup_period() const { return 3 * e1_.period() - 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(e1_, e2_, e3_);
  }

 private:
  explicit Tema(std::size_t n) : e1_(n), e2_(n), e3_(n) {}
  EmaCore e1_, e2_, e3_;
};

class GeneralizedDema : public BlockOnCopy<GeneralizedDema> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<GeneralizedDema, IndicatorError> create(std::size_t n, double v) {
    if (auto s = check_period(n); !s) return s.error();
    // v = 0 reduces the result to e1 alone and v = 1 to Dema's 2·e1 − e2; NaN and infinities fail
    // finite_in_unit.
    if (!finite_in_unit(v))
      return IndicatorError::invalid_period(
          "GD volume factor must be a finite value in [0.0, 1.0]");
    return GeneralizedDema(n, v);
  }
  std::optional<double> push(double close) {
    auto e1 = e1_.push(close);
    if (!e1) return std::nullopt;
    auto e2 = e2_.push(*e1);
    if (!e2) return std::nullopt;
    // For example, v = 0.7, e1 = 10 and e2 = 9 give 17 − 6.3 = 10.7.
    return *e1 * (1.0 + v_) - *e2 * v_;
  }
  std::size_t warmup_period() const { return 2 * e1_.period() - 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(e1_, e2_);
    // v_ comes from create and not from the data, so it is passed with io.same rather than io,
    // like T3's weights.
    io.same(v_);
  }

 private:
  GeneralizedDema(std::size_t n, double v) : e1_(n), e2_(n), v_(v) {}
  EmaCore e1_, e2_;
  double v_;
};

class T3 : public BlockOnCopy<T3> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<T3, IndicatorError> create(std::size_t n, double v) {
    if (auto s = check_period(n); !s) return s.error();
    if (!finite_in_unit(v))
      return IndicatorError::invalid_period(
          "T3 volume factor must be a finite value in [0.0, 1.0]");
    return T3(n, v);
  }
  std::optional<double> push(double close) {
    std::optional<double> e = close;
    // Each core gets the previous core's output; a core that does not yet yield ends the step, so
    // the later cores see no input on that step.
    for (std::size_t i = 0; i < 6; ++i) {
      e = cores_[i].push(*e);
      if (!e) return std::nullopt;
    }
    // Only reached when all six cores yielded in this step.
    const double e3 = cores_[2].value(), e4 = cores_[3].value(), e5 = cores_[4].value();
    const double e6 = cores_[5].value();
    // This is a weighted sum of the 6th, 5th, 4th and 3rd chained EMAs; with v = 0 only c4 = 1 is
    // non-zero, so the result is e3.
    return ((c1_ * e6 + c2_ * e5) + c3_ * e4) + c4_ * e3;
  }
  // Six chained cores each add n − 1 steps after the first n; the registered n = 5 gives 25.
  std::size_t warmup_period() const { return 6 * cores_[0].period() - 5; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(cores_);
    // The weights follow from the parameters.
    io.same(c1_);
    io.same(c2_);
    io.same(c3_);
    io.same(c4_);
  }

 private:
  T3(std::size_t n, double v)
      : cores_{EmaCore(n), EmaCore(n), EmaCore(n), EmaCore(n), EmaCore(n), EmaCore(n)} {
    // The four weights always sum to 1, because the v, v² and v³ terms cancel; v = 0.7 gives c1 =
    // −0.343, c2 = 2.499, c3 = −6.069 and c4 = 4.913.
    const double vsq = v * v, vcube = v * vsq;
    c1_ = -vcube;
    c2_ = vsq * 3.0 + vcube * 3.0;
    c3_ = (vsq * -6.0 - 3.0 * v) - vcube * 3.0;
    c4_ = ((3.0 * v + 1.0) + vcube) + vsq * 3.0;
  }
  std::array<EmaCore, 6> cores_;
  double c1_ = 0, c2_ = 0, c3_ = 0, c4_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Mean of means and hull-style averages

class Trima {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Trima, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    // Both derived periods lie in [1, n], so they pass the same checks.
    auto a = RollingMean::create(n - n / 2);
    auto b = RollingMean::create(n / 2 + 1);
    if (!a) return a.error();
    if (!b) return b.error();
    return Trima(std::move(a).value(), std::move(b).value());
  }
  std::optional<double> push(double close) {
    auto m = first_.push(close);
    // The second mean is fed only with the first mean's outputs, never with the raw close.
    return m ? second_.push(*m) : std::nullopt;
  }
  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out) {
    // warm_up_block is given this object and a readiness test on the second mean; j is the index
    // where the fast loop below takes over.
    const std::size_t j = numeric::warm_up_block(*this, close, ok, n, out,
                                                 [](const Trima& t) { return t.second_.ready(); });
    // Nothing is left to do when the warm-up consumed every input of the block.
    if (j == n) return;
    // Both running copies are advanced in the loop and written back by resume afterwards, so the
    // next call continues from the last input of this block.
    auto a = first_.running();
    auto b = second_.running();
    for (std::size_t i = j; i < n; ++i)
      out[i] = ok[i] && a.push(close[i]) && b.push(a.value()) ? b.value() : numeric::kBlockNaN;
    first_.resume(a);
    second_.resume(b);
  }
  // (n − n/2) + (n/2 + 1) − 1 equals n for every n; e.g. n = 20 gives 10 + 11 − 1 = 20, and n = 21
  // gives 11 + 11 − 1 = 21.
  std::size_t warmup_period() const { return first_.period() + second_.period() - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(first_, second_);
  }

 private:
  Trima(RollingMean a, RollingMean b) : first_(std::move(a)), second_(std::move(b)) {}
  RollingMean first_, second_;
};

// Periods of the hull construction: half = max(floor(n/2), 1), root = max(round(sqrt n), 1)
// with halves rounded away from zero.
std::size_t hull_half(std::size_t n) { return std::max<std::size_t>(n / 2, 1); }
std::size_t hull_root(std::size_t n) {
  // For example, n = 20 gives sqrt 4.47, rounded to 4; n = 30 gives 5.48, rounded to 5; n = 2
  // gives 1.41, rounded to 1.
  const double root = std::round(std::sqrt(static_cast<double>(n)));  // at most 4096
  return std::max<std::size_t>(static_cast<std::size_t>(root), 1);
}

class Hma {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Hma, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Hma(n);
  }
  std::optional<double> push(double close) {
    // Both windows are pushed before the test, so neither skips a close while the other is still
    // warming up; the half window, being shorter, is ready first.
    auto a = half_.push(close);
    auto b = full_.push(close);
    if (!a || !b) return std::nullopt;
    // The root window averages 2·half − full, so its own warm-up starts only once the full window
    // yields.
    return root_.push(*a * 2.0 - *b);
  }
  // For example, n = 20 has a full window of 20 and a root of 4, giving 20 + 4 − 1 = 23.
  std::size_t warmup_period() const { return full_.period() + root_.period() - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(half_, full_, root_);
  }

 private:
  explicit Hma(std::size_t n) : half_(hull_half(n)), full_(n), root_(hull_root(n)) {}
  WmaCore half_, full_, root_;
};

class Ehma : public BlockOnCopy<Ehma> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Ehma, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Ehma(n);
  }
  std::optional<double> push(double close) {
    auto a = half_.push(close);
    auto b = full_.push(close);
    if (!a || !b) return std::nullopt;
    // This is the same construction as Hma but with EMA cores, with the doubling written as a sum
    // as in Dema.
    return root_.push((*a + *a) - *b);
  }
  std::size_t warmup_period() const { return full_.period() + root_.period() - 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(half_, full_, root_);
  }

 private:
  explicit Ehma(std::size_t n) : half_(hull_half(n)), full_(n), root_(hull_root(n)) {}
  EmaCore half_, full_, root_;
};

// ---------------------------------------------------------------------------------------------
// Fixed-weight window averages

// The state of a window and of the weights that grow with it: while the window fills, one
// weight is added per value, and a full window reads one weight per value it holds. Lengths that
// disagree are refused, as a later step would read past the weights.
template <class Io>
void window_and_weights_io(Io& io, Ring<double>& window, std::vector<double>& weights) {
  io(window);
  // The weights are read with at most as many entries as the window just restored holds.
  io.up_to(weights, window.size());
  if constexpr (Io::kReading) {
    if (weights.size() != window.size()) io.fail();
  }
}

// Weights of the window positions grow with the data: position i's weight is computed when the
// i-th value arrives, so a huge declared period costs nothing until the data fills it. Weights
// are never read before the window is full, so results equal those of a table built up front.
class Alma {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<Alma, IndicatorError> create(std::size_t n, double offset, double sigma) {
    if (auto s = check_period(n); !s) return s.error();
    // The offset places the Gaussian peak at position (n − 1)·offset; both end points 0 and 1 are
    // accepted.
    if (!finite_in_unit(offset))
      return IndicatorError::invalid_period("ALMA offset must be a finite value in [0, 1]");
    // sigma must be strictly positive because n is divided by it when s_ is built.
    if (!(std::isfinite(sigma) && sigma > 0.0))
      return IndicatorError::invalid_period("ALMA sigma must be a finite positive value");
    return Alma(n, offset, sigma);
  }
  std::optional<double> push(double close) {
    if (!window_.full()) {
      // weights_.size() is the index of the position being added, and d is its distance from the
      // peak m_.
      const double d = static_cast<double>(weights_.size()) - m_;
      // This is the unnormalised Gaussian weight exp(−d²/s_).
      const double w = std::exp((-d * d) / s_);
      weights_.push_back(w);
      weight_sum_ += w;
      window_.push(close);
      // Until the window is full only the weights grow, and no average is produced.
      if (!window_.full()) return std::nullopt;
      // The weights are normalised once, on the push that fills the window, so they then sum to 1
      // and every later step is a plain dot product; weight_sum_ keeps the unnormalised total.
      for (double& x : weights_) x = x / weight_sum_;
    } else {
      window_.push(close);
    }
    double sum = 0.0;
    std::size_t i = 0;
    // Weights are taken in for_each order, so position i pairs with the i-th value visited.
    window_.for_each([&](double x) { sum = weights_[i++] * x + sum; });
    return sum;
  }
  std::size_t warmup_period() const { return window_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    window_and_weights_io(io, window_, weights_);
    io.same(m_);
    io.same(s_);
    io(weight_sum_);
  }

 private:
  // With the defaults n = 9, offset 0.85 and sigma 6, m_ = 8·0.85 = 6.8 and s_ = 2·(9/6)² = 4.5;
  // position 7 then has d = 0.2 and weight exp(−0.04/4.5) ≈ 0.991, while position 0 has about
  // exp(−10.3).
  Alma(std::size_t n, double offset, double sigma)
      : window_(n),
        m_(static_cast<double>(n - 1) * offset),
        s_(((static_cast<double>(n) / sigma) * 2.0) * (static_cast<double>(n) / sigma)) {}
  Ring<double> window_;
  std::vector<double> weights_;
  double m_;
  double s_;
  // −0.0 is the exact identity of IEEE addition, so the first weight added is stored unchanged.
  double weight_sum_ = -0.0;
};

class SineWeightedMa {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static Result<SineWeightedMa, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return SineWeightedMa(n);
  }
  // Weights grow with the data for the same reason as Alma's.
  std::optional<double> push(double close) {
    if (!window_.full()) {
      // The weight of 0-based position i is sin((i + 1)π/(n + 1)), which is positive for every i <
      // n, so the divisor below is positive; n = 20 gives sin(π/21) ≈ 0.149 at both ends and about
      // 0.997 in the middle.
      const double w = std::sin(((static_cast<double>(weights_.size()) + 1.0) * 3.141592653589793) /
                                (static_cast<double>(window_.capacity()) + 1.0));
      weights_.push_back(w);
      weight_sum_ += w;
    }
    window_.push(close);
    if (!window_.full()) return std::nullopt;
    double sum = -0.0;
    std::size_t i = 0;
    window_.for_each([&](double x) { sum += x * weights_[i++]; });
    // Unlike Alma's, these weights stay unnormalised, and the weighted sum is divided by their
    // total on every step.
    return sum / weight_sum_;
  }
  std::size_t warmup_period() const { return window_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    window_and_weights_io(io, window_, weights_);
    // The total is stored with the state, as it is not recomputed from the restored weights.
    io(weight_sum_);
  }

 private:
  explicit SineWeightedMa(std::size_t n) : window_(n) {}
  Ring<double> window_;
  std::vector<double> weights_;
  double weight_sum_ = -0.0;
};

}  // namespace

// Each family is registered under its name with default parameters listed in the order of its
// create arguments: Alma's {9, 0.85, 6} are period, offset and sigma, and T3's {5, 0.7} are period
// and volume factor.
void register_moving_averages_basic(FamilyTable& t) {
  t.add<Sma>("Sma", {20});
  t.add<Ema>("Ema", {20});
  t.add<Wma>("Wma", {20});
  t.add<Dema>("Dema", {20});
  t.add<Tema>("Tema", {20});
  t.add<Trima>("Trima", {20});
  t.add<Smma>("Smma", {14});
  t.add<Hma>("Hma", {20});
  t.add<Ehma>("Ehma", {20});
  t.add<Alma>("Alma", {9, 0.85, 6});
  t.add<Zlema>("Zlema", {20});
  t.add<T3>("T3", {5, 0.7});
  t.add<SineWeightedMa>("SineWeightedMa", {20});
  t.add<GeneralizedDema>("GeneralizedDema", {10, 0.7});
}

}  // namespace ostrel
