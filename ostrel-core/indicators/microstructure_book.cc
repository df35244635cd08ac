// Order-book microstructure: one number per step from the step's book snapshot. A step without
// a book yields nothing and leaves the member as it was.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/microstructure_common.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_comoments.h"
#include "ostrel-core/numeric/window_sum.h"
#include "ostrel-core/registry.h"

namespace ostrel {
namespace {

using namespace microstructure;

// ---------------------------------------------------------------------------------------------
// Book members

// Sum of the sizes of the first `count` levels, best first.
double depth(std::span<const Level> side, std::size_t count) {
  double s = -0.0;
  const std::size_t k = count < side.size() ? count : side.size();
  for (std::size_t i = 0; i < k; ++i) s += side[i].size;
  return s;
}

class OrderBookImbalanceTop1 {
 public:
  static constexpr InputKind kInput = InputKind::Book;
  static OrderBookImbalanceTop1 create() { return {}; }
  std::optional<double> push(const OrderBook& b) {
    if (!two_sided(b)) return 0.0;
    return imbalance(b.bids[0].size, b.asks[0].size);
  }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io&) {}
};

class OrderBookImbalanceTopN {
 public:
  static constexpr InputKind kInput = InputKind::Book;
  // The level count is not a window (nothing is stored), so only 0 is refused.
  static Result<OrderBookImbalanceTopN, IndicatorError> create(std::size_t levels) {
    if (levels == 0) return IndicatorError::zero_period();
    return OrderBookImbalanceTopN(levels);
  }
  std::optional<double> push(const OrderBook& b) const {
    return imbalance(depth(b.bids, levels_), depth(b.asks, levels_));
  }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io& io) {
    io.same(levels_);
  }

 private:
  explicit OrderBookImbalanceTopN(std::size_t levels) : levels_(levels) {}
  std::size_t levels_;
};

class OrderBookImbalanceFull {
 public:
  static constexpr InputKind kInput = InputKind::Book;
  static OrderBookImbalanceFull create() { return {}; }
  std::optional<double> push(const OrderBook& b) const {
    return imbalance(depth(b.bids, b.bids.size()), depth(b.asks, b.asks.size()));
  }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io&) {}
};

class Microprice {
 public:
  static constexpr InputKind kInput = InputKind::Book;
  static Microprice create() { return {}; }
  std::optional<double> push(const OrderBook& b) const {
    if (!two_sided(b)) return 0.0;
    const double pb = b.bids[0].price, qb = b.bids[0].size;
    const double pa = b.asks[0].price, qa = b.asks[0].size;
    if (qb + qa <= 0) return book_mid(b);
    const double weighted = (pb * qa + pa * qb) / (qb + qa);
    if (std::isfinite(weighted)) return weighted;
    // Prices or sizes near the top of the double range overflow the products or the size sum
    // although the micro-price lies between the two best prices. Same weighting, formed from
    // sizes scaled to at most 1 and the (finite) spread.
    const double scale = qb > qa ? qb : qa;
    const double wb = qb / scale, wa = qa / scale;
    return pb + (pa - pb) * (wb / (wb + wa));
  }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io&) {}
};

class QuotedSpread {
 public:
  static constexpr InputKind kInput = InputKind::Book;
  static QuotedSpread create() { return {}; }
  std::optional<double> push(const OrderBook& b) const {
    if (!two_sided(b)) return 0.0;
    return (b.asks[0].price - b.bids[0].price) / book_mid(b) * 10000.0;
  }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io&) {}
};

// Least-squares slope of cumulative size against distance from the mid over one side's levels,
// with distances multiplied by 2^-x_exp and cumulative sizes by 2^-y_exp; 0 when the fit is
// degenerate.
double scaled_depth_slope(std::span<const Level> side, double mid, bool bids, int x_exp,
                          int y_exp) {
  double sx = -0.0, sy = -0.0, sxy = -0.0, sxx = -0.0, cum = -0.0;
  for (const Level& l : side) {
    const double x = std::ldexp(bids ? mid - l.price : l.price - mid, -x_exp);
    cum += std::ldexp(l.size, -y_exp);
    sx += x;
    sy += cum;
    sxy += x * cum;
    sxx += x * x;
  }
  const double n = static_cast<double>(side.size());
  const double den = n * sxx - sx * sx;
  if (den == 0) return 0.0;
  return (n * sxy - sx * sy) / den;
}

double depth_slope(std::span<const Level> side, double mid, bool bids) {
  const double slope = scaled_depth_slope(side, mid, bids, 0, 0);
  if (std::isfinite(slope)) return slope;
  // Only overflow makes the fit infinite or NaN: distances or cumulative sizes near the top of
  // the double range overflow their sums, squares and products. The slope is a ratio, so the fit is
  // done again on both coordinates scaled by powers of two to at most about 1 and scaled back.
  double x_max = 0, size_max = 0;
  for (const Level& l : side) {
    x_max = std::fmax(x_max, std::fabs(bids ? mid - l.price : l.price - mid));
    size_max = std::fmax(size_max, l.size);
  }
  int x_exp = 0, y_exp = 0;
  std::frexp(x_max, &x_exp);
  std::frexp(size_max, &y_exp);
  y_exp += static_cast<int>(std::bit_width(side.size()));  // room for the cumulative sum
  return std::ldexp(scaled_depth_slope(side, mid, bids, x_exp, y_exp), y_exp - x_exp);
}

class DepthSlope {
 public:
  static constexpr InputKind kInput = InputKind::Book;
  static DepthSlope create() { return {}; }
  std::optional<double> push(const OrderBook& b) const {
    if (b.bids.size() < 2 || b.asks.size() < 2) return 0.0;
    const double g = book_mid(b);
    return midpoint(depth_slope(b.bids, g, true), depth_slope(b.asks, g, false));
  }
  std::size_t warmup_period() const { return 1; }

  template <class Io>
  void state_io(Io&) {}
};

// Best-level order-flow imbalance summed over the last `period` book changes.
class OrderFlowImbalance {
 public:
  static constexpr InputKind kInput = InputKind::Book;
  static Result<OrderFlowImbalance, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return OrderFlowImbalance(period);
  }
  std::optional<double> push(const OrderBook& b) {
    if (!two_sided(b)) return std::nullopt;
    const Level bid = b.bids[0], ask = b.asks[0];
    if (!has_prev_) {
      prev_bid_ = bid;
      prev_ask_ = ask;
      has_prev_ = true;
      return std::nullopt;
    }
    auto ind = [](bool c) { return c ? 1.0 : 0.0; };
    const double e_bid = bid.size * ind(bid.price >= prev_bid_.price) -
                         prev_bid_.size * ind(bid.price <= prev_bid_.price);
    const double e_ask = ask.size * ind(ask.price <= prev_ask_.price) -
                         prev_ask_.size * ind(ask.price >= prev_ask_.price);
    prev_bid_ = bid;
    prev_ask_ = ask;
    flow_.push(e_bid - e_ask);
    if (!flow_.full()) return std::nullopt;
    return flow_.sum();
  }
  std::size_t warmup_period() const { return period_ + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(flow_);
    io.same(period_);
    io(prev_bid_.price, prev_bid_.size, prev_ask_.price, prev_ask_.size, has_prev_);
  }

 private:
  explicit OrderFlowImbalance(std::size_t period)
      : flow_(period, Resum{period}, SumStart::PlusZero), period_(period) {}
  WindowSum flow_;
  std::size_t period_;
  Level prev_bid_, prev_ask_;
  bool has_prev_ = false;
};

}  // namespace

void register_microstructure_book(FamilyTable& t) {
  t.add<OrderBookImbalanceTop1>("OrderBookImbalanceTop1", {});
  t.add<OrderBookImbalanceTopN>("OrderBookImbalanceTopN", {3});
  t.add<OrderBookImbalanceFull>("OrderBookImbalanceFull", {});
  t.add<Microprice>("Microprice", {});
  t.add<DepthSlope>("DepthSlope", {});
  t.add<QuotedSpread>("QuotedSpread", {});
  t.add<OrderFlowImbalance>("OrderFlowImbalance", {10});
}

}  // namespace ostrel
