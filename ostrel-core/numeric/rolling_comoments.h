#pragma once
// Population means, variances and covariance of the last N pairs (u, v), kept as sums of
// deviations from an anchor (Ku, Kv). The anchor starts at the first pair pushed; after every N
// pushes it moves to the window means and all five sums are recomputed exactly from the window,
// which keeps the shifted sums small and bounds the drift of the incremental updates.

#include <cstddef>
#include <type_traits>

#include "ostrel-core/numeric/constant_window.h"
#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/numeric/ring.h"

namespace ostrel::numeric {

// What the statistics of a full window read: the anchors, the five shifted sums, the newest pair
// and whether the newest N values of u (of v) are all equal. T is double for one window, or
// Lanes2 for the windows after two consecutive steps side by side (M then their Mask2).
template <class T, class M>
struct CoSums {
  T ku, kv, su, sv, suu, svv, suv;
  T newest_u, newest_v;
  M constant_u, constant_v;
};

// The sums after two consecutive steps, side by side.
inline CoSums<Lanes2, Mask2> side_by_side(const CoSums<double, bool>& a,
                                          const CoSums<double, bool>& b) {
  using Lane = std::remove_cvref_t<decltype(Mask2{}[0])>;
  const auto mask = [](bool c) { return c ? Lane{-1} : Lane{0}; };
  return {Lanes2{a.ku, b.ku},
          Lanes2{a.kv, b.kv},
          Lanes2{a.su, b.su},
          Lanes2{a.sv, b.sv},
          Lanes2{a.suu, b.suu},
          Lanes2{a.svv, b.svv},
          Lanes2{a.suv, b.suv},
          Lanes2{a.newest_u, b.newest_u},
          Lanes2{a.newest_v, b.newest_v},
          Mask2{mask(a.constant_u), mask(b.constant_u)},
          Mask2{mask(a.constant_v), mask(b.constant_v)}};
}

template <class T>
struct CoValues {
  T mean_u, mean_v, var_u, var_v, cov;
};

// Means, population variances (floored at 0) and covariance of full windows of N pairs: the
// divisions by N go two lanes at a time (every lane an exact IEEE division), and the deviations
// of the means are divided once for all five.
template <class T, class M>
[[gnu::always_inline]] inline CoValues<T> co_values(const CoSums<T, M>& s, double count) {
  const QuotientsOf<T> d = divide_pair(s.su, s.sv, count);
  const QuotientsOf<T> q = divide_pair(s.suu, s.svv, count);
  const T c = s.suv / count;
  const T zero = splat<T>(0.0);
  const T var_u = q.first - d.first * d.first, var_v = q.second - d.second * d.second;
  return {s.ku + d.first, s.kv + d.second, pick(var_u < zero, zero, var_u),
          pick(var_v < zero, zero, var_v), c - d.first * d.second};
}

class RollingCoMoments {
  struct Pair {
    double u, v;
    template <class Io>
    void state_io(Io& io) {
      io(u, v);
    }
  };

 public:
  explicit RollingCoMoments(std::size_t n) : ring_(n), n_(n) {}

  // Left to the inliner on purpose: forced into a caller built for wider vectors, the sum updates
  // were merged into one 32-byte load of sums stored 16 bytes at a time the step before, which
  // stalls every step on the failed store forwarding (twice the cost of the call).
  void push(double u, double v) {
    if (!ring_.full()) {
      fill(u, v);
      return;
    }
    const Pair o = ring_.exchange({u, v});
    drop(su_, sv_, suu_, svv_, suv_, o.u - ku_, o.v - kv_);
    take(u, v);
  }

  bool full() const { return ring_.full(); }
  std::size_t size() const { return ring_.size(); }

  // Whether the newest N values of u (of v) are all equal. The shifted sums of such a window can
  // still hold rounding residue from values that have left it; callers that guard a ratio by
  // "variance exactly 0" use these to see the flat window as flat.
  bool constant_u() const { return run_u_.covers(n_); }
  bool constant_v() const { return run_v_.covers(n_); }
  // The newest pair (valid once anything was pushed).
  double newest_u() const { return ring_.newest().u; }
  double newest_v() const { return ring_.newest().v; }

  // The five statistics of a full window at once, each bit for bit what its accessor below
  // gives: the divisions by N go two lanes at a time (every lane an exact IEEE division), and
  // the deviations of the means are divided once for all of them.
  using Values = CoValues<double>;
  // Inlined whatever the size of the calling unit: a call would return the five values through
  // memory.
  [[gnu::always_inline]] Values values() const { return co_values(sums(), nd()); }

  // The state the statistics read, as it stands.
  [[gnu::always_inline]] CoSums<double, bool> sums() const {
    return {ku_,  kv_,        su_,        sv_,          suu_,        svv_,
            suv_, newest_u(), newest_v(), constant_u(), constant_v()};
  }

  // A full window whose position, sums and runs of equal values live in a block loop's locals
  // (see Ring::Cursor), so that the loop's stores cannot force them back to memory every step.
  // Its push is push() into a full window; hand it back with resume() before the window is
  // used otherwise.
  class Running {
   public:
    [[gnu::always_inline]] void push(double u, double v) {
      const Pair o = ring_.exchange({u, v});
      drop(su_, sv_, suu_, svv_, suv_, o.u - ku_, o.v - kv_);
      run_u_.push(u);
      run_v_.push(v);
      add(su_, sv_, suu_, svv_, suv_, u - ku_, v - kv_);
      u_ = u;
      v_ = v;
      // Once full, the push count and the ring position restart together (both at the push
      // that filled the window) and advance together, so the re-anchoring falls where the ring
      // wraps to its first slot.
      if (ring_.head == 0) {
        core_->resume(*this);
        core_->reanchor();
        *this = core_->running();
      }
    }
    [[gnu::always_inline]] CoSums<double, bool> sums() const {
      return {ku_, kv_, su_, sv_, suu_, svv_, suv_, u_, v_, run_u_.covers(n_), run_v_.covers(n_)};
    }

   private:
    friend class RollingCoMoments;
    RollingCoMoments* core_;
    Ring<Pair>::Cursor ring_;
    EqualRun run_u_, run_v_;
    std::size_t n_;
    double ku_, kv_, su_, sv_, suu_, svv_, suv_, u_, v_;
  };
  // Precondition: full().
  Running running() {
    Running r;
    r.core_ = this;
    r.ring_ = ring_.cursor();
    r.run_u_ = run_u_;
    r.run_v_ = run_v_;
    r.n_ = n_;
    r.ku_ = ku_;
    r.kv_ = kv_;
    r.su_ = su_;
    r.sv_ = sv_;
    r.suu_ = suu_;
    r.svv_ = svv_;
    r.suv_ = suv_;
    r.u_ = newest_u();
    r.v_ = newest_v();
    return r;
  }
  void resume(const Running& r) {
    ring_.resume(r.ring_);
    run_u_ = r.run_u_;
    run_v_ = r.run_v_;
    su_ = r.su_;
    sv_ = r.sv_;
    suu_ = r.suu_;
    svv_ = r.svv_;
    suv_ = r.suv_;
    pushes_ = r.ring_.head;
  }

  // Valid once full.
  double mean_u() const { return ku_ + su_ / nd(); }
  double mean_v() const { return kv_ + sv_ / nd(); }
  double var_u() const { return floor0(suu_ / nd() - (su_ / nd()) * (su_ / nd())); }
  double var_v() const { return floor0(svv_ / nd() - (sv_ / nd()) * (sv_ / nd())); }
  double cov() const { return suv_ / nd() - (su_ / nd()) * (sv_ / nd()); }

  template <class Io>
  void state_io(Io& io) {
    io(ring_, run_u_, run_v_);
    io.same(n_);
    // Reaching the period re-anchors and restarts the count.
    io.index(pushes_, n_);
    io(anchored_, ku_, kv_, su_, sv_, suu_, svv_, suv_);
  }

 private:
  double nd() const { return static_cast<double>(n_); }
  static double floor0(double x) { return x < 0 ? 0.0 : x; }

  // A push into a window still filling: only the first N pushes, kept out of line.
  [[gnu::noinline]] void fill(double u, double v) {
    ring_.push({u, v});
    if (!anchored_) {
      ku_ = u;
      kv_ = v;
      anchored_ = true;
    }
    take(u, v);
  }

  // Takes the deviations (du, dv) of a pair out of the five sums, or puts them in.
  [[gnu::always_inline]] static void drop(double& su, double& sv, double& suu, double& svv,
                                          double& suv, double du, double dv) {
    su = su - du;
    sv = sv - dv;
    suu = suu - du * du;
    svv = svv - dv * dv;
    suv = suv - du * dv;
  }
  [[gnu::always_inline]] static void add(double& su, double& sv, double& suu, double& svv,
                                         double& suv, double du, double dv) {
    su = su + du;
    sv = sv + dv;
    suu = suu + du * du;
    svv = svv + dv * dv;
    suv = suv + du * dv;
  }

  // Adds the pair (already in the ring) to the sums and counts the push.
  void take(double u, double v) {
    run_u_.push(u);
    run_v_.push(v);
    add(su_, sv_, suu_, svv_, suv_, u - ku_, v - kv_);
    if (++pushes_ == n_) reanchor();
  }

  // Once every N pushes: kept out of line so that push itself stays small enough to inline.
  [[gnu::noinline]] void reanchor() {
    double tu = -0.0, tv = -0.0;
    ring_.for_each([&](const Pair& p) {
      tu += p.u;
      tv += p.v;
    });
    const double count = static_cast<double>(ring_.size());
    ku_ = tu / count;
    kv_ = tv / count;
    su_ = sv_ = suu_ = svv_ = suv_ = -0.0;
    ring_.for_each([&](const Pair& p) {
      const double du = p.u - ku_, dv = p.v - kv_;
      su_ += du;
      sv_ += dv;
      suu_ += du * du;
      svv_ += dv * dv;
      suv_ += du * dv;
    });
    pushes_ = 0;
  }

  Ring<Pair> ring_;
  EqualRun run_u_, run_v_;
  std::size_t n_;
  std::size_t pushes_ = 0;
  bool anchored_ = false;
  double ku_ = 0, kv_ = 0;
  double su_ = -0.0, sv_ = -0.0, suu_ = -0.0, svv_ = -0.0, suv_ = -0.0;
};

}  // namespace ostrel::numeric
