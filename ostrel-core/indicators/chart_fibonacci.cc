// Fibonacci tools drawn on the latest confirmed swings of the swing pivot tracker. Once the
// tracker holds the pivots a member needs, every valid candle answers from the pivots held at
// that moment (a pivot confirmed on this candle already counts). Index differences are taken in
// unsigned 64-bit arithmetic before conversion, as pivot indexes never exceed the current one.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/chart_common.h"
#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/midpoint.h"

namespace ostrel {
namespace {

using chart::SwingPivot;
using Pivots = std::span<const SwingPivot>;

inline double span_of(std::uint64_t later, std::uint64_t earlier) {
  // Callers pass the later index first; the unsigned difference is exact before conversion to
  // double.
  return static_cast<double>(later - earlier);
}

// Shell: capacity, needs and declared warm-up come from the level set.
template <class Levels>
class SwingLevels {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr auto kExtraNames = Levels::kNames;
  [[nodiscard]] static Result<SwingLevels, IndicatorError> create() { return SwingLevels(); }
  // Every candle steps the tracker; until kNeeds pivots are held the answer is nullopt and out_
  // keeps its last values (zeros before any compute). Once ready, out_ is refilled and its first
  // slot is the primary value.
  std::optional<double> push(const Candle& c) {
    tracker_.step(c.high, c.low);
    if (tracker_.size() < Levels::kNeeds) return std::nullopt;
    Levels::compute(tracker_.pivots(), tracker_.current_index(), out_);
    return out_[0];
  }
  std::span<const double> extras() const { return out_; }
  // Taken from kWarmup, which can differ from kNeeds: TimeZones declares 2 but answers after 1
  // pivot.
  static constexpr std::size_t warmup_period() { return Levels::kWarmup; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    // out_ is saved with the tracker so extras() after a restore matches the last answer.
    io(tracker_, out_);
  }

 private:
  // Each kCapacity here is at most 6, within the tracker's seven pivot slots; when it equals
  // kNeeds, compute sees exactly the newest kNeeds pivots.
  chart::SwingTracker tracker_{Levels::kCapacity};
  std::array<double, kExtraNames.size()> out_{};
};

constexpr std::array<std::string_view, 7> kRetracementNames{
    "level_0", "level_236", "level_382", "level_500", "level_618", "level_786", "level_1000"};

void retracement(double pa, double pb, std::array<double, 7>& o) {
  // Levels run from pb at level_0 toward pa at level_1000. Example pa = 100, pb = 80: d = 20,
  // level_382 = 87.64, level_618 = 92.36, level_1000 = 100.
  const double d = pa - pb;
  o = {0 * d + pb,     pb + 0.236 * d, pb + 0.382 * d, pb + 0.5 * d,
       pb + 0.618 * d, pb + 0.786 * d, pb + d};
}

struct Retracement {
  static constexpr std::size_t kCapacity = 2, kNeeds = 2, kWarmup = 2;
  static constexpr auto kNames = kRetracementNames;
  static void compute(Pivots p, std::uint64_t, std::array<double, 7>& o) {
    // With capacity 2 these are the only two pivots held; the older is pa.
    retracement(p[p.size() - 2].price, p[p.size() - 1].price, o);
  }
};

// The retracement of the widest consecutive swing held; the later pair wins a tie.
struct AutoFib {
  static constexpr std::size_t kCapacity = 6, kNeeds = 2, kWarmup = 2;
  static constexpr auto kNames = kRetracementNames;
  static void compute(Pivots p, std::uint64_t, std::array<double, 7>& o) {
    std::size_t best = 0;
    double widest = chart::magnitude(p[1].price - p[0].price);
    // Scans consecutive pairs; >= lets a later equal swing win. Prices 100, 80, 95, 75 give widths
    // 20, 15, 20, so best = 2 and retracement(95, 75).
    for (std::size_t j = 1; j + 1 < p.size(); ++j) {
      const double w = chart::magnitude(p[j + 1].price - p[j].price);
      if (w >= widest) {
        widest = w;
        best = j;
      }
    }
    retracement(p[best].price, p[best + 1].price, o);
  }
};

struct Extension {
  static constexpr std::size_t kCapacity = 2, kNeeds = 2, kWarmup = 2;
  static constexpr std::array<std::string_view, 5> kNames{"level_1272", "level_1414", "level_1618",
                                                          "level_2000", "level_2618"};
  static void compute(Pivots p, std::uint64_t, std::array<double, 5>& o) {
    // Levels lie beyond p[1], projected from p[0]: pa = 80, p[1] = 100 gives d = 20, level_1618 =
    // 112.36, level_2000 = 120.
    const double pa = p[0].price, d = p[1].price - pa;
    o = {pa + 1.272 * d, pa + 1.414 * d, pa + 1.618 * d, pa + (d + d), pa + 2.618 * d};
  }
};

struct Projection {
  static constexpr std::size_t kCapacity = 3, kNeeds = 3, kWarmup = 3;
  static constexpr std::array<std::string_view, 4> kNames{"level_618", "level_1000", "level_1618",
                                                          "level_2618"};
  static void compute(Pivots p, std::uint64_t, std::array<double, 4>& o) {
    // The first swing is replayed from p[2]: 100, 120, 110 give d = 20, level_618 = 122.36,
    // level_1000 = 130.
    const double d = p[1].price - p[0].price, p2 = p[2].price;
    o = {p2 + 0.618 * d, p2 + d, p2 + 1.618 * d, p2 + 2.618 * d};
  }
};

struct GoldenPocket {
  static constexpr std::size_t kCapacity = 2, kNeeds = 2, kWarmup = 2;
  static constexpr std::array<std::string_view, 3> kNames{"low", "mid", "high"};
  static void compute(Pivots p, std::uint64_t, std::array<double, 3>& o) {
    const double pa = p[0].price, pb = p[1].price;
    const double a = pb + 0.618 * (pa - pb), b = pb + 0.65 * (pa - pb);
    // min and max order the two cuts whatever the swing direction: pa = 100, pb = 80 gives 92.36
    // and 93.
    const double low = std::min(a, b), high = std::max(a, b);
    o = {low, numeric::midpoint(low, high), high};
  }
};

struct TimeZones {
  static constexpr std::size_t kCapacity = 2, kNeeds = 1, kWarmup = 2;
  static constexpr std::array<std::string_view, 2> kNames{"on_zone", "bars_to_next"};
  static void compute(Pivots p, std::uint64_t cur, std::array<double, 2>& o) {
    // h counts bars from the newest pivot's index to the current bar; h = 0 answers on_zone 0 and
    // bars_to_next 1.
    const std::uint64_t h = cur - p[p.size() - 1].index;
    if (h == 0) {
      o = {0, 1};
      return;
    }
    // Walk the sequence 1, 2, 3, 5, ... up to the first term above h. At most about ninety terms
    // fit in 64 bits; past the last one the next term is certainly above h.
    std::uint64_t a = 1, b = 2;
    // h = 1 is a zone before the loop runs. Trace h = 4: b goes 2, 3, 5, never equal, so on_zone 0
    // and bars_to_next 1; h = 5 hits b = 5, then b = 8, giving 1 and 3.
    bool on_zone = h == 1;
    double next = static_cast<double>(b);
    while (b <= h) {
      if (b == h) on_zone = true;
      // When a + b would pass the 64-bit maximum, the next term is formed in double and the loop
      // stops with b still at or under h.
      if (a > std::numeric_limits<std::uint64_t>::max() - b) {
        next = static_cast<double>(a) + static_cast<double>(b);
        break;
      }
      const std::uint64_t c = a + b;
      a = b;
      b = c;
      next = static_cast<double>(b);
    }
    // The integer gap b - h is used when the loop ended past h; otherwise the double term from the
    // overflow branch.
    o = {on_zone ? 1.0 : 0.0, b > h ? static_cast<double>(b - h) : next - static_cast<double>(h)};
  }
};

struct Fan {
  static constexpr std::size_t kCapacity = 2, kNeeds = 2, kWarmup = 2;
  static constexpr std::array<std::string_view, 3> kNames{"fan_382", "fan_500", "fan_618"};
  static void compute(Pivots p, std::uint64_t cur, std::array<double, 3>& o) {
    const double pa = p[0].price, pb = p[1].price;
    // u is 1 when the current bar is p[1]'s bar. Example pa = 100, pb = 120, p[1] ten bars after
    // p[0], current bar fifteen after: u = 1.5, fan_500 = 115.
    const double u = span_of(cur, p[0].index) / span_of(p[1].index, p[0].index);
    o = {pa + 0.382 * (pb - pa) * u, pa + 0.5 * (pb - pa) * u, pa + 0.618 * (pb - pa) * u};
  }
};

struct Arcs {
  static constexpr std::size_t kCapacity = 2, kNeeds = 2, kWarmup = 2;
  static constexpr std::array<std::string_view, 3> kNames{"arc_382", "arc_500", "arc_618"};
  static void compute(Pivots p, std::uint64_t cur, std::array<double, 3>& o) {
    const double pa = p[0].price, pb = p[1].price;
    // u counts from p[1], so u = 0 reproduces the retracement levels; u = 0.6 gives w = 0.8, and
    // from u = 1 on the clamp makes w 0 and every level pb.
    const double u = span_of(cur, p[1].index) / span_of(p[1].index, p[0].index);
    const double w = std::sqrt(std::max(1 - u * u, 0.0));
    o = {pb + 0.382 * (pa - pb) * w, pb + 0.5 * (pa - pb) * w, pb + 0.618 * (pa - pb) * w};
  }
};

struct Channel {
  static constexpr std::size_t kCapacity = 3, kNeeds = 3, kWarmup = 3;
  static constexpr std::array<std::string_view, 4> kNames{"base", "level_618", "level_1000",
                                                          "level_1618"};
  static void compute(Pivots p, std::uint64_t cur, std::array<double, 4>& o) {
    const double p0 = p[0].price;
    // The base line runs through p[0] and p[2]; off is p[1]'s distance from it. Example 100 at bar
    // 0, 120 at bar 5, 110 at bar 10: s = 1, off = 15; at bar 12, base = 112, level_1000 = 127.
    const double s = (p[2].price - p0) / span_of(p[2].index, p[0].index);
    const double base = p0 + span_of(cur, p[0].index) * s;
    const double off = p[1].price - (p0 + span_of(p[1].index, p[0].index) * s);
    o = {base, base + 0.618 * off, base + off, base + 1.618 * off};
  }
};

// The densest cluster of retracement levels (38.2, 50 and 61.8 % of every consecutive swing
// held); the later level's cluster wins a tie.
struct Confluence {
  static constexpr std::size_t kCapacity = 6, kNeeds = 3, kWarmup = 3;
  static constexpr std::array<std::string_view, 2> kNames{"price", "strength"};
  static void compute(Pivots p, std::uint64_t, std::array<double, 2>& o) {
    // Three levels per consecutive swing: at least two swings give six levels, at most five fill
    // all fifteen slots.
    std::array<double, 3 * (kCapacity - 1)> levels{};
    std::size_t n = 0;
    for (std::size_t j = 0; j + 1 < p.size(); ++j) {
      const double pj = p[j].price, pk = p[j + 1].price;
      for (double k : {0.382, 0.5, 0.618}) levels[n++] = pk + k * (pj - pk);
    }
    std::size_t best_count = 0;
    double best_sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t count = 0;
      // Each level's cluster includes itself; -0.0 leaves the sum equal to the levels added. For
      // levels 100, 101, 110, 100 and 101 are within 3% of the larger, 110 is not: price 100.5,
      // strength 2.
      double sum = -0.0;
      for (std::size_t j = 0; j < n; ++j) {
        if (!chart::equal_within(levels[i], levels[j], 0.03)) continue;
        ++count;
        sum += levels[j];
      }
      // >= lets a later level with an equal count replace the earlier cluster.
      if (count >= best_count) {
        best_count = count;
        best_sum = sum;
      }
    }
    const auto c = static_cast<double>(best_count);
    o = {best_sum / c, c};
  }
};

}  // namespace

// Registers ten members, each an instance of SwingLevels with its level set.
void register_chart_fibonacci(FamilyTable& t) {
  t.add<SwingLevels<Retracement>>("FibRetracement", {});
  t.add<SwingLevels<AutoFib>>("AutoFib", {});
  t.add<SwingLevels<Extension>>("FibExtension", {});
  t.add<SwingLevels<Projection>>("FibProjection", {});
  t.add<SwingLevels<GoldenPocket>>("GoldenPocket", {});
  t.add<SwingLevels<TimeZones>>("FibTimeZones", {});
  t.add<SwingLevels<Fan>>("FibFan", {});
  t.add<SwingLevels<Arcs>>("FibArcs", {});
  t.add<SwingLevels<Channel>>("FibChannel", {});
  t.add<SwingLevels<Confluence>>("FibConfluence", {});
}

}  // namespace ostrel
