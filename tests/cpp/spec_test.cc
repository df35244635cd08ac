// The parameter text rule and the derived names of features and labels.

#include "feature-store-core/spec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::store {
namespace {

// Each row checks one rule of the parameter text. Integral values print without a point, and -0
// prints as "0". Fractions print positionally with no exponent, using the digits that give back
// the same double, so 0.1 + 0.2 shows as 0.30000000000000004. Values at or beyond 2^63 saturate to
// the int64 limits, and NaN and the infinities are spelled out.
TEST(SpecNames, ParameterText) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {14, "14"},
      {-3, "-3"},
      {-0.0, "0"},
      {2.5, "2.5"},
      {0.0000001, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15 + 0.5, "1000000000000000.5"},
      {1e300, "9223372036854775807"},
      {-1e300, "-9223372036854775808"},
      {9223372036854775808.0, "9223372036854775807"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854774784.0, "9223372036854774784"},  // largest double below 2^63
      {std::nan(""), "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // Streaming the wanted text names the failing row, since every row reports from this same line.
  for (const auto& c : cases) EXPECT_EQ(param_text(c.x), c.want) << c.want;
  // The smallest subnormal, positionally: 323 zeros after the point.
  EXPECT_EQ(param_text(5e-324), "0." + std::string(323, '0') + "5");
}

// Sets only the fields that naming reads. A missing field adds no suffix, so "Sma(14)" has none
// while the bands feature gets ".upper".
Feature feature(Feature::Kind kind, std::string name, std::vector<double> params,
                std::optional<std::string> field = std::nullopt) {
  Feature f;
  f.kind = kind;
  f.name = std::move(name);
  f.params = std::move(params);
  f.field = std::move(field);
  return f;
}

// Defaults give a plain forward return: log false, and zero barriers that only the triple-barrier
// name prints.
Label label(Label::Kind kind, std::uint64_t horizon, bool log = false, double up = 0,
            double down = 0) {
  Label l;
  l.kind = kind;
  l.horizon = horizon;
  l.log = log;
  l.up = up;
  l.down = down;
  return l;
}

TEST(SpecNames, KeysAndColumns) {
  const Feature sma = feature(Feature::Kind::Indicator, "Sma", {14});
  const Feature bands = feature(Feature::Kind::Indicator, "BollingerBands", {20, 2.5}, "upper");
  const Feature obv = feature(Feature::Kind::Indicator, "Obv", {});
  const Feature ms = feature(Feature::Kind::Microstructure, "Spread", {1, 0.5});
  // A price feature has no name and no parameters, so its column comes from price_field alone and
  // its evaluator key is empty.
  Feature price = feature(Feature::Kind::Price, "", {});
  price.price_field = PriceField::Volume;
  EXPECT_EQ(evaluator_key(sma), "Sma(14)");
  EXPECT_EQ(column_name(sma), "Sma(14)");
  EXPECT_EQ(evaluator_key(bands), "BollingerBands(20,2.5)");
  EXPECT_EQ(column_name(bands), "BollingerBands(20,2.5).upper");
  EXPECT_EQ(column_name(obv), "Obv()");
  EXPECT_EQ(evaluator_key(ms), "Spread(1,0.5)");
  // Microstructure columns carry an "ms." prefix that the key leaves out, so key and column differ
  // for this kind only.
  EXPECT_EQ(column_name(ms), "ms.Spread(1,0.5)");
  EXPECT_EQ(evaluator_key(price), "");
  EXPECT_EQ(column_name(price), "price.volume");

  const Label fwd = label(Label::Kind::ForwardReturn, 5);
  // The largest uint64 horizon prints in all its digits, and log switches the name to
  // fwd_log_return.
  const Label fwd_log = label(Label::Kind::ForwardReturn, 18446744073709551615ULL, true);
  const Label tb = label(Label::Kind::TripleBarrier, 10, false, 0.02, 1);
  EXPECT_EQ(column_name(fwd), "fwd_return(5)");
  EXPECT_EQ(column_name(fwd_log), "fwd_log_return(18446744073709551615)");
  EXPECT_EQ(column_name(tb), "tb(10,0.02,1)");
}

// The key must separate values that the column text merges. 1e19 and 1e300 both print
// 9223372036854775807, -0.0 and 0.0 both print "0", and {3} and {3, 0} differ by a trailing zero,
// yet each pair gets two keys. Only equal doubles, including -2^63 itself, share a key.
TEST(SpecNames, KeysTellEveryDistinctValueApartAndColumnsKeepTheirText) {
  // Whether two parameter lists give one evaluator, and the column text both show.
  const double two63 = 9223372036854775808.0;
  struct Case {
    const char* id;
    std::vector<double> a, b;
    bool shared;
    const char* column_a;
  } cases[] = {
      {"same-value", {14}, {14.0}, true, "Sma(14)"},
      {"beyond-i64-saturate-alike", {3, 1e19}, {3, 1e300}, false, "Sma(3,9223372036854775807)"},
      {"at-2^63", {two63}, {1e19}, false, "Sma(9223372036854775807)"},
      {"below-i64", {-1e19}, {-1e300}, false, "Sma(-9223372036854775808)"},
      {"i64-min-is-exact", {-two63}, {-two63}, true, "Sma(-9223372036854775808)"},
      {"signed-zero", {-0.0}, {0.0}, false, "Sma(0)"},
      {"fractions", {0.1 + 0.2}, {0.3}, false, "Sma(0.30000000000000004)"},
      {"surplus", {3}, {3, 0}, false, "Sma(3)"},
  };
  for (const auto& c : cases) {
    const Feature a = feature(Feature::Kind::Indicator, "Sma", c.a);
    const Feature b = feature(Feature::Kind::Indicator, "Sma", c.b);
    EXPECT_EQ(evaluator_key(a) == evaluator_key(b), c.shared) << c.id;
    EXPECT_EQ(column_name(a), c.column_a) << c.id;
  }
  // Where the column text is exact, the key is that text.
  EXPECT_EQ(evaluator_key(feature(Feature::Kind::Indicator, "Sma", {-0.5, 7})), "Sma(-0.5,7)");
  // The column text of 1e19 and 1e300 is the same, although the table above shows that their keys
  // differ.
  EXPECT_EQ(column_name(feature(Feature::Kind::Indicator, "Sma", {1e19})),
            column_name(feature(Feature::Kind::Indicator, "Sma", {1e300})));
}

// Decoding fills key and column on each feature and label. A microstructure entry gives its name
// through "metric" and prints "()" with no params, and the label's down of -0 prints as "0".
// Output, warmup, window and scaling take their defaults when the JSON leaves them out.
TEST(SpecNames, DecodedFeaturesCarryTheirNames) {
  auto spec = parse_spec(
      R"({"universe":["A"],"features":[{"kind":"indicator","name":"Sma","params":[14.0]},)"
      R"({"kind":"microstructure","metric":"Spread"},{"kind":"price","field":"open"}],)"
      R"("labels":[{"kind":"triple_barrier","horizon":3,"up":0.5,"down":-0}]})");
  // The error's display text is printed when decoding fails.
  ASSERT_TRUE(spec) << spec.error().display();
  EXPECT_EQ(spec->features[0].key, "Sma(14)");
  EXPECT_EQ(spec->features[1].column, "ms.Spread()");
  EXPECT_EQ(spec->features[2].column, "price.open");
  EXPECT_EQ(spec->labels[0].column, "tb(3,0.5,0)");
  EXPECT_EQ(spec->output, OutputFormat::Json);
  EXPECT_EQ(spec->warmup, WarmupPolicy::Nan);
  EXPECT_FALSE(spec->window);
  EXPECT_FALSE(spec->scaling);
}

}  // namespace
}  // namespace ostrel::store
