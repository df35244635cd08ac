#pragma once
// What every candlestick recogniser shares: the measured shape of one candle and the history of
// the last k accepted candles that a k-candle pattern looks at.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/records.h"

namespace ostrel::candles {

using numeric::midpoint;

// One candle with the measures the pattern rules are written in. They are computed once when the
// candle is accepted; a rule reading them sees the same bits it would computing them itself.
struct Bar {
  double o = 0, h = 0, l = 0, c = 0, v = 0;
  double r = 0;   // range H - L
  double b = 0;   // body C - O (signed)
  double ab = 0;  // |b|
  double us = 0;  // upper shadow H - max(O, C)
  double ls = 0;  // lower shadow min(O, C) - L

  static Bar of(const Candle& k) {
    Bar x;
    x.o = k.open;
    x.h = k.high;
    x.l = k.low;
    x.c = k.close;
    x.v = k.volume;
    x.r = x.h - x.l;
    x.b = x.c - x.o;
    x.ab = std::fabs(x.b);
    x.us = x.h - std::max(x.o, x.c);
    x.ls = std::min(x.o, x.c) - x.l;
    return x;
  }

  template <class Io>
  void state_io(Io& io) {
    io(o, h, l, c, v, r, b, ab, us, ls);
  }

  bool bull() const { return o < c; }
  bool bear() const { return o > c; }
  // A candle with a range whose body is at most a tenth of it.
  bool doji() const { return r > 0 && ab <= 0.1 * r; }
  double body_top() const { return std::max(o, c); }
  double body_bottom() const { return std::min(o, c); }
  // +1 bullish, -1 bearish, 0 for a candle that opens where it closes.
  int direction() const { return bull() ? 1 : (bear() ? -1 : 0); }
};

// |x - y| within a fraction of the larger of the two magnitudes.
inline bool near_equal(double x, double y, double frac) {
  return std::fabs(x - y) <= frac * std::max(std::fabs(x), std::fabs(y));
}

// a < x < b
inline bool strictly_between(double a, double x, double b) { return a < x && x < b; }

template <std::size_t K>
using Window = std::array<Bar, K>;

// The last K accepted candles, oldest first, the current candle last. The K - 1 slots before the
// current one fill over the first K - 1 candles; until then a step only shifts and answers
// nothing, so the first answer comes on the K-th accepted candle. Rejected candles never get
// here (the candle adapter refuses them), so they never enter the history.
template <std::size_t K>
class CandleHistory {
  static_assert(K >= 1);

 public:
  // Enters the candle as the current one, evaluates `rule` over the window once the earlier
  // slots are full, then shifts the window by one.
  template <class Rule>
  std::optional<double> step(const Candle& k, Rule&& rule) {
    w_[K - 1] = Bar::of(k);
    std::optional<double> out;
    if (filled_ == K - 1) {
      out = static_cast<double>(rule(static_cast<const Window<K>&>(w_)));
    } else {
      ++filled_;
    }
    for (std::size_t i = 0; i + 1 < K; ++i) w_[i] = w_[i + 1];
    return out;
  }

  static constexpr std::size_t warmup_period() { return K; }

  template <class Io>
  void state_io(Io& io) {
    io(w_);
    io.at_most(filled_, K - 1);
  }

 private:
  Window<K> w_{};
  std::size_t filled_ = 0;  // earlier slots holding a candle, at most K - 1
};

// A parameterless member over the last K candles given by a rule over the window: a recogniser
// whose rule answers its code, or a shape measure whose rule answers a ratio. Each registry name
// is its own instantiation, so each name is its own type.
template <std::size_t K, auto Rule>
class Pattern {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Pattern create() { return {}; }
  std::optional<double> push(const Candle& k) { return hist_.step(k, Rule); }
  std::size_t warmup_period() const { return K; }

  template <class Io>
  void state_io(Io& io) {
    io(hist_);
  }

 private:
  CandleHistory<K> hist_;
};

}  // namespace ostrel::candles
