#pragma once
// MACD lines: the difference of a fast and a slow exponential average of the same input, with an
// exponential signal average of that difference. Once the signal exists each push answers
// {macd, signal, histogram = macd - signal}.

#include <array>
#include <cstddef>
#include <optional>

#include "ostrel-core/numeric/ema_core.h"

namespace ostrel::numeric {

class MacdCore {
 public:
  // Preconditions (checked by the indicators' factories): 1 <= fast < slow, signal >= 1.
  MacdCore(std::size_t fast, std::size_t slow, std::size_t signal)
      : fast_(fast), slow_(slow), signal_(signal) {}

  std::optional<std::array<double, 3>> push(double x) {
    const auto ef = fast_.push(x);
    const auto es = slow_.push(x);
    if (!ef || !es) return std::nullopt;
    const double macd = *ef - *es;
    const auto sig = signal_.push(macd);
    if (!sig) return std::nullopt;
    return std::array<double, 3>{macd, *sig, macd - *sig};
  }

  // Accepted inputs up to and including the first lines.
  std::size_t warmup_period() const { return slow_.period() + signal_.period() - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(fast_, slow_, signal_);
  }

 private:
  EmaCore fast_, slow_, signal_;
};

}  // namespace ostrel::numeric
