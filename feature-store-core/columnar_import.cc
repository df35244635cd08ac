// The columnar door's reader: a long-form table of Arrow arrays into a universe. Every array is
// checked (arrow_check.h) before a cell of it is read.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "feature-store-core/arrow_check.h"
#include "feature-store-core/arrow_read.h"
#include "feature-store-core/columnar.h"

namespace ostrel::store {

namespace {

using namespace arrow_read;

// A readable name for a type in messages.
std::string type_name(const ArrowSchema* s) {
  // Every string encoding reads as "string" and both list widths as "list"; any type not grouped
  // here falls through to a message built from its raw format string.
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

// ---------------------------------------------------------------------------------------------
// The columns of a long-form table

constexpr std::array<std::string_view, 7> kCandleColumns{"symbol", "ts",    "open",  "high",
                                                         "low",    "close", "volume"};
// The eleven derivative members go together: if any one is present, all must be (checked in
// universe_from_columns), and their order here is the order of the field pointers filled for each
// DerivativesTick.
constexpr std::array<std::string_view, 11> kDerivColumns{
    "funding_rate",      "mark_price",       "index_price",      "futures_price",
    "open_interest",     "long_size",        "short_size",       "taker_buy_volume",
    "taker_sell_volume", "long_liquidation", "short_liquidation"};
// Optional feed columns; with kCandleColumns and kDerivColumns they make the full set
// is_input_column accepts.
constexpr std::array<std::string_view, 7> kFeedColumns{
    "reference", "deriv_timestamp", "bids", "asks", "trades", "sections", "section_timestamp"};

// Message for a fault of a whole column, with no row or symbol attached, such as a wrong type, a
// wrong row count or a duplicate.
StoreError column_error(std::string_view name, std::string_view what) {
  return StoreError::data("column " + backticked(name) + " " + std::string(what));
}

// Message for a fault in one cell, naming the row's symbol and the global row number counted
// across all chunks.
StoreError row_error(std::string_view symbol, std::string_view name, std::string_view what,
                     std::int64_t row) {
  std::string t = bounded_name(symbol);
  t += ": column " + backticked(name) + " " + std::string(what) + " at row " + std::to_string(row);
  return StoreError::data(std::move(t));
}

// A located column: its type and its chunks with the first row of each.
struct Col {
  // Null marks a column that was not found; operator bool tests exactly this.
  const InputColumn* in = nullptr;
  Type type = Type::Other;
  TimeUnit unit = TimeUnit::None;    // a timestamp's
  // For chunks of 100 and 150 rows this is {0, 100}; plain_run and Cursor map a global row to a
  // chunk through it.
  std::vector<std::int64_t> starts;  // first global row of each chunk

  // Lets a located column be tested like a pointer.
  explicit operator bool() const { return in != nullptr; }
  const std::string& name() const { return in->name; }
  // A top-level view of chunk k, taking the chunk's own offset into account through top_view.
  View chunk(std::size_t k) const { return top_view(in->schema, in->chunks[k]); }
};

// Walks rows in order, tracking the chunk of each column (all columns have the same chunking
// by rows only if they come from one stream; each column is followed on its own).
struct Cursor {
  // Each column has its own cursor, so columns with different chunk boundaries are read together
  // row by row.
  const Col* col;
  // k, start and end describe the chunk currently entered; end is exclusive.
  std::size_t k = 0;
  View v;
  std::int64_t start = 0, end = 0;

  // Starts on chunk 0 so the first seek only moves forward from there.
  explicit Cursor(const Col& c) : col(&c) { enter(0); }
  void enter(std::size_t k2) {
    k = k2;
    // For a column with no chunks nothing is entered and start and end stay 0.
    if (k < col->in->chunks.size()) {
      v = col->chunk(k);
      start = col->starts[k];
      // For chunks of 100 and 150 rows, entering chunk 1 gives start 100 and end 250.
      end = start + col->in->chunks[k]->length;
    }
  }
  // The view and local position of global row r (rows are visited in ascending order).
  std::int64_t seek(std::int64_t r) {
    while (r >= end && k + 1 < col->in->chunks.size()) enter(k + 1);
    // The loop skips empty chunks, since for them end equals start; it stops at the last chunk, so
    // a row past all chunks gives a position beyond that chunk, which the equal row counts checked
    // earlier keep from happening.
    return r - start;
  }
};

// Per struct field of a list<struct> column: which child, and its type.
struct Field {
  // Index of the field among the struct's children; -1 until find_field sets it.
  std::int64_t child = -1;
  Type type = Type::Other;
  // Time unit from the field's format, used to convert a trade's timestamp to milliseconds.
  TimeUnit unit = TimeUnit::None;
};

// Finds the struct field with the given name, requires `accept` to approve its type, and records
// its child index, type and time unit.
Result<Field, StoreError> find_field(const Col& c, const ArrowSchema* st, std::string_view field,
                                     std::string_view shape, bool (*accept)(Type)) {
  // The first child with a matching name wins.
  for (std::int64_t i = 0; i < st->n_children; ++i) {
    const ArrowSchema* f = st->children[i];
    if (f->name && std::string_view(f->name) == field) {
      const Type t = type_of(f);
      if (!accept(t))
        return column_error(c.name(), "must be a list of " + std::string(shape) + ": field " +
                                          backticked(field) + " has type " + type_name(f));
      return Field{i, t, format_unit(f->format)};
    }
  }
  // The shape string appears in both messages so the user sees the full expected layout.
  return column_error(c.name(), "must be a list of " + std::string(shape) + ": it has no field " +
                                    backticked(field));
}

// Plain functions, not lambdas with captures, so they fit the bool (*)(Type) slots of find_field
// and list_column.
bool accept_number(Type t) { return is_number(t); }
bool accept_integer(Type t) { return is_integer(t); }
bool accept_bool(Type t) { return t == Type::Bool; }
bool accept_side(Type t) { return is_string(t); }

// A list<struct<...>> column: the list type, the struct's schema and its fields by name.
struct ListCol {
  // The located column, copied here so the list reader carries its name and chunk starts.
  Col col;
  Type list = Type::Other;
  // In the same order as the pairs passed to list_column, so fields[0] is the first requested name
  // and so on; the readers below index by that position.
  std::vector<Field> fields;
};

// Accepts only a List or LargeList whose single child is a struct holding every requested field
// with an accepted type; extra struct fields are ignored.
Result<ListCol, StoreError> list_column(
    const Col& c, std::string_view shape,
    std::initializer_list<std::pair<std::string_view, bool (*)(Type)>> fields) {
  ListCol lc;
  lc.col = c;
  lc.list = c.type;
  const ArrowSchema* s = c.in->schema;
  // Any other shape, including a struct of the wrong kind or a plain list of numbers, is refused
  // with the type actually found.
  if ((lc.list != Type::List && lc.list != Type::LargeList) || s->n_children != 1 ||
      type_of(s->children[0]) != Type::Struct)
    return column_error(c.name(),
                        "must be a list of " + std::string(shape) + ", found " + type_name(s));
  for (const auto& [name, accept] : fields) {
    auto f = find_field(c, s->children[0], name, shape, accept);
    // The first missing or mistyped field ends the check.
    if (!f) return std::move(f).error();
    lc.fields.push_back(*f);
  }
  return lc;
}

// The struct elements of row j of a list column, as (struct view, first, last).
struct Items {
  // The struct child and the half-open range [first, last) of its elements that belong to one row.
  View st;
  std::int64_t first = 0, last = 0;
};

// list_range gives the row's element range from the list offsets, which index the struct child
// directly.
Items items_at(const ListCol& lc, const View& v, std::int64_t j) {
  const auto [b, e] = list_range(lc.list, v, j);
  const ArrowArray* child = v.array->children[0];
  // The child's own offset becomes the view's base.
  return {View{v.schema->children[0], child, child->offset}, b, e};
}

// Whether any field of struct element i (or the element itself) is null.
bool item_null(const Items& it, const ListCol& lc, std::int64_t i) {
  // A null struct element counts as null even if its fields hold values.
  if (!valid(it.st, i)) return true;
  for (const Field& f : lc.fields)
    if (!valid(field_view(it.st, f.child), i)) return true;
  return false;
}

// The values of rows [first, last] of a column as one array of `type` read in place, when they
// lie in one chunk of that type without nulls, suitably aligned; nullptr otherwise.
const void* plain_run(const Col& c, Type type, std::int64_t first, std::int64_t last) {
  // A column of another type (a float32 price, an int32 ts) is never read in place.
  if (c.type != type) return nullptr;
  // The last chunk whose first row is at or before `first`: with starts {0, 100, 250} and first
  // 120 this is chunk 1; with an empty chunk 1, starts {0, 100, 100} and first 100 give chunk 2,
  // skipping the empty one.
  const auto k = static_cast<std::size_t>(
      std::upper_bound(c.starts.begin(), c.starts.end(), first) - c.starts.begin() - 1);
  const ArrowArray* a = c.in->chunks[k];
  const std::int64_t start = c.starts[k];
  // The whole run must end inside that chunk, and the chunk must have a values buffer.
  if (last >= start + a->length || a->n_buffers < 2 || a->buffers[1] == nullptr) return nullptr;
  // A chunk with nulls is never lent, since its values buffer holds unspecified bytes at null
  // slots.
  if (!(a->null_count == 0 || a->buffers[0] == nullptr)) return nullptr;
  // Byte address of row `first` in the values buffer, counting the chunk's own offset.
  const char* p = static_cast<const char*>(a->buffers[1]) +
                  (a->offset + first - start) * std::int64_t{sizeof(double)};
  // A misaligned buffer cannot be read through a typed pointer, so that run is copied instead.
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(double) != 0) return nullptr;
  return p;
}

}  // namespace

// A linear scan over the 25 known names.
bool is_input_column(std::string_view name) {
  for (auto n : kCandleColumns)
    if (n == name) return true;
  for (auto n : kDerivColumns)
    if (n == name) return true;
  for (auto n : kFeedColumns)
    if (n == name) return true;
  return false;
}

// Gives each row a code into the distinct symbol names, numbered by first appearance.
Result<SymbolCodes, StoreError> read_symbols(const InputColumn& column) {
  Col sym;
  sym.in = &column;
  sym.type = type_of(column.schema);
  std::int64_t rows = 0;
  // Chunk starts are built here as well, since this function can be called on its own without
  // universe_from_columns.
  for (const ArrowArray* a : column.chunks) {
    sym.starts.push_back(rows);
    rows += a->length;
  }
  // For a dictionary column the value type is that of the dictionary, not of the indices.
  const Type sym_value = sym.type == Type::Dict ? type_of(column.schema->dictionary) : sym.type;
  if (!is_string(sym_value))
    return column_error(column.name, "must hold strings, found " + type_name(column.schema));
  std::vector<std::string> names;
  // Sized to the full row count up front; every slot is written below or the function returns an
  // error first.
  std::vector<std::uint32_t> row_symbol(static_cast<std::size_t>(rows));
  {
    std::unordered_map<std::string, std::uint32_t> ids;
    // `last` views the key stored in the map; unordered_map keeps its elements in place on rehash,
    // so the view stays valid while new names are added.
    std::string_view last;
    std::uint32_t last_id = 0;
    bool have_last = false;
    // kBadText for a symbol that is not UTF-8: distinct byte strings must stay distinct
    // symbols, and every table library downstream reads them as text.
    constexpr std::uint32_t kBadText = std::numeric_limits<std::uint32_t>::max();
    auto id_of = [&](std::string_view s) {
      // Fast path for runs of rows with the same symbol, which skips hashing.
      if (have_last && same_text(s, last)) return last_id;
      // A new name takes the next code: rows "A", "B", "A" get codes 0, 1, 0.
      auto [it, fresh] = ids.try_emplace(std::string(s), static_cast<std::uint32_t>(names.size()));
      // Invalid text is caught the first time a name is seen; the caller stops at once, so that
      // name never gets a slot in `names`.
      if (fresh && !is_valid_utf8(s)) return kBadText;
      if (fresh) names.emplace_back(s);
      last = it->first;
      last_id = it->second;
      have_last = true;
      return last_id;
    };
    auto bad_text = [&](std::int64_t row) {
      return column_error(column.name,
                          "holds text that is not valid UTF-8 at row " + std::to_string(row));
    };
    // Rows are coded chunk by chunk, with start + j giving the global row.
    for (std::size_t k = 0; k < sym.in->chunks.size(); ++k) {
      const View v = sym.chunk(k);
      const std::int64_t n = sym.in->chunks[k]->length;
      const std::int64_t start = sym.starts[k];
      if (sym.type == Type::Dict) {
        // The index type comes from the dictionary column's own format.
        const Type it = format_type(sym.in->schema->format);
        const ArrowArray* dict = v.array->dictionary;
        const View dv{sym.in->schema->dictionary, dict, dict->offset};
        // Caches the code of each dictionary entry for this chunk (-1 until seen), so each entry
        // is decoded and hashed at most once per chunk however many rows point to it.
        std::vector<std::int64_t> memo(static_cast<std::size_t>(dict->length), -1);
        for (std::int64_t j = 0; j < n; ++j) {
          std::int64_t d = 0;
          // A null index, an index outside the dictionary or a null dictionary entry are all
          // reported as a null at that row.
          if (!valid(v, j) || !integer_at(it, v, j, &d) || d < 0 || d >= dict->length ||
              !valid(dv, d))
            return column_error(column.name, "has a null at row " + std::to_string(start + j));
          auto& m = memo[static_cast<std::size_t>(d)];
          if (m < 0) m = id_of(string_at(sym_value, dv, d));
          // The memo also stores kBadText, so the error is returned on every row that uses that
          // entry.
          if (m == kBadText) return bad_text(start + j);
          row_symbol[static_cast<std::size_t>(start + j)] = static_cast<std::uint32_t>(m);
        }
      } else {
        for (std::int64_t j = 0; j < n; ++j) {
          if (!valid(v, j))
            return column_error(column.name, "has a null at row " + std::to_string(start + j));
          const std::uint32_t id = id_of(string_at(sym.type, v, j));
          if (id == kBadText) return bad_text(start + j);
          row_symbol[static_cast<std::size_t>(start + j)] = id;
        }
      }
    }
  }
  // names and codes go out together; codes index into names.
  return SymbolCodes{std::move(names), std::move(row_symbol)};
}

// Builds every symbol's series in three passes over the rows: symbol codes, then candles, then
// each feed in turn.
Result<Universe, StoreError> universe_from_columns(std::span<const InputColumn> columns,
                                                   bool borrow) {
  // Locate every known column once; a repeated name would be ambiguous.
  std::unordered_map<std::string_view, Col> by_name;
  for (const InputColumn& in : columns) {
    // Columns with unknown names are ignored here; callers can list them with is_input_column.
    if (!is_input_column(in.name)) continue;
    // by_name keys are views of InputColumn::name, which the caller's span keeps alive for the
    // whole call.
    if (by_name.count(in.name)) return column_error(in.name, "appears more than once");
    // Every array is checked before any of its cells is read: a malformed one is refused here
    // rather than read out of bounds later.
    if (auto e = arrow_schema_problem(in.schema))
      return column_error(in.name, "is not a valid Arrow array: " + *e);
    Col c;
    c.in = &in;
    c.type = type_of(in.schema);
    c.unit = format_unit(in.schema->format);
    std::int64_t at = 0;
    for (const ArrowArray* a : in.chunks) {
      if (auto e = arrow_array_problem(in.schema, a))
        return column_error(in.name, "is not a valid Arrow array: " + *e);
      // Guards the running row count against signed overflow before it is added to.
      if (a->length > std::numeric_limits<std::int64_t>::max() - at)
        return column_error(in.name, "has more rows than a table can hold");
      c.starts.push_back(at);
      at += a->length;
    }
    // The string_view key points into `in`, not into the Col, so the later move of c leaves it
    // valid.
    by_name.emplace(in.name, std::move(c));
  }
  auto find = [&](std::string_view n) -> const Col* {
    auto it = by_name.find(n);
    return it == by_name.end() ? nullptr : &it->second;
  };
  // All seven candle columns are required; feeds are optional.
  for (auto n : kCandleColumns)
    if (!find(n)) return StoreError::data("missing column " + backticked(n));

  const Col& sym = *find("symbol");
  std::int64_t rows = 0;
  for (const ArrowArray* a : sym.in->chunks) rows += a->length;
  // Every known column, optional ones included, must have exactly as many rows as `symbol`; this
  // is what lets cursors over different columns follow the same global row.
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
  // An absent column passes the check, so optional columns are only type-checked when present.
  auto need = [&](const Col* c, bool (*accept)(Type),
                  std::string_view what) -> std::optional<StoreError> {
    if (c && !accept(c->type))
      return column_error(c->name(),
                          "must hold " + std::string(what) + ", found " + type_name(c->in->schema));
    return std::nullopt;
  };
  if (auto e = need(find("ts"), accept_integer, "integers or timestamps")) return *e;
  // A reference column must hold numbers like the prices, since each of its cells becomes a
  // candle's price.
  for (auto n : {"open", "high", "low", "close", "volume", "reference"})
    if (auto e = need(find(n), accept_number, "numbers")) return *e;
  for (auto n : {"deriv_timestamp", "section_timestamp"})
    if (auto e = need(find(n), accept_integer, "integers or timestamps")) return *e;
  // Derivative columns are all-or-none: one present requires the other ten.
  const bool has_deriv = std::any_of(kDerivColumns.begin(), kDerivColumns.end(),
                                     [&](std::string_view n) { return find(n) != nullptr; });
  if (has_deriv) {
    for (auto n : kDerivColumns) {
      if (!find(n))
        return StoreError::data("missing column " + backticked(n) +
                                ", which a derivatives tick needs beside the other members");
      if (auto e = need(find(n), accept_number, "numbers")) return *e;
    }
  }
  // Bids without asks, or asks without bids, are refused; the message names the side that is
  // missing.
  if (static_cast<bool>(find("bids")) != static_cast<bool>(find("asks")))
    return StoreError::data(std::string("missing column ") + (find("bids") ? "`asks`" : "`bids`") +
                            ": order books need both sides");
  std::optional<ListCol> bids, asks, trades, sections;
  // Price first, size second: the levels reader takes fields[0] as price and fields[1] as size.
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
    // The trades reader depends on this order of fields: price, size, side, timestamp.
    auto l = list_column(*c, "struct<price, size, side, timestamp>",
                         {{"price", accept_number},
                          {"size", accept_number},
                          {"side", accept_side},
                          {"timestamp", accept_integer}});
    if (!l) return std::move(l).error();
    trades = std::move(*l);
  }
  if (const Col* c = find("sections")) {
    // The sections reader depends on this order of fields: change, volume, new_high, new_low.
    auto l = list_column(*c, "struct<change, volume, new_high, new_low>",
                         {{"change", accept_number},
                          {"volume", accept_number},
                          {"new_high", accept_bool},
                          {"new_low", accept_bool}});
    if (!l) return std::move(l).error();
    sections = std::move(*l);
  }

  // Pass 1: the symbol of every row, in order of first appearance.
  auto symbols = read_symbols(*sym.in);
  // A null or non-UTF-8 symbol ends the read here, before any candle is copied.
  if (!symbols) return std::move(symbols).error();
  std::vector<std::string> names = std::move(symbols->names);
  const std::vector<std::uint32_t> row_symbol = std::move(symbols->codes);
  std::vector<std::size_t> counts(names.size(), 0);
  std::vector<std::int64_t> first_row(names.size(), -1), last_row(names.size(), -1);
  // Counts rows per symbol and records each symbol's first and last row; for rows A, B, A symbol A
  // has count 2, first 0 and last 2.
  for (std::size_t r = 0; r < row_symbol.size(); ++r) {
    const std::uint32_t s = row_symbol[r];
    if (counts[s]++ == 0) first_row[s] = static_cast<std::int64_t>(r);
    last_row[s] = static_cast<std::int64_t>(r);
  }
  // One series per code, so series[s] belongs to names[s].
  std::vector<SymbolSeries> series(names.size());
  // Evaluators read date-times in milliseconds whatever unit they came in; rows keep the
  // caller's own values where the conversion changed them.
  const TimeUnit ts_unit = find("ts")->unit;
  // True when ts is a timestamp with a unit other than milliseconds; such values are converted, so
  // the raw ones are kept too.
  const bool keep_caller_ts = ts_unit != TimeUnit::None && ts_unit != TimeUnit::Milli;
  const std::array<const Col*, 6> candle_cols{find("ts"),  find("open"),  find("high"),
                                              find("low"), find("close"), find("volume")};
  // Lending happens only when asked and when ts needs no conversion, since a borrowed ts buffer is
  // read as milliseconds unchanged.
  for (std::size_t s = 0; s < names.size() && borrow && !keep_caller_ts; ++s) {
    const std::int64_t first = first_row[s], last = last_row[s];
    // The symbol's rows must be one unbroken run: rows 10 to 14 with count 5 qualify, while rows
    // 10 and 12 with count 2 do not.
    if (counts[s] == 0 || last - first + 1 != static_cast<std::int64_t>(counts[s])) continue;
    std::array<const void*, 6> at{};
    bool ok = true;
    for (std::size_t f = 0; f < at.size() && ok; ++f)
      ok = (at[f] = plain_run(*candle_cols[f], f == 0 ? Type::I64 : Type::F64, first, last));
    if (!ok) continue;
    // Pointers into the caller's buffers plus the row count; these buffers must outlive the
    // universe.
    series[s].borrowed = BorrowedCandles{static_cast<const std::int64_t*>(at[0]),
                                         static_cast<const double*>(at[1]),
                                         static_cast<const double*>(at[2]),
                                         static_cast<const double*>(at[3]),
                                         static_cast<const double*>(at[4]),
                                         static_cast<const double*>(at[5]),
                                         counts[s]};
  }
  // The symbols whose candles are copied into their own columns (null: borrowed).
  std::vector<CandleChunks*> next(names.size(), nullptr);
  for (std::size_t s = 0; s < names.size(); ++s) {
    // Borrowed symbols keep a null entry in `next`, so the candle pass skips their rows.
    if (series[s].borrowed) continue;
    // Reserves the symbol's exact row count before any candle is pushed.
    series[s].columns.reserve_more(counts[s]);
    next[s] = &series[s].columns;
  }

  // Pass 2: candles, each written to its place in its symbol's series (borrowed ones are read in
  // place). Where every candle column of a run of rows lies in one chunk of int64 (ts, not to be
  // converted) or float64 (prices) without nulls, the run is read straight from the buffers, as
  // pandas, numpy and most Arrow producers hand them over; other runs cell by cell with checks.
  {
    Cursor ts(*find("ts"));
    std::array<Cursor, 5> px{Cursor(*find("open")), Cursor(*find("high")), Cursor(*find("low")),
                             Cursor(*find("close")), Cursor(*find("volume"))};
    // A column is plain when its type matches and its current chunk has no nulls or no validity
    // buffer.
    auto plain = [](const Cursor& c, Type t) {
      const ArrowArray* a = c.v.array;
      return c.col->type == t &&
             (a->null_count == 0 || a->n_buffers == 0 || a->buffers[0] == nullptr);
    };
    for (std::int64_t r = 0; r < rows;) {
      // The run of rows that lies in the current chunk of every column.
      ts.seek(r);
      // The run ends at the nearest chunk end across all six columns, so inside it every column
      // stays in one chunk.
      std::int64_t end = std::min(rows, ts.end);
      // Converted timestamps always take the checked path, which also records the raw values.
      bool fast = !keep_caller_ts && plain(ts, Type::I64);
      for (Cursor& c : px) {
        c.seek(r);
        end = std::min(end, c.end);
        fast = fast && plain(c, Type::F64);
      }
      if (end <= r) end = r + 1;  // a column shorter than `symbol` was refused above
      if (fast) {
        for (; r < end; ++r) {
          const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
          if (!next[s]) continue;
          // No validity or range checks are needed here, since `plain` already proved every column
          // of the run has the right type and no nulls.
          next[s]->push_back(
              Candle{load<std::int64_t>(ts.v.array, 1, ts.v.base + r - ts.start),
                     load<double>(px[0].v.array, 1, px[0].v.base + r - px[0].start),
                     load<double>(px[1].v.array, 1, px[1].v.base + r - px[1].start),
                     load<double>(px[2].v.array, 1, px[2].v.base + r - px[2].start),
                     load<double>(px[3].v.array, 1, px[3].v.base + r - px[3].start),
                     load<double>(px[4].v.array, 1, px[4].v.base + r - px[4].start)});
        }
        continue;
      }
      // The checked path: every cell is tested for null and range, and errors carry the row's
      // symbol and global row.
      for (; r < end; ++r) {
        const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
        if (!next[s]) continue;
        Candle c;
        // Seeks are repeated per row, so a column whose chunk ends inside the run still moves on
        // correctly.
        const std::int64_t j = ts.seek(r);
        if (!valid(ts.v, j)) return row_error(names[s], "ts", "has a null", r);
        std::int64_t raw = 0;
        // A value that does not fit in int64, such as a large unsigned integer, is refused rather
        // than wrapped.
        if (!integer_at(ts.col->type, ts.v, j, &raw))
          return row_error(names[s], "ts", "has a value beyond the signed 64-bit range", r);
        // Converting seconds, microseconds or nanoseconds to milliseconds can leave the int64
        // range.
        if (!to_millis(raw, ts.col->unit, &c.ts))
          return row_error(names[s], "ts", "has a date-time beyond the range of milliseconds", r);
        // The raw value is kept beside each candle of the symbol, in the same order.
        if (keep_caller_ts) {
          auto& orig = series[s].caller_ts;
          if (!orig) orig.emplace().reserve(counts[s]);
          orig->push_back(raw);
        }
        // Matches the cursor order in px: open, high, low, close, volume.
        double* field[5] = {&c.open, &c.high, &c.low, &c.close, &c.volume};
        for (std::size_t f = 0; f < 5; ++f) {
          const std::int64_t jf = px[f].seek(r);
          if (!valid(px[f].v, jf)) return row_error(names[s], px[f].col->name(), "has a null", r);
          *field[f] = number_at(px[f].col->type, px[f].v, jf);
        }
        // Candles follow row order within a symbol; nothing is sorted.
        next[s]->push_back(c);
      }
    }
  }

  // Pass 3: feeds. A row's entry exists when its cell is not null.
  auto candle_ts = [&](std::int64_t r, std::uint32_t s, std::size_t at) {
    (void)r;
    // The timestamp of the symbol's at-th candle, whether copied or borrowed; the row index is not
    // needed.
    return series[s].ts_at(at);
  };
  // The candle position of each row within its symbol, which only feed entries need: a table of
  // candles alone does not pay for a row-sized array.
  const bool any_feed =
      find("reference") || has_deriv || find("bids") || find("trades") || find("sections");
  std::vector<std::size_t> step(names.size(), 0);
  // Left empty when no feed column exists, so a candles-only table never allocates this row-sized
  // array.
  std::vector<std::size_t> row_step(any_feed ? static_cast<std::size_t>(rows) : 0);
  for (std::int64_t r = 0; any_feed && r < rows; ++r) {
    const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
    // The position of each row among its symbol's rows: rows A, B, A get steps 0, 0, 1.
    row_step[static_cast<std::size_t>(r)] = step[s]++;
  }

  if (const Col* c = find("reference")) {
    Cursor cur(*c);
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t j = cur.seek(r);
      // A null cell leaves that step without a reference entry, so the list can be shorter than
      // the candles.
      if (!valid(cur.v, j)) continue;
      const std::uint32_t s = row_symbol[static_cast<std::size_t>(r)];
      auto& list = series[s].reference;
      if (!list) list.emplace().reserve(counts[s]);
      const double x = number_at(c->type, cur.v, j);
      // The reference value fills all four prices, with volume 0 and the timestamp of the same
      // step's candle.
      list->push_back(
          Candle{candle_ts(r, s, row_step[static_cast<std::size_t>(r)]), x, x, x, x, 0.0});
    }
  }
  // Whether a row has a tick depends only on funding_rate, the first derivative column; once it
  // has a value, a null in any other member is an error.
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
      // Same order as kDerivColumns, which the cursors above follow.
      double* field[11] = {&d.funding_rate,     &d.mark_price,       &d.index_price,
                           &d.futures_price,    &d.open_interest,    &d.long_size,
                           &d.short_size,       &d.taker_buy_volume, &d.taker_sell_volume,
                           &d.long_liquidation, &d.short_liquidation};
      for (std::size_t f = 0; f < cur.size(); ++f) {
        const std::int64_t j = cur[f].seek(r);
        if (!valid(cur[f].v, j)) return row_error(names[s], cur[f].col->name(), "has a null", r);
        *field[f] = number_at(cur[f].col->type, cur[f].v, j);
      }
      // The candle's timestamp is the default, replaced by deriv_timestamp when that column
      // exists; there a null is an error, not a missing tick.
      d.timestamp = candle_ts(r, s, row_step[static_cast<std::size_t>(r)]);
      if (tcur) {
        const std::int64_t j = tcur->seek(r);
        if (!valid(tcur->v, j) || !integer_at(tcur->col->type, tcur->v, j, &d.timestamp) ||
            !to_millis(d.timestamp, tcur->col->unit, &d.timestamp))
          return row_error(names[s], "deriv_timestamp", "has a null or out-of-range value", r);
      }
      auto& list = series[s].derivs;
      if (!list) list.emplace().reserve(counts[s]);
      list->push_back(d);
    }
  }
  // Reads one side of a book into `out`, refusing the whole row if any level or any of its fields
  // is null.
  auto levels = [&](const ListCol& lc, const View& v, std::int64_t j, std::string_view sname,
                    std::int64_t r, std::vector<Level>& out) -> std::optional<StoreError> {
    const Items it = items_at(lc, v, j);
    out.reserve(static_cast<std::size_t>(it.last - it.first));
    // Price and size views come from fields[0] and fields[1], in the order of level_fields.
    const View pv = field_view(it.st, lc.fields[0].child),
               sv = field_view(it.st, lc.fields[1].child);
    for (std::int64_t i = it.first; i < it.last; ++i) {
      if (item_null(it, lc, i)) return row_error(sname, lc.col.name(), "has a null level", r);
      out.push_back({number_at(lc.fields[0].type, pv, i), number_at(lc.fields[1].type, sv, i)});
    }
    return std::nullopt;
  };
  if (bids) {
    // Both sides are read together row by row: a row with neither side has no book, and a row with
    // only one side is an error.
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
  // A non-null empty list still adds an entry, an empty vector of prints for that step.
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
        // Only the exact lowercase strings "buy" and "sell" are accepted.
        if (side == "buy")
          t.side = Side::Buy;
        else if (side == "sell")
          t.side = Side::Sell;
        else
          return row_error(names[s], "trades", "has a side other than \"buy\" or \"sell\"", r);
        // Trade timestamps are converted to milliseconds using the unit recorded for the field.
        if (!integer_at(lc.fields[3].type, tv, i, &t.timestamp) ||
            !to_millis(t.timestamp, lc.fields[3].unit, &t.timestamp))
          return row_error(names[s], "trades", "has a timestamp beyond the signed 64-bit range", r);
        list.push_back(t);
      }
      auto& feed = series[s].trades;
      // The feed holds one vector of prints per step that has trades.
      if (!feed) feed.emplace().reserve(counts[s]);
      feed->push_back(std::move(list));
    }
  }
  if (sections) {
    Cursor sc(sections->col);
    std::optional<Cursor> tcur;
    // An optional column that replaces the candle timestamp of each cross-section, as
    // deriv_timestamp does for ticks.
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
        // Any null member, or any null field of a member, refuses the whole row.
        if (item_null(it, lc, i)) return row_error(names[s], "sections", "has a null member", r);
        CrossSectionMember m;
        m.change = number_at(lc.fields[0].type, cv, i);
        m.volume = number_at(lc.fields[1].type, vv, i);
        m.new_high = bool_at(hv, i);
        m.new_low = bool_at(lv, i);
        cs.members.push_back(m);
      }
      // The candle's timestamp is the default when no section_timestamp column exists.
      cs.timestamp = candle_ts(r, s, row_step[static_cast<std::size_t>(r)]);
      if (tcur) {
        const std::int64_t jt = tcur->seek(r);
        if (!valid(tcur->v, jt) || !integer_at(tcur->col->type, tcur->v, jt, &cs.timestamp) ||
            !to_millis(cs.timestamp, tcur->col->unit, &cs.timestamp))
          return row_error(names[s], "section_timestamp", "has a null or out-of-range value", r);
      }
      auto& feed = series[s].sections;
      if (!feed) feed.emplace().reserve(counts[s]);
      feed->push_back(std::move(cs));
    }
  }

  // Symbols are added in order of first appearance, each with the series built for its code.
  Universe u;
  for (std::size_t s = 0; s < names.size(); ++s)
    u.insert(std::move(names[s]), std::move(series[s]));
  return u;
}

}  // namespace ostrel::store
