// The live build: a store's streaming universe built through the cache of its previous build.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feature-store-core/build.h"
#include "feature-store-core/build_parts.h"
#include "feature-store-core/scaling.h"

namespace ostrel::store {

namespace {

// One symbol's state between live builds.
struct SymbolCache {
  bool started = false;
  std::vector<EvaluatorPtr> evs;
  std::size_t fed = 0;            // committed steps the evaluators have seen
  SymbolSeries::Shape shape{};    // the feed lists that existed then
  std::vector<double> cells;      // kept rows, features then labels
  std::vector<std::size_t> kept;  // the step index of each kept row
  std::uint64_t dropped = 0;      // steps the series had dropped from its front then
  // A forming step is fed to copies of the evaluators, so that `evs` stay at the committed
  // steps and a revision costs a copy of their state, not a replay. Its row, when kept, is the
  // last one and is taken back before the next build.
  std::vector<EvaluatorPtr> forming_evs;
  bool forming_row = false;
  // The forming step went to `evs` themselves (a member whose state cannot be copied): the next
  // build starts the symbol again.
  bool spoiled = false;
};

// Takes back what the previous build derived from a forming step and follows the steps the
// series dropped from its front since, so that the rows and step indexes match the series.
void settle_rows(SymbolCache& sc, std::uint64_t dropped, std::size_t width) {
  if (sc.forming_row) {
    sc.kept.pop_back();
    sc.cells.resize(sc.kept.size() * width);
    sc.forming_row = false;
  }
  const std::size_t gone = static_cast<std::size_t>(dropped - sc.dropped);
  if (gone == 0) return;
  const auto rows = static_cast<std::size_t>(
      std::lower_bound(sc.kept.begin(), sc.kept.end(), gone) - sc.kept.begin());
  sc.cells.erase(sc.cells.begin(), sc.cells.begin() + static_cast<std::ptrdiff_t>(rows * width));
  sc.kept.erase(sc.kept.begin(), sc.kept.begin() + static_cast<std::ptrdiff_t>(rows));
  for (std::size_t& k : sc.kept) k -= gone;
  sc.fed -= gone;
  sc.dropped = dropped;
}

// Makes `copies` hold the state of `evs`; false where a member's state cannot be copied.
bool copy_state(const std::vector<EvaluatorPtr>& evs, std::vector<EvaluatorPtr>& copies) {
  if (copies.size() != evs.size()) {
    copies.clear();
    copies.reserve(evs.size());
    for (const EvaluatorPtr& ev : evs) {
      auto c = ev->clone();
      if (!c) {
        copies.clear();
        return false;
      }
      copies.push_back(std::move(c));
    }
    return true;
  }
  for (std::size_t i = 0; i < evs.size(); ++i) {
    if (copies[i]->assign(*evs[i])) continue;
    auto c = evs[i]->clone();  // copyable, but not in place
    if (!c) {
      copies.clear();
      return false;
    }
    copies[i] = std::move(c);
  }
  return true;
}

bool same_shape(const SymbolSeries::Shape& a, const SymbolSeries::Shape& b) {
  return a.reference == b.reference && a.derivs == b.derivs && a.books == b.books &&
         a.trades == b.trades && a.sections == b.sections;
}

// Appends the rows [from_row, kept) of a symbol's kept rows to the table.
void emit_rows(FeatureTable& table, std::uint32_t pos, const SymbolSeries& series,
               const SymbolCache& sc, std::size_t from_row, std::size_t width) {
  table.cells.insert(table.cells.end(),
                     sc.cells.begin() + static_cast<std::ptrdiff_t>(from_row * width),
                     sc.cells.begin() + static_cast<std::ptrdiff_t>(sc.kept.size() * width));
  for (std::size_t r = from_row; r < sc.kept.size(); ++r)
    table.index.push_back({pos, series.row_ts(sc.kept[r])});
  table.rows += sc.kept.size() - from_row;
}

std::uint64_t total_steps(const Universe& universe) {
  std::uint64_t n = 0;
  for (const auto& [symbol, series] : universe) n += series.steps();
  return n;
}

}  // namespace

struct LiveCache::Impl {
  bool enabled = true;
  std::uint64_t steps_fed = 0;
  // What the cached state was derived from; anything else makes it stale.
  const FeatureSpec* spec = nullptr;
  std::uint64_t generation = 0;
  std::unique_ptr<Plan> plan;
  std::map<std::string, SymbolCache, std::less<>> symbols;
  std::vector<Universe::StepMarks> marks;  // per symbol of the build, looked up once
  // Rebuilt from saved state for the store's own spec, which may move with the store before
  // its first build: that build takes the spec it is given as the one the state came from.
  bool adopt = false;

  void forget() {
    spec = nullptr;
    adopt = false;
    plan.reset();
    symbols.clear();
  }
};

LiveCache::LiveCache() : impl_(std::make_unique<Impl>()) {}
LiveCache::~LiveCache() = default;
LiveCache::LiveCache(LiveCache&&) noexcept = default;
LiveCache& LiveCache::operator=(LiveCache&&) noexcept = default;
void LiveCache::forget() { impl_->forget(); }
void LiveCache::set_enabled(bool on) {
  impl_->enabled = on;
  if (!on) impl_->forget();
}
bool LiveCache::enabled() const { return impl_->enabled; }
std::uint64_t LiveCache::steps_fed() const { return impl_->steps_fed; }
std::size_t LiveCache::row_bytes() const {
  std::size_t bytes = 0;
  for (const auto& [symbol, sc] : impl_->symbols)
    bytes += sc.cells.capacity() * sizeof(double) + sc.kept.capacity() * sizeof(std::size_t);
  return bytes;
}

bool LiveCache::resumes() const { return impl_->adopt; }

FeatureTable last_rows(FeatureTable table) {
  const std::size_t width = table.columns.size();
  std::size_t out = 0;
  for (std::size_t r = 0; r < table.rows; ++r) {
    if (r + 1 < table.rows && table.index[r + 1].symbol == table.index[r].symbol) continue;
    if (out != r) {
      table.index[out] = table.index[r];
      std::copy_n(table.cells.begin() + static_cast<std::ptrdiff_t>(r * width), width,
                  table.cells.begin() + static_cast<std::ptrdiff_t>(out * width));
    }
    ++out;
  }
  table.rows = out;
  table.index.resize(out);
  table.cells.resize(out * width);
  return table;
}

Result<FeatureTable, StoreError> build_live(const Universe& universe, const FeatureSpec& spec,
                                            LiveCache& cache, LiveRows rows,
                                            std::atomic<std::uint64_t>* done,
                                            std::atomic<std::uint64_t>* total,
                                            const ParallelFor& parallel) {
  LiveCache::Impl& c = cache.impl();
  if (!c.enabled) {
    auto table = build_table(universe, spec);
    if (!table) return table;
    const std::uint64_t steps = total_steps(universe);
    c.steps_fed += steps;
    if (total) total->store(steps, std::memory_order_relaxed);
    if (done) done->fetch_add(steps, std::memory_order_relaxed);
    if (rows == LiveRows::Latest) return last_rows(std::move(*table));
    return table;
  }

  // Everything that can fail runs first, against the cache as it stands, which it only reads.
  if (auto v = validate(spec); !v) return std::move(v).error();
  const bool same_spec = (c.spec == &spec || c.adopt) && c.plan;
  std::unique_ptr<Plan> new_plan;
  if (!same_spec) {
    auto plan_r = make_plan(spec);
    if (!plan_r) return std::move(plan_r).error();
    new_plan = std::make_unique<Plan>(std::move(*plan_r));
    new_plan->trial.clear();
  }
  const bool reuse = same_spec && c.generation == universe.generation();
  // A cache follows steps dropped from a series' front only while it had fed them all.
  auto committed = [](const Universe::StepMarks& m, const SymbolSeries& series) {
    return series.steps() - (m.forming ? 1 : 0);
  };
  auto usable = [&](const SymbolCache& sc, const Universe::StepMarks& m,
                    const SymbolSeries& series) {
    if (!reuse || !sc.started || sc.spoiled || !same_shape(sc.shape, series.shape())) return false;
    const std::uint64_t gone = m.dropped - sc.dropped;
    return gone <= sc.fed && sc.fed - gone <= committed(m, series);
  };
  c.marks.clear();
  c.marks.reserve(universe.size());
  const std::vector<FeedRequirement> required = feed_requirements(spec);
  auto cit = c.symbols.cbegin();
  for (const auto& [symbol, series] : universe) {
    if (auto r = check_alignment(symbol, series); !r) return std::move(r).error();
    // Both maps are in symbol order, so the cache is walked alongside the universe.
    while (cit != c.symbols.cend() && cit->first < symbol) ++cit;
    const Universe::StepMarks m = c.marks.emplace_back(universe.marks(symbol));
    std::size_t from = 0;
    if (cit != c.symbols.cend() && cit->first == symbol && usable(cit->second, m, series))
      from = cit->second.fed - static_cast<std::size_t>(m.dropped - cit->second.dropped);
    if (auto r = validate_feeds(symbol, series, from); !r) return std::move(r).error();
    if (auto r = check_requirements(spec, required, series); !r) return std::move(r).error();
  }

  // From here on nothing fails but memory; running out of it drops the cache, so the next build
  // replays in full.
  try {
    if (!reuse) {
      c.symbols.clear();
      if (new_plan) c.plan = std::move(new_plan);
      c.generation = universe.generation();
    }
    c.spec = &spec;
    c.adopt = false;
    const Plan& plan = *c.plan;
    FeatureTable table = empty_table(spec);
    const std::size_t width = table.columns.size();
    const std::size_t nfeat = plan.outputs.size();
    // Only the newest rows leave the cache unless scaling needs every row for its statistics.
    const bool newest_only = rows == LiveRows::Latest && !spec.scaling;
    // Each symbol's evaluators resume where its previous build stopped (fresh ones start from
    // its first step); symbols are independent, so they may advance on several threads.
    struct Job {
      const std::string* symbol;
      SymbolCache* sc;
      const SymbolSeries* series;
      std::size_t seen, committed;
    };
    std::vector<Job> jobs;
    jobs.reserve(universe.size());
    std::uint64_t pending = 0;
    auto it = c.symbols.begin();
    auto marks = c.marks.cbegin();
    for (const auto& [symbol, series] : universe) {
      const Universe::StepMarks& m = *marks++;
      // The cache never holds a symbol the universe lacks (a reset drops both).
      while (it != c.symbols.end() && it->first < symbol) it = c.symbols.erase(it);
      if (it == c.symbols.end() || it->first != symbol)
        it = c.symbols.emplace_hint(it, symbol, SymbolCache{});
      SymbolCache& sc = it->second;
      if (usable(sc, m, series)) {
        settle_rows(sc, m.dropped, width);
      } else {
        auto evs = fresh_evaluators(plan);
        if (!evs) {  // passed the trial construction: unreachable
          c.forget();
          return std::move(evs).error();
        }
        sc = SymbolCache{};
        sc.started = true;
        sc.evs = std::move(*evs);
        sc.shape = series.shape();
        sc.dropped = m.dropped;
      }
      jobs.push_back({&symbol, &sc, &series, sc.fed, committed(m, series)});
      pending += series.steps() - sc.fed;
      ++it;
    }
    auto advance = [&](const Job& job, Scratch& scratch) {
      SymbolCache& sc = *job.sc;
      const SymbolSeries& series = *job.series;
      feed_steps(plan, sc.evs, spec, series, job.seen, width, sc.cells, 0, sc.kept, scratch, done,
                 job.committed);
      sc.fed = job.committed;
      if (job.committed < series.steps()) {
        if (copy_state(sc.evs, sc.forming_evs)) {
          feed_steps(plan, sc.forming_evs, spec, series, job.committed, width, sc.cells, 0, sc.kept,
                     scratch, done);
        } else {
          feed_steps(plan, sc.evs, spec, series, job.committed, width, sc.cells, 0, sc.kept,
                     scratch, done);
          sc.spoiled = true;
        }
        sc.forming_row = !sc.kept.empty() && sc.kept.back() == job.committed;
      }
      // Labels of rows whose horizon reaches the forming step are not final: `seen` counts only
      // committed steps.
      write_labels(spec, series, sc.cells, 0, sc.kept, width, nfeat, job.seen);
    };
    c.steps_fed += pending;
    if (total) total->store(pending, std::memory_order_relaxed);
    // Threads pay off on a replay, not on the few steps of a live loop.
    constexpr std::uint64_t kParallelSteps = 1 << 16;
    if (parallel && jobs.size() > 1 && pending >= kParallelSteps) {
      parallel(jobs.size(), [&](std::size_t i) {
        Scratch scratch;
        advance(jobs[i], scratch);
      });
    } else {
      Scratch scratch;
      for (const Job& job : jobs) advance(job, scratch);
    }

    table.symbols.reserve(universe.size());
    for (const Job& job : jobs) {
      const SymbolCache& sc = *job.sc;
      const std::size_t shown = shown_rows(spec, sc.kept.size());
      const std::size_t from_row =
          sc.kept.size() - (newest_only ? std::min<std::size_t>(shown, 1) : shown);
      const auto pos = static_cast<std::uint32_t>(table.symbols.size());
      table.symbols.push_back(*job.symbol);
      emit_rows(table, pos, *job.series, sc, from_row, width);
    }
    if (spec.scaling) apply_scaling(table, *spec.scaling, spec.features.size());
    if (rows == LiveRows::Latest && !newest_only) return last_rows(std::move(table));
    return table;
  } catch (...) {
    c.forget();
    throw;
  }
}

// ---- The cache as bytes -------------------------------------------------------------------------

namespace {

std::uint8_t shape_bits(const SymbolSeries::Shape& s) {
  return static_cast<std::uint8_t>((s.reference ? 1 : 0) | (s.derivs ? 2 : 0) | (s.books ? 4 : 0) |
                                   (s.trades ? 8 : 0) | (s.sections ? 16 : 0));
}

// One symbol's committed state as the bytes carry it: the walker writes and reads it.
struct SavedSymbol {
  std::vector<char> name;
  std::uint64_t fed = 0, dropped = 0;
  std::uint8_t shape = 0;
  std::vector<std::size_t> kept;
  std::vector<double> cells;
  std::vector<std::vector<std::uint8_t>> evs;

  template <class Io>
  void state_io(Io& io) {
    io.any_length(name);
    io(fed, dropped, shape);
    io.any_length(kept);
    io.any_length(cells);
    std::uint64_t n = evs.size();
    io(n);
    if constexpr (Io::kReading) {
      if (!io.room_for(n)) return io.fail();
      evs.resize(static_cast<std::size_t>(n));
    }
    for (auto& e : evs) io.any_length(e);
  }
};

}  // namespace

bool save_live(const Universe& universe, const FeatureSpec& spec, const LiveCache& cache,
               std::vector<std::uint8_t>& out) {
  const LiveCache::Impl& c = cache.impl();
  if (!c.enabled || !c.plan || !(c.spec == &spec || c.adopt) ||
      c.generation != universe.generation())
    return false;
  const std::size_t width = empty_table(spec).columns.size();
  std::vector<std::uint8_t> bytes;
  StateWriter w(bytes);
  std::uint64_t count = universe.size();
  w(count);
  SavedSymbol one;
  for (const auto& [symbol, series] : universe) {
    const auto it = c.symbols.find(symbol);
    if (it == c.symbols.end()) return false;
    const SymbolCache& sc = it->second;
    const Universe::StepMarks m = universe.marks(symbol);
    // Only a cache that has fed every committed step, as the series now stands, continues.
    if (!sc.started || sc.spoiled || !same_shape(sc.shape, series.shape()) ||
        sc.dropped != m.dropped || sc.fed != series.steps() - (m.forming ? 1 : 0))
      return false;
    const std::size_t rows = sc.kept.size() - (sc.forming_row ? 1 : 0);
    one.name.assign(symbol.begin(), symbol.end());
    one.fed = sc.fed;
    one.dropped = sc.dropped;
    one.shape = shape_bits(sc.shape);
    one.kept.assign(sc.kept.begin(), sc.kept.begin() + static_cast<std::ptrdiff_t>(rows));
    one.cells.assign(sc.cells.begin(),
                     sc.cells.begin() + static_cast<std::ptrdiff_t>(rows * width));
    one.evs.resize(sc.evs.size());
    for (std::size_t i = 0; i < sc.evs.size(); ++i) {
      one.evs[i].clear();
      if (!sc.evs[i]->save_state(one.evs[i])) return false;
    }
    w(one);
  }
  if (!w.ok()) return false;
  out.insert(out.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<std::string> load_live(const Universe& universe, const FeatureSpec& spec,
                                     LiveCache& cache, std::span<const std::uint8_t> in) {
  LiveCache::Impl& c = cache.impl();
  auto plan_r = make_plan(spec);
  if (!plan_r) return "the feature spec does not build: " + plan_r.error().display();
  auto plan = std::make_unique<Plan>(std::move(*plan_r));
  plan->trial.clear();
  const std::size_t width = empty_table(spec).columns.size();
  StateReader r(in);
  std::uint64_t count = 0;
  r(count);
  if (!r.ok() || count != universe.size())
    return "the evaluators' state does not list the snapshot's symbols";
  std::map<std::string, SymbolCache, std::less<>> symbols;
  auto series_it = universe.begin();
  SavedSymbol one;
  for (std::uint64_t k = 0; k < count; ++k, ++series_it) {
    r(one);
    if (!r.ok()) return "the evaluators' state is malformed";
    const auto& [symbol, series] = *series_it;
    if (std::string_view(one.name.data(), one.name.size()) != symbol)
      return "the evaluators' state does not list the snapshot's symbols";
    const Universe::StepMarks m = universe.marks(symbol);
    const std::size_t committed = series.steps() - (m.forming ? 1 : 0);
    if (one.fed != committed || one.dropped != m.dropped || one.shape != shape_bits(series.shape()))
      return "the evaluators' state of " + std::string(symbol) + " does not match its steps";
    if (one.cells.size() != one.kept.size() * width ||
        std::adjacent_find(one.kept.begin(), one.kept.end(), std::greater_equal<>()) !=
            one.kept.end() ||
        (!one.kept.empty() && one.kept.back() >= committed))
      return "the cached rows of " + std::string(symbol) + " do not match its steps";
    auto evs = fresh_evaluators(*plan);
    if (!evs) return "the feature spec does not build: " + evs.error().display();
    if (evs->size() != one.evs.size())
      return "the evaluators' state of " + std::string(symbol) + " has " +
             std::to_string(one.evs.size()) + " evaluators, the feature spec " +
             std::to_string(evs->size());
    for (std::size_t i = 0; i < evs->size(); ++i)
      if (!(*evs)[i]->load_state(one.evs[i]))
        return "the state of evaluator " + std::to_string(i + 1) + " of " + std::string(symbol) +
               " does not fit the feature spec";
    SymbolCache sc;
    sc.started = true;
    sc.evs = std::move(*evs);
    sc.fed = committed;
    sc.shape = series.shape();
    sc.cells = std::move(one.cells);
    sc.kept = std::move(one.kept);
    sc.dropped = m.dropped;
    symbols.emplace(std::string(symbol), std::move(sc));
  }
  if (!r.done()) return "bytes are left after the evaluators' state";
  c.forget();
  c.plan = std::move(plan);
  c.symbols = std::move(symbols);
  c.generation = universe.generation();
  c.adopt = true;
  return std::nullopt;
}

FeatureTable label_table(FeatureTable table, std::size_t feature_count) {
  const std::size_t width = table.columns.size();
  const std::size_t f = std::min(feature_count, width);
  const std::size_t keep = width - f;
  FeatureTable out;
  out.columns.assign(table.columns.begin() + static_cast<std::ptrdiff_t>(f), table.columns.end());
  out.symbols = std::move(table.symbols);
  out.index = std::move(table.index);
  out.rows = table.rows;
  out.cells.reserve(out.rows * keep);
  for (std::size_t r = 0; r < table.rows; ++r) {
    const double* row = table.cells.data() + r * width;
    out.cells.insert(out.cells.end(), row + f, row + width);
  }
  return out;
}

}  // namespace ostrel::store
