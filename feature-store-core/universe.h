#pragma once
// Per-symbol market data as the store keeps it, and the checks a build runs on it before any
// evaluator sees a step.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feature-store-core/spec.h"
#include "feature-store-core/store_error.h"
#include "ostrel-core/evaluator.h"
#include "ostrel-core/records.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

// The auxiliary records that may come with one pushed step; absent members add nothing.
struct StepFeeds {
  std::optional<double> reference;
  std::optional<DerivativesTick> deriv;
  std::optional<OrderBook> orderbook;
  std::optional<std::vector<TradePrint>> trades;
  std::optional<CrossSection> cross_section;
};

// A run of candles as columns, one array per field with `n` entries each: a caller's columns
// read in place, or one chunk of a series' own.
struct BorrowedCandles {
  const std::int64_t* ts = nullptr;
  const double *open = nullptr, *high = nullptr, *low = nullptr, *close = nullptr,
               *volume = nullptr;
  std::size_t n = 0;

  std::size_t size() const { return n; }
  Candle operator[](std::size_t i) const {
    return {ts[i], open[i], high[i], low[i], close[i], volume[i]};
  }
  // The run's steps from i on.
  BorrowedCandles from(std::size_t i) const {
    return {ts + i, open + i, high + i, low + i, close + i, volume + i, n - i};
  }
};

// A series' own candles as columns, held in chunks of kChunk steps. An append never moves the
// steps already held (only the last chunk grows, and it never beyond kChunk), so a push costs the
// same whatever the length of the history, and the oldest whole chunks can be released from the
// front without touching the rest (`front_` is where step 0 lies in the first chunk).
class CandleChunks {
 public:
  static constexpr std::size_t kShift = 12;
  static constexpr std::size_t kChunk = std::size_t{1} << kShift;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Candle operator[](std::size_t i) const { return run(i)[0]; }
  std::int64_t ts(std::size_t i) const {
    const std::size_t p = front_ + i;
    return chunks_[p >> kShift].ts[p & (kChunk - 1)];
  }
  // Steps i .. the end of the chunk holding step i (or the last step), contiguous.
  BorrowedCandles run(std::size_t i) const;

  // Makes room for `n` more steps. Throws std::bad_alloc when memory runs out, and then still
  // holds the same steps.
  void reserve_more(std::size_t n);
  // Appends into room made by reserve_more: never allocates.
  void push_back(const Candle& c);
  void push_back(const BorrowedCandles& run);
  // Grows as needed (for decoders assembling a new series).
  void append(const Candle& c) {
    if (chunk_room() == 0) reserve_more(1);
    push_back(c);
  }
  // Removes the newest step (there must be one), keeping the room it took.
  void pop_back();
  // Forgets the oldest `k` steps (all of them when fewer): step k becomes step 0. Whole chunks
  // are released as they empty (the list of chunks shifts by one small header per chunk), so
  // dropping costs amortised O(k) and never moves a step.
  void drop_front(std::size_t k);
  std::size_t capacity_bytes() const;

 private:
  struct Chunk {
    std::vector<std::int64_t> ts;
    std::vector<double> open, high, low, close, volume;
    std::size_t capacity() const;
  };
  // Steps the last chunk can take without allocating.
  std::size_t chunk_room() const;
  // A vector rather than a deque: empty, it allocates nothing, and it moves without allocating
  // (so a series moves noexcept); growing it moves only the chunks' column headers.
  std::vector<Chunk> chunks_;
  std::size_t front_ = 0;
  std::size_t size_ = 0;
};

// A series' candles as every build reads them, whether its own or borrowed from a caller.
class CandleView {
 public:
  explicit CandleView(const BorrowedCandles& whole) : whole_(whole) {}
  explicit CandleView(const CandleChunks& own) : own_(&own) {}

  std::size_t size() const { return own_ ? own_->size() : whole_.n; }
  Candle operator[](std::size_t i) const { return own_ ? (*own_)[i] : whole_[i]; }
  std::int64_t ts(std::size_t i) const { return own_ ? own_->ts(i) : whole_.ts[i]; }
  BorrowedCandles run(std::size_t i) const { return own_ ? own_->run(i) : whole_.from(i); }
  // Steps [from, from + n) as records into `out`.
  void copy(std::size_t from, std::size_t n, Candle* out) const;

 private:
  BorrowedCandles whole_;
  const CandleChunks* own_ = nullptr;
};

// One symbol's candles plus up to five feed lists that run parallel to them. An absent feed and
// a present but empty one differ: the latter still has to match the candle count.
struct SymbolSeries {
  // The series' own candles; empty while `borrowed` is set.
  CandleChunks columns;
  // For a batch build from a caller's table: the candles read in place instead of `columns`.
  // The caller keeps the columns alive while the build runs; only builds and their checks read
  // such a series, never an append.
  std::optional<BorrowedCandles> borrowed;

  std::optional<std::vector<Candle>> reference;  // only close is read
  std::optional<std::vector<DerivativesTick>> derivs;
  std::optional<std::vector<OrderBook>> books;
  std::optional<std::vector<std::vector<TradePrint>>> trades;
  std::optional<std::vector<CrossSection>> sections;
  // The `ts` of every candle as the caller gave it, where the candles hold it converted (a
  // date-time of another unit than milliseconds): the table's rows carry these. Appending to a
  // stored universe does not keep them.
  std::optional<std::vector<std::int64_t>> caller_ts;

  CandleView candles() const { return borrowed ? CandleView(*borrowed) : CandleView(columns); }
  std::size_t steps() const { return borrowed ? borrowed->n : columns.size(); }
  Candle candle(std::size_t i) const { return candles()[i]; }
  // Step i's ts as the evaluators see it (milliseconds for a date-time) and as its row shows it.
  std::int64_t ts_at(std::size_t i) const { return borrowed ? borrowed->ts[i] : columns.ts(i); }
  std::int64_t row_ts(std::size_t i) const { return caller_ts ? (*caller_ts)[i] : ts_at(i); }
  // Appends one candle to the series' own columns, growing them as needed.
  void append_candle(const Candle& c) { columns.append(c); }

  // Which feed lists exist, so that a failed append can drop the ones it created.
  struct Shape {
    bool reference, derivs, books, trades, sections;
  };
  Shape shape() const {
    return {reference.has_value(), derivs.has_value(), books.has_value(), trades.has_value(),
            sections.has_value()};
  }
  void restore(const Shape& s) {
    if (!s.reference) reference.reset();
    if (!s.derivs) derivs.reset();
    if (!s.books) books.reset();
    if (!s.trades) trades.reset();
    if (!s.sections) sections.reset();
  }
};

// Symbols ordered by their bytes (std::string's operator< compares as unsigned chars, shorter
// prefixes first), which is the row order of every table.
class Universe {
 public:
  using Map = std::map<std::string, SymbolSeries, std::less<>>;

  // Appends one step. With `forming`, the step is the symbol's current, not yet closed bar: the
  // symbol's next push (forming or not) replaces it when it has the same ts and commits it as it
  // is otherwise, so that a series only ever holds the final version of every closed bar.
  void push(std::string_view symbol, const Candle& candle, StepFeeds feeds, bool forming = false);
  void push_candles(std::string_view symbol, const CandleChunks& candles);
  void clear() {
    series_.clear();
    ts_format_.clear();
    marks_.clear();
    ++generation_;
  }
  // The Arrow timestamp format of the `ts` the columnar door last appended (empty: integers).
  // The candles hold milliseconds; tables built from the universe give `ts` back in this type.
  const std::string& ts_format() const { return ts_format_; }
  void set_ts_format(std::string format) { ts_format_ = std::move(format); }
  // Appends every step of `steps`, symbol by symbol, as if each had been pushed in order with
  // the feeds its series carries: a feed list is created where absent and grows only by the
  // entries given. Everything or nothing is appended (running out of memory changes nothing).
  // With `forming`, the last step of every symbol in `steps` is its forming step (see push).
  void append(Universe&& steps, bool forming = false);

  // Whether the symbol's last step is a forming one, and how many steps it has dropped from its
  // front (see set_retention), in one look-up.
  struct StepMarks {
    bool forming = false;
    std::uint64_t dropped = 0;
  };
  StepMarks marks(std::string_view symbol) const;
  bool forming(std::string_view symbol) const { return marks(symbol).forming; }
  // The steps of a symbol that no push can replace any more: all but a forming last step.
  std::size_t committed(std::string_view symbol, const SymbolSeries& series) const {
    return series.steps() - (forming(symbol) ? 1 : 0);
  }

  // Bounded history: with a retention of n steps (0, the default, keeps everything), once a
  // symbol holds 2n steps its oldest n are dropped at once, so a symbol keeps between n and
  // 2n - 1 steps and a push costs amortised O(1). Setting it applies it at once.
  void set_retention(std::size_t steps);
  std::size_t retention() const { return retention_; }
  // Steps dropped from the front of a symbol's series since it was created.
  std::uint64_t dropped(std::string_view symbol) const { return marks(symbol).dropped; }
  // Whether any symbol has dropped steps (a replay then starts from the retained ones).
  bool trimmed() const;
  // For a universe rebuilt from a snapshot: the steps the symbol had dropped before.
  void set_dropped(std::string_view symbol, std::uint64_t steps) {
    if (steps != 0) marks_[std::string(symbol)].dropped = steps;
  }

  // For decoders that assemble a whole series at once (a later duplicate replaces it).
  void insert(std::string symbol, SymbolSeries series) {
    if (auto m = marks_.find(symbol); m != marks_.end()) marks_.erase(m);
    series_.insert_or_assign(std::move(symbol), std::move(series));
    ++generation_;
  }

  // For a build that consumes a temporary universe: it frees each symbol's steps once replayed
  // (different symbols from different threads; the map itself is not changed).
  Map::iterator mutable_begin() {
    ++generation_;
    return series_.begin();
  }
  Map::iterator mutable_end() { return series_.end(); }

  bool empty() const { return series_.empty(); }
  std::size_t size() const { return series_.size(); }
  Map::const_iterator begin() const { return series_.begin(); }
  Map::const_iterator end() const { return series_.end(); }

  // Changes whenever steps may have been removed or replaced rather than appended (clear,
  // insert, handing out mutable series), so state derived from earlier steps knows it is stale.
  // Two changes leave it as it is, because such state can follow them: a forming step replaced
  // (only committed() steps are final) and steps dropped by the retention (see dropped()).
  std::uint64_t generation() const { return generation_; }

 private:
  // What a forming step added, so that replacing it restores the series exactly.
  struct FormingStep {
    SymbolSeries::Shape before;   // the feed lists that existed before it
    SymbolSeries::Shape carried;  // the lists it appended an entry to
  };
  struct Marks {
    std::optional<FormingStep> forming;
    std::uint64_t dropped = 0;
  };
  // A pending forming step of `s` is dropped when a step of the same `ts` revises it, and
  // committed (kept, no longer forming) otherwise; feed lists only it created go, unless `keep`
  // (the revising step's) has them. Returns the shape the series has without any forming step
  // (`now`, its shape before room was made for the new step, when there was none to replace).
  // Allocates nothing.
  SymbolSeries::Shape settle(Marks* m, SymbolSeries& s, std::int64_t ts,
                             const SymbolSeries::Shape& keep, const SymbolSeries::Shape& now);
  // Whether appending `adding` steps needs the symbol's marks (to be allocated beforehand).
  bool needs_marks(const SymbolSeries& s, std::size_t adding, bool forming) const;
  // Applies the retention to a symbol just appended to (its marks exist when it must).
  void trim(Marks* m, SymbolSeries& s);
  Marks* marks_of(std::string_view symbol);

  Map series_;
  std::string ts_format_;
  std::uint64_t generation_ = 0;
  // Per symbol, only for symbols with a forming step or dropped steps (none in most universes).
  std::map<std::string, Marks, std::less<>> marks_;
  std::size_t retention_ = 0;
};

// Which feed a build must supply for an indicator name.
enum class FeedRequirement : std::uint8_t {
  None,
  Reference,
  Derivs,
  Books,
  Trades,
  TradesAndBooks,
  Sections
};

// Derived from the indicator's input kind in the catalogue; unknown names need nothing.
FeedRequirement feed_requirement(std::string_view name);
// The feed's name as messages write it ("trades and books" for the pair).
std::string_view feed_text(FeedRequirement r);

// The three checks of a build, per symbol, in this order.
[[nodiscard]] Status<StoreError> check_alignment(std::string_view symbol, const SymbolSeries& s);
// Feed entries of steps before `from` are taken as valid (an earlier build validated them and
// entries never change once pushed), so a live build validates only what is new.
[[nodiscard]] Status<StoreError> validate_feeds(std::string_view symbol, const SymbolSeries& s,
                                                std::size_t from = 0);
[[nodiscard]] Status<StoreError> check_requirements(const FeatureSpec& spec, const SymbolSeries& s);
// The same with the requirement of every feature looked up once (feed_requirements), for builds
// that check many symbols.
std::vector<FeedRequirement> feed_requirements(const FeatureSpec& spec);
[[nodiscard]] Status<StoreError> check_requirements(const FeatureSpec& spec,
                                                    std::span<const FeedRequirement> required,
                                                    const SymbolSeries& s);

// The view of step i handed to every evaluator, with its candle assembled into `candle`; valid
// while the series lives unchanged and `candle` lives.
StepContext step_context(const SymbolSeries& s, std::size_t i, Candle& candle);
// The same without the candle (left unset): for builds that assemble a block of candles at once.
StepContext feed_context(const SymbolSeries& s, std::size_t i);

}  // namespace ostrel::store
