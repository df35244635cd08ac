#pragma once
// The evaluator contract: one step in, a value or nothing out, plus named extras.
//
// Indicators are plain value types with a `push` that matches their input kind; the one adapter
// below turns any of them into an Evaluator and performs the input acceptance of that kind, so
// no indicator repeats it. A rejected step never reaches the indicator, which therefore changes
// no state on it.

#include <array>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel-core/errors.h"
#include "ostrel-core/param_checks.h"
#include "ostrel-core/records.h"
#include "ostrel-core/result.h"
#include "ostrel-core/state_io.h"

// The block loop is built twice where the toolchain can dispatch at load time (GCC on x86-64 with
// glibc): the clone for processors with fused multiply-add runs each std::fma of a definition as
// one instruction instead of a library call, with the same correctly rounded result; the other
// clone runs everywhere. Floating-point contraction stays off in both, so no other expression is
// fused.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__GLIBC__) && \
    !defined(__SANITIZE_ADDRESS__)
#define OSTREL_FMA_CLONES __attribute__((target_clones("fma", "default")))
#else
#define OSTREL_FMA_CLONES
#endif

namespace ostrel {

enum class InputKind : std::uint8_t {
  Close,
  Candle,
  Pair,
  Derivatives,
  Book,
  Trades,
  TradesWithBook,  // trade list plus the step's book and close
  CrossSection,
};

// What one evaluator sees of one step; valid only during the update call.
struct StepContext {
  std::optional<double> reference;
  const DerivativesTick* derivatives = nullptr;
  const Candle* candle = nullptr;  // always set by the store
  std::span<const TradePrint> trades;
  const OrderBook* book = nullptr;
  const CrossSection* cross_section = nullptr;
};

// How far back an input can still move an indicator's outputs: the latest `steps` accepted
// inputs (a finite window), or every input since construction (exponential smoothing, cumulative
// totals, state carried from step to step). After a bad input has left a finite window the
// outputs equal those of a fresh indicator fed only the window.
struct Memory {
  std::size_t steps = 0;  // 0: unbounded
  static constexpr Memory window(std::size_t n) { return {n}; }
  static constexpr Memory unbounded() { return {0}; }
  constexpr bool finite() const { return steps != 0; }
};

// The candles of a block as one column per price, the layout a member reading two or three of
// them streams through best (a whole candle record is 48 bytes). c[j] assembles step j's candle:
// a member whose push is inlined into its block loop reads only the columns it uses, the other
// loads being dead (the timestamp, which has no column, comes from the record).
struct CandleColumns {
  const Candle* records = nullptr;
  const double* open = nullptr;
  const double* high = nullptr;
  const double* low = nullptr;
  const double* close = nullptr;
  const double* volume = nullptr;

  Candle operator[](std::size_t j) const {
    return {records[j].ts, open[j], high[j], low[j], close[j], volume[j]};
  }
  // The columns from step j on.
  CandleColumns from(std::size_t j) const {
    return {records + j, open + j, high + j, low + j, close + j, volume + j};
  }
};

// One block of consecutive steps as the build hands it to every evaluator: the step records,
// and the columns the close-, candle- and pair-input members read, derived once per block for
// all of them rather than once per evaluator and step. The column of a step is valid only with
// its flag.
struct StepBlock {
  std::span<const StepContext> steps;
  CandleColumns candles;                    // candles.records[j] is *steps[j].candle
  const std::uint8_t* close_ok = nullptr;   // the close is finite
  const std::uint8_t* candle_ok = nullptr;  // the candle passes check_candle
  const double* reference = nullptr;        // the step's reference price, NaN for none
  const std::uint8_t* pair_ok = nullptr;    // a finite reference and a finite close
};

// Derives a StepBlock's columns for at most kMax steps into storage it owns (no allocation), so
// one instance serves every block of a replay.
class BlockColumns {
 public:
  static constexpr std::size_t kMax = 256;

  // Precondition: steps.size() <= kMax and every step has its candle.
  StepBlock fill(std::span<const StepContext> steps) {
    const std::size_t n = steps.size();
    const Candle* first = n ? steps[0].candle : nullptr;
    bool contiguous = true;  // the store's candles are one array: read them in place
    for (std::size_t j = 0; j < n; ++j) contiguous &= steps[j].candle == first + j;
    if (!contiguous)
      for (std::size_t j = 0; j < n; ++j) candles_[j] = *steps[j].candle;
    const Candle* c = contiguous ? first : candles_.data();
    constexpr double kMaxFinite = std::numeric_limits<double>::max();
    for (std::size_t j = 0; j < n; ++j) {
      open_[j] = c[j].open;
      high_[j] = c[j].high;
      low_[j] = c[j].low;
      close_[j] = c[j].close;
      volume_[j] = c[j].volume;
      close_ok_[j] = std::fabs(c[j].close) <= kMaxFinite ? 1 : 0;
      candle_ok_[j] = valid_candle(c[j]) ? 1 : 0;
    }
    for (std::size_t j = 0; j < n; ++j) {
      const double r =
          steps[j].reference ? *steps[j].reference : std::numeric_limits<double>::quiet_NaN();
      reference_[j] = r;
      pair_ok_[j] = (std::fabs(r) <= kMaxFinite) & close_ok_[j];
    }
    return {steps,
            {c, open_.data(), high_.data(), low_.data(), close_.data(), volume_.data()},
            close_ok_.data(),
            candle_ok_.data(),
            reference_.data(),
            pair_ok_.data()};
  }

 private:
  std::array<Candle, kMax> candles_;
  std::array<double, kMax> open_, high_, low_, close_, volume_, reference_;
  std::array<std::uint8_t, kMax> close_ok_, candle_ok_, pair_ok_;
};

// One step's extras as an update_block publishes them: the first n_extras of e, NaN past the
// end of e; e empty (no value) makes them all NaN.
[[gnu::always_inline]] inline void publish_extras(std::span<const double> e, double* ex,
                                                  std::size_t n_extras) {
  for (std::size_t k = 0; k < n_extras; ++k)
    ex[k] = k < e.size() ? e[k] : std::numeric_limits<double>::quiet_NaN();
}

// The value of a push as a block loop writes it: NaN for none.
inline double value_or_nan(const std::optional<double>& v) {
  return v ? *v : std::numeric_limits<double>::quiet_NaN();
}

class Evaluator {
 public:
  virtual ~Evaluator() = default;
  virtual std::optional<double> update(const StepContext& step) = 0;
  // Secondary outputs of the latest update that returned a value, in the order of the names the
  // registry lists for the indicator. Empty for single-output indicators.
  virtual std::span<const double> extras() const = 0;
  // Runs update over consecutive steps in one call, so the per-step virtual dispatch and the
  // optional disappear from the build's inner loop. For step j it writes the value to values[j]
  // and the extras to extras[j * n_extras + k]; a step without a value writes NaN to all of
  // them. The state afterwards is the one the same updates made one by one leave.
  virtual void update_block(const StepBlock& block, double* values, double* extras,
                            std::size_t n_extras) {
    const auto steps = block.steps;
    for (std::size_t j = 0; j < steps.size(); ++j) {
      const std::optional<double> v = update(steps[j]);
      publish(v, v ? this->extras() : std::span<const double>(), values + j, extras + j * n_extras,
              n_extras);
    }
  }
  virtual std::size_t warmup_period() const = 0;
  virtual Memory memory() const = 0;
  // A second evaluator holding this one's whole state: later steps fed to either leave the other
  // as it was. Null where the member's state cannot be copied.
  virtual std::unique_ptr<Evaluator> clone() const { return nullptr; }
  // Gives this evaluator the state of `other`, a clone of this one (the same member built with
  // the same parameters), reusing this one's storage where it can; false where it cannot.
  virtual bool assign(const Evaluator& /*other*/) { return false; }
  // Appends this evaluator's whole state to `out` as bytes; false (nothing appended) where the
  // member cannot write it. An evaluator of the same member built with the same parameters reads
  // it back with load_state and then gives, step for step, the values this one would.
  virtual bool save_state(std::vector<std::uint8_t>& /*out*/) const { return false; }
  // False where `in` is not exactly one such state; the evaluator's state is then unspecified
  // (memory safe, but to be discarded): callers load into fresh evaluators.
  [[nodiscard]] virtual bool load_state(std::span<const std::uint8_t> /*in*/) { return false; }
  virtual InputKind input_kind() const = 0;

  // A member whose value at every step is a function of another member's value at that step
  // (the same parameters, the same input, so the same steps answer) and of the step's own
  // prices names that member here; empty for the others. A build that asks for both evaluates
  // the other one and derives this one's values from them with derive_block.
  virtual std::string_view derived_from() const { return {}; }
  // Given the values the derived_from() member wrote over a block (NaN for none), writes the
  // values this member's update_block would write over it. The state is not used and not
  // touched: a build that derives a member derives it on every block.
  virtual void derive_block(const double* /*source*/, const StepBlock& /*block*/,
                            double* /*values*/) const {}

 protected:
  // Writes one step of update_block's output: the value and the first n_extras extras, NaN for
  // whatever the step did not produce.
  static void publish(const std::optional<double>& v, std::span<const double> e, double* value,
                      double* ex, std::size_t n_extras) {
    *value = v ? *v : std::numeric_limits<double>::quiet_NaN();
    publish_extras(v ? e : std::span<const double>(), ex, n_extras);
  }
};

using EvaluatorPtr = std::unique_ptr<Evaluator>;

namespace detail {

template <class Ind>
concept HasExtras = requires(const Ind& i) {
  { i.extras() } -> std::convertible_to<std::span<const double>>;
};

// An indicator declares `Memory memory() const` when its memory is not its warm-up: most
// windowed members need exactly their whole window for the first value, so the warm-up is the
// window unless the type says otherwise.
template <class Ind>
concept DeclaresMemory = requires(const Ind& i) {
  { i.memory() } -> std::same_as<Memory>;
};

// An indicator may also run a whole block of its input itself, so that its state (ring position,
// warm-up count, running sums) stays in registers from step to step instead of being stored and
// reloaded by every push:
//   void push_block(const double* close, const std::uint8_t* ok, std::size_t n, double* out)
//   void push_block(const CandleColumns& candles, const std::uint8_t* ok, std::size_t n,
//                   double* out)
//   void push_block(const double* reference, const double* close, const std::uint8_t* ok,
//                   std::size_t n, double* out)
// for close, candle and pair members. out[j] receives the value push would have returned for step
// j, NaN where it returns none; a step with ok[j] == 0 is refused and leaves the state untouched.
// The result, and the state left behind, must equal push step by step, bit for bit. The build
// uses it when none of the member's extras are read.
template <class Ind>
concept BlockOfCloses = Ind::kInput == InputKind::Close &&
                        requires(Ind& i, const double* x, const std::uint8_t* ok, double* out) {
                          i.push_block(x, ok, std::size_t{}, out);
                        };

template <class Ind>
concept BlockOfCandles = Ind::kInput == InputKind::Candle &&
                         requires(Ind& i, const CandleColumns& x, const std::uint8_t* ok,
                                  double* out) { i.push_block(x, ok, std::size_t{}, out); };

template <class Ind>
concept BlockOfPairs = Ind::kInput == InputKind::Pair &&
                       requires(Ind& i, const double* x, const std::uint8_t* ok, double* out) {
                         i.push_block(x, x, ok, std::size_t{}, out);  // reference, close
                       };

// A member with extras may also publish them from its block loop:
//   void push_block(<input as above>, const std::uint8_t* ok, std::size_t n, double* out,
//                   double* extras, std::size_t n_extras)
// writing, besides out[j], its first n_extras extras of step j to extras[j * n_extras + k] (NaN
// for all of them where push returns none), as the adapter's own loop publishes them. The build
// uses it when some of the member's extras are read.
template <class Ind>
concept BlockOfClosesWithExtras =
    Ind::kInput == InputKind::Close &&
    requires(Ind& i, const double* x, const std::uint8_t* ok, double* out) {
      i.push_block(x, ok, std::size_t{}, out, out, std::size_t{});
    };

template <class Ind>
concept BlockOfCandlesWithExtras =
    Ind::kInput == InputKind::Candle &&
    requires(Ind& i, const CandleColumns& x, const std::uint8_t* ok, double* out) {
      i.push_block(x, ok, std::size_t{}, out, out, std::size_t{});
    };

template <class Ind>
concept BlockWithExtras = BlockOfClosesWithExtras<Ind> || BlockOfCandlesWithExtras<Ind>;

// A member derived from another declares the other's name and the function of its value:
//   static constexpr std::string_view kDerivedFrom = "Atr";   // empty: not derived
//   static double from_source(double value, const Candle& c);  // candle members
//   static double from_source(double value);                   // close members
// from_source(v, ...) is what push returns where the other member returns v (NaN for none).
template <class Ind>
concept Derived = requires {
  { Ind::kDerivedFrom } -> std::convertible_to<std::string_view>;
} && (requires(double v, const Candle& c) {
  { Ind::from_source(v, c) } -> std::same_as<double>;
} || requires(double v) {
  { Ind::from_source(v) } -> std::same_as<double>;
});

template <class Ind>
class Adapter final : public Evaluator {
 public:
  explicit Adapter(Ind&& ind) : ind_(std::move(ind)) {}

  std::optional<double> update(const StepContext& s) override { return step(s); }

  // The same acceptance as step(), read from the block's columns: a close or candle member
  // reads one contiguous array and one flag per step.
  void update_block(const StepBlock& b, double* values, double* extras,
                    std::size_t n_extras) override {
    // Without extras to publish (a member with none, or none of its extras read) the loop
    // writes one value per step and nothing else.
    if (n_extras == 0)
      run_block<false>(b, values, extras, 0);
    else
      run_block<true>(b, values, extras, n_extras);
  }

  std::span<const double> extras() const override { return own_extras(); }

  std::size_t warmup_period() const override { return ind_.warmup_period(); }
  Memory memory() const override {
    if constexpr (DeclaresMemory<Ind>) {
      return ind_.memory();
    } else {
      return Memory::window(ind_.warmup_period());
    }
  }
  InputKind input_kind() const override { return Ind::kInput; }

  std::unique_ptr<Evaluator> clone() const override {
    if constexpr (std::is_copy_constructible_v<Ind>) {
      return std::make_unique<Adapter>(Ind(ind_));
    } else {
      return nullptr;
    }
  }
  bool assign(const Evaluator& other) override {
    if constexpr (std::is_copy_assignable_v<Ind>) {
      const auto* same = dynamic_cast<const Adapter*>(&other);
      if (same == nullptr) return false;
      if (same != this) ind_ = same->ind_;
      return true;
    } else {
      (void)other;
      return false;
    }
  }

  bool save_state(std::vector<std::uint8_t>& out) const override {
    if constexpr (Stateful<Ind>) {
      return write_state(ind_, out);
    } else {
      (void)out;
      return false;
    }
  }
  bool load_state(std::span<const std::uint8_t> in) override {
    if constexpr (Stateful<Ind>) {
      return read_state(ind_, in);
    } else {
      (void)in;
      return false;
    }
  }

  std::string_view derived_from() const override {
    if constexpr (Derived<Ind>) {
      return Ind::kDerivedFrom;
    } else {
      return {};
    }
  }
  void derive_block(const double* source, const StepBlock& b, double* values) const override {
    if constexpr (Derived<Ind>) {
      const std::size_t n = b.steps.size();
      constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
      if constexpr (requires(double v) { Ind::from_source(v); }) {
        for (std::size_t j = 0; j < n; ++j)
          values[j] = std::isnan(source[j]) ? kNaN : Ind::from_source(source[j]);
      } else {
        const CandleColumns c = b.candles;
        for (std::size_t j = 0; j < n; ++j)
          values[j] = std::isnan(source[j]) ? kNaN : Ind::from_source(source[j], c[j]);
      }
    }
  }

 private:
  std::span<const double> own_extras() const {
    if constexpr (HasExtras<Ind>) {
      return ind_.extras();
    } else {
      return {};
    }
  }

  // The block's columns are read through locals: the stores of the outputs could otherwise
  // force the compiler to reload the block's pointers on every step.
  template <bool kExtras>
  OSTREL_FMA_CLONES void run_block(const StepBlock& b, double* values, double* extras,
                                   std::size_t n_extras) {
    constexpr InputKind k = Ind::kInput;
    const std::size_t n = b.steps.size();
    if constexpr (!kExtras && BlockOfCloses<Ind>) {
      ind_.push_block(b.candles.close, b.close_ok, n, values);
      return;
    } else if constexpr (!kExtras && BlockOfCandles<Ind>) {
      ind_.push_block(b.candles, b.candle_ok, n, values);
      return;
    } else if constexpr (!kExtras && BlockOfPairs<Ind>) {
      ind_.push_block(b.reference, b.candles.close, b.pair_ok, n, values);
      return;
    } else if constexpr (kExtras && BlockWithExtras<Ind>) {
      if constexpr (k == InputKind::Close)
        ind_.push_block(b.candles.close, b.close_ok, n, values, extras, n_extras);
      else
        ind_.push_block(b.candles, b.candle_ok, n, values, extras, n_extras);
      return;
    }
    const double* const close = b.candles.close;
    const CandleColumns candles = b.candles;
    const double* const reference = b.reference;
    const std::uint8_t* const ok = k == InputKind::Close    ? b.close_ok
                                   : k == InputKind::Candle ? b.candle_ok
                                                            : b.pair_ok;
    for (std::size_t j = 0; j < n; ++j) {
      std::optional<double> v;
      if constexpr (k == InputKind::Close) {
        if (ok[j]) v = ind_.push(close[j]);
      } else if constexpr (k == InputKind::Candle) {
        if (ok[j]) v = ind_.push(candles[j]);
      } else if constexpr (k == InputKind::Pair) {
        if (ok[j]) v = ind_.push(reference[j], close[j]);
      } else {
        v = step(b.steps[j]);
      }
      if constexpr (kExtras)
        publish(v, v ? own_extras() : std::span<const double>(), values + j, extras + j * n_extras,
                n_extras);
      else
        values[j] = v ? *v : std::numeric_limits<double>::quiet_NaN();
    }
  }

  // Input acceptance of the kind, then the indicator; non-virtual so the block loop inlines it.
  std::optional<double> step(const StepContext& s) {
    constexpr InputKind k = Ind::kInput;
    if constexpr (k == InputKind::Close) {
      const double c = s.candle->close;
      if (!std::isfinite(c)) return std::nullopt;
      return ind_.push(c);
    } else if constexpr (k == InputKind::Candle) {
      if (!valid_candle(*s.candle)) return std::nullopt;
      return ind_.push(*s.candle);
    } else if constexpr (k == InputKind::Pair) {
      if (!s.reference || !std::isfinite(*s.reference) || !std::isfinite(s.candle->close))
        return std::nullopt;
      return ind_.push(*s.reference, s.candle->close);
    } else if constexpr (k == InputKind::Derivatives) {
      if (s.derivatives == nullptr) return std::nullopt;
      return ind_.push(*s.derivatives);
    } else if constexpr (k == InputKind::Book) {
      if (s.book == nullptr) return std::nullopt;
      return ind_.push(*s.book);
    } else if constexpr (k == InputKind::Trades) {
      return ind_.push(s.trades);
    } else if constexpr (k == InputKind::TradesWithBook) {
      return ind_.push(s);
    } else {
      static_assert(k == InputKind::CrossSection);
      if (s.cross_section == nullptr) return std::nullopt;
      return ind_.push(*s.cross_section);
    }
  }

  Ind ind_;
};

}  // namespace detail

// Wraps an indicator value into a heap evaluator.
template <class Ind>
[[nodiscard]] EvaluatorPtr make_evaluator(Ind ind) {
  return std::make_unique<detail::Adapter<Ind>>(std::move(ind));
}

using EvaluatorResult = Result<EvaluatorPtr, IndicatorError>;

// Turns a factory's Result<Ind> into an evaluator or its construction error.
template <class Ind>
[[nodiscard]] EvaluatorResult wrap(Result<Ind, IndicatorError> r) {
  if (!r) return std::move(r).error();
  return make_evaluator(std::move(r).value());
}

}  // namespace ostrel
