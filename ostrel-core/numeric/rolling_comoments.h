#pragma once
// Population means, variances and covariance of the last N pairs (u, v), kept as sums of
// deviations from an anchor (Ku, Kv). The anchor starts at the first pair pushed; after every N
// pushes it moves to the window means and all five sums are recomputed exactly from the window,
// which keeps the shifted sums small and bounds the drift of the incremental updates.

#include <cstddef>

#include "ostrel-core/numeric/constant_window.h"
#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/numeric/ring.h"

namespace ostrel::numeric {

class RollingCoMoments {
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
    const double du = o.u - ku_, dv = o.v - kv_;
    su_ = su_ - du;
    sv_ = sv_ - dv;
    suu_ = suu_ - du * du;
    svv_ = svv_ - dv * dv;
    suv_ = suv_ - du * dv;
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
  struct Values {
    double mean_u, mean_v, var_u, var_v, cov;
  };
  // Inlined whatever the size of the calling unit: a call would return the five values through
  // memory.
  [[gnu::always_inline]] Values values() const {
    const double count = nd();
    const Quotients2 d = divide_both(su_, sv_, count);
    const Quotients2 q = divide_both(suu_, svv_, count);
    const double c = suv_ / count;
    return {ku_ + d.first, kv_ + d.second, floor0(q.first - d.first * d.first),
            floor0(q.second - d.second * d.second), c - d.first * d.second};
  }

  // Valid once full.
  double mean_u() const { return ku_ + su_ / nd(); }
  double mean_v() const { return kv_ + sv_ / nd(); }
  double var_u() const { return floor0(suu_ / nd() - (su_ / nd()) * (su_ / nd())); }
  double var_v() const { return floor0(svv_ / nd() - (sv_ / nd()) * (sv_ / nd())); }
  double cov() const { return suv_ / nd() - (su_ / nd()) * (sv_ / nd()); }

 private:
  struct Pair {
    double u, v;
  };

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

  // Adds the pair (already in the ring) to the sums and counts the push.
  void take(double u, double v) {
    run_u_.push(u);
    run_v_.push(v);
    const double du = u - ku_, dv = v - kv_;
    su_ = su_ + du;
    sv_ = sv_ + dv;
    suu_ = suu_ + du * du;
    svv_ = svv_ + dv * dv;
    suv_ = suv_ + du * dv;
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
