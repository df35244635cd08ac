#include "feature-store-core/universe.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>

#include "ostrel-core/registry.h"

namespace ostrel::store {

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

}  // namespace

SymbolSeries::Shape Universe::settle(Marks* m, SymbolSeries& s, std::int64_t ts,
                                     const SymbolSeries::Shape& keep,
                                     const SymbolSeries::Shape& now) {
  if (m == nullptr || !m->forming) return now;
  const FormingStep f = *m->forming;
  m->forming.reset();
  if (s.candles.empty() || s.candles.back().ts != ts) return now;  // committed as it is
  // Revised: the series goes back to what it was before the forming step, except for the lists
  // the step replacing it has already made room in.
  s.candles.pop_back();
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
  return forming || (retention_ != 0 && s.candles.size() + adding >= 2 * retention_);
}

void Universe::trim(Marks* m, SymbolSeries& s) {
  if (retention_ == 0 || s.candles.size() < 2 * retention_ || m == nullptr) return;
  // Erasing from the front moves the kept steps and frees nothing, so the lists keep their
  // capacity of about 2n steps and memory stays flat.
  const std::size_t k = s.candles.size() - retention_;
  s.candles.erase(s.candles.begin(), s.candles.begin() + static_cast<std::ptrdiff_t>(k));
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
    if (s.candles.size() == s.candles.capacity()) s.candles.reserve(s.candles.size() * 2 + 1);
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
  s.candles.push_back(candle);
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

void Universe::push_candles(std::string_view symbol, const std::vector<Candle>& candles) {
  auto it = series_.find(symbol);
  const bool created = it == series_.end();
  if (created) it = series_.emplace(std::string(symbol), SymbolSeries{}).first;
  SymbolSeries& s = it->second;
  std::vector<Candle>& c = s.candles;
  Marks* m = marks_of(symbol);
  const SymbolSeries::Shape before = s.shape();
  try {
    c.reserve(c.size() + candles.size());
    if (m == nullptr && needs_marks(s, candles.size(), false))
      m = &marks_.try_emplace(std::string(symbol)).first->second;
  } catch (...) {
    if (created) series_.erase(it);
    throw;
  }
  if (!candles.empty()) (void)settle(m, s, candles.front().ts, SymbolSeries::Shape{}, before);
  c.insert(c.end(), candles.begin(), candles.end());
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
      const std::size_t need = s.candles.size() + add.candles.size();
      if (need > s.candles.capacity()) s.candles.reserve(std::max(need, s.candles.capacity() * 2));
      reserve_more(s.reference, add.reference);
      reserve_more(s.derivs, add.derivs);
      reserve_more(s.books, add.books);
      reserve_more(s.trades, add.trades);
      reserve_more(s.sections, add.sections);
      if (undo.back().marks == nullptr &&
          needs_marks(s, add.candles.size(), forming && !add.candles.empty()))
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
    const std::size_t n = add.candles.size();
    // A list whose entries match the candles carries the last step.
    auto last = [n](const auto& list) { return list && n != 0 && list->size() == n; };
    const SymbolSeries::Shape carried{last(add.reference), last(add.derivs), last(add.books),
                                      last(add.trades), last(add.sections)};
    SymbolSeries::Shape base = prior;
    if (n != 0) base = settle(m, s, add.candles.front().ts, add.shape(), prior);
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
    s.candles.insert(s.candles.end(), add.candles.begin(), add.candles.end());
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
      if (s.candles.size() >= 2 * steps) marks_.try_emplace(symbol);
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

StepContext step_context(const SymbolSeries& s, std::size_t i) {
  StepContext c;
  if (!s.borrowed) c.candle = &s.candles[i];
  if (s.reference) c.reference = (*s.reference)[i].close;
  if (s.derivs) c.derivatives = &(*s.derivs)[i];
  if (s.books) c.book = &(*s.books)[i];
  if (s.trades) c.trades = (*s.trades)[i];
  if (s.sections) c.cross_section = &(*s.sections)[i];
  return c;
}

}  // namespace ostrel::store
