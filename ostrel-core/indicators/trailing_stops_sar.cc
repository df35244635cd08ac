// Parabolic stop-and-reverse: the stop accelerates toward the extreme price of the position by a
// factor that grows with every new extreme, and the position reverses when price reaches it.

#include <cmath>
#include <optional>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/trailing_stops_common.h"

namespace ostrel {
namespace {

using stops::check_multiplier;
using stops::max_keep;
using stops::min_keep;

// Each push after the first moves the stop by af times the distance to the extreme point, keeps it
// from passing into the previous candle's range, and reverses the position when the candle reaches
// it. The output is the stop level alone; the direction is not reported.
class Psar {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Psar, IndicatorError> create(double af_start, double af_step, double af_max) {
    for (double f : {af_start, af_step, af_max})
      if (auto s = check_multiplier(f); !s) return s.error();
    // The three factors have already passed check_multiplier, so here only their order is checked;
    // af_step may be larger than af_max, in which case the first new extreme raises af straight to
    // the cap.
    if (af_start > af_max) return IndicatorError::invalid_period("af_start must be <= af_max");
    return Psar(af_start, af_step, af_max);
  }
  std::optional<double> push(const Candle& c) {
    // The first candle only seeds a long position, with the stop at its low and the extreme at its
    // high, so the first value comes from the second candle, as warmup_period states.
    if (!started_) {
      started_ = true;
      long_ = true;
      sar_ = c.low;
      ep_ = c.high;
      af_ = af_start_;
      hp_ = c.high;
      lp_ = c.low;
      return std::nullopt;
    }
    // For example, with sar 10, ep 12 and af 0.02, the candidate is 10 + 0.02 × 2 = 10.04.
    const double candidate = sar_ + af_ * (ep_ - sar_);
    if (long_) {
      // While long, the stop may not rise above the previous candle's low, which lp_ still holds
      // at this point.
      const double bound = min_keep(candidate, lp_);
      if (c.low <= bound) {
        long_ = false;
        // On reversal the new short stop jumps to the long's extreme high, the extreme restarts at
        // this candle's low, and acceleration starts over.
        sar_ = ep_;
        ep_ = c.low;
        af_ = af_start_;
      } else {
        sar_ = bound;
        if (c.high > ep_) {
          ep_ = c.high;
          // The factor grows only when a new extreme is made, and it is capped. With the default
          // values 0.02, 0.02 and 0.2, it reaches 0.2 on the ninth new high.
          af_ = min_keep(af_ + af_step_, af_max_);
        }
      }
    } else {
      const double bound = max_keep(candidate, hp_);
      if (c.high >= bound) {
        long_ = true;
        sar_ = ep_;
        ep_ = c.high;
        af_ = af_start_;
      } else {
        sar_ = bound;
        if (c.low < ep_) {
          ep_ = c.low;
          af_ = min_keep(af_ + af_step_, af_max_);
        }
      }
    }
    // The range is recorded only after the branches because the bounds above need the previous
    // candle's high and low.
    hp_ = c.high;
    lp_ = c.low;
    return sar_;
  }
  std::size_t warmup_period() const { return 2; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io.same(af_start_);
    io.same(af_step_);
    io.same(af_max_);
    io(started_, long_, sar_, ep_, af_, hp_, lp_);
  }

 private:
  Psar(double start, double step, double max) : af_start_(start), af_step_(step), af_max_(max) {}
  double af_start_, af_step_, af_max_;
  bool started_ = false;
  bool long_ = true;
  double sar_ = 0.0, ep_ = 0.0, af_ = 0.0;
  double hp_ = 0.0, lp_ = 0.0;
};

// Extended parabolic SAR: separate acceleration for each side, a chosen start, an offset applied
// on every reversal, and the direction carried by the sign of the output (negative while short).
class SarExt {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<SarExt, IndicatorError> create(double start, double offset, double init_long,
                                               double af_long, double max_long, double init_short,
                                               double af_short, double max_short) {
    if (auto s = check_side(init_long, af_long, max_long); !s) return s.error();
    if (auto s = check_side(init_short, af_short, max_short); !s) return s.error();
    return SarExt(start, offset, {init_long, af_long, max_long}, {init_short, af_short, max_short});
  }
  std::optional<double> push(const Candle& c) {
    if (!started_) {
      started_ = true;
      // A negative start opens short with the stop at its absolute value, a positive one opens
      // long at that level, and zero opens long at the candle's low. The extreme and the initial
      // factor follow the chosen side.
      if (start_ < 0.0) {
        long_ = false;
        sar_ = std::fabs(start_);
      } else {
        long_ = true;
        sar_ = start_ > 0.0 ? start_ : c.low;
      }
      ep_ = long_ ? c.high : c.low;
      af_ = long_ ? long_af_.init : short_af_.init;
      hp_ = c.high;
      lp_ = c.low;
      return std::nullopt;
    }
    const double candidate = sar_ + af_ * (ep_ - sar_);
    double out;
    if (!long_) {
      const double bound = max_keep(candidate, hp_);
      if (c.high >= bound) {
        long_ = true;
        // When a short reverses to long, the new stop sits below the short's extreme low by offset
        // times its size. For example, ep 50 and offset 0.01 give 49.5.
        sar_ = ep_ - std::fabs(ep_) * offset_;
        ep_ = c.high;
        af_ = long_af_.init;
        out = sar_;
      } else {
        if (c.low < ep_) {
          ep_ = c.low;
          af_ = min_keep(af_ + short_af_.step, short_af_.max);
        }
        sar_ = bound;
        out = -sar_;
      }
    } else {
      const double bound = min_keep(candidate, lp_);
      if (c.low <= bound) {
        long_ = false;
        sar_ = ep_ + std::fabs(ep_) * offset_;
        ep_ = c.low;
        af_ = short_af_.init;
        out = -sar_;
      } else {
        if (c.high > ep_) {
          ep_ = c.high;
          af_ = min_keep(af_ + long_af_.step, long_af_.max);
        }
        sar_ = bound;
        out = sar_;
      }
    }
    hp_ = c.high;
    lp_ = c.low;
    return out;
  }
  std::size_t warmup_period() const { return 2; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io.same(start_);
    io.same(offset_);
    io(long_af_, short_af_, started_, long_, sar_, ep_, af_, hp_, lp_);
  }

 private:
  struct Side {
    double init, step, max;
    template <class Io>
    void state_io(Io& io) {
      io.same(init);
      io.same(step);
      io.same(max);
    }
  };
  // The step and the maximum must be positive (with the initial factor finite), then the
  // initial factor must not exceed the maximum.
  static Status<IndicatorError> check_side(double init, double step, double max) {
    // Only the acceleration values of one side are checked here. start and offset reach the
    // constructor unchecked.
    if (!std::isfinite(step) || !std::isfinite(max) || !std::isfinite(init) || !(step > 0.0) ||
        !(max > 0.0))
      return IndicatorError::zero_multiplier();
    if (init > max) return IndicatorError::invalid_period("acceleration init must be <= max");
    return Ok{};
  }
  SarExt(double start, double offset, Side l, Side s)
      : start_(start), offset_(offset), long_af_(l), short_af_(s) {}
  double start_, offset_;
  Side long_af_, short_af_;
  bool started_ = false;
  bool long_ = true;
  double sar_ = 0.0, ep_ = 0.0, af_ = 0.0;
  double hp_ = 0.0, lp_ = 0.0;
};

}  // namespace

void register_trailing_stops_sar(FamilyTable& t) {
  t.add<Psar>("Psar", {0.02, 0.02, 0.2});
  // The defaults are start 0, which means long from the first low, and offset 0, which means a
  // reversal stop sits exactly on the extreme.
  t.add<SarExt>("SarExt", {0, 0, 0.02, 0.02, 0.2, 0.02, 0.02, 0.2});
}

}  // namespace ostrel
