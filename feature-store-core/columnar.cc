#include "feature-store-core/columnar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif
#include <utility>

#include "feature-store-core/build.h"
#include "feature-store-core/feeds.h"
#include "feature-store-core/json_reader.h"
#include "feature-store-core/scaling.h"

namespace ostrel::store {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading Arrow arrays

// A logical slice of an Arrow array: element j lives at physical position base + j of the
// buffers (offsets of parents and of the array itself already applied).
struct View {
  const ArrowSchema* schema = nullptr;
  const ArrowArray* array = nullptr;
  std::int64_t base = 0;
};

View top_view(const ArrowSchema* s, const ArrowArray* a) { return {s, a, a->offset}; }

// A struct's field f, aligned with the struct's elements.
View field_view(const View& v, std::int64_t f) {
  const ArrowArray* c = v.array->children[f];
  return {v.schema->children[f], c, c->offset + v.base};
}

bool valid(const View& v, std::int64_t j) {
  const ArrowArray* a = v.array;
  if (a->null_count == 0 || a->n_buffers == 0 || a->buffers[0] == nullptr) return true;
  const auto* bits = static_cast<const std::uint8_t*>(a->buffers[0]);
  const std::int64_t p = v.base + j;
  return (bits[p >> 3] >> (p & 7)) & 1;
}

enum class Type : std::uint8_t {
  I8,
  U8,
  I16,
  U16,
  I32,
  U32,
  I64,
  U64,
  F32,
  F64,
  Bool,
  Utf8,
  LargeUtf8,
  Utf8View,
  Dict,
  List,
  LargeList,
  Struct,
  Other
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The storage type named by a format string (for a dictionary: its indices).
Type format_type(const ArrowSchema* s) {
  const std::string_view f = s->format ? s->format : "";
  if (f == "c") return Type::I8;
  if (f == "C") return Type::U8;
  if (f == "s") return Type::I16;
  if (f == "S") return Type::U16;
  if (f == "i") return Type::I32;
  if (f == "I") return Type::U32;
  if (f == "l") return Type::I64;
  if (f == "L") return Type::U64;
  if (f == "f") return Type::F32;
  if (f == "g") return Type::F64;
  if (f == "b") return Type::Bool;
  if (f == "u") return Type::Utf8;
  if (f == "U") return Type::LargeUtf8;
  if (f == "vu") return Type::Utf8View;
  if (f == "+l") return Type::List;
  if (f == "+L") return Type::LargeList;
  if (f == "+s") return Type::Struct;
  if (starts_with(f, "ts") && f.size() >= 4 && f[3] == ':') return Type::I64;  // timestamp
  return Type::Other;
}

Type type_of(const ArrowSchema* s) {
  return s->dictionary != nullptr ? Type::Dict : format_type(s);
}

bool is_integer(Type t) { return t <= Type::U64; }
bool is_number(Type t) { return t <= Type::F64; }
bool is_string(Type t) { return t == Type::Utf8 || t == Type::LargeUtf8 || t == Type::Utf8View; }

// A readable name for a type in messages.
std::string type_name(const ArrowSchema* s) {
  switch (type_of(s)) {
    case Type::Bool:
      return "bool";
    case Type::Utf8:
    case Type::LargeUtf8:
    case Type::Utf8View:
      return "string";
    case Type::Dict:
      return "dictionary";
    case Type::List:
    case Type::LargeList:
      return "list";
    case Type::Struct:
      return "struct";
    default:
      break;
  }
  // The format string comes with the input (a timestamp's time zone is part of it).
  return "arrow type '" + bounded_name(s->format ? s->format : "") + "'";
}

template <class T>
T load(const ArrowArray* a, int buffer, std::int64_t p) {
  T x;
  std::memcpy(&x, static_cast<const char*>(a->buffers[buffer]) + p * std::int64_t{sizeof(T)},
              sizeof(T));
  return x;
}

double number_at(Type t, const View& v, std::int64_t j) {
  const std::int64_t p = v.base + j;
  const ArrowArray* a = v.array;
  switch (t) {
    case Type::I8:
      return load<std::int8_t>(a, 1, p);
    case Type::U8:
      return load<std::uint8_t>(a, 1, p);
    case Type::I16:
      return load<std::int16_t>(a, 1, p);
    case Type::U16:
      return load<std::uint16_t>(a, 1, p);
    case Type::I32:
      return load<std::int32_t>(a, 1, p);
    case Type::U32:
      return load<std::uint32_t>(a, 1, p);
    case Type::I64:
      return static_cast<double>(load<std::int64_t>(a, 1, p));
    case Type::U64:
      return static_cast<double>(load<std::uint64_t>(a, 1, p));
    case Type::F32:
      return load<float>(a, 1, p);
    case Type::F64:
      return load<double>(a, 1, p);
    default:
      break;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// An integer cell; false when it does not fit a signed 64-bit value.
bool integer_at(Type t, const View& v, std::int64_t j, std::int64_t* out) {
  const std::int64_t p = v.base + j;
  const ArrowArray* a = v.array;
  switch (t) {
    case Type::I8:
      *out = load<std::int8_t>(a, 1, p);
      return true;
    case Type::U8:
      *out = load<std::uint8_t>(a, 1, p);
      return true;
    case Type::I16:
      *out = load<std::int16_t>(a, 1, p);
      return true;
    case Type::U16:
      *out = load<std::uint16_t>(a, 1, p);
      return true;
    case Type::I32:
      *out = load<std::int32_t>(a, 1, p);
      return true;
    case Type::U32:
      *out = load<std::uint32_t>(a, 1, p);
      return true;
    case Type::I64:
      *out = load<std::int64_t>(a, 1, p);
      return true;
    case Type::U64: {
      const auto u = load<std::uint64_t>(a, 1, p);
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      *out = static_cast<std::int64_t>(u);
      return true;
    }
    default:
      break;
  }
  return false;
}

bool bool_at(const View& v, std::int64_t j) {
  const std::int64_t p = v.base + j;
  const auto* bits = static_cast<const std::uint8_t*>(v.array->buffers[1]);
  return (bits[p >> 3] >> (p & 7)) & 1;
}

std::string_view string_at(Type t, const View& v, std::int64_t j) {
  const std::int64_t p = v.base + j;
  const ArrowArray* a = v.array;
  if (t == Type::Utf8) {
    const auto b = load<std::int32_t>(a, 1, p), e = load<std::int32_t>(a, 1, p + 1);
    return {static_cast<const char*>(a->buffers[2]) + b, static_cast<std::size_t>(e - b)};
  }
  if (t == Type::LargeUtf8) {
    const auto b = load<std::int64_t>(a, 1, p), e = load<std::int64_t>(a, 1, p + 1);
    return {static_cast<const char*>(a->buffers[2]) + b, static_cast<std::size_t>(e - b)};
  }
  // A view: 4 bytes of length, then either the bytes themselves (up to 12) or a 4-byte prefix,
  // the index of the data buffer and the offset in it.
  const char* view = static_cast<const char*>(a->buffers[1]) + p * 16;
  std::int32_t len;
  std::memcpy(&len, view, 4);
  if (len <= 12) return {view + 4, static_cast<std::size_t>(len)};
  std::int32_t buf, off;
  std::memcpy(&buf, view + 8, 4);
  std::memcpy(&off, view + 12, 4);
  return {static_cast<const char*>(a->buffers[2 + buf]) + off, static_cast<std::size_t>(len)};
}

// Text equality for the short names a symbol column repeats row after row: inline, without a
// library call per row.
inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Element range [first, last) of list element j, in the child's logical positions.
std::pair<std::int64_t, std::int64_t> list_range(Type t, const View& v, std::int64_t j) {
  const std::int64_t p = v.base + j;
  if (t == Type::List)
    return {load<std::int32_t>(v.array, 1, p), load<std::int32_t>(v.array, 1, p + 1)};
  return {load<std::int64_t>(v.array, 1, p), load<std::int64_t>(v.array, 1, p + 1)};
}

// ---------------------------------------------------------------------------------------------
// The columns of a long-form table

constexpr std::array<std::string_view, 7> kCandleColumns{"symbol", "ts",    "open",  "high",
                                                         "low",    "close", "volume"};
constexpr std::array<std::string_view, 11> kDerivColumns{
    "funding_rate",      "mark_price",       "index_price",      "futures_price",
    "open_interest",     "long_size",        "short_size",       "taker_buy_volume",
    "taker_sell_volume", "long_liquidation", "short_liquidation"};
constexpr std::array<std::string_view, 7> kFeedColumns{
    "reference", "deriv_timestamp", "bids", "asks", "trades", "sections", "section_timestamp"};

std::string quoted(std::string_view name) {
  std::string q;
  q.push_back('`');
  q.append(bounded_name(name));
  q.push_back('`');
  return q;
}

StoreError column_error(std::string_view name, std::string_view what) {
  return StoreError::data("column " + quoted(name) + " " + std::string(what));
}

StoreError row_error(std::string_view symbol, std::string_view name, std::string_view what,
                     std::int64_t row) {
  std::string t = bounded_name(symbol);
  t += ": column " + quoted(name) + " " + std::string(what) + " at row " + std::to_string(row);
  return StoreError::data(std::move(t));
}

// A located column: its type and its chunks with the first row of each.
struct Col {
  const InputColumn* in = nullptr;
  Type type = Type::Other;
  std::vector<std::int64_t> starts;  // first global row of each chunk

  explicit operator bool() const { return in != nullptr; }
  const std::string& name() const { return in->name; }
  View chunk(std::size_t k) const { return top_view(in->schema, in->chunks[k]); }
};

// Walks rows in order, tracking the chunk of each column (all columns have the same chunking
// by rows only if they come from one stream; each column is followed on its own).
struct Cursor {
  const Col* col;
  std::size_t k = 0;
  View v;
  std::int64_t start = 0, end = 0;

  explicit Cursor(const Col& c) : col(&c) { enter(0); }
  void enter(std::size_t k2) {
    k = k2;
    if (k < col->in->chunks.size()) {
      v = col->chunk(k);
      start = col->starts[k];
      end = start + col->in->chunks[k]->length;
    }
  }
  // The view and local position of global row r (rows are visited in ascending order).
  std::int64_t seek(std::int64_t r) {
    while (r >= end && k + 1 < col->in->chunks.size()) enter(k + 1);
    return r - start;
  }
};

// Per struct field of a list<struct> column: which child, and its type.
struct Field {
  std::int64_t child = -1;
  Type type = Type::Other;
};

Result<Field, StoreError> find_field(const Col& c, const ArrowSchema* st, std::string_view field,
                                     std::string_view shape, bool (*accept)(Type)) {
  for (std::int64_t i = 0; i < st->n_children; ++i) {
    const ArrowSchema* f = st->children[i];
    if (f->name && std::string_view(f->name) == field) {
      const Type t = type_of(f);
      if (!accept(t))
        return column_error(c.name(), "must be a list of " + std::string(shape) + ": field " +
                                          quoted(field) + " has type " + type_name(f));
      return Field{i, t};
    }
  }
  return column_error(
      c.name(), "must be a list of " + std::string(shape) + ": it has no field " + quoted(field));
}

bool accept_number(Type t) { return is_number(t); }
bool accept_integer(Type t) { return is_integer(t); }
bool accept_bool(Type t) { return t == Type::Bool; }
bool accept_side(Type t) { return is_string(t); }

// A list<struct<...>> column: the list type, the struct's schema and its fields by name.
struct ListCol {
  Col col;
  Type list = Type::Other;
  std::vector<Field> fields;
};

Result<ListCol, StoreError> list_column(
    const Col& c, std::string_view shape,
    std::initializer_list<std::pair<std::string_view, bool (*)(Type)>> fields) {
  ListCol lc;
  lc.col = c;
  lc.list = c.type;
  const ArrowSchema* s = c.in->schema;
  if ((lc.list != Type::List && lc.list != Type::LargeList) || s->n_children != 1 ||
      type_of(s->children[0]) != Type::Struct)
    return column_error(c.name(),
                        "must be a list of " + std::string(shape) + ", found " + type_name(s));
  for (const auto& [name, accept] : fields) {
    auto f = find_field(c, s->children[0], name, shape, accept);
    if (!f) return std::move(f).error();
    lc.fields.push_back(*f);
  }
  return lc;
}

// The struct elements of row j of a list column, as (struct view, first, last).
struct Items {
  View st;
  std::int64_t first = 0, last = 0;
};

Items items_at(const ListCol& lc, const View& v, std::int64_t j) {
  const auto [b, e] = list_range(lc.list, v, j);
  const ArrowArray* child = v.array->children[0];
  return {View{v.schema->children[0], child, child->offset}, b, e};
}

// Whether any field of struct element i (or the element itself) is null.
bool item_null(const Items& it, const ListCol& lc, std::int64_t i) {
  if (!valid(it.st, i)) return true;
  for (const Field& f : lc.fields)
    if (!valid(field_view(it.st, f.child), i)) return true;
  return false;
}

// The values of rows [first, last] of a column as one array of `type` read in place, when they
// lie in one chunk of that type without nulls, suitably aligned; nullptr otherwise.
const void* plain_run(const Col& c, Type type, std::int64_t first, std::int64_t last) {
  if (c.type != type) return nullptr;
  const auto k = static_cast<std::size_t>(
      std::upper_bound(c.starts.begin(), c.starts.end(), first) - c.starts.begin() - 1);
  const ArrowArray* a = c.in->chunks[k];
  const std::int64_t start = c.starts[k];
  if (last >= start + a->length || a->n_buffers < 2 || a->buffers[1] == nullptr) return nullptr;
  if (!(a->null_count == 0 || a->buffers[0] == nullptr)) return nullptr;
  const char* p = static_cast<const char*>(a->buffers[1]) +
                  (a->offset + first - start) * std::int64_t{sizeof(double)};
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(double) != 0) return nullptr;
  return p;
}

}  // namespace

bool is_input_column(std::string_view name) {
  for (auto n : kCandleColumns)
    if (n == name) return true;
  for (auto n : kDerivColumns)
    if (n == name) return true;
  for (auto n : kFeedColumns)
    if (n == name) return true;
  return false;
}

Result<Universe, StoreError> universe_from_columns(std::span<const InputColumn> columns,
                                                   bool borrow) {
  // Locate every known column once; a repeated name would be ambiguous.
  std::unordered_map<std::string_view, Col> by_name;
  for (const InputColumn& in : columns) {
    if (!is_input_column(in.name)) continue;
    if (by_name.count(in.name)) return column_error(in.name, "appears more than once");
    Col c;
    c.in = &in;
    c.type = type_of(in.schema);
    std::int64_t at = 0;
    for (const ArrowArray* a : in.chunks) {
      c.starts.push_back(at);
      at += a->length;
    }
    by_name.emplace(in.name, std::move(c));
  }
  auto find = [&](std::string_view n) -> const Col* {
    auto it = by_name.find(n);
    return it == by_name.end() ? nullptr : &it->second;
  };
  for (auto n : kCandleColumns)
    if (!find(n)) return StoreError::data("missing column " + quoted(n));

  const Col& sym = *find("symbol");
  std::int64_t rows = 0;
  for (const ArrowArray* a : sym.in->chunks) rows += a->length;
  for (const auto& [name, c] : by_name) {
    std::int64_t n = 0;
    for (const ArrowArray* a : c.in->chunks) n += a->length;
    if (n != rows)
      return column_error(
          name, "has " + std::to_string(n) + " rows where `symbol` has " + std::to_string(rows));
  }

  // Types, checked before any row is read.
  // A dictionary-encoded (categorical) symbol column reads its strings through the indices.
  const Type sym_value = sym.type == Type::Dict ? type_of(sym.in->schema->dictionary) : sym.type;
  if (!is_string(sym_value))
    return column_error("symbol", "must hold strings, found " + type_name(sym.in->schema));
  auto need = [&](const Col* c, bool (*accept)(Type),
                  std::string_view what) -> std::optional<StoreError> {
    if (c && !accept(c->type))
      return column_error(c->name(),
                          "must hold " + std::string(what) + ", found " + type_name(c->in->schema));
    return std::nullopt;
  };
  if (auto e = need(find("ts"), accept_integer, "integers or timestamps")) return *e;
  for (auto n : {"open", "high", "low", "close", "volume", "reference"})
    if (auto e = need(find(n), accept_number, "numbers")) return *e;
  for (auto n : {"deriv_timestamp", "section_timestamp"})
    if (auto e = need(find(n), accept_integer, "integers or timestamps")) return *e;
  const bool has_deriv = std::any_of(kDerivColumns.begin(), kDerivColumns.end(),
                                     [&](std::string_view n) { return find(n) != nullptr; });
  if (has_deriv) {
    for (auto n : kDerivColumns) {
      if (!find(n))
        return StoreError::data("missing column " + quoted(n) +
                                ", which a derivatives tick needs beside the other members");
      if (auto e = need(find(n), accept_number, "numbers")) return *e;
    }
  }
  if (static_cast<bool>(find("bids")) != static_cast<bool>(find("asks")))
    return StoreError::data(std::string("missing column ") + (find("bids") ? "`asks`" : "`bids`") +
                            ": order books need both sides");
  std::optional<ListCol> bids, asks, trades, sections;
  const auto level_fields = {std::pair<std::string_view, bool (*)(Type)>{"price", accept_number},
                             {"size", accept_number}};
  if (const Col* c = find("bids")) {
    auto l = list_column(*c, "struct<price, size>", level_fields);
    if (!l) return std::move(l).error();
    bids = std::move(*l);
    auto r = list_column(*find("asks"), "struct<price, size>", level_fields);
    if (!r) return std::move(r).error();
    asks = std::move(*r);
  }
  if (const Col* c = find("trades")) {
    auto l = list_column(*c, "struct<price, size, side, timestamp>",
                         {{"price", accept_number},
                          {"size", accept_number},
                          {"side", accept_side},
                          {"timestamp", accept_integer}});
    if (!l) return std::move(l).error();
    trades = std::move(*l);
  }
  if (const Col* c = find("sections")) {
    auto l = list_column(*c, "struct<change, volume, new_high, new_low>",
                         {{"change", accept_number},
                          {"volume", accept_number},
                          {"new_high", accept_bool},
                          {"new_low", accept_bool}});
    if (!l) return std::move(l).error();
    sections = std::move(*l);
  }

  // Pass 1: the symbol of every row, in order of first appearance.
  std::vector<std::string> names;
  std::vector<std::uint32_t> row_symbol(static_cast<std::size_t>(rows));
  {
    std::unordered_map<std::string, std::uint32_t> ids;
    std::string_view last;
    std::uint32_t last_id = 0;
    bool have_last = false;
    auto id_of = [&](std::string_view s) {
      if (have_last && same_text(s, last)) return last_id;
      auto [it, fresh] = ids.try_emplace(std::string(s), static_cast<std::uint32_t>(names.size()));
      if (fresh) names.emplace_back(s);
      last = it->first;
      last_id = it->second;
      have_last = true;
      return last_id;
    };
    for (std::size_t k = 0; k < sym.in->chunks.size(); ++k) {
      const View v = sym.chunk(k);
      const std::int64_t n = sym.in->chunks[k]->length;
      const std::int64_t start = sym.starts[k];
      if (sym.type == Type::Dict) {
        const Type it = format_type(sym.in->schema);
        const ArrowArray* dict = v.array->dictionary;
        const View dv{sym.in->schema->dictionary, dict, dict->offset};
        std::vector<std::int64_t> memo(static_cast<std::size_t>(dict->length), -1);
        for (std::int64_t j = 0; j < n; ++j) {
          std::int64_t d = 0;
          if (!valid(v, j) || !integer_at(it, v, j, &d) || d < 0 || d >= dict->length ||
              !valid(dv, d))
            return column_error("symbol", "has a null at row " + std::to_string(start + j));
          auto& m = memo[static_cast<std::size_t>(d)];
          if (m < 0) m = id_of(string_at(sym_value, dv, d));
          row_symbol[static_cast<std::size_t>(start + j)] = static_cast<std::uint32_t>(m);
        }
      } else {
        for (std::int64_t j = 0; j < n; ++j) {
          if (!valid(v, j))
            return column_error("symbol", "has a null at row " + std::to_string(start + j));
          row_symbol[static_cast<std::size_t>(start + j)] = id_of(string_at(sym.type, v, j));
        }
      }
    }
  }
  std::vector<std::size_t> counts(names.size(), 0);
  std::vector<std::int64_t> first_row(names.size(), -1), last_row(names.size(), -1);
  for (std::size_t r = 0; r < row_symbol.size(); ++r) {
    const std::uint32_t s = row_symbol[r];
    if (counts[s]++ == 0) first_row[s] = static_cast<std::int64_t>(r);
    last_row[s] = static_cast<std::int64_t>(r);
  }
  std::vector<SymbolSeries> series(names.size());
  if (borrow) {
    const std::array<const Col*, 6> cols{find("ts"),  find("open"),  find("high"),
                                         find("low"), find("close"), find("volume")};
    for (std::size_t s = 0; s < names.size(); ++s) {
      if (counts[s] == 0) continue;
      const std::int64_t first = first_row[s], last = last_row[s];
      if (last - first + 1 != static_cast<std::int64_t>(counts[s])) continue;  // not one run
      std::array<const void*, 6> at{};
      bool ok = true;
      for (std::size_t f = 0; f < cols.size() && ok; ++f)
        ok = (at[f] = plain_run(*cols[f], f == 0 ? Type::I64 : Type::F64, first, last)) != nullptr;
      if (!ok) continue;
      BorrowedCandles b;
      b.ts = static_cast<const std::int64_t*>(at[0]);
      b.open = static_cast<const double*>(at[1]);
      b.high = static_cast<const double*>(at[2]);
      b.low = static_cast<const double*>(at[3]);
      b.close = static_cast<const double*>(at[4]);
      b.volume = static_cast<const double*>(at[5]);
      b.n = counts[s];
      series[s].borrowed = b;
    }
  }
  for (std::size_t s = 0; s < names.size(); ++s)
    if (!series[s].borrowed) series[s].candles.resize(counts[s]);

  // Pass 2: candles, each written to its place in its symbol's series (borrowed ones are read in
  // place and need nothing here). Where every candle
  // column of a run of rows lies in one chunk of int64 (ts) or float64 (prices) without nulls,
  // the run is read straight from the buffers, which is what pandas, numpy and most Arrow
  // producers hand over; other runs are read cell by cell with their checks.
  {
    std::vector<Candle*> next(names.size());
    for (std::size_t s = 0; s < names.size(); ++s) next[s] = series[s].candles.data();
    Cursor ts(*find("ts"));
    std::array<Cursor, 5> px{Cursor(*find("open")), Cursor(*find("high")), Cursor(*find("low")),
                             Cursor(*find("close")), Cursor(*find("volume"))};
    auto plain = [](const Cursor& c, Type t) {
      const ArrowArray* a = c.v.array;
      return c.col->type == t &&
             (a->null_count == 0 || a->n_buffers == 0 || a->buffers[0] == nullptr);
    };
    for (std::int64_t r = 0; r < rows;) {
      // The run of rows that lies in the current chunk of every column.
      std::int64_t end = rows;
      bool fast = true;
      ts.seek(r);
      end = std::min(end, ts.end);
      fast = fast && plain(ts, Type::I64);
      for (Cursor& c : px) {
        c.seek(r);
        end = std::min(end, c.end);
        fast = fast && plain(c, Type::F64);
      }
      if (end <= r) end = r + 1;  // a column shorter than `symbol` was refused above
      if (fast) {
        const View tv = ts.v, ov = px[0].v, hv = px[1].v, lv = px[2].v, cv = px[3].v, vv = px[4].v;
        for (; r < end; ++r) {
          const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
          if (series[s].borrowed) continue;
          *next[s]++ = {load<std::int64_t>(tv.array, 1, tv.base + r - ts.start),
                        load<double>(ov.array, 1, ov.base + r - px[0].start),
                        load<double>(hv.array, 1, hv.base + r - px[1].start),
                        load<double>(lv.array, 1, lv.base + r - px[2].start),
                        load<double>(cv.array, 1, cv.base + r - px[3].start),
                        load<double>(vv.array, 1, vv.base + r - px[4].start)};
        }
        continue;
      }
      for (; r < end; ++r) {
        const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
        if (series[s].borrowed) continue;
        Candle c;
        const std::int64_t j = ts.seek(r);
        if (!valid(ts.v, j)) return row_error(names[s], "ts", "has a null", r);
        if (!integer_at(ts.col->type, ts.v, j, &c.ts))
          return row_error(names[s], "ts", "has a value beyond the signed 64-bit range", r);
        double* field[5] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
        for (std::size_t f = 0; f < 5; ++f) {
          const std::int64_t jf = px[f].seek(r);
          if (!valid(px[f].v, jf)) return row_error(names[s], px[f].col->name(), "has a null", r);
          *field[f] = number_at(px[f].col->type, px[f].v, jf);
        }
        *next[s]++ = c;
      }
    }
  }

  // Pass 3: feeds. A row's entry exists when its cell is not null.
  auto candle_ts = [&](std::int64_t r, std::uint32_t s, std::size_t at) {
    (void)r;
    return series[s].ts_at(at);
  };
  std::vector<std::size_t> step(names.size(), 0);  // candle position of the row within its symbol
  std::vector<std::size_t> row_step(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
    row_step[static_cast<std::size_t>(r)] = step[s]++;
  }

  if (const Col* c = find("reference")) {
    Cursor cur(*c);
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t j = cur.seek(r);
      if (!valid(cur.v, j)) continue;
      const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
      auto& list = series[s].reference;
      if (!list) list.emplace().reserve(counts[s]);
      const double x = number_at(c->type, cur.v, j);
      list->push_back(
          Candle{candle_ts(r, s, row_step[static_cast<std::size_t>(r)]), x, x, x, x, 0.0});
    }
  }
  if (has_deriv) {
    std::vector<Cursor> cur;
    for (auto n : kDerivColumns) cur.emplace_back(*find(n));
    std::optional<Cursor> tcur;
    if (const Col* t = find("deriv_timestamp")) tcur.emplace(*t);
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t j0 = cur[0].seek(r);
      if (!valid(cur[0].v, j0)) continue;
      const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
      DerivativesTick d;
      double* field[11] = {&d.funding_rate,     &d.mark_price,       &d.index_price,
                           &d.futures_price,    &d.open_interest,    &d.long_size,
                           &d.short_size,       &d.taker_buy_volume, &d.taker_sell_volume,
                           &d.long_liquidation, &d.short_liquidation};
      for (std::size_t f = 0; f < cur.size(); ++f) {
        const std::int64_t j = cur[f].seek(r);
        if (!valid(cur[f].v, j)) return row_error(names[s], cur[f].col->name(), "has a null", r);
        *field[f] = number_at(cur[f].col->type, cur[f].v, j);
      }
      d.timestamp = candle_ts(r, s, row_step[static_cast<std::size_t>(r)]);
      if (tcur) {
        const std::int64_t j = tcur->seek(r);
        if (!valid(tcur->v, j) || !integer_at(tcur->col->type, tcur->v, j, &d.timestamp))
          return row_error(names[s], "deriv_timestamp", "has a null or out-of-range value", r);
      }
      auto& list = series[s].derivs;
      if (!list) list.emplace().reserve(counts[s]);
      list->push_back(d);
    }
  }
  auto levels = [&](const ListCol& lc, const View& v, std::int64_t j, std::string_view sname,
                    std::int64_t r, std::vector<Level>& out) -> std::optional<StoreError> {
    const Items it = items_at(lc, v, j);
    out.reserve(static_cast<std::size_t>(it.last - it.first));
    const View pv = field_view(it.st, lc.fields[0].child),
               sv = field_view(it.st, lc.fields[1].child);
    for (std::int64_t i = it.first; i < it.last; ++i) {
      if (item_null(it, lc, i)) return row_error(sname, lc.col.name(), "has a null level", r);
      out.push_back({number_at(lc.fields[0].type, pv, i), number_at(lc.fields[1].type, sv, i)});
    }
    return std::nullopt;
  };
  if (bids) {
    Cursor bc(bids->col), ac(asks->col);
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t jb = bc.seek(r), ja = ac.seek(r);
      const bool hb = valid(bc.v, jb), ha = valid(ac.v, ja);
      if (!hb && !ha) continue;
      const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
      if (hb != ha)
        return row_error(names[s], hb ? "asks" : "bids",
                         "has a null where the other side has a book", r);
      OrderBook b;
      if (auto e = levels(*bids, bc.v, jb, names[s], r, b.bids)) return *e;
      if (auto e = levels(*asks, ac.v, ja, names[s], r, b.asks)) return *e;
      auto& list = series[s].books;
      if (!list) list.emplace().reserve(counts[s]);
      list->push_back(std::move(b));
    }
  }
  if (trades) {
    Cursor tc(trades->col);
    const ListCol& lc = *trades;
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t j = tc.seek(r);
      if (!valid(tc.v, j)) continue;
      const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
      const Items it = items_at(lc, tc.v, j);
      const View pv = field_view(it.st, lc.fields[0].child),
                 sv = field_view(it.st, lc.fields[1].child),
                 dv = field_view(it.st, lc.fields[2].child),
                 tv = field_view(it.st, lc.fields[3].child);
      std::vector<TradePrint> list;
      list.reserve(static_cast<std::size_t>(it.last - it.first));
      for (std::int64_t i = it.first; i < it.last; ++i) {
        if (item_null(it, lc, i)) return row_error(names[s], "trades", "has a null trade", r);
        TradePrint t;
        t.price = number_at(lc.fields[0].type, pv, i);
        t.size = number_at(lc.fields[1].type, sv, i);
        const std::string_view side = string_at(lc.fields[2].type, dv, i);
        if (side == "buy")
          t.side = Side::Buy;
        else if (side == "sell")
          t.side = Side::Sell;
        else
          return row_error(names[s], "trades", "has a side other than \"buy\" or \"sell\"", r);
        if (!integer_at(lc.fields[3].type, tv, i, &t.timestamp))
          return row_error(names[s], "trades", "has a timestamp beyond the signed 64-bit range", r);
        list.push_back(t);
      }
      auto& feed = series[s].trades;
      if (!feed) feed.emplace().reserve(counts[s]);
      feed->push_back(std::move(list));
    }
  }
  if (sections) {
    Cursor sc(sections->col);
    std::optional<Cursor> tcur;
    if (const Col* t = find("section_timestamp")) tcur.emplace(*t);
    const ListCol& lc = *sections;
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t j = sc.seek(r);
      if (!valid(sc.v, j)) continue;
      const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
      const Items it = items_at(lc, sc.v, j);
      const View cv = field_view(it.st, lc.fields[0].child),
                 vv = field_view(it.st, lc.fields[1].child),
                 hv = field_view(it.st, lc.fields[2].child),
                 lv = field_view(it.st, lc.fields[3].child);
      CrossSection cs;
      cs.members.reserve(static_cast<std::size_t>(it.last - it.first));
      for (std::int64_t i = it.first; i < it.last; ++i) {
        if (item_null(it, lc, i)) return row_error(names[s], "sections", "has a null member", r);
        CrossSectionMember m;
        m.change = number_at(lc.fields[0].type, cv, i);
        m.volume = number_at(lc.fields[1].type, vv, i);
        m.new_high = bool_at(hv, i);
        m.new_low = bool_at(lv, i);
        cs.members.push_back(m);
      }
      cs.timestamp = candle_ts(r, s, row_step[static_cast<std::size_t>(r)]);
      if (tcur) {
        const std::int64_t jt = tcur->seek(r);
        if (!valid(tcur->v, jt) || !integer_at(tcur->col->type, tcur->v, jt, &cs.timestamp))
          return row_error(names[s], "section_timestamp", "has a null or out-of-range value", r);
      }
      auto& feed = series[s].sections;
      if (!feed) feed.emplace().reserve(counts[s]);
      feed->push_back(std::move(cs));
    }
  }

  Universe u;
  for (std::size_t s = 0; s < names.size(); ++s)
    u.insert(std::move(names[s]), std::move(series[s]));
  return u;
}

Result<Universe, StoreError> universe_from_json(std::string_view text) {
  auto doc = JsonDocument::parse(text, Duplicates::LastWins);
  if (!doc) return StoreError::parse(std::move(doc.error()));
  auto u = decode_batch((*doc)->root());
  if (!u) return StoreError::parse((*doc)->with_position(u.error()));
  return std::move(*u);
}

// ---------------------------------------------------------------------------------------------
// The build

namespace {

// Hands freed pages back to the system. The allocator keeps blocks it has reused once in its
// heap, so without this the candle records freed symbol by symbol would stay resident beside the
// growing output.
void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// The cores this process may run on (its affinity mask where the system has one), not every
// core of the machine.
unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Runs job(i) for i in [0, count) on up to `threads` threads; the first exception thrown by any
// job is rethrown once all threads have stopped.
template <class Job>
void run_pool(std::size_t count, unsigned threads, Job&& job) {
  const std::size_t workers = std::min<std::size_t>(threads, count);
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) job(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;
  std::mutex error_lock;
  auto work = [&] {
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        job(i);
      } catch (...) {
        std::lock_guard<std::mutex> g(error_lock);
        if (!error) error = std::current_exception();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  try {
    for (std::size_t t = 1; t < workers; ++t) pool.emplace_back(work);
  } catch (...) {
    // Could not start every thread: the ones that started, and this one, do the work.
  }
  work();
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace

namespace {

// Both forms of the build. With `consume`, the series behind `items` are freed as their
// symbols are placed.
Result<ColumnarTable, StoreError> build_items(
    const Universe& universe,
    const std::vector<std::pair<const std::string*, SymbolSeries*>>& items, const FeatureSpec& spec,
    unsigned threads, BuildProgress* progress, bool consume) {
  auto prepared = PreparedBuild::prepare(universe, spec);
  if (!prepared) return std::move(prepared).error();
  if (threads == 0) threads = usable_cores();
  std::uint64_t total = 0;
  for (const auto& item : items) total += item.second->steps();
  if (progress) progress->total.store(total, std::memory_order_relaxed);

  // Longest symbols first, so one long symbol does not start last and hold the others up; the
  // order of work never shows in the table, whose rows are placed by symbol order below.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return items[a].second->steps() > items[b].second->steps();
  });
  ColumnarTable out;
  out.columns = prepared->columns();
  const std::size_t width = out.columns.size();
  for (const auto& item : items) out.symbols.push_back(*item.first);

  std::vector<std::size_t> first_row(items.size()), row_count(items.size());
  auto allocate = [&](std::size_t rows) {
    out.rows = rows;
    out.values.resize(rows * width);
    out.ts.resize(rows);
    out.symbol_of.resize(rows);
  };
  std::atomic<std::uint64_t>* done = progress ? &progress->done : nullptr;

  if (spec.warmup != WarmupPolicy::Skip) {
    // Every step gives a row (a window keeps the last ones), so each symbol's place is known
    // before it is built: a worker writes its cells straight into the table's columns.
    std::size_t rows = 0;
    const std::uint64_t window = spec.window.value_or(0);
    for (std::size_t i = 0; i < items.size(); ++i) {
      first_row[i] = rows;
      const std::size_t n = items[i].second->steps();
      row_count[i] = window != 0 && window < n ? static_cast<std::size_t>(window) : n;
      rows += row_count[i];
    }
    allocate(rows);
    std::atomic<std::size_t> freed_since_trim{0};
    run_pool(items.size(), threads, [&](std::size_t k) {
      const std::size_t i = order[k];
      const std::size_t at = first_row[i];
      prepared->replay_columns(*items[i].second, row_count[i], out.values.data() + at, out.rows,
                               out.ts.data() + at, done);
      std::fill_n(out.symbol_of.data() + at, row_count[i], static_cast<std::uint32_t>(i));
      if (!consume) return;
      const std::size_t freed = items[i].second->candles.capacity() * sizeof(Candle);
      *items[i].second = SymbolSeries{};
      // Trimming walks the allocator's free lists: once per 16 MiB freed, not per symbol.
      if (consume && freed_since_trim.fetch_add(freed) + freed >= (std::size_t{16} << 20)) {
        freed_since_trim.store(0);
        return_free_memory();
      }
    });
  } else {
    // A symbol's rows are known only once it is built: each comes back column by column and
    // goes to its place once every symbol's row count is known.
    std::vector<ColumnRows> parts(items.size());
    run_pool(items.size(), threads, [&](std::size_t k) {
      const std::size_t i = order[k];
      parts[i] = prepared->replay_kept(*items[i].second, done);
      if (consume) *items[i].second = SymbolSeries{};
    });
    std::size_t rows = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      first_row[i] = rows;
      row_count[i] = parts[i].rows;
      rows += parts[i].rows;
    }
    allocate(rows);
    run_pool(items.size(), threads, [&](std::size_t i) {
      ColumnRows& part = parts[i];
      const std::size_t at = first_row[i];
      for (std::size_t c = 0; c < width; ++c)
        std::copy_n(part.cells.get() + c * part.stride + part.first, part.rows,
                    out.values.data() + c * out.rows + at);
      std::copy_n(part.ts.data(), part.rows, out.ts.data() + at);
      std::fill_n(out.symbol_of.data() + at, part.rows, static_cast<std::uint32_t>(i));
      part = ColumnRows{};
    });
  }
  const std::size_t rows = out.rows;
  // Whole-table scaling after every symbol, in table order: each column on its own, which is
  // how the row-major table is scaled too.
  if (spec.scaling && rows > 0) {
    for (std::size_t c = 0; c < spec.features.size() && c < width; ++c)
      apply_scaling(*spec.scaling, std::span<double>(out.values.data() + c * rows, rows), 1, 1);
  }
  return out;
}

}  // namespace

Result<ColumnarTable, StoreError> build_columnar(const Universe& universe, const FeatureSpec& spec,
                                                 unsigned threads, BuildProgress* progress) {
  std::vector<std::pair<const std::string*, SymbolSeries*>> items;
  items.reserve(universe.size());
  // Read only: nothing is consumed here.
  for (const auto& [symbol, series] : universe)
    items.emplace_back(&symbol, const_cast<SymbolSeries*>(&series));
  return build_items(universe, items, spec, threads, progress, false);
}

Result<ColumnarTable, StoreError> build_columnar(Universe&& universe, const FeatureSpec& spec,
                                                 unsigned threads, BuildProgress* progress) {
  std::vector<std::pair<const std::string*, SymbolSeries*>> items;
  items.reserve(universe.size());
  for (auto it = universe.mutable_begin(); it != universe.mutable_end(); ++it)
    items.emplace_back(&it->first, &it->second);
  return build_items(universe, items, spec, threads, progress, true);
}

Result<ColumnarTable, StoreError> build_columnar_live(const Universe& universe,
                                                      const FeatureSpec& spec, LiveCache& cache,
                                                      LiveRows rows, unsigned threads,
                                                      BuildProgress* progress) {
  if (threads == 0) threads = usable_cores();
  ParallelFor parallel;
  if (threads > 1)
    parallel = [threads](std::size_t count, const std::function<void(std::size_t)>& job) {
      run_pool(count, threads, job);
    };
  auto table = build_live(universe, spec, cache, rows, progress ? &progress->done : nullptr,
                          progress ? &progress->total : nullptr, parallel);
  if (!table) return std::move(table).error();
  return columnar_table(*table);
}

namespace {

// out[j * rows + i] = in[i * cols + j]: row-major cells to column-major and back.
void transpose(const double* in, std::size_t rows, std::size_t cols, double* out) {
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < rows; ++i) out[j * rows + i] = in[i * cols + j];
}

}  // namespace

FeatureTable row_table(const ColumnarTable& t) {
  FeatureTable f;
  const std::size_t width = t.columns.size();
  f.columns = t.columns;
  f.symbols = t.symbols;
  f.rows = t.rows;
  f.index.resize(t.rows);
  for (std::size_t r = 0; r < t.rows; ++r) f.index[r] = {t.symbol_of[r], t.ts[r]};
  f.cells.resize(t.rows * width);
  transpose(t.values.data(), width, t.rows, f.cells.data());
  return f;
}

ColumnarTable columnar_table(const FeatureTable& f) {
  ColumnarTable t;
  const std::size_t width = f.columns.size();
  t.columns = f.columns;
  t.symbols = f.symbols;
  t.rows = f.rows;
  t.ts.resize(f.rows);
  t.symbol_of.resize(f.rows);
  for (std::size_t r = 0; r < f.rows; ++r) {
    t.ts[r] = f.index[r].ts;
    t.symbol_of[r] = f.index[r].symbol;
  }
  t.values.resize(f.rows * width);
  transpose(f.cells.data(), f.rows, width, t.values.data());
  return t;
}

// ---------------------------------------------------------------------------------------------
// Arrow export

namespace {

struct SchemaNode {
  std::string format, name;
  std::vector<ArrowSchema*> children;
};

void release_schema(ArrowSchema* s) {
  if (s == nullptr || s->release == nullptr) return;
  auto* node = static_cast<SchemaNode*>(s->private_data);
  for (ArrowSchema* c : node->children) {
    if (c->release) c->release(c);
    delete c;
  }
  delete node;
  s->release = nullptr;
}

void fill_schema(ArrowSchema* out, std::string format, std::string name, std::int64_t flags) {
  auto* node = new SchemaNode{std::move(format), std::move(name), {}};
  *out = ArrowSchema{node->format.c_str(),
                     node->name.c_str(),
                     nullptr,
                     flags,
                     0,
                     nullptr,
                     nullptr,
                     release_schema,
                     node};
}

// Everything one exported batch points into; each exported array (the batch and every column)
// holds a reference, so a consumer may keep any of them alone.
struct BatchData {
  std::shared_ptr<const ColumnarTable> table;
  std::vector<std::uint8_t> symbol_chars;
  std::vector<std::int32_t> offsets32;
  std::vector<std::int64_t> offsets64;
  std::vector<std::vector<std::uint8_t>> validity;  // per feature column, empty without nulls
  std::vector<std::array<const void*, 3>> buffers;  // per array: the batch, then each column
  std::vector<ArrowArray> arrays;                   // the columns
  std::vector<ArrowArray*> children;
};

void release_array(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  delete static_cast<std::shared_ptr<BatchData>*>(a->private_data);
  a->release = nullptr;
}

// The batch releases the columns its consumer did not move out, then its own reference.
void release_batch(ArrowArray* a) {
  if (a == nullptr || a->release == nullptr) return;
  for (std::int64_t c = 0; c < a->n_children; ++c) {
    ArrowArray* child = a->children[c];
    if (child->release) child->release(child);
  }
  delete static_cast<std::shared_ptr<BatchData>*>(a->private_data);
  a->release = nullptr;
}

// The `symbol` column as Arrow text: the table's rows come in runs of one symbol, so each run is
// its name repeated.
template <class Offset>
void symbol_text(const ColumnarTable& t, std::vector<Offset>& offsets,
                 std::vector<std::uint8_t>& chars) {
  offsets.resize(t.rows + 1);
  std::size_t total = 0;
  for (std::uint32_t s : t.symbol_of) total += t.symbols[s].size();
  chars.resize(total);
  std::size_t at = 0;
  for (std::size_t r = 0; r < t.rows;) {
    const std::uint32_t s = t.symbol_of[r];
    const std::string& name = t.symbols[s];
    for (; r < t.rows && t.symbol_of[r] == s; ++r) {
      offsets[r] = static_cast<Offset>(at);
      if (!name.empty()) std::memcpy(chars.data() + at, name.data(), name.size());
      at += name.size();
    }
  }
  offsets[t.rows] = static_cast<Offset>(at);
}

// Sets bit r of `bits` (little-endian within each byte, as Arrow reads them) where col[r] is not
// NaN; returns how many are set.
std::size_t validity_bits(std::span<const double> col, std::uint8_t* bits) {
  const std::size_t n = col.size();
  const double* x = col.data();
  std::size_t valid = 0;
  std::size_t r = 0;
  for (; r + 8 <= n; r += 8) {
    unsigned b = 0, count = 0;
    for (unsigned k = 0; k < 8; ++k) {
      const unsigned present = x[r + k] == x[r + k] ? 1u : 0u;
      b |= present << k;
      count += present;
    }
    bits[r / 8] = static_cast<std::uint8_t>(b);
    valid += count;
  }
  if (r < n) {
    unsigned b = 0;
    for (unsigned k = 0; r + k < n; ++k) {
      const unsigned present = x[r + k] == x[r + k] ? 1u : 0u;
      b |= present << k;
      valid += present;
    }
    bits[r / 8] = static_cast<std::uint8_t>(b);
  }
  return valid;
}

void make_batch(const std::shared_ptr<const ColumnarTable>& table, ArrowArray* out) {
  auto data = std::make_shared<BatchData>();
  const ColumnarTable& t = *table;
  data->table = table;
  const std::size_t ncols = 2 + t.columns.size();
  const auto n = static_cast<std::int64_t>(t.rows);

  std::size_t chars = 0;
  for (std::uint32_t s : t.symbol_of) chars += t.symbols[s].size();
  const bool large = chars > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  if (large)
    symbol_text(t, data->offsets64, data->symbol_chars);
  else
    symbol_text(t, data->offsets32, data->symbol_chars);

  // A NaN cell is a null: each column's validity bits and null count in one pass over it, the
  // bits dropped again for a column without nulls.
  data->validity.resize(t.columns.size());
  data->buffers.resize(ncols + 1);
  data->arrays.resize(ncols);
  data->children.resize(ncols);
  std::vector<std::int64_t> nulls(t.columns.size(), 0);
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    auto& bits = data->validity[c];
    bits.resize((t.rows + 7) / 8);
    const std::size_t valid = validity_bits(t.column(c), bits.data());
    nulls[c] = static_cast<std::int64_t>(t.rows - valid);
    if (valid == t.rows) std::vector<std::uint8_t>().swap(bits);
  }

  auto fill = [&](std::size_t k, std::int64_t null_count, std::int64_t nbuf) {
    ArrowArray& a = data->arrays[k];
    a = ArrowArray{n,
                   null_count,
                   0,
                   nbuf,
                   0,
                   data->buffers[k + 1].data(),
                   nullptr,
                   nullptr,
                   release_array,
                   new std::shared_ptr<BatchData>(data)};
    data->children[k] = &a;
  };
  // symbol
  data->buffers[1] = {nullptr,
                      large ? static_cast<const void*>(data->offsets64.data())
                            : static_cast<const void*>(data->offsets32.data()),
                      data->symbol_chars.data()};
  fill(0, 0, 3);
  // ts
  data->buffers[2] = {nullptr, t.ts.data(), nullptr};
  fill(1, 0, 2);
  for (std::size_t c = 0; c < t.columns.size(); ++c) {
    data->buffers[c + 3] = {data->validity[c].empty() ? nullptr : data->validity[c].data(),
                            t.values.data() + c * t.rows, nullptr};
    fill(c + 2, nulls[c], 2);
  }
  data->buffers[0] = {nullptr, nullptr, nullptr};
  *out = ArrowArray{n,
                    0,
                    0,
                    1,
                    static_cast<std::int64_t>(ncols),
                    data->buffers[0].data(),
                    data->children.data(),
                    nullptr,
                    release_batch,
                    new std::shared_ptr<BatchData>(data)};
}

struct StreamData {
  std::shared_ptr<const ColumnarTable> table;
  std::string ts_format;
  bool sent = false;
  std::string error;
};

void schema_of(const StreamData& d, ArrowSchema* out) {
  fill_schema(out, "+s", "", 0);
  auto* node = static_cast<SchemaNode*>(out->private_data);
  const ColumnarTable& t = *d.table;
  std::size_t chars = 0;
  for (std::uint32_t s : t.symbol_of) chars += t.symbols[s].size();
  const bool large = chars > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  auto add = [&](std::string format, const std::string& name, std::int64_t flags) {
    auto* c = new ArrowSchema;
    fill_schema(c, std::move(format), name, flags);
    node->children.push_back(c);
  };
  add(large ? "U" : "u", "symbol", 0);
  add(d.ts_format.empty() ? "l" : d.ts_format, "ts", 0);
  for (const std::string& c : t.columns) add("g", c, ARROW_FLAG_NULLABLE);
  out->n_children = static_cast<std::int64_t>(node->children.size());
  out->children = node->children.data();
}

int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
  try {
    schema_of(*static_cast<StreamData*>(s->private_data), out);
    return 0;
  } catch (...) {
    static_cast<StreamData*>(s->private_data)->error = "out of memory";
    return 12;  // ENOMEM
  }
}

int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
  auto* d = static_cast<StreamData*>(s->private_data);
  if (d->sent) {
    std::memset(out, 0, sizeof(*out));  // release == nullptr: the end of the stream
    return 0;
  }
  try {
    make_batch(d->table, out);
    d->sent = true;
    return 0;
  } catch (...) {
    d->error = "out of memory";
    return 12;
  }
}

const char* stream_last_error(ArrowArrayStream* s) {
  auto* d = static_cast<StreamData*>(s->private_data);
  return d->error.empty() ? nullptr : d->error.c_str();
}

void stream_release(ArrowArrayStream* s) {
  if (s == nullptr || s->release == nullptr) return;
  delete static_cast<StreamData*>(s->private_data);
  s->release = nullptr;
}

}  // namespace

void export_stream(std::shared_ptr<const ColumnarTable> table, const std::string& ts_format,
                   ArrowArrayStream* out) {
  auto* d = new StreamData{std::move(table), ts_format, false, {}};
  *out = ArrowArrayStream{stream_get_schema, stream_get_next, stream_last_error, stream_release, d};
}

}  // namespace ostrel::store
