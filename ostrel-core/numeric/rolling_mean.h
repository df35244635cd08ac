#pragma once
// Mean of the last `period` accepted values, with the running sum re-summed exactly every
// `period` updates: that bounds the drift of the incremental sum and removes the residue a huge
// value leaves once it has left the window.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/window_sum.h"
#include "ostrel-core/param_checks.h"

namespace ostrel::numeric {

class RollingMean {
 public:
  [[nodiscard]] static Result<RollingMean, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return RollingMean(period);
  }

  std::optional<double> push(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    sum_.push(x);
    if (!sum_.full()) return std::nullopt;
    return sum_.sum() / static_cast<double>(sum_.period());
  }

  std::size_t period() const { return sum_.period(); }
  bool ready() const { return sum_.full(); }

  // A full mean seen by a block loop (see WindowSum::Running); push() is the push above once
  // ready, answering false where that answers nothing.
  struct Running {
    WindowSum::Running sum;
    double period;

    bool push(double x) {
      if (!std::isfinite(x)) return false;
      sum.push(x);
      return true;
    }
    double value() const { return sum.sum / period; }
  };
  // Precondition: ready().
  Running running() { return {sum_.running(), static_cast<double>(sum_.period())}; }
  void resume(const Running& r) { sum_.resume(r.sum); }

  // out[j] = push(x[j]) for every accepted step, NaN for a refused one.
  void push_block(const double* x, const std::uint8_t* ok, std::size_t n, double* out) {
    push_block_running(*this, x, ok, n, out);
  }

 private:
  explicit RollingMean(std::size_t period) : sum_(period, Resum{period}, SumStart::PlusZero) {}
  WindowSum sum_;
};

}  // namespace ostrel::numeric
