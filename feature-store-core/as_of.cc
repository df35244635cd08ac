// Point-in-time join (see as_of.h). Both sides are grouped by symbol with a counting sort; within
// a symbol the events are visited in time order and a cursor walks the symbol's steps forward,
// galloping, so the cost is linear in the rows read plus a logarithm per event, whatever the
// sizes of the two sides.

#include "feature-store-core/as_of.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "feature-store-core/arrow_read.h"
#include "ostrel-core/error_text.h"

namespace ostrel::store {

namespace {

using namespace arrow_read;

constexpr std::uint32_t kNoSymbol = std::numeric_limits<std::uint32_t>::max();

StoreError side_error(std::string_view side, std::string_view column, std::string_view what) {
  return StoreError::data(std::string(side) + ": column `" + bounded_name(column) + "` " +
                          std::string(what));
}

std::optional<StoreError> check_arrays(const InputColumn& c, std::string_view side) {
  if (auto e = arrow_schema_problem(c.schema))
    return side_error(side, c.name, "is not a valid Arrow array: " + *e);
  for (const ArrowArray* a : c.chunks)
    if (auto e = arrow_array_problem(c.schema, a))
      return side_error(side, c.name, "is not a valid Arrow array: " + *e);
  return std::nullopt;
}

// Nanoseconds in one count of a unit.
std::int64_t unit_nanos(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return 1'000'000'000;
    case TimeUnit::Milli:
      return 1'000'000;
    case TimeUnit::Micro:
      return 1'000;
    default:
      return 1;
  }
}

const char* unit_name(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Milli:
      return "ms";
    case TimeUnit::Micro:
      return "us";
    default:
      return "ns";
  }
}

// Rescales one side's date-times to a finer unit; false when a value leaves the 64-bit range.
bool rescale(JoinKeys& k, TimeUnit to) {
  const std::int64_t factor = unit_nanos(k.unit) / unit_nanos(to);
  if (k.own_ts.empty()) k.own_ts.assign(k.ts.begin(), k.ts.end());
  for (std::int64_t& t : k.own_ts)
    if (__builtin_mul_overflow(t, factor, &t)) return false;
  k.ts = k.own_ts;
  k.unit = to;
  return true;
}

// The values of a column that is one int64 array without nulls, read in place.
std::optional<std::span<const std::int64_t>> plain_int64(const InputColumn& c, Type type) {
  if (type != Type::I64 || c.chunks.size() != 1) return std::nullopt;
  const ArrowArray* a = c.chunks[0];
  if (a->null_count != 0 && a->buffers[0] != nullptr) return std::nullopt;
  if (a->length == 0) return std::span<const std::int64_t>();
  const auto* p = static_cast<const std::int64_t*>(a->buffers[1]) + a->offset;
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(std::int64_t) != 0) return std::nullopt;
  return std::span<const std::int64_t>(p, static_cast<std::size_t>(a->length));
}

// Rows of each group laid out one group after the other (a stable counting sort): rows of group
// g are order[start[g] .. start[g + 1]).
struct Groups {
  std::vector<std::size_t> start;
  std::vector<std::int64_t> order;
};

Groups group_rows(const std::vector<std::uint32_t>& group, std::size_t groups) {
  Groups g;
  g.start.assign(groups + 1, 0);
  for (std::uint32_t x : group) ++g.start[x + 1];
  for (std::size_t i = 1; i <= groups; ++i) g.start[i] += g.start[i - 1];
  g.order.resize(group.size());
  std::vector<std::size_t> next(g.start.begin(), g.start.end() - 1);
  for (std::size_t r = 0; r < group.size(); ++r)
    g.order[next[group[r]]++] = static_cast<std::int64_t>(r);
  return g;
}

// Codes numbered in order of first appearance never decrease exactly when each group's rows form
// one run; then start[g] is the first row of group g, as group_rows would place it.
bool one_run_each(const std::vector<std::uint32_t>& group, std::size_t groups,
                  std::vector<std::size_t>* start) {
  start->assign(groups + 1, group.size());
  for (std::size_t r = 0; r < group.size(); ++r) {
    if (r > 0 && group[r] < group[r - 1]) return false;
    if (r == 0 || group[r] != group[r - 1]) (*start)[group[r]] = r;
  }
  return true;
}

}  // namespace

Result<JoinKeys, StoreError> read_join_keys(const InputColumn* symbol, const InputColumn& ts,
                                            std::string_view side) {
  JoinKeys k;
  if (auto e = check_arrays(ts, side)) return *e;
  const Type type = type_of(ts.schema);
  if (!is_integer(type))
    return side_error(side, ts.name,
                      "must hold integers or timestamps, found arrow type '" +
                          bounded_name(ts.schema->format ? ts.schema->format : "") + "'");
  k.unit = format_unit(ts.schema->format);
  if (k.unit != TimeUnit::None) k.zone = std::string_view(ts.schema->format).substr(4);
  if (auto plain = plain_int64(ts, type)) {
    k.ts = *plain;
  } else {
    std::int64_t rows = 0;
    for (const ArrowArray* a : ts.chunks) rows += a->length;
    k.own_ts.resize(static_cast<std::size_t>(rows));
    std::int64_t at = 0;
    for (const ArrowArray* a : ts.chunks) {
      const View v = top_view(ts.schema, a);
      for (std::int64_t j = 0; j < a->length; ++j, ++at) {
        if (!valid(v, j))
          return side_error(side, ts.name, "has a null at row " + std::to_string(at));
        if (!integer_at(type, v, j, &k.own_ts[static_cast<std::size_t>(at)]))
          return side_error(
              side, ts.name,
              "has a value beyond the signed 64-bit range at row " + std::to_string(at));
      }
    }
    k.ts = k.own_ts;
  }
  if (symbol == nullptr) {
    k.symbols.emplace_back();
    k.codes.assign(k.ts.size(), 0);
    return k;
  }
  if (auto e = check_arrays(*symbol, side)) return *e;
  auto codes = read_symbols(*symbol);
  if (!codes) {
    StoreError e = std::move(codes).error();
    return StoreError::data(std::string(side) + ": " + e.payload());
  }
  if (codes->codes.size() != k.ts.size())
    return side_error(side, symbol->name,
                      "has " + std::to_string(codes->codes.size()) + " rows where `" +
                          bounded_name(ts.name) + "` has " + std::to_string(k.ts.size()));
  k.symbols = std::move(codes->names);
  k.codes = std::move(codes->codes);
  return k;
}

Status<StoreError> as_of_rows(JoinKeys& events, JoinKeys& features, const AsOfOptions& options,
                              std::span<std::int64_t> rows) {
  // One time scale for both sides.
  const bool ev_dt = events.unit != TimeUnit::None, ft_dt = features.unit != TimeUnit::None;
  if (ev_dt != ft_dt)
    return StoreError::data(std::string("ts of the events holds ") +
                            (ev_dt ? "date-times" : "integers") + " and ts of the features " +
                            (ft_dt ? "date-times" : "integers") +
                            "; convert one side so that both hold the same kind");
  if (ev_dt && events.zone.empty() != features.zone.empty())
    return StoreError::data(
        std::string("ts of the ") + (events.zone.empty() ? "events" : "features") +
        " has no time zone and ts of the " + (events.zone.empty() ? "features" : "events") +
        " has one; give both a time zone (or neither)");
  if (ev_dt && events.unit != features.unit) {
    const TimeUnit finer =
        unit_nanos(events.unit) < unit_nanos(features.unit) ? events.unit : features.unit;
    JoinKeys& coarse = events.unit == finer ? features : events;
    if (!rescale(coarse, finer))
      return StoreError::data(std::string("ts of the ") +
                              (&coarse == &events ? "events" : "features") +
                              " holds a date-time that cannot be written in " + unit_name(finer) +
                              ", the unit of the other side");
  }
  // The tolerance in the time scale of the keys. Differences are whole counts, so a fraction of
  // a count in the tolerance can never be used: it is dropped.
  std::optional<std::uint64_t> tolerance;
  if (options.tolerance) {
    if (*options.tolerance < 0) return StoreError::data("tolerance must not be negative");
    if (options.tolerance_is_duration != ev_dt)
      return StoreError::data(ev_dt ? "the ts are date-times: give the tolerance as a timedelta"
                                    : "the ts are integers: give the tolerance as an integer in "
                                      "their unit");
    tolerance = static_cast<std::uint64_t>(ev_dt ? *options.tolerance / unit_nanos(events.unit)
                                                 : *options.tolerance);
  }

  // Event symbols as feature symbol codes (kNoSymbol: the features never name it).
  std::unordered_map<std::string_view, std::uint32_t> feature_code;
  for (std::size_t i = 0; i < features.symbols.size(); ++i)
    feature_code.emplace(features.symbols[i], static_cast<std::uint32_t>(i));
  std::vector<std::uint32_t> to_feature(events.symbols.size(), kNoSymbol);
  for (std::size_t i = 0; i < events.symbols.size(); ++i)
    if (auto it = feature_code.find(events.symbols[i]); it != feature_code.end())
      to_feature[i] = it->second;
  const auto nsym = features.symbols.size();
  std::vector<std::uint32_t> event_group(events.codes.size());
  for (std::size_t r = 0; r < events.codes.size(); ++r) {
    const std::uint32_t f = to_feature[events.codes[r]];
    event_group[r] = f == kNoSymbol ? static_cast<std::uint32_t>(nsym) : f;
  }
  events.codes.clear();
  events.codes.shrink_to_fit();

  // The steps of each symbol with their times side by side: where every symbol's rows are one
  // run (as a build lays them out), the caller's own times, else a copy grouped by symbol.
  Groups steps;
  std::vector<std::int64_t> grouped_ts;
  std::span<const std::int64_t> step_ts = features.ts;
  if (!one_run_each(features.codes, nsym, &steps.start)) {
    steps = group_rows(features.codes, nsym);
    grouped_ts.resize(steps.order.size());
    for (std::size_t k = 0; k < grouped_ts.size(); ++k)
      grouped_ts[k] = features.ts[static_cast<std::size_t>(steps.order[k])];
    step_ts = grouped_ts;
  }
  features.codes.clear();
  features.codes.shrink_to_fit();
  auto row_of = [&](std::size_t k) {
    return steps.order.empty() ? static_cast<std::int64_t>(k) : steps.order[k];
  };
  for (std::size_t s = 0; s < nsym; ++s)
    for (std::size_t k = steps.start[s] + 1; k < steps.start[s + 1]; ++k)
      if (step_ts[k] < step_ts[k - 1])
        // A step that comes after a later one was computed with that later bar already seen:
        // joining it by its own time would hand an event data from its future.
        return StoreError::data(
            "features: the rows of symbol " + bounded_name(features.symbols[s]) +
            " are not in time order (ts goes back at row " + std::to_string(row_of(k)) +
            "); a feature row is computed from the rows before it, so rows out of time order "
            "cannot be joined by time without reading the future");

  std::fill(rows.begin(), rows.end(), -1);
  const Groups evs = group_rows(event_group, nsym + 1);
  event_group.clear();
  event_group.shrink_to_fit();
  // Each event's time beside its row, grouped by symbol: sorting and walking them then reads
  // memory in order instead of chasing every event's row.
  struct Event {
    std::int64_t ts, row;
    bool operator<(const Event& o) const { return ts != o.ts ? ts < o.ts : row < o.row; }
  };
  std::vector<Event> timed(evs.start[nsym]);
  for (std::size_t k = 0; k < timed.size(); ++k)
    timed[k] = {events.ts[static_cast<std::size_t>(evs.order[k])], evs.order[k]};
  for (std::size_t s = 0; s < nsym; ++s) {
    const auto first = timed.begin() + static_cast<std::ptrdiff_t>(evs.start[s]);
    const auto last = timed.begin() + static_cast<std::ptrdiff_t>(evs.start[s + 1]);
    // Rows break ties, so this is the events' own order among equal times.
    if (!std::is_sorted(first, last)) std::sort(first, last);
    const std::int64_t* lo = step_ts.data() + steps.start[s];
    const std::int64_t* const end = step_ts.data() + steps.start[s + 1];
    const std::int64_t* p = lo;  // first step not usable by the current event
    for (auto e = first; e != last; ++e) {
      const std::int64_t t = e->ts;
      auto usable = [&](std::int64_t step) { return options.strict ? step < t : step <= t; };
      // Gallop forward from the previous event's position, then search the last stride.
      std::size_t stride = 1;
      const std::int64_t* from = p;
      while (static_cast<std::size_t>(end - from) > stride && usable(from[stride])) {
        from += stride;
        stride *= 2;
      }
      const std::int64_t* to = static_cast<std::size_t>(end - from) > stride ? from + stride : end;
      p = std::partition_point(from, to, usable);
      if (p == lo) continue;
      const std::int64_t step = p[-1];
      if (tolerance &&
          static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(step) > *tolerance)
        continue;
      rows[static_cast<std::size_t>(e->row)] =
          row_of(static_cast<std::size_t>(p - 1 - step_ts.data()));
    }
  }
  return Ok{};
}

}  // namespace ostrel::store
