// Four- and five-candle patterns over the shared candle history, oldest candle first. Each rule
// answers +1, -1 or 0.

#include <algorithm>

#include "ostrel-core/indicators/candlestick_common.h"
#include "ostrel-core/indicators/families.h"

namespace ostrel {
namespace {

using candles::Bar;
using candles::strictly_between;
using W4 = candles::Window<4>;
using W5 = candles::Window<5>;

// ------------------------------------------------------------------------ four candles

// A bearish candle that opens at its high and closes at its low, within 0.05 of its range.
bool bear_marubozu(const Bar& x) {
  // Example: H=10, L=0, O=9.6 and C=0.3 pass, as 0.4 and 0.3 are both within 0.5 of the range's
  // ends.
  return x.bear() && x.r > 0 && x.h - x.o <= 0.05 * x.r && x.c - x.l <= 0.05 * x.r;
}

// Answers only +1 or 0. It needs two bearish marubozu, then a bearish candle whose open-to-high
// span strictly contains the second close, then a bearish candle that opens above the third high
// and closes below the third low.
int concealing_baby_swallow(const W4& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2], &d = w[3];
  return bear_marubozu(a) && bear_marubozu(b) && c.bear() && strictly_between(c.o, b.c, c.h) &&
                 d.bear() && d.o > c.h && d.c < c.l
             ? 1
             : 0;
}

int three_line_strike(const W4& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2], &d = w[3];
  // Three rising bullish candles, each opening inside the previous body, then a bearish one
  // opening above the third close and closing below the first open, answer +1.
  if (a.bull() && b.bull() && c.bull() && a.o <= b.o && b.o <= a.c && a.c < b.c && b.o <= c.o &&
      c.o <= b.c && b.c < c.c && d.bear() && d.o > c.c && d.c < a.o)
    return 1;
  if (a.bear() && b.bear() && c.bear() && a.o >= b.o && b.o >= a.c && a.c > b.c && b.o >= c.o &&
      c.o >= b.c && b.c > c.c && d.bull() && d.o < c.c && d.c > a.o)
    return -1;
  return 0;
}

// ------------------------------------------------------------------------ five candles

int breakaway(const W5& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2], &d = w[3], &e = w[4];
  // Since b.o < a.c is checked first, the span (b.o, a.c) is non-empty, and the last close must
  // fall strictly inside it.
  if (a.bear() && b.bear() && b.o < a.c && c.h < b.h && c.l < b.l && d.h < c.h && d.l < c.l &&
      d.bear() && e.bull() && strictly_between(b.o, e.c, a.c))
    return 1;
  if (a.bull() && b.bull() && b.o > a.c && c.h > b.h && c.l > b.l && d.h > c.h && d.l > c.l &&
      d.bull() && e.bear() && strictly_between(a.c, e.c, b.o))
    return -1;
  return 0;
}

// The three middle candles have bodies shorter than the first body and stay inside its range.
bool held_inside(const W5& w, double first_body) {
  const Bar& a = w[0];
  for (std::size_t i = 1; i <= 3; ++i) {
    const Bar& x = w[i];
    // Bodies compare strictly and highs and lows inclusively, so a middle candle touching the
    // first high still counts.
    if (!(x.ab < first_body && x.h <= a.h && x.l >= a.l)) return false;
  }
  return true;
}

int falling_three_methods(const W5& w) {
  const Bar &a = w[0], &e = w[4];
  // Example: O=10, C=6, H=10.5, L=5.5 gives range 5 and body 4, which is at least 2.5, so the
  // candle qualifies.
  if (!(a.r > 0 && a.bear() && a.o - a.c >= 0.5 * a.r)) return 0;
  return held_inside(w, a.o - a.c) && e.bear() && e.c < a.c ? -1 : 0;
}

int rising_three_methods(const W5& w) {
  const Bar &a = w[0], &e = w[4];
  if (!(a.r > 0 && a.bull() && a.c - a.o >= 0.5 * a.r)) return 0;
  return held_inside(w, a.c - a.o) && e.bull() && e.c > a.c ? 1 : 0;
}

int ladder_bottom(const W5& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2], &d = w[3], &e = w[4];
  // The fourth candle must have an upper shadow, and the fifth must open above the fourth's open.
  return a.bear() && b.bear() && c.bear() && a.o > b.o && b.o > c.o && a.c > b.c && b.c > c.c &&
                 d.bear() && d.o < d.h && e.bull() && e.o > d.o
             ? 1
             : 0;
}

int mat_hold(const W5& w) {
  const Bar &a = w[0], &e = w[4];
  if (!(a.r > 0 && a.bull())) return 0;
  const double b1 = a.c - a.o;
  if (!(b1 >= 0.5 * a.r)) return 0;
  // Seeding with a's high means the fifth close must clear the first high and every middle high.
  double lowest = w[1].l, highest = a.h;
  for (std::size_t i = 1; i <= 3; ++i) {
    if (!(w[i].ab <= 0.5 * b1)) return 0;
    lowest = std::min(lowest, w[i].l);
    highest = std::max(highest, w[i].h);
  }
  if (!(a.c < w[1].body_bottom())) return 0;
  // a.c - 0.5*b1 is the first body's midpoint. With O=10 and C=14, every middle low must stay
  // above 12.
  return lowest > a.c - 0.5 * b1 && e.bull() && e.c > highest ? 1 : 0;
}

// The window size sets the warm-up, so these answer first on the fourth or fifth accepted candle.
template <int (*Rule)(const W4&)>
using Four = candles::Pattern<4, Rule>;
template <int (*Rule)(const W5&)>
using Five = candles::Pattern<5, Rule>;

}  // namespace

void register_candles_multi(FamilyTable& t) {
  t.add<Four<concealing_baby_swallow>>("ConcealingBabySwallow", {});
  t.add<Four<three_line_strike>>("ThreeLineStrike", {});
  t.add<Five<breakaway>>("Breakaway", {});
  t.add<Five<falling_three_methods>>("FallingThreeMethods", {});
  t.add<Five<rising_three_methods>>("RisingThreeMethods", {});
  t.add<Five<ladder_bottom>>("LadderBottom", {});
  t.add<Five<mat_hold>>("MatHold", {});
}

}  // namespace ostrel
