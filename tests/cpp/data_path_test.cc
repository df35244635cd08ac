// The store's data path below the JSON layer: feed checks, the build, labels, scaling and the
// renderers' number format.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "feature-store-core/build.h"
#include "feature-store-core/labels.h"
#include "feature-store-core/render.h"
#include "feature-store-core/scaling.h"
#include "feature-store-core/spec.h"
#include "feature-store-core/universe.h"
#include "ostrel-core/number_text.h"
#include "ostrel-core/registry.h"
#include "ostrel-core/registry_table.h"
#include "tests/cpp/test_support.h"

namespace ostrel::store {
namespace {

// Checks the store's data path below the JSON layer against fixed tables and against plainer
// references. It covers the number and string output of the renderers and the CSV and JSON
// layouts. It also covers the feed checks (alignment, validation order, the requirement of each
// name), the universe's push, and the table build with its warmup, window, labels and derived
// members. Label values and column scaling are tested on their own. Small helpers build the
// tables, series and specs, and kNaN and kInf stand for the cells that the renderers write as null
// in JSON and as empty fields in CSV.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Collects append_number's output into a fresh string, so each case compares the whole text; NaN
// and both infinities come out as empty text.
std::string num(double x) {
  std::string s;
  append_number(s, x);
  return s;
}

// Each value is rounded to a multiple of 1e-8 and written without trailing zeros or an exponent.
// Two cases show the sign and the shortest text at work. -1e-9 rounds to negative zero and keeps
// its sign as "-0". 2.5e-8 rounds to 3 steps, and 3 * 1e-8 is 3.0000000000000004e-8, not the
// double nearest 0.00000003, so the shortest text of that product is written.
TEST(RenderNumber, Table) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0.123456789, "0.12345679"},
      {1.0 / 3.0, "0.33333333"},
      {1.0, "1"},
      {100.0, "100"},
      {12345.678901234, "12345.67890123"},
      {1e-7, "0.0000001"},
      {-1e-9, "-0"},
      {-0.0, "-0"},
      {0.0, "0"},
      {2.5, "2.5"},
      {0.000000005, "0.00000001"},  // exactly half a step rounds away from zero
      {-0.000000005, "-0.00000001"},
      {2.5e-8, "0.000000030000000000000004"},
      {-42.0, "-42"},
      {1e22, "10000000000000000000000"},
      {kNaN, ""},
      {kInf, ""},
      {-kInf, ""},
  };
  // Streaming c.x names the failing input in the test output.
  for (const auto& c : cases) EXPECT_EQ(num(c.x), c.want) << c.x;
}

TEST(RenderNumber, HugeValuesAreWrittenInFull) {
  // The quotient by 1e-8 overflows above about 1.8e300; such values are written as they are.
  for (double x : {1e301, -1e301, 1.7976931348623157e308, -1.7976931348623157e308}) {
    const std::string s = num(x);
    // Above the overflow point the text is the shortest positional form of x itself, with no
    // rounding to 1e-8.
    EXPECT_EQ(s, shortest_positional(x));
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), x);
  }
  // 1e308 is written positionally with no exponent: one digit followed by 308 zeros, 309
  // characters.
  EXPECT_EQ(num(1e308).size(), 309u);
}

TEST(RenderNumber, AgreesWithTheSharedPositionalText) {
  // The renderer's fast path must give the same text as the shared formatter.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mant(-10, 10);
  std::uniform_int_distribution<int> expo(-12, 20);
  std::uniform_int_distribution<int> decimals(0, 10);
  // Even and odd draws alternate. Odd draws span about 1e-12 to 1e21, which keeps the quotient by
  // 1e-8 finite. Even draws are whole millionths divided by 10^0 to 10^10.
  for (int i = 0; i < 200000; ++i) {
    // Wide magnitudes, and prices with few decimals (the common case of the fast path).
    const double x = i % 2 ? mant(rng) * std::pow(10.0, expo(rng))
                           : std::round(mant(rng) * 1e6) / std::pow(10.0, decimals(rng));
    // r is the definition the renderer must match: round the quotient by 1e-8 to a whole number,
    // then multiply back.
    const double r = std::round(x / 1e-8) * 1e-8;
    ASSERT_EQ(num(x), shortest_positional(r)) << x;
  }
}

// Most cells whose rounded value is not the nearest double of its 8-digit decimal are written
// by a search of their own instead of the general conversion; it must give the same text for
// every such value. Each family of values aims at a place where the search could go wrong:
// longer and shorter texts, the ends of its range, neighbours of powers of two (uneven
// spacing), halves of the last digit, whole numbers approached from below, and arbitrary bits.
TEST(RenderNumber, NearDecimalsAgreeWithTheGeneralConversion) {
  // A fixed seed makes every failure reproducible with the same values.
  std::mt19937_64 rng(23);
  // below(n) gives an integer in [0, n) as a double, taken by modulo from the generator; sign
  // gives +1 or -1.
  auto below = [&rng](std::uint64_t n) { return static_cast<double>(rng() % n); };
  auto sign = [&rng] { return rng() & 1 ? 1.0 : -1.0; };
  struct Family {
    const char* id;
    std::function<double()> make;
  } families[] = {
      {"eight decimals at every scale",
       [&] { return sign() * below(1000000000000000) * 1e-8 / std::pow(10.0, below(12)); }},
      {"arbitrary bits below 1e7",
       [&] {
         // Keeps the sign and the 52 fraction bits, and sets the biased exponent to 983 plus
         // 0..63. Unbiased, that is -40 to 23, so the values run from about 2^-40 up to just under
         // 2^24.
         const std::uint64_t b = (rng() & 0x800FFFFFFFFFFFFFu) |
                                 (static_cast<std::uint64_t>(1023 - 40 + rng() % 64) << 52);
         return std::bit_cast<double>(b);
       }},
      {"powers of two and their neighbours",
       [&] {
         // p is 2^k with k from -43 to 22, and the value taken is the double just below or just
         // above it, where the spacing of doubles changes.
         const double p = std::ldexp(1.0, static_cast<int>(below(66)) - 43);
         return sign() * (rng() & 1 ? std::nextafter(p, 0.0) : std::nextafter(p, 1e300));
       }},
      {"halves of the last place", [&] { return sign() * (below(2000000000000000) + 0.5) * 1e-8; }},
      {"short binary fractions",
       [&] { return sign() * std::ldexp(below(std::uint64_t{1} << 34), -20 - int(below(24))); }},
      {"just below whole numbers",
       [&] { return sign() * (below(10000000) - below(100) * 1e-8 - below(3) * 1e-9); }},
      {"near the top and bottom of the range",
       [&] { return sign() * (rng() & 1 ? 1e7 - below(1000000) : 0.00049 + below(2000) * 1e-8); }},
  };
  for (const auto& f : families) {
    int near = 0;
    for (int i = 0; i < 150000; ++i) {
      const double x = f.make();
      // k counts 1e-8 steps and r is the rounded value, as in the definition.
      const double k = std::round(x / 1e-8);
      const double r = k * 1e-8;
      // Counts the cells that take the separate search: below 1e7 in magnitude, where k * 1e-8
      // differs from k / 1e8. For example k = 3 gives 3.0000000000000004e-8 against 3e-8.
      near += std::fabs(r) < 1e7 && k / 1e8 != r;
      ASSERT_EQ(num(x), shortest_positional(r)) << f.id << ": " << x;
    }
    // Each family must reach the search often enough to mean something.
    EXPECT_GT(near, 1000) << f.id;
  }
}

// Values where a shortcut of the formatter could part from the plain definition (round to a
// multiple of 1e-8, then the shortest positional text): signed zeros, ties, the edges of the
// short-decimal path, subnormals and values whose quotient by 1e-8 overflows.
TEST(RenderNumber, EdgeValuesAgreeWithTheDefinition) {
  // denorm_min and max bound the range, so subnormal underflow to zero and quotient overflow are
  // both reached.
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double big = std::numeric_limits<double>::max();
  const double values[] = {0.0,
                           tiny,
                           1e-300,
                           4.9999999e-9,
                           5e-9,
                           5.0000001e-9,
                           1e-8,
                           1.5e-8,
                           2.5e-8,
                           3.5e-8,
                           0.125,
                           0.1 + 0.2,
                           1.000000005,
                           2.675,
                           1e7 - 1e-8,
                           1e7 - 5e-9,
                           1e7,
                           1e7 + 1e-8,
                           9007199254740.992,
                           123456789.123456789,
                           999999999999999.9,
                           1e15 - 0.25,
                           1e15,
                           1e15 + 2,
                           9007199254740993.0,
                           1e22,
                           1.23456789e200,
                           1.7e300,
                           1.8e300,
                           1e306,
                           big};
  for (double v : values) {
    for (double x : {v, -v}) {
      const double q = x / 1e-8;
      // The quotient overflows to infinity above about 1.797e300. 1.7e300 / 1e-8 is still finite
      // and gets rounded, while 1.8e300 / 1e-8 is not, so x is kept as it is.
      const double r = std::isfinite(q) ? std::round(q) * 1e-8 : x;
      EXPECT_EQ(num(x), shortest_positional(r)) << x;
      // The text must also parse back to exactly r, so it carries enough digits.
      EXPECT_EQ(std::strtod(num(x).c_str(), nullptr), r) << x;
    }
  }
}

TEST(RenderJson, StringEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\"b\\c", R"j("a\"b\\c")j"},
      {std::string("\b\t\n\f\r", 5), R"j("\b\t\n\f\r")j"},
      {std::string("\x01\x1f", 2), R"j("\u0001\u001f")j"},
      {std::string("\0", 1), R"j("\u0000")j"},
      {"\x7f\xc3\xa9/", "\"\x7f\xc3\xa9/\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Cells are row-major, one row per index entry of symbol position and timestamp. Row A at ts 1
// holds 1.5 and NaN; row "B,C" at ts -5 holds -1e-9 and infinity. The quote in a column name and
// the comma in a symbol exercise both escapers.
FeatureTable small_table() {
  FeatureTable t;
  t.columns = {"price.close", "q\"x"};
  t.symbols = {"A", "B,C"};
  t.index = {{0, 1}, {1, -5}};
  t.cells = {1.5, kNaN, -1e-9, kInf};
  t.rows = 2;
  return t;
}

// An empty table keeps its columns: JSON with empty index and data, CSV with only the header.
TEST(Render, Layouts) {
  FeatureTable empty;
  empty.columns = {"price.close"};
  EXPECT_EQ(render_json(empty), R"j({"columns":["price.close"],"index":[],"data":[],"rows":0})j");
  EXPECT_EQ(render_csv(empty), "symbol,ts,price.close\n");

  const FeatureTable t = small_table();
  EXPECT_EQ(render_json(t),
            R"j({"columns":["price.close","q\"x"],"index":[{"symbol":"A","ts":1},)j"
            R"j({"symbol":"B,C","ts":-5}],"data":[[1.5,null],[-0,null]],"rows":2})j");
  // In CSV, -1e-9 shows as -0, NaN and infinity as empty fields, and names with a quote or comma
  // are quoted with inner quotes doubled.
  EXPECT_EQ(render_csv(t), "symbol,ts,price.close,\"q\"\"x\"\nA,1,1.5,\n\"B,C\",-5,-0,\n");

  // label_table(t, n) keeps the columns from position n on and every row. With n equal to the
  // column count, each row still appears with an empty data list.
  const FeatureTable l = label_table(small_table(), 1);
  EXPECT_EQ(render_json(l),
            R"j({"columns":["q\"x"],"index":[{"symbol":"A","ts":1},{"symbol":"B,C","ts":-5}],)j"
            R"j("data":[[null],[null]],"rows":2})j");
  const FeatureTable none = label_table(small_table(), 2);
  EXPECT_EQ(render_json(none),
            R"j({"columns":[],"index":[{"symbol":"A","ts":1},{"symbol":"B,C","ts":-5}],)j"
            R"j("data":[[],[]],"rows":2})j");
}

// A table large enough to outgrow the renderers' first guess of its size: the rows the guess
// samples are all missing and every other row holds the longest cells, so the text has to grow
// many times while it is written. It must still equal the cells written one by one.
TEST(Render, TextsThatOutgrowTheirEstimateStayIntact) {
  FeatureTable t;
  t.columns = {"a", "b"};
  t.symbols = {"S"};
  // 6400 rows with every 100th row missing, so each row the size guess samples is all null.
  const std::size_t rows = 6400;  // sampled rows: every 100th
  std::string csv = "symbol,ts,a,b\n", data;
  for (std::size_t r = 0; r < rows; ++r) {
    // x reaches about 309 characters at r = 1, the longest positional texts. The r % 100 test also
    // sends r = 0 to NaN, so the division never meets zero.
    const double x = r % 100 == 0 ? kNaN : -1.7976931348623157e308 / static_cast<double>(r);
    const double y = r % 100 == 0 ? kNaN : 0.1 * static_cast<double>(r) + 1e-9;
    t.index.push_back({0, static_cast<std::int64_t>(r)});
    t.cells.insert(t.cells.end(), {x, y});
    // The expected texts are built cell by cell with num, the same per-cell writer, so only the
    // growth of the output buffer is under test.
    csv += "S," + std::to_string(r) + "," + num(x) + "," + num(y) + "\n";
    data += std::string(r ? "," : "") + "[" + (r % 100 ? num(x) : "null") + "," +
            (r % 100 ? num(y) : "null") + "]";
  }
  t.rows = rows;
  EXPECT_EQ(render_csv(t), csv);
  const std::string json = render_json(t);
  // Only the text from "data" on is compared; the columns and index are covered by other tests.
  const std::size_t at = json.find("\"data\":[");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(json.substr(at), "\"data\":[" + data + "],\"rows\":6400}");
}

// A symbol or column name that a CSV reader would split or end early is quoted, inner quotes
// doubled; everything else, other control and non-ASCII bytes included, is written as it is.
TEST(RenderCsv, FieldsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    const char* id;
    std::string name, want;
  } cases[] = {
      {"plain", "price.close", "price.close"},
      {"comma", "BollingerBands(20,2).upper", "\"BollingerBands(20,2).upper\""},
      {"quote", "q\"x", "\"q\"\"x\""},
      {"only quotes", "\"\"", "\"\"\"\"\"\""},
      {"line feed", "a\nb", "\"a\nb\""},
      {"carriage return", "a\rb", "\"a\rb\""},
      {"tab and non-ASCII stay", "a\tb \xc3\xa9;", "a\tb \xc3\xa9;"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    FeatureTable t;
    t.columns = {c.name};
    t.symbols = {c.name};
    t.index = {{0, 7}};
    t.cells = {1.0};
    t.rows = 1;
    // The name serves as both the column and the symbol, so the header and the row must quote it
    // the same way.
    EXPECT_EQ(render_csv(t), "symbol,ts," + c.want + "\n" + c.want + ",7,1\n") << c.id;
  }
}

// --- feeds -------------------------------------------------------------------------------

OrderBook book(std::vector<Level> bids, std::vector<Level> asks) { return {bids, asks}; }

// Gives "" on success, otherwise the displayed error, so one EXPECT_EQ checks both outcomes.
std::string error_of(const Status<StoreError>& s) { return s ? "" : s.error().display(); }

// n candles with timestamps 0..n-1 and the same prices (open 10, high 11, low 9, close 10, volume
// 1).
SymbolSeries series_of(std::size_t n) {
  SymbolSeries s;
  for (std::size_t i = 0; i < n; ++i)
    s.append_candle({static_cast<std::int64_t>(i), 10, 11, 9, 10, 1});
  return s;
}

// Each feed's length must equal the candle count, and the message names the first feed that is
// off.
TEST(Feeds, AlignmentNamesTheFirstMismatchInFixedOrder) {
  SymbolSeries s = series_of(5);
  s.books = std::vector<OrderBook>(4, book({{1, 1}}, {{2, 1}}));
  EXPECT_EQ(error_of(check_alignment("SYM", s)),
            "data: SYM: books feed length 4 does not match 5 candles");
  // Adding a short reference to the short books changes the message to the reference feed, so
  // reference is checked before books.
  s.reference = std::vector<Candle>(4);
  EXPECT_EQ(error_of(check_alignment("SYM", s)),
            "data: SYM: reference feed length 4 does not match 5 candles");
  SymbolSeries t = series_of(2);
  t.trades.emplace();  // present but empty still has to match
  EXPECT_EQ(error_of(check_alignment("X", t)),
            "data: X: trades feed length 0 does not match 2 candles");
  t.trades->resize(2);
  EXPECT_EQ(error_of(check_alignment("X", t)), "");
}

// Each case is one step with a single book. The first two cases show that the price and size of
// every level, bids first, are checked before the one-bid-one-ask rule, and that this rule is
// checked before crossing.
TEST(Feeds, ValidationOrderAndTexts) {
  const std::string pre = "data: S: malformed feed entry: invalid input data: ";
  struct Case {
    const char* id;
    OrderBook b;
    std::string want;
  } cases[] = {
      {"level error beats empty side", book({}, {{0, 1}}),
       pre + "invalid order book: level price must be finite and positive"},
      {"bid levels before ask levels", book({{1, -1}}, {{0, 1}}),
       pre + "invalid order book: level size must be finite and non-negative"},
      {"empty side", book({}, {{2, 1}}),
       pre + "invalid order book: order book must have at least one bid and one ask"},
      {"crossed", book({{3, 1}}, {{2, 1}}),
       pre + "invalid order book: order book must be uncrossed (best_bid < best_ask)"},
      {"valid", book({{1, 1}}, {{2, 1}}), ""},
  };
  for (const auto& c : cases) {
    SymbolSeries s = series_of(1);
    s.books = std::vector<OrderBook>{c.b};
    EXPECT_EQ(error_of(validate_feeds("S", s)), c.want) << c.id;
  }
  // Derivatives come before books, books before trades, trades before sections.
  SymbolSeries s = series_of(1);
  // Each feed below holds one faulty entry: a crossed book, a section with no members, a trade at
  // price 0, and a NaN funding rate. Resetting the feeds one at a time exposes the next error in
  // the order derivs, trades, sections.
  s.books = std::vector<OrderBook>{book({{3, 1}}, {{2, 1}})};
  s.sections = std::vector<CrossSection>{CrossSection{}};
  s.trades = std::vector<std::vector<TradePrint>>{{TradePrint{0, 1, Side::Buy, 0}}};
  DerivativesTick d;
  d.funding_rate = kNaN;
  s.derivs = std::vector<DerivativesTick>{d};
  EXPECT_EQ(error_of(validate_feeds("S", s)),
            pre + "invalid derivatives tick: funding_rate must be finite");
  s.derivs.reset();
  s.books.reset();
  EXPECT_EQ(error_of(validate_feeds("S", s)),
            pre + "invalid trade: trade price must be finite and positive");
  s.trades.reset();
  EXPECT_EQ(error_of(validate_feeds("S", s)),
            pre + "invalid cross-section: cross-section must contain at least one member");
}

TEST(Feeds, RequirementTableFollowsTheCatalogue) {
  // The requirement of every name is derived from its input kind; this is the table users see.
  const std::map<std::string, std::set<std::string>> want = {
      {"reference",
       {"Alpha",
        "Beta",
        "BetaNeutralSpread",
        "Cointegration",
        "DistanceSsd",
        "GrangerCausality",
        "HasbrouckInformationShare",
        "InformationRatio",
        "KalmanHedgeRatio",
        "KendallTau",
        "LeadLagCrossCorrelation",
        "OuHalfLife",
        "PairSpreadZScore",
        "PairwiseBeta",
        "PearsonCorrelation",
        "RelativeStrengthAB",
        "RollingCorrelation",
        "RollingCovariance",
        "SpearmanCorrelation",
        "SpreadAr1Coefficient",
        "SpreadBollingerBands",
        "SpreadHurst",
        "TreynorRatio",
        "VarianceRatio"}},
      {"derivs",
       {"CalendarSpread", "EstimatedLeverageRatio", "FundingBasis", "FundingImpliedApr",
        "FundingRate", "FundingRateMean", "FundingRateZScore", "LiquidationFeatures",
        "LongShortRatio", "OIPriceDivergence", "OIWeighted", "OiToVolumeRatio", "OpenInterestDelta",
        "OpenInterestMomentum", "PerpetualPremiumIndex", "TakerBuySellRatio",
        "TermStructureBasis"}},
      {"books",
       {"DepthSlope", "Microprice", "OrderBookImbalanceFull", "OrderBookImbalanceTop1",
        "OrderBookImbalanceTopN", "OrderFlowImbalance", "QuotedSpread"}},
      {"trades",
       {"AmihudIlliquidity", "CumulativeVolumeDelta", "Pin", "RollMeasure", "SignedVolume",
        "TradeImbalance", "TradeSignAutocorrelation", "Vpin"}},
      {"trades and books", {"EffectiveSpread", "KylesLambda", "RealizedSpread"}},
      {"sections",
       {"AbsoluteBreadthIndex", "AdVolumeLine", "AdvanceDecline", "AdvanceDeclineRatio",
        "BreadthThrust", "BullishPercentIndex", "CumulativeVolumeIndex", "HighLowIndex",
        "McClellanOscillator", "McClellanSummationIndex", "NewHighsNewLows", "PercentAboveMa",
        "TickIndex", "Trin", "UpDownVolumeRatio"}},
  };
  // Groups every catalogue name by the text of its feed requirement, leaving out names that need
  // no feed, so got matches the table users see.
  std::map<std::string, std::set<std::string>> got;
  for (const NameInfo& row : kNameTable) {
    const FeedRequirement r = feed_requirement(row.name);
    if (r != FeedRequirement::None) got[std::string(feed_text(r))].insert(std::string(row.name));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(feed_requirement("orderflowimbalance"), FeedRequirement::None);  // exact case
}

Feature price(PriceField f, const char* column) {
  Feature x;
  x.kind = Feature::Kind::Price;
  x.price_field = f;
  x.column = column;
  return x;
}

// The key doubles as the column name; name is what the registry builds by.
Feature indicator(const char* name, std::string key) {
  Feature x;
  x.kind = Feature::Kind::Indicator;
  x.name = name;
  x.key = key;
  x.column = key;
  return x;
}

// One symbol, A, in the universe, with every other spec setting left at its default.
FeatureSpec spec_of(std::vector<Feature> features) {
  FeatureSpec s;
  s.universe = {"A"};
  s.features = std::move(features);
  return s;
}

TEST(Feeds, RequirementCheckAndStepView) {
  FeatureSpec spec = spec_of(
      {price(PriceField::Close, "price.close"), indicator("KylesLambda", "KylesLambda(5)")});
  SymbolSeries s = series_of(2);
  s.books = std::vector<OrderBook>(2, book({{1, 1}}, {{2, 1}}));
  // Books alone are not enough for a name that needs both the trades and the books feed.
  EXPECT_EQ(error_of(check_requirements(spec, s)),
            "KylesLambda needs the trades and books feed, which this build does not supply");
  s.trades = std::vector<std::vector<TradePrint>>(2);
  EXPECT_EQ(error_of(check_requirements(spec, s)), "");

  s.reference = std::vector<Candle>{{0, 7, 7, 7, 7, 0}, {1, 8, 8, 8, 8, 0}};
  Candle one;
  // step_context fills the caller's candle with step 1 and points at it. The reference is the
  // close of the step's reference candle (8). The book points into the series' own vector, absent
  // feeds give null pointers, and the trades view is empty.
  const StepContext c = step_context(s, 1, one);
  EXPECT_EQ(c.candle, &one);
  EXPECT_EQ(one.ts, 1);
  EXPECT_EQ(c.reference, 8.0);
  EXPECT_EQ(c.book, &(*s.books)[1]);
  EXPECT_EQ(c.derivatives, nullptr);
  EXPECT_EQ(c.cross_section, nullptr);
  EXPECT_TRUE(c.trades.empty());
}

TEST(Universe, PushKeepsFeedsParallelOnlyWhenEveryStepCarriesThem) {
  Universe u;
  StepFeeds f;
  f.reference = 2.0;
  // B's step carries a reference value; A's first two pushes carry none and its third does.
  u.push("B", {5, 1, 1, 1, 1, 1}, f);
  u.push("A", {1, 1, 1, 1, 1, 1}, {});
  u.push("A", {2, 1, 1, 1, 1, 1}, {});
  u.push("A", {3, 1, 1, 1, 1, 1}, f);
  std::vector<std::string> order;
  for (const auto& [sym, s] : u) order.push_back(sym);
  // Symbols iterate in sorted order, not in the order they were pushed.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
  const SymbolSeries& b = u.begin()->second;
  // The first entry is A's series. Its reference gained an entry only on the third push, so it
  // holds 1 entry against 3 candles: earlier steps are not filled in.
  EXPECT_EQ(error_of(check_alignment("A", b)),
            "data: A: reference feed length 1 does not match 3 candles");
  // B's reference candle is made from the scalar 2.0: its timestamp is the candle's, all four
  // prices are 2 and the volume is 0.
  const Candle want{5, 2, 2, 2, 2, 0};
  const Candle got = (*std::next(u.begin())->second.reference)[0];
  EXPECT_EQ(std::memcmp(&got, &want, sizeof want), 0);
}

// --- build with raw candle fields --------------------------------------------------------

struct Built {
  // Holds the rendered JSON when the build succeeds; otherwise error holds the message and json is
  // empty.
  std::string json;
  std::string error;
};

Built run(const Universe& u, const FeatureSpec& spec) {
  auto t = build_table(u, spec);
  if (!t) return {"", t.error().display()};
  return {render_json(*t), ""};
}

// "b" has closes 100, 110, 121, 0 and NaN volumes; "B" sorts before it because uppercase letters
// come first in byte order.
TEST(Build, WarmupWindowLabelsAndOrder) {
  Universe u;
  const double closes[] = {100, 110, 121, 0};
  for (int i = 0; i < 4; ++i)
    u.push("b", {i, closes[i], closes[i] + 5, closes[i] - 6, closes[i], kNaN}, {});
  u.push("B", {9, 1, 1, 1, 1, 1}, {});
  FeatureSpec spec =
      spec_of({price(PriceField::Close, "price.close"), price(PriceField::Volume, "price.volume")});
  Label fr;
  fr.horizon = 1;
  fr.column = "fwd_return(1)";
  spec.labels = {fr};
  // fwd_return(1) is the next close over this close minus 1: 110/100-1 = 0.1, 121/110-1 = 0.1,
  // 0/121-1 = -1. Each symbol's last row has no next close, so it gets null.
  EXPECT_EQ(run(u, spec).json,
            R"j({"columns":["price.close","price.volume","fwd_return(1)"],)j"
            R"j("index":[{"symbol":"B","ts":9},{"symbol":"b","ts":0},{"symbol":"b","ts":1},)j"
            R"j({"symbol":"b","ts":2},{"symbol":"b","ts":3}],)j"
            R"j("data":[[1,1,null],[100,null,0.1],[110,null,0.1],[121,null,-1],[0,null,null]],)j"
            R"j("rows":5})j");
  // Under Skip, a row with a NaN feature is dropped but a null label does not count. With window 1
  // only each symbol's last row is left, and b's last row fails on volume.
  spec.warmup = WarmupPolicy::Skip;  // NaN volume: only B's row is ready
  spec.window = 1;
  EXPECT_EQ(run(u, spec).json,
            R"j({"columns":["price.close","price.volume","fwd_return(1)"],)j"
            R"j("index":[{"symbol":"B","ts":9}],"data":[[1,1,null]],"rows":1})j");
  spec.features.pop_back();
  // Without the volume column, b's last row (close 0) is ready and kept.
  EXPECT_EQ(run(u, spec).json, R"j({"columns":["price.close","fwd_return(1)"],)j"
                               R"j("index":[{"symbol":"B","ts":9},{"symbol":"b","ts":3}],)j"
                               R"j("data":[[1,null],[0,null]],"rows":2})j");

  // An empty universe and a symbol with no candles both give the header alone.
  EXPECT_EQ(run(Universe{}, spec).json,
            R"j({"columns":["price.close","fwd_return(1)"],"index":[],"data":[],"rows":0})j");
  Universe empty_series;
  empty_series.insert("Z", SymbolSeries{});
  EXPECT_EQ(run(empty_series, spec).json,
            R"j({"columns":["price.close","fwd_return(1)"],"index":[],"data":[],"rows":0})j");
}

TEST(Build, WindowKeepsTheLastRowsOfEverySymbol) {
  // Rows are dropped in batches while replaying; the result must equal trimming at the end.
  Universe u;
  // Symbols A, B and C get 37, 74 and 111 candles. The close is NaN on every third step, so Skip
  // drops those rows, and the volume holds the symbol's index.
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < 37 * (s + 1); ++i)
      u.push(std::string(1, static_cast<char>('A' + s)),
             {i, 1, 1, 1, i % 3 == 0 ? kNaN : double(i), double(s)}, {});
  for (WarmupPolicy w : {WarmupPolicy::Nan, WarmupPolicy::Skip}) {
    FeatureSpec full = spec_of(
        {price(PriceField::Close, "price.close"), price(PriceField::Volume, "price.volume")});
    full.warmup = w;
    auto all = build_table(u, full);
    ASSERT_TRUE(all);
    for (std::uint64_t window : {1u, 2u, 5u, 24u, 25u, 1000u}) {
      FeatureSpec spec = full;
      spec.window = window;
      auto t = build_table(u, spec);
      ASSERT_TRUE(t);
      std::vector<std::pair<std::string, std::int64_t>> want, got;
      for (std::size_t r = 0; r < all->rows; ++r)
        want.emplace_back(all->symbol_of(r), all->index[r].ts);
      for (std::size_t r = 0; r < t->rows; ++r) got.emplace_back(t->symbol_of(r), t->index[r].ts);
      std::vector<std::pair<std::string, std::int64_t>> trimmed;
      // Reference trim: a row stays when fewer than window later rows share its symbol. With
      // window 2, that keeps the last two rows of each symbol.
      for (std::size_t r = 0; r < want.size(); ++r) {
        std::size_t later = 0;
        for (std::size_t q = r + 1; q < want.size(); ++q) later += want[q].first == want[r].first;
        if (later < window) trimmed.push_back(want[r]);
      }
      EXPECT_EQ(got, trimmed) << window;
      // Column 1 is the volume, so each kept row must still carry its own symbol's index; this
      // catches cells that shifted between rows.
      for (std::size_t r = 0; r < t->rows; ++r)
        EXPECT_EQ(t->row(r)[1], double(t->symbol_of(r)[0] - 'A'));
    }
  }
}

// The step-by-step reading, kept naive on purpose: one map of published outputs per step.
std::vector<std::vector<double>> literal_replay(const FeatureSpec& spec, const SymbolSeries& s) {
  // One evaluator for each distinct key, in first-seen order, so features that share a key read
  // one evaluator.
  std::vector<std::pair<std::string, EvaluatorPtr>> evs;
  for (const Feature& f : spec.features) {
    if (f.kind == Feature::Kind::Price) continue;
    bool seen = false;
    for (auto& [k, e] : evs) seen = seen || k == f.key;
    if (!seen) evs.emplace_back(f.key, std::move(*Registry::instance().build(f.name, f.params)));
  }
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < s.steps(); ++i) {
    // A fresh map each step, so a value published at an earlier step never fills a later step's
    // cell.
    std::map<std::string, double> published;
    Candle candle;
    const StepContext ctx = step_context(s, i, candle);
    for (auto& [key, ev] : evs) {
      // An empty update means the evaluator publishes nothing this step, and its features read
      // NaN.
      if (auto v = ev->update(ctx)) {
        published[key] = *v;
        const auto ex = ev->extras();
        // The extras' names come from the canonical entry for the name before "(", and each is
        // published as key.extra.
        const NameInfo* row = Registry::instance().canonical(key.substr(0, key.find('(')));
        for (std::size_t k = 0; k < ex.size(); ++k)
          published[key + "." + std::string(row->extras[k])] = ex[k];
      }
    }
    std::vector<double> values;
    for (const Feature& f : spec.features) {
      std::string key = f.key;
      if (f.kind == Feature::Kind::Price) {
        // Price features read the step's close, the only price field the replay test uses.
        values.push_back(candle.close);
        continue;
      }
      // A field selects an extra; the "nosuch" field finds no entry and reads NaN.
      if (f.kind == Feature::Kind::Indicator && f.field) key += "." + *f.field;
      auto it = published.find(key);
      values.push_back(it == published.end() ? kNaN : it->second);
    }
    rows.push_back(values);
  }
  return rows;
}

TEST(Build, ReplayMatchesTheStepByStepReading) {
  // Every implemented indicator with its example parameters (and each of its extras) over a
  // series long enough to span several replay blocks, with a rejected step in the middle.
  const auto steps = testing::random_walk(700, 5);
  SymbolSeries s;
  s.reference.emplace();
  s.derivs.emplace();
  s.books.emplace();
  s.trades.emplace();
  s.sections.emplace();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& st = steps[i];
    Candle c = st.candle;
    // A NaN close at step 300 makes a rejected step midway through the series.
    if (i == 300) c.close = kNaN;
    s.append_candle(c);
    // Every step carries all five feeds, so each registered indicator gets the input it needs. The
    // reference scalar becomes a candle with volume 0.
    s.reference->push_back(
        {st.candle.ts, st.reference, st.reference, st.reference, st.reference, 0});
    s.derivs->push_back(st.deriv);
    s.books->push_back(st.book);
    s.trades->push_back(st.trades);
    s.sections->push_back(st.section);
  }
  std::vector<Feature> features = {price(PriceField::Close, "price.close")};
  for (const FamilyEntry& e : Registry::instance().entries()) {
    // The key is the name followed by the example parameters in shortest positional text,
    // separated by commas.
    std::string key = std::string(e.name) + "(";
    for (std::size_t k = 0; k < e.example.count; ++k)
      key += (k ? "," : "") + shortest_positional(e.example.v[k]);
    key += ")";
    Feature f = indicator(e.name.data(), key);
    f.name = std::string(e.name);
    f.params.assign(e.example.values().begin(), e.example.values().end());
    features.push_back(f);
    for (std::string_view x : Registry::instance().canonical(e.name)->extras) {
      f.field = std::string(x);
      f.column = key + "." + *f.field;
      features.push_back(f);
    }
    // One more copy with a field that does not exist, which must read NaN in both readings.
    f.field = "nosuch";
    features.push_back(f);
  }
  FeatureSpec spec = spec_of(features);
  Universe u;
  u.insert("S", s);
  auto t = build_table(u, spec);
  ASSERT_TRUE(t) << t.error().display();
  const auto want = literal_replay(spec, s);
  ASSERT_EQ(t->rows, want.size());
  for (std::size_t r = 0; r < t->rows; ++r)
    for (std::size_t c = 0; c < features.size(); ++c) {
      const double a = t->row(r)[c], b = want[r][c];
      // Cells must be both NaN or equal bit for bit, so 0 against -0 fails while two NaN payloads
      // pass.
      ASSERT_TRUE((std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0)
          << features[c].column << " row " << r << ": " << a << " vs " << b;
    }
}

// A member that is a function of another one's value is derived from that member's column when
// the build runs the other anyway with the same parameters and reads its value (the replay test
// above checks the values of every such pair, on their example parameters, against the literal
// step-by-step reading).
TEST(Build, DerivesAMemberOnlyFromTheSameMemberWithTheSameParameters) {
  // Builds one indicator feature as spec JSON text, with an optional field member.
  auto ind = [](const char* name, const char* params, const char* field = nullptr) {
    std::string f =
        std::string(R"({"kind":"indicator","name":")") + name + R"(","params":[)" + params + "]";
    if (field) f += std::string(R"(,"field":")") + field + "\"";
    return f + "}";
  };
  struct Case {
    std::vector<std::string> features;
    std::size_t derived;
  };
  // Atr and Natr with equal parameters give one derived member in either order. Natr alone,
  // different parameters, or an Atr that reads a missing field give none. The last case counts 3
  // for its three pairs, and the repeated Natr does not add a fourth.
  const Case cases[] = {
      {{ind("Atr", "14"), ind("Natr", "14")}, 1},
      {{ind("Natr", "14"), ind("Atr", "14")}, 1},
      {{ind("Natr", "14")}, 0},
      {{ind("Atr", "10"), ind("Natr", "14")}, 0},
      {{ind("Atr", "14", "nosuch"), ind("Natr", "14")}, 0},
      {{ind("Variance", "20"), ind("StdDev", "20"), ind("LinRegSlope", "20"),
        ind("LinRegAngle", "20"), ind("Atr", "14"), ind("Natr", "14"), ind("Natr", "14")},
       3},
  };
  for (const Case& c : cases) {
    std::string text = R"({"universe":["S"],"features":[)";
    for (std::size_t i = 0; i < c.features.size(); ++i) text += (i ? "," : "") + c.features[i];
    text += "]}";
    auto spec = accept_spec(text);
    ASSERT_TRUE(spec) << text;
    EXPECT_EQ(derived_evaluators(*spec), c.derived) << text;
  }
}

TEST(Build, ChecksRunSymbolBySymbolBeforeAnyEvaluation) {
  Universe u;
  SymbolSeries a = series_of(2);
  a.books = std::vector<OrderBook>(2, book({{3, 1}}, {{2, 1}}));  // crossed, in the later symbol
  SymbolSeries b = series_of(2);
  b.derivs = std::vector<DerivativesTick>(1);
  // A sorts before B, so A's short derivs feed is reported and B's crossed book is never reached.
  u.insert("B", a);
  u.insert("A", b);
  const FeatureSpec spec = spec_of({price(PriceField::Close, "price.close")});
  EXPECT_EQ(run(u, spec).error, "data: A: derivs feed length 1 does not match 2 candles");
  FeatureSpec unknown = spec_of({indicator("NoSuchThing", "NoSuchThing()")});
  // Spec errors, such as an unknown name or a zero window, are reported even though the data would
  // fail its own checks.
  EXPECT_EQ(run(u, unknown).error,
            "unknown indicator: NoSuchThing: unknown indicator type: NoSuchThing");
  FeatureSpec bad = spec;
  bad.window = 0;
  EXPECT_EQ(run(u, bad).error, "bad spec: window must be > 0");
}

TEST(Labels, ForwardReturnAndTripleBarrier) {
  // Each bar's open equals its close and its timestamp is 0; only high, low and close matter here.
  auto bars = [](std::vector<std::array<double, 3>> hlc) {
    std::vector<Candle> v;
    for (auto [h, l, c] : hlc) v.push_back({0, c, h, l, c, 0});
    return v;
  };
  Label fr{Label::Kind::ForwardReturn, 2, false, 0, 0, ""};
  Label lr{Label::Kind::ForwardReturn, 1, true, 0, 0, ""};
  // Barriers sit 5% above and below the entry close of 100, at 105 and 95 inclusive, scanned over
  // the next 2 bars.
  Label tb{Label::Kind::TripleBarrier, 2, false, 0.05, 0.05, ""};
  const auto up = bars({{100, 100, 100}, {110, 110, 110}, {121, 121, 121}});
  // Horizon 2 from 100 reaches 121: 121/100 - 1 = 0.21. From index 1 the horizon passes the end,
  // so the value is NaN.
  EXPECT_NEAR(label_value(up, 0, fr), 0.21, 1e-12);
  EXPECT_TRUE(std::isnan(label_value(up, 1, fr)));
  EXPECT_DOUBLE_EQ(label_value(up, 0, lr), std::log(1.1));
  Label huge = fr;
  huge.horizon = std::numeric_limits<std::uint64_t>::max();
  // The maximum horizon must give NaN rather than wrap around.
  EXPECT_TRUE(std::isnan(label_value(up, 0, huge)));

  struct Case {
    const char* id;
    std::vector<std::array<double, 3>> next;
    double want;
  } cases[] = {
      {"low touches lower", {{100, 95, 100}, {100, 100, 100}}, -1},
      {"high touches upper", {{105, 96, 100}, {100, 100, 100}}, 1},
      {"inside both", {{104.9, 95.1, 100}, {104, 96, 100}}, 0},
      {"both in one bar: lower first", {{110, 90, 100}, {100, 100, 100}}, -1},
      {"nan does not stop the scan", {{kNaN, kNaN, kNaN}, {106, 100, 100}}, 1},
  };
  for (const auto& c : cases) {
    auto v = bars({{100, 100, 100}});
    auto more = bars(c.next);
    v.insert(v.end(), more.begin(), more.end());
    EXPECT_EQ(label_value(v, 0, tb), c.want) << c.id;
  }
}

TEST(Scaling, ZScoreAndMinMax) {
  // The first column is scaled, while the label column stays at 0.05 because apply_scaling is told
  // only 1 column is a feature.
  auto column = [](std::vector<double> xs, Scaling s) {
    FeatureTable t;
    t.columns = {"f", "label"};
    for (double x : xs) {
      t.cells.push_back(x);
      t.cells.push_back(0.05);
    }
    t.rows = xs.size();
    apply_scaling(t, s, 1);
    std::vector<double> out;
    for (std::size_t r = 0; r < t.rows; ++r) {
      out.push_back(t.cells[2 * r]);
      EXPECT_EQ(t.cells[2 * r + 1], 0.05);
    }
    return out;
  };
  auto z = column({1, 2, 3}, Scaling::ZScore);
  // The mean is 2 and the population deviation is sqrt(2/3), so 1 maps to -1/0.8165 = -1.2247.
  EXPECT_NEAR(z[0], -1.224744871391589, 1e-15);
  EXPECT_EQ(z[1], 0.0);
  // A column with a single distinct value maps to 0, and NaN stays NaN.
  auto c = column({5, kNaN, 5}, Scaling::ZScore);
  EXPECT_EQ(c[0], 0.0);
  EXPECT_TRUE(std::isnan(c[1]));
  // Min and max ignore infinity: with 2 and 6, the value 4 maps to 0.5, while infinity stays
  // infinite.
  auto m = column({2, 4, kInf, 6}, Scaling::MinMax);
  EXPECT_EQ(m, (std::vector<double>{0, 0.5, kInf, 1}));
  auto two = column({0, 1, 99, 100}, Scaling::MinMax);
  EXPECT_EQ(two, (std::vector<double>{0, 0.01, 0.99, 1}));
}

}  // namespace
}  // namespace ostrel::store
