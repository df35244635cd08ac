#pragma once
// Point-in-time join: for every event (symbol, time), the feature row of the latest step of its
// symbol at or before the event's time (strictly before on request), optionally no older than a
// tolerance. Only the key columns are read here; the caller gathers the feature columns by the
// row numbers this answers, so any column type rides along unchanged.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feature-store-core/arrow_check.h"
#include "feature-store-core/columnar.h"
#include "feature-store-core/store_error.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

// The keys of one side: a symbol code per row into `symbols`, and a time per row. The times are
// read in place from the caller's column when it is one plain int64 array (the input must then
// outlive the keys), else copied into `own_ts`.
struct JoinKeys {
  std::vector<std::string> symbols;
  std::vector<std::uint32_t> codes;
  std::span<const std::int64_t> ts;
  std::vector<std::int64_t> own_ts;
  TimeUnit unit = TimeUnit::None;  // None: plain integers
  std::string zone;                // a date-time's time zone ("" for none)

  // `ts` may point into `own_ts`: a move keeps that buffer, a copy would not.
  JoinKeys() = default;
  JoinKeys(JoinKeys&&) = default;
  JoinKeys& operator=(JoinKeys&&) = default;
  JoinKeys(const JoinKeys&) = delete;
  JoinKeys& operator=(const JoinKeys&) = delete;
};

// Reads one side's key columns; `side` ("events", "features") names it in messages. Without a
// symbol column every row belongs to one group.
[[nodiscard]] Result<JoinKeys, StoreError> read_join_keys(const InputColumn* symbol,
                                                          const InputColumn& ts,
                                                          std::string_view side);

struct AsOfOptions {
  bool strict = false;  // the step must come strictly before the event
  // The largest age of a matched step: in the ts unit for integers, in nanoseconds (a timedelta)
  // for date-times.
  std::optional<std::int64_t> tolerance;
  bool tolerance_is_duration = false;
};

// Writes to `rows` (one per event, in event order) the matched feature row, or -1 when the
// event's symbol has no step early enough (or none within the tolerance). Date-times of two
// units are compared in the finer one. Events may come in any order; each symbol's feature rows
// must be in time order (they may interleave with other symbols' rows).
[[nodiscard]] Status<StoreError> as_of_rows(JoinKeys& events, JoinKeys& features,
                                            const AsOfOptions& options,
                                            std::span<std::int64_t> rows);

}  // namespace ostrel::store
