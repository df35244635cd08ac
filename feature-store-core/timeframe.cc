/*
 * Reads bar-length texts such as "4h" or "1d+22h" into millisecond Timeframes, rescales them to
 * other time stamp units and finds the bucket start for a time stamp. read_term reads one count
 * and unit with overflow checks, and signed_term adds an optional sign. parse_timeframe joins a
 * length term with an optional signed offset, which floor_mod folds into [0, length). in_unit
 * converts both values to seconds, micro- or nanoseconds and folds the offset again. bucket does
 * floor division in 128 bits so that negative and extreme time stamps get correct starts.
 */
#include "feature-store-core/timeframe.h"

#include <array>
#include <limits>
#include <utility>

#include "feature-store-core/store_error.h"
#include "ostrel-core/error_text.h"

namespace ostrel::store {

namespace {

__extension__ using Wide = __int128;  // bucket arithmetic never overflows in 128 bits

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct UnitName {
  std::string_view name;
  std::int64_t ms;
};
// Longest names first, so "ms" is not read as "m" followed by junk.
constexpr std::array<UnitName, 6> kUnits{{{"ms", 1},
                                          {"s", 1000},
                                          {"m", 60'000},
                                          {"h", 3'600'000},
                                          {"d", 86'400'000},
                                          {"w", 604'800'000}}};

// One "<count><unit>" term; `pos` moves past it.
Result<std::int64_t, std::string> read_term(std::string_view text, std::size_t& pos,
                                            std::string_view whole) {
  const std::size_t start = pos;
  std::int64_t count = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    const int digit = text[pos] - '0';
    // Tests count * 10 + digit <= kMax without overflowing: with integer division, count <= (kMax
    // - digit) / 10 is the same condition.
    if (count > (kMax - digit) / 10) return "timeframe " + backticked(whole) + " is too long";
    count = count * 10 + digit;
    ++pos;
  }
  // No digits at all, as in "m" or "" or a sign with nothing after it.
  if (pos == start)
    return "timeframe " + backticked(whole) +
           " must be a whole number and a unit (ms, s, m, h, d, w), such as 1m, 4h or 1d";
  for (const UnitName& u : kUnits) {
    if (text.substr(pos, u.name.size()) != u.name) continue;
    pos += u.name.size();
    // count * u.ms must fit in 64 bits; example "4h" gives 4 * 3,600,000 = 14,400,000.
    if (count > kMax / u.ms) return "timeframe " + backticked(whole) + " is too long";
    return count * u.ms;
  }
  return "timeframe " + backticked(whole) +
         " has no unit: ms, s, m, h, d or w, such as 1m, 4h or 1d";
}

// Remainder in [0, m) for positive m even when a is negative: a = -7,200,000 (-2h), m = 86,400,000
// (1d) gives 79,200,000 (22h), so "1d-2h" and "1d+22h" parse alike.
std::int64_t floor_mod(std::int64_t a, std::int64_t m) {
  const std::int64_t r = a % m;
  return r < 0 ? r + m : r;
}

Result<std::int64_t, std::string> signed_term(std::string_view text, std::size_t& pos,
                                              std::string_view whole) {
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
  auto t = read_term(text, pos, whole);
  if (!t) return t;
  // read_term never returns a negative value and at most kMax, so negating it always fits.
  return negative ? -*t : *t;
}

}  // namespace

std::int64_t Timeframe::bucket(std::int64_t ts) const {
  // Subtracting the offset aligns buckets to multiples of length; C++ division truncates toward
  // zero, so a negative remainder steps q down one to floor it. Example: length 60,000, offset 0,
  // ts -1 gives q 0, remainder -1, so q -1 and start -60,000.
  const Wide shifted = Wide{ts} - offset;
  Wide q = shifted / length;
  if (shifted % length < 0) --q;
  const Wide start = q * length + offset;
  // The start is never above ts, so only the lower end needs clamping.
  return start < kMin ? kMin : static_cast<std::int64_t>(start);
}

Result<Timeframe, std::string> parse_timeframe(std::string_view text) {
  std::size_t pos = 0;
  auto length = read_term(text, pos, text);
  if (!length) return std::move(length).error();
  // A zero length would make bucket divide by zero.
  if (*length == 0) return "timeframe " + backticked(text) + " must be longer than zero";
  Timeframe tf{*length, 0};
  if (pos < text.size()) {
    if (text[pos] != '+' && text[pos] != '-')
      return "timeframe " + backticked(text) +
             " must be a whole number and a unit (ms, s, m, h, d, w), such as 1m, 4h or 1d, "
             "with an optional offset such as 1d+22h";
    auto off = signed_term(text, pos, text);
    if (!off) return std::move(off).error();
    // An offset of a whole length or more wraps: "1d+25h" keeps an offset of 1h.
    tf.offset = floor_mod(*off, tf.length);
  }
  // A second offset, as in "1d+2h+3h", or any trailing text is refused.
  if (pos != text.size())
    return "timeframe " + backticked(text) + " has text after its unit; write one offset at most";
  return tf;
}

// Unlike parse_timeframe, the sign is kept and nothing is folded, so "-2h" gives -7,200,000.
Result<std::int64_t, std::string> parse_duration(std::string_view text) {
  std::size_t pos = 0;
  auto d = signed_term(text, pos, text);
  if (!d) return d;
  if (pos != text.size()) return "offset " + backticked(text) + " has text after its unit";
  return d;
}

Result<Timeframe, std::string> in_unit(std::int64_t length_ms, std::int64_t offset_ms,
                                       TsUnit unit) {
  // Seconds need an exact multiple of 1000 ms (1,500 ms fails); micro- and nanoseconds multiply
  // with an overflow check, and milliseconds pass through.
  auto convert = [unit](std::int64_t ms, std::int64_t* out) {
    switch (unit) {
      case TsUnit::Second:
        if (ms % 1000 != 0) return false;
        *out = ms / 1000;
        return true;
      case TsUnit::Milli:
        *out = ms;
        return true;
      case TsUnit::Micro:
        return !__builtin_mul_overflow(ms, std::int64_t{1000}, out);
      case TsUnit::Nano:
        return !__builtin_mul_overflow(ms, std::int64_t{1'000'000}, out);
    }
    return false;
  };
  Timeframe tf;
  if (!convert(length_ms, &tf.length) || !convert(offset_ms, &tf.offset))
    return std::string(unit == TsUnit::Second
                           ? "the timeframe and its offset must be whole seconds for `ts` in "
                             "seconds"
                           : "the timeframe does not fit 64-bit time stamps of this unit");
  // Folds an offset given outside [0, length) back into range after conversion: length 86,400 s
  // with offset -7,200 s gives 79,200 s.
  tf.offset = floor_mod(tf.offset, tf.length);
  return tf;
}

// The four names accepted for a time stamp unit, matched exactly and case-sensitively.
Result<TsUnit, std::string> parse_unit(std::string_view text) {
  if (text == "s") return TsUnit::Second;
  if (text == "ms") return TsUnit::Milli;
  if (text == "us") return TsUnit::Micro;
  if (text == "ns") return TsUnit::Nano;
  return "unit " + backticked(text) + " must be one of s, ms, us, ns";
}

}  // namespace ostrel::store
