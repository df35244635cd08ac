// The contract every registered indicator keeps, checked over each name with its example
// parameters: warm-up as declared, rejected steps change nothing, fresh evaluators agree, extras
// as catalogued, and hostile parameters do not crash. (The memory bound under hostile parameters
// is checked by a binary of its own, which counts allocations.)

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel-core/registry.h"
#include "tests/cpp/test_support.h"

namespace ostrel {
namespace {

using testing::Step;

constexpr std::size_t kSteps = 600;

const std::vector<Step>& walk() {
  static const std::vector<Step> w = testing::random_walk(kSteps);
  return w;
}

// The standard walk one candle per day, for members that judge whole days: the minute walk spans
// only ten hours, too short for a day to be judged against the day before it.
const std::vector<Step>& daily_walk() {
  static const std::vector<Step> w = [] {
    std::vector<Step> d = testing::random_walk(kSteps);
    for (std::size_t i = 0; i < d.size(); ++i)
      d[i].candle.ts = 1700000000000LL + 86400000LL * static_cast<std::int64_t>(i);
    return d;
  }();
  return w;
}

// The walk each member is checked on.
const std::vector<Step>& walk_for(std::string_view name) {
  return name == "TurnOfMonth" ? daily_walk() : walk();
}

EvaluatorPtr make(const FamilyEntry& e) {
  auto r = Registry::instance().build(e.name, e.example.values());
  EXPECT_TRUE(r.has_value()) << e.name << ": " << (r ? "" : r.error().display());
  return r ? std::move(r).value() : nullptr;
}

// A step that the evaluator's input kind must refuse, or nothing when the kind has no refusal
// (a trade list may be empty).
struct Rejected {
  Step step;
  StepContext ctx;
  bool exists = true;
};

Rejected rejected_step(InputKind kind, const Step& like) {
  Rejected r{like, {}, true};
  r.ctx = testing::full_context(r.step);
  switch (kind) {
    case InputKind::Close:
      r.step.candle.close = std::numeric_limits<double>::quiet_NaN();
      break;
    case InputKind::Candle:
      r.step.candle.low = r.step.candle.high + 1;  // high below low
      break;
    case InputKind::Pair:
      r.ctx.reference.reset();
      break;
    case InputKind::Derivatives:
      r.ctx.derivatives = nullptr;
      break;
    case InputKind::Book:
      r.ctx.book = nullptr;
      break;
    case InputKind::CrossSection:
      r.ctx.cross_section = nullptr;
      break;
    case InputKind::Trades:
    case InputKind::TradesWithBook:
      r.exists = false;
      break;
  }
  return r;
}

// Members whose first value legitimately does not arrive on the warmup_period()-th accepted input
// of the standard walk, each with the reason (a unit test of the member shows the behaviour).
// The walk still suits each of them: it spans midnight and many hour slots, carries trades on
// most steps, and has fractals, so every one of them must produce a value on it.
const std::map<std::string_view, const char*> kWarmupExceptions = {
    // Needs two earlier returns in the hour slot of the current candle; on minute candles that
    // is the fourth input, not the second.
    {"SeasonalZScore", "first value once an hour slot holds two returns"},
    {"AverageDailyRange",
     "declared warm-up is the day count; the first value comes on the first "
     "candle of the second calendar day"},
    {"FractalChaosBands",
     "declared warm-up is the first full window; the first value needs both "
     "a fractal high and a fractal low"},
    {"TdDWave", "declared warm-up is the first full window; the first value needs a swing"},
    {"TdLines",
     "declared warm-up is the first compared close; the first value needs a "
     "completed setup run"},
    {"TdRiskLevel",
     "declared warm-up is the first compared close; the first value needs a "
     "completed setup run"},
    {"ZigZag",
     "declared warm-up is the first step a swing can be confirmed; values appear only "
     "on confirmation steps"},
    // Swing-pattern members declare the earliest step their pivots could all be confirmed; on a
    // real walk the first value waits for that many 5% swings.
    {"Abcd", "first value once the swing tracker holds the pivots it needs"},
    {"Gartley", "first value once the swing tracker holds the pivots it needs"},
    {"Bat", "first value once the swing tracker holds the pivots it needs"},
    {"Butterfly", "first value once the swing tracker holds the pivots it needs"},
    {"Crab", "first value once the swing tracker holds the pivots it needs"},
    {"Shark", "first value once the swing tracker holds the pivots it needs"},
    {"Cypher", "first value once the swing tracker holds the pivots it needs"},
    {"ThreeDrives", "first value once the swing tracker holds the pivots it needs"},
    {"HeadAndShoulders", "first value once the swing tracker holds the pivots it needs"},
    {"DoubleTopBottom", "first value once the swing tracker holds the pivots it needs"},
    {"TripleTopBottom", "first value once the swing tracker holds the pivots it needs"},
    {"RectangleRange", "first value once the swing tracker holds the pivots it needs"},
    {"Wedge", "first value once the swing tracker holds the pivots it needs"},
    {"Triangle", "first value once the swing tracker holds the pivots it needs"},
    {"FlagPennant", "first value once the swing tracker holds the pivots it needs"},
    {"CupAndHandle", "first value once the swing tracker holds the pivots it needs"},
    {"FibRetracement", "first value once the swing tracker holds the pivots it needs"},
    {"AutoFib", "first value once the swing tracker holds the pivots it needs"},
    {"FibExtension", "first value once the swing tracker holds the pivots it needs"},
    {"FibProjection", "first value once the swing tracker holds the pivots it needs"},
    {"GoldenPocket", "first value once the swing tracker holds the pivots it needs"},
    {"FibTimeZones", "first value once the swing tracker holds the pivots it needs"},
    {"FibFan", "first value once the swing tracker holds the pivots it needs"},
    {"FibArcs", "first value once the swing tracker holds the pivots it needs"},
    {"FibChannel", "first value once the swing tracker holds the pivots it needs"},
    {"FibConfluence", "first value once the swing tracker holds the pivots it needs"},
    {"AndrewsPitchfork",
     "declared warm-up is the first full window; the first value needs three "
     "alternating fractal pivots"},
    // Trade members count trades, not steps: the walk carries 0 to 5 prints per step (none on
    // the first), and a step without prints yields nothing. Vpin needs its buckets filled by
    // volume before its first value.
    {"AmihudIlliquidity", "warm-up counts trades"},
    {"CumulativeVolumeDelta", "no value on a step without trades"},
    {"EffectiveSpread", "no value on a step without trades"},
    {"KylesLambda", "warm-up counts trades"},
    {"Pin", "warm-up counts trades"},
    {"RealizedSpread", "warm-up counts trades"},
    {"RollMeasure", "warm-up counts trades"},
    {"SignedVolume", "no value on a step without trades"},
    {"TradeImbalance", "warm-up counts trades"},
    {"TradeSignAutocorrelation", "warm-up counts trades"},
    {"Vpin", "first value once the bucket ring is filled by volume"},
    // Calendar members answer from the first candle of the second local day (the walk's minute
    // candles cross midnight at step 108); a turn-of-month mean needs a judged turn-of-month day
    // with a previous day's close.
    {"OvernightGap", "first value on the first candle of the second day"},
    {"OvernightIntradayReturn", "first value on the first candle of the second day"},
    {"TurnOfMonth",
     "first value once a turn-of-month day has been judged, when the next day "
     "begins (daily walk)"},
};

class Contract : public ::testing::TestWithParam<const FamilyEntry*> {};

TEST_P(Contract, CataloguedShape) {
  const FamilyEntry& e = *GetParam();
  const NameInfo* row = Registry::instance().info(e.name);
  ASSERT_NE(row, nullptr);
  auto ev = make(e);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->input_kind(), row->input);
  auto out = testing::replay(*ev, walk_for(e.name));
  for (const auto& o : out)
    if (o.value) {
      ASSERT_EQ(o.extras.size(), row->extras.size()) << e.name;
    }
}

TEST_P(Contract, FirstValueAtWarmupPeriod) {
  const FamilyEntry& e = *GetParam();
  auto ev = make(e);
  ASSERT_TRUE(ev);
  const std::size_t warmup = ev->warmup_period();
  auto out = testing::replay(*ev, walk_for(e.name));
  std::size_t first = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].value) {
      first = i + 1;
      break;
    }
  ASSERT_NE(first, 0u) << e.name << " produced no value in " << kSteps << " steps";
  if (auto it = kWarmupExceptions.find(e.name); it != kWarmupExceptions.end()) {
    GTEST_SKIP() << "first value at input " << first << ", warm-up " << warmup << ": "
                 << it->second;
  }
  EXPECT_EQ(first, warmup) << e.name;
}

TEST_P(Contract, FreshEvaluatorsAgree) {
  const FamilyEntry& e = *GetParam();
  auto a = make(e), b = make(e);
  ASSERT_TRUE(a && b);
  auto ra = testing::replay(*a, walk_for(e.name)), rb = testing::replay(*b, walk_for(e.name));
  for (std::size_t i = 0; i < ra.size(); ++i)
    ASSERT_TRUE(testing::same(ra[i], rb[i])) << e.name << " @" << i;
}

TEST_P(Contract, RejectedStepChangesNothing) {
  const FamilyEntry& e = *GetParam();
  auto base = make(e);
  ASSERT_TRUE(base);
  const auto& steps = walk_for(e.name);
  const auto expected = testing::replay(*base, steps);
  if (!rejected_step(base->input_kind(), steps[0]).exists)
    GTEST_SKIP() << "a trade list has no refusal: an empty list is a valid step";
  // Once during warm-up and once after it.
  for (std::size_t at : {std::size_t{2}, base->warmup_period() + 3}) {
    if (at >= steps.size()) continue;
    auto ev = make(e);
    Rejected bad = rejected_step(ev->input_kind(), steps[at]);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i == at) {
        auto o = ev->update(bad.ctx);
        ASSERT_FALSE(o.has_value()) << e.name << ": rejected step produced a value";
      }
      auto o = testing::step(*ev, testing::full_context(steps[i]));
      ASSERT_TRUE(testing::same(o, expected[i]))
          << e.name << ": differs at " << i << " after a rejected step at " << at;
    }
  }
}

// The block loop the build uses gives exactly the values and extras of update-by-update, rejected
// steps included (the block reads their refusal from its columns).
TEST_P(Contract, BlockUpdateMatchesStepUpdates) {
  const FamilyEntry& e = *GetParam();
  const NameInfo* row = Registry::instance().info(e.name);
  auto ev = make(e);
  ASSERT_TRUE(ev);
  std::vector<Step> steps = walk_for(e.name);
  std::vector<StepContext> ctx;
  for (const auto& s : steps) ctx.push_back(testing::full_context(s));
  // Every 41st step is refused as its input kind refuses one, in the walk's own storage.
  for (std::size_t i = 5; i < steps.size(); i += 41) {
    const Rejected r = rejected_step(ev->input_kind(), steps[i]);
    steps[i].candle = r.step.candle;
    if (!r.ctx.reference) ctx[i].reference.reset();
    if (!r.ctx.derivatives) ctx[i].derivatives = nullptr;
    if (!r.ctx.book) ctx[i].book = nullptr;
    if (!r.ctx.cross_section) ctx[i].cross_section = nullptr;
  }
  std::vector<testing::Output> expected;
  for (const auto& c : ctx) expected.push_back(testing::step(*ev, c));
  // With every extra read, and with none (a member may then run its own block loop).
  for (const std::size_t nx : {row->extras.size(), std::size_t{0}}) {
    auto blk = make(e);
    std::vector<double> values(ctx.size()), extras(ctx.size() * nx);
    BlockColumns columns;
    // Uneven blocks, so a block boundary falls inside and after the warm-up.
    for (std::size_t b = 0; b < ctx.size(); b += 37) {
      const std::size_t len = std::min<std::size_t>(37, ctx.size() - b);
      blk->update_block(columns.fill(std::span(ctx).subspan(b, len)), values.data() + b,
                        extras.data() + b * nx, nx);
    }
    for (std::size_t i = 0; i < ctx.size(); ++i) {
      const double want = expected[i].value ? *expected[i].value : std::nan("");
      ASSERT_TRUE(testing::same_bits(values[i], want)) << e.name << " @" << i << " nx " << nx;
      for (std::size_t k = 0; k < nx; ++k) {
        const double wx = expected[i].value ? expected[i].extras[k] : std::nan("");
        ASSERT_TRUE(testing::same_bits(extras[i * nx + k], wx))
            << e.name << " extra " << k << " @" << i;
      }
    }
  }
}

// A member derived from another (see Evaluator::derived_from) gives, from the other's values,
// exactly the values of its own loop: over the walk with refused steps and with zero closes
// (where a ratio to the close has its own answer).
TEST(Derived, ValuesFromTheSourceAreTheMembersOwn) {
  const Registry& registry = Registry::instance();
  std::size_t derived = 0;
  for (const FamilyEntry& e : registry.entries()) {
    auto member = make(e);
    ASSERT_TRUE(member);
    const std::string_view from = member->derived_from();
    if (from.empty()) continue;
    ++derived;
    auto source = registry.build(from, e.example.values());
    ASSERT_TRUE(source) << e.name << " from " << from;
    ASSERT_EQ(source.value()->input_kind(), member->input_kind()) << e.name;
    std::vector<Step> steps = walk_for(e.name);
    for (std::size_t i = 7; i < steps.size(); i += 53) {
      steps[i].candle.low = steps[i].candle.close = 0.0;
      steps[i].candle.open = std::max(steps[i].candle.open, 0.0);
      steps[i].candle.high = std::max(steps[i].candle.high, 0.0);
    }
    for (std::size_t i = 5; i < steps.size(); i += 41)
      steps[i].candle = rejected_step(member->input_kind(), steps[i]).step.candle;
    std::vector<StepContext> ctx;
    for (const auto& s : steps) ctx.push_back(testing::full_context(s));
    std::vector<double> own(BlockColumns::kMax), theirs(BlockColumns::kMax),
        derived_values(BlockColumns::kMax);
    BlockColumns columns;
    for (std::size_t b = 0; b < ctx.size(); b += BlockColumns::kMax) {
      const std::size_t len = std::min(BlockColumns::kMax, ctx.size() - b);
      const StepBlock block = columns.fill(std::span(ctx).subspan(b, len));
      member->update_block(block, own.data(), nullptr, 0);
      source.value()->update_block(block, theirs.data(), nullptr, 0);
      member->derive_block(theirs.data(), block, derived_values.data());
      for (std::size_t j = 0; j < len; ++j)
        ASSERT_TRUE(testing::same_bits(derived_values[j], own[j])) << e.name << " @" << b + j;
    }
  }
  EXPECT_GE(derived, 3u);  // Natr, StdDev and LinRegAngle at least
}

TEST_P(Contract, HostileParametersAreSafe) {
  const FamilyEntry& e = *GetParam();
  const NameInfo* row = Registry::instance().info(e.name);
  const double hostile[] = {0.0,
                            1e-300,
                            0.5,
                            -1.0,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            1e300,
                            2147483648.0,
                            9007199254740992.0,
                            16777216.0};
  const auto& steps = walk();
  for (std::size_t j = 0; j < row->signature.size(); ++j) {
    for (double h : hostile) {
      Example ex = e.example;
      ex.v[j] = h;
      auto r = Registry::instance().build(e.name, ex.values());
      if (r) {
        for (std::size_t i = 0; i < 64; ++i) (void)(*r)->update(testing::full_context(steps[i]));
        // Whatever parameters a member accepts, its state reads back into a twin (a NaN
        // parameter included).
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE((*r)->save_state(bytes)) << e.name;
        auto twin = Registry::instance().build(e.name, ex.values());
        ASSERT_TRUE(twin);
        EXPECT_TRUE((*twin)->load_state(bytes)) << e.name << " parameter " << j << " = " << h;
      } else {
        EXPECT_FALSE(r.error().display().empty());
      }
    }
  }
}

// A state saved after any step and loaded into a fresh evaluator of the same parameters
// continues exactly as the original does, and saves back to the same bytes; a cut short state
// is refused; a state loaded into an evaluator of other parameters is refused or stays memory
// safe for later steps.
TEST_P(Contract, StateSavedAndLoadedContinuesExactly) {
  const FamilyEntry& e = *GetParam();
  std::vector<Step> steps = walk_for(e.name);
  auto probe = make(e);
  ASSERT_TRUE(probe);
  for (std::size_t i = 5; i < steps.size(); i += 41)
    steps[i].candle = rejected_step(probe->input_kind(), steps[i]).step.candle;
  std::vector<StepContext> ctx;
  for (const auto& s : steps) ctx.push_back(testing::full_context(s));
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, probe->warmup_period(),
                                std::size_t{300}, steps.size() - 1}) {
    if (cut >= steps.size()) continue;
    auto original = make(e);
    for (std::size_t i = 0; i < cut; ++i) (void)original->update(ctx[i]);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(original->save_state(bytes)) << e.name << " cannot save its state";
    auto resumed = make(e);
    ASSERT_TRUE(resumed->load_state(bytes)) << e.name << " refuses its own state @" << cut;
    std::vector<std::uint8_t> again;
    ASSERT_TRUE(resumed->save_state(again));
    ASSERT_EQ(again, bytes) << e.name << " @" << cut;
    for (std::size_t i = cut; i < steps.size(); ++i) {
      const auto want = testing::step(*original, ctx[i]);
      ASSERT_TRUE(testing::same(testing::step(*resumed, ctx[i]), want))
          << e.name << " resumed @" << cut << " differs @" << i;
    }
    // Cut short anywhere, the state is refused (at most 16 lengths per cut).
    const std::size_t stride = std::max<std::size_t>(1, bytes.size() / 16);
    for (std::size_t len = 0; len < bytes.size(); len += stride) {
      auto fresh = make(e);
      EXPECT_FALSE(fresh->load_state(std::span(bytes).first(len))) << e.name << " len " << len;
    }
    // Into a member built with one parameter changed: refused, or safe to run (the sanitizers
    // watch the steps).
    const NameInfo* row = Registry::instance().info(e.name);
    for (std::size_t j = 0; j < row->signature.size(); ++j) {
      Example ex = e.example;
      ex.v[j] = ex.v[j] + 1;
      auto other = Registry::instance().build(e.name, ex.values());
      if (!other) continue;
      if (!(*other)->load_state(bytes)) continue;
      for (std::size_t i = cut; i < std::min(steps.size(), cut + 64); ++i)
        (void)(*other)->update(ctx[i]);
    }
  }
}

std::vector<const FamilyEntry*> all_entries() {
  std::vector<const FamilyEntry*> v;
  for (const auto& e : Registry::instance().entries()) v.push_back(&e);
  return v;
}

INSTANTIATE_TEST_SUITE_P(Registered, Contract, ::testing::ValuesIn(all_entries()),
                         [](const auto& param_info) {
                           return std::string(param_info.param->name);
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Contract);

}  // namespace
}  // namespace ostrel
