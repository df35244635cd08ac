// Swing-pattern detectors on the swing pivot tracker. Once the tracker holds the pivots a
// pattern needs, every valid candle answers: the pattern's sign on a candle that confirms a pivot
// and completes the pattern, 0 otherwise. The rules only run on confirming candles.

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "ostrel-core/indicators/chart_common.h"
#include "ostrel-core/indicators/families.h"

namespace ostrel {
namespace {

using chart::by_last;
using chart::equal_within;
using chart::in_range;
using chart::leg_ratio;
using chart::SwingPivot;
using Pivots = std::span<const SwingPivot>;

// A parameterless member holding exactly the pivots its rule reads.
template <class Rule>
class SwingSignal {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<SwingSignal, IndicatorError> create() { return SwingSignal(); }
  // The tracker is stepped on every candle, so pivots build up during warm-up. Until it holds
  // kNeeds pivots the answer is empty. After that, a candle that confirms no pivot reads 0, and
  // only a confirming candle runs the rule.
  std::optional<double> push(const Candle& c) {
    const bool confirmed = tracker_.step(c.high, c.low);
    if (tracker_.size() < Rule::kNeeds) return std::nullopt;
    if (!confirmed) return 0.0;
    return Rule::signal(tracker_.pivots());
  }
  // This is one candle more than the number of pivots the rule reads.
  static constexpr std::size_t warmup_period() { return Rule::kNeeds + 1; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io(tracker_);
  }

 private:
  // The tracker is sized by the rule's pivot count. Each rule indexes p[0] as the oldest pivot up
  // to p[kNeeds - 1] as the newest.
  chart::SwingTracker tracker_{Rule::kNeeds};
};

// Five-point harmonic patterns X, A, B, C, D with four leg-ratio ranges.
struct HarmonicRanges {
  // These are lo/hi bounds for the AB/XA, BC/AB, CD/BC and AD/XA ratios, in that order, matching
  // the four checks in Harmonic::signal.
  double ab_xa_lo, ab_xa_hi, bc_ab_lo, bc_ab_hi, cd_bc_lo, cd_bc_hi, ad_xa_lo, ad_xa_hi;
};

// Templating on a reference to a constexpr table makes each pattern its own type, so each can be
// registered under its own name.
template <const HarmonicRanges& R>
struct Harmonic {
  static constexpr std::size_t kNeeds = 5;
  static double signal(Pivots p) {
    const double x = p[0].price, a = p[1].price, b = p[2].price, c = p[3].price, d = p[4].price;
    // All four ratios must fall in their ranges. With kGartley, an AB leg 0.6 of XA passes the
    // first check and 0.5 fails it.
    return in_range(leg_ratio(a, b, x, a), R.ab_xa_lo, R.ab_xa_hi) &&
                   in_range(leg_ratio(b, c, a, b), R.bc_ab_lo, R.bc_ab_hi) &&
                   in_range(leg_ratio(c, d, b, c), R.cd_bc_lo, R.cd_bc_hi) &&
                   in_range(leg_ratio(a, d, x, a), R.ad_xa_lo, R.ad_xa_hi)
               ? by_last(p[4])
               : 0.0;
  }
};

constexpr HarmonicRanges kGartley{0.55, 0.7, 0.382, 0.886, 1.13, 1.618, 0.74, 0.84};
constexpr HarmonicRanges kBat{0.382, 0.5, 0.382, 0.886, 1.618, 2.618, 0.84, 0.93};
constexpr HarmonicRanges kButterfly{0.74, 0.84, 0.382, 0.886, 1.618, 2.618, 1.27, 1.618};
constexpr HarmonicRanges kCrab{0.382, 0.618, 0.382, 0.886, 2.24, 3.618, 1.55, 1.65};
// Shark is the only table whose AB leg must be longer than XA (1.13 to 1.618 times).
constexpr HarmonicRanges kShark{1.13, 1.618, 1.618, 2.24, 0.382, 0.886, 0.886, 1.13};

// Cypher measures C and D from X: AB/XA, XC/XA, CD/XC.
struct Cypher {
  static constexpr std::size_t kNeeds = 5;
  static double signal(Pivots p) {
    const double x = p[0].price, a = p[1].price, b = p[2].price, c = p[3].price, d = p[4].price;
    // XC is measured from X, so C must lie 1.272 to 1.414 times the XA leg away from X. CD is then
    // taken against XC, not BC.
    return in_range(leg_ratio(a, b, x, a), 0.382, 0.618) &&
                   in_range(leg_ratio(x, c, x, a), 1.272, 1.414) &&
                   in_range(leg_ratio(c, d, x, c), 0.74, 0.83)
               ? by_last(p[4])
               : 0.0;
  }
};

struct Abcd {
  static constexpr std::size_t kNeeds = 4;
  static double signal(Pivots p) {
    const double a = p[0].price, b = p[1].price, c = p[2].price, d = p[3].price;
    // Besides the two ratios, the AB and CD legs must have lengths equal within 0.1.
    return in_range(leg_ratio(b, c, a, b), 0.382, 0.886) &&
                   in_range(leg_ratio(c, d, b, c), 1.13, 2.618) &&
                   equal_within(chart::magnitude(b - a), chart::magnitude(d - c), 0.1)
               ? by_last(p[3])
               : 0.0;
  }
};

struct ThreeDrives {
  static constexpr std::size_t kNeeds = 7;
  static double signal(Pivots p) {
    // leg[0] stays unused so that each index names the pivot ending the leg.
    std::array<double, 7> leg{};  // leg[k] = |P_k - P_{k-1}|, k = 1..6
    for (std::size_t k = 1; k < 7; ++k) leg[k] = chart::magnitude(p[k].price - p[k - 1].price);
    // drive(k) tests leg k against leg k - 1, using the three pivots k - 2, k - 1 and k.
    const auto drive = [&](std::size_t k) {  // L_k / L_{k-1} as a leg ratio
      return in_range(leg_ratio(p[k - 1].price, p[k].price, p[k - 2].price, p[k - 1].price), 1.13,
                      1.75);
    };
    // Legs 2, 4 and 6 must each be 1.13 to 1.75 times the leg before them. Those three legs must
    // agree within 0.2, and legs 1, 3 and 5 between them within 0.3.
    return drive(2) && drive(4) && drive(6) && equal_within(leg[2], leg[4], 0.2) &&
                   equal_within(leg[4], leg[6], 0.2) && equal_within(leg[1], leg[3], 0.3) &&
                   equal_within(leg[3], leg[5], 0.3)
               ? by_last(p[6])
               : 0.0;
  }
};

struct HeadAndShoulders {
  static constexpr std::size_t kNeeds = 5;
  static double signal(Pivots p) {
    const double p0 = p[0].price, p1 = p[1].price, p2 = p[2].price, p3 = p[3].price,
                 p4 = p[4].price;
    // Pivots 0 and 4 are the shoulders and 1 and 3 the neckline points. Both pairs must match
    // within 0.03 before the head is looked at.
    if (!(equal_within(p0, p4, 0.03) && equal_within(p1, p3, 0.03))) return 0.0;
    // A head above both shoulders, ending on a pivot of kind > 0, reads -1; the mirror case reads
    // +1. A head between the shoulders, or a kind that disagrees, reads 0.
    if (p2 > p0 && p2 > p4 && p[4].kind > 0) return -1.0;
    if (p2 < p0 && p2 < p4 && p[4].kind < 0) return 1.0;
    return 0.0;
  }
};

struct DoubleTopBottom {
  static constexpr std::size_t kNeeds = 3;
  static double signal(Pivots p) {
    // The pivots two apart, the first and the last of three, must match within 0.03.
    return equal_within(p[0].price, p[2].price, 0.03) ? by_last(p[2]) : 0.0;
  }
};

struct TripleTopBottom {
  static constexpr std::size_t kNeeds = 5;
  static double signal(Pivots p) {
    return equal_within(p[0].price, p[2].price, 0.03) && equal_within(p[2].price, p[4].price, 0.03)
               ? by_last(p[4])
               : 0.0;
  }
};

struct RectangleRange {
  static constexpr std::size_t kNeeds = 4;
  static double signal(Pivots p) {
    return equal_within(p[0].price, p[2].price, 0.03) && equal_within(p[1].price, p[3].price, 0.03)
               ? by_last(p[3])
               : 0.0;
  }
};

struct FlagPennant {
  static constexpr std::size_t kNeeds = 3;
  static double signal(Pivots p) {
    const double pole = p[1].price - p[0].price;
    // The pole must be nonzero and the last move less than half its size. For example, 100, 110,
    // 106 gives a pole of 10 and a move of 4 < 5, so it passes.
    if (!(pole != 0 && chart::magnitude(p[2].price - p[1].price) < 0.5 * chart::magnitude(pole)))
      return 0.0;
    // The sign follows the kind of the pole's end pivot: +1 when it has kind > 0.
    return p[1].kind > 0 ? 1.0 : -1.0;
  }
};

struct CupAndHandle {
  static constexpr std::size_t kNeeds = 4;
  static double signal(Pivots p) {
    const double p1 = p[1].price, p2 = p[2].price, p3 = p[3].price;
    // The two rims, pivots 0 and 2, must match within 0.03.
    if (!equal_within(p[0].price, p2, 0.03)) return 0.0;
    // When the last pivot has kind < 0, the handle low must sit between the cup bottom and the
    // rim, for example 90 < 95 < 100. The kind > 0 case is the mirror.
    if (p[3].kind < 0) return p1 < p3 && p2 > p3 ? 1.0 : 0.0;
    return p1 > p3 && p2 < p3 ? -1.0 : 0.0;
  }
};

// The two swing highs and two swing lows of four alternating pivots, oldest first per kind.
struct HighsLows {
  double h1, h2, l1, l2;
  explicit HighsLows(Pivots p) {
    // hi is 0 when the oldest pivot has kind > 0, else 1. The same kind then recurs two slots
    // later.
    const std::size_t hi = p[0].kind > 0 ? 0 : 1, lo = 1 - hi;
    h1 = p[hi].price;
    h2 = p[hi + 2].price;
    l1 = p[lo].price;
    l2 = p[lo + 2].price;
  }
};

struct Wedge {
  static constexpr std::size_t kNeeds = 4;
  static double signal(Pivots p) {
    const HighsLows s(p);
    const double dh = s.h2 - s.h1, dl = s.l2 - s.l1;
    // Highs 100 to 104 (dh 4) and lows 90 to 96 (dl 6): both rise, with the lows rising faster, so
    // -1.
    if (dl > dh && dl > 0 && dh > 0) return -1.0;  // rising wedge
    // Both fall, with the highs falling faster than the lows, so +1.
    if (dh < dl && dl < 0 && dh < 0) return 1.0;   // falling wedge
    return 0.0;
  }
};

struct Triangle {
  static constexpr std::size_t kNeeds = 4;
  static double signal(Pivots p) {
    const HighsLows s(p);
    const bool highs_flat = equal_within(s.h1, s.h2, 0.03);
    const bool lows_flat = equal_within(s.l1, s.l2, 0.03);
    // Rising and falling are judged against a 3% band: lows 100 to 104 rise, lows 100 to 102 do
    // not.
    const bool rising_lows = s.l2 > 1.03 * s.l1;
    const bool falling_highs = s.h2 < 0.97 * s.h1;
    if (highs_flat && rising_lows) return 1.0;
    if (falling_highs && lows_flat) return -1.0;
    // With highs falling and lows rising, the sign comes from the last pivot.
    if (!highs_flat && falling_highs && rising_lows) return by_last(p[3]);
    return 0.0;
  }
};

}  // namespace

void register_chart_swings(FamilyTable& t) {
  t.add<SwingSignal<Abcd>>("Abcd", {});
  t.add<SwingSignal<Harmonic<kGartley>>>("Gartley", {});
  t.add<SwingSignal<Harmonic<kBat>>>("Bat", {});
  t.add<SwingSignal<Harmonic<kButterfly>>>("Butterfly", {});
  t.add<SwingSignal<Harmonic<kCrab>>>("Crab", {});
  t.add<SwingSignal<Harmonic<kShark>>>("Shark", {});
  t.add<SwingSignal<Cypher>>("Cypher", {});
  t.add<SwingSignal<ThreeDrives>>("ThreeDrives", {});
  t.add<SwingSignal<HeadAndShoulders>>("HeadAndShoulders", {});
  t.add<SwingSignal<DoubleTopBottom>>("DoubleTopBottom", {});
  t.add<SwingSignal<TripleTopBottom>>("TripleTopBottom", {});
  t.add<SwingSignal<RectangleRange>>("RectangleRange", {});
  t.add<SwingSignal<Wedge>>("Wedge", {});
  t.add<SwingSignal<Triangle>>("Triangle", {});
  t.add<SwingSignal<FlagPennant>>("FlagPennant", {});
  t.add<SwingSignal<CupAndHandle>>("CupAndHandle", {});
}

}  // namespace ostrel
