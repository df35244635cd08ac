// Cores whose members must agree with each other for a later push to stay in bounds refuse
// bytes where they do not, even when every member on its own is in range: a sorted copy that is
// not the window's values, paired windows of different lengths, a count behind its window.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ostrel-core/numeric/fractal.h"
#include "ostrel-core/numeric/newest_extreme.h"
#include "ostrel-core/numeric/projection_bands.h"
#include "ostrel-core/numeric/quantile.h"
#include "ostrel-core/state_io.h"

namespace ostrel::numeric {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <class T>
Bytes state_of(const T& x) {
  Bytes b;
  b.reserve(1024);  // spares the optimiser's view of the first growths a false overflow warning
  EXPECT_TRUE(write_state(x, b));
  return b;
}

template <class T>
void put(Bytes& b, std::size_t at, T v) {
  ASSERT_LE(at + sizeof v, b.size());
  std::memcpy(b.data() + at, &v, sizeof v);
}

void append(Bytes& b, const void* p, std::size_t n) {
  const std::size_t at = b.size();
  b.resize(at + n);
  std::memcpy(b.data() + at, p, n);
}

// The state of a full ring of n values followed by that of a ring holding fewer.
Bytes full_then_partial(std::size_t n) {
  Ring<double> full(n), partial(n);
  for (std::size_t i = 0; i < n; ++i) full.push(static_cast<double>(i));
  partial.push(1.0);
  Bytes b = state_of(full);
  const Bytes p = state_of(partial);
  append(b, p.data(), p.size());
  return b;
}

struct Case {
  std::string id;
  std::function<bool(bool crafted)> loads;  // whether a fresh core reads the bytes
};

SortedWindow window_of_three() {
  SortedWindow w(3);
  for (double x : {3.0, 1.0, 2.0}) w.push(x);
  return w;
}

NewestHighLow high_low_of_three() {
  NewestHighLow w(3);
  for (double x : {3.0, 1.0, 2.0}) w.push(x + 1, x - 1);
  return w;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // The sorted copy is the last member: its largest value no longer one of the window's.
      {"SortedCopyNotTheWindow",
       [](bool crafted) {
         Bytes b = state_of(window_of_three());
         if (crafted) put(b, b.size() - sizeof(double), 9.0);
         SortedWindow w(3);
         return read_state(w, b);
       }},
      {"FractalWindowsOfUnequalLength",
       [](bool crafted) {
         Bytes b = crafted ? full_then_partial(5) : state_of(FractalWindow(2));
         const std::size_t half = 2;
         if (crafted) append(b, &half, sizeof half);
         FractalWindow w(2);
         return read_state(w, b);
       }},
      {"ProjectionBandsWindowsOfUnequalLength",
       [](bool crafted) {
         const Bytes b = crafted ? full_then_partial(4) : state_of(ProjectionBandsCore(4));
         ProjectionBandsCore w(4);
         return read_state(w, b);
       }},
      // The count is the last member: one behind the three values the ring holds.
      {"HighLowCountBehindItsWindow",
       [](bool crafted) {
         Bytes b = state_of(high_low_of_three());
         if (crafted) put(b, b.size() - sizeof(std::uint64_t), std::uint64_t{1});
         NewestHighLow w(3);
         return read_state(w, b);
       }},
      // The low's position (just before the count) at the count itself: not a past step.
      {"HighLowExtremeAtAFutureStep",
       [](bool crafted) {
         Bytes b = state_of(high_low_of_three());
         if (crafted) put(b, b.size() - 2 * sizeof(std::uint64_t), std::uint64_t{3});
         NewestHighLow w(3);
         return read_state(w, b);
       }},
  };
  return all;
}

class CoreState : public ::testing::TestWithParam<Case> {};

TEST_P(CoreState, RefusesMembersThatDisagree) {
  EXPECT_TRUE(GetParam().loads(false)) << "the bytes as written";
  EXPECT_FALSE(GetParam().loads(true)) << "the crafted bytes";
}

INSTANTIATE_TEST_SUITE_P(Numeric, CoreState, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return p.param.id; });

}  // namespace
}  // namespace ostrel::numeric
