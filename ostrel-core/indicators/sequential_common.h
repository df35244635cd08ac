#pragma once
// Pieces shared by the sequential-counting members: the capped setup counter and the checks of
// their lookbacks and lengths.

#include <algorithm>
#include <cstddef>
#include <initializer_list>

#include "ostrel-core/errors.h"
#include "ostrel-core/param_checks.h"
#include "ostrel-core/result.h"

namespace ostrel::sequential {

// Consecutive closes below (buy) or above (sell) a reference close, each count capped at the
// setup length: a run longer than the length stays at the length. A close equal to its reference
// ends both runs. A buy count reads as a positive setup value, a sell count as a negative one.
class SetupCounter {
 public:
  explicit SetupCounter(std::size_t length) : length_(length) {}

  void step(double close, double reference) {
    if (close < reference) {
      buy_ = std::min(length_, buy_ + 1);
      sell_ = 0;
    } else if (close > reference) {
      sell_ = std::min(length_, sell_ + 1);
      buy_ = 0;
    } else {
      buy_ = 0;
      sell_ = 0;
    }
  }

  std::size_t buy() const { return buy_; }
  std::size_t sell() const { return sell_; }
  bool buy_complete() const { return buy_ == length_; }
  bool sell_complete() const { return sell_ == length_; }
  double value() const {
    if (buy_ > 0) return static_cast<double>(buy_);
    if (sell_ > 0) return -static_cast<double>(sell_);
    return 0.0;
  }
  template <class Io>
  void state_io(Io& io) {
    io.same(length_);
    io.at_most(buy_, length_);
    io.at_most(sell_, length_);
  }

 private:
  std::size_t length_;
  std::size_t buy_ = 0, sell_ = 0;
};

// Lookbacks and lengths: every zero is reported before any length beyond the window limit. The
// limit applies to the counts too, so no parameter reaches a ring or a counter unbounded.
[[nodiscard]] inline Status<IndicatorError> check_counts(std::initializer_list<std::size_t> ns) {
  if (auto s = check_nonzero(ns); !s) return s;
  return check_max(ns);
}

}  // namespace ostrel::sequential
