// Tail measures of a return window from a sorted copy: value at risk, conditional value at risk,
// tail ratio and the common-sense ratio.

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/checked.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/numeric/ring.h"

namespace ostrel {
namespace {

using numeric::Ring;

// The window of returns with an ascending copy kept up to date as values arrive and leave (a
// binary search and one shift per step instead of a full sort). Equal values keep their arrival
// order, as a stable sort of the window would leave them.
class SortedCopy {
 public:
  explicit SortedCopy(std::size_t n) : win_(n) {}
  bool push(double r) {
    win_.push(r);
    return win_.full();
  }
  std::span<const double> sorted() const { return win_.sorted(); }
  const Ring<double>& window() const { return win_.window(); }
  std::size_t capacity() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  numeric::SortedWindow win_;
};

[[nodiscard]] Status<IndicatorError> check_confidence(double c) {
  if (!(std::isfinite(c) && c > 0 && c < 1))
    return IndicatorError::invalid_period("confidence must lie strictly between 0 and 1");
  return Ok{};
}

double loss_or_zero(double q) { return -q > 0 ? -q : 0.0; }

class ValueAtRisk {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<ValueAtRisk, IndicatorError> create(std::size_t period,
                                                                  double confidence) {
    if (auto s = check_at_least(period, 2, "value-at-risk needs period >= 2"); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    if (auto s = check_confidence(confidence); !s) return s.error();
    return ValueAtRisk(period, confidence);
  }
  std::optional<double> push(double r) {
    if (!w_.push(r)) return std::nullopt;
    return loss_or_zero(numeric::interpolated_quantile(w_.sorted(), level_));
  }
  std::size_t warmup_period() const { return w_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(w_);
  }

 private:
  ValueAtRisk(std::size_t n, double c) : w_(n), level_(1 - c) {}
  SortedCopy w_;
  double level_;
};

class ConditionalValueAtRisk {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<ConditionalValueAtRisk, IndicatorError> create(std::size_t period,
                                                                             double confidence) {
    if (auto s = check_at_least(period, 2, "conditional value-at-risk needs period >= 2"); !s)
      return s.error();
    if (auto s = check_period(period); !s) return s.error();
    if (auto s = check_confidence(confidence); !s) return s.error();
    // The number of worst returns averaged: N (1 - confidence) truncated, at least one.
    const double worst = std::floor(static_cast<double>(period) * (1 - confidence));
    std::size_t k = numeric::clamp_to_size(worst);
    if (k == 0) k = 1;
    if (k > period) k = period;
    return ConditionalValueAtRisk(period, k);
  }
  std::optional<double> push(double r) {
    if (!w_.push(r)) return std::nullopt;
    const std::span<const double> x = w_.sorted();
    double s = -0.0;
    for (std::size_t i = 0; i < k_; ++i) s += x[i];
    return loss_or_zero(s / static_cast<double>(k_));
  }
  std::size_t warmup_period() const { return w_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(w_);
    io.same(k_);
  }

 private:
  ConditionalValueAtRisk(std::size_t n, std::size_t k) : w_(n), k_(k) {}
  SortedCopy w_;
  std::size_t k_;
};

// Right tail (95th percentile) over the magnitude of the left tail (5th percentile); the
// common-sense ratio scales it by the window's gains over its losses.
template <bool kCommonSense>
class TailRatio {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<TailRatio, IndicatorError> create(std::size_t period) {
    const char* text =
        kCommonSense ? "common sense ratio needs period >= 2" : "tail ratio needs period >= 2";
    if (auto s = check_at_least(period, 2, text); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return TailRatio(period);
  }
  std::optional<double> push(double r) {
    if (!w_.push(r)) return std::nullopt;
    double gains = -0.0, losses = -0.0;
    if constexpr (kCommonSense) {
      w_.window().for_each([&](double v) {
        if (v > 0) gains += v;
        if (v < 0) losses += -v;
      });
      if (!(losses > 0)) return 0.0;
    }
    const std::span<const double> x = w_.sorted();
    const double q95 = numeric::interpolated_quantile(x, 0.95);
    const double q05 = numeric::interpolated_quantile(x, 0.05);
    if (q05 == 0) return 0.0;
    const double tail = q95 / std::fabs(q05);
    if constexpr (kCommonSense) {
      return tail * gains / losses;
    } else {
      return tail;
    }
  }
  std::size_t warmup_period() const { return w_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(w_);
  }

 private:
  explicit TailRatio(std::size_t n) : w_(n) {}
  SortedCopy w_;
};

}  // namespace

void register_risk_tail(FamilyTable& t) {
  t.add<ValueAtRisk>("ValueAtRisk", {20, 0.95});
  t.add<ConditionalValueAtRisk>("ConditionalValueAtRisk", {20, 0.95});
  t.add<TailRatio<false>>("TailRatio", {20});
  t.add<TailRatio<true>>("CommonSenseRatio", {20});
}

}  // namespace ostrel
