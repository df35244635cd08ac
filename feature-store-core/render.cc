#include "feature-store-core/render.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "ostrel-core/number_text.h"
#include "ostrel-core/numeric/lanes.h"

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
    populate(want);
    buf_.resize(want);
  }
  // A large text is written into fresh memory, and taking a fault for each 4 KB page of it cost
  // a fifth of the rendering. The pages just ahead of the text are instead mapped in one call
  // per quarter megabyte (a request the kernel may decline; the pages' contents are unchanged),
  // close enough ahead that they are still in cache when the text reaches them.
  void populate(std::size_t want) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    constexpr std::size_t kAhead = std::size_t{1} << 18;
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(buf_.data());
    if (base != mapped_base_) {  // a new buffer: only what the copy wrote is mapped
      mapped_base_ = base;
      mapped_ = buf_.size();
    }
    if (want <= mapped_ || page == 0 || (page & (page - 1)) != 0) return;
    const std::uintptr_t from = (base + mapped_ + page - 1) & ~(page - 1);
    const std::uintptr_t to = (base + std::min(buf_.capacity(), want + kAhead)) & ~(page - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    mapped_ = std::max(mapped_, std::min(buf_.capacity(), want + kAhead));
#else
    (void)want;
#endif
  }
  std::string buf_;
  std::size_t len_ = 0;
  std::uintptr_t mapped_base_ = 0;
  std::size_t mapped_ = 0;  // the buffer's bytes known to be mapped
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

// Writes the last n (1 to 8) of the eight digits of v < 10^n at p, and up to 8 - n bytes after
// them that the caller overwrites. The digits go straight to their place: assembled in a buffer
// and copied from an offset, they were read back across two stores that the processor cannot
// forward, which stalled every such cell.
void put_leading_digits(char* p, std::uint32_t v, int n) {
  put_word(p, eight_digits(v) >> (8 * (8 - n)));  // the leading zeros are the lowest bytes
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

__extension__ using u128 = unsigned __int128;

// 10^0 .. 10^19, the powers that fit a 64-bit word.
constexpr std::array<std::uint64_t, 20> kPow10 = [] {
  std::array<std::uint64_t, 20> t{};
  t[0] = 1;
  for (std::size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// Where the check of put_eighths fails, r is within two units of its last place of k / 10^8 but
// is not that decimal's nearest double, and its shortest text is found directly. With
// r = m * 2^e (m of 53 bits), the decimals that read back as r are those inside r -+ 2^(e-1):
// D / 10^p lies there exactly when |D * 2^(1-e) - 2m * 10^p| < 10^p, all of it exact in 128-bit
// integers. (Whether a bound itself reads back as r does not matter: with e <= -29 a bound has
// at least 30 binary, so 30 decimal, fractional digits, and the candidates at most 19.) With
// 10^-p below 2^e the interval always holds a candidate; a shorter decimal that lies there is
// also a candidate one digit longer (a zero appended), so the fewest digits are found by stepping
// p down from there until it fails, and of the candidates with that count the nearest to r is
// the text, as the general conversion chooses. Any decimal of at most eight fractional digits is
// at least 1e-8 minus two units from r, outside the interval below 1e7, so the search stops at
// nine. Returns nullptr (the general conversion then writes the cell) for a power of two, whose
// lower neighbour is nearer than its upper one, for a value too small for these words, and for
// an exact tie between two candidates.
char* put_near_eighths(char* p, double r, std::uint64_t u) {
  const auto bits = std::bit_cast<std::uint64_t>(r);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int e = biased - 1075;
  if (biased == 0 || m == std::uint64_t{1} << 52 || e > -29 || e < -63) return nullptr;
  // The fewest digits whose step 10^-p is below 2^e: floor(-e * log10(2)) + 1.
  const int first = ((-e * 78913) >> 18) + 1;
  if (first > 19) return nullptr;
  const int shift = 1 - e;  // 30 .. 64
  const u128 unit = u128{1} << shift;
  const u128 half = unit >> 1;
  // The nearest D to r * 10^p; 1 if it reads back as r, 0 if not, -1 on a tie.
  auto nearest = [&](int digits, std::uint64_t& d) -> int {
    const std::uint64_t t = kPow10[static_cast<std::size_t>(digits)];
    const u128 x = u128{2 * m} * t;
    const u128 rem = x & (unit - 1);
    if (rem == half) return -1;
    d = static_cast<std::uint64_t>(x >> shift) + (rem > half);
    const u128 dist = rem > half ? unit - rem : rem;
    return dist < t;
  };
  std::uint64_t d = 0;
  int digits = first;
  if (nearest(digits, d) != 1) return nullptr;
  for (std::uint64_t shorter = 0; digits > 9;) {
    const int got = nearest(digits - 1, shorter);
    if (got < 0) return nullptr;
    if (got == 0) break;
    --digits;
    d = shorter;
  }
  // The whole part is that of k / 10^8, or one less where r lies just below a whole number.
  const std::uint64_t scale = kPow10[static_cast<std::size_t>(digits)];
  std::uint64_t whole = u / 100000000u;
  if (d < whole * scale) --whole;
  const std::uint64_t frac = d - whole * scale;  // below 10^19
  if (r < 0) *p++ = '-';
  p = std::to_chars(p, p + 24, whole).ptr;
  *p++ = '.';
  // The fraction's digits (with its leading zeros) in groups of eight from the last; its last
  // digit is not a zero (else one digit fewer would also have read back as r).
  const std::uint64_t high = frac / 100000000u;
  const auto low = static_cast<std::uint32_t>(frac % 100000000u);
  if (digits <= 16) {
    put_leading_digits(p, static_cast<std::uint32_t>(high), digits - 8);
  } else {
    put_leading_digits(p, static_cast<std::uint32_t>(high / 100000000u), digits - 16);
    put_word(p + digits - 16, eight_digits(static_cast<std::uint32_t>(high % 100000000u)));
  }
  put_word(p + digits - 8, eight_digits(low));
  return p + digits;
}

// The general shortest positional text, for values at and above 1e15 (rare).
char* put_positional(char* p, double x) {
  std::string s;
  append_shortest_positional(s, x);
  return put_chars(p, s);
}

// How a cell is written, decided from its value alone. A row's cells are all decided before any
// of its text is written, two at a time in vector registers and without a branch on the values
// (which form a cell takes is otherwise a branch mispredicted about once a row): the divisions of
// the cells overlap instead of each waiting for the text before it to be placed.
enum class Form : std::uint64_t { Missing, Eighths, NearEighths, Fixed, Positional };
static_assert(static_cast<int>(Form::NearEighths) - 1 == static_cast<int>(Form::Eighths));

// Two lanes of doubles and of their bits; the compiler maps them onto the target's vector
// registers, or onto scalar code where it has none.
using V2d = numeric::Lanes2;
using V2u = std::uint64_t __attribute__((vector_size(16)));

V2u bits(V2d v) { return std::bit_cast<V2u>(v); }
template <class Mask>
V2u mask(Mask m) {  // a lane comparison's all-ones or zero per lane
  return std::bit_cast<V2u>(m);
}
V2u select(V2u m, V2u a, V2u b) { return (a & m) | (b & ~m); }

// The decided cells of one row: the rounded value (the value itself for Positional) and |r| in
// units of 1e-8 (for Eighths and NearEighths), lane by lane.
struct RowPlan {
  std::vector<V2d> r;
  std::vector<V2u> u, form;
  double value(std::size_t c) const { return r[c / 2][c % 2]; }
  std::uint64_t units(std::size_t c) const { return u[c / 2][c % 2]; }
  Form form_of(std::size_t c) const { return static_cast<Form>(form[c / 2][c % 2]); }
};

// Decides two cells. The rounding half away from zero is exactly that of std::round: below 2^52,
// adding and removing 2^52 rounds |q| to the nearest whole number with ties to even (both steps
// exact but for that rounding), and a tie that went down is taken up; from 2^52 on |q| is whole
// already. The low bits of |q| + 2^52 are the rounded |q| as an integer, for the digits.
void plan_pair(V2d x, V2d& r_out, V2u& u_out, V2u& form_out) {
  constexpr double kTwo52 = 4503599627370496.0;
  constexpr double kMax = std::numeric_limits<double>::max();
  const V2u sign = bits(V2d{-0.0, -0.0});
  const auto lanes = [](Form f) {
    return V2u{static_cast<std::uint64_t>(f), static_cast<std::uint64_t>(f)};
  };
  const V2d q = x / 1e-8;
  const V2d aq = std::bit_cast<V2d>(bits(q) & ~sign);
  const V2u fraction = mask(aq < kTwo52);  // false from 2^52 on and for NaN and infinities
  const V2d a = std::bit_cast<V2d>(bits(aq) & fraction);
  const V2d biased = a + kTwo52;
  const V2d t = biased - kTwo52;
  const V2u up = mask(a - t == 0.5);
  const V2d rounded = t + std::bit_cast<V2d>(up & bits(V2d{1.0, 1.0}));
  const V2d k = std::bit_cast<V2d>(select(fraction, bits(rounded), bits(aq)) | (bits(q) & sign));
  const V2d r = k * 1e-8;
  const V2d ar = std::bit_cast<V2d>(bits(r) & ~sign);
  u_out = bits(biased) - std::bit_cast<std::uint64_t>(kTwo52) - up;  // up is all ones: +1
  // Below 1e7 the cell is Eighths when r is the double nearest k / 10^8, else NearEighths (the
  // comparison's mask is -1 or 0). Below 1e15 the fixed form of to_chars without a precision is the
  // shortest round-trip text; above it that form prints the exact binary value's digits, which
  // are not shortest. Beyond about 1.8e300 the quotient overflows; such a value is already a
  // whole multiple of 1e-8 many times over, so it is written as it stands instead of as "inf".
  const V2u finite_q = mask(aq <= kMax);
  V2u form = select(mask(ar < 1e15), lanes(Form::Fixed), lanes(Form::Positional));
  form = select(mask(ar < 1e7), lanes(Form::NearEighths) + mask(k / 1e8 == r), form);
  form = select(finite_q, form, lanes(Form::Positional));
  const V2d ax = std::bit_cast<V2d>(bits(x) & ~sign);
  form_out = select(mask(ax <= kMax), form, lanes(Form::Missing));
  r_out = std::bit_cast<V2d>(select(finite_q, bits(r), bits(x)));
}

void plan_row(const double* row, std::size_t width, RowPlan& plan) {
  const std::size_t pairs = (width + 1) / 2;
  plan.r.resize(pairs);
  plan.u.resize(pairs);
  plan.form.resize(pairs);
  for (std::size_t i = 0; i + 1 < width; i += 2)
    plan_pair(V2d{row[i], row[i + 1]}, plan.r[i / 2], plan.u[i / 2], plan.form[i / 2]);
  if (width % 2) {
    const std::size_t i = width - 1;
    plan_pair(V2d{row[i], 0.0}, plan.r[i / 2], plan.u[i / 2], plan.form[i / 2]);
  }
}

// Writes a cell of the rarer forms at p (room for kMaxNumberText bytes); returns the end. Kept
// out of line, so that the common form's path stays short.
[[gnu::noinline]] char* put_rare_cell(char* p, Form form, double r, std::uint64_t u) {
  if (form == Form::NearEighths) {
    if (char* end = put_near_eighths(p, r, u)) return end;
  }
  if (form != Form::Positional) {
    auto res = std::to_chars(p, p + kMaxNumberText, r, std::chars_format::fixed);
    if (res.ec == std::errc()) return res.ptr;
  }
  return put_positional(p, r);
}

// Writes a present cell at p (room for kMaxNumberText bytes); returns the end.
char* put_cell(char* p, Form form, double r, std::uint64_t u) {
  if (form == Form::Eighths) [[likely]]
    return put_eighths(p, r, u);
  return put_rare_cell(p, form, r, u);
}

char* put_cell(char* p, const RowPlan& plan, std::size_t c) {
  return put_cell(p, plan.form_of(c), plan.value(c), plan.units(c));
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
  V2d r;
  V2u u, form;
  plan_pair(V2d{x, 0.0}, r, u, form);
  char buf[kMaxNumberText];
  out.append(buf, put_cell(buf, static_cast<Form>(form[0]), r[0], u[0]));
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
  RowPlan plan;
  auto data_row = [&t, &plan, width](TextOut& out, std::size_t r) {
    plan_row(t.cells.data() + r * width, width, plan);
    char* p = out.room(width * (kMaxNumberText + 1) + 2);
    *p++ = '[';
    for (std::size_t c = 0; c < width; ++c) {
      if (c) *p++ = ',';
      p = plan.form_of(c) != Form::Missing ? put_cell(p, plan, c) : put_chars(p, "null");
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
  RowPlan plan;
  auto line = [&t, &symbols, &plan, width](TextOut& out, std::size_t r) {
    plan_row(t.cells.data() + r * width, width, plan);
    const std::string& sym = symbols[t.index[r].symbol];
    // Room for the whole line at once, as for a JSON row.
    char* p = out.room(sym.size() + 26 + width * (kMaxNumberText + 1) + 1);
    p = put_chars(p, sym);
    *p++ = ',';
    p = put_integer(p, t.index[r].ts);
    for (std::size_t c = 0; c < width; ++c) {
      *p++ = ',';
      if (plan.form_of(c) != Form::Missing) p = put_cell(p, plan, c);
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
