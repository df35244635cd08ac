// A scanner for the bulk data commands: one pass over the text, records filled as their values
// are read. It takes a strict subset of JSON and refuses the rest by returning nothing (the
// general reader then reads the text and reports whatever is wrong with it), so it never has to
// produce a message and never accepts a text the general reader would refuse.

#include "feature-store-core/data_scanner.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "fast_float/fast_float.h"
#include "feature-store-core/record_fields.h"

namespace ostrel::store {

namespace {

using std::string_view;

using fields::kCandle, fields::kLevel, fields::kBook, fields::kTrade, fields::kDeriv,
    fields::kMember, fields::kSection, fields::kSeries;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Scanner {
 public:
  explicit Scanner(string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // Skips whitespace, then takes c if it comes next.
  bool eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool at(char c) {
    ws();
    return p_ < end_ && *p_ == c;
  }
  bool at_end() {
    ws();
    return p_ == end_;
  }

  // A string of printable ASCII without escapes (anything else takes the general reader, which
  // checks and decodes escapes and UTF-8).
  bool string(string_view& out) {
    if (!eat('"')) return false;
    const char* s = p_;
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '\\' || c >= 0x80) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = string_view(s, static_cast<std::size_t>(p_ - s));
    ++p_;
    return true;
  }

  // A number literal checked against the grammar, with its digits read on the way: up to 19
  // of them into `m` (all of them when `digits` <= 19), `frac` of them after the point.
  // Exponents of more than three digits take the general reader (they are zeros, out of range or
  // refused there).
  struct Literal {
    const char* begin;
    const char* end;
    std::uint64_t m;
    int digits, frac;
    bool negative, exponent;
  };
  bool literal(Literal& n) {
    ws();
    const char* q = p_;
    n.begin = q;
    n.m = 0;
    n.digits = n.frac = 0;
    n.negative = n.exponent = false;
    const auto digit = [&] {
      if (n.digits < 19) n.m = n.m * 10 + static_cast<std::uint64_t>(*q - '0');
      ++n.digits;
      ++q;
    };
    if (q < end_ && *q == '-') {
      n.negative = true;
      ++q;
    }
    if (q == end_) return false;
    if (*q == '0') {
      digit();
    } else if (*q >= '1' && *q <= '9') {
      while (q < end_ && is_digit(*q)) digit();
    } else {
      return false;
    }
    if (q < end_ && *q == '.') {
      ++q;
      if (q == end_ || !is_digit(*q)) return false;
      const int before = n.digits;
      while (q < end_ && is_digit(*q)) digit();
      n.frac = n.digits - before;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      n.exponent = true;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      const char* d = q;
      while (q < end_ && is_digit(*q)) ++q;
      if (q == d || q - d > 3) return false;
    }
    n.end = p_ = q;
    return true;
  }

  // Any number as a double: the correctly rounded value of the literal, as the general reader
  // gives it (integers included: converting an exact integer rounds the same way). Long literals
  // and values beyond the double range take the general reader.
  bool f64(double& out) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    Literal n;
    if (!literal(n) || n.end - n.begin > 64) return false;
    if (!n.exponent && n.digits <= 15) {
      // Up to 15 digits the digits are an exact double and so is the power of ten: the one
      // division rounds correctly, to the same double as the general conversion.
      const double v = static_cast<double>(n.m) / kPow10[n.frac];
      out = n.negative ? -v : v;
      return true;
    }
    const auto r = fast_float::from_chars(n.begin, n.end, out);
    return r.ec == std::errc() && r.ptr == n.end && std::isfinite(out);
  }

  // An integer literal within the signed 64-bit range; "-0" is 0.
  bool i64(std::int64_t& out) {
    Literal n;
    if (!literal(n) || n.frac || n.exponent) return false;
    if (n.digits <= 18) {  // below 10^18, far inside the range
      const auto v = static_cast<std::int64_t>(n.m);
      out = n.negative ? -v : v;
      return true;
    }
    const auto r = std::from_chars(n.begin, n.end, out);
    return r.ec == std::errc() && r.ptr == n.end;
  }

  bool boolean(bool& out) {
    ws();
    if (take_word("true")) {
      out = true;
      return true;
    }
    if (take_word("false")) {
      out = false;
      return true;
    }
    return false;
  }
  bool null() {
    ws();
    return take_word("null");
  }

  // A scalar member value that the command ignores.
  bool skip_scalar() {
    ws();
    if (p_ == end_) return false;
    string_view text;
    bool b;
    if (*p_ == '"') return string(text);
    if (*p_ == 't' || *p_ == 'f') return boolean(b);
    if (*p_ == 'n') return null();
    Literal n;
    return literal(n);
  }

  // An array whose elements `elem` reads: `[` elem (`,` elem)* `]`, or `[]`.
  template <class F>
  bool list(F&& elem) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!elem()) return false;
    } while (eat(','));
    return eat(']');
  }

  // A record written as an array of exactly fields.size() values (`value(i)` reads value i),
  // or as an object holding each of the fields once and nothing else.
  template <class F>
  bool record(std::span<const string_view> fields, F&& value) {
    ws();
    if (p_ == end_) return false;
    if (*p_ == '[') {
      ++p_;
      for (std::size_t i = 0; i < fields.size(); ++i)
        if ((i && !eat(',')) || !value(i)) return false;
      return eat(']');
    }
    std::uint32_t seen = 0;
    return object(fields, value, seen) && seen == (1u << fields.size()) - 1;
  }

  // An object whose members `member(i)` reads (i: the member's place in `names`), each name at
  // most once; any other name ends the scan. `seen` gets a bit per member read.
  template <class F>
  bool object(std::span<const string_view> names, F&& member, std::uint32_t& seen) {
    seen = 0;
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      string_view key;
      if (!string(key) || !eat(':')) return false;
      std::size_t i = 0;
      while (i < names.size() && names[i] != key) ++i;
      if (i == names.size() || (seen >> i & 1u) || !member(i)) return false;
      seen |= 1u << i;
    } while (eat(','));
    return eat('}');
  }

 private:
  bool take_word(string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }

  const char* p_;
  const char* end_;
};

bool candle(Scanner& s, Candle& c) {
  return s.record(kCandle, [&](std::size_t i) {
    switch (i) {
      case 0:
        return s.i64(c.ts);
      case 1:
        return s.f64(c.open);
      case 2:
        return s.f64(c.high);
      case 3:
        return s.f64(c.low);
      case 4:
        return s.f64(c.close);
      default:
        return s.f64(c.volume);
    }
  });
}

bool candles(Scanner& s, CandleChunks& out) {
  return s.list([&] {
    Candle c;
    if (!candle(s, c)) return false;
    out.append(c);
    return true;
  });
}

bool level(Scanner& s, Level& l) {
  return s.record(kLevel, [&](std::size_t i) { return s.f64(i == 0 ? l.price : l.size); });
}

bool book(Scanner& s, OrderBook& b) {
  return s.record(kBook, [&](std::size_t i) {
    std::vector<Level>& side = i == 0 ? b.bids : b.asks;
    side.clear();  // an object may not repeat a member, but stay exact regardless
    return s.list([&] { return level(s, side.emplace_back()); });
  });
}

bool trade(Scanner& s, TradePrint& t) {
  return s.record(kTrade, [&](std::size_t i) {
    switch (i) {
      case 0:
        return s.f64(t.price);
      case 1:
        return s.f64(t.size);
      case 2: {
        string_view side;
        if (!s.string(side)) return false;
        if (side == "buy") {
          t.side = Side::Buy;
          return true;
        }
        if (side == "sell") {
          t.side = Side::Sell;
          return true;
        }
        return false;
      }
      default:
        return s.i64(t.timestamp);
    }
  });
}

bool deriv(Scanner& s, DerivativesTick& d) {
  double* fields[] = {&d.funding_rate,     &d.mark_price,       &d.index_price,
                      &d.futures_price,    &d.open_interest,    &d.long_size,
                      &d.short_size,       &d.taker_buy_volume, &d.taker_sell_volume,
                      &d.long_liquidation, &d.short_liquidation};
  return s.record(kDeriv,
                  [&](std::size_t i) { return i < 11 ? s.f64(*fields[i]) : s.i64(d.timestamp); });
}

bool member(Scanner& s, CrossSectionMember& m) {
  return s.record(kMember, [&](std::size_t i) {
    switch (i) {
      case 0:
        return s.f64(m.change);
      case 1:
        return s.f64(m.volume);
      case 2:
        return s.boolean(m.new_high);
      default:
        return s.boolean(m.new_low);
    }
  });
}

bool section(Scanner& s, CrossSection& c) {
  return s.record(kSection, [&](std::size_t i) {
    if (i == 1) return s.i64(c.timestamp);
    c.members.clear();
    return s.list([&] { return member(s, c.members.emplace_back()); });
  });
}

// An optional feed list: null leaves it absent.
template <class T, class F>
bool feed(Scanner& s, std::optional<std::vector<T>>& out, F&& elem) {
  if (s.null()) return true;
  out.emplace();
  return s.list([&] { return elem(s, out->emplace_back()); });
}

bool series(Scanner& s, SymbolSeries& out) {
  std::uint32_t seen = 0;
  const bool ok = s.object(
      kSeries,
      [&](std::size_t i) {
        switch (i) {
          case 0:
            return candles(s, out.columns);
          case 1:
            return feed(s, out.reference, candle);
          case 2:
            return feed(s, out.derivs, deriv);
          case 3:
            return feed(s, out.books, book);
          case 4:
            return feed(s, out.trades, [](Scanner& sc, std::vector<TradePrint>& list) {
              return sc.list([&] { return trade(sc, list.emplace_back()); });
            });
          default:
            return feed(s, out.sections, section);
        }
      },
      seen);
  return ok && (seen & 1u);  // candles are required
}

// A map from symbol to a bare candle array or a series document; a repeated symbol takes the
// general reader (the last document wins there).
bool documents(Scanner& s, Universe& u) {
  if (!s.eat('{')) return false;
  if (s.eat('}')) return true;
  std::unordered_set<string_view> seen;
  do {
    string_view symbol;
    if (!s.string(symbol) || !s.eat(':') || !seen.insert(symbol).second) return false;
    SymbolSeries doc;
    if (s.at('[')) {
      if (!candles(s, doc.columns)) return false;
    } else if (!series(s, doc)) {
      return false;
    }
    u.insert(std::string(symbol), std::move(doc));
  } while (s.eat(','));
  return s.eat('}');
}

}  // namespace

std::optional<ScannedCommand> scan_data_command(std::string_view text) {
  static constexpr string_view kMembers[] = {"cmd", "data", "format", "symbol", "candles"};
  Scanner s(text);
  if (!s.eat('{')) return std::nullopt;
  ScannedCommand out;
  std::uint32_t seen = 0;
  bool has_cmd = false, symbol_is_string = false;
  if (!s.eat('}')) {
    do {
      string_view key;
      if (!s.string(key) || !s.eat(':')) return std::nullopt;
      std::size_t i = 0;
      while (i < std::size(kMembers) && kMembers[i] != key) ++i;
      if (i == std::size(kMembers)) {
        if (!s.skip_scalar()) return std::nullopt;  // an ignored member
        continue;
      }
      if (seen >> i & 1u) return std::nullopt;  // repeated: the general reader takes the last
      seen |= 1u << i;
      string_view v;
      switch (i) {
        case 0:  // cmd: only the two bulk commands are read here
          if (!s.string(v)) return std::nullopt;
          if (v == "build_batch") {
            out.kind = ScannedCommand::Kind::BuildBatch;
          } else if (v == "push_batch") {
            out.kind = ScannedCommand::Kind::PushBatch;
          } else {
            return std::nullopt;
          }
          has_cmd = true;
          break;
        case 1:
          if (!documents(s, out.data)) return std::nullopt;
          break;
        case 2:  // format: a string selects; any other scalar leaves the spec's format
          if (s.at('"')) {
            if (!s.string(v)) return std::nullopt;
            out.format = std::string(v);
          } else if (!s.skip_scalar()) {
            return std::nullopt;
          }
          break;
        case 3:
          if (s.at('"')) {
            if (!s.string(v)) return std::nullopt;
            out.symbol = std::string(v);
            symbol_is_string = true;
          } else if (!s.skip_scalar()) {
            return std::nullopt;
          }
          break;
        default:
          if (!candles(s, out.candles)) return std::nullopt;
      }
    } while (s.eat(','));
    if (!s.eat('}')) return std::nullopt;
  }
  if (!s.at_end() || !has_cmd) return std::nullopt;
  // What the command needs must be there; its absence is the general reader's message.
  if (out.kind == ScannedCommand::Kind::BuildBatch && !(seen & 2u)) return std::nullopt;
  if (out.kind == ScannedCommand::Kind::PushBatch && !(symbol_is_string && (seen & 16u)))
    return std::nullopt;
  return out;
}

std::optional<Universe> scan_documents(std::string_view text) {
  Scanner s(text);
  Universe u;
  if (!documents(s, u) || !s.at_end()) return std::nullopt;
  return u;
}

}  // namespace ostrel::store
