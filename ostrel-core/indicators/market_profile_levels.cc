// Price levels derived from traded volume: points of control of consecutive blocks that price
// has not revisited yet, and volume-weighted support and resistance over a rolling window.

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/market_profile_common.h"
#include "ostrel-core/numeric/window_sum.h"
#include "ostrel-core/param_checks.h"

namespace ostrel {
namespace {

class NakedPoc {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  // Most naked levels kept: a long trending series would otherwise add one level per block for
  // ever; beyond this the oldest level is dropped.
  static constexpr std::size_t kMaxLevels = MAX_PERIOD;

  static Result<NakedPoc, IndicatorError> create(std::size_t period, std::size_t bins) {
    if (auto s = check_period(period); !s) return s.error();
    if (auto s = check_period(bins); !s) return s.error();
    return NakedPoc(period, bins);
  }
  std::optional<double> push(const Candle& c) {
    // Levels traded through by this candle are no longer naked.
    std::erase_if(levels_, [&](double lv) { return c.low <= lv && lv <= c.high; });
    block_.push_back(c);
    if (block_.size() == period_) {
      hist_.build_volume(block_);
      if (levels_.size() == kMaxLevels) levels_.erase(levels_.begin());
      levels_.push_back(hist_.centre(hist_.poc()));
      block_.clear();
      done_ = true;
    }
    if (!done_) return std::nullopt;
    if (levels_.empty()) return c.close;
    std::size_t best = 0;
    double best_d = std::fabs(levels_[0] - c.close);
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      const double d = std::fabs(levels_[i] - c.close);
      if (d < best_d) {
        best = i;
        best_d = d;
      }
    }
    return levels_[best];
  }
  std::size_t warmup_period() const { return period_; }
  Memory memory() const { return Memory::unbounded(); }
  template <class Io>
  void state_io(Io& io) {
    io.same(period_);
    // A block reaching `period` candles is flushed by the same push, so at most period - 1 stay;
    // a full one loaded would never be flushed again.
    io.up_to(block_, period_ - 1);
    io(hist_);
    io.up_to(levels_, kMaxLevels);
    io(done_);
  }

 private:
  NakedPoc(std::size_t period, std::size_t bins) : period_(period), hist_(bins) {}
  std::size_t period_;
  std::vector<Candle> block_;  // grows with the data up to period, then reused
  profile::Histogram hist_;
  std::vector<double> levels_;  // in the order stored
  bool done_ = false;
};

class VolumeWeightedSr {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"support", "resistance"};
  static Result<VolumeWeightedSr, IndicatorError> create(std::size_t period) {
    if (auto s = check_period(period); !s) return s.error();
    return VolumeWeightedSr(period);
  }
  std::optional<double> push(const Candle& c) {
    hv_.push(c.high * c.volume);
    lv_.push(c.low * c.volume);
    v_.push(c.volume);
    h_.push(c.high);
    l_.push(c.low);
    if (!v_.full()) return std::nullopt;
    const double sv = v_.sum();
    if (sv > 0) {
      extras_ = {lv_.sum() / sv, hv_.sum() / sv};
    } else {
      const auto n = static_cast<double>(v_.period());
      extras_ = {l_.sum() / n, h_.sum() / n};
    }
    return extras_[0];
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return v_.period(); }
  template <class Io>
  void state_io(Io& io) {
    io(hv_, lv_, v_, h_, l_, extras_);
  }

 private:
  explicit VolumeWeightedSr(std::size_t n)
      : hv_(numeric::WindowSum::each_window(n)),
        lv_(numeric::WindowSum::each_window(n)),
        v_(numeric::WindowSum::each_window(n)),
        h_(numeric::WindowSum::each_window(n)),
        l_(numeric::WindowSum::each_window(n)) {}
  numeric::WindowSum hv_, lv_, v_, h_, l_;
  std::array<double, 2> extras_{};
};

}  // namespace

void register_market_profile_levels(FamilyTable& t) {
  t.add<NakedPoc>("NakedPoc", {20, 10});
  t.add<VolumeWeightedSr>("VolumeWeightedSr", {20});
}

}  // namespace ostrel
