/*
 * Decodes values from the general JSON reader into market-data records: candles, order books,
 * trades, derivatives ticks, cross sections, per-step feeds, series documents and whole batches.
 * Each record decoder opens a RecordReader over the value with a type name and the shared field
 * list, reads fields by position, and hands the result to `done`, which returns the value only if
 * the reader's finish() reports no error. Candles first try a direct flat-number path and fall
 * back to the reader, which owns the messages. decode_batch turns a symbol map into a Universe,
 * decoding only the last document of a repeated symbol.
 */
#include "feature-store-core/feeds.h"

#include <string_view>
#include <unordered_map>

#include "feature-store-core/record_fields.h"

namespace ostrel::store {

namespace {

using std::string_view;

using fields::kCandle, fields::kLevel, fields::kBook, fields::kTrade, fields::kDeriv,
    fields::kMember, fields::kSection, fields::kSeries;
using fields::kSides, fields::kStepFeeds;

// Field reads return plain values as they go; the reader's accumulated error is checked only here,
// so a record built from a bad field is discarded in favour of that error.
template <class T>
Result<T, JsonError> done(const RecordReader& r, T value) {
  if (auto e = r.finish()) return std::move(*e);
  return value;
}

// Candles dominate every document, so the two usual spellings, [ts, o, h, l, c, v] and an
// object with exactly the six members in order, are read directly; anything else (and every
// error) goes through the general record reader, which owns the messages.
bool fast_candle(JsonValue v, Candle& c) {
  // Position 0 (ts) goes straight into c.ts; the five doubles arrive in x in field order and are
  // copied to open, high, low, close and volume. On false, decode_candle reads the value again
  // through the record reader.
  double x[5];
  if (!v.flat_numbers(kCandle, c.ts, x)) return false;
  c.open = x[0];
  c.high = x[1];
  c.low = x[2];
  c.close = x[3];
  c.volume = x[4];
  return true;
}

Result<Level, JsonError> decode_level(JsonValue v) {
  // Position 0 of kLevel is the price and position 1 the size.
  RecordReader r(v, "struct Level", kLevel);
  Level l;
  l.price = r.f64(0);
  l.size = r.f64(1);
  return done(r, l);
}

Result<OrderBook, JsonError> decode_book(JsonValue v) {
  RecordReader r(v, "struct OrderBook", kBook);
  OrderBook b;
  b.bids = r.list(0, decode_level);
  b.asks = r.list(1, decode_level);
  return done(r, std::move(b));
}

// decode_enum yields a position in kSides: 0 maps to Buy and any other accepted position to Sell.
Result<Side, JsonError> decode_side(JsonValue v) {
  auto i = decode_enum(v, "Side", kSides);
  if (!i) return std::move(i.error());
  return *i == 0 ? Side::Buy : Side::Sell;
}

Result<TradePrint, JsonError> decode_trade(JsonValue v) {
  RecordReader r(v, "struct TradePrint", kTrade);
  TradePrint t;
  t.price = r.f64(0);
  t.size = r.f64(1);
  t.side = r.record(2, decode_side);
  t.timestamp = r.i64(3);
  return done(r, t);
}

// Wrapping decode_list in a named function lets the nested trade list be passed to opt_record and
// opt_list like any single-record decoder.
Result<std::vector<TradePrint>, JsonError> decode_trade_list(JsonValue v) {
  return decode_list(v, decode_trade);
}

Result<DerivativesTick, JsonError> decode_deriv(JsonValue v) {
  RecordReader r(v, "struct DerivativesTick", kDeriv);
  DerivativesTick d;
  // Pointers in kDeriv order, so positions 0 to 10 are read as doubles and position 11 as the
  // integer timestamp; the scanner's deriv uses the same table.
  double* fields[] = {&d.funding_rate,     &d.mark_price,       &d.index_price,
                      &d.futures_price,    &d.open_interest,    &d.long_size,
                      &d.short_size,       &d.taker_buy_volume, &d.taker_sell_volume,
                      &d.long_liquidation, &d.short_liquidation};
  for (std::size_t i = 0; i < 11; ++i) *fields[i] = r.f64(i);
  d.timestamp = r.i64(11);
  return done(r, d);
}

Result<CrossSectionMember, JsonError> decode_member(JsonValue v) {
  RecordReader r(v, "struct CrossSectionMember", kMember);
  CrossSectionMember m;
  m.change = r.f64(0);
  m.volume = r.f64(1);
  m.new_high = r.boolean(2);
  m.new_low = r.boolean(3);
  return done(r, m);
}

Result<CrossSection, JsonError> decode_section(JsonValue v) {
  RecordReader r(v, "struct CrossSection", kSection);
  CrossSection s;
  s.members = r.list(0, decode_member);
  s.timestamp = r.i64(1);
  return done(r, std::move(s));
}

Result<SymbolSeries, JsonError> decode_series(JsonValue v) {
  RecordReader r(v, "struct SeriesDoc", kSeries, 1);
  SymbolSeries s;
  // Only the candle columns are read with record; the other five members use the opt_ readers and
  // stay empty when absent.
  s.columns = r.record(0, decode_candle_columns);
  s.reference = r.opt_record(1, decode_candles);
  s.derivs = r.opt_list(2, decode_deriv);
  s.books = r.opt_list(3, decode_book);
  s.trades = r.opt_list(4, decode_trade_list);
  s.sections = r.opt_list(5, decode_section);
  return done(r, std::move(s));
}

// Either a bare candle array (tried first) or a series document.
Result<SymbolSeries, JsonError> decode_symbol_input(JsonValue v) {
  // An array is tried as candle columns first; if that fails it still goes to decode_series, and
  // when both fail the specific errors are dropped for one naming SymbolInputDoc.
  if (v.is_array()) {
    if (auto c = decode_candle_columns(v)) {
      SymbolSeries s;
      s.columns = std::move(*c);
      return s;
    }
  }
  if (auto s = decode_series(v)) return s;
  return no_variant_matched("SymbolInputDoc", v);
}

}  // namespace

Result<Candle, JsonError> decode_candle(JsonValue v) {
  Candle c;
  if (fast_candle(v, c)) return c;
  RecordReader r(v, "struct CandleInput", kCandle);
  c.ts = r.i64(0);
  c.open = r.f64(1);
  c.high = r.f64(2);
  c.low = r.f64(3);
  c.close = r.f64(4);
  c.volume = r.f64(5);
  return done(r, c);
}

Result<std::vector<Candle>, JsonError> decode_candles(JsonValue v) {
  return decode_list(v, decode_candle);
}

Result<CandleChunks, JsonError> decode_candle_columns(JsonValue v) {
  // Storage is reserved for every element up front; the first candle that fails returns its error
  // and the chunks read so far are discarded.
  if (!v.is_array()) return v.invalid_type("a sequence");
  CandleChunks out;
  out.reserve_more(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto c = decode_candle(v.index(i));
    if (!c) return std::move(c.error());
    out.push_back(*c);
  }
  return out;
}

Result<StepFeeds, JsonError> decode_step_feeds(JsonValue v) {
  RecordReader r(v, "struct StepFeeds", kStepFeeds, 0);
  StepFeeds f;
  // Every member of the step feeds is read with an opt_ reader, so any of the five may be absent.
  f.reference = r.opt_f64(0);
  f.deriv = r.opt_record(1, decode_deriv);
  f.orderbook = r.opt_record(2, decode_book);
  f.trades = r.opt_record(3, decode_trade_list);
  f.cross_section = r.opt_record(4, decode_section);
  return done(r, std::move(f));
}

Result<Universe, JsonError> decode_batch(JsonValue v) {
  if (!v.is_object()) return v.invalid_type("a map");
  // A repeated symbol: the last document replaces the earlier ones, which are never read. Found
  // with one hash pass, since a batch may hold very many symbols.
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(v.size());
  // Each assignment overwrites, so a key ends mapped to its highest position. Keys "A", "B", "A"
  // at 0, 1, 2 give A→2 and B→1.
  for (std::size_t i = 0; i < v.size(); ++i) last[v.key(i)] = i;
  Universe u;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Earlier copies of a repeated symbol are skipped undecoded, so an error inside them never
    // surfaces; in the example the loop decodes B at 1, then A at 2.
    if (last[v.key(i)] != i) continue;
    auto s = decode_symbol_input(v.member(i));
    if (!s) return std::move(s.error());
    u.insert(std::string(v.key(i)), std::move(*s));
  }
  return u;
}

}  // namespace ostrel::store
