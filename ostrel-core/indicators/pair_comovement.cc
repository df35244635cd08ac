// Co-movement of the close with the reference: beta, correlations, covariance, the
// beta-neutral spread, rank correlations, normalised-price distance, a variance-based
// information share and the strongest lagged correlation.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ostrel-core/indicators/families.h"
#include "ostrel-core/indicators/pair_common.h"
#include "ostrel-core/numeric/block_loop.h"
#include "ostrel-core/numeric/checked.h"
#include "ostrel-core/numeric/constant_window.h"
#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/numeric/rolling_comoments.h"
#include "ostrel-core/numeric/window_sum.h"

namespace ostrel {
namespace {

using numeric::Resum;
using numeric::Ring;
using numeric::RollingCoMoments;
using numeric::SumStart;
using pair::Input;
using pair::PairInput;
using pair::Uv;

// ---------------------------------------------------------------------------------------------
// Members computed from the rolling co-moments

enum class Co { Beta, PairwiseBeta, Pearson, RollingCorrelation, RollingCovariance, BetaNeutral };

template <Co K>
struct CoTraits;
template <>
struct CoTraits<Co::Beta> {
  static constexpr Input kIn = Input::Level;
  static constexpr const char* kMin = "beta needs period >= 2";
};
template <>
struct CoTraits<Co::PairwiseBeta> {
  static constexpr Input kIn = Input::LogReturn;
  static constexpr const char* kMin = "pairwise beta needs period >= 2";
};
template <>
struct CoTraits<Co::Pearson> {
  static constexpr Input kIn = Input::Level;
  static constexpr const char* kMin = "pearson correlation needs period >= 2";
};
template <>
struct CoTraits<Co::RollingCorrelation> {
  static constexpr Input kIn = Input::Change;
  static constexpr const char* kMin = "rolling correlation needs period >= 2";
};
template <>
struct CoTraits<Co::RollingCovariance> {
  static constexpr Input kIn = Input::Change;
  static constexpr const char* kMin = "rolling covariance needs period >= 2";
};
template <>
struct CoTraits<Co::BetaNeutral> {
  static constexpr Input kIn = Input::Level;
  static constexpr const char* kMin = "beta-neutral spread needs period >= 2";
};

template <Co K>
class CoMovement {
  using T = CoTraits<K>;

 public:
  static constexpr InputKind kInput = InputKind::Pair;

  [[nodiscard]] static Result<CoMovement, IndicatorError> create(std::size_t period) {
    if (auto s = check_at_least(period, 2, T::kMin); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return CoMovement(period);
  }

  std::optional<double> push(double ref, double close) {
    if (PairInput<T::kIn>::ignored(close, ref)) return std::nullopt;
    const std::optional<Uv> p = in_.push(close, ref);
    if (!p) return std::nullopt;
    m_.push(p->u, p->v);
    if (!m_.full()) return std::nullopt;
    return value(pair::co_stats(m_), close, ref);
  }

  // push over a block (see the block hook in evaluator.h). Once the window is full the sums
  // advance in locals, and the statistics are taken two steps at a time: the divisions and
  // square roots of consecutive steps do not depend on each other, so they are issued together
  // rather than one step's after the other's.
  void push_block(const double* ref, const double* close, const std::uint8_t* ok, std::size_t n,
                  double* out) {
    std::size_t j = 0;
    for (; j < n && !m_.full(); ++j)
      out[j] = ok[j] ? value_or_nan(push(ref[j], close[j])) : numeric::kBlockNaN;
    if (j == n) return;
    if (numeric::all_accepted(ok + j, n - j))
      run<true>(ref, close, ok, j, n, out);
    else
      run<false>(ref, close, ok, j, n, out);
  }

  std::size_t warmup_period() const { return n_ + PairInput<T::kIn>::kLead; }

  template <class Io>
  void state_io(Io& io) {
    io(in_, m_);
    io.same(n_);
  }

 private:
  explicit CoMovement(std::size_t n) : m_(n), n_(n) {}

  // The member's value from the statistics of a full window, for one step (V double) or two
  // (V Lanes2).
  template <class V>
  [[gnu::always_inline]] static V value(const pair::CoStatsOf<V>& st, V close, V ref) {
    using numeric::pick;
    const V zero = numeric::splat<V>(0.0);
    if constexpr (K == Co::Beta || K == Co::PairwiseBeta) {
      return pick(st.var_v == zero, zero, st.cov / st.var_v);
    } else if constexpr (K == Co::Pearson || K == Co::RollingCorrelation) {
      const V prod = st.var_u * st.var_v;
      return pick(prod == zero, zero, pair::clamp_unit(st.cov / numeric::square_root(prod)));
    } else if constexpr (K == Co::RollingCovariance) {
      return st.cov;
    } else {
      const V beta = pick(st.var_v == zero, zero, st.cov / st.var_v);
      const V alpha = st.mean_u - beta * st.mean_v;
      return close - (beta * ref + alpha);
    }
  }

  // One step (close x, reference y) of a block loop: its push when the step is accepted (kAll:
  // every step is), and whether it was.
  template <bool kAll>
  [[gnu::always_inline]] static bool take(PairInput<T::kIn>& in, RollingCoMoments::Running& r,
                                          double x, double y, std::uint8_t ok) {
    bool taken = kAll || ok != 0;
    if constexpr (T::kIn == Input::LogReturn) taken = taken && !PairInput<T::kIn>::ignored(x, y);
    if (taken) {
      if (const std::optional<Uv> p = in.push(x, y)) r.push(p->u, p->v);
    }
    return taken;
  }

  // The block from step j on, the window full; kAll: every step accepted. Two steps per turn:
  // their pushes, then their statistics side by side, so that the divisions of one turn run
  // while the sums of the next advance.
  template <bool kAll>
  void run(const double* ref, const double* close, const std::uint8_t* ok, std::size_t j,
           std::size_t n, double* out) {
    PairInput<T::kIn> in = in_;
    RollingCoMoments::Running r = m_.running();
    const double count = static_cast<double>(n_);
    for (; j + 1 < n; j += 2) {
      const bool ta = take<kAll>(in, r, close[j], ref[j], kAll ? 1 : ok[j]);
      const numeric::CoSums<double, bool> a = r.sums();
      const bool tb = take<kAll>(in, r, close[j + 1], ref[j + 1], kAll ? 1 : ok[j + 1]);
      const numeric::Lanes2 v =
          value(pair::co_stats(numeric::side_by_side(a, r.sums()), count),
                numeric::Lanes2{close[j], close[j + 1]}, numeric::Lanes2{ref[j], ref[j + 1]});
      out[j] = ta ? v[0] : numeric::kBlockNaN;
      out[j + 1] = tb ? v[1] : numeric::kBlockNaN;
    }
    if (j < n) {
      const bool ta = take<kAll>(in, r, close[j], ref[j], kAll ? 1 : ok[j]);
      out[j] = ta ? value(pair::co_stats(r.sums(), count), close[j], ref[j]) : numeric::kBlockNaN;
    }
    m_.resume(r);
    in_ = in;
  }

  PairInput<T::kIn> in_;
  RollingCoMoments m_;
  std::size_t n_;
};

// ---------------------------------------------------------------------------------------------
// Window members recomputed from the stored pairs every step

// The newest N level pairs, oldest first.
class PairWindow {
 public:
  explicit PairWindow(std::size_t n) : ring_(n) {}
  void push(double x, double y) { ring_.push({x, y}); }
  bool full() const { return ring_.full(); }
  std::size_t size() const { return ring_.size(); }
  std::size_t capacity() const { return ring_.capacity(); }
  // Copies the window into xs and ys, oldest first (buffers reused between steps).
  void linearize(std::vector<double>& xs, std::vector<double>& ys) const {
    xs.resize(ring_.size());
    ys.resize(ring_.size());
    std::size_t i = 0;
    ring_.for_each([&](const Uv& p) {
      xs[i] = p.u;
      ys[i] = p.v;
      ++i;
    });
  }
  const Uv& operator[](std::size_t i) const { return ring_[i]; }

  template <class Io>
  void state_io(Io& io) {
    io(ring_);
  }

 private:
  Ring<Uv> ring_;
};

// 1-based ranks of values, ties sharing the average of the ranks they span.
void average_ranks(const std::vector<double>& v, std::vector<std::size_t>& order,
                   std::vector<double>& ranks) {
  const std::size_t n = v.size();
  order.resize(n);
  ranks.resize(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return v[a] < v[b]; });
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j + 1 < n && v[order[j + 1]] == v[order[i]]) ++j;
    // Positions i..j (0-based) hold equal values: each gets ((i + 1) + (j + 1)) / 2.
    const double r = (static_cast<double>(i + 1) + static_cast<double>(j + 1)) / 2;
    for (std::size_t k = i; k <= j; ++k) ranks[order[k]] = r;
    i = j + 1;
  }
}

class SpearmanCorrelation {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  [[nodiscard]] static Result<SpearmanCorrelation, IndicatorError> create(std::size_t period) {
    if (auto s = check_at_least(period, 2, "spearman correlation needs period >= 2"); !s)
      return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return SpearmanCorrelation(period);
  }
  std::optional<double> push(double ref, double close) {
    win_.push(close, ref);
    if (!win_.full()) return std::nullopt;
    win_.linearize(xs_, ys_);
    average_ranks(xs_, order_, rx_);
    average_ranks(ys_, order_, ry_);
    return pair::correlation(
        rx_.size(), [&](std::size_t i) { return rx_[i]; }, [&](std::size_t i) { return ry_[i]; });
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit SpearmanCorrelation(std::size_t n) : win_(n) {}
  PairWindow win_;
  // Rank scratch, rebuilt from the window on every step that reads it.
  std::vector<double> xs_, ys_, rx_, ry_;
  std::vector<std::size_t> order_;
};

class KendallTau {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  [[nodiscard]] static Result<KendallTau, IndicatorError> create(std::size_t period) {
    if (auto s = check_at_least(period, 2, "Kendall tau needs period >= 2"); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return KendallTau(period);
  }
  std::optional<double> push(double ref, double close) {
    win_.push(close, ref);
    if (!win_.full()) return std::nullopt;
    win_.linearize(xs_, ys_);
    const std::size_t n = xs_.size();
    // Counts stay below n^2 / 2 <= 2^47: exact in 64-bit integers and in doubles.
    std::uint64_t concordant = 0, discordant = 0, tx = 0, ty = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const int sx = (xs_[j] > xs_[i]) - (xs_[j] < xs_[i]);
        const int sy = (ys_[j] > ys_[i]) - (ys_[j] < ys_[i]);
        if (sx == 0) ++tx;
        if (sy == 0) ++ty;
        const int s = sx * sy;
        if (s > 0) ++concordant;
        if (s < 0) ++discordant;
      }
    }
    const std::uint64_t n0 = static_cast<std::uint64_t>(n) * (n - 1) / 2;
    const double prod = static_cast<double>(n0 - tx) * static_cast<double>(n0 - ty);
    if (prod == 0) return 0.0;
    const double num = static_cast<double>(concordant) - static_cast<double>(discordant);
    return pair::clamp_unit(num / std::sqrt(prod));
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit KendallTau(std::size_t n) : win_(n) {}
  PairWindow win_;
  std::vector<double> xs_, ys_;  // scratch, rebuilt from the window on every step
};

class DistanceSsd {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  [[nodiscard]] static Result<DistanceSsd, IndicatorError> create(std::size_t period) {
    if (auto s = check_at_least(period, 2, "distance SSD needs period >= 2"); !s) return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return DistanceSsd(period);
  }
  std::optional<double> push(double ref, double close) {
    win_.push(close, ref);
    if (!win_.full()) return std::nullopt;
    const double x0 = win_[0].u, y0 = win_[0].v;
    if (x0 == 0 || y0 == 0) return 0.0;
    double s = -0.0;
    for (std::size_t i = 0; i < win_.size(); ++i) {
      const double d = win_[i].u / x0 - win_[i].v / y0;
      s += d * d;
    }
    return s;
  }
  std::size_t warmup_period() const { return win_.capacity(); }

  template <class Io>
  void state_io(Io& io) {
    io(win_);
  }

 private:
  explicit DistanceSsd(std::size_t n) : win_(n) {}
  PairWindow win_;
};

// Share of the symbol's change variance in the total. The four windowed sums are plain sums of
// the changes and their squares; they are re-summed exactly every N pushes, so a spike's
// rounding residue leaves with the spike, and a window of equal changes has no variance at all.
class HasbrouckInformationShare {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  [[nodiscard]] static Result<HasbrouckInformationShare, IndicatorError> create(
      std::size_t period) {
    if (auto s = check_at_least(period, 2, "information share needs period >= 2"); !s)
      return s.error();
    if (auto s = check_period(period); !s) return s.error();
    return HasbrouckInformationShare(period);
  }
  std::optional<double> push(double ref, double close) {
    const std::optional<Uv> d = in_.push(close, ref);
    if (!d) return std::nullopt;
    sx_.push(d->u);
    sy_.push(d->v);
    sxx_.push(d->u * d->u);
    syy_.push(d->v * d->v);
    run_x_.push(d->u);
    run_y_.push(d->v);
    if (!sx_.full()) return std::nullopt;
    const double n = static_cast<double>(sx_.period());
    const double mx = sx_.sum() / n, my = sy_.sum() / n;
    double var_x = sxx_.sum() / n - mx * mx;
    double var_y = syy_.sum() / n - my * my;
    if (var_x < 0 || run_x_.covers(sx_.period())) var_x = 0;
    if (var_y < 0 || run_y_.covers(sy_.period())) var_y = 0;
    const double total = var_x + var_y;
    if (!(total > 0)) return 0.5;
    return var_x / total;
  }
  std::size_t warmup_period() const { return sx_.period() + 1; }

  template <class Io>
  void state_io(Io& io) {
    io(in_, sx_, sy_, sxx_, syy_, run_x_, run_y_);
  }

 private:
  explicit HasbrouckInformationShare(std::size_t n)
      : sx_(n, Resum{n}, SumStart::MinusZero),
        sy_(n, Resum{n}, SumStart::MinusZero),
        sxx_(n, Resum{n}, SumStart::MinusZero),
        syy_(n, Resum{n}, SumStart::MinusZero) {}
  PairInput<Input::Change> in_;
  numeric::WindowSum sx_, sy_, sxx_, syy_;  // each re-summed every N pushes
  numeric::EqualRun run_x_, run_y_;
};

class LeadLagCrossCorrelation {
 public:
  static constexpr InputKind kInput = InputKind::Pair;
  static constexpr std::array<std::string_view, 1> kExtraNames{"correlation"};

  [[nodiscard]] static Result<LeadLagCrossCorrelation, IndicatorError> create(std::size_t window,
                                                                              std::size_t max_lag) {
    if (auto s = check_at_least(window, 2, "lead-lag cross-correlation needs window >= 2"); !s)
      return s.error();
    if (auto s = check_period(window); !s) return s.error();
    if (auto s = check_at_least(max_lag, 1, "lead-lag cross-correlation needs max_lag >= 1"); !s)
      return s.error();
    // The lag bounds the held history (W + 2M values) and the work of every step.
    if (auto s = check_period(max_lag); !s) return s.error();
    const auto twice = numeric::checked_mul(2, max_lag);
    const auto held = twice ? numeric::checked_add(window, *twice) : std::nullopt;
    if (!held) return IndicatorError::period_too_large();
    return LeadLagCrossCorrelation(window, max_lag, *held);
  }

  std::optional<double> push(double ref, double close) {
    win_.push(close, ref);
    if (!win_.full()) return std::nullopt;
    const std::size_t m = lag_;
    double best = corr(m, m);
    for (std::size_t r = 1; r <= m; ++r) {
      const double back = corr(m, m - r);
      const double prev = std::fabs(best);
      if (std::fabs(back) > prev) best = back;
      const double fwd = corr(m, m + r);
      if (std::fabs(fwd) > std::max(prev, std::fabs(back))) best = fwd;
    }
    extras_[0] = best;
    return best;
  }
  std::span<const double> extras() const { return extras_; }
  std::size_t warmup_period() const { return win_.capacity(); }

  // extras_ is written on every step that answers a value, the only steps it is read after.
  template <class Io>
  void state_io(Io& io) {
    io(win_);
    io.same(w_);
    io.same(lag_);
  }

 private:
  LeadLagCrossCorrelation(std::size_t w, std::size_t m, std::size_t held)
      : win_(held), w_(w), lag_(m) {}

  // Closes at positions [xs, xs + W) against reference values at [ys, ys + W).
  double corr(std::size_t xs, std::size_t ys) const {
    return pair::correlation(
        w_, [&](std::size_t i) { return win_[xs + i].u; },
        [&](std::size_t i) { return win_[ys + i].v; });
  }

  PairWindow win_;
  std::size_t w_, lag_;
  std::array<double, 1> extras_{};
};

}  // namespace

void register_pair_comovement(FamilyTable& t) {
  t.add<CoMovement<Co::Beta>>("Beta", {20});
  t.add<CoMovement<Co::PairwiseBeta>>("PairwiseBeta", {20});
  t.add<CoMovement<Co::Pearson>>("PearsonCorrelation", {20});
  t.add<CoMovement<Co::RollingCorrelation>>("RollingCorrelation", {20});
  t.add<CoMovement<Co::RollingCovariance>>("RollingCovariance", {20});
  t.add<CoMovement<Co::BetaNeutral>>("BetaNeutralSpread", {20});
  t.add<SpearmanCorrelation>("SpearmanCorrelation", {20});
  t.add<KendallTau>("KendallTau", {20});
  t.add<DistanceSsd>("DistanceSsd", {20});
  t.add<HasbrouckInformationShare>("HasbrouckInformationShare", {20});
  t.add<LeadLagCrossCorrelation>("LeadLagCrossCorrelation", {20, 5});
}

}  // namespace ostrel
