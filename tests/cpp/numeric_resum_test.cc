// Windowed cores re-sum exactly on a cadence of their window length: once a 1e17 print has left
// the window and a re-summation has passed, each answers the exact value of its window, with no
// residue of the print. Each row is hand-checkable: the last window is small integers, and the
// last push is a multiple of the period (counted in the core's own pushes).

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ostrel-core/numeric/cmo_core.h"
#include "ostrel-core/numeric/rolling_mean.h"
#include "ostrel-core/numeric/up_down_sums.h"
#include "ostrel-core/numeric/wma_core.h"

namespace ostrel::numeric {
namespace {

struct Case {
  std::string id;
  std::function<std::optional<double>(const std::vector<double>&)> run;
  std::vector<double> inputs;
  double want;
};

template <class Core>
std::optional<double> feed(Core core, const std::vector<double>& xs) {
  std::optional<double> last;
  for (double x : xs) last = core.push(x);
  return last;
}

class ResumAfterSpike : public ::testing::TestWithParam<Case> {};

TEST_P(ResumAfterSpike, AnswersTheExactWindowValue) {
  const Case& c = GetParam();
  const auto got = c.run(c.inputs);
  ASSERT_TRUE(got.has_value()) << c.id;
  EXPECT_EQ(*got, c.want) << c.id;
}

// Nine pushes of period 3: the re-summation at the ninth sees only 3, 4, 5.
const std::vector<double> kSpikeThenRise = {100, 100, 100, 1e17, 1, 2, 3, 4, 5};
// Six changes of period 3: a huge up and down move, a small down move the huge one absorbed
// (removing it later leaves -0.5 in the down sum), then three rises of 1.
const std::vector<double> kSpikeThenSteps = {100, 1e17, 100, 99.5, 100.5, 101.5, 102.5};

INSTANTIATE_TEST_SUITE_P(
    Cores, ResumAfterSpike,
    ::testing::Values(
        // (3 + 4 + 5) / 3
        Case{"rolling_mean", [](const auto& xs) { return feed(*RollingMean::create(3), xs); },
             kSpikeThenRise, 4.0},
        // (1*3 + 2*4 + 3*5) / 6: both the total and the weighted sum are recomputed.
        Case{"wma", [](const auto& xs) { return feed(WmaCore(3), xs); }, kSpikeThenRise,
             26.0 / 6.0},
        // The last three changes are +1 each, so no down move is left: 100 (140 with the
        // residue).
        Case{"cmo", [](const auto& xs) { return feed(CmoCore(3), xs); }, kSpikeThenSteps, 100.0},
        // The same moves: up sum 3, down sum exactly 0.
        Case{"up_down_sums",
             [](const auto& xs) -> std::optional<double> {
               UpDownSums s(3);
               for (std::size_t i = 1; i < xs.size(); ++i) {
                 const double d = xs[i] - xs[i - 1];
                 s.push(d > 0 ? d : 0.0, d < 0 ? -d : 0.0);
               }
               return s.down() + 10 * s.up();
             },
             kSpikeThenSteps, 30.0}),
    [](const auto& param_info) { return param_info.param.id; });

}  // namespace
}  // namespace ostrel::numeric
