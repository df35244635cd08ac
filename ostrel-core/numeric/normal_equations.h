#pragma once
// Small dense least squares through the normal equations X'X b = X'y: rows are accumulated one
// by one (sums from -0.0, in row order), then solved by Gaussian elimination without pivoting.
// A pivot whose magnitude falls below 1e-12 declares the system singular; the regression tests
// that use this report a neutral statistic then instead of an unstable fit. The matrices are
// sized on the first reset, so storage follows the first full window, never the parameters.

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace ostrel::numeric {

class NormalEquations {
 public:
  static constexpr double kSingularPivot = 1e-12;

  // Starts a new system of k regressors with every sum at -0.0.
  void reset(std::size_t k) {
    k_ = k;
    xtx_.assign(k * k, -0.0);
    xty_.assign(k, -0.0);
  }

  std::size_t size() const { return k_; }

  // Adds one row: regressors x (k values) and target y.
  void add_row(std::span<const double> x, double y) {
    for (std::size_t i = 0; i < k_; ++i) {
      double* row = xtx_.data() + i * k_;
      for (std::size_t j = 0; j < k_; ++j) row[j] += x[i] * x[j];
      xty_[i] += x[i] * y;
    }
  }

  // Solves X'X b = X'y into b (k values); false when a pivot is below the singular threshold.
  [[nodiscard]] bool solve(std::span<double> b) { return solve_with(xty_, b); }

  // Solves X'X z = rhs into z (k values), e.g. rhs = (1, 0, ..., 0) for the first column of the
  // inverse; false when singular.
  [[nodiscard]] bool solve_with(std::span<const double> rhs, std::span<double> z) {
    a_.assign(xtx_.begin(), xtx_.end());
    r_.assign(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(k_));
    const std::size_t k = k_;
    for (std::size_t c = 0; c < k; ++c) {
      const double pivot = a_[c * k + c];
      if (std::fabs(pivot) < kSingularPivot) return false;
      for (std::size_t i = c + 1; i < k; ++i) {
        const double f = a_[i * k + c] / pivot;
        for (std::size_t j = c; j < k; ++j) a_[i * k + j] -= f * a_[c * k + j];
        r_[i] -= f * r_[c];
      }
    }
    for (std::size_t i = k; i-- > 0;) {
      double s = r_[i];
      for (std::size_t j = i + 1; j < k; ++j) s -= a_[i * k + j] * z[j];
      z[i] = s / a_[i * k + i];
    }
    return true;
  }

  template <class Io>
  void state_io(Io& io) {
    io(k_);
    io.any_length(xtx_);
    io.any_length(xty_);
    // a_ and r_ are scratch: every solve assigns them before reading.
    if constexpr (Io::kReading) {
      if (xty_.size() != k_ || xtx_.size() != k_ * k_) io.fail();
    }
  }

 private:
  std::size_t k_ = 0;
  std::vector<double> xtx_, xty_;  // row-major k x k and k
  std::vector<double> a_, r_;      // elimination scratch, reused between solves
};

// x . b summed from -0.0 in index order.
inline double dot(std::span<const double> x, std::span<const double> b) {
  double s = -0.0;
  for (std::size_t j = 0; j < x.size(); ++j) s += x[j] * b[j];
  return s;
}

}  // namespace ostrel::numeric
