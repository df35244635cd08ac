#pragma once
// Cells of Arrow arrays as the columnar reader reads them: logical slices, validity, numbers,
// integers, booleans, text and list ranges. Every array was checked (arrow_check.h) before a
// cell of it is read. Internal to the reader.

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "feature-store-core/arrow_abi.h"
#include "feature-store-core/arrow_check.h"

namespace ostrel::store::arrow_read {

// A logical slice of an Arrow array: element j lives at physical position base + j of the
// buffers (offsets of parents and of the array itself already applied).
struct View {
  const ArrowSchema* schema = nullptr;
  const ArrowArray* array = nullptr;
  std::int64_t base = 0;
};

inline View top_view(const ArrowSchema* s, const ArrowArray* a) { return {s, a, a->offset}; }

// A struct's field f, aligned with the struct's elements.
inline View field_view(const View& v, std::int64_t f) {
  const ArrowArray* c = v.array->children[f];
  return {v.schema->children[f], c, c->offset + v.base};
}

inline bool valid(const View& v, std::int64_t j) {
  const ArrowArray* a = v.array;
  if (a->null_count == 0 || a->n_buffers == 0 || a->buffers[0] == nullptr) return true;
  const auto* bits = static_cast<const std::uint8_t*>(a->buffers[0]);
  const std::int64_t p = v.base + j;
  return (bits[p >> 3] >> (p & 7)) & 1;
}

using Type = ArrowType;

inline bool is_integer(Type t) { return t <= Type::U64; }
inline bool is_number(Type t) { return t <= Type::F64; }
inline bool is_string(Type t) {
  return t == Type::Utf8 || t == Type::LargeUtf8 || t == Type::Utf8View;
}

template <class T>
T load(const ArrowArray* a, int buffer, std::int64_t p) {
  T x;
  std::memcpy(&x, static_cast<const char*>(a->buffers[buffer]) + p * std::int64_t{sizeof(T)},
              sizeof(T));
  return x;
}

inline double number_at(Type t, const View& v, std::int64_t j) {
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
inline bool integer_at(Type t, const View& v, std::int64_t j, std::int64_t* out) {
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

inline bool bool_at(const View& v, std::int64_t j) {
  const std::int64_t p = v.base + j;
  const auto* bits = static_cast<const std::uint8_t*>(v.array->buffers[1]);
  return (bits[p >> 3] >> (p & 7)) & 1;
}

inline std::string_view string_at(Type t, const View& v, std::int64_t j) {
  const std::int64_t p = v.base + j;
  const ArrowArray* a = v.array;
  // Offsets were checked to be in order; an array of empty strings may have no character buffer.
  if (t == Type::Utf8) {
    const auto b = load<std::int32_t>(a, 1, p), e = load<std::int32_t>(a, 1, p + 1);
    if (e == b) return {};
    return {static_cast<const char*>(a->buffers[2]) + b, static_cast<std::size_t>(e - b)};
  }
  if (t == Type::LargeUtf8) {
    const auto b = load<std::int64_t>(a, 1, p), e = load<std::int64_t>(a, 1, p + 1);
    if (e == b) return {};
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
inline std::pair<std::int64_t, std::int64_t> list_range(Type t, const View& v, std::int64_t j) {
  const std::int64_t p = v.base + j;
  if (t == Type::List)
    return {load<std::int32_t>(v.array, 1, p), load<std::int32_t>(v.array, 1, p + 1)};
  return {load<std::int64_t>(v.array, 1, p), load<std::int64_t>(v.array, 1, p + 1)};
}

}  // namespace ostrel::store::arrow_read
