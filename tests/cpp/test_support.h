#pragma once
// Deterministic market data for the engine tests: a random walk of valid candles with every
// auxiliary feed filled, so any indicator of any input kind can be replayed.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/records.h"

namespace ostrel::testing {

struct Step {
  Candle candle;
  double reference = 0;
  DerivativesTick deriv;
  OrderBook book;
  std::vector<TradePrint> trades;
  CrossSection section;
};

// n steps from a fixed seed; prices stay positive, every record is valid.
std::vector<Step> random_walk(std::size_t n, std::uint64_t seed = 42);

// A walk of small integer steps, uniform in [-step, step] from a fixed seed: its windows hold
// many equal values, the case where extremes must pick the right one of a tie.
std::vector<double> tie_walk(std::size_t n, std::uint64_t seed, int step);

// A context over one step with every feed present.
StepContext full_context(const Step& s);

// One step's output of an evaluator: the value, and the extras when there is a value.
struct Output {
  std::optional<double> value;
  std::vector<double> extras;
};

// Equal to the bit, any NaN equal to any NaN.
bool same_bits(double a, double b);

// Same presence, and the value and every extra the same to the bit.
bool same(const Output& a, const Output& b);

// Feeds one step to the evaluator and reads what it answers.
Output step(Evaluator& ev, const StepContext& ctx);

// Feeds every step in order, each with all its feeds present.
std::vector<Output> replay(Evaluator& ev, const std::vector<Step>& steps);

// Feeds the candles in order and returns the state the evaluator then saves (empty, failing the
// test, where it cannot save one).
std::vector<std::uint8_t> state_after(Evaluator& ev, std::span<const Candle> cs);

// The outputs of an evaluator replayed over the steps (NaN for no value), main value then extras.
struct Trace {
  std::vector<std::optional<double>> values;
  std::vector<std::vector<double>> extras;
};

// The values of an evaluator fed ctx step by step through update (NaN for none).
std::vector<double> run_steps(Evaluator& ev, std::span<const StepContext> ctx);

// The values of an evaluator fed ctx in consecutive runs whose lengths are taken from `lengths`
// in turn: through update_block with no extras read (the member's own block loop, where it has
// one), or, for every second run when `mixed`, update by update, so that each path resumes from
// the state the other left.
std::vector<double> run_blocks(Evaluator& ev, std::span<const StepContext> ctx,
                               std::span<const std::size_t> lengths, bool mixed = false);

// The first index where the two differ in bits, or npos when they agree everywhere.
inline constexpr std::size_t kNoDifference = std::numeric_limits<std::size_t>::max();
std::size_t first_difference(const std::vector<double>& a, const std::vector<double>& b);

// A fresh evaluator by registry name; a construction that fails fails the calling test (naming
// the indicator and the error) and gives null.
EvaluatorPtr build(std::string_view name, const std::vector<double>& params);

// The display text of the construction error of name with params, or "" when it constructs.
std::string build_error(std::string_view name, const std::vector<double>& params);

}  // namespace ostrel::testing
