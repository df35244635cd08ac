// Fuzz target for the columnar door's reader: Arrow C data interface structs built from the
// input bytes (formats, lengths, offsets, null counts, buffer counts and contents, children,
// dictionaries, several chunks per column) must be read into a universe or refused with a data
// error, never read out of bounds, crash or leak.
//
// The structs may lie about anything the interface lets a reader check (counts, pointers,
// offsets, lengths of children, view indices against the declared variadic buffer sizes). What
// the interface cannot carry, the size of a plain buffer, is always large enough for the layout
// the struct names: a reader has no way to verify it, so lying there would only find the
// interface's limit.
//
// Input: a stream of bytes read on demand; when it runs out every further byte is 0.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feature-store-core/arrow_abi.h"
#include "feature-store-core/columnar.h"

namespace {

using ostrel::store::InputColumn;

class Bytes {
 public:
  Bytes(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  std::uint8_t u8() { return i_ < n_ ? p_[i_++] : 0; }
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : u8() % n; }
  // Never once the input has run out, so a short input ends in plain shapes.
  bool chance(unsigned in256) { return i_ < n_ && u8() < in256; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
};

void release_schema(ArrowSchema* s) { s->release = nullptr; }
void release_array(ArrowArray* a) { a->release = nullptr; }

// Owns every struct, string and buffer of one input; nothing is freed before the read ends.
struct Arena {
  std::deque<ArrowSchema> schemas;
  std::deque<ArrowArray> arrays;
  std::deque<std::string> strings;
  std::deque<std::vector<std::uint8_t>> buffers;
  std::deque<std::vector<const void*>> buffer_lists;
  std::deque<std::vector<ArrowSchema*>> schema_lists;
  std::deque<std::vector<ArrowArray*>> array_lists;

  const char* text(std::string s) { return strings.emplace_back(std::move(s)).c_str(); }
  std::uint8_t* buffer(Bytes& in, std::size_t size) {
    auto& b = buffers.emplace_back(std::max<std::size_t>(size, 1));
    for (auto& x : b) x = in.u8();
    return b.data();
  }
};

constexpr const char* kColumns[] = {
    "symbol",          "ts",   "open", "high",   "low",      "close",        "volume",
    "reference",       "bids", "asks", "trades", "sections", "funding_rate", "mark_price",
    "deriv_timestamp", "other"};
constexpr const char* kLeafFormats[] = {"c",    "C",    "s",    "S",       "i", "I", "l",
                                        "L",    "f",    "g",    "b",       "u", "U", "vu",
                                        "tsn:", "tsu:", "tss:", "tsm:UTC", "e", "z", "tdD"};
constexpr const char* kFields[] = {"price",  "size",     "side",    "timestamp", "change",
                                   "volume", "new_high", "new_low", "x"};

std::size_t item_size(std::string_view f) {
  if (f == "c" || f == "C") return 1;
  if (f == "s" || f == "S" || f == "e") return 2;
  if (f == "i" || f == "I" || f == "f" || f == "tdD") return 4;
  if (f == "b") return 0;
  return 8;
}

// A schema for a column: leaves, dictionaries of strings, lists of structs, structs.
ArrowSchema* make_schema(Arena& a, Bytes& in, int depth) {
  ArrowSchema& s = a.schemas.emplace_back();
  s = ArrowSchema{nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr, release_schema, nullptr};
  const std::size_t kind = depth >= 3 ? 0 : in.pick(8);
  if (kind <= 4) {
    s.format = kLeafFormats[in.pick(std::size(kLeafFormats))];
  } else if (kind == 5) {  // dictionary-encoded strings
    s.format = in.chance(200) ? "i" : "g";
    s.dictionary = make_schema(a, in, 3);
    if (in.chance(40)) s.dictionary = nullptr;  // a missing dictionary where one was meant
  } else if (kind == 6) {
    s.format = in.chance(128) ? "+l" : "+L";
    s.n_children = in.chance(245) ? 1 : static_cast<std::int64_t>(in.pick(3));
  } else {
    s.format = "+s";
    s.n_children = static_cast<std::int64_t>(in.pick(5));
  }
  if (in.chance(4)) s.format = nullptr;
  if (s.n_children > 0) {
    auto& list = a.schema_lists.emplace_back();
    for (std::int64_t c = 0; c < s.n_children; ++c) {
      ArrowSchema* child = (std::string_view(s.format ? s.format : "") == "+s" || depth >= 2)
                               ? make_schema(a, in, 3)
                               : make_schema(a, in, depth + 1);
      child->name = kFields[in.pick(std::size(kFields))];
      list.push_back(in.chance(4) ? nullptr : child);
    }
    s.children = list.data();
  }
  return &s;
}

ArrowSchema* leaf(Arena& a, const char* format, const char* name = nullptr) {
  ArrowSchema& s = a.schemas.emplace_back();
  s = ArrowSchema{format, name, nullptr, 0, 0, nullptr, nullptr, release_schema, nullptr};
  return &s;
}

// Mostly the type a known column should have, so reading gets past the type checks and into the
// cells; otherwise any schema.
ArrowSchema* schema_for(Arena& a, Bytes& in, std::string_view name) {
  if (in.chance(40)) return make_schema(a, in, 0);
  auto pick = [&](std::initializer_list<const char*> fs) { return fs.begin()[in.pick(fs.size())]; };
  if (name == "symbol") {
    if (in.chance(60)) {
      ArrowSchema* s = leaf(a, pick({"i", "c", "L"}));
      s->dictionary = leaf(a, pick({"u", "U", "vu"}));
      return s;
    }
    return leaf(a, pick({"u", "U", "vu"}));
  }
  if (name == "ts" || name == "deriv_timestamp")
    return leaf(a, pick({"l", "i", "L", "tsn:", "tsu:", "tss:", "tsm:"}));
  auto list_of = [&](std::initializer_list<std::pair<const char*, const char*>> fields) {
    auto& kids = a.schema_lists.emplace_back();
    for (const auto& [field, format] : fields) kids.push_back(leaf(a, format, field));
    ArrowSchema* st = leaf(a, "+s");
    st->n_children = static_cast<std::int64_t>(kids.size());
    st->children = kids.data();
    auto& one = a.schema_lists.emplace_back(1, st);
    ArrowSchema* l = leaf(a, in.chance(200) ? "+l" : "+L");
    l->n_children = 1;
    l->children = one.data();
    return l;
  };
  if (name == "bids" || name == "asks") return list_of({{"price", "g"}, {"size", "g"}});
  if (name == "trades")
    return list_of({{"price", "g"},
                    {"size", "g"},
                    {"side", pick({"u", "vu"})},
                    {"timestamp", pick({"l", "tsn:"})}});
  if (name == "sections")
    return list_of({{"change", "g"}, {"volume", "g"}, {"new_high", "b"}, {"new_low", "b"}});
  return leaf(a, pick({"g", "f", "l", "i"}));
}

// An array for a schema: usually the layout the schema names, with lengths, offsets, null
// counts, buffer counts, children and dictionaries chosen (and sometimes contradicted) by the
// input.
ArrowArray* make_array(Arena& a, Bytes& in, const ArrowSchema* s, int depth,
                       std::int64_t rows = -1) {
  ArrowArray& arr = a.arrays.emplace_back();
  arr = ArrowArray{0, 0, 0, 0, 0, nullptr, nullptr, nullptr, release_array, nullptr};
  if (depth > 6) return &arr;
  // `rows`: the length the parent (or the table) needs, usually given.
  arr.length = rows >= 0 && !in.chance(8) ? rows : static_cast<std::int64_t>(in.pick(9));
  arr.offset = static_cast<std::int64_t>(in.pick(4));
  // Each lie is rare on its own, so that nested arrays that tell the truth are common too.
  switch (in.chance(24) ? in.pick(4) : 4) {
    case 0:
      arr.null_count = -1;
      break;
    case 1:
      arr.null_count = static_cast<std::int64_t>(in.pick(3));
      break;
    case 2:
      arr.length = (std::int64_t{1} << 62) + in.u8();  // beyond any buffer
      break;
    case 3:
      arr.offset = std::int64_t{0x7ffffffffffffff0} + in.u8() % 8;
      break;
    default:
      break;
  }
  const bool huge = arr.length > 1000 || arr.offset > 1000;
  const bool sane = !in.chance(rows >= 0 ? 6 : 30);
  const auto slots = static_cast<std::size_t>(huge ? 1 : arr.offset + arr.length);
  const std::string_view f = s && s->format ? s->format : "";
  // The buffers the layout names, each of the size it needs.
  std::vector<std::size_t> sizes;
  std::size_t variadic = 0;
  std::vector<std::int64_t> variadic_sizes;
  const std::size_t bitmap = (slots + 7) / 8;
  if (f == "u" || f == "U") {
    sizes = {bitmap, (slots + 1) * (f == "u" ? 4 : 8), 128};  // offsets stay within one byte
  } else if (f == "vu") {
    variadic = in.pick(3);
    sizes = {bitmap, slots * 16};
    for (std::size_t b = 0; b < variadic; ++b) {
      variadic_sizes.push_back(static_cast<std::int64_t>(in.pick(40)));
      sizes.push_back(static_cast<std::size_t>(variadic_sizes.back()));
    }
    sizes.push_back(variadic * 8);
  } else if (f == "+l" || f == "+L") {
    sizes = {bitmap, (slots + 1) * (f == "+l" ? 4 : 8)};
  } else if (f == "+s") {
    sizes = {bitmap};
  } else if (f == "b") {
    sizes = {bitmap, bitmap};
  } else {
    sizes = {bitmap, slots * item_size(f)};
  }
  arr.n_buffers = static_cast<std::int64_t>(sizes.size());
  // A wrong count; a string view's count also says how many data buffers its last buffer sizes,
  // so for it only counts too small for the layout are told (a reader can check those).
  if (in.chance(3)) arr.n_buffers = static_cast<std::int64_t>(in.pick(f == "vu" ? 3 : 5));
  auto& list = a.buffer_lists.emplace_back(static_cast<std::size_t>(arr.n_buffers), nullptr);
  for (std::size_t b = 0; b < list.size(); ++b) {
    const std::size_t size = b < sizes.size() ? sizes[b] : 64;
    if (b == 0 && in.chance(60)) continue;  // no validity bitmap
    if (in.chance(3)) continue;             // a missing buffer
    std::uint8_t* p = a.buffer(in, size);
    if (f == "u" || f == "U") {
      // Offsets small (within the character buffer): usually in order, otherwise in any order
      // and sometimes negative.
      if (b == 1)
        for (std::size_t k = 0; k <= slots && !huge; ++k) {
          const auto v =
              sane ? static_cast<std::int8_t>(k * 3) : static_cast<std::int8_t>(in.u8() & 0x87);
          if (f == "u") {
            const std::int32_t o = v;
            std::memcpy(p + 4 * k, &o, 4);
          } else {
            const std::int64_t o = v;
            std::memcpy(p + 8 * k, &o, 8);
          }
        }
    } else if ((f == "+l" || f == "+L") && b == 1 && sane && !huge) {
      // Offsets in order, two items per element, so the items are read.
      for (std::size_t k = 0; k <= slots; ++k) {
        const std::int64_t o = static_cast<std::int64_t>(2 * k);
        if (f == "+l") {
          const auto o32 = static_cast<std::int32_t>(o);
          std::memcpy(p + 4 * k, &o32, 4);
        } else {
          std::memcpy(p + 8 * k, &o, 8);
        }
      }
    } else if (f == "vu" && b == sizes.size() - 1 && b >= 2) {
      for (std::size_t k = 0; k < variadic; ++k) std::memcpy(p + 8 * k, &variadic_sizes[k], 8);
    } else if (f == "vu" && b == 1 && !huge) {
      // Views: small lengths, buffer indices and offsets, so both kinds of view occur.
      for (std::size_t k = 0; k < slots; ++k) {
        const std::int32_t len = static_cast<std::int32_t>(in.u8() % 24) - (in.chance(8) ? 30 : 0);
        const std::int32_t buf = static_cast<std::int32_t>(in.u8() % 4) - 1;
        const std::int32_t off = static_cast<std::int32_t>(in.u8() % 40) - 2;
        std::memcpy(p + 16 * k, &len, 4);
        std::memcpy(p + 16 * k + 8, &buf, 4);
        std::memcpy(p + 16 * k + 12, &off, 4);
      }
    }
    list[b] = p;
  }
  arr.buffers = list.empty() ? nullptr : list.data();
  if (in.chance(2)) arr.buffers = nullptr;

  const std::int64_t want_children = s ? s->n_children : 0;
  arr.n_children = in.chance(3) ? static_cast<std::int64_t>(in.pick(3)) : want_children;
  if (arr.n_children > 0) {
    auto& kids = a.array_lists.emplace_back();
    for (std::int64_t c = 0; c < arr.n_children; ++c) {
      const ArrowSchema* cs = s && c < s->n_children && s->children ? s->children[c] : nullptr;
      // Children as long as the parent needs them when the shape is sane.
      const std::int64_t need =
          huge ? -1 : (f == "+s" ? arr.offset + arr.length : 2 * (arr.offset + arr.length));
      kids.push_back(in.chance(2) ? nullptr : make_array(a, in, cs, depth + 1, sane ? need : -1));
    }
    arr.children = kids.data();
  }
  if (s && s->dictionary && !in.chance(4))
    arr.dictionary = make_array(a, in, s->dictionary, depth + 1);
  if (!(s && s->dictionary) && in.chance(2)) arr.dictionary = make_array(a, in, nullptr, depth + 1);
  return &arr;
}

}  // namespace

// The test binary links this beside the command target, so the libFuzzer entry point is only
// defined in the fuzz build.
int arrow_fuzz_one(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  Arena arena;
  std::vector<InputColumn> columns;
  // Usually every candle column, so reading gets past the "missing column" check.
  const std::size_t count = 7 + in.pick(6);
  const auto rows = static_cast<std::int64_t>(in.pick(7));
  for (std::size_t k = 0; k < count; ++k) {
    InputColumn col;
    if (k < 7)
      col.name = in.chance(15) ? kColumns[in.pick(std::size(kColumns))] : kColumns[k];
    else if (columns.back().name == "bids" && !in.chance(15))
      col.name = "asks";  // order books need both sides
    else
      col.name = kColumns[7 + in.pick(std::size(kColumns) - 7)];
    // A repeated feed column is refused at once; usually take the next unused one instead.
    for (std::size_t tries = 0; tries < std::size(kColumns) && !in.chance(10); ++tries) {
      bool used = false;
      for (const InputColumn& c : columns) used = used || c.name == col.name;
      if (!used || k < 7) break;
      col.name = kColumns[7 + (tries + k) % (std::size(kColumns) - 7)];
    }
    col.schema = schema_for(arena, in, col.name);
    const std::size_t chunks = in.chance(40) ? 1 + in.pick(3) : 1;
    for (std::size_t c = 0; c < chunks; ++c)
      col.chunks.push_back(make_array(arena, in, col.schema, 0, rows));
    columns.push_back(std::move(col));
  }
  auto u = ostrel::store::universe_from_columns(columns);
  if (!u && u.error().display().rfind("data: ", 0) != 0) std::abort();
  return 0;
}

#ifdef OSTREL_ARROW_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return arrow_fuzz_one(data, size);
}
#endif
