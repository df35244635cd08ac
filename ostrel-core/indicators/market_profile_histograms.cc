// Price distribution over a rolling window of whole candles: the window's price range, the
// volume-at-price and time-at-price histograms rebuilt from the window on every candle, their
// point of control, value area, high- and low-volume nodes, shape and single prints.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/market_profile_common.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/param_checks.h"

namespace ostrel {
namespace {

// The period is checked first and its error returned at once, so when both values are bad, the
// period error is the one reported. The bin count is held to the same rule as a period.
[[nodiscard]] Status<IndicatorError> check_window(std::size_t period, std::size_t bins) {
  if (auto s = check_period(period); !s) return s;
  return check_period(bins);
}

// isfinite rejects NaN and infinities before the range test. A value of 1 is allowed: the value
// area then keeps expanding until it covers the whole total or reaches both ends of the histogram.
[[nodiscard]] bool pct_ok(double p) { return std::isfinite(p) && p > 0 && p <= 1; }

constexpr const char* kPctText = "value_area_pct must be in (0, 1]";

// The value-area members sum every bin of the histogram in bin order on each candle, so their
// cost per candle grows with the bin count itself; this bound keeps a candle within a few
// milliseconds while staying far above any profile resolution in use.
constexpr std::size_t kMaxValueAreaBins = std::size_t{1} << 20;

// The limit 1 << 20 is the 1048576 quoted in the message. It is checked only by the two value-area
// indicators, because they walk every bin on each candle.
[[nodiscard]] Status<IndicatorError> check_value_area_bins(std::size_t bins) {
  if (bins > kMaxValueAreaBins) {
    return IndicatorError::invalid_period("value area needs bins <= 1048576");
  }
  return Ok{};
}

// A rolling window of the last `period` candles; the histogram is rebuilt from it per candle.
class ProfileWindow {
 public:
  // The histogram keeps the bin count from here on. Each build_volume or build_tpo call resizes
  // its storage from the candles passed in.
  ProfileWindow(std::size_t period, std::size_t bins) : win_(period), hist_(bins) {}
  // True once the window holds `period` candles (after this one).
  bool push(const Candle& c) {
    // The histogram is not touched here. Callers rebuild it from candles() after a true result, so
    // a false result costs only the ring push.
    win_.push(c);
    return win_.full();
  }
  const numeric::Ring<Candle>& candles() const { return win_; }
  profile::Histogram& hist() { return hist_; }
  template <class Io>
  void state_io(Io& io) {
    // Histogram::state_io only checks the bin count. The values it held are rebuilt from the
    // restored window on the next push that returns true.
    io(win_, hist_);
  }

 private:
  numeric::Ring<Candle> win_;
  profile::Histogram hist_;
};

// Reports only the window's lowest low (primary) and highest high (extra); no histogram is built.
// A plain ring is kept instead of a ProfileWindow for this reason. The same class is also
// registered as TpoProfile.
class VolumeProfile {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"price_low", "price_high"};
  static Result<VolumeProfile, IndicatorError> create(std::size_t period, std::size_t bins) {
    if (auto s = check_window(period, bins); !s) return s.error();
    return VolumeProfile(period);
  }
  std::optional<double> push(const Candle& c) {
    win_.push(c);
    if (!win_.full()) return std::nullopt;
    // The range is rescanned over the whole window on every push once the window is full, costing
    // one pass over `period` candles.
    const profile::PriceRange r = profile::window_range(win_);
    extras_ = {r.low, r.high};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return win_.capacity(); }
  template <class Io>
  void state_io(Io& io) {
    io(win_, extras_);
  }

 private:
  explicit VolumeProfile(std::size_t period) : win_(period) {}
  numeric::Ring<Candle> win_;
  std::array<double, 2> extras_{};
};

// Reports the centre of the point-of-control bin, the upper edge of the highest value-area bin and
// the lower edge of the lowest. Example: a low of 100, a high of 110 and 10 bins give a width of
// 1. A value area of bins 3 to 5 around a point of control at 4 gives poc 104.5, vah edge(6) = 106
// and val edge(3) = 103.
class ValueArea {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"poc", "vah", "val"};
  static Result<ValueArea, IndicatorError> create(std::size_t period, std::size_t bins,
                                                  double pct) {
    if (auto s = check_window(period, bins); !s) return s.error();
    if (auto s = check_value_area_bins(bins); !s) return s.error();
    if (!pct_ok(pct)) return IndicatorError::invalid_period(kPctText);
    return ValueArea(period, bins, pct);
  }
  std::optional<double> push(const Candle& c) {
    if (!w_.push(c)) return std::nullopt;
    profile::Histogram& h = w_.hist();
    h.build_volume(w_.candles());
    // The histogram is rebuilt from the full window before value_area reads it. value_area then
    // sums every bin, which is why the bin count is capped in create.
    const profile::ValueAreaBins va = profile::value_area(h, pct_);
    // edges of the value area, centre of the control bin
    extras_ = {h.centre(va.poc), h.edge(va.hi + 1), h.edge(va.lo)};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return w_.candles().capacity(); }
  template <class Io>
  void state_io(Io& io) {
    io(w_);
    io.same(pct_);
    io(extras_);
  }

 private:
  ValueArea(std::size_t period, std::size_t bins, double pct) : w_(period, bins), pct_(pct) {}
  ProfileWindow w_;
  double pct_;
  std::array<double, 3> extras_{};
};

// Built the same way as ValueArea but reports bin centres for all three levels. With the bins from
// the ValueArea example, it gives poc 104.5, vah 105.5 and val 103.5.
class CompositeProfile {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 3> kExtraNames{"poc", "vah", "val"};
  static Result<CompositeProfile, IndicatorError> create(std::size_t period, std::size_t bins,
                                                         double pct) {
    if (auto s = check_window(period, bins); !s) return s.error();
    if (auto s = check_value_area_bins(bins); !s) return s.error();
    if (!pct_ok(pct)) return IndicatorError::invalid_parameter(kPctText);
    return CompositeProfile(period, bins, pct);
  }
  std::optional<double> push(const Candle& c) {
    if (!w_.push(c)) return std::nullopt;
    profile::Histogram& h = w_.hist();
    h.build_volume(w_.candles());
    const profile::ValueAreaBins va = profile::value_area(h, pct_);
    extras_ = {h.centre(va.poc), h.centre(va.hi), h.centre(va.lo)};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return w_.candles().capacity(); }
  template <class Io>
  void state_io(Io& io) {
    io(w_);
    io.same(pct_);
    io(extras_);
  }

 private:
  CompositeProfile(std::size_t period, std::size_t bins, double pct)
      : w_(period, bins), pct_(pct) {}
  ProfileWindow w_;
  double pct_;
  std::array<double, 3> extras_{};
};

// The high-volume node is the point of control. The low-volume node is the start of the lowest run
// holding positive volume; empty bins are skipped.
class HighLowVolumeNodes {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"hvn", "lvn"};
  static Result<HighLowVolumeNodes, IndicatorError> create(std::size_t period, std::size_t bins) {
    if (auto s = check_window(period, bins); !s) return s.error();
    return HighLowVolumeNodes(period, bins);
  }
  std::optional<double> push(const Candle& c) {
    if (!w_.push(c)) return std::nullopt;
    profile::Histogram& h = w_.hist();
    h.build_volume(w_.candles());
    const std::size_t hvn = h.poc();
    std::size_t lvn = hvn;
    bool found = false;
    double least = 0;
    // The strict < keeps the first, lowest-priced run on a tie. If no run is positive, lvn stays
    // at the point of control, so both outputs are equal.
    h.for_each_run([&](std::size_t start, std::size_t, double x) {
      if (x > 0 && (!found || x < least)) {
        lvn = start;
        least = x;
        found = true;
      }
    });
    extras_ = {h.centre(hvn), h.centre(lvn)};
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return w_.candles().capacity(); }
  template <class Io>
  void state_io(Io& io) {
    io(w_, extras_);
  }

 private:
  HighLowVolumeNodes(std::size_t period, std::size_t bins) : w_(period, bins) {}
  ProfileWindow w_;
  std::array<double, 2> extras_{};
};

// Returns 1 when the point of control lies in the top third of the bins, -1 in the bottom third
// and 0 in between. The bins >= 3 check keeps each third at least one bin wide.
class ProfileShape {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<ProfileShape, IndicatorError> create(std::size_t period, std::size_t bins) {
    if (auto s = check_period(period); !s) return s.error();
    if (auto s = check_at_least(bins, 3, "profile shape needs bins >= 3"); !s) return s.error();
    if (auto s = check_max({bins}); !s) return s.error();
    return ProfileShape(period, bins);
  }
  std::optional<double> push(const Candle& c) {
    if (!w_.push(c)) return std::nullopt;
    profile::Histogram& h = w_.hist();
    h.build_volume(w_.candles());
    const std::size_t b = h.bins();
    // With 10 bins, t is 3: a point of control at bin 7 or higher gives 1, below 3 gives -1, and 3
    // to 6 gives 0.
    const std::size_t t = b / 3;
    const std::size_t k = h.poc();
    if (k >= b - t) return 1.0;
    if (k < t) return -1.0;
    return 0.0;
  }
  std::size_t warmup_period() const { return w_.candles().capacity(); }
  template <class Io>
  void state_io(Io& io) {
    io(w_);
  }

 private:
  ProfileShape(std::size_t period, std::size_t bins) : w_(period, bins) {}
  ProfileWindow w_;
};

// Counts the bins that exactly one candle in the window passed through. A window at a single price
// builds nothing and reports 0.
class SinglePrints {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<SinglePrints, IndicatorError> create(std::size_t period, std::size_t bins) {
    if (auto s = check_window(period, bins); !s) return s.error();
    return SinglePrints(period, bins);
  }
  std::optional<double> push(const Candle& c) {
    if (!w_.push(c)) return std::nullopt;
    profile::Histogram& h = w_.hist();
    if (!h.build_tpo(w_.candles())) return 0.0;
    std::size_t n = 0;
    h.for_each_run([&](std::size_t, std::size_t len, double x) {
      // Each candle adds exactly 1.0 to a bin starting from -0.0, so the counts are exact and the
      // == 1 test picks out bins touched by one candle. len counts every bin of a run at once.
      if (x == 1) n += len;
    });
    return static_cast<double>(n);
  }
  std::size_t warmup_period() const { return w_.candles().capacity(); }
  template <class Io>
  void state_io(Io& io) {
    io(w_);
  }

 private:
  SinglePrints(std::size_t period, std::size_t bins) : w_(period, bins) {}
  ProfileWindow w_;
};

}  // namespace

void register_market_profile_histograms(FamilyTable& t) {
  // Defaults are a 20-candle window and 10 bins. The value-area entries also take 0.7 as the share
  // of volume to enclose.
  t.add<VolumeProfile>("VolumeProfile", {20, 10});
  // The window's price range does not depend on which histogram is drawn over it: the time
  // profile answers exactly what the volume profile does.
  t.add<VolumeProfile>("TpoProfile", {20, 10});
  t.add<ValueArea>("ValueArea", {20, 10, 0.7});
  t.add<CompositeProfile>("CompositeProfile", {20, 10, 0.7});
  t.add<HighLowVolumeNodes>("HighLowVolumeNodes", {20, 10});
  t.add<ProfileShape>("ProfileShape", {20, 10});
  t.add<SinglePrints>("SinglePrints", {20, 10});
}

}  // namespace ostrel
