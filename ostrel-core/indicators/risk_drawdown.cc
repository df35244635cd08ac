// Drawdown-based measures: ratios of the mean return to the drawdowns of the window's compounded
// path (Calmar, Sterling, Burke, Martin), drawdown levels of a price or equity series (maximum
// and average drawdown, pain index, Ulcer index) and the recovery factor since creation.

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

// Walks the compounded path of a window of returns: wealth W and peak P start at 1, and for each
// return r (oldest first) W = W (1 + r), P = max(P, W) (a NaN wealth leaves P alone); f receives
// the drawdown (P - W) / P at that point.
template <class F>
void compounded_drawdowns(const Ring<double>& win, F&& f) {
  double w = 1.0, peak = 1.0;
  win.for_each([&](double r) {
    w = w * (1 + r);
    if (w > peak) peak = w;
    f((peak - w) / peak);
  });
}

// Walks the level path of a window of prices: the running peak starts at -infinity; f receives
// the drawdown (P - x) / P where P > 0, nothing elsewhere (has_peak false).
template <class F>
void level_drawdowns(const Ring<double>& win, F&& f) {
  double peak = -std::numeric_limits<double>::infinity();
  win.for_each([&](double x) {
    if (x > peak) peak = x;
    if (peak > 0) {
      f(true, (peak - x) / peak);
    } else {
      f(false, 0.0);
    }
  });
}

double window_sum(const Ring<double>& win) {
  double s = -0.0;
  win.for_each([&](double v) { s += v; });
  return s;
}

// ---------------------------------------------------------------------------------------------
// Ratios of the mean return to the compounded path's drawdowns

class CalmarRatio {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<CalmarRatio, IndicatorError> create(std::size_t period) {
    if (auto s = check_at_least(period, 2, "calmar ratio needs period >= 2"); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return CalmarRatio(period);
  }
  std::optional<double> push(double r) {
    sum_.push(r);
    if (!sum_.full()) return std::nullopt;
    double mdd = 0.0;
    compounded_drawdowns(sum_.window(), [&](double dd) {
      if (dd > mdd) mdd = dd;
    });
    if (mdd == 0) return 0.0;
    return (sum_.sum() / static_cast<double>(sum_.period())) / mdd;
  }
  std::size_t warmup_period() const { return sum_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(sum_);
  }

 private:
  explicit CalmarRatio(std::size_t n) : sum_(n, Resum{n}, SumStart::MinusZero) {}
  WindowSum sum_;  // re-summed every N pushes
};

enum class PathRatio { Sterling, Burke, Martin };

template <PathRatio K>
class DrawdownRatio {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<DrawdownRatio, IndicatorError> create(std::size_t period) {
    const char* text = K == PathRatio::Sterling ? "sterling ratio needs period >= 2"
                       : K == PathRatio::Burke  ? "burke ratio needs period >= 2"
                                                : "martin ratio needs period >= 2";
    if (auto s = check_at_least(period, 2, text); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return DrawdownRatio(period);
  }
  std::optional<double> push(double r) {
    win_.push(r);
    if (!win_.full()) return std::nullopt;
    const double n = static_cast<double>(win_.capacity());
    double acc = -0.0;
    compounded_drawdowns(win_, [&](double dd) {
      if constexpr (K == PathRatio::Sterling) {
        acc += dd;
      } else if constexpr (K == PathRatio::Burke) {
        acc += dd * dd;
      } else {
        const double pct = 100 * dd;
        acc += pct * pct;
      }
    });
    const double mean = window_sum(win_) / n;
    if constexpr (K == PathRatio::Sterling) {
      const double a = acc / n;
      return a > 0 ? mean / a : 0.0;
    } else if constexpr (K == PathRatio::Burke) {
      return acc > 0 ? mean / std::sqrt(acc) : 0.0;
    } else {
      const double m = acc / n;
      return m > 0 ? mean / std::sqrt(m) : 0.0;
    }
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit DrawdownRatio(std::size_t n) : win_(n) {}
  Ring<double> win_;
};

// ---------------------------------------------------------------------------------------------
// Drawdown levels of a price or equity series

enum class LevelStat { MaxDrawdown, PainIndex, AverageDrawdown };

template <LevelStat K>
class DrawdownLevel {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<DrawdownLevel, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return DrawdownLevel(period);
  }
  std::optional<double> push(double x) {
    win_.push(x);
    if (!win_.full()) return std::nullopt;
    if constexpr (K == LevelStat::MaxDrawdown) {
      double mdd = 0.0;
      level_drawdowns(win_, [&](bool, double dd) {
        if (dd > mdd) mdd = dd;
      });
      return mdd;
    } else if constexpr (K == LevelStat::PainIndex) {
      double s = -0.0;
      level_drawdowns(win_, [&](bool, double dd) { s += dd; });
      return s / static_cast<double>(win_.capacity());
    } else {
      return average_drawdown();
    }
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit DrawdownLevel(std::size_t n) : win_(n) {}

  // Mean depth of the drawdown episodes of the window: an episode opens when a value falls
  // below the running peak and closes when a value regains it.
  double average_drawdown() const {
    double peak = -std::numeric_limits<double>::infinity();
    bool open = false;
    double ep_peak = 0, trough = 0;
    double total = -0.0;
    std::size_t counted = 0;
    auto close_episode = [&] {
      if (ep_peak > 0) {
        total += (ep_peak - trough) / ep_peak;
        ++counted;
      }
      open = false;
    };
    win_.for_each([&](double x) {
      if (x >= peak) {
        peak = x;
        if (open) close_episode();
      } else if (!open) {
        open = true;
        ep_peak = peak;
        trough = x;
      } else if (x < trough) {
        trough = x;
      }
    });
    if (open) close_episode();
    return counted == 0 ? 0.0 : total / static_cast<double>(counted);
  }

  Ring<double> win_;
};

// Maximum of the newest N values with a monotonic queue (indices with strictly decreasing
// values). Storage grows with the data up to N entries.
class RollingMaxQueue {
 public:
  explicit RollingMaxQueue(std::size_t n) : n_(n) {}

  // Pushes x as step number `step` (consecutive from 0) and returns the maximum of the last n.
  double push(std::size_t step, double x) {
    // Entries older than the window leave first, so at most n - 1 remain before the push.
    while (count_ > 0 && front().step + n_ <= step) {
      head_ = head_ + 1 == buf_.size() ? 0 : head_ + 1;
      --count_;
    }
    while (count_ > 0 && back().value <= x) --count_;
    if (count_ == buf_.size()) grow();
    buf_[index(count_)] = {step, x};
    ++count_;
    return front().value;
  }

  // Whether every queued entry is older than `step`, the number the next push will carry: a
  // loaded queue must be, or the push could find the storage full. Steps stay below half the
  // range, far beyond any real count, so that they cannot wrap around.
  bool precedes(std::size_t step) const {
    if (step > std::numeric_limits<std::size_t>::max() / 2) return false;
    return count_ == 0 || buf_[index(count_ - 1)].step < step;
  }

  template <class Io>
  void state_io(Io& io) {
    io.same(n_);
    io.up_to(buf_, n_);
    io.index(head_, buf_.empty() ? 1 : buf_.size());
    io.at_most(count_, buf_.size());
    if constexpr (Io::kReading) {
      if (!io.ok()) return;
      // Queued steps rise strictly, as pushes leave them. With the next step beyond the newest
      // (precedes), n queued entries span at least n steps, so a push evicts the oldest of a
      // full queue before adding one; and the push keeps both true.
      for (std::size_t i = 1; i < count_; ++i)
        if (!(buf_[index(i - 1)].step < buf_[index(i)].step)) return io.fail();
    }
  }

 private:
  struct Entry {
    std::size_t step;
    double value;

    template <class Io>
    void state_io(Io& io) {
      io(step, value);
    }
  };
  std::size_t index(std::size_t i) const {
    const std::size_t j = head_ + i;
    return j >= buf_.size() ? j - buf_.size() : j;
  }
  Entry& back() { return buf_[index(count_ - 1)]; }
  Entry& front() { return buf_[head_]; }
  // Doubles the storage (at most n entries are ever queued), keeping the order.
  void grow() {
    std::size_t cap = buf_.empty() ? 8 : 2 * buf_.size();
    if (cap > n_) cap = n_;  // count_ < n_ here, so the push still fits
    std::vector<Entry> next(cap);
    for (std::size_t i = 0; i < count_; ++i) next[i] = buf_[index(i)];
    buf_.swap(next);
    head_ = 0;
  }

  std::size_t n_;
  std::vector<Entry> buf_;
  std::size_t head_ = 0, count_ = 0;
};

// Root mean square of the percent drawdowns from the rolling N-close maximum, over the newest N
// drawdowns.
class UlcerIndex {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<UlcerIndex, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return UlcerIndex(period);
  }
  std::optional<double> push(double x) {
    const double m = max_.push(steps_, x);
    ++steps_;
    if (steps_ < n_) return std::nullopt;
    const double p = m == 0 ? 0.0 : (x - m) * 100 / m;
    squares_.push(p * p);
    if (!squares_.full()) return std::nullopt;
    return std::sqrt(squares_.sum() / static_cast<double>(n_));
  }
  // Checked at construction: n <= MAX_PERIOD, so 2n - 1 cannot overflow.
  std::size_t warmup_period() const { return 2 * n_ - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(max_, squares_);
    io.same(n_);
    io(steps_);
    if constexpr (Io::kReading) {
      if (io.ok() && !max_.precedes(steps_)) io.fail();
    }
  }

 private:
  explicit UlcerIndex(std::size_t n) : max_(n), squares_(n, Resum{n}, SumStart::MinusZero), n_(n) {}
  RollingMaxQueue max_;
  WindowSum squares_;  // re-summed every N pushes
  std::size_t n_;
  std::size_t steps_ = 0;
};

// Gain since the first close relative to the largest drawdown seen since creation.
class RecoveryFactor {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static RecoveryFactor create() { return RecoveryFactor(); }
  std::optional<double> push(double x) {
    if (!started_) {
      base_ = peak_ = x;
      started_ = true;
    } else {
      if (x > peak_) peak_ = x;
      if (peak_ > 0) {
        const double dd = (peak_ - x) / peak_;
        if (dd > maxdd_) maxdd_ = dd;
      }
    }
    if (base_ == 0) return std::nullopt;
    if (maxdd_ == 0) return 0.0;
    return (x / base_ - 1) / maxdd_;
  }
  std::size_t warmup_period() const { return 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(started_, base_, peak_, maxdd_);
  }

 private:
  bool started_ = false;
  double base_ = 0, peak_ = 0, maxdd_ = 0;
};

}  // namespace

void register_risk_drawdown(FamilyTable& t) {
  t.add<CalmarRatio>("CalmarRatio", {20});
  t.add<DrawdownRatio<PathRatio::Sterling>>("SterlingRatio", {20});
  t.add<DrawdownRatio<PathRatio::Burke>>("BurkeRatio", {20});
  t.add<DrawdownRatio<PathRatio::Martin>>("MartinRatio", {20});
  t.add<DrawdownLevel<LevelStat::MaxDrawdown>>("MaxDrawdown", {20});
  t.add<DrawdownLevel<LevelStat::AverageDrawdown>>("AverageDrawdown", {20});
  t.add<DrawdownLevel<LevelStat::PainIndex>>("PainIndex", {20});
  t.add<UlcerIndex>("UlcerIndex", {14});
  t.add<RecoveryFactor>("RecoveryFactor", {});
}

}  // namespace ostrel
