#pragma once
// Bar lengths written as text ("1m", "4h", "1w", with an optional offset: "1d+22h") and the
// buckets they cut time into. Buckets are aligned to the Unix epoch in UTC, shifted by the
// offset: bucket k covers [offset + k * length, offset + (k + 1) * length). A day is 24 hours
// and a week 7 days, with no calendar or daylight-saving rule; the epoch was a Thursday, so a
// "1w" bucket starts on Thursday 00:00 UTC unless an offset moves it ("1w+4d": Monday).

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel-core/result.h"

namespace ostrel::store {

// The units a time stamp can count in.
enum class TsUnit : std::uint8_t { Second, Milli, Micro, Nano };

struct Timeframe {
  std::int64_t length = 0;  // > 0
  std::int64_t offset = 0;  // in [0, length)

  // The start of the bucket holding `ts`. Defined for every ts: a bucket that would start before
  // the smallest time stamp starts at it.
  std::int64_t bucket(std::int64_t ts) const;
  // Whether a step at `ts` lasting `span` (0 when unknown) reaches the end of the bucket that
  // starts at `start`, so the bucket is complete once that step is in.
  bool reaches_end(std::int64_t start, std::int64_t ts, std::int64_t span) const {
    __extension__ using Wide = __int128;  // no overflow near the ends of the time stamp range
    return Wide{ts} + span >= Wide{start} + length;
  }
  bool operator==(const Timeframe&) const = default;
};

// Parses "<count><unit>[(+|-)<count><unit>]" with units ms, s, m, h, d, w; the result counts
// milliseconds. The message says what is wrong with the text.
[[nodiscard]] Result<Timeframe, std::string> parse_timeframe(std::string_view text);
// An offset alone ("22h", "-2h", "4d"), in milliseconds.
[[nodiscard]] Result<std::int64_t, std::string> parse_duration(std::string_view text);
// A timeframe in milliseconds as counts of `unit`; an error when it is not a whole number of
// them or does not fit.
[[nodiscard]] Result<Timeframe, std::string> in_unit(std::int64_t length_ms, std::int64_t offset_ms,
                                                     TsUnit unit);

// "ms", "s", "us", "ns" (the names a caller gives), or nothing.
[[nodiscard]] Result<TsUnit, std::string> parse_unit(std::string_view text);

}  // namespace ostrel::store
