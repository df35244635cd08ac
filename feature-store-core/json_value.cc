// Reading the values of a parsed document and decoding records from them: type checks, the
// reader-style messages, enums and variants, and the record reader every decoder uses.

#include <cmath>
#include <limits>
#include <string>

#include "feature-store-core/json_reader.h"
#include "ostrel-core/error_text.h"
#include "ostrel-core/number_text.h"

namespace ostrel::store {

namespace {

using Node = JsonDocument::Node;
using Type = JsonValue::Type;

// Rust-style debug quoting, as the messages show strings: "a\"b".
void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 16) out += kHex[c >> 4];
          out += kHex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// ---- JsonValue -------------------------------------------------------------------------------

struct NodeAccess {
  // No bounds check is made here, so i must name a node of d. The string view's substr throws
  // std::out_of_range only when off is past the end of the buffer.
  static const Node& get(const JsonDocument* d, std::uint32_t i) { return d->nodes_[i]; }
  static std::string_view str(const JsonDocument* d, std::uint32_t off, std::uint32_t len) {
    return std::string_view(d->strings_).substr(off, len);
  }
};

namespace {
const Node& node_of(const JsonDocument* doc, std::uint32_t i) { return NodeAccess::get(doc, i); }
}  // namespace

JsonValue::Type JsonValue::type() const { return node_of(doc_, node_).type; }

std::size_t JsonValue::size() const {
  const Node& n = node_of(doc_, node_);
  // A scalar reports 0, so a loop over size() does nothing on it.
  return (n.type == Type::Array || n.type == Type::Object) ? n.span.count : 0;
}

JsonValue JsonValue::index(std::size_t i) const {
  // An array's or object's children sit in one contiguous run starting at span.first. Neither the
  // node's type nor i < size() is checked, so callers must keep i in range.
  return JsonValue(doc_, node_of(doc_, node_).span.first + static_cast<std::uint32_t>(i));
}

// An object's members lie in the same contiguous run as array elements, so a member's value is
// reached exactly like an element.
JsonValue JsonValue::member(std::size_t i) const { return index(i); }

std::string_view JsonValue::key(std::size_t i) const {
  // The key is stored on the member node itself, as an offset and length into the document's
  // shared string buffer.
  const Node& m = node_of(doc_, node_of(doc_, node_).span.first + static_cast<std::uint32_t>(i));
  return NodeAccess::str(doc_, m.key_off, m.key_len);
}

// True when a later member has the same key, which means field() would return that later one. For
// keys a, b, a, shadowed(0) is true and shadowed(2) is false. The scan is quadratic in the member
// count.
bool JsonValue::shadowed(std::size_t i) const {
  const std::string_view k = key(i);
  for (std::size_t j = i + 1; j < size(); ++j)
    if (key(j) == k) return true;
  return false;
}

std::optional<JsonValue> JsonValue::field(std::string_view name) const {
  if (type() != Type::Object) return std::nullopt;
  // Scanning from the last member backwards makes a repeated key resolve to its last occurrence.
  for (std::size_t i = size(); i-- > 0;)
    if (key(i) == name) return member(i);
  return std::nullopt;
}

// The record may be an array, read by position, or an object whose keys must equal names in
// exactly that order. Three names need three children and a rest of size 2. An empty names list
// always fails, because rest.size() + 1 is never 0. On false, first and rest may already be partly
// written.
bool JsonValue::flat_numbers(std::span<const std::string_view> names, std::int64_t& first,
                             std::span<double> rest) const {
  const Node& n = node_of(doc_, node_);
  if ((n.type != Type::Array && n.type != Type::Object) || n.span.count != names.size() ||
      rest.size() + 1 != names.size())
    return false;
  const bool named = n.type == Type::Object;
  const Node* m = &node_of(doc_, n.span.first);
  for (std::size_t i = 0; i < names.size(); ++i, ++m) {
    if (named && NodeAccess::str(doc_, m->key_off, m->key_len) != names[i]) return false;
    if (i == 0) {
      // The first value must be an Int node or a minus-zero node, which reads as 0. A UInt or
      // Float node is refused here.
      if (m->type != Type::Int && !m->minus_zero) return false;
      first = m->minus_zero ? 0 : m->i;
      continue;
    }
    switch (m->type) {
      case Type::Int:
        rest[i - 1] = static_cast<double>(m->i);
        break;
      case Type::UInt:
        rest[i - 1] = static_cast<double>(m->u);
        break;
      case Type::Float:
        rest[i - 1] = m->d;
        break;
      default:
        return false;
    }
  }
  return true;
}

// No type check is made: call this only on a Bool node.
bool JsonValue::as_bool() const { return node_of(doc_, node_).b; }

std::string_view JsonValue::as_string() const {
  const Node& n = node_of(doc_, node_);
  // String nodes reuse span as an offset and length into the shared string buffer.
  return NodeAccess::str(doc_, n.span.first, n.span.count);
}

std::size_t JsonValue::end_offset() const { return node_of(doc_, node_).end; }

std::size_t JsonValue::key_end_offset() const { return node_of(doc_, node_).key_end; }

std::string JsonValue::describe() const {
  const Node& n = node_of(doc_, node_);
  std::string out;
  switch (n.type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return n.b ? "boolean `true`" : "boolean `false`";
    case Type::Int:
      return "integer `" + std::to_string(n.i) + "`";
    case Type::UInt:
      return "integer `" + std::to_string(n.u) + "`";
    case Type::Float: {
      out = "floating point `";
      std::string num = shortest_positional(n.d);
      // A float always shows a decimal point in messages: 3.0 formats as "3" and becomes "floating
      // point `3.0`".
      if (num.find('.') == std::string::npos) num += ".0";
      out += num;
      out += '`';
      return out;
    }
    case Type::String:
      out = "string ";
      append_quoted(out, bounded_name(as_string()));
      return out;
    case Type::Array:
      return "sequence";
    case Type::Object:
      return "map";
  }
  // Reached only for a type value outside the listed cases, and then returns an empty string.
  return out;
}

// Builds messages such as: invalid type: string "x", expected f64. The offset is the end of the
// offending value.
JsonError JsonValue::invalid_type(std::string_view expected) const {
  std::string m = "invalid type: ";
  m += describe();
  m += ", expected ";
  m += expected;
  return JsonError{std::move(m), end_offset()};
}

// Integers beyond 2^53 in magnitude round to the nearest double.
Result<double, JsonError> JsonValue::f64() const {
  const Node& n = node_of(doc_, node_);
  switch (n.type) {
    case Type::Int:
      return static_cast<double>(n.i);
    case Type::UInt:
      return static_cast<double>(n.u);
    case Type::Float:
      return n.d;
    default:
      return invalid_type("f64");
  }
}

// Int is tested first and the minus-zero flag second, so a minus-zero node of another type still
// yields 0. A UInt node gets an "invalid value" message carrying its number, not "invalid type".
Result<std::int64_t, JsonError> JsonValue::i64() const {
  const Node& n = node_of(doc_, node_);
  if (n.type == Type::Int) return n.i;
  if (n.minus_zero) return std::int64_t{0};
  if (n.type == Type::UInt)
    return JsonError{"invalid value: integer `" + std::to_string(n.u) + "`, expected i64", n.end};
  return invalid_type("i64");
}

Result<std::uint64_t, JsonError> JsonValue::u64() const {
  const Node& n = node_of(doc_, node_);
  if (n.type == Type::UInt) return n.u;
  if (n.type == Type::Int) {
    // A negative Int is an invalid value for u64, and its number appears in the message.
    if (n.i >= 0) return static_cast<std::uint64_t>(n.i);
    return JsonError{"invalid value: integer `" + std::to_string(n.i) + "`, expected u64", n.end};
  }
  return invalid_type("u64");
}

Result<bool, JsonError> JsonValue::boolean() const {
  if (type() == Type::Bool) return as_bool();
  return invalid_type("a boolean");
}

Result<std::string, JsonError> JsonValue::string() const {
  if (type() == Type::String) return std::string(as_string());
  return invalid_type("a string");
}

// ---- helpers ---------------------------------------------------------------------------------

namespace {
// The list's wording depends on its length. Zero names give "no variants", one gives `a`, two give
// `a` or `b`, and three or more give one of `a`, `b`, `c`.
void append_names(std::string& m, std::span<const std::string_view> names) {
  if (names.empty()) {
    m += "no variants";
    return;
  }
  if (names.size() == 1) {
    m += '`';
    m += names[0];
    m += '`';
    return;
  }
  if (names.size() == 2) {
    m += '`';
    m += names[0];
    m += "` or `";
    m += names[1];
    m += '`';
    return;
  }
  m += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) m += ", ";
    m += '`';
    m += names[i];
    m += '`';
  }
}
}  // namespace

JsonError unknown_variant(std::string_view got, std::span<const std::string_view> names,
                          std::size_t offset) {
  std::string m = "unknown variant `";
  m += bounded_name(got);
  m += "`, expected ";
  append_names(m, names);
  return JsonError{std::move(m), offset};
}

JsonError no_variant_matched(std::string_view enum_name, JsonValue v) {
  return JsonError{"data did not match any variant of untagged enum " + std::string(enum_name),
                   v.end_offset()};
}

// Returns the index of the first name equal to the string, so if a name is repeated, its first
// position wins. A non-string is reported as expecting "enum " followed by the name.
Result<std::size_t, JsonError> decode_enum(JsonValue v, std::string_view enum_name,
                                           std::span<const std::string_view> names) {
  if (!v.is_string()) return v.invalid_type("enum " + std::string(enum_name));
  const std::string_view s = v.as_string();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == s) return i;
  return unknown_variant(s, names, v.end_offset());
}

Result<std::size_t, JsonError> decode_enum(JsonValue v, std::span<const std::string_view> names) {
  // This overload checks the type first, so the message says "variant identifier". The inner check
  // then always passes.
  if (!v.is_string()) return v.invalid_type("variant identifier");
  return decode_enum(v, "", names);
}

// ---- RecordReader ----------------------------------------------------------------------------

RecordReader::RecordReader(JsonValue v, std::string_view expecting,
                           std::span<const std::string_view> fields, std::size_t min_len)
    : value_(v), expecting_(expecting), fields_(fields), min_len_(min_len) {
  // Here arrays are accepted as positional records.
  open(v, true);
}

RecordReader RecordReader::object_only(JsonValue v, std::string_view expecting,
                                       std::span<const std::string_view> fields) {
  RecordReader r;
  r.value_ = v;
  r.expecting_ = expecting;
  r.fields_ = fields;
  // Arrays are refused here and reported as an invalid type, and min_len_ keeps its default.
  r.open(v, false);
  return r;
}

void RecordReader::open(JsonValue v, bool allow_array) {
  // Truncating fields_ to empty makes require() return nullopt for every index afterwards.
  if (fields_.size() > kMaxFields) {  // a decoder's own mistake, reported rather than overrun
    shape_error_ = JsonError{"record declares too many fields", v.end_offset()};
    fields_ = fields_.first(0);
    return;
  }
  if (v.is_object()) {
    // Keys that match no declared field are ignored, repeated or not. Under Reject, the second
    // occurrence of a declared field fails at the end of its key; otherwise each later occurrence
    // overwrites the slot.
    const bool reject = v.document()->duplicates() == Duplicates::Reject;
    for (std::size_t m = 0; m < v.size(); ++m) {
      const std::string_view k = v.key(m);
      for (std::size_t f = 0; f < fields_.size(); ++f) {
        if (fields_[f] != k) continue;
        if (slots_[f] && reject) {
          shape_error_ =
              JsonError{"duplicate field `" + std::string(k) + "`", v.member(m).key_end_offset()};
          return;
        }
        slots_[f] = v.member(m);  // the last occurrence wins
        break;
      }
    }
    return;
  }
  if (v.is_array() && allow_array) {
    const std::size_t n = v.size();
    // With three fields and min_len_ 2: [1,2] fills slots 0 and 1 and leaves slot 2 empty, which
    // require() later reports as missing. [1] fails with "expected ... with 3 elements", and
    // [1,2,3,4] fails with "expected fewer elements".
    if (n < min_len_) {
      shape_error_ = JsonError{"invalid length " + std::to_string(n) + ", expected " +
                                   std::string(expecting_) + " with " +
                                   std::to_string(fields_.size()) + " elements",
                               v.end_offset()};
      return;
    }
    if (n > fields_.size()) {
      shape_error_ =
          JsonError{"invalid length " + std::to_string(n) + ", expected fewer elements in array",
                    v.end_offset()};
      return;
    }
    for (std::size_t i = 0; i < n; ++i) slots_[i] = v.index(i);
    return;
  }
  // Reached for scalars, and for arrays when arrays are not allowed.
  shape_error_ = v.invalid_type(expecting_);
}

std::optional<JsonValue> RecordReader::require(std::size_t i) {
  // After a shape error this returns nullopt without recording anything, since finish() already
  // has an error to report.
  if (shape_error_ || i >= fields_.size()) return std::nullopt;
  auto v = get(i);
  // Only the first missing field is recorded, at the end offset of the whole record.
  if (!v && !missing_)
    missing_ = JsonError{"missing field `" + std::string(fields_[i]) + "`", value_.end_offset()};
  return v;
}

void RecordReader::error(JsonError e) {
  // Only the first reported error is kept.
  if (!type_error_) type_error_ = std::move(e);
}

std::optional<JsonError> RecordReader::finish() const {
  // Priority is shape, then type, then missing field. A record with a bad value and a missing
  // field therefore reports the bad value.
  if (shape_error_) return shape_error_;
  if (type_error_) return type_error_;
  return missing_;
}

}  // namespace ostrel::store
