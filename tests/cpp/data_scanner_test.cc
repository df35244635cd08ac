// The bulk scanner against the general reader: whatever the scanner takes, it must decode to the
// very records (bit for bit) the general reader decodes; whatever it does not take must go to
// the general reader, which owns the messages.

#include "feature-store-core/data_scanner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "feature-store-core/feeds.h"
#include "feature-store-core/json_reader.h"
#include "feature-store-core/store.h"

namespace ostrel::store {
namespace {

// Checks that the bulk scanner, whenever it accepts a text, yields records identical bit for bit
// to those the general reader decodes, and that it declines every other text. diff walks two
// universes symbol by symbol and feed by feed, using diff_list for lengths and elements and
// diff_opt for feeds that may be absent, and returns "" or the first difference it finds. general
// is the reference path: parse with last-wins duplicates, then decode. The tests cover number
// literals, record shapes, declined texts, the command envelope, and a store that must answer the
// same by either path.
bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Names the first differing field: the timestamp, or a field index 0..4 in open, high, low, close,
// volume order.
std::string diff(const Candle& a, const Candle& b) {
  if (a.ts != b.ts) return "ts";
  const double x[] = {a.open, a.high, a.low, a.close, a.volume};
  const double y[] = {b.open, b.high, b.low, b.close, b.volume};
  for (int i = 0; i < 5; ++i)
    if (!same(x[i], y[i])) return "candle field " + std::to_string(i);
  return "";
}

template <class T, class F>
std::string diff_list(const std::vector<T>& a, const std::vector<T>& b, F&& each) {
  // A length mismatch is reported first; otherwise the first differing element is reported with
  // its index.
  if (a.size() != b.size()) return "length";
  for (std::size_t i = 0; i < a.size(); ++i)
    if (auto d = each(a[i], b[i]); !d.empty()) return d + " at " + std::to_string(i);
  return "";
}

template <class T, class F>
std::string diff_opt(const std::optional<T>& a, const std::optional<T>& b, F&& each) {
  // One feed present and the other absent counts as a difference; two absent feeds are equal.
  if (a.has_value() != b.has_value()) return "presence";
  return a ? each(*a, *b) : "";
}

// "" when the two universes hold the same records, bit for bit; else what differs.
std::string diff(const Universe& a, const Universe& b) {
  if (a.size() != b.size()) return "symbol count";
  auto level = [](const Level& x, const Level& y) {
    return same(x.price, y.price) && same(x.size, y.size) ? "" : std::string("level");
  };
  auto book = [&](const OrderBook& x, const OrderBook& y) {
    return diff_list(x.bids, y.bids, level) + diff_list(x.asks, y.asks, level);
  };
  auto trade = [](const TradePrint& x, const TradePrint& y) {
    return same(x.price, y.price) && same(x.size, y.size) && x.side == y.side &&
                   x.timestamp == y.timestamp
               ? ""
               : std::string("trade");
  };
  auto deriv = [](const DerivativesTick& x, const DerivativesTick& y) {
    // Compares the whole tick bit for bit rather than field by field.
    return std::memcmp(&x, &y, sizeof x) == 0 ? "" : std::string("deriv");
  };
  auto member = [](const CrossSectionMember& x, const CrossSectionMember& y) {
    return same(x.change, y.change) && same(x.volume, y.volume) && x.new_high == y.new_high &&
                   x.new_low == y.new_low
               ? ""
               : std::string("member");
  };
  auto section = [&](const CrossSection& x, const CrossSection& y) {
    return x.timestamp != y.timestamp ? "section" : diff_list(x.members, y.members, member);
  };
  auto candles = [](const std::vector<Candle>& x, const std::vector<Candle>& y) {
    return diff_list(x, y, [](const Candle& c, const Candle& d) { return diff(c, d); });
  };
  // Both maps are ordered and have the same size, checked above, so stepping them together pairs
  // equal positions.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return "symbol " + i->first;
    const SymbolSeries &x = i->second, &y = j->second;
    // Candles are copied out of the series' storage into plain vectors so they can be compared
    // like the other feeds.
    std::vector<Candle> xc(x.steps()), yc(y.steps());
    x.candles().copy(0, xc.size(), xc.data());
    y.candles().copy(0, yc.size(), yc.data());
    // Differences from every feed are joined; any non-empty text marks the symbol as differing.
    std::string d = candles(xc, yc);
    d += diff_opt(x.reference, y.reference, candles);
    d += diff_opt(x.derivs, y.derivs, [&](auto& p, auto& q) { return diff_list(p, q, deriv); });
    d += diff_opt(x.books, y.books, [&](auto& p, auto& q) { return diff_list(p, q, book); });
    d += diff_opt(x.trades, y.trades, [&](auto& p, auto& q) {
      return diff_list(p, q, [&](auto& s, auto& t) { return diff_list(s, t, trade); });
    });
    d += diff_opt(x.sections, y.sections,
                  [&](auto& p, auto& q) { return diff_list(p, q, section); });
    if (!d.empty()) return i->first + ": " + d;
  }
  return "";
}

std::optional<Universe> general(const std::string& text) {
  auto doc = JsonDocument::parse(text, Duplicates::LastWins);
  // A parse failure and a decode failure both give nullopt, so the tests compare only acceptance,
  // not messages.
  if (!doc) return std::nullopt;
  auto u = decode_batch((*doc)->root());
  if (!u) return std::nullopt;
  return std::move(*u);
}

// Every literal as five prices of a candle (and as its timestamp where it is an integer): the
// scanner must take it and agree with the general reader to the bit.
TEST(DataScanner, NumbersAgreeBitForBitWithTheGeneralReader) {
  std::vector<std::string> lits = {
      "0", "-0", "0.0", "-0.0", "1", "-1", "101.25", "0.1", "0.30000000000000004",
      "123456789012345", "1234567890123456", "12345678901234567890", "-9223372036854775809",
      "18446744073709551616", "9007199254740993", "9007199254740992.5", "1e2", "1E+2", "1e-2",
      "123.456e-7", "0.12345678901234567", "99999999999999.99", "999999999999999.9",
      "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9e-324", "5e-324",
      "2.4703282292062327e-324", "2.4703282292062328e-324", "1e-400", "-1e-400", "0e999", "-0e309",
      "1.7976931348623157e308", "1.7976931348623158e308", "7.2057594037927933e16",
      // Exactly halfway between 1 and the next double (ties to even), and just above it.
      "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203126"};
  std::mt19937_64 rng(3);
  // 3000 rounds, each adding three literals. The first is a random bit pattern printed with 17
  // significant digits when finite. The second is a decimal price with 0..11 places. The third is
  // an integer shifted right by a random amount.
  for (int k = 0; k < 3000; ++k) {
    std::uint64_t bits = rng();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    char buf[512];
    if (std::isfinite(x)) {
      std::snprintf(buf, sizeof buf, "%.17g", x);
      lits.push_back(buf);
    }
    const double price = static_cast<double>(rng() % 100000000) *
                         std::pow(10.0, static_cast<double>(rng() % 20) - 10.0);
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 12), price);
    lits.push_back(buf);
    lits.push_back(std::to_string(static_cast<long long>(rng() >> (rng() % 64))));
  }
  for (const std::string& l : lits) {
    const bool integral = l.find_first_of(".eE") == std::string::npos;
    // An integer of at most 18 characters also serves as the timestamp and always fits in 64 bits;
    // other literals use 7.
    const std::string ts = integral && l.size() < 19 ? l : "7";
    // The literal also fills a bid level of B's book, so both candle arrays and book levels read
    // it.
    const std::string text = "{\"A\":[[" + ts + "," + l + "," + l + "," + l + "," + l + "," + l +
                             "]],\"B\":{\"candles\":[],\"books\":[[[[" + l + "," + l + "]],[]]]}}";
    const auto fast = scan_documents(text);
    const auto slow = general(text);
    // The general reader must accept every literal, so each is a valid number, and the scanner
    // must accept it too.
    ASSERT_TRUE(slow) << l;
    ASSERT_TRUE(fast) << l;
    EXPECT_EQ(diff(*fast, *slow), "") << l;
  }
}

TEST(DataScanner, EveryRecordShapeDecodesAsTheGeneralReaderDecodesIt) {
  // Covers array and object records with keys in any order, whitespace between tokens, a -0
  // timestamp, null feeds, empty trade lists, and every feed in both forms.
  const char* texts[] = {
      R"({})",
      R"({"B":[[1,1,2,0.5,1.5,10]],"A":[]})",
      R"({"A":[{"volume":10,"close":1.5,"low":0.5,"high":2,"open":1,"ts":-0}]})",
      " {\n \"A\" :\t[ [ 1 , 1 , 2 , 0.5 , 1.5 , 10 ] ]\r\n} \n",
      R"({"A":{"candles":[[1,1,2,0.5,1.5,10]],"reference":[[1,3,3,3,3,0]],
          "derivs":[[0.0001,100,100,101,5,1,2,3,4,0,0,9]],
          "books":[{"bids":[{"price":99,"size":1},[98,2]],"asks":[[101,1]]}],
          "trades":[[[100,1,"buy",5],{"timestamp":6,"side":"sell","size":2,"price":100.5}]],
          "sections":[{"members":[[0.1,10,true,false],{"change":-0.2,"volume":5,
                                  "new_high":false,"new_low":true}],"timestamp":-3}]}})",
      R"({"A":{"sections":null,"trades":[[]],"books":null,"derivs":[{"funding_rate":1,
          "mark_price":2,"index_price":3,"futures_price":4,"open_interest":5,"long_size":6,
          "short_size":7,"taker_buy_volume":8,"taker_sell_volume":9,"long_liquidation":10,
          "short_liquidation":11,"timestamp":12}],"reference":null,"candles":[]}})",
  };
  for (const char* t : texts) {
    const auto fast = scan_documents(t);
    const auto slow = general(t);
    ASSERT_TRUE(slow) << t;
    ASSERT_TRUE(fast) << t;
    EXPECT_EQ(diff(*fast, *slow), "") << t;
  }
}

// Texts the scanner leaves to the general reader: errors (whose messages it does not produce),
// spellings it does not take, and repeats whose resolution belongs to the general reader.
TEST(DataScanner, LeavesEverythingElseToTheGeneralReader) {
  const std::string texts[] = {
      R"({"A\u0042":[]})",                // escaped symbol
      "{\"\xc3\xa9\":[]}",                // non-ASCII symbol
      R"({"A":[],"A":[[1,1,1,1,1,1]]})",  // repeated symbol
      R"({"A":[{"ts":1,"ts":2,"open":1,"high":1,"low":1,"close":1,"volume":1}]})",
      R"({"A":[{"ts":1,"open":1,"high":1,"low":1,"close":1,"volume":1,"x":0}]})",
      R"({"A":[{"ts":1,"open":1,"high":1,"low":1,"volume":1}]})",  // missing close
      R"({"A":{"candles":[],"extra":1}})",
      R"({"A":{"reference":[]}})",  // no candles
      R"({"A":{"candles":null}})",
      R"({"A":[[1.5,1,1,1,1,1]]})",                  // fractional timestamp
      R"({"A":[[9223372036854775808,1,1,1,1,1]]})",  // timestamp out of range
      R"({"A":[[1,1e400,1,1,1,1]]})",                // out of range
      R"({"A":[[1,1e0400,1,1,1,1]]})",               // four exponent digits
      R"({"A":[[1,"1",1,1,1,1]]})",
      R"({"A":[[1,true,1,1,1,1]]})",
      R"({"A":[[1,NaN,1,1,1,1]]})",
      R"({"A":[[1,01,1,1,1,1]]})",
      R"({"A":[[1,1.,1,1,1,1]]})",
      R"({"A":[[1,.5,1,1,1,1]]})",
      R"({"A":[[1,-,1,1,1,1]]})",
      R"({"A":[[1,1,1,1,1]]})",      // short array
      R"({"A":[[1,1,1,1,1,1,1]]})",  // long array
      R"({"A":{"candles":[],"trades":[[[1,1,"hold",0]]]}})",
      R"({"A":[[1,1,1,1,1,1]],})",
      R"({"A":[[1,1,1,1,1,1]]} x)",
      std::string("{\"A\":[]}\0", 9),
      "{\"A\n\":[]}",
      R"({"A":[[1,1,1,1,1,1]])",
      R"([])",
  };
  // Each text must make the scanner give up, leaving the answer or error to the general reader.
  for (const std::string& t : texts) EXPECT_FALSE(scan_documents(t)) << t;
}

TEST(DataScanner, CommandEnvelope) {
  struct Case {
    const char* id;
    const char* text;
    bool scanned;
  } cases[] = {
      {"build_batch", R"({"cmd":"build_batch","data":{}})", true},
      {"data first, ignored scalars", R"({"data":{},"x":[],"cmd":"build_batch"})", false},
      {"ignored scalar members", R"({"data":{},"n":-1.5e3,"t":true,"z":null,"s":"x",
                                     "cmd":"build_batch","format":7})",
       true},
      {"repeated cmd", R"({"cmd":"build_batch","data":{},"cmd":"build_batch"})", false},
      {"no data", R"({"cmd":"build_batch"})", false},
      {"another command", R"({"cmd":"build","data":{}})", false},
      {"cmd not a string", R"({"cmd":1,"data":{}})", false},
      {"no cmd", R"({"data":{}})", false},
      {"push_batch", R"({"cmd":"push_batch","symbol":"A","candles":[[1,1,1,1,1,1]]})", true},
      {"push_batch symbol not a string", R"({"cmd":"push_batch","symbol":1,"candles":[]})", false},
      {"push_batch without candles", R"({"cmd":"push_batch","symbol":"A"})", false},
  };
  // Scalar members outside cmd and data are skipped, but an array member makes the scanner
  // decline. A repeated cmd, a missing data member, another command, or a cmd that is not a string
  // also send the text to the general reader.
  for (const auto& c : cases) EXPECT_EQ(scan_data_command(c.text).has_value(), c.scanned) << c.id;
  auto fmt = scan_data_command(R"({"cmd":"build_batch","format":"csv","data":{"A":[]}})");
  ASSERT_TRUE(fmt);
  EXPECT_EQ(fmt->format, "csv");
  EXPECT_EQ(fmt->data.size(), 1u);
}

// Through the store: a command the scanner reads and the same command made unscannable by one
// ignored member give the same bytes, and so do pushes by either path.
TEST(DataScanner, StoreAnswersAlikeByEitherPath) {
  const std::string spec = R"({"universe":["A"],"features":[{"kind":"price","field":"close"},
      {"kind":"indicator","name":"BollingerBands","params":[3,2],"field":"upper"},
      {"kind":"microstructure","metric":"QuotedSpread","params":[]},
      {"kind":"microstructure","metric":"SignedVolume","params":[]}]})";
  auto store = FeatureStore::create(spec);
  ASSERT_TRUE(store) << store.error().display();
  std::string candles, books, trades;
  for (int i = 0; i < 40; ++i) {
    // Prices look like "104.39": 100 plus i mod 7, then i as the fraction digits.
    const std::string p = std::to_string(100 + i % 7) + "." + std::to_string(i % 100);
    const std::string sep = i ? "," : "";
    candles += sep + "[" + std::to_string(i) + "," + p + "," + p + "," + p + "," + p + ",1";
    // The volume is "1" followed by i, so step 5 has volume 15 and step 39 has 139.
    candles += std::to_string(i) + "]";
    books += sep + R"({"bids":[[99,1]],"asks":[[101,2.5]]})";
    trades += sep + R"([{"price":)" + p + R"(,"size":1,"side":"sell","timestamp":1}])";
  }
  const std::string doc =
      R"({"candles":[)" + candles + R"(],"books":[)" + books + R"(],"trades":[)" + trades + "]}";
  const std::string data = R"({"B":)" + doc + R"(,"A":)" + doc + "}";
  for (const char* format : {"json", "csv"}) {
    const std::string cmd =
        std::string(R"({"cmd":"build_batch","format":")") + format + R"(","data":)" + data;
    ASSERT_TRUE(scan_data_command(cmd + "}"));
    // The padding member is an object, which the scanner declines, so this copy goes through the
    // general reader.
    ASSERT_FALSE(scan_data_command(cmd + R"(,"pad":{}})"));
    auto fast = store->handle_command(cmd + "}");
    auto slow = store->handle_command(cmd + R"(,"pad":{}})");
    ASSERT_TRUE(fast) << fast.error().display();
    ASSERT_TRUE(slow) << slow.error().display();
    EXPECT_EQ(*fast, *slow);
  }

  auto pushed = FeatureStore::create(spec);
  ASSERT_TRUE(pushed);
  const std::string push = R"({"cmd":"push_batch","symbol":"B","candles":[)" + candles + "]";
  // The first store takes the push by the scanner and the second by the general reader, because of
  // the padding array.
  ASSERT_TRUE(store->handle_command(push + "}"));
  ASSERT_TRUE(pushed->handle_command(push + R"(,"pad":[]})"));
  // Candles only: the spec's feed members would need feeds that pushes do not carry here.
  const std::string build =
      R"({"cmd":"set_spec","spec":{"universe":["B"],"features":[{"kind":"price","field":"low"}]}})";
  ASSERT_TRUE(store->handle_command(build));
  ASSERT_TRUE(pushed->handle_command(build));
  auto a = store->handle_command(R"({"cmd":"build","format":"csv"})");
  auto b = pushed->handle_command(R"({"cmd":"build","format":"csv"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The last step is i = 39, where the price is 100 + 39 mod 7 = 104 and the fraction is 39, so
  // B's row at ts 39 shows a low of 104.39.
  EXPECT_NE(a->find("\nB,39,104.39\n"), std::string::npos) << *a;
}

}  // namespace
}  // namespace ostrel::store
