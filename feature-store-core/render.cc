#include "feature-store-core/render.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel-core/number_text.h"

namespace ostrel::store {

namespace {

// The longest cell text: a sign and the 309 digits of a value near the largest double.
constexpr std::size_t kMaxNumberText = 320;

// The output text, written through a raw cursor: a writer asks for room for a bounded piece and
// fills it without a check per character. The capacity is reserved once (sized from a sample of
// the table), but the string's length only ever runs a small chunk ahead of the text: extending a
// string zeroes what it adds, and zeroing the whole text up front would write every byte twice
// through main memory instead of once while it is still in cache.
class TextOut {
 public:
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void done(char* end) { len_ = static_cast<std::size_t>(end - buf_.data()); }
  void put(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    done(p + s.size());
  }
  void put(char c) {
    char* p = room(1);
    *p = c;
    done(p + 1);
  }
  void reserve(std::size_t n) { buf_.reserve(n); }
  std::size_t size() const { return len_; }
  std::string take() && {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 16;
  void grow(std::size_t n) {
    const std::size_t want = len_ + std::max(n, kChunk);
    // Doubling keeps the copies of a text that outgrows its estimate amortised.
    if (want > buf_.capacity()) buf_.reserve(std::max(want, 2 * buf_.capacity()));
    buf_.resize(want);
  }
  std::string buf_;
  std::size_t len_ = 0;
};

char* put_chars(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* put_integer(char* p, std::int64_t v) { return std::to_chars(p, p + 24, v).ptr; }

constexpr std::uint64_t kZeroDigits = 0x3030303030303030u;  // "00000000"

// The eight decimal digits of v < 10^8 (leading zeros included) as ASCII in one word, the first
// digit in its lowest byte: v is split into two halves of four digits, each of those into two
// of two, then into single digits, every lane at once (the multiply-shifts are exact divisions
// by 10000, 100 and 10 over these ranges, and no lane carries into the next).
std::uint64_t eight_digits(std::uint32_t v) {
  const std::uint64_t x = v;
  const std::uint64_t hi4 = (x * 109951163u) >> 40;
  std::uint64_t y = hi4 | ((x - hi4 * 10000u) << 32);
  const std::uint64_t hi2 = ((y * 10486u) >> 20) & 0x0000007F0000007Fu;
  y = hi2 | ((y - hi2 * 100u) << 16);
  const std::uint64_t hi1 = ((y * 103u) >> 10) & 0x000F000F000F000Fu;
  y = hi1 | ((y - hi1 * 10u) << 8);
  return y | kZeroDigits;
}

// Stores the eight bytes of a word made by eight_digits, lowest byte first.
void put_word(char* p, std::uint64_t w) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &w, 8);
  } else {
    for (int b = 0; b < 8; ++b) p[b] = static_cast<char>(w >> (8 * b));
  }
}

// r = k * 1e-8 for an integer k = ±u with u < 10^15. When r is also the double nearest to the
// decimal k / 10^8 and |r| < 1e7, the spacing of doubles near r is below 1e-8, so no other
// decimal of at most 8 fractional digits reads back as r and every shorter text would have fewer
// of them: that decimal, without trailing zeros, is the shortest round-trip text. This covers
// most cells without the general conversion. The fraction is written as eight digits at once and
// its trailing zeros are then dropped by counting zero bytes, without a branch per digit.
char* put_eighths(char* p, double r, std::uint64_t u) {
  if (u == 0) return put_chars(p, std::signbit(r) ? "-0" : "0");
  if (r < 0) *p++ = '-';
  p = std::to_chars(p, p + 24, u / 100000000u).ptr;
  const auto frac = static_cast<std::uint32_t>(u % 100000000u);
  if (frac == 0) return p;
  *p = '.';
  const std::uint64_t f = eight_digits(frac);
  put_word(p + 1, f);
  // frac > 0, so at least one of its digits is not a zero.
  return p + 9 - std::countl_zero(f ^ kZeroDigits) / 8;
}

// The general shortest positional text, for values at and above 1e15 (rare).
char* put_positional(char* p, double x) {
  std::string s;
  append_shortest_positional(s, x);
  return put_chars(p, s);
}

// How a cell is written, decided from its value alone. A row's cells are all decided before any
// of its text is written: the divisions of one cell then overlap with those of the next instead
// of each waiting for the text before it to be placed.
struct CellText {
  enum class Form : std::uint8_t { Missing, Eighths, Fixed, Positional };
  Form form = Form::Missing;
  double r = 0;         // the rounded value (the value itself for Positional)
  std::uint64_t u = 0;  // |r| in units of 1e-8, for Eighths
};

CellText plan_cell(double x) {
  if (!std::isfinite(x)) return {};
  const double q = x / 1e-8;
  // Beyond about 1.8e300 the quotient overflows; such a value is already a whole multiple of
  // 1e-8 many times over, so it is written as it stands instead of as "inf".
  if (!std::isfinite(q)) return {CellText::Form::Positional, x, 0};
  double k = q;  // from 2^52 on every double is a whole number
  std::uint64_t u = 0;
  if (std::fabs(q) < 4503599627370496.0) {
    // Rounding half away from zero, exactly as std::round (q - trunc(q) is exact here), and
    // the whole part kept as an integer for the digits.
    const auto i = static_cast<std::int64_t>(q);
    const double f = q - static_cast<double>(i);
    const std::int64_t n = i + (f >= 0.5) - (f <= -0.5);
    k = std::copysign(static_cast<double>(n), q);  // -0.3 rounds to -0
    u = static_cast<std::uint64_t>(n < 0 ? -n : n);
  }
  const double r = k * 1e-8;
  if (std::fabs(r) < 1e7 && k / 1e8 == r) return {CellText::Form::Eighths, r, u};
  // Below 1e15 the fixed form of to_chars without a precision is the shortest round-trip text;
  // above it that form prints the exact binary value's digits, which are not shortest.
  return {std::fabs(r) < 1e15 ? CellText::Form::Fixed : CellText::Form::Positional, r, 0};
}

// Writes a present cell's text at p (room for kMaxNumberText bytes); returns the end.
char* put_cell(char* p, const CellText& c) {
  switch (c.form) {
    case CellText::Form::Eighths:
      return put_eighths(p, c.r, c.u);
    case CellText::Form::Fixed: {
      auto res = std::to_chars(p, p + kMaxNumberText, c.r, std::chars_format::fixed);
      if (res.ec == std::errc()) return res.ptr;
      return put_positional(p, c.r);
    }
    case CellText::Form::Positional:
    case CellText::Form::Missing:
      break;
  }
  return put_positional(p, c.r);
}

// Decides the cells of one row into `plans` (one per cell).
void plan_row(const double* row, std::size_t width, std::vector<CellText>& plans) {
  plans.resize(width);
  for (std::size_t c = 0; c < width; ++c) plans[c] = plan_cell(row[c]);
}

// At most 6 bytes per input byte ("\u00xx") and the two quotes.
std::size_t json_string_room(std::string_view s) { return 6 * s.size() + 2; }

char* put_json_string(char* p, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  *p++ = '"';
  std::size_t run = 0;  // start of the pending run of bytes copied unchanged
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    p = put_chars(p, s.substr(run, i - run));
    run = i + 1;
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case 0x08:
        *p++ = 'b';
        break;
      case 0x09:
        *p++ = 't';
        break;
      case 0x0A:
        *p++ = 'n';
        break;
      case 0x0C:
        *p++ = 'f';
        break;
      case 0x0D:
        *p++ = 'r';
        break;
      default:
        p = put_chars(p, "u00");
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
    }
  }
  p = put_chars(p, s.substr(run));
  *p++ = '"';
  return p;
}

// A CSV field (a symbol or a column name): quoted exactly when it holds a comma, a double quote,
// a carriage return or a line feed, with inner quotes doubled, so that standard readers see one
// field; anything else is written unchanged.
void put_csv_field(TextOut& out, std::string_view s) {
  char* p = out.room(2 * s.size() + 2);
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.done(put_chars(p, s));
    return;
  }
  *p++ = '"';
  for (const char c : s) {
    if (c == '"') *p++ = '"';
    *p++ = c;
  }
  *p++ = '"';
  out.done(p);
}

void put_json_string(TextOut& out, std::string_view s) {
  out.done(put_json_string(out.room(json_string_room(s)), s));
}

// Sizes the text once from rows sampled across the table (the first rows are often warm-up rows
// full of short nulls), so that it rarely has to grow: growing a large text briefly holds both
// the old and the new copy.
template <class RenderRow>
void size_for(TextOut& out, std::size_t rows, RenderRow render_row) {
  constexpr std::size_t kSample = 64;
  if (rows <= kSample) return;
  TextOut probe;
  for (std::size_t k = 0; k < kSample; ++k) render_row(probe, k * (rows / kSample));
  const std::size_t per_row = probe.size() / kSample;
  out.reserve(per_row * rows + per_row * rows / 16 + 4096);
}

}  // namespace

void append_number(std::string& out, double x) {
  if (!std::isfinite(x)) return;
  char buf[kMaxNumberText];
  out.append(buf, put_cell(buf, plan_cell(x)));
}

void append_json_string(std::string& out, std::string_view s) {
  std::string buf(json_string_room(s), '\0');
  out.append(buf.data(), put_json_string(buf.data(), s));
}

std::string render_json(const FeatureTable& t) {
  const std::size_t width = t.columns.size();
  auto index_entry = [&t](TextOut& out, std::size_t r) {
    const std::string& sym = t.symbol_of(r);
    char* p = out.room(json_string_room(sym) + 40);
    p = put_chars(p, "{\"symbol\":");
    p = put_json_string(p, sym);
    p = put_chars(p, ",\"ts\":");
    p = put_integer(p, t.index[r].ts);
    *p++ = '}';
    out.done(p);
  };
  // Room for a whole row is asked for once, so the cells are written through a plain pointer.
  std::vector<CellText> plans;
  auto data_row = [&t, &plans, width](TextOut& out, std::size_t r) {
    plan_row(t.cells.data() + r * width, width, plans);
    char* p = out.room(width * (kMaxNumberText + 1) + 2);
    *p++ = '[';
    for (std::size_t c = 0; c < width; ++c) {
      if (c) *p++ = ',';
      const CellText& cell = plans[c];
      p = cell.form != CellText::Form::Missing ? put_cell(p, cell) : put_chars(p, "null");
    }
    *p++ = ']';
    out.done(p);
  };
  TextOut out;
  size_for(out, t.rows, [&](TextOut& o, std::size_t r) {
    index_entry(o, r);
    data_row(o, r);
    o.put(",,");
  });
  out.put("{\"columns\":[");
  for (std::size_t c = 0; c < width; ++c) {
    if (c) out.put(',');
    put_json_string(out, t.columns[c]);
  }
  out.put("],\"index\":[");
  for (std::size_t r = 0; r < t.rows; ++r) {
    if (r) out.put(',');
    index_entry(out, r);
  }
  out.put("],\"data\":[");
  for (std::size_t r = 0; r < t.rows; ++r) {
    if (r) out.put(',');
    data_row(out, r);
  }
  out.put("],\"rows\":");
  char* p = out.room(24);
  out.done(std::to_chars(p, p + 24, t.rows).ptr);
  out.put('}');
  return std::move(out).take();
}

std::string render_csv(const FeatureTable& t) {
  const std::size_t width = t.columns.size();
  // Symbols repeat on every row of their block: each is written (quoted if need be) once.
  std::vector<std::string> symbols(t.symbols.size());
  for (std::size_t s = 0; s < t.symbols.size(); ++s) {
    TextOut f;
    put_csv_field(f, t.symbols[s]);
    symbols[s] = std::move(f).take();
  }
  std::vector<CellText> plans;
  auto line = [&t, &symbols, &plans, width](TextOut& out, std::size_t r) {
    plan_row(t.cells.data() + r * width, width, plans);
    const std::string& sym = symbols[t.index[r].symbol];
    // Room for the whole line at once, as for a JSON row.
    char* p = out.room(sym.size() + 26 + width * (kMaxNumberText + 1) + 1);
    p = put_chars(p, sym);
    *p++ = ',';
    p = put_integer(p, t.index[r].ts);
    for (std::size_t c = 0; c < width; ++c) {
      *p++ = ',';
      if (plans[c].form != CellText::Form::Missing) p = put_cell(p, plans[c]);
    }
    *p++ = '\n';
    out.done(p);
  };
  TextOut out;
  size_for(out, t.rows, line);
  out.put("symbol,ts");
  for (const auto& c : t.columns) {
    out.put(',');
    put_csv_field(out, c);
  }
  out.put('\n');
  for (std::size_t r = 0; r < t.rows; ++r) line(out, r);
  return std::move(out).take();
}

}  // namespace ostrel::store
