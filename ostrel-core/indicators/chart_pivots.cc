// Floor-trader pivot levels drawn from the current candle alone. They keep no price state, so
// every valid candle answers, the first included; the extras are the full level set of that
// candle and the main value is its first entry.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/midpoint.h"

namespace ostrel {
namespace {

// The typical pivot: the close added to the already-summed high and low.
inline double typical_pivot(const Candle& c) { return (c.close + (c.high + c.low)) / 3; }

// Shared shell: a parameterless member whose levels are a pure function of one candle.
template <class Levels>
class FloorPivot {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr auto kExtraNames = Levels::kNames;
  [[nodiscard]] static Result<FloorPivot, IndicatorError> create() { return FloorPivot(); }
  std::optional<double> push(const Candle& c) {
    Levels::compute(c, out_);
    return out_[0];
  }
  std::span<const double> extras() const { return out_; }
  static constexpr std::size_t warmup_period() { return 1; }
  template <class Io>
  void state_io(Io& io) {
    // The levels of the last candle, which extras() reads; no step does.
    io(out_);
  }

 private:
  std::array<double, kExtraNames.size()> out_{};
};

struct Classic {
  static constexpr std::array<std::string_view, 7> kNames{"pp", "r1", "r2", "r3", "s1", "s2", "s3"};
  static void compute(const Candle& c, std::array<double, 7>& o) {
    const double h = c.high, l = c.low, pp = typical_pivot(c);
    o = {pp,         2 * pp - l,   pp + (h - l),    h + 2 * (pp - l),
         2 * pp - h, pp - (h - l), l - 2 * (h - pp)};
  }
};

struct Fibonacci {
  static constexpr std::array<std::string_view, 7> kNames{"pp", "r1", "r2", "r3", "s1", "s2", "s3"};
  static void compute(const Candle& c, std::array<double, 7>& o) {
    const double pp = typical_pivot(c), r = c.high - c.low;
    o = {pp, pp + 0.382 * r, pp + 0.618 * r, pp + r, pp - 0.382 * r, pp - 0.618 * r, pp - r};
  }
};

struct Camarilla {
  static constexpr std::array<std::string_view, 9> kNames{"pp", "r1", "r2", "r3", "r4",
                                                          "s1", "s2", "s3", "s4"};
  static void compute(const Candle& c, std::array<double, 9>& o) {
    const double cl = c.close, r = 1.1 * (c.high - c.low);
    o = {typical_pivot(c), cl + r / 12, cl + r / 6,    cl + 0.25 * r, cl + 0.5 * r,
         cl - r / 12,      cl - r / 6,  cl - 0.25 * r, cl - 0.5 * r};
  }
};

struct Woodie {
  static constexpr std::array<std::string_view, 5> kNames{"pp", "r1", "r2", "s1", "s2"};
  static void compute(const Candle& c, std::array<double, 5>& o) {
    const double h = c.high, l = c.low;
    const double pp = (2 * c.close + (h + l)) * 0.25;
    o = {pp, 2 * pp - l, pp + (h - l), 2 * pp - h, pp - (h - l)};
  }
};

struct Demark {
  static constexpr std::array<std::string_view, 3> kNames{"pp", "r1", "s1"};
  static void compute(const Candle& c, std::array<double, 3>& o) {
    const double h = c.high, l = c.low, cl = c.close;
    // The side the candle closed on gets the double weight; a doji weights the close.
    const double x = c.open > cl ? h + 2 * l + cl : c.open < cl ? 2 * h + l + cl : h + l + 2 * cl;
    o = {0.25 * x, 0.5 * x - l, 0.5 * x - h};
  }
};

struct CentralRange {
  static constexpr std::array<std::string_view, 3> kNames{"pivot", "tc", "bc"};
  static void compute(const Candle& c, std::array<double, 3>& o) {
    const double pivot = typical_pivot(c);
    const double m = numeric::midpoint(c.high, c.low);
    const double t = 2 * pivot - m;
    // Ordered so the top of the range is never below its bottom.
    o = {pivot, std::max(t, m), std::min(t, m)};
  }
};

}  // namespace

void register_chart_pivots(FamilyTable& t) {
  t.add<FloorPivot<Classic>>("ClassicPivots", {});
  t.add<FloorPivot<Fibonacci>>("FibonacciPivots", {});
  t.add<FloorPivot<Camarilla>>("Camarilla", {});
  t.add<FloorPivot<Woodie>>("WoodiePivots", {});
  t.add<FloorPivot<Demark>>("DemarkPivots", {});
  t.add<FloorPivot<CentralRange>>("CentralPivotRange", {});
}

}  // namespace ostrel
