#pragma once
// Mean of the last `period` accepted values, with the running sum re-summed exactly every
// `period` updates: that bounds the drift of the incremental sum and removes the residue a huge
// value leaves once it has left the window. A window of equal values has exactly that value as
// its mean (the running sum may be an ulp off it, and members that compare the mean with the
// newest value, such as a deviation's sign, would read that ulp as a move).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/constant_window.h"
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
    run_.push(x);
    if (!sum_.full()) return std::nullopt;
    return run_.covers(sum_.period()) ? x : sum_.sum() / static_cast<double>(sum_.period());
  }

  std::size_t period() const { return sum_.period(); }
  bool ready() const { return sum_.full(); }

  // A full mean seen by a block loop (see WindowSum::Running); push() is the push above once
  // ready, answering false where that answers nothing.
  struct Running {
    WindowSum::Running sum;
    double period;
    std::size_t count;
    EqualRun run;
    double newest = 0.0;

    bool push(double x) {
      if (!std::isfinite(x)) return false;
      sum.push(x);
      run.push(x);
      newest = x;
      return true;
    }
    double value() const { return run.covers(count) ? newest : sum.sum / period; }
  };
  // Precondition: ready().
  Running running() {
    return {sum_.running(), static_cast<double>(sum_.period()), sum_.period(), run_};
  }
  void resume(const Running& r) {
    sum_.resume(r.sum);
    run_ = r.run;
  }

  // out[j] = push(x[j]) for every accepted step, NaN for a refused one.
  void push_block(const double* x, const std::uint8_t* ok, std::size_t n, double* out) {
    push_block_running(*this, x, ok, n, out);
  }

  template <class Io>
  void state_io(Io& io) {
    io(sum_, run_);
  }

 private:
  explicit RollingMean(std::size_t period) : sum_(period, Resum{period}, SumStart::PlusZero) {}
  WindowSum sum_;
  EqualRun run_;
};

}  // namespace ostrel::numeric
