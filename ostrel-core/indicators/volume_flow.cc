// Money-flow ratios and oscillators (Chaikin money flow and oscillator, Klinger, money flow
// index, Twiggs, force, ease of movement, time-segmented volume, volume oscillators, demand
// index) and relative volume (better volume, candle volume, equivolume).
//
// Windows that the definitions keep as plain running sums are re-summed exactly every window
// length of pushes: subtracting an evicted spike leaves a rounding residue that would otherwise
// stay in the sum forever.
//
// Shared rule: a contribution that is not finite (a product that overflows) stays out of every
// window and average and the step yields no value, while the previous-candle values still move
// on to this candle.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/volume_common.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/rsi_core.h"
#include "ostrel-core/numeric/wilder_incremental.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using numeric::EmaCore;
using numeric::RollingMean;
using numeric::WindowSum;
using volume::clv;
using volume::finite_or_none;
using volume::typical_price;

// Two lengths: zero first, then fast < slow with the member's message, then the maximum of each.
Status<IndicatorError> check_fast_slow(std::size_t fast, std::size_t slow, const char* message) {
  if (auto s = check_nonzero({fast, slow}); !s) return s;
  // Equal lengths are refused as well, not only a fast length longer than the slow one.
  if (fast >= slow) return IndicatorError::invalid_period(message);
  return check_max({fast, slow});
}

// ---------------------------------------------------------------- money flow

class ChaikinMoneyFlow {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<ChaikinMoneyFlow, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return ChaikinMoneyFlow(n);
  }
  std::optional<double> push(const Candle& c) {
    // A non-finite money flow is refused before either window is pushed. An infinite or NaN volume
    // always gives a non-finite product here, so v_ only ever receives finite volumes, and the two
    // windows stay aligned.
    const double mf = clv(c) * c.volume;
    if (!std::isfinite(mf)) return std::nullopt;
    mf_.push(mf);
    v_.push(c.volume);
    if (!v_.full()) return std::nullopt;
    // Zero total volume gives 0 rather than a division.
    if (v_.sum() == 0.0) return 0.0;
    // For example, a money-flow sum of 300 over a volume sum of 1000 gives 0.3.
    return finite_or_none(mf_.sum() / v_.sum());
  }
  std::size_t warmup_period() const { return v_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(mf_, v_);
  }

 private:
  explicit ChaikinMoneyFlow(std::size_t n)
      : mf_(numeric::WindowSum::each_window(n)), v_(numeric::WindowSum::each_window(n)) {}
  WindowSum mf_, v_;
};

// Fast EMA minus slow EMA of a series, once the slow one has a value (both seeded by a simple
// average). Both averages take every value, so neither can run ahead of the other.
class EmaSpread {
 public:
  EmaSpread(std::size_t fast, std::size_t slow) : fast_(fast), slow_(slow) {}
  // A non-finite input changes neither average.
  std::optional<double> push(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    // Working copies let both averages advance together or not at all.
    EmaCore f = fast_, s = slow_;
    const std::optional<double> fv = f.push(x), sv = s.push(x);
    // A seeded average that would become non-finite discards both copies.
    if ((fv && !std::isfinite(*fv)) || (sv && !std::isfinite(*sv))) return std::nullopt;
    // The copies are committed even while an average is unseeded, so the seeding of both keeps
    // progressing.
    fast_ = f;
    slow_ = s;
    if (!fv || !sv) return std::nullopt;
    return finite_or_none(*fv - *sv);
  }
  std::size_t slow_period() const { return slow_.period(); }
  // Both averages have a value (the fast one seeds first).
  bool ready() const { return slow_.ready(); }
  // These give mutable access so that ChaikinOscillator's block path can read coefficients and
  // write back values.
  EmaCore& fast() { return fast_; }
  EmaCore& slow() { return slow_; }

  template <class Io>
  void state_io(Io& io) {
    io(fast_, slow_);
  }

 private:
  EmaCore fast_, slow_;
};

class ChaikinOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<ChaikinOscillator, IndicatorError> create(std::size_t fast, std::size_t slow) {
    if (auto s = check_fast_slow(fast, slow, "Chaikin Oscillator needs fast < slow"); !s)
      return s.error();
    return ChaikinOscillator(fast, slow);
  }
  std::optional<double> push(const Candle& c) {
    // A line that would become non-finite is refused by AdLine and never reaches the averages.
    const std::optional<double> line = line_.push(c);
    if (!line) return std::nullopt;
    return spread_.push(*line);
  }
  // Once both averages are seeded, the line and the two averages stay in registers, and the
  // line's contributions are formed two at a time ahead of their chain. Refusals (a refused
  // step, a line or an average that would not be finite) are rare, so they branch rather than
  // lengthen the chain with selects.
  [[gnu::always_inline]] void push_block(const CandleColumns& c, const std::uint8_t* ok,
                                         std::size_t n, double* out) {
    // j is the first step left for the register paths; j == n means the block ended before both
    // averages were seeded.
    const std::size_t j = numeric::warm_up_block(
        *this, c, ok, n, out, [](const ChaikinOscillator& m) { return m.spread_.ready(); });
    if (j == n) return;
    EmaCore& fast = spread_.fast();
    EmaCore& slow = spread_.slow();
    const double af = fast.alpha(), bf = fast.one_minus_alpha();
    const double as = slow.alpha(), bs = slow.one_minus_alpha();
    // The line and both averages are read once here and written back with resume after the loop.
    double line = line_.line(), f = fast.value(), s = slow.value();
    const std::uint8_t* const okj = ok + j;
    double* const outj = out + j;
    // A contribution is at most the candle's volume (|clv| <= 1) and the averages are weighted
    // means of the line: where the block's volumes keep the line safely finite, nothing can be
    // refused and the chain runs without a test a step.
    const double reach =
        std::fabs(line) + 2.0 * static_cast<double>(n - j) * numeric::largest(c.volume + j, n - j);
    // Every remaining step must be accepted, and both the line's reach and the current averages
    // must be within the bound, before the untested path is taken.
    if (numeric::all_accepted(okj, n - j) && reach <= numeric::kNoOverflowBound &&
        std::max(std::fabs(f), std::fabs(s)) <= numeric::kNoOverflowBound) {
      volume::AdLine::feed_contributions(
          c.from(j), n - j, [&](std::size_t i, double add) __attribute__((always_inline)) {
            line = line + add;
            f = EmaCore::advance(af, bf, f, line);
            s = EmaCore::advance(as, bs, s, line);
            outj[i] = f - s;
          });
      line_.resume(line);
      fast.resume(f);
      slow.resume(s);
      return;
    }
    // This path is the same per-step logic as push: a refused step writes NaN and leaves the line
    // and the averages as they were.
    volume::AdLine::feed_contributions(
        c.from(j), n - j, [&](std::size_t i, double add) __attribute__((always_inline)) {
          const double next = line + add;
          if (!okj[i] || !std::isfinite(next)) [[unlikely]] {
            outj[i] = numeric::kBlockNaN;
            return;
          }
          line = next;
          const double fv = EmaCore::advance(af, bf, f, line);
          const double sv = EmaCore::advance(as, bs, s, line);
          // As in push, the line keeps this contribution even when the averages refuse it.
          if (!std::isfinite(fv) || !std::isfinite(sv)) [[unlikely]] {
            outj[i] = numeric::kBlockNaN;
            return;
          }
          f = fv;
          s = sv;
          const double d = fv - sv;
          outj[i] = std::isfinite(d) ? d : numeric::kBlockNaN;
        });
    line_.resume(line);
    fast.resume(f);
    slow.resume(s);
  }
  // The line has a value from the first candle, so only the slow average's seeding sets the
  // warm-up.
  std::size_t warmup_period() const { return spread_.slow_period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(line_, spread_);
  }

 private:
  ChaikinOscillator(std::size_t fast, std::size_t slow) : spread_(fast, slow) {}
  volume::AdLine line_;
  EmaSpread spread_;
};

// Klinger volume oscillator on the measure x = H + L + C, used both for the trend and as the
// daily measurement.
class Kvo {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Kvo, IndicatorError> create(std::size_t fast, std::size_t slow) {
    if (auto s = check_fast_slow(fast, slow, "KVO needs fast < slow"); !s) return s.error();
    return Kvo(fast, slow);
  }
  std::optional<double> push(const Candle& c) {
    // x is the sum of high, low and close, not divided by 3.
    const double x = c.high + c.low + c.close;
    if (!std::isfinite(x)) return std::nullopt;
    const bool has_prev = has_prev_;
    const double xprev = prev_x_;
    has_prev_ = true;
    prev_x_ = x;
    // prev_x_ moves on before any later refusal, so the first finite candle only primes and a
    // refused candle still becomes the previous one.
    if (!has_prev) return std::nullopt;
    double t = trend_;
    // Equal x keeps the previous trend. On the very first pair, trend_ is still 0.0, so equal x
    // gives t = 0 and a zero volume force.
    if (x > xprev) t = 1.0;
    if (x < xprev) t = -1.0;
    // "A previous trend exists" once an earlier candle has formed a trend and a cumulative
    // measure; on the first change of x there is no previous measure to extend.
    const double base = (has_trend_ && t == trend_) ? cm_ : xprev;
    // The cumulative measure extends the previous one while the trend holds, and otherwise
    // restarts from the previous x.
    const double cm = base + x;
    // For example, with xprev = 29, x = 30, a new trend t = 1 and V = 1000: cm = 59, and 1000 *
    // |2(30/59 - 1)| * 100 is about 98305.
    const double vf = cm == 0.0 ? 0.0 : t * c.volume * std::fabs(2.0 * (x / cm - 1.0)) * 100.0;
    // On refusal, trend_, has_trend_ and cm_ keep their earlier values, while prev_x_ has already
    // moved on.
    if (!std::isfinite(cm) || !std::isfinite(vf)) return std::nullopt;
    trend_ = t;
    has_trend_ = true;
    cm_ = cm;
    return spread_.push(vf);
  }
  // The first candle only primes prev_x_, so the count is one more than the slow seeding.
  std::size_t warmup_period() const { return spread_.slow_period() + 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(has_prev_, prev_x_, has_trend_, trend_, cm_, spread_);
  }

 private:
  Kvo(std::size_t fast, std::size_t slow) : spread_(fast, slow) {}
  bool has_prev_ = false;
  double prev_x_ = 0.0;
  bool has_trend_ = false;
  double trend_ = 0.0;
  double cm_ = 0.0;
  EmaSpread spread_;
};

class Mfi {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Mfi, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Mfi(n);
  }
  std::optional<double> push(const Candle& c) {
    const double tp = typical_price(c);
    // A non-finite typical price is ignored completely, and prev_tp_ does not move.
    if (!std::isfinite(tp)) return std::nullopt;
    const bool has_prev = has_prev_;
    const double prev = prev_tp_;
    has_prev_ = true;
    prev_tp_ = tp;
    if (!has_prev) return std::nullopt;
    const double raw = tp * c.volume;
    if (!std::isfinite(raw)) return std::nullopt;
    // The raw flow goes to the positive or the negative window, and the other gets 0; an unchanged
    // typical price puts 0 in both. Both windows are pushed every accepted step, so testing pos_
    // is enough.
    pos_.push(tp > prev ? raw : 0.0);
    neg_.push(tp < prev ? raw : 0.0);
    if (!pos_.full()) return std::nullopt;
    const double pos = pos_.sum(), neg = neg_.sum();
    // For example, pos 600 and neg 200 give 100 - 100 / (1 + 3) = 75.
    if (neg != 0.0) return finite_or_none(100.0 - 100.0 / (1.0 + pos / neg));
    // With no negative flow, the result is 100 if there was any positive flow and 50 otherwise.
    return pos > 0.0 ? 100.0 : 50.0;
  }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    // The block is handled step by step through push.
    numeric::push_each(*this, c, ok, n, out);
  }
  std::size_t warmup_period() const { return pos_.period() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(has_prev_, prev_tp_, pos_, neg_);
  }

 private:
  explicit Mfi(std::size_t n)
      : pos_(numeric::WindowSum::each_window(n)), neg_(numeric::WindowSum::each_window(n)) {}
  bool has_prev_ = false;
  double prev_tp_ = 0.0;
  WindowSum pos_, neg_;
};

class TwiggsMoneyFlow {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<TwiggsMoneyFlow, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return TwiggsMoneyFlow(n);
  }
  std::optional<double> push(const Candle& c) {
    const std::optional<double> prev = prev_close_;
    prev_close_ = c.close;
    if (!prev) return std::nullopt;
    const double th = volume::max_keep(c.high, *prev);
    const double tl = volume::min_keep(c.low, *prev);
    const double range = th - tl;
    // A zero range gives 0. For example, with TH = 11, TL = 9, C = 10.5 and V = 100: 100 * (21 -
    // 20) / 2 = 50.
    const double ad = range > 0.0 ? c.volume * (2.0 * c.close - th - tl) / range : 0.0;
    // The two averages move together or not at all.
    numeric::WilderIncremental a = ad_, v = vol_;
    // If a refuses, v is never pushed; either way the copies are discarded, and the averages keep
    // their state.
    if (!a.push(ad) || !v.push(c.volume)) return std::nullopt;
    ad_ = a;
    vol_ = v;
    if (!vol_.ready()) return std::nullopt;
    // A zero average volume gives 0 rather than a division.
    if (vol_.value() == 0.0) return 0.0;
    return finite_or_none(ad_.value() / vol_.value());
  }
  // The first candle only supplies prev_close_.
  std::size_t warmup_period() const { return vol_.period() + 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_close_, ad_, vol_);
  }

 private:
  explicit TwiggsMoneyFlow(std::size_t n) : ad_(n), vol_(n) {}
  std::optional<double> prev_close_;
  numeric::WilderIncremental ad_, vol_;
};

// A candle quantity against the previous close fed to an EMA seeded by a simple average; the
// first candle only stores its close.
template <class Derived>
class PrevCloseEma {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  // Derived is constructed directly, so each derived class only needs a constructor and a static
  // value.
  static Result<Derived, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Derived(n);
  }
  std::optional<double> push(const Candle& c) {
    const std::optional<double> prev = prev_close_;
    // prev_close_ moves on before anything else, so every candle becomes the previous close for
    // the next one.
    prev_close_ = c.close;
    if (!prev) return std::nullopt;
    return ema_.push(Derived::value(c, *prev));
  }
  std::size_t warmup_period() const { return ema_.period() + 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_close_, ema_);
  }

 protected:
  explicit PrevCloseEma(std::size_t n) : ema_(n) {}

 private:
  std::optional<double> prev_close_;
  EmaCore ema_;
};

class ForceIndex : public PrevCloseEma<ForceIndex> {
 public:
  explicit ForceIndex(std::size_t n) : PrevCloseEma(n) {}
  // Volume times the change in close.
  static double value(const Candle& c, double cp) { return c.volume * (c.close - cp); }
};

class DemandIndex : public PrevCloseEma<DemandIndex> {
 public:
  explicit DemandIndex(std::size_t n) : PrevCloseEma(n) {}
  static double value(const Candle& c, double cp) {
    // A zero previous close gives 0 rather than a division.
    if (cp == 0.0) return 0.0;
    // For example, with Cp = 100, C = 102, H = 103, L = 99 and V = 1000: 0.02 * 1000 * 1.04 =
    // 20.8.
    return ((c.close - cp) / cp) * c.volume * (1.0 + (c.high - c.low) / cp);
  }
};

class EaseOfMovement {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<EaseOfMovement, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return EaseOfMovement(n);
  }
  std::optional<double> push(const Candle& c) {
    const double mid = numeric::midpoint(c.high, c.low);
    const std::optional<double> prev = prev_mid_;
    // prev_mid_ moves on even when the value computed below is refused.
    prev_mid_ = mid;
    if (!prev) return std::nullopt;
    const double emv =
        c.volume == 0.0 ? 0.0 : (mid - *prev) * (c.high - c.low) * 100000000.0 / c.volume;
    if (!std::isfinite(emv)) return std::nullopt;
    sum_.push(emv);
    if (!sum_.full()) return std::nullopt;
    // The output is the mean of the last n values, not their sum.
    return finite_or_none(sum_.sum() / static_cast<double>(sum_.period()));
  }
  std::size_t warmup_period() const { return sum_.period() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(prev_mid_, sum_);
  }

 private:
  explicit EaseOfMovement(std::size_t n) : sum_(numeric::WindowSum::each_window(n)) {}
  std::optional<double> prev_mid_;
  WindowSum sum_;
};

class Tsv {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Tsv, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Tsv(n);
  }
  std::optional<double> push(const Candle& c) {
    const std::optional<double> prev = prev_close_;
    prev_close_ = c.close;
    if (!prev) return std::nullopt;
    const double x = c.volume * (c.close - *prev);
    if (!std::isfinite(x)) return std::nullopt;
    sum_.push(x);
    if (!sum_.full()) return std::nullopt;
    // The output is the window sum itself, not a mean.
    return finite_or_none(sum_.sum());
  }
  std::size_t warmup_period() const { return sum_.period() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(prev_close_, sum_);
  }

 private:
  explicit Tsv(std::size_t n) : sum_(numeric::WindowSum::each_window(n)) {}
  std::optional<double> prev_close_;
  WindowSum sum_;
};

class VolumeOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<VolumeOscillator, IndicatorError> create(std::size_t fast, std::size_t slow) {
    if (auto s = check_fast_slow(fast, slow, "VolumeOscillator needs fast < slow"); !s)
      return s.error();
    // Each RollingMean can refuse its own length, and that error is passed on unchanged.
    auto f = RollingMean::create(fast);
    if (!f) return f.error();
    auto sl = RollingMean::create(slow);
    if (!sl) return sl.error();
    return VolumeOscillator(std::move(f).value(), std::move(sl).value());
  }
  std::optional<double> push(const Candle& c) {
    // Both means are pushed on every candle, before either result is tested, so they stay in step.
    const std::optional<double> f = fast_.push(c.volume), s = slow_.push(c.volume);
    if (!f || !s) return std::nullopt;
    if (*s == 0.0) return 0.0;
    // For example, a fast mean of 120 against a slow mean of 100 gives 20.
    return finite_or_none((*f - *s) * 100.0 / *s);
  }
  std::size_t warmup_period() const { return slow_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(fast_, slow_);
  }

 private:
  VolumeOscillator(RollingMean f, RollingMean s) : fast_(std::move(f)), slow_(std::move(s)) {}
  RollingMean fast_, slow_;
};

class Vzo {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<Vzo, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Vzo(n);
  }
  std::optional<double> push(const Candle& c) {
    const std::optional<double> prev = prev_close_;
    prev_close_ = c.close;
    if (!prev) return std::nullopt;
    double r = 0.0;
    // An unchanged close feeds 0 to the signed average, while its volume still enters the total.
    if (c.close > *prev) r = c.volume;
    if (c.close < *prev) r = -c.volume;
    // Both averages take every candle after the first, so neither runs ahead of the other.
    const std::optional<double> er = signed_.push(r), ev = total_.push(c.volume);
    if (!er || !ev) return std::nullopt;
    if (*ev == 0.0) return 0.0;
    // For example, a signed average of 30 over a total average of 100 gives 30.
    return finite_or_none(100.0 * *er / *ev);
  }
  std::size_t warmup_period() const { return total_.period() + 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_close_, signed_, total_);
  }

 private:
  explicit Vzo(std::size_t n) : signed_(n), total_(n) {}
  std::optional<double> prev_close_;
  EmaCore signed_, total_;
};

// Wilder relative strength of the volume's changes.
class VolumeRsi {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<VolumeRsi, IndicatorError> create(std::size_t n) {
    auto core = numeric::RsiCore::create(n);
    if (!core) return core.error();
    return VolumeRsi(std::move(core).value());
  }
  // The volume series is fed to the RSI as the price would be, and a non-finite result is dropped.
  std::optional<double> push(const Candle& c) { return finite_or_none_opt(rsi_.push(c.volume)); }
  std::size_t warmup_period() const { return rsi_.warmup_period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(rsi_);
  }

 private:
  static std::optional<double> finite_or_none_opt(std::optional<double> v) {
    if (!v) return std::nullopt;
    return finite_or_none(*v);
  }
  explicit VolumeRsi(numeric::RsiCore core) : rsi_(std::move(core)) {}
  numeric::RsiCore rsi_;
};

// ---------------------------------------------------------------- relative volume

class BetterVolume {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<BetterVolume, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return BetterVolume(n);
  }
  std::optional<double> push(const Candle& c) {
    const double range = c.high - c.low;
    if (!std::isfinite(range)) return std::nullopt;
    v_.push(c.volume);
    // The current candle enters both windows before the averages are read, so it is part of its
    // own baseline.
    r_.push(range);
    if (!v_.full()) return std::nullopt;
    const double n = static_cast<double>(v_.period());
    const double avg_v = v_.sum() / n, avg_r = r_.sum() / n;
    // For example, with V = 200 against an average of 100 and a range of 1 against an average of
    // 2, the result is 2 - 0.5 = 1.5.
    const double rel_v = avg_v > 0.0 ? c.volume / avg_v : 0.0;
    const double rel_r = avg_r > 0.0 ? range / avg_r : 0.0;
    return finite_or_none(rel_v - rel_r);
  }
  std::size_t warmup_period() const { return v_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(v_, r_);
  }

 private:
  explicit BetterVolume(std::size_t n)
      : v_(numeric::WindowSum::each_window(n)), r_(numeric::WindowSum::each_window(n)) {}
  WindowSum v_, r_;
};

// A candle measure with the volume relative to its simple average: main value and first extra
// the measure, second extra V / SMA(V) (0 when the average is not positive).
template <class Measure>
class VolumeScaledCandle {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr auto kExtraNames = Measure::kExtraNames;
  static Result<VolumeScaledCandle, IndicatorError> create(std::size_t n) {
    auto m = RollingMean::create(n);
    if (!m) return m.error();
    return VolumeScaledCandle(std::move(m).value());
  }
  std::optional<double> push(const Candle& c) {
    // The volume mean is advanced before the measure is checked.
    const std::optional<double> avg = sma_.push(c.volume);
    if (!avg) return std::nullopt;
    const double measure = Measure::of(c);
    // For example, V = 150 against an average of 100 gives a width of 1.5.
    const double width = *avg > 0.0 ? c.volume / *avg : 0.0;
    if (!std::isfinite(measure) || !std::isfinite(width)) return std::nullopt;
    // extras_ is replaced only on steps that give a value.
    extras_ = {measure, width};
    return measure;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return sma_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(sma_, extras_);
  }

 private:
  explicit VolumeScaledCandle(RollingMean m) : sma_(std::move(m)) {}
  RollingMean sma_;
  std::array<double, 2> extras_{};
};

struct BodyMeasure {
  static constexpr std::array<std::string_view, 2> kExtraNames{"body", "width"};
  // This is signed: negative on a falling candle.
  static double of(const Candle& c) { return c.close - c.open; }
};
struct HeightMeasure {
  static constexpr std::array<std::string_view, 2> kExtraNames{"height", "width"};
  static double of(const Candle& c) { return c.high - c.low; }
};
using CandleVolume = VolumeScaledCandle<BodyMeasure>;
using Equivolume = VolumeScaledCandle<HeightMeasure>;

}  // namespace

// Each family is registered with default arguments in the order its create takes them.
void register_volume_flow(FamilyTable& t) {
  t.add<ChaikinMoneyFlow>("ChaikinMoneyFlow", {20});
  t.add<ChaikinOscillator>("ChaikinOscillator", {3, 10});
  t.add<Kvo>("Kvo", {34, 55});
  t.add<Mfi>("Mfi", {14});
  t.add<TwiggsMoneyFlow>("TwiggsMoneyFlow", {21});
  t.add<ForceIndex>("ForceIndex", {13});
  t.add<EaseOfMovement>("EaseOfMovement", {14});
  t.add<Tsv>("Tsv", {13});
  t.add<VolumeOscillator>("VolumeOscillator", {5, 10});
  t.add<Vzo>("Vzo", {14});
  t.add<VolumeRsi>("VolumeRsi", {14});
  t.add<DemandIndex>("DemandIndex", {10});
  t.add<BetterVolume>("BetterVolume", {20});
  t.add<CandleVolume>("CandleVolume", {20});
  t.add<Equivolume>("Equivolume", {20});
}

}  // namespace ostrel
