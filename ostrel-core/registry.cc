/*
 * Turns an indicator name and a list of double parameters into an evaluator. Registry is one
 * process-wide object: its constructor has every family add entries to a FamilyTable, sorts them
 * by name, and links each to its row in the sorted catalogue kNameTable through by_row_, indexed
 * by row position. Lookups resolve an alias to its canonical row; build reads the parameters
 * against that row's signature with read_params, then hands the Params to the entry's factory.
 */
#include "ostrel-core/registry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ostrel-core/error_text.h"
#include "ostrel-core/indicators/families.h"
#include "ostrel-core/number_text.h"

namespace ostrel {
namespace {

// Absolute tolerance of the integrality test: the machine epsilon of f64.
constexpr double kIntTolerance = 2.220446049250313e-16;

// 5.0 passes; 5.5 leaves 0.5, far above the tolerance, and fails.
bool integral(double v) { return std::fabs(v - std::trunc(v)) <= kIntTolerance; }

std::string param_message(std::size_t i, const char* what, double v) {
  std::string s = "parameter #" + std::to_string(i) + " must be " + what + ", got ";
  append_shortest_positional(s, v);
  return s;
}

// Binary search, so kNameTable must be sorted under the same ordering as string_view's <. The
// returned pointer points into the table, which lets callers derive a row index by subtraction.
const NameInfo* find(std::string_view name) {
  auto it = std::lower_bound(kNameTable.begin(), kNameTable.end(), name,
                             [](const NameInfo& a, std::string_view b) { return a.name < b; });
  if (it == kNameTable.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace

// One signature character per parameter: values beyond the signature are ignored, and too few
// values report the first absent index. Every slot keeps the raw value in f, whatever its kind.
Result<Params, std::string> read_params(std::string_view signature,
                                        std::span<const double> values) {
  Params p;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (i >= values.size()) return "missing parameter #" + std::to_string(i);
    const double v = values[i];
    if (!std::isfinite(v)) return "parameter #" + std::to_string(i) + " must be finite";
    auto& slot = p.slots_[i];
    slot.f = v;
    switch (signature[i]) {
      case 'N': {
        // !(v > 0) refuses zero and negatives; 14.0 is stored as 14, while 14.5 is refused.
        if (!(v > 0) || !integral(v)) return param_message(i, "a positive integer", v);
        const double t = std::trunc(v);
        // Saturate: a period beyond the machine range is refused later by the period checks.
        constexpr double kLimit = 18446744073709551616.0;  // 2^64
        slot.n =
            t >= kLimit ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(t);
        break;
      }
      case 'I':
        if (!integral(v) || v < -2147483648.0 || v > 2147483647.0)
          return param_message(i, "an i32", v);
        slot.i = static_cast<std::int64_t>(std::trunc(v));
        break;
      case 'U':
        // -0.0 is not below 0, so it passes and is stored as 0.
        if (v < 0 || v > 4294967295.0 || !integral(v)) return param_message(i, "a u32", v);
        slot.i = static_cast<std::int64_t>(std::trunc(v));
        break;
      // Any other signature character gets only the finiteness test above.
      default:  // 'F': any finite value
        break;
    }
  }
  return p;
}

// Built once on first call; C++ makes this initialization happen once even with concurrent
// callers.
const Registry& Registry::instance() {
  static const Registry r;
  return r;
}

Registry::Registry() {
  FamilyTable t;
  register_moving_averages_basic(t);
  register_moving_averages_adaptive(t);
  register_momentum_rsi(t);
  register_momentum_oscillators(t);
  register_momentum_averages(t);
  register_volatility_range(t);
  register_volatility_returns(t);
  register_bands_centre(t);
  register_bands_channels(t);
  register_statistics_moments(t);
  register_statistics_distribution(t);
  register_derivatives(t);
  register_microstructure_book(t);
  register_microstructure_trades(t);
  register_breadth(t);
  register_pair_comovement(t);
  register_pair_tests(t);
  register_pair_spread(t);
  register_risk_reward(t);
  register_risk_drawdown(t);
  register_risk_trades(t);
  register_risk_tail(t);
  register_trend_directional(t);
  register_trend_ranges(t);
  register_trend_averages(t);
  register_range_oscillators_stochastic(t);
  register_range_oscillators_pressure(t);
  register_candles_single(t);
  register_candles_two(t);
  register_candles_three(t);
  register_candles_multi(t);
  register_volume_lines(t);
  register_volume_flow(t);
  register_trailing_stops_sar(t);
  register_trailing_stops_atr(t);
  register_trailing_stops_channel(t);
  register_cycles_filters(t);
  register_cycles_oscillators(t);
  register_cycles_hilbert(t);
  register_transforms_prices(t);
  register_transforms_labels(t);
  register_transforms_calendar(t);
  register_sequential_countdown(t);
  register_sequential_levels(t);
  register_sequential_oscillators(t);
  register_sequential_signals(t);
  register_market_profile_sessions(t);
  register_market_profile_histograms(t);
  register_market_profile_levels(t);
  register_chart_pivots(t);
  register_chart_swings(t);
  register_chart_fibonacci(t);
  register_chart_windows(t);
  // Registration order does not matter, since the entries are sorted here.
  entries_ = std::move(t.entries());
  std::sort(entries_.begin(), entries_.end(),
            [](const FamilyEntry& a, const FamilyEntry& b) { return a.name < b.name; });
  // Pointers are taken after the sort, so they point at the entries' final positions; alias rows
  // never receive an entry of their own.
  for (const auto& e : entries_) {
    const NameInfo* row = find(e.name);
    // A registration for a name outside the catalogue is a programming error caught by the
    // registry tests; it is simply not reachable here.
    if (row != nullptr && row->alias_of.empty())
      by_row_[static_cast<std::size_t>(row - kNameTable.data())] = &e;
  }
}

const NameInfo* Registry::info(std::string_view name) const { return find(name); }

// Follows a single alias step; an alias whose target is not in the catalogue yields null.
const NameInfo* Registry::canonical(std::string_view name) const {
  const NameInfo* row = find(name);
  if (row != nullptr && !row->alias_of.empty()) row = find(row->alias_of);
  return row;
}

bool Registry::available(std::string_view name) const {
  const NameInfo* row = canonical(name);
  return row != nullptr && by_row_[static_cast<std::size_t>(row - kNameTable.data())] != nullptr;
}

// A name with no catalogue row or no registered entry is reported under the name as given;
// parameter and factory failures are reported under the canonical name.
Result<EvaluatorPtr, EngineError> Registry::build(std::string_view name,
                                                  std::span<const double> params) const {
  const NameInfo* row = canonical(name);
  const FamilyEntry* entry =
      row == nullptr ? nullptr : by_row_[static_cast<std::size_t>(row - kNameTable.data())];
  if (entry == nullptr) return EngineError::unknown_indicator_type(bounded_name(name));
  auto p = read_params(row->signature, params);
  if (!p) return EngineError::invalid_parameters(row->name, std::move(p).error());
  auto ev = entry->factory(*p);
  // A factory's own refusal, such as a failed period check, is passed on as its display text.
  if (!ev) return EngineError::invalid_parameters(row->name, ev.error().display());
  return std::move(ev).value();
}

}  // namespace ostrel
