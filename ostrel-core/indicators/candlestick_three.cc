// Three-candle patterns: a (oldest), b (middle) and c (current) of the shared candle history.
// Each rule answers +1, -1 or 0.

#include <algorithm>
#include <cmath>

#include "ostrel-core/indicators/candlestick_common.h"
#include "ostrel-core/indicators/families.h"

namespace ostrel {
namespace {

using candles::Bar;
using candles::midpoint;
using candles::near_equal;
using candles::strictly_between;
using W = candles::Window<3>;

// Both helpers test every candle of the window, so one candle that passes neither bull() nor
// bear() makes both false.
bool all_bull(const W& w) { return w[0].bull() && w[1].bull() && w[2].bull(); }
bool all_bear(const W& w) { return w[0].bear() && w[1].bear() && w[2].bear(); }

// Each candle opens within the previous body and closes beyond it, upwards.
bool stepping_up(const W& w) {
  // Each open check is inclusive (b.o may equal a.o or a.c), but each .c must rise strictly: a.c
  // == b.c fails. No colour is tested here, so callers pair this with all_bull.
  const Bar &a = w[0], &b = w[1], &c = w[2];
  return a.o <= b.o && b.o <= a.c && a.c < b.c && b.o <= c.o && c.o <= b.c && b.c < c.c;
}

// The mirror of stepping_up.
bool stepping_down(const W& w) {
  // Same bounds reversed: opens inclusive, each .c strictly below the one before; callers pair it
  // with all_bear.
  const Bar &a = w[0], &b = w[1], &c = w[2];
  return a.o >= b.o && b.o >= a.c && a.c > b.c && b.o >= c.o && c.o >= b.c && b.c > c.c;
}

int abandoned_baby(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // The middle candle must first pass near_equal on b.c and b.o at 0.001; then b.h must sit
  // strictly under both a.l and c.l for +1, or b.l strictly over both a.h and c.h for -1.
  if (!near_equal(b.c, b.o, 0.001)) return 0;
  if (a.bear() && b.h < a.l && c.bull() && c.l > b.h) return 1;
  if (a.bull() && b.l > a.h && c.bear() && c.h < b.l) return -1;
  return 0;
}

int advance_block(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Only a bearish answer exists. The rising run needs .b shrinking strictly from a to c, and c.h
  // - c.c positive and at least b.h - b.c: 0.4 then 0.6 gives -1, 0.6 then 0.4 gives 0.
  if (!(all_bull(w) && stepping_up(w))) return 0;
  if (!(c.b < b.b && b.b < a.b)) return 0;
  return c.h - c.c > 0 && b.h - b.c <= c.h - c.c ? -1 : 0;
}

int downside_gap_three_methods(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Answers only -1. b.o must lie below a.c, strictly_between tests c.o against b.c and b.o, and
  // c.c against a.c and a.o.
  return a.bear() && b.bear() && b.o < a.c && c.bull() && strictly_between(b.c, c.o, b.o) &&
                 strictly_between(a.c, c.c, a.o)
             ? -1
             : 0;
}

int evening_doji_star(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Positive a.r and b.r keep the 0.5 and 0.1 factors from collapsing to zero thresholds. With a.o
  // = 100, a.c = 110, a.r = 15: 10 >= 7.5 passes, and c.c must fall below 110 - 0.3·10 = 107.
  return a.r > 0 && b.r > 0 && a.bull() && a.c - a.o >= 0.5 * a.r && b.ab <= 0.1 * b.r &&
                 a.c < b.body_bottom() && b.body_bottom() > c.body_top() && c.bear() &&
                 c.c < a.c - 0.3 * (a.c - a.o)
             ? -1
             : 0;
}

int morning_doji_star(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Mirror of evening_doji_star: with a.o = 110, a.c = 100, c.c must exceed 103, and
  // c.body_bottom() must clear b.body_top() strictly.
  return a.r > 0 && b.r > 0 && a.bear() && a.o - a.c >= 0.5 * a.r && b.ab <= 0.1 * b.r &&
                 a.c > b.body_top() && c.body_bottom() > b.body_top() && c.bull() &&
                 c.c > a.c + 0.3 * (a.o - a.c)
             ? 1
             : 0;
}

int morning_evening_star(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // a.b and c.b must be nonzero and b.ab at most half of both a.ab and c.ab; b's own colour is
  // never tested, only a's and c's.
  if (!(a.b != 0 && c.b != 0 && 2 * b.ab <= a.ab && 2 * b.ab <= c.ab)) return 0;
  const double m1 = midpoint(a.o, a.c);
  if (a.bear() && c.bull() && c.c > m1) return 1;
  if (a.bull() && c.bear() && c.c < m1) return -1;
  return 0;
}

int gap_side_by_side_white(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Both b and c need bull(), c.o within 0.1·b.r of b.o (b.r = 5 allows 0.5), and each .b no more
  // than twice the other. The sign then comes only from b's body lying strictly above or below
  // a's; overlapping bodies give 0.
  if (!(b.r > 0 && b.bull() && c.bull() && std::fabs(c.o - b.o) <= 0.1 * b.r && b.b <= 2 * c.b &&
        c.b <= 2 * b.b))
    return 0;
  if (b.body_bottom() > a.body_top()) return 1;
  if (a.body_bottom() > b.body_top()) return -1;
  return 0;
}

// Strict on both sides: a b.h equal to a.h is not inside.
bool inside_bar(const Bar& a, const Bar& b) { return b.h < a.h && b.l > a.l; }

int hikkake(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // After an inside b, c stepping strictly lower at both h and l gives +1, strictly higher at both
  // gives -1; a c that engulfs b or stays within it gives 0.
  if (!inside_bar(a, b)) return 0;
  if (c.h < b.h && c.l < b.l) return 1;
  if (c.h > b.h && c.l > b.l) return -1;
  return 0;
}

int hikkake_modified(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // As hikkake, but c.c must also end back over b.l for +1, or under b.h for -1.
  if (!inside_bar(a, b)) return 0;
  if (c.h < b.h && c.l < b.l && c.c > b.l) return 1;
  if (c.h > b.h && c.l > b.l && c.c < b.h) return -1;
  return 0;
}

int identical_three_crows(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Each .o need only pass near_equal against the previous .c at 0.001, while the .c values must
  // fall strictly.
  return all_bear(w) && a.c > b.c && b.c > c.c && near_equal(b.o, a.c, 0.001) &&
                 near_equal(c.o, b.c, 0.001)
             ? -1
             : 0;
}

int stalled_pattern(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Every range must be positive. With b.c = 50 and b.r = 4, c.o must be at least 49.6, and c.b at
  // most 0.3·c.r.
  return a.r > 0 && b.r > 0 && c.r > 0 && all_bull(w) && a.c < b.c && b.c < c.c &&
                 a.b >= 0.5 * a.r && b.b >= 0.5 * b.r && c.b <= 0.3 * c.r && c.o >= b.c - 0.1 * b.r
             ? -1
             : 0;
}

int stick_sandwich(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Answers only +1. If a.r is 0 the tolerance is 0, so c.c must equal a.c exactly; b.l must sit
  // strictly over a.c.
  return a.bear() && b.bull() && b.l > a.c && c.bear() && std::fabs(c.c - a.c) <= 0.1 * a.r ? 1 : 0;
}

// A gap that the third candle starts to close: the code needs the close to stay inside the gap.
int tasuki_gap(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // The colour pair picks the branch, and the inner test decides. Example: a.c = 100, b.o = 102,
  // c.c = 101 gives +1; c.c = 99 gives 0.
  if (a.bull() && b.bull() && b.o > a.c && c.bear() && strictly_between(b.o, c.o, b.c))
    return strictly_between(a.c, c.c, b.o) ? 1 : 0;
  if (a.bear() && b.bear() && b.o < a.c && c.bull() && strictly_between(b.c, c.o, b.o))
    return strictly_between(b.o, c.c, a.c) ? -1 : 0;
  return 0;
}

int three_inside(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Zero .b on a or b rejects. b.ab must be strictly smaller, b lies within a's o and c inclusive,
  // and c.c must pass strictly beyond a.o.
  if (!(a.b != 0 && b.b != 0 && b.ab < a.ab)) return 0;
  if (a.bear() && b.bull() && b.o >= a.c && b.c <= a.o && c.bull() && c.c > a.o) return 1;
  if (a.bull() && b.bear() && b.o <= a.c && b.c >= a.o && c.bear() && c.c < a.o) return -1;
  return 0;
}

int three_outside(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Only a.b must be nonzero; b.ab strictly larger and wrapping a inclusive, then c.c strictly
  // beyond b.c.
  if (!(a.b != 0 && a.ab < b.ab)) return 0;
  if (a.bear() && b.bull() && b.o <= a.c && b.c >= a.o && c.bull() && c.c > b.c) return 1;
  if (a.bull() && b.bear() && b.o >= a.c && b.c <= a.o && c.bear() && c.c < b.c) return -1;
  return 0;
}

int three_soldiers_or_crows(const W& w) {
  // Rising run checked first; a window cannot satisfy both because all_bull and all_bear exclude
  // each other.
  if (all_bull(w) && stepping_up(w)) return 1;
  if (all_bear(w) && stepping_down(w)) return -1;
  return 0;
}

int three_stars_in_south(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // t scales with c's larger magnitude: c.h = 50 gives t = 0.05, the most c.h - c.o and c.c - c.l
  // may be. c must also sit strictly inside b's h and l.
  const double t = 0.001 * std::max(std::fabs(c.h), std::fabs(c.l));
  return all_bear(w) && a.o - a.c <= a.c - a.l && a.c <= b.o && b.o <= a.o && b.c > a.c &&
                 b.l > a.l && b.o - b.c < a.o - a.c && c.h < b.h && c.l > b.l && c.h - c.o <= t &&
                 c.c - c.l <= t
             ? 1
             : 0;
}

// Body share of the range written as a division: the comparison of the quotient is the rule.
int tower_top_bottom(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  if (!(a.r > 0 && a.ab / a.r >= 0.5)) return 0;
  // This test is inverted: b is rejected only when b.r > 0 and its share exceeds 0.3, so a
  // zero-range b passes. a.ab = 6, a.r = 10 gives 0.6, enough for a or c.
  if (b.r > 0 && b.ab / b.r > 0.3) return 0;
  if (!(c.r > 0 && c.ab / c.r >= 0.5)) return 0;
  if (a.bull() && c.bear()) return -1;
  if (a.bear() && c.bull()) return 1;
  return 0;
}

int tristar(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  if (!(a.doji() && b.doji() && c.doji())) return 0;
  const double m1 = midpoint(a.o, a.c), m2 = midpoint(b.o, b.c), m3 = midpoint(c.o, c.c);
  // Only a strict extreme of m2 counts; a tie with m1 or m3 gives 0.
  if (m2 > m1 && m2 > m3) return -1;
  if (m2 < m1 && m2 < m3) return 1;
  return 0;
}

int two_crows(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Answers only -1: b.c must exceed a.c, c.o fall within b's o and c, and c.c within a's o and c.
  return a.bull() && b.bear() && b.c > a.c && c.bear() && strictly_between(b.c, c.o, b.o) &&
                 strictly_between(a.o, c.c, a.c)
             ? -1
             : 0;
}

int unique_three_river(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // a.r is not guarded here, so a zero-range a meets a.o - a.c >= 0; c.h may not exceed b.c.
  return a.bear() && a.o - a.c >= 0.5 * a.r && b.bear() && b.o <= a.o && b.c >= a.c && b.l < a.l &&
                 c.bull() && c.b <= 0.3 * c.r && c.h <= b.c
             ? 1
             : 0;
}

int upside_gap_three_methods(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Answers only +1, the gap needing b.o strictly over a.c.
  return a.bull() && b.bull() && b.o > a.c && c.bear() && strictly_between(b.o, c.o, b.c) &&
                 strictly_between(a.o, c.c, a.c)
             ? 1
             : 0;
}

int upside_gap_two_crows(const W& w) {
  const Bar &a = w[0], &b = w[1], &c = w[2];
  // Answers only -1; c.o must exceed b.o strictly and c.c fall strictly between a.c and b.c.
  return a.bull() && b.bear() && b.c > a.c && c.bear() && c.o > b.o &&
                 strictly_between(a.c, c.c, b.c)
             ? -1
             : 0;
}

// Binds a rule as a template argument, so each registered type carries its rule with no runtime
// state of its own.
template <int (*Rule)(const W&)>
using Three = candles::Pattern<3, Rule>;

}  // namespace

// Registers all 23 rules, each under its name with an empty second argument.
void register_candles_three(FamilyTable& t) {
  t.add<Three<abandoned_baby>>("AbandonedBaby", {});
  t.add<Three<advance_block>>("AdvanceBlock", {});
  t.add<Three<downside_gap_three_methods>>("DownsideGapThreeMethods", {});
  t.add<Three<evening_doji_star>>("EveningDojiStar", {});
  t.add<Three<morning_doji_star>>("MorningDojiStar", {});
  t.add<Three<morning_evening_star>>("MorningEveningStar", {});
  t.add<Three<gap_side_by_side_white>>("GapSideBySideWhite", {});
  t.add<Three<hikkake>>("Hikkake", {});
  t.add<Three<hikkake_modified>>("HikkakeModified", {});
  t.add<Three<identical_three_crows>>("IdenticalThreeCrows", {});
  t.add<Three<stalled_pattern>>("StalledPattern", {});
  t.add<Three<stick_sandwich>>("StickSandwich", {});
  t.add<Three<tasuki_gap>>("TasukiGap", {});
  t.add<Three<three_inside>>("ThreeInside", {});
  t.add<Three<three_outside>>("ThreeOutside", {});
  t.add<Three<three_soldiers_or_crows>>("ThreeSoldiersOrCrows", {});
  t.add<Three<three_stars_in_south>>("ThreeStarsInSouth", {});
  t.add<Three<tower_top_bottom>>("TowerTopBottom", {});
  t.add<Three<tristar>>("Tristar", {});
  t.add<Three<two_crows>>("TwoCrows", {});
  t.add<Three<unique_three_river>>("UniqueThreeRiver", {});
  t.add<Three<upside_gap_three_methods>>("UpsideGapThreeMethods", {});
  t.add<Three<upside_gap_two_crows>>("UpsideGapTwoCrows", {});
}

}  // namespace ostrel
