// Trade-statistics ratios of a return window (win rate, profit factor, Omega, gain/loss,
// gain-to-pain, expectancy, Kelly fraction) and the K-ratio of the cumulative return line.
// Profit factor, Omega and gain/loss answer +infinity for a window with gains and no losses.

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using numeric::Resum;
using numeric::Ring;
using numeric::SumStart;
using numeric::WindowSum;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Gains and losses of a window: sums of the gains and of the loss magnitudes (from -0.0, oldest
// first) and their counts.
struct GainsLosses {
  double gains = -0.0, losses = -0.0;
  std::size_t n_gains = 0, n_losses = 0;
};

GainsLosses gains_losses(const Ring<double>& win) {
  GainsLosses g;
  win.for_each([&](double r) {
    if (r > 0) {
      g.gains += r;
      ++g.n_gains;
    } else if (r < 0) {
      g.losses += -r;
      ++g.n_losses;
    }
  });
  return g;
}

// Ratio of two sums where a zero denominator is a window without any downside.
double upside_over_downside(double up, double down) {
  if (down != 0) return up / down;
  return up != 0 ? kInf : 1.0;
}

enum class Trade { ProfitFactor, GainLoss, Kelly };

template <Trade K>
class TradeRatio {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<TradeRatio, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return TradeRatio(period);
  }
  std::optional<double> push(double r) {
    win_.push(r);
    if (!win_.full()) return std::nullopt;
    const GainsLosses g = gains_losses(win_);
    if constexpr (K == Trade::ProfitFactor) {
      return upside_over_downside(g.gains, g.losses);
    } else if constexpr (K == Trade::GainLoss) {
      if (g.n_losses == 0) return g.n_gains > 0 ? kInf : 1.0;
      const double avg_gain = g.n_gains > 0 ? g.gains / static_cast<double>(g.n_gains) : 0.0;
      return avg_gain / (g.losses / static_cast<double>(g.n_losses));
    } else {
      const double w = static_cast<double>(g.n_gains) / static_cast<double>(win_.capacity());
      if (g.n_losses == 0) return w;
      if (g.n_gains == 0) return -1.0;
      const double ratio =
          (g.gains / static_cast<double>(g.n_gains)) / (g.losses / static_cast<double>(g.n_losses));
      return w - (1 - w) / ratio;
    }
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit TradeRatio(std::size_t n) : win_(n) {}
  Ring<double> win_;
};

class OmegaRatio {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<OmegaRatio, IndicatorError> create(std::size_t period, double mar) {
    if (auto s = check_period(period); !s) return s.error();
    return OmegaRatio(period, mar);
  }
  std::optional<double> push(double r) {
    win_.push(r);
    if (!win_.full()) return std::nullopt;
    double up = -0.0, down = -0.0;
    win_.for_each([&](double v) {
      const double above = v - mar_, below = mar_ - v;
      up += above > 0 ? above : 0.0;
      down += below > 0 ? below : 0.0;
    });
    return upside_over_downside(up, down);
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  OmegaRatio(std::size_t n, double mar) : win_(n), mar_(mar) {}
  Ring<double> win_;
  double mar_;
};

// Members kept by windowed tallies: the sum of returns, the sum of loss magnitudes and the
// gain and loss counts. Each tally is a windowed sum re-summed exactly every N pushes, so a
// spike's rounding residue leaves with the spike. The counts are exact, and a window without
// losses has a loss sum of exactly 0 whatever residue the running sum still holds.
enum class Tally { WinRate, GainToPain, Expectancy };

template <Tally K>
class TallyRatio {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<TallyRatio, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return TallyRatio(period);
  }
  std::optional<double> push(double r) {
    const double n = static_cast<double>(n_);
    if constexpr (K == Tally::WinRate) {
      count_.push(r > 0 ? 1.0 : 0.0);
      if (!count_.full()) return std::nullopt;
      return count_.sum() / n;
    } else {
      sum_.push(r);
      losses_.push(r < 0 ? -r : 0.0);
      count_.push(r < 0 ? 1.0 : 0.0);
      if (!sum_.full()) return std::nullopt;
      const double nl = count_.sum();
      const double l = nl > 0 ? losses_.sum() : 0.0;
      if constexpr (K == Tally::GainToPain) {
        return l > 0 ? sum_.sum() / l : 0.0;
      } else {
        if (!(nl > 0)) return 0.0;
        return (sum_.sum() / n) / (l / nl);
      }
    }
  }
  std::size_t warmup_period() const { return n_; }

  template <class Io>
  void state_io(Io& io) {
    io(sum_, losses_, count_);
    io.same(n_);
  }

 private:
  explicit TallyRatio(std::size_t n)
      : sum_(WindowSum::each_window(K == Tally::WinRate ? 1 : n)),
        losses_(WindowSum::each_window(K == Tally::WinRate ? 1 : n)),
        count_(WindowSum::each_window(n)),
        n_(n) {}
  WindowSum sum_, losses_, count_;
  std::size_t n_;
};

// Slope of the cumulative (added) return line over its standard error.
class KRatio {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<KRatio, IndicatorError> create(std::size_t period) {
    if (auto s = check_at_least(period, 3, "k-ratio needs period >= 3"); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return KRatio(period);
  }
  std::optional<double> push(double r) {
    win_.push(r);
    if (!win_.full()) return std::nullopt;
    const std::size_t n = win_.capacity();
    const double nd = static_cast<double>(n);
    const double tbar = (nd + 1) / 2;
    if (!sxx_) {
      // A constant of N, formed the first time it is needed.
      double s = -0.0;
      for (std::size_t t = 1; t <= n; ++t) {
        const double d = static_cast<double>(t) - tbar;
        s += d * d;
      }
      sxx_ = s;
    }
    c_.resize(n);
    double c = -0.0, csum = -0.0;
    std::size_t i = 0;
    win_.for_each([&](double v) {
      c += v;
      c_[i++] = c;
      csum += c;
    });
    const double cbar = csum / nd;
    double sxy = -0.0;
    for (std::size_t t = 1; t <= n; ++t)
      sxy += (static_cast<double>(t) - tbar) * (c_[t - 1] - cbar);
    const double b = sxy / *sxx_;
    const double a = cbar - tbar * b;
    double sse = -0.0;
    for (std::size_t t = 1; t <= n; ++t) {
      const double e = c_[t - 1] - (a + b * static_cast<double>(t));
      sse += e * e;
    }
    if (!(sse > 0)) return 0.0;
    return b / std::sqrt(sse / (nd - 2) / *sxx_);
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_, sxx_);
  }

 private:
  explicit KRatio(std::size_t n) : win_(n) {}
  Ring<double> win_;
  std::optional<double> sxx_;
  std::vector<double> c_;  // scratch, rebuilt from the window on every step
};

}  // namespace

void register_risk_trades(FamilyTable& t) {
  t.add<TallyRatio<Tally::WinRate>>("WinRate", {20});
  t.add<TradeRatio<Trade::ProfitFactor>>("ProfitFactor", {20});
  t.add<OmegaRatio>("OmegaRatio", {20, 0});
  t.add<TradeRatio<Trade::GainLoss>>("GainLossRatio", {20});
  t.add<TallyRatio<Tally::GainToPain>>("GainToPainRatio", {20});
  t.add<TallyRatio<Tally::Expectancy>>("Expectancy", {20});
  t.add<TradeRatio<Trade::Kelly>>("KellyCriterion", {20});
  t.add<KRatio>("KRatio", {20});
}

}  // namespace ostrel
