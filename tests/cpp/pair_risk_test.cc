// Pair and cross-asset members and the performance and risk ratios: construction error texts,
// hand-checkable values, the state machines (drawdown episodes, recovery base, Kalman start,
// steps without a reference) and the least-squares solver.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel-core/numeric/normal_equations.h"
#include "ostrel-core/registry.h"
#include "tests/cpp/test_support.h"

namespace ostrel {
namespace {

using testing::build;
using testing::build_error;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One step: close x and, when given, reference y.
struct Out {
  std::optional<double> value;
  std::vector<double> extras;
};
Out feed(Evaluator& ev, double x, std::optional<double> y = std::nullopt) {
  Candle c;
  c.open = c.high = c.low = c.close = x;
  StepContext s;
  s.candle = &c;
  s.reference = y;
  Out o;
  o.value = ev.update(s);
  if (o.value) {
    auto e = ev.extras();
    o.extras.assign(e.begin(), e.end());
  }
  return o;
}

// Replays closes (and references when ys is not empty); the outputs of every step.
std::vector<Out> run(const std::string& name, const std::vector<double>& params,
                     const std::vector<double>& xs, const std::vector<double>& ys = {}) {
  auto ev = build(name, params);
  std::vector<Out> out;
  if (!ev) return out;
  for (std::size_t i = 0; i < xs.size(); ++i)
    out.push_back(feed(*ev, xs[i], ys.empty() ? std::nullopt : std::optional<double>(ys[i])));
  return out;
}

void expect_near_or_same(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
  } else if (std::isinf(want)) {
    EXPECT_EQ(got, want) << what;
  } else {
    EXPECT_NEAR(got, want, 1e-12 * (1 + std::fabs(want))) << what;
  }
}

// ---------------------------------------------------------------------------------------------

TEST(PairRisk, ConstructionErrors) {
  const std::string ip = "invalid parameters for indicator ";
  const std::string too_long =
      "invalid period: period exceeds the maximum supported window length (see MAX_PERIOD)";
  struct Case {
    const char* name;
    std::vector<double> params;
    std::string text;  // after "invalid parameters for indicator {name}: "
  };
  const std::vector<Case> cases = {
      {"Beta", {1}, "invalid period: beta needs period >= 2"},
      {"Beta", {16777217}, too_long},
      {"PairwiseBeta", {1}, "invalid period: pairwise beta needs period >= 2"},
      {"PearsonCorrelation", {1}, "invalid period: pearson correlation needs period >= 2"},
      {"RollingCorrelation", {1}, "invalid period: rolling correlation needs period >= 2"},
      {"RollingCovariance", {1e-300}, "invalid period: rolling covariance needs period >= 2"},
      {"SpearmanCorrelation", {1}, "invalid period: spearman correlation needs period >= 2"},
      {"KendallTau", {1}, "invalid period: Kendall tau needs period >= 2"},
      {"BetaNeutralSpread", {1}, "invalid period: beta-neutral spread needs period >= 2"},
      {"DistanceSsd", {1}, "invalid period: distance SSD needs period >= 2"},
      {"HasbrouckInformationShare", {1}, "invalid period: information share needs period >= 2"},
      {"LeadLagCrossCorrelation",
       {1, 1e-300},
       "invalid period: lead-lag cross-correlation needs window >= 2"},
      {"LeadLagCrossCorrelation", {16777217, 1e-300}, too_long},
      {"LeadLagCrossCorrelation",
       {5, 1e-300},
       "invalid period: lead-lag cross-correlation needs max_lag >= 1"},
      {"LeadLagCrossCorrelation", {5, 16777217}, too_long},
      {"Cointegration", {5, 1}, "invalid period: cointegration needs period >= 2*adf_lags + 4"},
      {"Cointegration", {5, 1e300}, "invalid period: cointegration needs period >= 2*adf_lags + 4"},
      {"Cointegration", {6, 1e-300}, "period must be greater than zero"},
      {"Cointegration", {16777217, 1}, too_long},
      {"GrangerCausality", {4, 1e-300}, "invalid period: granger causality needs lag >= 1"},
      {"GrangerCausality", {4, 16777217}, too_long},
      {"GrangerCausality", {7, 2}, "invalid period: granger causality needs period >= 3*lag + 2"},
      {"GrangerCausality", {16777217, 2}, too_long},
      {"KalmanHedgeRatio", {1, -1}, "invalid parameter: kalman hedge ratio needs delta in (0, 1)"},
      {"KalmanHedgeRatio", {0, 1}, "invalid parameter: kalman hedge ratio needs delta in (0, 1)"},
      {"KalmanHedgeRatio",
       {0.5, 0},
       "invalid parameter: kalman hedge ratio needs observation_var > 0"},
      {"PairSpreadZScore", {1, 1}, "invalid period: pair spread z-score needs beta_period >= 2"},
      {"PairSpreadZScore", {16777217, 1}, too_long},
      {"PairSpreadZScore", {2, 1}, "invalid period: pair spread z-score needs z_period >= 2"},
      {"PairSpreadZScore", {2, 16777217}, too_long},
      {"SpreadBollingerBands", {1, -1}, "invalid period: spread bollinger bands needs period >= 2"},
      {"SpreadBollingerBands",
       {2, 0},
       "invalid parameter: spread bollinger bands needs num_std > 0"},
      {"SpreadAr1Coefficient", {2}, "invalid period: AR(1) spread coefficient needs period >= 3"},
      {"OuHalfLife", {2}, "invalid period: OU half-life needs period >= 3"},
      {"SpreadHurst", {7}, "invalid period: spread Hurst needs period >= 8"},
      {"VarianceRatio", {3, 1}, "invalid period: variance ratio needs q >= 2"},
      {"VarianceRatio", {3, 16777217}, too_long},
      {"VarianceRatio", {5, 4}, "invalid period: variance ratio needs period >= q + 2"},
      {"VarianceRatio", {16777217, 4}, too_long},
      {"RelativeStrengthAB", {1e-300, 1e-300}, "period must be greater than zero"},
      {"RelativeStrengthAB", {5, 16777217}, too_long},
      // performance and risk
      {"SharpeRatio", {1, 0}, "invalid period: sharpe ratio needs period >= 2"},
      {"SharpeRatio", {16777217, 0}, too_long},
      {"SortinoRatio", {1, 0}, "invalid period: sortino ratio needs period >= 2"},
      {"M2Measure", {1, 0, -1}, "invalid period: m2 measure needs period >= 2"},
      {"M2Measure",
       {5, 0, -0.1},
       "invalid parameter: risk_free must be finite and benchmark_stddev finite and non-negative"},
      {"M2Measure", {5, 0, -0.0}, "built"},
      {"InformationRatio", {1}, "invalid period: information ratio needs period >= 2"},
      {"TreynorRatio", {1, 0}, "invalid period: treynor ratio needs period >= 2"},
      {"Alpha", {1, 0}, "invalid period: alpha needs period >= 2"},
      {"CalmarRatio", {1}, "invalid period: calmar ratio needs period >= 2"},
      {"SterlingRatio", {1}, "invalid period: sterling ratio needs period >= 2"},
      {"BurkeRatio", {1}, "invalid period: burke ratio needs period >= 2"},
      {"MartinRatio", {1}, "invalid period: martin ratio needs period >= 2"},
      {"UpsidePotentialRatio", {1, 0}, "invalid period: upside potential ratio needs period >= 2"},
      {"OmegaRatio", {1e-300, 0}, "period must be greater than zero"},
      {"ProfitFactor", {1e-300}, "period must be greater than zero"},
      {"ProfitFactor", {16777217}, too_long},
      {"GainLossRatio", {1e-300}, "period must be greater than zero"},
      {"GainToPainRatio", {1e-300}, "period must be greater than zero"},
      {"Expectancy", {1e-300}, "period must be greater than zero"},
      {"WinRate", {1e-300}, "period must be greater than zero"},
      {"KellyCriterion", {1e-300}, "period must be greater than zero"},
      {"ValueAtRisk", {1, 2}, "invalid period: value-at-risk needs period >= 2"},
      {"ValueAtRisk", {5, 1}, "invalid period: confidence must lie strictly between 0 and 1"},
      {"ValueAtRisk", {5, 0}, "invalid period: confidence must lie strictly between 0 and 1"},
      {"ConditionalValueAtRisk",
       {1, 0.5},
       "invalid period: conditional value-at-risk needs period >= 2"},
      {"ConditionalValueAtRisk", {16777217, 2}, too_long},
      {"TailRatio", {1}, "invalid period: tail ratio needs period >= 2"},
      {"CommonSenseRatio", {1}, "invalid period: common sense ratio needs period >= 2"},
      {"KRatio", {2}, "invalid period: k-ratio needs period >= 3"},
      {"MaxDrawdown", {1e-300}, "period must be greater than zero"},
      {"AverageDrawdown", {16777217}, too_long},
      {"PainIndex", {1e-300}, "period must be greater than zero"},
      {"UlcerIndex", {1e-300}, "period must be greater than zero"},
      {"RecoveryFactor", {}, "built"},
  };
  for (const auto& c : cases) {
    const std::string got = build_error(c.name, c.params);
    if (c.text == "built") {
      EXPECT_EQ(got, "") << c.name;
    } else {
      EXPECT_EQ(got, ip + c.name + ": " + c.text) << c.name;
    }
  }
  // The maximum period itself is accepted.
  EXPECT_EQ(build_error("Beta", {16777216}), "");
  EXPECT_EQ(build_error("VarianceRatio", {16777216, 16777214}), "");
}

// The last output of a replay, with the extras when there is a value.
struct Expect {
  const char* id;
  const char* name;
  std::vector<double> params;
  std::vector<double> xs, ys;  // ys empty: close input
  double value;
  std::vector<double> extras = {};
};

TEST(PairRisk, HandCheckedValues) {
  const double sharpe = (0.02 - 0.005) / std::sqrt(0.0002);
  const double r3 = std::sqrt(3.0);
  const std::vector<Expect> cases = {
      // reward to variability
      {"sharpe_two_returns", "SharpeRatio", {2, 0.005}, {0.01, 0.03}, {}, sharpe},
      {"sharpe_constant_window", "SharpeRatio", {3, 0}, {0.5, 0.01, 0.01, 0.01}, {}, 0},
      {"m2_scales_sharpe", "M2Measure", {2, 0.005, 0.1}, {0.01, 0.03}, {}, sharpe * 0.1 + 0.005},
      {"information_ratio_active_returns",
       "InformationRatio",
       {2},
       {0.02, 0.05},
       {0.01, 0.02},
       0.02 / std::sqrt(0.0002)},
      {"sortino_downside_only",
       "SortinoRatio",
       {3, 0},
       {0.02, -0.01, -0.02},
       {},
       (-0.01 / 3) / std::sqrt((0.0001 + 0.0004) / 3)},
      {"upside_potential",
       "UpsidePotentialRatio",
       {3, 0},
       {0.02, -0.01, -0.02},
       {},
       (0.02 / 3) / std::sqrt(0.0005 / 3)},
      {"treynor_beta_two", "TreynorRatio", {3, 0}, {0.02, 0.04, 0.06}, {0.01, 0.02, 0.03}, 0.02},
      {"treynor_flat_benchmark", "TreynorRatio", {3, 0}, {0.02, 0.04, 0.06}, {0.01, 0.01, 0.01}, 0},
      {"alpha_beta_two", "Alpha", {3, 0.01}, {0.02, 0.04, 0.06}, {0.01, 0.02, 0.03}, 0.01},
      {"alpha_flat_benchmark", "Alpha", {3, 0.01}, {0.02, 0.04, 0.06}, {0.5, 0.5, 0.5}, 0.03},
      // compounded drawdowns: wealth 0.9 then 0.945 below the starting peak of 1
      {"calmar_first_return_negative", "CalmarRatio", {2}, {-0.1, 0.05}, {}, -0.025 / 0.1},
      {"sterling", "SterlingRatio", {2}, {-0.1, 0.05}, {}, -0.025 / (0.155 / 2)},
      {"burke_sums_squares", "BurkeRatio", {2}, {-0.1, 0.05}, {}, -0.025 / std::sqrt(0.013025)},
      {"martin_percent", "MartinRatio", {2}, {-0.1, 0.05}, {}, -0.025 / std::sqrt(65.125)},
      // trade statistics
      {"profit_factor_gains_only", "ProfitFactor", {3}, {0.01, 0.02, 0.03}, {}, kInf},
      {"profit_factor_zeros", "ProfitFactor", {3}, {0, 0, 0}, {}, 1},
      {"profit_factor_mixed", "ProfitFactor", {3}, {0.02, -0.01, 0.03}, {}, 0.05 / 0.01},
      {"omega_equal_to_mar_is_no_loss", "OmegaRatio", {3, 0.01}, {0.02, 0.01, 0.03}, {}, kInf},
      {"omega_all_at_mar", "OmegaRatio", {3, 0.01}, {0.01, 0.01, 0.01}, {}, 1},
      {"gain_loss_gains_only", "GainLossRatio", {3}, {0.01, 0.02, 0.03}, {}, kInf},
      {"gain_loss_zeros", "GainLossRatio", {3}, {0, 0, 0}, {}, 1},
      {"gain_loss_mixed", "GainLossRatio", {3}, {0.02, -0.01, 0.04}, {}, 3},
      {"kelly_losses_only", "KellyCriterion", {4}, {-0.01, -0.01, -0.01, -0.01}, {}, -1},
      {"kelly_gains_and_zeros", "KellyCriterion", {4}, {0.01, 0, 0.02, 0}, {}, 0.5},
      {"kelly_mixed", "KellyCriterion", {4}, {0.02, -0.01, 0.04, -0.03}, {}, 0.5 - 0.5 / 1.5},
      {"win_rate", "WinRate", {4}, {0.01, -0.01, 0, 0.02}, {}, 0.5},
      {"gain_to_pain", "GainToPainRatio", {4}, {0.01, -0.01, 0, 0.02}, {}, 2},
      {"gain_to_pain_no_losses", "GainToPainRatio", {2}, {0.01, 0.02}, {}, 0},
      {"expectancy", "Expectancy", {4}, {0.01, -0.01, 0, 0.02}, {}, 0.5},
      {"k_ratio_straight_line", "KRatio", {3}, {1, 1, 1}, {}, 0},
      {"k_ratio", "KRatio", {3}, {1, 2, 0}, {}, r3},
      // tails
      {"var_interpolated", "ValueAtRisk", {5, 0.8}, {-0.05, -0.02, 0.00, 0.01, 0.03}, {}, 0.026},
      {"var_all_positive", "ValueAtRisk", {3, 0.8}, {0.01, 0.02, 0.03}, {}, 0},
      {"cvar_single_worst",
       "ConditionalValueAtRisk",
       {5, 0.9},
       {-0.05, -0.02, 0.00, 0.01, 0.03},
       {},
       0.05},
      {"cvar_two_worst",
       "ConditionalValueAtRisk",
       {5, 0.6},
       {0.03, -0.05, 0.01, -0.02, 0.00},
       {},
       0.035},
      {"tail_ratio", "TailRatio", {2}, {0.01, -0.02}, {}, 0.0085 / 0.0185},
      {"common_sense", "CommonSenseRatio", {2}, {0.01, -0.02}, {}, 0.0085 / 0.0185 * 0.01 / 0.02},
      {"common_sense_no_losses", "CommonSenseRatio", {2}, {0.01, 0.02}, {}, 0},
      // drawdown levels
      {"max_drawdown", "MaxDrawdown", {4}, {100, 120, 90, 110}, {}, 0.25},
      {"max_drawdown_no_positive_peak", "MaxDrawdown", {3}, {-5, -6, -7}, {}, 0},
      {"average_drawdown_two_episodes",
       "AverageDrawdown",
       {5},
       {100, 120, 90, 130, 117},
       {},
       (30.0 / 120 + 13.0 / 130) / 2},
      {"average_drawdown_equal_closes",
       "AverageDrawdown",
       {4},
       {100, 90, 100, 80},
       {},
       (0.1 + 0.2) / 2},
      {"average_drawdown_none", "AverageDrawdown", {3}, {1, 2, 3}, {}, 0},
      {"pain_index", "PainIndex", {4}, {100, 120, 90, 110}, {}, (0.25 + 10.0 / 120) / 4},
      {"ulcer_period_one", "UlcerIndex", {1}, {5}, {}, 0},
      {"recovery_factor", "RecoveryFactor", {}, {100, 80, 120}, {}, 1},
      {"recovery_factor_never_below_peak", "RecoveryFactor", {}, {1, 2, 3}, {}, 0},
      // co-movement, y = 2x
      {"beta_half", "Beta", {3}, {1, 2, 3}, {2, 4, 6}, 0.5},
      {"pearson_one", "PearsonCorrelation", {3}, {1, 2, 3}, {2, 4, 6}, 1},
      {"spearman_one", "SpearmanCorrelation", {3}, {1, 2, 3}, {2, 4, 6}, 1},
      {"kendall_one", "KendallTau", {3}, {1, 2, 3}, {2, 4, 6}, 1},
      {"distance_zero", "DistanceSsd", {3}, {1, 2, 3}, {2, 4, 6}, 0},
      // a constant reference
      {"beta_flat_reference", "Beta", {3}, {1, 2, 6}, {5, 5, 5}, 0},
      {"pearson_flat_reference", "PearsonCorrelation", {3}, {1, 2, 6}, {5, 5, 5}, 0},
      {"pairwise_beta_flat_reference", "PairwiseBeta", {2}, {1, 2, 6}, {5, 5, 5}, 0},
      {"beta_neutral_flat_reference", "BetaNeutralSpread", {3}, {1, 2, 6}, {5, 5, 5}, 3},
      {"cointegration_flat_reference",
       "Cointegration",
       {6, 1},
       {1, 3, 2, 5, 4, 6},
       {5, 5, 5, 5, 5, 5},
       0},
      // ties
      {"spearman_average_ranks",
       "SpearmanCorrelation",
       {4},
       {1, 2, 2, 3},
       {1, 3, 2, 4},
       4.5 / std::sqrt(4.5 * 5)},
      {"kendall_tau_b", "KendallTau", {4}, {1, 2, 2, 3}, {1, 3, 2, 4}, 5 / std::sqrt(30.0)},
      {"distance", "DistanceSsd", {2}, {2, 3}, {4, 4}, 0.25},
      {"information_share_flat_reference",
       "HasbrouckInformationShare",
       {2},
       {0, 1, 3},
       {0, 0, 0},
       1},
      {"information_share_flat_both", "HasbrouckInformationShare", {2}, {1, 1, 1}, {0, 0, 0}, 0.5},
      // the reference one step ahead of the close: lag -1 correlates perfectly
      {"lead_lag_best_lag",
       "LeadLagCrossCorrelation",
       {3, 1},
       {0, 3, 2, 5, 0},
       {3, 2, 5, 4, 1},
       1,
       {1}},
      // two-point windows correlate perfectly at every lag: lag 0 (-1) keeps its place against
      // the equally strong +1 at lags -1 and +1
      {"lead_lag_keeps_lag_zero_on_ties",
       "LeadLagCrossCorrelation",
       {2, 1},
       {0, 1, 2, 0},
       {4, 5, 3, 6},
       -1,
       {-1}},
      // spreads
      {"spread_bands_constant_spread",
       "SpreadBollingerBands",
       {3, 2},
       {5, 6, 7},
       {1, 2, 3},
       4,
       {4, 4, 4, 0.5}},
      {"ar1_alternating", "SpreadAr1Coefficient", {4}, {1, -1, 1, -1}, {0, 0, 0, 0}, -1},
      {"ou_mean_reverting", "OuHalfLife", {4}, {1, -1, 1, -1}, {0, 0, 0, 0}, std::log(2.0) / 2},
      {"ou_trending", "OuHalfLife", {4}, {1, 2, 4, 8}, {0, 0, 0, 0}, 0},
      {"hurst_linear_spread",
       "SpreadHurst",
       {8},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {0, 0, 0, 0, 0, 0, 0, 0},
       1},
      {"hurst_constant_spread",
       "SpreadHurst",
       {8},
       {3, 3, 3, 3, 3, 3, 3, 3},
       {1, 1, 1, 1, 1, 1, 1, 1},
       0.5},
      {"variance_ratio_no_variance", "VarianceRatio", {4, 2}, {0, 1, 2, 3}, {0, 0, 0, 0}, 1},
      {"variance_ratio", "VarianceRatio", {4, 2}, {0, 1, 0, 1}, {0, 0, 0, 0}, 0.25},
      {"relative_strength", "RelativeStrengthAB", {2, 2}, {1, 2, 3}, {1, 1, 1}, 3, {3, 2.5, 100}},
      {"pair_spread_z",
       "PairSpreadZScore",
       {2, 2},
       {1, std::exp(1.0), std::exp(2.0)},
       {1, 1, 1},
       1},
  };
  for (const auto& c : cases) {
    auto out = run(c.name, c.params, c.xs, c.ys);
    ASSERT_FALSE(out.empty()) << c.id;
    ASSERT_TRUE(out.back().value.has_value()) << c.id;
    expect_near_or_same(*out.back().value, c.value, c.id);
    if (!c.extras.empty()) {
      ASSERT_EQ(out.back().extras.size(), c.extras.size()) << c.id;
      for (std::size_t k = 0; k < c.extras.size(); ++k)
        expect_near_or_same(out.back().extras[k], c.extras[k], std::string(c.id) + " extra");
    }
  }
}

// When the first value arrives, and which steps stay silent.
TEST(PairRisk, WarmUpAndSilence) {
  auto present = [](const std::vector<Out>& out) {
    std::string s;
    for (const auto& o : out) s += o.value ? 'v' : '-';
    return s;
  };
  // Ulcer: N closes fill the maximum, N more drawdowns fill the sum: first value at 2N - 1.
  EXPECT_EQ(present(run("UlcerIndex", {3}, {1, 2, 3, 4, 5, 6})), "----vv");
  // A first close of exactly 0 silences the recovery factor for good.
  EXPECT_EQ(present(run("RecoveryFactor", {}, {0, 1, 2, -1})), "----");
  EXPECT_EQ(present(run("RecoveryFactor", {}, {1, 0, 2})), "vvv");
  // Differencing pair members need one more step; log returns ignore non-positive steps.
  EXPECT_EQ(present(run("RollingCorrelation", {2}, {1, 2, 4}, {1, 3, 2})), "--v");
  EXPECT_EQ(present(run("PairwiseBeta", {2}, {1, 2, 3, 4}, {1, 0, 2, 3})), "---v");
  EXPECT_EQ(present(run("PairSpreadZScore", {2, 2}, {1, 2, -1, 3}, {1, 1, 1, 1})), "---v");
  EXPECT_EQ(present(run("RelativeStrengthAB", {2, 2}, {1, 2, 2, 3}, {1, 1, 0, 1})), "---v");
  EXPECT_EQ(present(run("LeadLagCrossCorrelation", {2, 1}, {1, 2, 3, 4}, {1, 2, 3, 4})), "---v");
  EXPECT_EQ(present(run("KalmanHedgeRatio", {0.5, 1}, {1, 2}, {1, 1})), "vv");
}

TEST(PairRisk, StepWithoutReferenceKeepsThePreviousPair) {
  auto ev = build("RollingCovariance", {2});
  ASSERT_TRUE(ev);
  EXPECT_FALSE(feed(*ev, 1, 1).value);
  EXPECT_FALSE(feed(*ev, 2, 3).value);             // change (1, 2)
  EXPECT_FALSE(feed(*ev, 5, std::nullopt).value);  // ignored: no reference
  EXPECT_FALSE(feed(*ev, 7, kNaN).value);          // ignored: reference not finite
  const auto o = feed(*ev, 4, 4);                  // change (2, 1) against (2, 3)
  ASSERT_TRUE(o.value);
  EXPECT_DOUBLE_EQ(*o.value, (2 + 2) / 2.0 - 1.5 * 1.5);
}

TEST(PairRisk, KalmanFirstStepReportsZeroThenMoves) {
  auto ev = build("KalmanHedgeRatio", {0.1, 1});
  ASSERT_TRUE(ev);
  const auto first = feed(*ev, 10, 5);
  ASSERT_TRUE(first.value);
  EXPECT_EQ(*first.value, 0.0);
  EXPECT_EQ(first.extras, (std::vector<double>{0.0, 0.0, 10.0}));
  const auto second = feed(*ev, 10, 5);
  ASSERT_TRUE(second.value);
  // P = Q I after the first step's zero covariance: S = Q (y^2 + 1) + R, K = Q (y, 1) / S.
  const double q = 0.1 / 0.9, s = q * 26 + 1;
  EXPECT_DOUBLE_EQ(*second.value, q * 5 / s * 10);
  EXPECT_DOUBLE_EQ(second.extras[1], q / s * 10);
  EXPECT_EQ(second.extras[2], 10.0);  // innovation before the update
}

TEST(PairRisk, GrangerPerfectUnrestrictedFitIsUnbounded) {
  // x_t = y_{t-1}: the reference's lag explains the close exactly, its own lag does not.
  const std::vector<double> ys = {1, 5, 2, 8, 3, 9, 4, 7, 6, 2};
  std::vector<double> xs = {0};
  for (std::size_t i = 0; i + 1 < ys.size(); ++i) xs.push_back(ys[i]);
  auto out = run("GrangerCausality", {8, 1}, xs, ys);
  ASSERT_TRUE(out.back().value);
  EXPECT_GT(*out.back().value, 1e12);
  // A constant close makes both regressions singular: 0.
  auto flat = run("GrangerCausality", {5, 1}, {2, 2, 2, 2, 2}, {1, 2, 3, 1, 2});
  ASSERT_TRUE(flat.back().value);
  EXPECT_EQ(*flat.back().value, 0.0);
}

TEST(PairRisk, SpikeLeavesNoResidueInTallies) {
  // After a huge return has left the window, the tally members equal a fresh evaluator's.
  for (const char* name :
       {"GainToPainRatio", "Expectancy", "UpsidePotentialRatio", "HasbrouckInformationShare"}) {
    const bool pair = std::string(name) == "HasbrouckInformationShare";
    const std::vector<double> params = std::string(name) == "UpsidePotentialRatio"
                                           ? std::vector<double>{4, 0}
                                           : std::vector<double>{4};
    std::vector<double> xs, ys;
    for (int i = 0; i < 40; ++i) {
      xs.push_back(i == 10 ? 1e17 : 0.01 * ((i * 7) % 5 - 2));
      ys.push_back(0.003 * ((i * 3) % 4));
    }
    auto all = run(name, params, xs, pair ? ys : std::vector<double>{});
    const std::vector<double> tail_x(xs.end() - 8, xs.end()), tail_y(ys.end() - 8, ys.end());
    auto fresh = run(name, params, tail_x, pair ? tail_y : std::vector<double>{});
    ASSERT_TRUE(all.back().value && fresh.back().value) << name;
    // Equal up to the rounding of a different incremental history, not the spike's residue.
    EXPECT_NEAR(*all.back().value, *fresh.back().value, 1e-12 * std::fabs(*fresh.back().value))
        << name;
  }
}

TEST(PairRisk, FlatReferenceAfterMovementIsExactlyFlat) {
  // Shifted sums keep rounding residue from the values that left the window; a reference that
  // has been flat for a whole window must still read as having no variance at all.
  std::vector<double> xs, ys;
  for (int i = 0; i < 30; ++i) {
    xs.push_back(100 + 0.37 * ((i * 17) % 11) - 0.011 * i);
    ys.push_back(i < 18 ? 50 + 0.3 * ((i * 7) % 5) + 0.013 * i : 50.123);
  }
  for (const char* name : {"Beta", "PearsonCorrelation", "RollingCovariance", "TreynorRatio"}) {
    const std::vector<double> params =
        std::string(name) == "TreynorRatio" ? std::vector<double>{5, 0} : std::vector<double>{5};
    auto out = run(name, params, xs, ys);
    for (std::size_t i = 24; i < out.size(); ++i) {
      ASSERT_TRUE(out[i].value) << name;
      EXPECT_EQ(*out[i].value, 0.0) << name << " @" << i;
    }
  }
  auto alpha = run("Alpha", {5, 0.01}, xs, ys);
  double mean = -0.0;
  for (std::size_t i = 25; i < 30; ++i) mean += xs[i];
  EXPECT_NEAR(*alpha.back().value, mean / 5 - 0.01, 1e-12);
}

TEST(PairRisk, WindowWithoutLossesHasNoLossTally) {
  // Mixed returns, then stretches of gains only: once every loss has left the window the loss
  // (downside) tally is exactly 0, and the guarded ratios answer their 0.
  std::vector<double> xs;
  for (int i = 0; i < 120; ++i)
    xs.push_back(i % 23 < 12 ? -(0.0123456789 * std::sin(i * 1.7) + 0.031 * std::sqrt(i + 2.0))
                             : 0.01 + 0.001 * (i % 3));
  const std::size_t n = 5;
  for (const char* name : {"GainToPainRatio", "UpsidePotentialRatio"}) {
    const std::vector<double> params =
        std::string(name) == "GainToPainRatio" ? std::vector<double>{5} : std::vector<double>{5, 0};
    auto out = run(name, params, xs);
    int checked = 0;
    for (std::size_t i = n - 1; i < xs.size(); ++i) {
      bool loss = false;
      for (std::size_t j = i + 1 - n; j <= i; ++j) loss = loss || xs[j] < 0;
      if (loss) continue;
      ASSERT_TRUE(out[i].value) << name;
      EXPECT_EQ(*out[i].value, 0.0) << name << " @" << i;
      ++checked;
    }
    EXPECT_GT(checked, 20) << name;
  }
  // Equal changes in both series: no variance on either side, so the share is one half.
  std::vector<double> cx, cy;
  for (int i = 0; i < 40; ++i) {
    cx.push_back(i < 20 ? 100 + 3.7 * std::sin(i * 1.3) : 100 + 0.25 * i);
    cy.push_back(i < 20 ? 50 + 2.9 * std::cos(i * 0.7) : 50 - 0.125 * i);
  }
  auto share = run("HasbrouckInformationShare", {5}, cx, cy);
  for (std::size_t i = 26; i < share.size(); ++i) EXPECT_EQ(*share[i].value, 0.5) << i;
}

TEST(PairRisk, SpikeLeavesFiniteWindows) {
  // A close (and a reference) 1e12 times the level passes through every finite-window member;
  // well after it has left, each agrees with a fresh evaluator fed only the tail.
  std::vector<double> xs, ys;
  double x = 100, y = 50;
  for (int i = 0; i < 400; ++i) {
    x += std::sin(i * 0.91) + 0.3 * std::cos(i * 2.3);
    y += 0.5 * std::sin(i * 0.91) + 0.4 * std::sin(i * 1.7);
    xs.push_back(i == 100 ? 1e14 : (i < 250 ? x : x / 1000));  // returns, levels alike
    ys.push_back(i == 101 ? -5e13 : (i < 250 ? y : y / 1000));
  }
  const std::size_t tail = 150;
  const std::vector<double> tx(xs.end() - tail, xs.end()), ty(ys.end() - tail, ys.end());
  int checked = 0;
  for (const auto& e : Registry::instance().entries()) {
    const NameInfo* row = Registry::instance().info(e.name);
    if (row->family != Family::pair && row->family != Family::risk) continue;
    // Infinite memory by definition: a Kalman state, totals since creation, Wilder averages.
    const std::string name(e.name);
    if (name == "KalmanHedgeRatio" || name == "RecoveryFactor" || name == "RelativeStrengthAB")
      continue;
    const std::vector<double> params(e.example.values().begin(), e.example.values().end());
    const bool pair = row->input == InputKind::Pair;
    auto all = run(name, params, xs, pair ? ys : std::vector<double>{});
    auto fresh = run(name, params, tx, pair ? ty : std::vector<double>{});
    ASSERT_TRUE(all.back().value && fresh.back().value) << name;
    const double a = *all.back().value, b = *fresh.back().value;
    if (std::isinf(b)) {
      EXPECT_EQ(a, b) << name;  // a window of gains only
    } else {
      EXPECT_NEAR(a, b, 1e-9 * (1 + std::fabs(b))) << name;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 46);
}

TEST(PairRisk, NormalEquationsSolveAndDetectSingularity) {
  numeric::NormalEquations ne;
  ne.reset(2);
  const double rows[3][2] = {{1, 0}, {0, 1}, {1, 1}};
  const double ys[3] = {1, 2, 3};
  for (int i = 0; i < 3; ++i) ne.add_row(rows[i], ys[i]);
  std::vector<double> b(2);
  ASSERT_TRUE(ne.solve(b));
  EXPECT_DOUBLE_EQ(b[0], 1);
  EXPECT_DOUBLE_EQ(b[1], 2);
  // First column of the inverse of [[2, 1], [1, 2]]: (2/3, -1/3).
  std::vector<double> z(2);
  const double e0[2] = {1, 0};
  ASSERT_TRUE(ne.solve_with(e0, z));
  EXPECT_DOUBLE_EQ(z[0], 2.0 / 3);
  EXPECT_DOUBLE_EQ(z[1], -1.0 / 3);
  // Collinear regressors: the second pivot vanishes.
  ne.reset(2);
  const double col[2][2] = {{1, 2}, {2, 4}};
  for (int i = 0; i < 2; ++i) ne.add_row(col[i], 1);
  EXPECT_FALSE(ne.solve(b));
}

// The Ulcer index's rolling maximum queues (step, value) entries and is told the next step's
// number. Loaded bytes where the queued steps do not rise, or do not all come before the next
// step, could let a push find the queue full and write past it: they are refused.
TEST(PairRisk, UlcerStateWhoseStepsDisagreeWithItsQueueIsRefused) {
  const auto fresh = [] { return build("UlcerIndex", {4}); };
  auto ev = fresh();
  // Falling closes stay queued: the queue is full, steps 0 to 3, the next step is 4.
  for (double x : {9.0, 8.0, 7.0, 6.0}) feed(*ev, x);
  std::vector<std::uint8_t> saved;
  ASSERT_TRUE(ev->save_state(saved));
  // The queue leads (period, entry count, then each entry's step and value); the step count
  // ends the state.
  const auto with = [&](std::size_t offset, std::uint64_t v) {
    std::vector<std::uint8_t> b = saved;
    std::memcpy(b.data() + offset, &v, sizeof v);
    return b;
  };
  const std::size_t steps_at = saved.size() - 8, entry3_step_at = 16 + 3 * 16;
  ASSERT_TRUE(fresh()->load_state(with(steps_at, 4)));
  ASSERT_TRUE(fresh()->load_state(with(entry3_step_at, 3)));
  for (const auto& [offset, v] : std::vector<std::pair<std::size_t, std::uint64_t>>{
           {steps_at, 3}, {steps_at, 0}, {steps_at, ~std::uint64_t{0}}, {entry3_step_at, 2}}) {
    EXPECT_FALSE(fresh()->load_state(with(offset, v))) << offset << " " << v;
  }
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

TEST(PairRisk, CoMovementBlockLoopsMatchPushStepByStep) {
  // Through blocks of uneven lengths, alone and alternating with step updates: windows of two,
  // shorter and longer than a block; a reference flat for stretches (the flat-window guard),
  // steps without a reference alone and in runs, non-finite closes, non-positive prices (ignored
  // by the log-return member), and prices whose squares overflow the sums.
  std::vector<testing::Step> steps = testing::random_walk(2000, 13);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    testing::Step& s = steps[i];
    s.reference = 50 + 0.5 * s.candle.close + 3 * std::sin(0.37 * static_cast<double>(i));
    if (i >= 300 && i < 420) s.reference = 61.25;
    if (i >= 900 && i < 1000) s.candle.close = 80.5;
    if (i % 173 == 20) s.candle.close = -s.candle.close;
    if (i % 191 == 31) s.reference = 0.0;
    if (i % 311 == 70) s.candle.close = 1e200;
    if (i % 257 == 90) s.candle.close = kInf;
  }
  std::vector<StepContext> ctx;
  for (const auto& s : steps) ctx.push_back(testing::full_context(s));
  for (std::size_t i = 0; i < ctx.size(); ++i)
    if (i % 29 == 3 || (i >= 1500 && i < 1530)) ctx[i].reference.reset();
  const std::size_t lengths[] = {1, 256, 3, 100, 65, 64, 2, 255};
  for (const char* name : {"Beta", "PairwiseBeta", "PearsonCorrelation", "RollingCorrelation",
                           "RollingCovariance", "BetaNeutralSpread"}) {
    for (const double period : {2.0, 20.0, 70.0, 300.0}) {
      for (const bool mixed : {false, true}) {
        auto one = build(name, {period});
        auto blk = build(name, {period});
        ASSERT_TRUE(one && blk);
        const std::size_t at = testing::first_difference(
            testing::run_blocks(*blk, ctx, lengths, mixed), testing::run_steps(*one, ctx));
        EXPECT_EQ(at, testing::kNoDifference)
            << name << " period " << period << " mixed " << mixed << " @" << at;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel
