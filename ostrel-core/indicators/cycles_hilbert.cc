// Members built on the Hilbert dominant-cycle core: the smoothed cycle length and its adaptive
// half, the phasor components, the sine of the homodyne phase, the DC phase and the trend/cycle
// mode. Each owns its own core; all but the phasor answer from the 50th accepted close, when the
// cycle estimate has settled.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/hilbert_cycle.h"

namespace ostrel {
namespace {

using numeric::DcPhase;
using numeric::HilbertCycleCore;
using numeric::RecentValues;

// Closes before the cycle estimate is reported.
constexpr std::size_t kSettle = 50;
constexpr double kDegToRad = 0.017453292519943295;  // pi / 180

class HilbertDominantCycle {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static HilbertDominantCycle create() { return {}; }
  std::optional<double> push(double x) {
    core_.push(x);
    if (core_.count() < kSettle) return std::nullopt;
    return core_.smooth_period();
  }
  std::size_t warmup_period() const { return kSettle; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  HilbertCycleCore core_;
};

class AdaptiveCycle {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static AdaptiveCycle create() { return {}; }
  std::optional<double> push(double x) {
    core_.push(x);
    if (core_.count() < kSettle) return std::nullopt;
    return std::clamp(std::round(core_.smooth_period() * 0.5), 3.0, 25.0);
  }
  std::size_t warmup_period() const { return kSettle; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  HilbertCycleCore core_;
};

class HtPhasor {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static constexpr std::array<std::string_view, 2> kExtraNames{"inphase", "quadrature"};
  static HtPhasor create() { return {}; }
  std::optional<double> push(double x) {
    core_.push(x);
    if (!core_.phasor()) return std::nullopt;
    extras_ = {core_.i1(), core_.q1()};
    return core_.i1();
  }
  std::span<const double> extras() const { return extras_; }
  // Seven closes before the first detrender, six more to fill its history, six more for the
  // in-phase and quadrature histories.
  std::size_t warmup_period() const { return 19; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_, extras_);
  }

 private:
  HilbertCycleCore core_;
  std::array<double, 2> extras_{};
};

class SineWave {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static SineWave create() { return {}; }
  std::optional<double> push(double x) {
    core_.push(x);
    closes_.push(x);
    if (closes_.full()) {
      // The core's cycle length counts once the core reports it (from its 50th close); before
      // that the detrender assumes a 15-bar cycle.
      const double adj = core_.count() >= kSettle
                             ? 0.075 * std::clamp(core_.smooth_period(), 6.0, 50.0) + 0.54
                             : 1.665;
      const double smooth = (4.0 * x + 3.0 * closes_[1] + 2.0 * closes_[2] + closes_[3]) / 10.0;
      detrender_.push(
          (0.0962 * smooth + 0.5769 * closes_[2] - 0.5769 * closes_[4] - 0.0962 * closes_[6]) *
          adj);
      if (detrender_.full()) {
        const double q1 = HilbertCycleCore::transform(detrender_) * adj;
        const double i1 = detrender_[3];
        if (std::fabs(i1) > HilbertCycleCore::kEps) phase_ = std::atan(q1 / i1);
      }
    }
    if (core_.count() < kSettle) return std::nullopt;
    return std::sin(phase_);
  }
  std::size_t warmup_period() const { return kSettle; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_, closes_, detrender_, phase_);
  }

 private:
  HilbertCycleCore core_;
  RecentValues<7> closes_, detrender_;
  double phase_ = 0;
};

class HtDcPhase {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static HtDcPhase create() { return {}; }
  std::optional<double> push(double x) {
    core_.push(x);
    if (!core_.running()) return std::nullopt;
    dc_.push_smooth(core_.smooth());
    if (core_.count() < kSettle) return std::nullopt;
    return dc_.phase(core_.smooth_period());
  }
  std::size_t warmup_period() const { return kSettle; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_, dc_);
  }

 private:
  HilbertCycleCore core_;
  DcPhase dc_;
};

class HtTrendMode {
 public:
  static constexpr InputKind kInput = InputKind::Close;
  static HtTrendMode create() { return {}; }
  std::optional<double> push(double x) {
    core_.push(x);
    if (!core_.running()) return std::nullopt;
    dc_.push_smooth(core_.smooth());
    const double sp = core_.smooth_period();
    const double phase = dc_.phase(sp);
    const double sine = std::sin(phase * kDegToRad);
    const double lead = std::sin((phase + 45.0) * kDegToRad);
    itrend_.push(dc_.mean(dc_.dc_period(sp)));
    const double trendline =
        (4.0 * itrend_[0] + 3.0 * itrend_[1] + 2.0 * itrend_[2] + itrend_[3]) / 10.0;

    // The mode is decided afresh on every close; only the days-in-trend counter carries over.
    double mode = 1.0;
    if ((lead < sine && lead1_ >= sine1_) || (lead > sine && lead1_ <= sine1_)) {
      days_ = 0;
      mode = 0.0;
    }
    ++days_;
    if (static_cast<double>(days_) < 0.5 * sp) mode = 0.0;
    const double dphase = phase - phase1_;
    if (sp != 0 && 241.20000000000002 / sp < dphase && dphase < 540.0 / sp) mode = 0.0;
    if (trendline != 0 && std::fabs((core_.smooth() - trendline) / trendline) >= 0.015) mode = 1.0;

    sine1_ = sine;
    lead1_ = lead;
    phase1_ = phase;
    if (core_.count() < kSettle) return std::nullopt;
    return mode;
  }
  std::size_t warmup_period() const { return kSettle; }

  template <class Io>
  void state_io(Io& io) {
    io(core_, dc_, itrend_, sine1_, lead1_, phase1_, days_);
  }

 private:
  HilbertCycleCore core_;
  DcPhase dc_;
  // Instantaneous trend values, newest first; the ones before the first read as 0.
  RecentValues<4> itrend_;
  double sine1_ = 0, lead1_ = 0, phase1_ = 0;
  std::size_t days_ = 0;
};

}  // namespace

void register_cycles_hilbert(FamilyTable& t) {
  t.add<HilbertDominantCycle>("HilbertDominantCycle", {});
  t.add<AdaptiveCycle>("AdaptiveCycle", {});
  t.add<HtPhasor>("HtPhasor", {});
  t.add<SineWave>("SineWave", {});
  t.add<HtDcPhase>("HtDcPhase", {});
  t.add<HtTrendMode>("HtTrendMode", {});
}

}  // namespace ostrel
