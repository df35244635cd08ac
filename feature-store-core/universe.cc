#include "feature-store-core/universe.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <type_traits>

#include "ostrel-core/registry.h"

namespace ostrel::store {

// Containers of series (and the undo paths of the appends) rely on moves that cannot fail.
static_assert(std::is_nothrow_move_constructible_v<SymbolSeries>);

namespace {

template <class T>
void reserve_one(std::optional<std::vector<T>>& list, bool needed) {
  if (!needed) return;
  if (!list) list.emplace();
  if (list->size() == list->capacity()) list->reserve(list->size() * 2 + 1);
}

}  // namespace

Universe::Marks* Universe::marks_of(std::string_view symbol) {
  if (marks_.empty()) return nullptr;
  auto it = marks_.find(symbol);
  return it == marks_.end() ? nullptr : &it->second;
}

BorrowedCandles CandleChunks::run(std::size_t i) const {
  const std::size_t p = front_ + i;
  const Chunk& c = chunks_[p >> kShift];
  const std::size_t at = p & (kChunk - 1);
  const std::size_t n = std::min(c.ts.size() - at, size_ - i);
  return {c.ts.data() + at,
          c.open.data() + at,
          c.high.data() + at,
          c.low.data() + at,
          c.close.data() + at,
          c.volume.data() + at,
          n};
}

std::size_t CandleChunks::chunk_room() const {
  const std::size_t end = front_ + size_;
  const std::size_t c = end >> kShift;
  return c < chunks_.size() ? chunks_[c].capacity() - (end & (kChunk - 1)) : 0;
}

std::size_t CandleChunks::Chunk::capacity() const {
  // A reservation that ran out of memory part way leaves the columns with different capacities.
  return std::min({ts.capacity(), open.capacity(), high.capacity(), low.capacity(),
                   close.capacity(), volume.capacity()});
}

void CandleChunks::reserve_more(std::size_t n) {
  // Chunks made here and left empty by a later failure hold no steps and are never read.
  std::size_t end = front_ + size_;
  while (n > 0) {
    const std::size_t c = end >> kShift;
    const std::size_t at = end & (kChunk - 1);
    if (c == chunks_.size()) chunks_.emplace_back();
    Chunk& k = chunks_[c];
    const std::size_t take = std::min(n, kChunk - at);
    const std::size_t need = at + take;
    if (need > k.capacity()) {
      // The last chunk grows geometrically, so steps pushed one at a time are copied a bounded
      // number of times, and never more than one chunk's worth at once.
      const std::size_t cap = std::min(kChunk, std::max(need, 2 * k.capacity()));
      k.ts.reserve(cap);
      k.open.reserve(cap);
      k.high.reserve(cap);
      k.low.reserve(cap);
      k.close.reserve(cap);
      k.volume.reserve(cap);
    }
    end += take;
    n -= take;
  }
}

void CandleChunks::push_back(const Candle& c) {
  Chunk& k = chunks_[(front_ + size_) >> kShift];
  k.ts.push_back(c.ts);
  k.open.push_back(c.open);
  k.high.push_back(c.high);
  k.low.push_back(c.low);
  k.close.push_back(c.close);
  k.volume.push_back(c.volume);
  ++size_;
}

void CandleChunks::push_back(const BorrowedCandles& run) {
  for (std::size_t i = 0; i < run.n;) {
    const std::size_t end = front_ + size_;
    Chunk& k = chunks_[end >> kShift];
    const std::size_t take = std::min(run.n - i, kChunk - (end & (kChunk - 1)));
    k.ts.insert(k.ts.end(), run.ts + i, run.ts + i + take);
    k.open.insert(k.open.end(), run.open + i, run.open + i + take);
    k.high.insert(k.high.end(), run.high + i, run.high + i + take);
    k.low.insert(k.low.end(), run.low + i, run.low + i + take);
    k.close.insert(k.close.end(), run.close + i, run.close + i + take);
    k.volume.insert(k.volume.end(), run.volume + i, run.volume + i + take);
    size_ += take;
    i += take;
  }
}

void CandleChunks::pop_back() {
  --size_;
  Chunk& k = chunks_[(front_ + size_) >> kShift];
  k.ts.pop_back();
  k.open.pop_back();
  k.high.pop_back();
  k.low.pop_back();
  k.close.pop_back();
  k.volume.pop_back();
}

void CandleChunks::drop_front(std::size_t k) {
  k = std::min(k, size_);
  front_ += k;
  size_ -= k;
  const std::size_t whole = std::min(front_ >> kShift, chunks_.size());
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(whole));
  front_ -= whole * kChunk;
  // A series that fits one chunk (a retention of fewer steps than a chunk holds) moves its kept
  // steps to the chunk's start: otherwise its end would walk to the chunk's full size before the
  // chunk is released, so a small retention would hold a whole chunk per symbol. The move costs
  // the kept steps, no more than the steps just dropped once the retention is reached.
  if (chunks_.size() == 1 && front_ != 0) {
    Chunk& c = chunks_.front();
    const auto cut = static_cast<std::ptrdiff_t>(front_);
    for (auto* column : {&c.open, &c.high, &c.low, &c.close, &c.volume})
      column->erase(column->begin(), column->begin() + cut);
    c.ts.erase(c.ts.begin(), c.ts.begin() + cut);
    front_ = 0;
  }
}

std::size_t CandleChunks::capacity_bytes() const {
  std::size_t steps = 0;
  for (const Chunk& k : chunks_) steps += k.ts.capacity();
  return steps * (sizeof(std::int64_t) + 5 * sizeof(double));
}

void CandleView::copy(std::size_t from, std::size_t n, Candle* out) const {
  while (n > 0) {
    const BorrowedCandles r = run(from);
    const std::size_t take = std::min(n, r.n);
    for (std::size_t j = 0; j < take; ++j) out[j] = r[j];
    out += take;
    from += take;
    n -= take;
  }
}

namespace {

// The feed lists a step adds an entry to.
SymbolSeries::Shape carried_by(const StepFeeds& f) {
  return {f.reference.has_value(), f.deriv.has_value(), f.orderbook.has_value(),
          f.trades.has_value(), f.cross_section.has_value()};
}

template <class T>
void pop_if(std::optional<std::vector<T>>& list, bool carried) {
  if (carried && list && !list->empty()) list->pop_back();
}

// Drops a list that exists neither in `base` nor for the step about to be appended.
template <class T>
void drop_unless(std::optional<std::vector<T>>& list, bool base, bool keep) {
  if (!base && !keep) list.reset();
}

template <class T>
void erase_front(std::optional<std::vector<T>>& list, std::size_t k) {
  if (list)
    list->erase(list->begin(),
                list->begin() + static_cast<std::ptrdiff_t>(std::min(k, list->size())));
}

// Appends every step of `add` to `to`, which has room for them.
void append_candles(CandleChunks& to, CandleView add) {
  for (std::size_t i = 0; i < add.size();) {
    const BorrowedCandles r = add.run(i);
    to.push_back(r);
    i += r.n;
  }
}

}  // namespace

SymbolSeries::Shape Universe::settle(Marks* m, SymbolSeries& s, std::int64_t ts,
                                     const SymbolSeries::Shape& keep,
                                     const SymbolSeries::Shape& now) {
  if (m == nullptr || !m->forming) return now;
  const FormingStep f = *m->forming;
  m->forming.reset();
  if (s.columns.empty() || s.columns.ts(s.columns.size() - 1) != ts)
    return now;  // committed as it is
  // Revised: the series goes back to what it was before the forming step, except for the lists
  // the step replacing it has already made room in.
  s.columns.pop_back();
  pop_if(s.reference, f.carried.reference);
  pop_if(s.derivs, f.carried.derivs);
  pop_if(s.books, f.carried.books);
  pop_if(s.trades, f.carried.trades);
  pop_if(s.sections, f.carried.sections);
  drop_unless(s.reference, f.before.reference, keep.reference);
  drop_unless(s.derivs, f.before.derivs, keep.derivs);
  drop_unless(s.books, f.before.books, keep.books);
  drop_unless(s.trades, f.before.trades, keep.trades);
  drop_unless(s.sections, f.before.sections, keep.sections);
  return f.before;
}

bool Universe::needs_marks(const SymbolSeries& s, std::size_t adding, bool forming) const {
  return forming || (retention_ != 0 && s.columns.size() + adding >= 2 * retention_);
}

void Universe::trim(Marks* m, SymbolSeries& s) {
  if (retention_ == 0 || s.columns.size() < 2 * retention_ || m == nullptr) return;
  // The candle columns release their whole chunks; erasing from the front of a feed list moves
  // the kept entries and frees nothing, so it keeps its capacity of about 2n steps. Either way
  // memory stays flat.
  const std::size_t k = s.columns.size() - retention_;
  s.columns.drop_front(k);
  erase_front(s.reference, k);
  erase_front(s.derivs, k);
  erase_front(s.books, k);
  erase_front(s.trades, k);
  erase_front(s.sections, k);
  erase_front(s.caller_ts, k);
  m->dropped += k;
}

void Universe::push(std::string_view symbol, const Candle& candle, StepFeeds feeds, bool forming) {
  // Every allocation happens before the first append, so running out of memory leaves the
  // universe as it was (a symbol created here is removed again).
  auto it = series_.find(symbol);
  const bool created = it == series_.end();
  if (created) it = series_.emplace(std::string(symbol), SymbolSeries{}).first;
  SymbolSeries& s = it->second;
  const SymbolSeries::Shape before = s.shape();
  Marks* m = marks_of(symbol);
  try {
    s.columns.reserve_more(1);
    reserve_one(s.reference, feeds.reference.has_value());
    reserve_one(s.derivs, feeds.deriv.has_value());
    reserve_one(s.books, feeds.orderbook.has_value());
    reserve_one(s.trades, feeds.trades.has_value());
    reserve_one(s.sections, feeds.cross_section.has_value());
    if (m == nullptr && needs_marks(s, 1, forming))
      m = &marks_.try_emplace(std::string(symbol)).first->second;
  } catch (...) {
    if (created)
      series_.erase(it);
    else
      s.restore(before);
    throw;
  }
  const SymbolSeries::Shape carried = carried_by(feeds);
  const SymbolSeries::Shape base = settle(m, s, candle.ts, carried, before);
  // A feed list grows only on the steps that carry that feed, so a symbol whose pushes do not
  // all carry the same feeds stops being buildable; the build reports which feed drifted.
  s.columns.push_back(candle);
  if (feeds.reference) {
    const double v = *feeds.reference;
    s.reference->push_back(Candle{candle.ts, v, v, v, v, 0.0});
  }
  if (feeds.deriv) s.derivs->push_back(*feeds.deriv);
  if (feeds.orderbook) s.books->push_back(std::move(*feeds.orderbook));
  if (feeds.trades) s.trades->push_back(std::move(*feeds.trades));
  if (feeds.cross_section) s.sections->push_back(std::move(*feeds.cross_section));
  if (forming) m->forming = FormingStep{base, carried};
  trim(m, s);
}

void Universe::push_candles(std::string_view symbol, const CandleChunks& candles) {
  auto it = series_.find(symbol);
  const bool created = it == series_.end();
  if (created) it = series_.emplace(std::string(symbol), SymbolSeries{}).first;
  SymbolSeries& s = it->second;
  CandleChunks& c = s.columns;
  Marks* m = marks_of(symbol);
  const SymbolSeries::Shape before = s.shape();
  try {
    c.reserve_more(candles.size());
    if (m == nullptr && needs_marks(s, candles.size(), false))
      m = &marks_.try_emplace(std::string(symbol)).first->second;
  } catch (...) {
    if (created) series_.erase(it);
    throw;
  }
  if (!candles.empty()) (void)settle(m, s, candles[0].ts, SymbolSeries::Shape{}, before);
  append_candles(c, CandleView(candles));
  trim(m, s);
}

namespace {

template <class T>
void reserve_more(std::optional<std::vector<T>>& list, const std::optional<std::vector<T>>& add) {
  if (!add) return;
  if (!list) list.emplace();
  const std::size_t need = list->size() + add->size();
  if (need > list->capacity()) list->reserve(std::max(need, list->capacity() * 2));
}

template <class T>
void append_feed(std::optional<std::vector<T>>& list, std::optional<std::vector<T>>& add) {
  if (add)
    list->insert(list->end(), std::make_move_iterator(add->begin()),
                 std::make_move_iterator(add->end()));
}

}  // namespace

void Universe::append(Universe&& steps, bool forming) {
  struct Undo {
    Map::iterator it;
    bool created;
    SymbolSeries::Shape shape;
    Marks* marks;
  };
  std::vector<Undo> undo;
  undo.reserve(steps.size());
  try {
    for (auto& [symbol, add] : steps.series_) {
      auto it = series_.find(symbol);
      const bool created = it == series_.end();
      if (created) it = series_.emplace(symbol, SymbolSeries{}).first;
      SymbolSeries& s = it->second;
      undo.push_back({it, created, s.shape(), marks_of(symbol)});
      s.columns.reserve_more(add.steps());
      reserve_more(s.reference, add.reference);
      reserve_more(s.derivs, add.derivs);
      reserve_more(s.books, add.books);
      reserve_more(s.trades, add.trades);
      reserve_more(s.sections, add.sections);
      if (undo.back().marks == nullptr && needs_marks(s, add.steps(), forming && add.steps() != 0))
        undo.back().marks = &marks_.try_emplace(symbol).first->second;
    }
  } catch (...) {
    for (auto u = undo.rbegin(); u != undo.rend(); ++u) {
      if (u->created)
        series_.erase(u->it);
      else
        u->it->second.restore(u->shape);
    }
    throw;
  }
  // Nothing below allocates: every list has room for what it receives.
  auto u = undo.begin();
  for (auto& [symbol, add] : steps.series_) {
    SymbolSeries& s = u->it->second;
    const SymbolSeries::Shape prior = u->shape;
    Marks* m = (u++)->marks;
    const std::size_t n = add.steps();
    // A list whose entries match the candles carries the last step.
    auto last = [n](const auto& list) { return list && n != 0 && list->size() == n; };
    const SymbolSeries::Shape carried{last(add.reference), last(add.derivs), last(add.books),
                                      last(add.trades), last(add.sections)};
    SymbolSeries::Shape base = prior;
    if (n != 0) base = settle(m, s, add.ts_at(0), add.shape(), prior);
    // The lists that exist before the last step: those before the append and those it creates
    // with entries for earlier steps.
    auto before = [](bool had, const auto& list, bool carries) {
      return had || (list && !(carries && list->size() == 1));
    };
    const SymbolSeries::Shape forming_base{before(base.reference, add.reference, carried.reference),
                                           before(base.derivs, add.derivs, carried.derivs),
                                           before(base.books, add.books, carried.books),
                                           before(base.trades, add.trades, carried.trades),
                                           before(base.sections, add.sections, carried.sections)};
    append_candles(s.columns, add.candles());
    append_feed(s.reference, add.reference);
    append_feed(s.derivs, add.derivs);
    append_feed(s.books, add.books);
    append_feed(s.trades, add.trades);
    append_feed(s.sections, add.sections);
    if (forming && n != 0) m->forming = FormingStep{forming_base, carried};
    trim(m, s);
  }
}

Universe::StepMarks Universe::marks(std::string_view symbol) const {
  if (marks_.empty()) return {};
  auto it = marks_.find(symbol);
  if (it == marks_.end()) return {};
  return {it->second.forming.has_value(), it->second.dropped};
}

bool Universe::trimmed() const {
  return std::any_of(marks_.begin(), marks_.end(),
                     [](const auto& m) { return m.second.dropped != 0; });
}

void Universe::set_retention(std::size_t steps) {
  // Entries first, so that nothing is dropped unless everything can be.
  if (steps != 0)
    for (auto& [symbol, s] : series_)
      if (s.columns.size() >= 2 * steps) marks_.try_emplace(symbol);
  retention_ = steps;
  for (auto& [symbol, s] : series_) trim(marks_of(symbol), s);
}

FeedRequirement feed_requirement(std::string_view name) {
  const NameInfo* row = Registry::instance().info(name);
  if (row == nullptr) return FeedRequirement::None;
  switch (row->input) {
    case InputKind::Pair:
      return FeedRequirement::Reference;
    case InputKind::Derivatives:
      return FeedRequirement::Derivs;
    case InputKind::Book:
      return FeedRequirement::Books;
    case InputKind::Trades:
      return FeedRequirement::Trades;
    case InputKind::TradesWithBook:
      return FeedRequirement::TradesAndBooks;
    case InputKind::CrossSection:
      return FeedRequirement::Sections;
    case InputKind::Close:
    case InputKind::Candle:
      return FeedRequirement::None;
  }
  return FeedRequirement::None;
}

std::string_view feed_text(FeedRequirement r) {
  switch (r) {
    case FeedRequirement::None:
      return "";
    case FeedRequirement::Reference:
      return "reference";
    case FeedRequirement::Derivs:
      return "derivs";
    case FeedRequirement::Books:
      return "books";
    case FeedRequirement::Trades:
      return "trades";
    case FeedRequirement::TradesAndBooks:
      return "trades and books";
    case FeedRequirement::Sections:
      return "sections";
  }
  return "";
}

namespace {

template <class List>
Status<StoreError> check_length(std::string_view symbol, const char* feed,
                                const std::optional<List>& list, std::size_t n) {
  if (!list || list->size() == n) return Ok{};
  std::string t = bounded_name(symbol);
  t += ": ";
  t += feed;
  t += " feed length ";
  t += std::to_string(list->size());
  t += " does not match ";
  t += std::to_string(n);
  t += " candles";
  return StoreError::data(std::move(t));
}

StoreError malformed(std::string_view symbol, const IndicatorError& e) {
  std::string t = bounded_name(symbol);
  t += ": malformed feed entry: ";
  t += EngineError::invalid_input(e).display();
  return StoreError::data(std::move(t));
}

}  // namespace

Status<StoreError> check_alignment(std::string_view symbol, const SymbolSeries& s) {
  const std::size_t n = s.steps();
  if (auto r = check_length(symbol, "reference", s.reference, n); !r) return r;
  if (auto r = check_length(symbol, "derivs", s.derivs, n); !r) return r;
  if (auto r = check_length(symbol, "books", s.books, n); !r) return r;
  if (auto r = check_length(symbol, "trades", s.trades, n); !r) return r;
  return check_length(symbol, "sections", s.sections, n);
}

Status<StoreError> validate_feeds(std::string_view symbol, const SymbolSeries& s,
                                  std::size_t from) {
  // Each list from the first entry not yet validated; lists shorter than `from` have nothing new.
  auto tail = [from](const auto& list) {
    return std::span(list).subspan(std::min(from, list.size()));
  };
  if (s.derivs)
    for (const auto& d : tail(*s.derivs))
      if (auto r = check_derivatives_tick(d); !r) return malformed(symbol, r.error());
  if (s.books) {
    for (const auto& b : tail(*s.books)) {
      // Levels first, bids then asks, so a bad level is reported even on an empty side.
      for (const auto& l : b.bids)
        if (auto r = check_level(l); !r) return malformed(symbol, r.error());
      for (const auto& l : b.asks)
        if (auto r = check_level(l); !r) return malformed(symbol, r.error());
      if (auto r = check_order_book(b); !r) return malformed(symbol, r.error());
    }
  }
  if (s.trades)
    for (const auto& step : tail(*s.trades))
      for (const auto& t : step)
        if (auto r = check_trade(t); !r) return malformed(symbol, r.error());
  if (s.sections)
    for (const auto& c : tail(*s.sections))
      if (auto r = check_cross_section(c); !r) return malformed(symbol, r.error());
  return Ok{};
}

std::vector<FeedRequirement> feed_requirements(const FeatureSpec& spec) {
  std::vector<FeedRequirement> out;
  out.reserve(spec.features.size());
  for (const auto& f : spec.features)
    out.push_back(f.kind == Feature::Kind::Price ? FeedRequirement::None
                                                 : feed_requirement(f.name));
  return out;
}

Status<StoreError> check_requirements(const FeatureSpec& spec, const SymbolSeries& s) {
  return check_requirements(spec, feed_requirements(spec), s);
}

Status<StoreError> check_requirements(const FeatureSpec& spec,
                                      std::span<const FeedRequirement> required,
                                      const SymbolSeries& s) {
  for (std::size_t k = 0; k < spec.features.size() && k < required.size(); ++k) {
    const auto& f = spec.features[k];
    const FeedRequirement r = required[k];
    bool ok = true;
    switch (r) {
      case FeedRequirement::None:
        break;
      case FeedRequirement::Reference:
        ok = s.reference.has_value();
        break;
      case FeedRequirement::Derivs:
        ok = s.derivs.has_value();
        break;
      case FeedRequirement::Books:
        ok = s.books.has_value();
        break;
      case FeedRequirement::Trades:
        ok = s.trades.has_value();
        break;
      case FeedRequirement::TradesAndBooks:
        ok = s.trades && s.books;
        break;
      case FeedRequirement::Sections:
        ok = s.sections.has_value();
        break;
    }
    if (!ok) return StoreError::missing_feed(f.name, std::string(feed_text(r)));
  }
  return Ok{};
}

StepContext step_context(const SymbolSeries& s, std::size_t i, Candle& candle) {
  candle = s.candle(i);
  StepContext c = feed_context(s, i);
  c.candle = &candle;
  return c;
}

StepContext feed_context(const SymbolSeries& s, std::size_t i) {
  StepContext c;
  if (s.reference) c.reference = (*s.reference)[i].close;
  if (s.derivs) c.derivatives = &(*s.derivs)[i];
  if (s.books) c.book = &(*s.books)[i];
  if (s.trades) c.trades = (*s.trades)[i];
  if (s.sections) c.cross_section = &(*s.sections)[i];
  return c;
}

}  // namespace ostrel::store
