// Momentum oscillators built from moving-average cores: the MACD family, the price oscillators
// and the smoothed-momentum members.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/momentum_common.h"
#include "ostrel-core/numeric/cmo_core.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/macd_core.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/rsi_core.h"
#include "ostrel-core/numeric/vwma_core.h"
#include "ostrel-core/numeric/zlema_core.h"

namespace ostrel {
namespace {

using momentum::clamp;
using numeric::BlockOnCopy;
using numeric::CmoCore;
using numeric::EmaCore;
using numeric::Ring;
using numeric::RollingMean;
using numeric::RsiCore;
using numeric::VwmaCore;
using numeric::ZlemaCore;

// Smoothed RSI with a trailing band that follows it at a multiple of its own average movement.
class Qqe : public BlockOnCopy<Qqe> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 2> kExtraNames{"rsi_ma", "trailing_line"};
  // Checks run in a fixed order and the first failure is returned: both lengths nonzero, then the
  // factor finite and above zero (NaN fails the !(k > 0) test), then b within the maximum, then a
  // small enough for 2a - 1; a gets no separate check_max because that last bound is tighter.
  [[nodiscard]] static Result<Qqe, IndicatorError> create(std::size_t a, std::size_t b, double k) {
    if (auto s = check_nonzero({a, b}); !s) return s.error();
    if (!std::isfinite(k) || !(k > 0))
      return IndicatorError::invalid_period("QQE factor must be a finite positive value");
    if (auto s = check_max({b}); !s) return s.error();
    // 2a - 1 must stay a valid length; testing a first keeps the doubling from wrapping around.
    if (a > (MAX_PERIOD + 1) / 2) return IndicatorError::period_too_large();
    return Qqe(a, b, k);
  }

  // Each close goes through the RSI, then an exponential average of the RSI. The absolute step of
  // that average goes through two averages of length 2a - 1, and the result times k sets the band
  // half-width around the average. The return value is the smoothed RSI; the trailing band is
  // exposed only through the extras.
  std::optional<double> push(double close) {
    const auto r = rsi_.push(close);
    if (!r) return std::nullopt;
    const auto ma = rsi_ma_.push(*r);
    if (!ma) return std::nullopt;
    // The first smoothed value has no predecessor to measure a step from, so it is stored as the
    // reference and nothing is emitted.
    if (!has_prev_ma_) {
      prev_ma_ = *ma;
      has_prev_ma_ = true;
      return std::nullopt;
    }
    // The band rules below compare against the average before this step, so keep it.
    const double prev = prev_ma_;
    const double d = *ma - prev;
    prev_ma_ = *ma;
    // prev_ma_ was already moved forward, so a non-finite step drops only this output; the next
    // step is measured from the new value.
    if (!std::isfinite(d)) return std::nullopt;
    const auto atr = atr_.push(std::fabs(d));
    // A non-finite band average is not passed on to dar_, which keeps the second stage from taking
    // it in.
    if (!atr || !std::isfinite(*atr)) return std::nullopt;
    const auto smoothed = dar_.push(*atr);
    if (!smoothed) return std::nullopt;
    const double dar = *smoothed * k_;
    const double new_long = *ma - dar;
    const double new_short = *ma + dar;
    // On the first full step there are no earlier lines to ratchet against, so both are seeded
    // from the fresh band and the direction starts upward.
    if (!started_) {
      long_ = new_long;
      short_ = new_short;
      up_ = true;
      started_ = true;
    } else {
      const double pl = long_, ps = short_;
      // A line only ratchets while it stays on its side of both the current and previous average;
      // otherwise it resets to the fresh band. Example: pl = 40, prev = 48, ma = 50, new_long = 38
      // keeps 40; new_long = 45 gives 45.
      long_ = (pl < *ma && pl < prev) ? std::max(pl, new_long) : new_long;
      short_ = (ps > *ma && ps > prev) ? std::min(ps, new_short) : new_short;
      // The crossing tests use the lines from before this step: the average moving from at or
      // below the old short line to above it turns the direction up, and moving from at or above
      // the old long line to below it turns it down. Otherwise the direction is kept.
      if (prev <= ps && ps < *ma) {
        up_ = true;
      } else if (prev >= pl && pl > *ma) {
        up_ = false;
      }
    }
    // The second extra is whichever line sits on the side of the current direction: the long line
    // below the average when up, the short line above it when down.
    extras_ = {*ma, up_ ? long_ : short_};
    return *ma;
  }

  // Closed form of the chained stages' lags, 5a + b - 3; the defaults a = 14, b = 5 give 70 + 5 -
  // 3 = 72.
  std::size_t warmup_period() const { return 5 * rsi_.period() + rsi_ma_.period() - 3; }
  Memory memory() const { return Memory::unbounded(); }
  std::span<const double> extras() const { return extras_; }

  template <class Io>
  void state_io(Io& io) {
    io(rsi_, rsi_ma_, atr_, dar_);
    io.same(k_);
    io(prev_ma_, has_prev_ma_, started_, long_, short_, up_, extras_);
  }

 private:
  // RsiCore::create is dereferenced unchecked, so this constructor relies on create having already
  // vetted a. Both band averages use the doubled length 2a - 1.
  Qqe(std::size_t a, std::size_t b, double k)
      : rsi_(*RsiCore::create(a)), rsi_ma_(b), atr_(2 * a - 1), dar_(2 * a - 1), k_(k) {}
  RsiCore rsi_;
  EmaCore rsi_ma_;
  EmaCore atr_, dar_;
  double k_;
  // prev_ma_ is meaningful only once has_prev_ma_ is set, and long_ and short_ only once started_
  // is set.
  double prev_ma_ = 0;
  bool has_prev_ma_ = false;
  bool started_ = false;
  double long_ = 0, short_ = 0;
  bool up_ = true;
  std::array<double, 2> extras_{};
};

// Passes every call straight to a CmoCore. Unlike the classes that derive BlockOnCopy, it exposes
// a push_block of its own that hands the whole block to the core.
class Cmo {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  // Validation is left entirely to CmoCore::create, and its error is returned as is.
  [[nodiscard]] static Result<Cmo, IndicatorError> create(std::size_t n) {
    auto core = CmoCore::create(n);
    if (!core) return core.error();
    return Cmo(std::move(*core));
  }
  std::optional<double> push(double close) { return core_.push(close); }
  void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out) {
    core_.push_block(close, ok, n, out);
  }
  std::size_t warmup_period() const { return core_.warmup_period(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit Cmo(CmoCore core) : core_(std::move(core)) {}
  CmoCore core_;
};

// Zero, fast-not-below-slow, then maximum checks shared by the three-line MACD variants.
Status<IndicatorError> check_macd(std::size_t a, std::size_t b, std::size_t c, const char* order) {
  if (auto s = check_nonzero({a, b, c}); !s) return s.error();
  // Equal lengths are rejected as well: with a == b both averages see the same input, so the line
  // would be zero on every step.
  if (a >= b) return IndicatorError::invalid_period(order);
  if (auto s = check_max({a, b, c}); !s) return s.error();
  return Ok{};
}

// This message is shared by the plain MACD and the volume-weighted MACD.
constexpr const char* kMacdOrder = "fast period must be strictly less than slow period";

// Signal average of the line and the three outputs once the signal exists.
template <class Signal>
class MacdTail {
 public:
  explicit MacdTail(std::size_t c) : signal_(c) {}
  // Nothing is returned until the signal average produces a value. The histogram is the line minus
  // the signal, so 1.5 against a signal of 1.0 yields {1.5, 1.0, 0.5}.
  std::optional<std::array<double, 3>> push(double macd) {
    const auto sig = signal_.push(macd);
    if (!sig) return std::nullopt;
    return std::array<double, 3>{macd, *sig, macd - *sig};
  }

  template <class Io>
  void state_io(Io& io) {
    io(signal_);
  }

 private:
  Signal signal_;
};

// Lines returns the MACD line and exposes all three lines as extras; Histogram returns only the
// histogram.
enum class MacdOut { Lines, Histogram };

struct MacdLineNames {
  static constexpr std::array<std::string_view, 3> kExtraNames{"macd", "signal", "histogram"};
};
struct NoExtraNames {};

// Difference of a fast and a slow exponential average, with its own signal average. The
// histogram form outputs only the last line and has no extras.
template <MacdOut O>
class MacdIndicator : public std::conditional_t<O == MacdOut::Lines, MacdLineNames, NoExtraNames>,
                      public BlockOnCopy<MacdIndicator<O>> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<MacdIndicator, IndicatorError> create(std::size_t a, std::size_t b,
                                                                    std::size_t c) {
    if (auto s = check_macd(a, b, c, kMacdOrder); !s) return s.error();
    return MacdIndicator(a, b, c);
  }

  std::optional<double> push(double close) {
    // The core yields all three lines together, or nothing until its signal exists. Index 0 is the
    // MACD line and index 2 the histogram.
    const auto lines = lines_.push(close);
    if (!lines) return std::nullopt;
    // Only the Lines form copies the lines into extras_ on each output.
    if constexpr (O == MacdOut::Lines) {
      extras_ = *lines;
      return (*lines)[0];
    } else {
      return (*lines)[2];
    }
  }

  std::size_t warmup_period() const { return lines_.warmup_period(); }
  Memory memory() const { return Memory::unbounded(); }
  std::span<const double> extras() const
    requires(O == MacdOut::Lines)
  {
    return extras_;
  }

  template <class Io>
  void state_io(Io& io) {
    io(lines_, extras_);
  }

 private:
  MacdIndicator(std::size_t a, std::size_t b, std::size_t c) : lines_(a, b, c) {}
  numeric::MacdCore lines_;
  std::array<double, 3> extras_{};
};

// MACD with the fast and slow lengths fixed at the conventional 12 and 26.
class MacdFix : public MacdIndicator<MacdOut::Lines> {
 public:
  // The fast and slow lengths are fixed at 12 and 26, so in practice only the signal length can
  // fail validation; a signal of 0 is rejected by check_macd.
  [[nodiscard]] static Result<MacdFix, IndicatorError> create(std::size_t signal) {
    auto m = MacdIndicator::create(12, 26, signal);
    if (!m) return std::move(m).error();
    return MacdFix(std::move(m).value());
  }

 private:
  // Takes over an already validated MacdIndicator, so MacdFix adds no state of its own.
  explicit MacdFix(MacdIndicator&& m) : MacdIndicator(std::move(m)) {}
};

// MACD over zero-lag averages for all three lines.
class ZeroLagMacd {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 3> kExtraNames{"macd", "signal", "histogram"};
  [[nodiscard]] static Result<ZeroLagMacd, IndicatorError> create(std::size_t a, std::size_t b,
                                                                  std::size_t c) {
    if (auto s = check_macd(a, b, c, "ZeroLagMACD fast period must be strictly less than slow"); !s)
      return s.error();
    return ZeroLagMacd(a, b, c);
  }

  std::optional<double> push(double close) {
    // Both averages are pushed before either result is tested, so they consume the same closes and
    // stay in step. Checking each one right after its push would skip inputs for the slow line.
    const auto ef = fast_.push(close);
    const auto es = slow_.push(close);
    if (!ef || !es) return std::nullopt;
    // The signal is a zero-lag average of the difference; it sees values only once both lines
    // exist.
    const auto lines = tail_.push(*ef - *es);
    if (!lines) return std::nullopt;
    extras_ = *lines;
    return (*lines)[0];
  }

  // The signal's own lag adds to the slow line's: (b + L_b) + (c + L_c) - 1.
  std::size_t warmup_period() const { return slow_.warmup_period() + signal_warmup_ - 1; }
  Memory memory() const { return Memory::unbounded(); }
  std::span<const double> extras() const { return extras_; }

  template <class Io>
  void state_io(Io& io) {
    io(fast_, slow_, tail_);
    io.same(signal_warmup_);
    io(extras_);
  }

 private:
  // signal_warmup_ is the signal length plus (c - 1) / 2 with integer division: c = 9 gives 9 + 4
  // = 13. Added to the slow line's warmup minus one, this matches the formula in the comment above
  // warmup_period.
  ZeroLagMacd(std::size_t a, std::size_t b, std::size_t c)
      : fast_(a), slow_(b), tail_(c), signal_warmup_(c + (c - 1) / 2) {}
  ZlemaCore fast_, slow_;
  MacdTail<ZlemaCore> tail_;
  std::size_t signal_warmup_;
  std::array<double, 3> extras_{};
};

// MACD whose fast and slow lines are volume-weighted averages of the close.
class VolumeWeightedMacd {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"macd", "signal", "histogram"};
  [[nodiscard]] static Result<VolumeWeightedMacd, IndicatorError> create(std::size_t a,
                                                                         std::size_t b,
                                                                         std::size_t c) {
    if (auto s = check_macd(a, b, c, kMacdOrder); !s) return s.error();
    return VolumeWeightedMacd(a, b, c);
  }

  std::optional<double> push(const Candle& candle) {
    // As in the zero-lag form, both weighted averages take every candle before the readiness test,
    // so they share one input history.
    const auto ef = fast_.push(candle.close, candle.volume);
    const auto es = slow_.push(candle.close, candle.volume);
    if (!ef || !es) return std::nullopt;
    // Only the fast and slow lines are volume-weighted; the signal is a plain exponential average
    // of their difference.
    const auto lines = tail_.push(*ef - *es);
    if (!lines) return std::nullopt;
    extras_ = *lines;
    return (*lines)[0];
  }

  // Slow length plus signal length minus one; the defaults 26 and 9 give 34.
  std::size_t warmup_period() const { return slow_.period() + c_ - 1; }
  Memory memory() const { return Memory::unbounded(); }
  std::span<const double> extras() const { return extras_; }

  template <class Io>
  void state_io(Io& io) {
    io(fast_, slow_, tail_);
    io.same(c_);
    io(extras_);
  }

 private:
  VolumeWeightedMacd(std::size_t a, std::size_t b, std::size_t c)
      : fast_(a), slow_(b), tail_(c), c_(c) {}
  VwmaCore fast_, slow_;
  MacdTail<EmaCore> tail_;
  std::size_t c_;
  std::array<double, 3> extras_{};
};

// Fast and slow exponential averages of the close, and their difference once both exist.
struct FastSlow {
  EmaCore fast, slow;
  std::optional<std::array<double, 2>> push(double close) {
    // Both averages are pushed before either is tested, for the same reason as in the MACD
    // variants.
    const auto ef = fast.push(close);
    const auto es = slow.push(close);
    if (!ef || !es) return std::nullopt;
    return std::array<double, 2>{*ef, *es};
  }

  template <class Io>
  void state_io(Io& io) {
    io(fast, slow);
  }
};

// Absolute price oscillator: fast average minus slow average.
class Apo : public BlockOnCopy<Apo> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Apo, IndicatorError> create(std::size_t a, std::size_t b) {
    if (auto s = check_nonzero({a, b}); !s) return s.error();
    if (a >= b)
      return IndicatorError::invalid_period("APO fast period must be strictly less than slow");
    if (auto s = check_max({a, b}); !s) return s.error();
    return Apo(a, b);
  }
  std::optional<double> push(double close) {
    const auto e = lines_.push(close);
    if (!e) return std::nullopt;
    // Index 0 is the fast average and index 1 the slow one, so a rising market gives positive
    // values.
    return (*e)[0] - (*e)[1];
  }
  // The slow length alone; the default 26 means the first value comes when the slow average first
  // exists.
  std::size_t warmup_period() const { return lines_.slow.period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(lines_);
  }

 private:
  Apo(std::size_t a, std::size_t b) : lines_{EmaCore(a), EmaCore(b)} {}
  FastSlow lines_;
};

constexpr const char* kPpoOrder = "PPO fast period must be < slow period";

// Percentage price oscillator, 0 when the slow average is 0.
inline double ppo_of(const std::array<double, 2>& e) {
  // Example: fast 105 and slow 100 give (5 × 100) / 100 = 5. A slow average of exactly 0 returns 0
  // instead of dividing by zero.
  const double es = e[1];
  if (es == 0) return 0.0;
  return ((e[0] - es) * 100.0) / es;
}

// Fast-minus-slow expressed as a percent of the slow average, computed by ppo_of; otherwise it is
// built like Apo.
class Ppo : public BlockOnCopy<Ppo> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Ppo, IndicatorError> create(std::size_t a, std::size_t b) {
    if (auto s = check_nonzero({a, b}); !s) return s.error();
    if (a >= b) return IndicatorError::invalid_period(kPpoOrder);
    if (auto s = check_max({a, b}); !s) return s.error();
    return Ppo(a, b);
  }
  std::optional<double> push(double close) {
    const auto e = lines_.push(close);
    if (!e) return std::nullopt;
    return ppo_of(*e);
  }
  std::size_t warmup_period() const { return lines_.slow.period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(lines_);
  }

 private:
  Ppo(std::size_t a, std::size_t b) : lines_{EmaCore(a), EmaCore(b)} {}
  FastSlow lines_;
};

// PPO minus its own exponential signal average. It reuses check_macd only to apply the shared
// zero, order and maximum checks with the PPO message.
class PpoHistogram : public BlockOnCopy<PpoHistogram> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<PpoHistogram, IndicatorError> create(std::size_t a, std::size_t b,
                                                                   std::size_t c) {
    if (auto s = check_macd(a, b, c, kPpoOrder); !s) return s.error();
    return PpoHistogram(a, b, c);
  }
  std::optional<double> push(double close) {
    const auto e = lines_.push(close);
    if (!e) return std::nullopt;
    const double ppo = ppo_of(*e);
    // The signal sees PPO values only from the first step on which both fast and slow averages
    // exist.
    const auto sig = signal_.push(ppo);
    if (!sig) return std::nullopt;
    return ppo - *sig;
  }
  // Slow length plus signal length minus one; the defaults 26 and 9 give 34.
  std::size_t warmup_period() const { return lines_.slow.period() + signal_.period() - 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(lines_, signal_);
  }

 private:
  PpoHistogram(std::size_t a, std::size_t b, std::size_t c)
      : lines_{EmaCore(a), EmaCore(b)}, signal_(c) {}
  FastSlow lines_;
  EmaCore signal_;
};

// One-step percent change of a triple exponential average.
class Trix : public BlockOnCopy<Trix> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Trix, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Trix(n);
  }
  std::optional<double> push(double close) {
    // Each stage is fed only once the stage before it emits, so the three averages start one after
    // another.
    const auto e1 = e1_.push(close);
    if (!e1) return std::nullopt;
    const auto e2 = e2_.push(*e1);
    if (!e2) return std::nullopt;
    const auto e3 = e3_.push(*e2);
    if (!e3) return std::nullopt;
    // The first triple-smoothed value only becomes the reference for the percent change; nothing
    // is emitted for it.
    if (!has_prev_) [[unlikely]] {
      prev_ = *e3;
      has_prev_ = true;
      return std::nullopt;
    }
    // Example: prev_ 200 and a new value of 201 give (1 × 100) / 200 = 0.5. A zero reference
    // yields 0 instead of dividing.
    const double out = prev_ == 0 ? 0.0 : ((*e3 - prev_) * 100.0) / prev_;
    prev_ = *e3;
    return out;
  }
  // Three chained averages of length n, minus one; the default n = 15 gives 44.
  std::size_t warmup_period() const { return 3 * e1_.period() - 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(e1_, e2_, e3_, prev_, has_prev_);
  }

 private:
  explicit Trix(std::size_t n) : e1_(n), e2_(n), e3_(n) {}
  EmaCore e1_, e2_, e3_;
  double prev_ = 0;
  bool has_prev_ = false;
};

// True strength: doubly smoothed momentum over doubly smoothed absolute momentum.
class Tsi : public BlockOnCopy<Tsi> {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Tsi, IndicatorError> create(std::size_t a, std::size_t b) {
    if (auto s = check_nonzero({a, b}); !s) return s.error();
    if (auto s = check_max({a, b}); !s) return s.error();
    return Tsi(a, b);
  }
  std::optional<double> push(double close) {
    // The first close only sets the reference, because momentum needs two closes.
    if (!has_prev_) {
      prev_ = close;
      has_prev_ = true;
      return std::nullopt;
    }
    const double mom = close - prev_;
    // The close becomes the reference even when the change overflowed, like every other
    // accepted close; only the smoothing chains skip the step.
    prev_ = close;
    if (!std::isfinite(mom)) return std::nullopt;
    const auto n1 = num1_.push(mom);
    // The second stage of each chain is fed only once its first stage emits. Both chains have the
    // same lengths and receive every step, so they become ready together.
    const auto num = n1 ? num2_.push(*n1) : std::nullopt;
    const auto d1 = den1_.push(std::fabs(mom));
    const auto den = d1 ? den2_.push(*d1) : std::nullopt;
    if (!num || !den) return std::nullopt;
    // A zero denominator means the smoothed absolute moves are zero, so 0 is returned instead of
    // dividing.
    if (*den == 0) return 0.0;
    return (*num * 100.0) / *den;
  }
  // Sum of the two smoothing lengths; the defaults 25 and 13 give 38.
  std::size_t warmup_period() const { return num1_.period() + num2_.period(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(prev_, has_prev_, num1_, num2_, den1_, den2_);
  }

 private:
  Tsi(std::size_t a, std::size_t b) : num1_(a), num2_(b), den1_(a), den2_(b) {}
  double prev_ = 0;
  bool has_prev_ = false;
  EmaCore num1_, num2_, den1_, den2_;
};

// Doubly smoothed RSI minus its own simple average.
class DerivativeOscillator {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<DerivativeOscillator, IndicatorError> create(std::size_t r,
                                                                           std::size_t p,
                                                                           std::size_t q,
                                                                           std::size_t s) {
    if (auto st = check_nonzero({r, p, q, s}); !st) return st.error();
    if (auto st = check_max({r, p, q, s}); !st) return st.error();
    // Both cores are created and dereferenced unchecked, after r and s have passed the zero and
    // maximum checks above.
    return DerivativeOscillator(*RsiCore::create(r), p, q, *RollingMean::create(s));
  }
  std::optional<double> push(double close) {
    const auto r = rsi_.push(close);
    if (!r) return std::nullopt;
    const auto e1 = first_.push(*r);
    if (!e1) return std::nullopt;
    const auto g = second_.push(*e1);
    // A non-finite double-smoothed value is kept out of the rolling mean, so the mean never takes
    // it into its window.
    if (!g || !std::isfinite(*g)) return std::nullopt;
    const auto mean = signal_.push(*g);
    if (!mean) return std::nullopt;
    return *g - *mean;
  }
  std::size_t warmup_period() const {
    // The four stage lengths minus two; the defaults 14, 5, 3 and 9 give 31 - 2 = 29.
    return rsi_.period() + first_.period() + second_.period() + signal_.period() - 2;
  }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(rsi_, first_, second_, signal_);
  }

 private:
  DerivativeOscillator(RsiCore rsi, std::size_t p, std::size_t q, RollingMean signal)
      : rsi_(rsi), first_(p), second_(q), signal_(std::move(signal)) {}
  RsiCore rsi_;
  EmaCore first_, second_;
  RollingMean signal_;
};

// Position of the newest value within the range of a full window, in percent; 0 when flat.
double stochastic(const Ring<double>& w, double x) {
  // Starts from the oldest element, so the window must not be empty; callers use it only on a full
  // ring that already holds x.
  double lo = w.oldest(), hi = lo;
  w.for_each([&](double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  });
  // Example: a window spanning 2 to 6 with x = 5 gives (3 × 100) / 4 = 75. A flat window yields 0
  // instead of dividing by zero.
  return hi > lo ? ((x - lo) * 100.0) / (hi - lo) : 0.0;
}

// Schaff trend cycle: a MACD passed twice through a smoothed stochastic over the cycle window.
class Stc {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<Stc, IndicatorError> create(std::size_t a, std::size_t b,
                                                          std::size_t c, double f) {
    if (auto s = check_nonzero({a, b, c}); !s) return s.error();
    if (a >= b)
      return IndicatorError::invalid_period("STC fast period must be strictly less than slow");
    // The factor must lie in (0, 1]; NaN fails the !(f > 0) test. A factor of 1 applies no
    // smoothing.
    if (!std::isfinite(f) || !(f > 0) || f > 1)
      return IndicatorError::invalid_period("STC factor must be a finite value in (0, 1]");
    // The cycle window has no stated limit; the engine's window limit bounds it like the others.
    if (auto s = check_max({a, b, c}); !s) return s.error();
    return Stc(a, b, c, f);
  }

  std::optional<double> push(double close) {
    const auto e = lines_.push(close);
    if (!e) return std::nullopt;
    const double macd = (*e)[0] - (*e)[1];
    // The MACD value is pushed before the fullness test, so the first stochastic is taken over c
    // values that include the current one.
    macds_.push(macd);
    if (!macds_.full()) return std::nullopt;
    const double k1 = stochastic(macds_, macd);
    // An exponential step with weight f, seeded with the first raw value. Example: pf_ = 40, k1 =
    // 80, f = 0.5 gives (80 - 40) × 0.5 + 40 = 60.
    pf_ = has_pf_ ? (k1 - pf_) * f_ + pf_ : k1;
    has_pf_ = true;
    // The second window fills only with smoothed values, so a second set of c steps passes before
    // any output.
    pfs_.push(pf_);
    if (!pfs_.full()) return std::nullopt;
    const double k2 = stochastic(pfs_, pf_);
    stc_ = has_stc_ ? (k2 - stc_) * f_ + stc_ : k2;
    has_stc_ = true;
    // Only the returned value is clamped to 0..100; stc_ itself keeps the unclamped value for the
    // next smoothing step.
    return clamp(stc_, 0.0, 100.0);
  }

  // The slow length plus two windows of c minus two; the defaults 50 and 10 give 50 + 20 - 2 = 68.
  std::size_t warmup_period() const { return lines_.slow.period() + 2 * macds_.capacity() - 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(lines_, macds_, pfs_);
    io.same(f_);
    io(pf_, stc_, has_pf_, has_stc_);
  }

 private:
  Stc(std::size_t a, std::size_t b, std::size_t c, double f)
      : lines_{EmaCore(a), EmaCore(b)}, macds_(c), pfs_(c), f_(f) {}
  FastSlow lines_;
  Ring<double> macds_, pfs_;
  double f_;
  double pf_ = 0, stc_ = 0;
  bool has_pf_ = false, has_stc_ = false;
};

// Wave power: how large the latest a-step move is relative to its recent typical size.
class WavePm {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  [[nodiscard]] static Result<WavePm, IndicatorError> create(std::size_t a, std::size_t b) {
    if (auto s = check_nonzero({a, b}); !s) return s.error();
    if (auto s = check_max({a, b}); !s) return s.error();
    return WavePm(a, b);
  }
  std::optional<double> push(double close) {
    // The ring holds a + 1 closes, so once it is full, oldest() is the close exactly a steps
    // before this one.
    closes_.push(close);
    if (!closes_.full()) return std::nullopt;
    const double d = close - closes_.oldest();
    const double sq = d * d;
    // A squared move that overflows is dropped before it reaches the average of squares.
    if (!std::isfinite(sq)) return std::nullopt;
    const auto v = power_.push(sq);
    if (!v) return std::nullopt;
    // 1 - exp(-sq / 2v) maps the move against its typical squared size into [0, 1): a move whose
    // square equals the average gives about 0.39. A non-positive average yields 0 instead of
    // dividing.
    const double pm = *v <= 0 ? 0.0 : 1.0 - std::exp(-sq / (*v + *v));
    if (!std::isfinite(pm)) return std::nullopt;
    const auto out = smooth_.push(pm);
    if (!out) return std::nullopt;
    return *out * 100.0;
  }
  // Twice the move length plus the smoothing length minus one; the defaults 14 and 100 give 127.
  std::size_t warmup_period() const { return 2 * power_.period() + smooth_.period() - 1; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(closes_, power_, smooth_);
  }

 private:
  // The a + 1 slots let a window span a steps; the average of squares uses length a and the final
  // smoothing length b.
  WavePm(std::size_t a, std::size_t b) : closes_(a + 1), power_(a), smooth_(b) {}
  Ring<double> closes_;
  EmaCore power_, smooth_;
};

}  // namespace

// Each default list follows the parameter order of that family's create; for example, Stc's 23,
// 50, 10 and 0.5 are the fast, slow and cycle lengths and the factor.
void register_momentum_averages(FamilyTable& t) {
  t.add<Qqe>("Qqe", {14, 5, 4.236});
  t.add<Cmo>("Cmo", {14});
  t.add<MacdIndicator<MacdOut::Lines>>("MacdIndicator", {12, 26, 9});
  t.add<MacdFix>("MacdFix", {9});
  t.add<MacdIndicator<MacdOut::Histogram>>("MacdHistogram", {12, 26, 9});
  t.add<ZeroLagMacd>("ZeroLagMacd", {12, 26, 9});
  t.add<VolumeWeightedMacd>("VolumeWeightedMacd", {12, 26, 9});
  t.add<Apo>("Apo", {12, 26});
  t.add<Ppo>("Ppo", {12, 26});
  t.add<PpoHistogram>("PpoHistogram", {12, 26, 9});
  t.add<Trix>("Trix", {15});
  t.add<Tsi>("Tsi", {25, 13});
  t.add<DerivativeOscillator>("DerivativeOscillator", {14, 5, 3, 9});
  t.add<Stc>("Stc", {23, 50, 10, 0.5});
  t.add<WavePm>("WavePm", {14, 100});
}

}  // namespace ostrel
