#pragma once
// Construction checks shared by indicators: each `create` calls these before its own rules, in the
// order its error contract lists them.

#include <cstddef>
#include <initializer_list>

#include "ostrel-core/errors.h"
#include "ostrel-core/result.h"

namespace ostrel {

// Longest window any indicator keeps (2^24).
inline constexpr std::size_t MAX_PERIOD = std::size_t{1} << 24;

// A window length: not zero, not beyond the engine's window limit.
[[nodiscard]] inline Status<IndicatorError> check_period(std::size_t n) {
  if (n == 0) return IndicatorError::zero_period();
  if (n > MAX_PERIOD) return IndicatorError::period_too_large();
  return Ok{};
}

// A lower bound of a length with the indicator's own message (reported as an invalid period).
[[nodiscard]] inline Status<IndicatorError> check_at_least(std::size_t n, std::size_t min,
                                                           const char* text) {
  if (n < min) return IndicatorError::invalid_period(text);
  return Ok{};
}

// A zero length in any position is reported before any other problem.
[[nodiscard]] inline Status<IndicatorError> check_nonzero(std::initializer_list<std::size_t> ns) {
  for (std::size_t n : ns)
    if (n == 0) return IndicatorError::zero_period();
  return Ok{};
}

// Every listed length is held to the engine's window limit.
[[nodiscard]] inline Status<IndicatorError> check_max(std::initializer_list<std::size_t> ns) {
  for (std::size_t n : ns)
    if (n > MAX_PERIOD) return IndicatorError::period_too_large();
  return Ok{};
}

}  // namespace ostrel
