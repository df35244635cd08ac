#pragma once
// Structural checks of an imported Arrow array before any of its cells is read. The C data
// interface carries pointers and lengths but no buffer sizes, so an array made by hand (or by a
// faulty producer) can name buffers, children or offsets that do not exist; reading it as it
// claims to be would read outside memory. What the interface lets one verify is verified here:
// buffer and child counts and pointers for the format, lengths and offsets that do not overflow,
// offsets that never decrease and stay inside their child, string views that index existing
// data buffers inside their known sizes, dictionaries present, a null count with its bitmap.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "feature-store-core/arrow_abi.h"

namespace ostrel::store {

// The layouts the columnar reader reads, by format string.
enum class ArrowType : std::uint8_t {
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

// A date-time column's unit; its cells are counts of it since the epoch.
enum class TimeUnit : std::uint8_t { None, Second, Milli, Micro, Nano };

// The storage layout a format names (for a dictionary: its indices'), and the unit of a
// timestamp format.
ArrowType format_type(const char* format);
TimeUnit format_unit(const char* format);
// The layout of a column: a dictionary, or its format's.
ArrowType type_of(const ArrowSchema* s);

// A date-time count of `unit` as milliseconds, floored toward minus infinity (so a time before
// the epoch lands in the millisecond that contains it); integers without a unit as they are.
// False when the result does not fit.
[[nodiscard]] bool to_millis(std::int64_t raw, TimeUnit unit, std::int64_t* out);

// Milliseconds (as a universe keeps date-times) back to counts of `unit`, in place; a count
// beyond the signed 64-bit range (only within a millisecond of it) is clamped to it.
void millis_to_unit(std::span<std::int64_t> ts, TimeUnit unit);

// Why the array cannot be read as its schema describes it, or nothing when it can. Layouts the
// columnar reader does not read (other formats) are checked only for their lengths.
[[nodiscard]] std::optional<std::string> arrow_array_problem(const ArrowSchema* schema,
                                                             const ArrowArray* array);

// Why a schema cannot describe a table's column (missing format, children or dictionary), or
// nothing.
[[nodiscard]] std::optional<std::string> arrow_schema_problem(const ArrowSchema* schema);

// Whether two schemas describe the same layout (formats, fields by name and order, dictionaries),
// so chunks of one column can be read with either.
bool same_layout(const ArrowSchema* a, const ArrowSchema* b);

bool is_valid_utf8(std::string_view s);

}  // namespace ostrel::store
