// Range oscillators that place the close inside a recent range: the stochastic family,
// Williams %R and the commodity channel index family.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/cci_core.h"
#include "ostrel-core/numeric/ema_core.h"
#include "ostrel-core/numeric/midpoint.h"
#include "ostrel-core/numeric/newest_extreme.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_mean.h"

namespace ostrel {
namespace {

using numeric::CciCore;
using numeric::EmaCore;
using numeric::Ring;
using numeric::RollingMean;

// ((high + low) + close) / 3
double typical_price(const Candle& c) { return ((c.high + c.low) + c.close) / 3.0; }

// Position of the close in the range: 50 on a zero range.
double percent_k(double close, double hh, double ll) {
  const double range = hh - ll;
  return range == 0.0 ? 50.0 : ((close - ll) * 100.0) / range;
}

struct HighLow {
  double high = 0, low = 0;

  template <class Io>
  void state_io(Io& io) {
    io(high, low);
  }
};

// Highest high and lowest low of a full window, scanned.
HighLow extremes(const Ring<HighLow>& w) {
  HighLow e{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
  w.for_each([&](const HighLow& v) {
    e.high = std::max(e.high, v.high);
    e.low = std::min(e.low, v.low);
  });
  return e;
}

// ------------------------------------------------------------------------------ Stochastic

class Stochastic {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"k", "d"};
  [[nodiscard]] static Result<Stochastic, IndicatorError> create(std::size_t k, std::size_t d) {
    if (auto s = check_nonzero({k, d}); !s) return s.error();
    if (auto s = check_period(d); !s) return s.error();
    // The %K window is held to the same limit as every other window, so that warm-up counts
    // and positions stay exact.
    if (auto s = check_period(k); !s) return s.error();
    return Stochastic(k, d);
  }
  std::optional<double> push(const Candle& c) {
    // The extremes are the newest of equal ones (it decides the sign of a zero), kept between
    // steps and rescanned only when they leave the window.
    win_.push(c.high, c.low);
    if (!win_.full()) return std::nullopt;
    const double pk = percent_k(c.close, win_.high().value(), win_.low().value());
    const auto pd = d_.push(pk);
    if (!pd) return std::nullopt;
    extras_ = {pk, *pd};
    return pk;
  }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    run_block(c, ok, n, out, numeric::NoExtras{});
  }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out,
                  double* extras, std::size_t n_extras) {
    run_block(c, ok, n, out, numeric::BlockExtras{extras, n_extras});
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return k_ + d_.period() - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
    io.same(k_);
    io(d_, extras_);
  }

 private:
  Stochastic(std::size_t k, std::size_t d)
      : win_(k), k_(k), d_(std::move(RollingMean::create(d)).value()) {}

  // Once the first value is out, the window position, both extremes, the count and the %D sum
  // stay in locals across the block.
  template <class Extras>
  void run_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out,
                 const Extras& ex) {
    ex.fill(n);
    std::size_t j = 0;
    for (; j < n && !d_.ready(); ++j) {
      const auto v = ok[j] ? push(c[j]) : std::nullopt;
      out[j] = v ? *v : numeric::kBlockNaN;
      if (v) ex.put(j, extras_);
    }
    if (j == n) return;
    auto win = win_.running();
    auto d = d_.running();
    std::array<double, 2> last = extras_;
    const double *high = c.high, *low = c.low, *close = c.close;
    for (; j < n; ++j) {
      if (!ok[j]) {
        out[j] = numeric::kBlockNaN;
        continue;
      }
      win.push(high[j], low[j]);
      const double pk = percent_k(close[j], win.high.value(), win.low.value());
      if (!d.push(pk)) {
        out[j] = numeric::kBlockNaN;
        continue;
      }
      last = {pk, d.value()};
      ex.put(j, last);
      out[j] = pk;
    }
    win_.resume(win);
    d_.resume(d);
    extras_ = last;
  }

  numeric::NewestHighLow win_;
  std::size_t k_;
  RollingMean d_;
  std::array<double, 2> extras_{};
};

// %K of a scanned window, smoothed twice by exponential averages; answers the fast line.
class KasePermissionStochastic {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static constexpr std::array<std::string_view, 2> kExtraNames{"fast", "slow"};
  [[nodiscard]] static Result<KasePermissionStochastic, IndicatorError> create(std::size_t k,
                                                                               std::size_t s) {
    if (auto r = check_period(k); !r) return r.error();
    if (auto r = check_period(s); !r) return r.error();
    return KasePermissionStochastic(k, s);
  }
  std::optional<double> push(const Candle& c) {
    win_.push({c.high, c.low});
    if (!win_.full()) return std::nullopt;
    const HighLow e = extremes(win_);
    const auto f = fast_.push(percent_k(c.close, e.high, e.low));
    if (!f) return std::nullopt;
    const auto sl = slow_.push(*f);
    if (!sl) return std::nullopt;
    extras_ = {*f, *sl};
    return *f;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return win_.capacity() + 2 * fast_.period() - 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_, fast_, slow_, extras_);
  }

 private:
  KasePermissionStochastic(std::size_t k, std::size_t s) : win_(k), fast_(s), slow_(s) {}
  Ring<HighLow> win_;
  EmaCore fast_, slow_;
  std::array<double, 2> extras_{};
};

// Close relative to the range midpoint, both doubly smoothed; 100 * E2 / (E4 / 2).
class Smi {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<Smi, IndicatorError> create(std::size_t k, std::size_t b,
                                                          std::size_t c) {
    if (auto s = check_nonzero({k, b, c}); !s) return s.error();
    if (auto s = check_max({b, c}); !s) return s.error();
    // The range window is held to the same limit last.
    if (auto s = check_max({k}); !s) return s.error();
    return Smi(k, b, c);
  }
  std::optional<double> push(const Candle& c) {
    win_.push({c.high, c.low});
    if (!win_.full()) return std::nullopt;
    const HighLow e = extremes(win_);
    const double rel = c.close - numeric::midpoint(e.high, e.low);
    const double range = e.high - e.low;
    std::optional<double> e2, e4;
    if (const auto e1 = e1_.push(rel)) e2 = e2_.push(*e1);
    if (const auto e3 = e3_.push(range)) e4 = e4_.push(*e3);
    if (!e2 || !e4) return std::nullopt;
    // A smoothed range of zero has no position: the previous answer stands.
    if (*e4 <= 0.0) return last_;
    last_ = (*e2 * 100.0) / (*e4 * 0.5);
    return last_;
  }
  std::size_t warmup_period() const { return win_.capacity() + e1_.period() + e2_.period() - 2; }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_, e1_, e2_, e3_, e4_, last_);
  }

 private:
  Smi(std::size_t k, std::size_t b, std::size_t c) : win_(k), e1_(b), e2_(c), e3_(b), e4_(c) {}
  Ring<HighLow> win_;
  EmaCore e1_, e2_, e3_, e4_;
  std::optional<double> last_;
};

class WilliamsR {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<WilliamsR, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return WilliamsR(n);
  }
  std::optional<double> push(const Candle& c) {
    win_.push({c.high, c.low});
    if (!win_.full()) return std::nullopt;
    const HighLow e = extremes(win_);
    return value(e.high, e.low, c.close);
  }

  // A block whose steps are all accepted, once the window is full, finds the extremes of every
  // window at once: the window's last n - 1 candles and the block's are laid out in one array,
  // cut into segments of n, and each window is the suffix of one segment and the prefix of the
  // next (one comparison a step instead of n). The comparisons keep the older of equal values
  // and join older to newer, so every extreme is the scan's, the sign of a zero included. The
  // prefix and suffix scans of a segment run in one loop, four independent chains of
  // comparisons instead of one after the other.
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    if (!win_.full() || !numeric::all_accepted(ok, n)) {
      numeric::push_each(*this, c, ok, n, out);
      return;
    }
    const std::size_t m = win_.capacity();
    const std::size_t len = m - 1 + n;
    if (scratch_.size() < 6 * len) scratch_.resize(6 * len);
    double* const hr = scratch_.data();  // the highs
    double* const hp = hr + len;         // their prefix maxima per segment
    double* const hs = hp + len;         // their suffix maxima per segment
    double* const lr = hs + len;         // the lows, their prefix and suffix minima
    double* const lp = lr + len;
    double* const ls = lp + len;
    std::size_t k = 0;
    win_.for_each([&](const HighLow& v) {
      if (k > 0) {  // the oldest leaves before the block's first window
        hr[k - 1] = v.high;
        lr[k - 1] = v.low;
      }
      ++k;
    });
    std::memcpy(hr + (m - 1), c.high, n * sizeof(double));
    std::memcpy(lr + (m - 1), c.low, n * sizeof(double));
    for (std::size_t s0 = 0; s0 < len; s0 += m) {
      const std::size_t e = std::min(s0 + m, len);
      hp[s0] = hr[s0];
      lp[s0] = lr[s0];
      hs[e - 1] = hr[e - 1];
      ls[e - 1] = lr[e - 1];
      for (std::size_t i = s0 + 1, b = e - 2; i < e; ++i, --b) {
        hp[i] = std::max(hp[i - 1], hr[i]);
        lp[i] = std::min(lp[i - 1], lr[i]);
        hs[b] = std::max(hr[b], hs[b + 1]);
        ls[b] = std::min(lr[b], ls[b + 1]);
      }
    }
    const double* const close = c.close;
    std::size_t r = 0;  // j mod m: a window starting a segment is that segment's whole prefix
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t last = j + m - 1;
      const double hh = r == 0 ? hp[last] : std::max(hs[j], hp[last]);
      const double ll = r == 0 ? lp[last] : std::min(ls[j], lp[last]);
      out[j] = value(hh, ll, close[j]);
      if (++r == m) r = 0;
    }
    // Only the block's last candles stay in the window (its oldest slot then sits elsewhere
    // than after n pushes, which nothing reads).
    auto ring = win_.cursor();
    for (std::size_t j = n - std::min(n, m); j < n; ++j) ring.exchange({c.high[j], c.low[j]});
    win_.resume(ring);
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);  // scratch_: working space of one block call
  }

 private:
  explicit WilliamsR(std::size_t n) : win_(n) {}
  static double value(double hh, double ll, double close) {
    const double range = hh - ll;
    if (range == 0.0) return -50.0;
    return ((hh - close) * -100.0) / range;
  }
  // Working space of one block call, never state: a copy of the indicator (a forming bar is
  // fed to a copy of the evaluators on every revision) starts without it instead of copying
  // some kilobytes of a past block.
  struct Scratch : std::vector<double> {
    Scratch() = default;
    Scratch(const Scratch&) : std::vector<double>() {}
    Scratch& operator=(const Scratch&) { return *this; }
    Scratch(Scratch&&) = default;
    Scratch& operator=(Scratch&&) = default;
    ~Scratch() = default;
  };
  Ring<HighLow> win_;
  // The block's window extremes; sized by the first full block, so it grows with the data.
  Scratch scratch_;
};

// ------------------------------------------------------------------------------ CCI family

class Cci {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<Cci, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return Cci(n);
  }
  std::optional<double> push(const Candle& c) { return core_.push(typical_price(c)); }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    numeric::push_each(*this, c, ok, n, out);
  }
  std::size_t warmup_period() const { return core_.period(); }

  template <class Io>
  void state_io(Io& io) {
    io(core_);
  }

 private:
  explicit Cci(std::size_t n) : core_(n) {}
  CciCore core_;
};

// Position of the CCI inside the range of its last n values.
class StochasticCci {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<StochasticCci, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    return StochasticCci(n);
  }
  std::optional<double> push(const Candle& c) {
    const auto cci = core_.push(typical_price(c));
    if (!cci) return std::nullopt;
    win_.push(*cci);
    if (!win_.full()) return std::nullopt;
    double hi = -std::numeric_limits<double>::infinity();
    double lo = std::numeric_limits<double>::infinity();
    win_.for_each([&](double v) {
      hi = std::max(hi, v);
      lo = std::min(lo, v);
    });
    const double range = hi - lo;
    if (range == 0.0) return 50.0;
    return ((*cci - lo) / range) * 100.0;
  }
  std::size_t warmup_period() const { return 2 * core_.period() - 1; }

  template <class Io>
  void state_io(Io& io) {
    io(core_, win_);
  }

 private:
  explicit StochasticCci(std::size_t n) : core_(n), win_(n) {}
  CciCore core_;
  Ring<double> win_;
};

// CCI around an adaptive centre that moves faster the more efficiently price trends.
class AdaptiveCci {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  [[nodiscard]] static Result<AdaptiveCci, IndicatorError> create(std::size_t n) {
    if (auto s = check_period(n); !s) return s.error();
    if (n == 1) return IndicatorError::invalid_period("adaptive CCI needs period >= 2");
    return AdaptiveCci(n);
  }
  std::optional<double> push(const Candle& c) {
    const double tp = typical_price(c);
    win_.push(tp);
    if (!win_.full()) return std::nullopt;
    double vol = -0.0;
    for (std::size_t i = 0; i + 1 < win_.size(); ++i) vol += std::fabs(win_[i + 1] - win_[i]);
    double sc = 0.004162330905306971;
    if (vol > 0.0) {
      const double er = std::min(std::fabs(tp - win_.oldest()) / vol, 1.0);
      const double a = er * 0.6021505376344085 + 0.06451612903225806;
      sc = a * a;
    }
    if (centre_) {
      centre_ = sc * (tp - *centre_) + *centre_;
    } else {
      double s = -0.0;
      win_.for_each([&](double v) { s += v; });
      centre_ = s / n_;
    }
    double dev = -0.0;
    win_.for_each([&](double v) { dev += std::fabs(v - *centre_); });
    const double md = dev / n_;
    return md > 0.0 ? (tp - *centre_) / (md * 0.015) : 0.0;
  }
  std::size_t warmup_period() const { return win_.capacity(); }
  Memory memory() const { return Memory::unbounded(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_, centre_);  // n_: the period
  }

 private:
  explicit AdaptiveCci(std::size_t n) : win_(n), n_(static_cast<double>(n)) {}
  Ring<double> win_;
  double n_;
  std::optional<double> centre_;
};

}  // namespace

void register_range_oscillators_stochastic(FamilyTable& t) {
  t.add<Stochastic>("Stochastic", {14, 3});
  t.add<KasePermissionStochastic>("KasePermissionStochastic", {10, 3});
  t.add<Smi>("Smi", {10, 3, 3});
  t.add<WilliamsR>("WilliamsR", {14});
  t.add<Cci>("Cci", {20});
  t.add<StochasticCci>("StochasticCci", {14});
  t.add<AdaptiveCci>("AdaptiveCci", {20});
}

}  // namespace ostrel
