#include "feature-store-core/build.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feature-store-core/build_parts.h"
#include "feature-store-core/labels.h"
#include "feature-store-core/scaling.h"
#include "ostrel-core/registry.h"

namespace ostrel::store {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The block's column of a raw candle field.
const double* price_column(const CandleColumns& c, PriceField f) {
  switch (f) {
    case PriceField::Open:
      return c.open;
    case PriceField::High:
      return c.high;
    case PriceField::Low:
      return c.low;
    case PriceField::Close:
      return c.close;
    case PriceField::Volume:
      return c.volume;
  }
  return c.close;
}

std::size_t clamp_window(std::uint64_t w) {
  // Beyond any row count that fits in memory a window keeps everything.
  constexpr std::uint64_t kMax = std::uint64_t{1} << 40;
  return static_cast<std::size_t>(std::min(w, kMax));
}

// Keeps only the last `window` rows of the symbol whose rows start at row `first_row` of `cells`.
void drop_oldest(std::vector<double>& cells, std::size_t width, std::size_t first_row,
                 std::vector<std::size_t>& kept, std::size_t window) {
  const std::size_t drop = kept.size() - window;
  auto begin = cells.begin() + static_cast<std::ptrdiff_t>(first_row * width);
  cells.erase(begin, begin + static_cast<std::ptrdiff_t>(drop * width));
  kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Makes room for `rows` more rows of `width` cells, growing geometrically so that rows added a
// few at a time by successive builds cost amortised constant time.
void reserve_rows(std::vector<double>& cells, std::vector<std::size_t>& kept, std::size_t rows,
                  std::size_t width) {
  const std::size_t need = cells.size() + rows * width;
  if (need > cells.capacity()) cells.reserve(std::max(need, 2 * cells.capacity()));
  const std::size_t need_kept = kept.size() + rows;
  if (need_kept > kept.capacity()) kept.reserve(std::max(need_kept, 2 * kept.capacity()));
}

// Readies the block buffers for a symbol (allocated on the first one of a build) and tells
// whether its steps carry nothing but their candle.
bool ready_scratch(const Plan& plan, const SymbolSeries& series, std::size_t width,
                   Scratch& scratch) {
  const std::size_t nfeat = plan.outputs.size();
  std::vector<double>& block = scratch.block;
  if (block.empty()) {
    block.resize(nfeat * kColumn);
    scratch.contexts.resize(kBlock);
    scratch.candles.resize(kBlock);
    scratch.rows.resize(kBlock * width);
    scratch.missing.resize(kBlock);
    scratch.values.resize(kBlock);
    scratch.extras.resize(kBlock * plan.most_extras);
    // Nothing ever writes a missing column's cells in the block: they stay NaN.
    for (std::size_t f = 0; f < nfeat; ++f)
      if (plan.outputs[f].from == Output::From::Nothing)
        std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(f * kColumn), kBlock, kNaN);
  }
  // A symbol without feeds has contexts that differ only in their candle: the rest is cleared
  // once rather than rebuilt on every step.
  const SymbolSeries::Shape shape = series.shape();
  const bool candles_only =
      !(shape.reference || shape.derivs || shape.books || shape.trades || shape.sections);
  if (candles_only && !scratch.bare_contexts)
    std::fill(scratch.contexts.begin(), scratch.contexts.end(), StepContext{});
  scratch.bare_contexts = candles_only;
  return candles_only;
}

// Feeds steps [b0, b0 + len) of one symbol to its evaluators, which have seen the steps before,
// and leaves every feature's cells of those steps in the block: feature f at step b0 + j is
// block[f * kColumn + j]. Evaluators are independent of one another, so each runs over the block
// on its own (its state stays in cache). Every evaluator still sees every step in order and has
// its extras read right after each value it returns.
void evaluate_block(const Plan& plan, std::vector<EvaluatorPtr>& evs, const SymbolSeries& series,
                    std::size_t b0, std::size_t len, bool candles_only, Scratch& scratch) {
  std::vector<double>& block = scratch.block;
  std::vector<StepContext>& contexts = scratch.contexts;
  double* values = scratch.values.data();
  double* extras = scratch.extras.data();
  // The block's candles become records in a buffer that stays in cache, read from the series'
  // columns (its own or a caller's) by one path.
  const Candle* candles = scratch.candles.data();
  series.candles().copy(b0, len, scratch.candles.data());
  if (candles_only) {
    for (std::size_t j = 0; j < len; ++j) contexts[j].candle = candles + j;
  } else {
    for (std::size_t j = 0; j < len; ++j) {
      contexts[j] = feed_context(series, b0 + j);
      contexts[j].candle = candles + j;
    }
  }
  const StepBlock steps = scratch.columns->fill(std::span<const StepContext>(contexts.data(), len));
  for (std::uint32_t f : plan.prices)
    std::copy_n(price_column(steps.candles, plan.outputs[f].field), len,
                block.data() + f * kColumn);
  for (std::size_t s = 0; s < evs.size(); ++s) {
    Evaluator& ev = *evs[s];
    const SlotRoute& route = plan.routes[s];
    if (route.source != SlotRoute::kNotDerived) continue;  // below, once its source has run
    if (route.extras.empty() && route.values.size() == 1) {
      // The usual case: one column takes the value, written by the evaluator's own loop.
      ev.update_block(steps, block.data() + route.values[0] * kColumn, nullptr, 0);
      continue;
    }
    // A step without a value publishes NaN for the value and every extra: earlier values and
    // extras are not carried over.
    const std::size_t nx = route.extras_read;
    ev.update_block(steps, values, extras, nx);
    for (std::uint32_t f : route.values) std::copy_n(values, len, block.data() + f * kColumn);
    for (const auto& e : route.extras) {
      double* col = block.data() + e.first * kColumn;
      for (std::size_t k = 0; k < len; ++k) col[k] = extras[k * nx + e.second];
    }
  }
  for (std::size_t s = 0; s < evs.size(); ++s) {
    const SlotRoute& route = plan.routes[s];
    if (route.source == SlotRoute::kNotDerived) continue;
    const double* source = block.data() + plan.routes[route.source].values[0] * kColumn;
    double* first = block.data() + route.values[0] * kColumn;
    evs[s]->derive_block(source, steps, first);
    for (std::size_t v = 1; v < route.values.size(); ++v)
      std::copy_n(first, len, block.data() + route.values[v] * kColumn);
  }
}

// Under the skip policy, the steps of the block with a missing feature cell (NaN; infinite
// values count as present), found column by column.
void mark_missing(Scratch& scratch, std::size_t nfeat, std::size_t len) {
  std::uint8_t* const missing = scratch.missing.data();
  std::fill_n(missing, len, std::uint8_t{0});
  for (std::size_t f = 0; f < nfeat; ++f) {
    const double* col = scratch.block.data() + f * kColumn;
    for (std::size_t k = 0; k < len; ++k)
      missing[k] = static_cast<std::uint8_t>(missing[k] | (std::isnan(col[k]) ? 1 : 0));
  }
}

}  // namespace

void feed_steps(const Plan& plan, std::vector<EvaluatorPtr>& evs, const FeatureSpec& spec,
                const SymbolSeries& series, std::size_t from, std::size_t width,
                std::vector<double>& cells, std::size_t first_row, std::vector<std::size_t>& kept,
                Scratch& scratch, std::atomic<std::uint64_t>* steps_done, std::size_t until) {
  const std::size_t nfeat = plan.outputs.size();
  const std::size_t n = std::min(series.steps(), until);
  if (from >= n) return;
  const bool skip = spec.warmup == WarmupPolicy::Skip;
  const std::size_t window = spec.window ? clamp_window(*spec.window) : 0;
  const bool candles_only = ready_scratch(plan, series, width, scratch);
  const std::vector<double>& block = scratch.block;
  // Room for every row this symbol can keep at once, so the rows are never moved while growing.
  const std::size_t held = kept.size();
  const std::size_t most_rows =
      window != 0 ? std::min(n - from, 2 * window - std::min(held, 2 * window)) : n - from;
  reserve_rows(cells, kept, most_rows, width);

  for (std::size_t b0 = from; b0 < n; b0 += kBlock) {
    const std::size_t len = std::min(kBlock, n - b0);
    evaluate_block(plan, evs, series, b0, len, candles_only, scratch);
    std::uint8_t* const missing = scratch.missing.data();
    if (skip) mark_missing(scratch, nfeat, len);
    // The block's rows, assembled in a buffer that stays in cache and appended a run at a time
    // in one copy: growing `cells` row by row would zero each new row before it is written.
    // With a window a run stops where the symbol would hold twice its window, so the oldest rows
    // are dropped at exactly the row they were dropped at one by one and the rows never outgrow
    // the room reserved above. Label cells are written once the symbol's rows are final.
    for (std::size_t j = 0; j < len;) {
      const std::size_t room = 2 * window > kept.size() ? 2 * window - kept.size() : 1;
      const std::size_t run = window != 0 ? std::min(len - j, room) : len - j;
      double* const first = scratch.rows.data();
      double* row = first;
      for (const std::size_t stop = j + run; j < stop; ++j) {
        if (skip && missing[j]) continue;
        const double* src = block.data() + j;
        for (std::size_t f = 0; f < nfeat; ++f) row[f] = src[f * kColumn];
        kept.push_back(b0 + j);
        row += width;
      }
      cells.insert(cells.end(), first, row);
      if (window != 0 && kept.size() >= 2 * window)
        drop_oldest(cells, width, first_row, kept, window);
    }
    if (steps_done) steps_done->fetch_add(len, std::memory_order_relaxed);
  }
}

namespace {

// Calls f with the series' candles as the labels read them.
template <class F>
auto with_candles(const SymbolSeries& series, F&& f) {
  return f(series.candles());
}

}  // namespace

std::size_t shown_rows(const FeatureSpec& spec, std::size_t kept) {
  const std::size_t window = spec.window ? clamp_window(*spec.window) : 0;
  return window != 0 ? std::min(kept, window) : kept;
}

void write_labels(const FeatureSpec& spec, const SymbolSeries& series, std::vector<double>& cells,
                  std::size_t first_row, const std::vector<std::size_t>& kept, std::size_t width,
                  std::size_t nfeat, std::size_t seen) {
  if (spec.labels.empty()) return;
  const std::size_t shown = shown_rows(spec, kept.size());
  std::size_t start = kept.size() - shown;
  // Rows of steps before `seen - longest horizon` had every label final already.
  std::uint64_t longest = 0;
  for (const Label& l : spec.labels) longest = std::max(longest, l.horizon);
  const std::uint64_t settled = seen > longest ? seen - longest : 0;
  start = std::max<std::size_t>(
      start,
      static_cast<std::size_t>(std::lower_bound(kept.begin(), kept.end(), settled) - kept.begin()));
  with_candles(series, [&](const auto& candles) {
    for (std::size_t r = start; r < kept.size(); ++r) {
      const std::size_t i = kept[r];
      double* row = cells.data() + (first_row + r) * width;
      for (std::size_t l = 0; l < spec.labels.size(); ++l) {
        const Label& label = spec.labels[l];
        if (i < seen && horizon_fits(seen, i, label.horizon)) continue;  // final
        row[nfeat + l] = label_value(candles, i, label);
      }
    }
    return 0;
  });
}

namespace {

// A symbol's evaluation from its first step: fresh evaluators (the plan's trial ones when
// `trial` is given), the rows trimmed to the window and labelled.
void replay_symbol(const Plan& plan, std::vector<EvaluatorPtr>& evs, const FeatureSpec& spec,
                   std::uint32_t symbol_pos, const SymbolSeries& series, FeatureTable& table,
                   Scratch& scratch, std::atomic<std::uint64_t>* steps_done = nullptr) {
  const std::size_t width = table.columns.size();
  const std::size_t first_row = table.rows;
  std::vector<std::size_t> kept;
  feed_steps(plan, evs, spec, series, 0, width, table.cells, first_row, kept, scratch, steps_done);
  const std::size_t shown = shown_rows(spec, kept.size());
  if (shown < kept.size()) drop_oldest(table.cells, width, first_row, kept, shown);
  write_labels(spec, series, table.cells, first_row, kept, width, plan.outputs.size(), 0);
  const std::size_t at = table.index.size();
  table.index.resize(at + kept.size());
  IndexEntry* entry = table.index.data() + at;
  for (std::size_t i : kept) *entry++ = {symbol_pos, series.row_ts(i)};
  table.rows += kept.size();
}

// A symbol's evaluation from its first step, written column by column into a table's storage:
// under the warm-up policy that keeps every step, the symbol's rows are its last steps (its
// window), known before it is built, so each block's cells go straight to their place and no
// row is assembled. Column c of the symbol's row r is out[c * stride + r]; at most `rows` rows.
void write_columns(const Plan& plan, std::vector<EvaluatorPtr>& evs, const FeatureSpec& spec,
                   const SymbolSeries& series, std::size_t rows, double* out, std::size_t stride,
                   std::int64_t* ts, Scratch& scratch, std::atomic<std::uint64_t>* steps_done) {
  const std::size_t nfeat = plan.outputs.size();
  const std::size_t n = series.steps();
  const std::size_t shown = std::min(rows, shown_rows(spec, n));
  const std::size_t first = n - shown;  // the step of the symbol's first row
  const bool candles_only = ready_scratch(plan, series, nfeat + spec.labels.size(), scratch);
  const double* block = scratch.block.data();
  for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
    const std::size_t len = std::min(kBlock, n - b0);
    evaluate_block(plan, evs, series, b0, len, candles_only, scratch);
    if (b0 + len > first) {
      const std::size_t j0 = first > b0 ? first - b0 : 0;
      for (std::size_t f = 0; f < nfeat; ++f)
        std::copy_n(block + f * kColumn + j0, len - j0, out + f * stride + (b0 + j0 - first));
    }
    if (steps_done) steps_done->fetch_add(len, std::memory_order_relaxed);
  }
  // Labels look ahead at later candles whether or not their rows are shown.
  with_candles(series, [&](const auto& candles) {
    for (std::size_t l = 0; l < spec.labels.size(); ++l) {
      double* col = out + (nfeat + l) * stride;
      for (std::size_t r = 0; r < shown; ++r)
        col[r] = label_value(candles, first + r, spec.labels[l]);
    }
    return 0;
  });
  for (std::size_t r = 0; r < shown; ++r) ts[r] = series.row_ts(first + r);
}

// The checks of a build, per symbol in symbol order, before anything is evaluated.
Status<StoreError> check_universe(const Universe& universe, const FeatureSpec& spec) {
  const std::vector<FeedRequirement> required = feed_requirements(spec);
  for (const auto& [symbol, series] : universe) {
    if (auto r = check_alignment(symbol, series); !r) return std::move(r).error();
    if (auto r = validate_feeds(symbol, series); !r) return std::move(r).error();
    if (auto r = check_requirements(spec, required, series); !r) return std::move(r).error();
  }
  return Ok{};
}

// A symbol's kept rows under the skip policy, whose count is known only once it is built,
// column by column into `part` (see ColumnRows); the same values as replay_symbol's rows.
void keep_columns(const Plan& plan, std::vector<EvaluatorPtr>& evs, const FeatureSpec& spec,
                  const SymbolSeries& series, ColumnRows& part, Scratch& scratch,
                  std::atomic<std::uint64_t>* steps_done) {
  const std::size_t nfeat = plan.outputs.size();
  const std::size_t width = nfeat + spec.labels.size();
  const std::size_t n = series.steps();
  const bool skip = spec.warmup == WarmupPolicy::Skip;
  const bool candles_only = ready_scratch(plan, series, width, scratch);
  part.stride = n;
  part.cells = std::make_unique_for_overwrite<double[]>(n * width);
  double* const cells = part.cells.get();
  std::vector<std::size_t> kept;
  for (std::size_t b0 = 0; b0 < n; b0 += kBlock) {
    const std::size_t len = std::min(kBlock, n - b0);
    evaluate_block(plan, evs, series, b0, len, candles_only, scratch);
    if (skip)
      mark_missing(scratch, nfeat, len);
    else
      std::fill_n(scratch.missing.data(), len, std::uint8_t{0});
    const std::uint8_t* missing = scratch.missing.data();
    for (std::size_t f = 0; f < nfeat; ++f) {
      const double* src = scratch.block.data() + f * kColumn;
      double* dst = cells + f * n + kept.size();
      for (std::size_t j = 0; j < len; ++j)
        if (!missing[j]) *dst++ = src[j];
    }
    for (std::size_t j = 0; j < len; ++j)
      if (!missing[j]) kept.push_back(b0 + j);
    if (steps_done) steps_done->fetch_add(len, std::memory_order_relaxed);
  }
  const std::size_t shown = shown_rows(spec, kept.size());
  part.first = kept.size() - shown;
  part.rows = shown;
  with_candles(series, [&](const auto& candles) {
    for (std::size_t l = 0; l < spec.labels.size(); ++l) {
      double* col = cells + (nfeat + l) * n + part.first;
      for (std::size_t r = 0; r < shown; ++r)
        col[r] = label_value(candles, kept[part.first + r], spec.labels[l]);
    }
    return 0;
  });
  part.ts.resize(shown);
  for (std::size_t r = 0; r < shown; ++r) part.ts[r] = series.row_ts(kept[part.first + r]);
  // Every symbol's part waits for the table at once: one much larger than its rows (a window
  // over a long series) keeps only them.
  if (shown < n / 2) {
    auto small = std::make_unique_for_overwrite<double[]>(shown * width);
    for (std::size_t c = 0; c < width; ++c)
      std::copy_n(cells + c * n + part.first, shown, small.get() + c * shown);
    part.cells = std::move(small);
    part.stride = shown;
    part.first = 0;
  }
}

}  // namespace

FeatureTable empty_table(const FeatureSpec& spec) {
  FeatureTable table;
  table.columns.reserve(spec.features.size() + spec.labels.size());
  for (const Feature& f : spec.features) table.columns.push_back(f.column);
  for (const Label& l : spec.labels) table.columns.push_back(l.column);
  return table;
}

std::size_t derived_evaluators(const FeatureSpec& spec) {
  auto plan = make_plan(spec);
  if (!plan) return 0;
  return static_cast<std::size_t>(
      std::count_if(plan->routes.begin(), plan->routes.end(),
                    [](const SlotRoute& r) { return r.source != SlotRoute::kNotDerived; }));
}

Result<FeatureTable, StoreError> build_table(const Universe& universe, const FeatureSpec& spec) {
  if (auto v = validate(spec); !v) return std::move(v).error();
  auto plan_r = make_plan(spec);
  if (!plan_r) return std::move(plan_r).error();
  Plan& plan = *plan_r;
  if (auto r = check_universe(universe, spec); !r) return std::move(r).error();

  FeatureTable table = empty_table(spec);
  // One allocation for every row the table can hold: no growth copies of the largest block.
  {
    const std::size_t window = spec.window ? clamp_window(*spec.window) : 0;
    std::size_t bound = 0, largest = 0;
    for (const auto& [symbol, series] : universe) {
      const std::size_t n = series.steps();
      bound += window ? std::min(n, window) : n;
      largest = std::max(largest, n);
    }
    if (window) bound += std::min(largest, window);  // one symbol may hold twice its window
    table.cells.reserve(bound * table.columns.size());
    table.index.reserve(bound);
  }

  Scratch scratch;
  bool trial_fresh = true;
  for (const auto& [symbol, series] : universe) {
    std::vector<EvaluatorPtr> evs;
    if (trial_fresh) {
      // The trial's evaluators have seen no step yet, so the first symbol can use them.
      evs = std::move(plan.trial);
      trial_fresh = false;
    } else {
      auto fresh = fresh_evaluators(plan);
      if (!fresh) return std::move(fresh).error();  // passed the trial: unreachable
      evs = std::move(*fresh);
    }
    const auto pos = static_cast<std::uint32_t>(table.symbols.size());
    table.symbols.push_back(symbol);
    replay_symbol(plan, evs, spec, pos, series, table, scratch);
  }

  if (spec.scaling) apply_scaling(table, *spec.scaling, spec.features.size());
  return table;
}

struct PreparedBuild::State {
  const FeatureSpec* spec;
  Plan plan;
  std::vector<std::string> columns;
};

Result<PreparedBuild, StoreError> PreparedBuild::prepare(const Universe& universe,
                                                         const FeatureSpec& spec) {
  if (auto v = validate(spec); !v) return std::move(v).error();
  auto plan_r = make_plan(spec);
  if (!plan_r) return std::move(plan_r).error();
  if (auto r = check_universe(universe, spec); !r) return std::move(r).error();
  auto state = std::make_shared<State>();
  state->spec = &spec;
  state->plan = std::move(*plan_r);
  state->plan.trial.clear();  // every replay builds its own evaluators
  state->columns = empty_table(spec).columns;
  return PreparedBuild(std::move(state));
}

const std::vector<std::string>& PreparedBuild::columns() const { return state_->columns; }

void PreparedBuild::replay_columns(const SymbolSeries& series, std::size_t rows, double* out,
                                   std::size_t stride, std::int64_t* ts,
                                   std::atomic<std::uint64_t>* steps_done) const {
  const Plan& plan = state_->plan;
  auto evs = fresh_evaluators(plan);
  if (!evs) return;
  Scratch scratch;
  write_columns(plan, *evs, *state_->spec, series, rows, out, stride, ts, scratch, steps_done);
}

ColumnRows PreparedBuild::replay_kept(const SymbolSeries& series,
                                      std::atomic<std::uint64_t>* steps_done) const {
  ColumnRows part;
  const Plan& plan = state_->plan;
  auto evs = fresh_evaluators(plan);
  if (!evs) return part;
  Scratch scratch;
  keep_columns(plan, *evs, *state_->spec, series, part, scratch, steps_done);
  return part;
}

}  // namespace ostrel::store
