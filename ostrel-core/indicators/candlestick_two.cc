// Two-candle patterns: the previous candle p and the current candle x. Each rule answers +1, -1
// or 0 and is evaluated over the window of the shared candle history.

#include <algorithm>
#include <cmath>

#include "ostrel-core/indicators/candlestick_common.h"
#include "ostrel-core/indicators/families.h"

namespace ostrel {
namespace {

using candles::Bar;
using candles::midpoint;
using candles::strictly_between;
using W = candles::Window<2>;

int doji_star(const W& w) {
  const Bar &p = w[0], &x = w[1];
  if (!(x.r > 0 && p.r > 0 && p.ab >= 0.5 * p.r && x.ab <= 0.1 * x.r)) return 0;
  if (p.bear() && p.c > x.body_top()) return 1;
  if (p.bull() && p.c < x.body_bottom()) return -1;
  return 0;
}

// The current body strictly larger and wrapping the previous one.
int engulfing(const W& w) {
  const Bar &p = w[0], &x = w[1];
  if (!(p.b != 0 && p.ab < x.ab)) return 0;
  if (p.bear() && x.bull() && x.c >= p.o && x.o <= p.c) return 1;
  if (p.bull() && x.bear() && x.c <= p.o && x.o >= p.c) return -1;
  return 0;
}

int harami(const W& w) {
  const Bar &p = w[0], &x = w[1];
  if (!(x.b != 0 && p.b != 0 && x.ab < p.ab)) return 0;
  if (p.bear() && x.bull() && x.c <= p.o && x.o >= p.c) return 1;
  if (p.bull() && x.bear() && x.o <= p.c && x.c >= p.o) return -1;
  return 0;
}

int harami_cross(const W& w) {
  const Bar &p = w[0], &x = w[1];
  if (p.doji() || !x.doji()) return 0;
  const double lo = p.body_bottom(), hi = p.body_top();
  if (!(lo <= x.o && x.o <= hi && lo <= x.c && x.c <= hi)) return 0;
  // A previous candle without a body is neither bullish nor bearish: no code.
  return p.bear() ? 1 : (p.bull() ? -1 : 0);
}

int homing_pigeon(const W& w) {
  const Bar &p = w[0], &x = w[1];
  return p.bear() && x.bear() && x.o <= p.o && x.c >= p.c && p.o - p.c > x.o - x.c ? 1 : 0;
}

// A long bearish candle followed by a bullish one opening below its low: the base the three
// neck-line patterns share.
bool long_bear_then_gap_down_bull(const Bar& p, const Bar& x) {
  return p.r > 0 && p.bear() && p.o - p.c >= 0.5 * p.r && x.bull() && x.o < p.l;
}

int in_neck(const W& w) {
  const Bar &p = w[0], &x = w[1];
  if (!long_bear_then_gap_down_bull(p, x)) return 0;
  return p.c <= x.c && x.c <= p.c + 0.1 * (p.o - p.c) ? -1 : 0;
}

int on_neck(const W& w) {
  const Bar &p = w[0], &x = w[1];
  if (!long_bear_then_gap_down_bull(p, x)) return 0;
  return std::fabs(x.c - p.l) <= 0.05 * p.r ? -1 : 0;
}

int thrusting(const W& w) {
  const Bar &p = w[0], &x = w[1];
  if (!long_bear_then_gap_down_bull(p, x)) return 0;
  return strictly_between(p.c + 0.1 * (p.o - p.c), x.c, midpoint(p.o, p.c)) ? -1 : 0;
}

// Two near-marubozu candles of opposite colour with a gap between them: +1 when a bearish one is
// followed by a bullish one gapping up, -1 for the mirror, 0 otherwise.
int kicking_shape(const Bar& p, const Bar& x) {
  if (!(p.r > 0 && p.ab >= 0.95 * p.r && x.r > 0 && x.ab >= 0.95 * x.r)) return 0;
  if (p.bear() && x.bull() && x.l > p.h) return 1;
  if (p.bull() && x.bear() && x.h < p.l) return -1;
  return 0;
}

int kicking(const W& w) { return kicking_shape(w[0], w[1]); }

// The direction of the longer body; equal bodies follow the older candle.
int kicking_by_length(const W& w) {
  const Bar &p = w[0], &x = w[1];
  if (kicking_shape(p, x) == 0) return 0;
  return p.ab >= x.ab ? p.direction() : x.direction();
}

int matching_low(const W& w) {
  const Bar &p = w[0], &x = w[1];
  return p.bear() && x.bear() && std::fabs(x.c - p.c) <= 0.05 * midpoint(p.r, x.r) ? 1 : 0;
}

int piercing_dark_cloud(const W& w) {
  const Bar &p = w[0], &x = w[1];
  const double m1 = midpoint(p.o, p.c);
  if (p.bear() && x.bull() && x.o < p.l && strictly_between(m1, x.c, p.o)) return 1;
  if (p.bull() && x.bear() && x.o > p.h && strictly_between(p.o, x.c, m1)) return -1;
  return 0;
}

int counterattack(const W& w) {
  const Bar &p = w[0], &x = w[1];
  // The tolerance is 0.05·(r1 + r), then halved, in that order.
  if (!(p.ab >= 0.5 * p.r && x.ab >= 0.5 * x.r && std::fabs(x.c - p.c) <= 0.05 * (p.r + x.r) / 2))
    return 0;
  if (x.bull() && p.bear()) return 1;
  if (x.bear() && p.bull()) return -1;
  return 0;
}

int separating_lines(const W& w) {
  const Bar &p = w[0], &x = w[1];
  if (!(x.r > 0 && p.r > 0 && std::fabs(x.o - p.o) <= 0.05 * p.r && x.ab >= 0.5 * x.r)) return 0;
  if (x.bull() && p.bear() && x.o - x.l <= 0.05 * x.r) return 1;
  if (x.bear() && p.bull() && x.h - x.o <= 0.05 * x.r) return -1;
  return 0;
}

// Matching lows are tested first, so a pair matching at both ends answers +1.
int tweezer(const W& w) {
  const Bar &p = w[0], &x = w[1];
  if (candles::near_equal(x.l, p.l, 0.001)) return 1;
  if (candles::near_equal(x.h, p.h, 0.001)) return -1;
  return 0;
}

template <int (*Rule)(const W&)>
using Two = candles::Pattern<2, Rule>;

}  // namespace

void register_candles_two(FamilyTable& t) {
  t.add<Two<doji_star>>("DojiStar", {});
  t.add<Two<engulfing>>("Engulfing", {});
  t.add<Two<harami>>("Harami", {});
  t.add<Two<harami_cross>>("HaramiCross", {});
  t.add<Two<homing_pigeon>>("HomingPigeon", {});
  t.add<Two<in_neck>>("InNeck", {});
  t.add<Two<on_neck>>("OnNeck", {});
  t.add<Two<thrusting>>("Thrusting", {});
  t.add<Two<kicking>>("Kicking", {});
  t.add<Two<kicking_by_length>>("KickingByLength", {});
  t.add<Two<matching_low>>("MatchingLow", {});
  t.add<Two<piercing_dark_cloud>>("PiercingDarkCloud", {});
  t.add<Two<counterattack>>("Counterattack", {});
  t.add<Two<separating_lines>>("SeparatingLines", {});
  t.add<Two<tweezer>>("Tweezer", {});
}

}  // namespace ostrel
