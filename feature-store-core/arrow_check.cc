/*
 * Checks that an imported Arrow array matches its schema before any cell is read, and supplies the
 * format parsing, layout comparison, time-unit conversion and UTF-8 test the reader uses.
 * arrow_array_problem starts the recursive check. That check rejects bad counts, null pointers and
 * overflowing positions, then branches on format_type. Dictionaries, lists and structs recurse
 * into their parts under a depth limit, string and list offsets go through check_offsets, and
 * string views go through check_views. arrow_schema_problem walks only the schema tree, to the
 * same depth. Each check returns its first problem as a sentence starting "it ...", and a nested
 * problem is prefixed with where it lies.
 */
#include "feature-store-core/arrow_check.h"

#include <cstring>
#include <limits>
#include <span>
#include <string>

namespace ostrel::store {

namespace {

// substr clamps to the end of s, so a prefix longer than s compares unequal instead of throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Nesting deeper than any table column needs is refused rather than followed, so a cyclic or
// absurdly deep structure cannot exhaust the stack.
constexpr int kMaxDepth = 64;

// Upper bound used to keep offset + length, scaled by an element's width, inside 64 bits.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Reads element p of a buffer viewed as an array of T; memcpy lets the buffer have any alignment.
template <class T>
T load(const void* buffer, std::int64_t p) {
  T x;
  std::memcpy(&x, static_cast<const char*>(buffer) + p * std::int64_t{sizeof(T)}, sizeof(T));
  return x;
}

// Bits are least-significant first: position 10 is bit 2 of byte 1.
bool bit_set(const void* bits, std::int64_t p) {
  return (static_cast<const std::uint8_t*>(bits)[p >> 3] >> (p & 7)) & 1;
}

// Width in bytes of a fixed-width type; the default 8 serves I64, U64, F64 and the timestamps that
// format_type maps to I64.
std::size_t item_size(ArrowType t) {
  switch (t) {
    case ArrowType::I8:
    case ArrowType::U8:
      return 1;
    case ArrowType::I16:
    case ArrowType::U16:
      return 2;
    case ArrowType::I32:
    case ArrowType::U32:
    case ArrowType::F32:
      return 4;
    default:
      return 8;
  }
}

// Offsets [at, at + n] (n + 1 values) are non-negative and never decrease; *last is the final.
template <class O>
std::optional<std::string> check_offsets(const void* buffer, std::int64_t at, std::int64_t n,
                                         std::int64_t* first, std::int64_t* last) {
  // Values at positions at..at+n are read, e.g. at = 2, n = 3 reads positions 2 to 5. Only the
  // first value needs a sign test, since each later one is at least the one before it.
  O prev = load<O>(buffer, at);
  if (prev < 0) return "it has a negative offset";
  *first = static_cast<std::int64_t>(prev);
  for (std::int64_t j = 1; j <= n; ++j) {
    const O o = load<O>(buffer, at + j);
    if (o < prev) return "it has decreasing offsets";
    prev = o;
  }
  *last = static_cast<std::int64_t>(prev);
  return std::nullopt;
}

std::optional<std::string> check(const ArrowSchema* s, const ArrowArray* a, int depth);

// Every view of a valid element names bytes inside an existing data buffer of known size.
std::optional<std::string> check_views(const ArrowArray* a) {
  // A view array keeps validity in buffer 0, views in buffer 1, its data buffers from index 2, and
  // their int64 sizes last. So 5 buffers mean 2 data buffers, at 2 and 3, with sizes in 4. The
  // caller ensures at least 3 buffers.
  const std::int64_t variadic = a->n_buffers - 3;
  const void* sizes = a->buffers[a->n_buffers - 1];
  if (variadic > 0 && sizes == nullptr) return "it has no buffer sizes for its string views";
  for (std::int64_t b = 0; b < variadic; ++b) {
    if (load<std::int64_t>(sizes, b) < 0) return "it has a negative data buffer size";
    // A data buffer may be absent only if its size is zero.
    if (a->buffers[2 + b] == nullptr && load<std::int64_t>(sizes, b) > 0)
      return "it has a missing data buffer";
  }
  // A null count of -1 (unknown) also consults the bitmap; views of null elements are skipped
  // because their content is never read.
  const void* bits = a->null_count != 0 ? a->buffers[0] : nullptr;
  for (std::int64_t j = 0; j < a->length; ++j) {
    const std::int64_t p = a->offset + j;
    if (bits && !bit_set(bits, p)) continue;
    // Each view takes 16 bytes at its physical position.
    const char* view = static_cast<const char*>(a->buffers[1]) + p * 16;
    std::int32_t len, buf, off;
    std::memcpy(&len, view, 4);
    if (len < 0) return "it has a string view of negative length";
    // Strings of up to 12 bytes sit inside the view itself and reference no data buffer.
    if (len <= 12) continue;
    // Bytes 4 to 7 hold a prefix that is not checked; bytes 8 to 11 hold the buffer index and 12
    // to 15 the offset.
    std::memcpy(&buf, view + 8, 4);
    std::memcpy(&off, view + 12, 4);
    if (buf < 0 || buf >= variadic)
      return "it has a string view into a data buffer it does not have";
    // The sum is taken in 64 bits, so int32 extremes cannot overflow; off = 10 and len = 20 need a
    // buffer of at least 30 bytes.
    if (off < 0 || std::int64_t{off} + len > load<std::int64_t>(sizes, buf))
      return "it has a string view past the end of its data buffer";
  }
  return std::nullopt;
}

std::optional<std::string> check(const ArrowSchema* s, const ArrowArray* a, int depth) {
  // The depth test comes first, so a cycle is cut off before anything else is followed.
  if (depth > kMaxDepth) return std::string("it is nested too deeply");
  if (s == nullptr || s->format == nullptr) return std::string("it has no type");
  if (a == nullptr) return std::string("it has no array");
  if (a->length < 0 || a->offset < 0 || a->n_buffers < 0 || a->n_children < 0)
    return std::string("it has a negative length, offset or count");
  // -1 is the interface's "unknown" null count, so it is let through.
  if (a->null_count < -1) return std::string("it has a negative null count");
  // Positions are computed up to 16 bytes per element (string views).
  if (a->offset > kMax / 16 - a->length) return std::string("it has an offset beyond any buffer");
  if (a->null_count > a->length) return std::string("it has more nulls than elements");
  if (a->n_buffers > 0 && a->buffers == nullptr) return std::string("it has no buffer list");
  // Only a positive count demands the bitmap; 0 and -1 do not.
  if (a->null_count > 0 && (a->n_buffers == 0 || a->buffers[0] == nullptr))
    return std::string("it has nulls but no validity bitmap");
  if (a->n_children > 0 && a->children == nullptr) return std::string("it has no child list");
  // Every child pointer is tested once here, so the per-type code below dereferences children
  // without testing them again.
  for (std::int64_t c = 0; c < a->n_children; ++c)
    if (a->children[c] == nullptr) return std::string("it has a missing child");

  // The schema and the array must agree on whether a dictionary exists.
  const bool dict = s->dictionary != nullptr;
  if (dict != (a->dictionary != nullptr))
    return std::string(dict ? "it has no dictionary"
                            : "it has a dictionary its type does not name");
  const ArrowType t = format_type(s->format);
  if (t == ArrowType::Other) return std::nullopt;  // refused by type, never read
  // One past the last physical position; a struct's fields must reach it.
  const std::int64_t end = a->offset + a->length;
  auto need = [&](std::int64_t n) { return a->n_buffers == n; };
  // An empty array may leave buffer b null.
  auto data = [&](std::int64_t b) { return a->length == 0 || a->buffers[b] != nullptr; };
  // The offsets of the elements, 32 or 64 bits wide.
  auto offsets = [&](bool narrow, std::int64_t* first, std::int64_t* last) {
    // The offsets start at the array's own offset and span length + 1 values.
    return narrow ? check_offsets<std::int32_t>(a->buffers[1], a->offset, a->length, first, last)
                  : check_offsets<std::int64_t>(a->buffers[1], a->offset, a->length, first, last);
  };

  if (dict) {
    // Relies on the enum order: I8 to U64 are the integer kinds, so any later type is refused as
    // an index.
    if (t > ArrowType::U64) return std::string("it has dictionary indices that are not integers");
    if (!need(2) || !data(1)) return std::string("it has the wrong buffers for its type");
    if (auto e = check(s->dictionary, a->dictionary, depth + 1)) return "in its dictionary, " + *e;
    return std::nullopt;
  }
  switch (t) {
    case ArrowType::Bool:
      if (!need(2) || !data(1)) return std::string("it has the wrong buffers for its type");
      break;
    case ArrowType::Utf8:
    case ArrowType::LargeUtf8: {
      if (!need(3) || !data(1)) return std::string("it has the wrong buffers for its type");
      // With no elements, the offsets buffer may be null, so it is not read.
      if (a->length == 0) break;
      std::int64_t first = 0, last = 0;
      if (auto e = offsets(t == ArrowType::Utf8, &first, &last)) return e;
      // Character data is needed only if some string is non-empty; an array of empty strings may
      // omit it.
      if (last > first && a->buffers[2] == nullptr) return std::string("it has no character data");
      break;
    }
    case ArrowType::Utf8View:
      if (a->n_buffers < 3 || !data(1)) return std::string("it has the wrong buffers for its type");
      if (auto e = check_views(a)) return e;
      break;
    case ArrowType::List:
    case ArrowType::LargeList: {
      if (!need(2) || !data(1)) return std::string("it has the wrong buffers for its type");
      // The schema and the array must both have exactly one child.
      if (s->n_children != 1 || s->children == nullptr || a->n_children != 1)
        return std::string("it is a list without exactly one child");
      const ArrowArray* child = a->children[0];
      // The child is checked first, so its length is known to be valid when the offsets are
      // compared with it.
      if (auto e = check(s->children[0], child, depth + 1)) return "in its items, " + *e;
      if (a->length == 0) break;
      std::int64_t first = 0, last = 0;
      if (auto e = offsets(t == ArrowType::List, &first, &last)) return e;
      if (last > child->length) return std::string("it has offsets past the end of its items");
      break;
    }
    case ArrowType::Struct:
      // A struct has at most a validity bitmap of its own.
      if (a->n_buffers != 1 && a->n_buffers != 0)
        return std::string("it has the wrong buffers for its type");
      if (s->n_children != a->n_children || (s->n_children > 0 && s->children == nullptr))
        return std::string("it has a different number of fields than its type");
      // With struct offset 2 and length 3, end is 5, so each field needs at least 5 elements.
      for (std::int64_t c = 0; c < a->n_children; ++c) {
        // A field's element i lives at the struct's offset + i.
        if (a->children[c]->length < end) return std::string("it has a field shorter than itself");
        if (auto e = check(s->children[c], a->children[c], depth + 1))
          return "in field " + std::to_string(c) + ", " + *e;
      }
      break;
    default:  // fixed-width numbers and date-times
      if (!need(2) || !data(1)) return std::string("it has the wrong buffers for its type");
      if (a->offset > kMax / static_cast<std::int64_t>(item_size(t)) - a->length)
        return std::string("it has an offset beyond any buffer");
      break;
  }
  return std::nullopt;
}

}  // namespace

// Matches whole format strings; a null format counts as empty and yields Other.
ArrowType format_type(const char* format) {
  const std::string_view f = format ? format : "";
  if (f == "c") return ArrowType::I8;
  if (f == "C") return ArrowType::U8;
  if (f == "s") return ArrowType::I16;
  if (f == "S") return ArrowType::U16;
  if (f == "i") return ArrowType::I32;
  if (f == "I") return ArrowType::U32;
  if (f == "l") return ArrowType::I64;
  if (f == "L") return ArrowType::U64;
  if (f == "f") return ArrowType::F32;
  if (f == "g") return ArrowType::F64;
  if (f == "b") return ArrowType::Bool;
  if (f == "u") return ArrowType::Utf8;
  if (f == "U") return ArrowType::LargeUtf8;
  if (f == "vu") return ArrowType::Utf8View;
  if (f == "+l") return ArrowType::List;
  if (f == "+L") return ArrowType::LargeList;
  if (f == "+s") return ArrowType::Struct;
  // Any "ts" format with a known unit, whatever zone follows the colon, is stored as int64.
  if (format_unit(format) != TimeUnit::None) return ArrowType::I64;  // timestamp
  return ArrowType::Other;
}

TimeUnit format_unit(const char* format) {
  const std::string_view f = format ? format : "";
  // Needs "ts", a unit letter, then ':': "tsm:" gives Milli, while "ts" or an unknown letter gives
  // None.
  if (!starts_with(f, "ts") || f.size() < 4 || f[3] != ':') return TimeUnit::None;
  switch (f[2]) {
    case 's':
      return TimeUnit::Second;
    case 'm':
      return TimeUnit::Milli;
    case 'u':
      return TimeUnit::Micro;
    case 'n':
      return TimeUnit::Nano;
    default:
      return TimeUnit::None;
  }
}

// Any schema with a dictionary reads as Dict whatever its index format; s must not be null.
ArrowType type_of(const ArrowSchema* s) {
  return s->dictionary != nullptr ? ArrowType::Dict : format_type(s->format);
}

std::optional<std::string> arrow_array_problem(const ArrowSchema* schema, const ArrowArray* array) {
  return check(schema, array, 0);
}

std::optional<std::string> arrow_schema_problem(const ArrowSchema* s) {
  // Only what the reader follows before it looks at any array: the format, the children of
  // nested types and the dictionary, to the depth arrays are checked to.
  struct Walk {
    static std::optional<std::string> go(const ArrowSchema* x, int depth) {
      if (depth > kMaxDepth) return std::string("it is nested too deeply");
      if (x == nullptr || x->format == nullptr) return std::string("it has no type");
      // A negative count is refused here, so the loop below never runs on a bad count.
      if (x->n_children < 0 || (x->n_children > 0 && x->children == nullptr))
        return std::string("it has no child list");
      for (std::int64_t c = 0; c < x->n_children; ++c)
        if (auto e = go(x->children[c], depth + 1)) return e;
      if (x->dictionary)
        if (auto e = go(x->dictionary, depth + 1)) return e;
      return std::nullopt;
    }
  };
  return Walk::go(s, 0);
}

namespace {

// A pointer equal to itself, including two nulls, matches at once. Going past the depth limit
// counts as a difference, and a null format or name compares equal to an empty one.
bool same_layout_at(const ArrowSchema* a, const ArrowSchema* b, int depth) {
  if (a == b) return true;
  if (a == nullptr || b == nullptr || depth > kMaxDepth) return false;
  const std::string_view fa = a->format ? a->format : "", fb = b->format ? b->format : "";
  const std::string_view na = a->name ? a->name : "", nb = b->name ? b->name : "";
  if (fa != fb || na != nb || a->n_children != b->n_children) return false;
  for (std::int64_t c = 0; c < a->n_children; ++c)
    if (!same_layout_at(a->children[c], b->children[c], depth + 1)) return false;
  // Both dictionaries must be absent, or both present and alike.
  if ((a->dictionary == nullptr) != (b->dictionary == nullptr)) return false;
  return a->dictionary == nullptr || same_layout_at(a->dictionary, b->dictionary, depth + 1);
}

}  // namespace

bool same_layout(const ArrowSchema* a, const ArrowSchema* b) {
  // Only the nested fields' names matter: a column's own name is the caller's.
  if (a == nullptr || b == nullptr) return a == b;
  // Shallow copies clear only the top-level names; the children still point into the originals, so
  // their names are still compared.
  ArrowSchema ua = *a, ub = *b;
  ua.name = ub.name = nullptr;
  return same_layout_at(&ua, &ub, 0);
}

// Milli falls to the default and passes unchanged. Only Second can overflow; division for Micro
// and Nano always fits.
bool to_millis(std::int64_t raw, TimeUnit unit, std::int64_t* out) {
  auto floor_div = [](std::int64_t x, std::int64_t d) {
    const std::int64_t q = x / d;
    // Truncation is moved down for negative inexact quotients: -1500 us gives q = -1 with a
    // nonzero remainder, so -2 ms.
    return (x % d != 0 && x < 0) ? q - 1 : q;
  };
  switch (unit) {
    case TimeUnit::Second:
      return !__builtin_mul_overflow(raw, std::int64_t{1000}, out);
    case TimeUnit::Micro:
      *out = floor_div(raw, 1000);
      return true;
    case TimeUnit::Nano:
      *out = floor_div(raw, 1000000);
      return true;
    default:
      *out = raw;
      return true;
  }
}

// Milli and None keep factor 1 and leave every value unchanged.
void millis_to_unit(std::span<std::int64_t> ts, TimeUnit unit) {
  std::int64_t factor = 1;
  if (unit == TimeUnit::Micro) factor = 1000;
  if (unit == TimeUnit::Nano) factor = 1000000;
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  for (std::int64_t& t : ts) {
    if (unit == TimeUnit::Second) {
      // Floor without negating t itself: t = -1500 gives -(1499 / 1000) - 1 = -2. Negating t + 1
      // stays in range even for the minimum value.
      t = t >= 0 ? t / 1000 : -((-(t + 1)) / 1000) - 1;  // floor; ms of seconds are exact
    } else if (std::int64_t m = 0; factor != 1) {
      // An overflowing product is clamped to the limit of its sign.
      t = __builtin_mul_overflow(t, factor, &m) ? (t < 0 ? kMin : kMax) : m;
    }
  }
}

// A lead byte sets the length from 2 to 4. Continuation bytes 0x80 to 0xBF and bytes from 0xF8 up,
// used as leads, fall to the final else and are refused.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is invalid.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    // Overlong forms, surrogates and values past the last code point are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

}  // namespace ostrel::store
