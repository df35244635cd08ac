/*
 * Writes and reads the store's snapshot format: a fixed header (magic, format number, build
 * version, content length, CRC-32) and then the content. The content holds the spec as canonical
 * JSON text, the store settings, every symbol's feeds, steps and marks, and, when there is one,
 * the evaluators' saved state. One templated content routine runs over Sizer to count the bytes
 * and over Writer to fill a buffer of exactly that size. restore checks the header, length and
 * checksum before parsing anything, then rebuilds a FeatureStore by replaying each step as a push
 * through a bounds-checking Reader. save writes a temporary file beside the target, flushes it and
 * renames it into place; load reads a regular file whole and hands it to restore.
 */
#include "feature-store-core/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "feature-store-core/arrow_check.h"
#include "feature-store-core/build.h"
#include "feature-store-core/render.h"
#include "feature-store-core/universe.h"

namespace ostrel::store {

namespace {

// The first eight bytes of every snapshot; restore compares them before anything else.
constexpr std::array<unsigned char, 8> kMagic = {'O', 'F', 'S', 'S', 'N', 'A', 'P', '\n'};
// Header bytes for the build's version text, padded with zero bytes; the static_assert keeps the
// text from outgrowing the field.
constexpr std::size_t kVersionField = 16;
static_assert(std::string_view(OSTREL_VERSION).size() <= kVersionField);

// ---- CRC-32, eight bytes per step --------------------------------------------------------------

using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

// Table 0 is the byte-at-a-time table of the reflected CRC-32. Table s gives the effect of a byte
// followed by s zero bytes, which lets crc32 fold eight input bytes with eight lookups.
constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t s = 1; s < 8; ++s)
    for (std::size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

// Built at compile time, so there is no start-up work and nothing to initialise lazily.
constexpr CrcTables kCrc = make_crc_tables();

// ---- Little-endian fields ----------------------------------------------------------------------

template <class T>
T to_little(T v) {
  // Fields are stored little-endian, so on a big-endian host the bytes are reversed. Reversing is
  // its own inverse, so Reader decodes with the same function.
  if constexpr (std::endian::native == std::endian::big) {
    auto b = std::bit_cast<std::array<unsigned char, sizeof(T)>>(v);
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    return std::bit_cast<T>(b);
  }
  return v;
}

// Counts the bytes a snapshot takes (Sizer) or writes them (Writer): one content routine serves
// both, so the size asked for is always the size written.
struct Sizer {
  // Each method adds what the matching Writer method writes; bytes() counts 8 for the length
  // prefix plus the bytes themselves.
  std::size_t n = 0;
  void u8(std::uint8_t) { n += 1; }
  void u64(std::uint64_t) { n += 8; }
  void i64(std::int64_t) { n += 8; }
  void f64(double) { n += 8; }
  void bytes(std::string_view s) { n += 8 + s.size(); }
};

struct Writer {
  // Cursor into a buffer that must hold every byte written; write_snapshot gets that size from
  // snapshot_size.
  unsigned char* p;
  template <class T>
  void put(T v) {
    v = to_little(v);
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
  }
  void u8(std::uint8_t v) { *p++ = v; }
  void u64(std::uint64_t v) { put(v); }
  void i64(std::int64_t v) { put(v); }
  void f64(double v) { put(v); }
  // A length-prefixed string: the u64 size, then the raw bytes with no terminator.
  void bytes(std::string_view s) {
    u64(s.size());
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  }
};

// Which feeds a series has or a step carries, one bit each, in the order of the step's entries.
enum FeedBit : std::uint8_t {
  kReference = 1,
  kDerivs = 2,
  kBooks = 4,
  kTrades = 8,
  kSections = 16,
  // Every known feed bit; on reading, a series byte with any other bit set is refused.
  kAllFeeds = 31
};

// The feeds a series keeps lists for, written once per symbol; each step then says which of them
// it carries.
std::uint8_t feed_bits(const SymbolSeries::Shape& s) {
  return static_cast<std::uint8_t>((s.reference ? kReference : 0) | (s.derivs ? kDerivs : 0) |
                                   (s.books ? kBooks : 0) | (s.trades ? kTrades : 0) |
                                   (s.sections ? kSections : 0));
}

// A step's records, borrowed from wherever they live (a series' lists, a forming step).
struct StepView {
  Candle candle;
  const double* reference = nullptr;
  const DerivativesTick* deriv = nullptr;
  const OrderBook* book = nullptr;
  const std::vector<TradePrint>* trades = nullptr;
  const CrossSection* section = nullptr;
};

template <class Out>
void write_levels(Out& out, const std::vector<Level>& levels) {
  out.u64(levels.size());
  for (const Level& l : levels) {
    out.f64(l.price);
    out.f64(l.size);
  }
}

template <class Out>
void write_step(Out& out, const StepView& s) {
  // The step's bits come from the pointers step_view set, so they are a subset of the series'
  // bits, which read_step demands.
  out.u8(static_cast<std::uint8_t>((s.reference ? kReference : 0) | (s.deriv ? kDerivs : 0) |
                                   (s.book ? kBooks : 0) | (s.trades ? kTrades : 0) |
                                   (s.section ? kSections : 0)));
  out.i64(s.candle.ts);
  out.f64(s.candle.open);
  out.f64(s.candle.high);
  out.f64(s.candle.low);
  out.f64(s.candle.close);
  out.f64(s.candle.volume);
  if (s.reference) out.f64(*s.reference);
  if (const DerivativesTick* d = s.deriv) {
    // Eleven doubles in this fixed order, then the tick's own timestamp; read_step reads them back
    // in the same order.
    for (double x : {d->funding_rate, d->mark_price, d->index_price, d->futures_price,
                     d->open_interest, d->long_size, d->short_size, d->taker_buy_volume,
                     d->taker_sell_volume, d->long_liquidation, d->short_liquidation})
      out.f64(x);
    out.i64(d->timestamp);
  }
  if (s.book) {
    write_levels(out, s.book->bids);
    write_levels(out, s.book->asks);
  }
  if (s.trades) {
    out.u64(s.trades->size());
    for (const TradePrint& t : *s.trades) {
      out.f64(t.price);
      out.f64(t.size);
      // Side is one byte: 1 for Sell, 0 for anything else.
      out.u8(t.side == Side::Sell ? 1 : 0);
      out.i64(t.timestamp);
    }
  }
  if (const CrossSection* c = s.section) {
    out.u64(c->members.size());
    for (const CrossSectionMember& m : c->members) {
      out.f64(m.change);
      out.f64(m.volume);
      // Four flags packed into bits 0 to 3; read_step refuses a byte above 15.
      out.u8(static_cast<std::uint8_t>((m.new_high ? 1 : 0) | (m.new_low ? 2 : 0) |
                                       (m.above_ma ? 4 : 0) | (m.bullish ? 8 : 0)));
    }
    out.i64(c->timestamp);
  }
}

// Step i of a series. Feed lists shorter than the candles (a feed that arrived late, which no
// build accepts) give their entries to the first steps: the lists come back the same, and only
// a list's length and entries are ever read.
StepView step_view(const SymbolSeries& s, std::size_t i) {
  StepView v;
  v.candle = s.candle(i);
  // Only the reference candle's close is kept for a step.
  if (s.reference && i < s.reference->size()) v.reference = &(*s.reference)[i].close;
  if (s.derivs && i < s.derivs->size()) v.deriv = &(*s.derivs)[i];
  if (s.books && i < s.books->size()) v.book = &(*s.books)[i];
  if (s.trades && i < s.trades->size()) v.trades = &(*s.trades)[i];
  if (s.sections && i < s.sections->size()) v.section = &(*s.sections)[i];
  return v;
}

// Store-wide settings beyond the spec. A setting added to the store (such as how many steps per
// symbol it retains) is written here and read back in read_settings.
template <class Out>
void write_settings(Out& out, const FeatureStore& store) {
  out.bytes(store.universe().ts_format());
  out.u64(store.universe().retention());
}

// What a symbol holds beyond its steps, written after them: whether its last step is a forming
// (not yet closed) bar, and how many steps the retention has dropped from its front.
template <class Out>
void write_symbol_extra(Out& out, const FeatureStore& store, std::string_view symbol) {
  const Universe::StepMarks marks = store.universe().marks(symbol);
  out.u8(marks.forming ? 1 : 0);
  out.u64(marks.dropped);
}

template <class Out>
void write_content(Out& out, const FeatureStore& store, std::string_view spec,
                   std::span<const std::uint8_t> live) {
  // Content order, which restore reads back field by field: spec text, settings, symbol count,
  // then per symbol its name, feed bits, step count, steps and marks, and last the evaluators'
  // state.
  out.bytes(spec);
  write_settings(out, store);
  const Universe& u = store.universe();
  out.u64(u.size());
  for (const auto& [symbol, series] : u) {
    out.bytes(symbol);
    out.u8(feed_bits(series.shape()));
    const std::size_t n = series.steps();
    out.u64(n);
    for (std::size_t i = 0; i < n; ++i) write_step(out, step_view(series, i));
    write_symbol_extra(out, store, symbol);
  }
  // Written only when non-empty. write_snapshot then marks the header with the with-state format,
  // and only in that case does restore look for it.
  if (!live.empty())
    out.bytes(std::string_view(reinterpret_cast<const char*>(live.data()), live.size()));
}

// ---- Reading -----------------------------------------------------------------------------------

// Reads fields from the content, checking every length against the bytes that remain before
// anything is allocated for it; the first problem stops everything.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> d) : p_(d.data()), left_(d.size()) {}

  bool ok() const { return !error_; }
  std::size_t left() const { return left_; }
  const std::string& error() const { return *error_; }

  // Keeps only the first reason. Zeroing left_ makes every later get fail and return zero, and
  // every count return 0, so callers can read on and check ok() once.
  void fail(std::string why) {
    if (!error_) error_ = "snapshot is malformed: " + std::move(why);
    left_ = 0;
  }

  template <class T>
  T get() {
    // Zero-initialised, so a failed read yields 0 or 0.0 rather than stale bytes.
    T v{};
    if (left_ < sizeof v) {
      fail("a field runs past the end of the content");
      return v;
    }
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    left_ -= sizeof v;
    return to_little(v);
  }
  std::uint8_t u8() { return get<std::uint8_t>(); }
  std::uint64_t u64() { return get<std::uint64_t>(); }
  std::int64_t i64() { return get<std::int64_t>(); }
  double f64() { return get<double>(); }

  // A count of entries of at least `each` bytes; 0 once failed.
  std::size_t count(std::size_t each, const char* what, const char* noun = " count ") {
    const std::uint64_t n = u64();
    // Dividing instead of multiplying n * each keeps a huge count from overflowing: with 100 bytes
    // left and 25-byte entries, at most 4 pass.
    if (ok() && n > left_ / each) {
      fail(what + (noun + std::to_string(n)) + " exceeds the " + std::to_string(left_) +
           " bytes that remain");
      return 0;
    }
    return ok() ? static_cast<std::size_t>(n) : 0;
  }

  std::string_view bytes(const char* what) {
    // Each byte of a string takes one byte, so the length is checked against the bytes left.
    const std::size_t n = count(1, what, " length ");
    if (!ok()) return {};
    // The view points into the content span, so it is valid only while that data lives.
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    left_ -= n;
    return s;
  }

 private:
  const unsigned char* p_;
  std::size_t left_;
  std::optional<std::string> error_;
};

// Bytes a step of a series with these feeds takes at least, so a step count can be checked.
constexpr std::size_t kMinStep = 1 + 8 * 6;
// Fixed sizes, used as per-entry minimums in count: a book level (price, size), a trade (price,
// size, side byte, timestamp) and a cross-section member (change, volume, flag byte). A step needs
// at least its feed byte, ts and five candle doubles, 49 bytes.
constexpr std::size_t kLevelBytes = 16;
constexpr std::size_t kTradeBytes = 8 + 8 + 1 + 8;
constexpr std::size_t kMemberBytes = 8 + 8 + 1;

std::vector<Level> read_levels(Reader& r) {
  std::vector<Level> out(r.count(kLevelBytes, "order book level"));
  for (Level& l : out) {
    l.price = r.f64();
    l.size = r.f64();
  }
  return out;
}

// One step as a push: its candle and the feeds it carries.
void read_step(Reader& r, std::uint8_t allowed, Candle& candle, StepFeeds& feeds) {
  const std::uint8_t bits = r.u8();
  // A step may carry only the feeds its series declared. The check runs only while ok, since a
  // failed read gives 0.
  if (r.ok() && (bits & ~allowed) != 0) return r.fail("a step carries a feed its series lacks");
  candle.ts = r.i64();
  candle.open = r.f64();
  candle.high = r.f64();
  candle.low = r.f64();
  candle.close = r.f64();
  candle.volume = r.f64();
  // Entries are read in the FeedBit order write_step used.
  if (bits & kReference) feeds.reference = r.f64();
  if (bits & kDerivs) {
    DerivativesTick& d = feeds.deriv.emplace();
    for (double* x : {&d.funding_rate, &d.mark_price, &d.index_price, &d.futures_price,
                      &d.open_interest, &d.long_size, &d.short_size, &d.taker_buy_volume,
                      &d.taker_sell_volume, &d.long_liquidation, &d.short_liquidation})
      *x = r.f64();
    d.timestamp = r.i64();
  }
  if (bits & kBooks) {
    OrderBook& b = feeds.orderbook.emplace();
    b.bids = read_levels(r);
    b.asks = read_levels(r);
  }
  if (bits & kTrades) {
    // The list is sized from the checked count before its trades are read.
    std::vector<TradePrint>& list = feeds.trades.emplace(r.count(kTradeBytes, "trade"));
    for (TradePrint& t : list) {
      t.price = r.f64();
      t.size = r.f64();
      const std::uint8_t side = r.u8();
      // A side byte other than 0 or 1 is refused.
      if (side > 1) return r.fail("a trade side is neither buy nor sell");
      t.side = side ? Side::Sell : Side::Buy;
      t.timestamp = r.i64();
    }
  }
  if (bits & kSections) {
    CrossSection& c = feeds.cross_section.emplace();
    c.members.resize(r.count(kMemberBytes, "cross-section member"));
    for (CrossSectionMember& m : c.members) {
      m.change = r.f64();
      m.volume = r.f64();
      const std::uint8_t flags = r.u8();
      if (flags > 15) return r.fail("a cross-section member has unknown flags");
      m.new_high = flags & 1;
      m.new_low = flags & 2;
      m.above_ma = flags & 4;
      m.bullish = flags & 8;
    }
    c.timestamp = r.i64();
  }
}

void read_settings(Reader& r, FeatureStore& store) {
  const std::string_view ts_format = r.bytes("ts format");
  if (!r.ok()) return;
  // Only what the columnar door itself keeps: nothing (integers) or an Arrow timestamp type,
  // whose time zone is plain text; tables built later carry it to every Arrow consumer.
  const bool printable = std::all_of(ts_format.begin(), ts_format.end(),
                                     [](char c) { return c >= 0x20 && c <= 0x7E; });
  // An empty format is allowed; otherwise it must be printable ASCII and name a unit format_unit
  // knows. The copy into std::string gives format_unit a NUL-terminated text.
  if (!ts_format.empty() &&
      (!printable || format_unit(std::string(ts_format).c_str()) == TimeUnit::None))
    return r.fail("the ts format is not a timestamp type");
  const std::uint64_t retention = r.u64();
  // A retention above half of size_t's maximum is refused before it is narrowed to size_t.
  if (r.ok() && retention > std::numeric_limits<std::size_t>::max() / 2)
    return r.fail("the retention is out of range");
  // Settings are applied only once both fields have read cleanly.
  store.universe().set_ts_format(std::string(ts_format));
  store.universe().set_retention(static_cast<std::size_t>(retention));
}

struct SymbolExtra {
  bool forming = false;
  std::uint64_t dropped = 0;
};

SymbolExtra read_symbol_extra(Reader& r, std::size_t steps) {
  SymbolExtra extra;
  const std::uint8_t forming = r.u8();
  extra.dropped = r.u64();
  // Forming may only be 0 or 1, and 1 needs at least one step to mark.
  if (r.ok() && (forming > 1 || (forming == 1 && steps == 0)))
    r.fail("a forming flag is neither 0 nor 1, or marks a series without steps");
  extra.forming = forming == 1;
  return extra;
}

// The universe, symbol by symbol: each rebuilt in a universe of its own by the pushes its steps
// stand for, then appended to the store's.
void read_universe(Reader& r, FeatureStore& store) {
  // The smallest symbol record is 26 bytes: name length (8), feed byte (1), step count (8),
  // forming byte (1) and dropped count (8), with an empty name and no steps.
  const std::size_t symbols = r.count(8 + 1 + 8 + 1 + 8, "symbol");
  std::optional<std::string> previous;
  for (std::size_t k = 0; k < symbols && r.ok(); ++k) {
    const std::string_view name = r.bytes("symbol name");
    if (!r.ok()) return;
    // Names must rise strictly by byte comparison, which also refuses a repeated name.
    if (previous && !(*previous < name))
      return r.fail("symbols are not in ascending byte order or repeat");
    previous = std::string(name);
    const std::uint8_t present = r.u8();
    if (r.ok() && (present & ~kAllFeeds) != 0) return r.fail("a series has unknown feeds");
    const std::size_t n = r.count(kMinStep, "step");
    if (!r.ok()) return;
    Universe one;
    // Feed lists exist even where no step carries an entry (a feed given with no rows).
    SymbolSeries empty;
    if (present & kReference) empty.reference.emplace();
    if (present & kDerivs) empty.derivs.emplace();
    if (present & kBooks) empty.books.emplace();
    if (present & kTrades) empty.trades.emplace();
    if (present & kSections) empty.sections.emplace();
    // The series goes in first with its declared feed lists left empty, so a feed with no entries
    // still comes back as present.
    one.insert(std::string(name), std::move(empty));
    for (std::size_t i = 0; i < n; ++i) {
      Candle candle;
      StepFeeds feeds;
      read_step(r, present, candle, feeds);
      if (!r.ok()) return;
      // Each step is replayed as a push, so the rebuilt series goes through the same path as
      // incoming data.
      one.push(name, candle, std::move(feeds));
    }
    const SymbolExtra extra = read_symbol_extra(r, n);
    if (!r.ok()) return;
    // Appended only after every step and the marks have read cleanly, so a malformed symbol never
    // reaches the store.
    store.universe().append(std::move(one), extra.forming);
    store.universe().set_dropped(name, extra.dropped);
  }
}

Result<FeatureStore, SnapshotError> refuse(std::string message) {
  // Refusals of the data carry no errno (0) and no path.
  return SnapshotError{std::move(message), 0, {}};
}

// ---- Files -------------------------------------------------------------------------------------

SnapshotError os_error(std::string what, const std::string& path) {
  // errno is copied first, since building the message may change it.
  const int err = errno;
  return SnapshotError{std::move(what) + ": " + std::strerror(err), err, path};
}

// The folder for the temporary file's rename and the folder sync: "snap" gives ".", "/snap" gives
// "/", "a/b/snap" gives "a/b".
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    // At most 1 GiB per call. A short write advances the pointer and loops, and an interrupted
    // call is retried.
    const ssize_t w = ::write(fd, p, std::min<std::size_t>(n, std::size_t{1} << 30));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over so the destructor does not close it a second time.
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

std::uint32_t crc32(std::span<const unsigned char> data, std::uint32_t crc) {
  // Inverting on entry and exit lets calls chain: crc32(b, crc32(a)) equals the CRC of a followed
  // by b, which lets write_snapshot and restore skip the checksum field.
  std::uint32_t c = ~crc;
  const unsigned char* p = data.data();
  std::size_t n = data.size();
  // Eight bytes per step: the first four are XORed into the running value, and each of the eight
  // is looked up in the table for the number of bytes that follow it.
  for (; n >= 8; n -= 8, p += 8) {
    const std::uint32_t lo = c ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                  std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    c = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^
        kCrc[4][lo >> 24] ^ kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
  }
  // The remaining 0 to 7 bytes, one at a time.
  for (; n > 0; --n, ++p) c = (c >> 8) ^ kCrc[0][(c ^ *p) & 0xFF];
  return ~c;
}

std::string spec_text(const FeatureSpec& spec) {
  // Fields come in a fixed order with fixed spelling, so equal specs give equal text. restore
  // hands this text to FeatureStore::create, so it must stay in a form create accepts.
  std::string out = "{\"universe\":[";
  auto number = [&out](double x) {
    // Shortest text that reads back as the same double ("-0" keeps the sign of zero).
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
  };
  auto list = [&out](const auto& items, auto each) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      each(items[i]);
    }
    out += ']';
  };
  for (std::size_t i = 0; i < spec.universe.size(); ++i) {
    if (i) out += ',';
    append_json_string(out, spec.universe[i]);
  }
  out += ']';
  if (spec.timeframe) {
    out += ",\"timeframe\":";
    append_json_string(out, *spec.timeframe);
  }
  out += ",\"features\":";
  list(spec.features, [&](const Feature& f) {
    switch (f.kind) {
      case Feature::Kind::Indicator:
        out += "{\"kind\":\"indicator\",\"name\":";
        break;
      // A price feature is complete with its field: it has no name, params or optional field.
      case Feature::Kind::Price:
        out += "{\"kind\":\"price\",\"field\":\"";
        out += to_string(f.price_field);
        out += "\"}";
        return;
      case Feature::Kind::Microstructure:
        out += "{\"kind\":\"microstructure\",\"metric\":";
        break;
    }
    append_json_string(out, f.name);
    out += ",\"params\":";
    // Params use the shortest round-trip form, so they read back as the same doubles.
    list(f.params, number);
    if (f.field) {
      out += ",\"field\":";
      append_json_string(out, *f.field);
    }
    out += '}';
  });
  out += ",\"labels\":";
  list(spec.labels, [&](const Label& l) {
    // Both label kinds carry a horizon; only forward_return has log, and only triple_barrier has
    // up and down.
    out += l.kind == Label::Kind::ForwardReturn ? "{\"kind\":\"forward_return\",\"horizon\":"
                                                : "{\"kind\":\"triple_barrier\",\"horizon\":";
    out += std::to_string(l.horizon);
    if (l.kind == Label::Kind::ForwardReturn) {
      out += l.log ? ",\"log\":true}" : ",\"log\":false}";
      return;
    }
    out += ",\"up\":";
    number(l.up);
    out += ",\"down\":";
    number(l.down);
    out += '}';
  });
  // Optional entries such as window and scaling are left out entirely when unset.
  if (spec.window) out += ",\"window\":" + std::to_string(*spec.window);
  out += ",\"output\":\"";
  out += to_string(spec.output);
  out += '"';
  if (spec.scaling) {
    out += ",\"scaling\":\"";
    out += to_string(*spec.scaling);
    out += '"';
  }
  out += ",\"warmup\":\"";
  out += to_string(spec.warmup);
  out += "\"}";
  return out;
}

Result<std::vector<std::uint8_t>, StoreError> live_state(FeatureStore& store) {
  // A build brings the cache to every committed step (only the steps pushed since the last one).
  auto built = build_live(store.universe(), store.spec(), store.live(), LiveRows::Latest);
  if (!built) return std::move(built).error();
  std::vector<std::uint8_t> out;
  // A false return from save_live is reported as a spec error rather than as an empty state.
  if (!save_live(store.universe(), store.spec(), store.live(), out))
    return StoreError::bad_spec(
        "the evaluators' state of this feature spec cannot be saved (the store's live builds are "
        "off, or a member cannot write its state)");
  return out;
}

std::size_t snapshot_size(const FeatureStore& store, std::span<const std::uint8_t> live) {
  Sizer s;
  write_content(s, store, spec_text(store.spec()), live);
  // The header has a fixed size; only the content varies.
  return kSnapshotHeader + s.n;
}

void write_snapshot(const FeatureStore& store, std::span<unsigned char> out,
                    std::span<const std::uint8_t> live) {
  const std::string spec = spec_text(store.spec());
  Writer w{out.data()};
  for (unsigned char c : kMagic) w.u8(c);
  // The format number says whether the evaluators' state follows the symbols.
  w.put(live.empty() ? kSnapshotFormat : kSnapshotFormatWithState);
  const std::string_view version = OSTREL_VERSION;
  for (std::size_t i = 0; i < kVersionField; ++i)
    w.u8(i < version.size() ? static_cast<unsigned char>(version[i]) : 0);
  // The content length is taken from the buffer's size, which is right only when out was sized by
  // snapshot_size.
  w.u64(out.size() - kSnapshotHeader);
  // The checksum field is written as zero and filled in last, once everything it covers is in
  // place.
  unsigned char* crc_at = w.p;
  w.put(std::uint32_t{0});
  write_content(w, store, spec, live);
  // Covers every header byte but the last four, where the checksum goes, then the content, chained
  // into one CRC.
  const std::uint32_t crc =
      crc32(out.subspan(kSnapshotHeader), crc32(out.first(kSnapshotHeader - 4)));
  Writer{crc_at}.put(crc);
}

std::string snapshot(const FeatureStore& store, std::span<const std::uint8_t> live) {
  // Zero-filled to the exact size first, then written in place.
  std::string out(snapshot_size(store, live), '\0');
  write_snapshot(store, std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()), live);
  return out;
}

Result<FeatureStore, SnapshotError> restore(std::span<const unsigned char> data) {
  // The header, each field checked as soon as it is whole: a cut-off magic or version still
  // says what the bytes are.
  const std::size_t have = data.size();
  // Only as many magic bytes as exist are compared, so a cut-off snapshot is called truncated and
  // other data is called not a snapshot. Empty data skips this check and is called truncated.
  if (have > 0 && std::memcmp(data.data(), kMagic.data(), std::min(have, kMagic.size())) != 0)
    return refuse("data is not a snapshot (its magic header is missing)");
  if (have < kMagic.size() + 4) return refuse("snapshot is truncated");
  std::uint32_t format = 0;
  // The format is the four bytes after the magic. It is read before the full header is required,
  // so an unknown format is named even when the rest is short.
  std::memcpy(&format, data.data() + kMagic.size(), 4);
  format = to_little(format);
  if (format != kSnapshotFormat && format != kSnapshotFormatWithState)
    return refuse("snapshot format version " + std::to_string(format) +
                  " is not supported (this build reads " + std::to_string(kSnapshotFormat) +
                  " and " + std::to_string(kSnapshotFormatWithState) + ")");
  if (have < kSnapshotHeader) return refuse("snapshot is truncated");
  std::uint64_t length = 0;
  // Length is at offset 28 and the checksum at offset 36, after the magic, the format and the
  // version field.
  std::memcpy(&length, data.data() + 28, 8);
  length = to_little(length);
  const std::size_t body = have - kSnapshotHeader;
  // The declared length must equal the bytes after the header exactly: fewer means truncated, and
  // more means trailing bytes (2 extra gives "2 trailing bytes").
  if (length > body) return refuse("snapshot is truncated");
  if (length < body)
    return refuse("snapshot has " + std::to_string(body - length) +
                  (body - length == 1 ? " trailing byte" : " trailing bytes") +
                  " after its content");
  std::uint32_t stored = 0;
  std::memcpy(&stored, data.data() + 36, 4);
  stored = to_little(stored);
  const std::span<const unsigned char> content = data.subspan(kSnapshotHeader);
  // The checksum is verified before any field is parsed.
  if (crc32(content, crc32(data.first(kSnapshotHeader - 4))) != stored)
    return refuse("snapshot checksum does not match");

  Reader r(content);
  const std::string_view spec = r.bytes("feature spec");
  if (!r.ok()) return refuse(r.error());
  // The spec goes through the same create path as a new store, so a spec text create refuses makes
  // the whole snapshot refused.
  auto made = FeatureStore::create(spec);
  if (!made) return refuse("snapshot feature spec is refused: " + made.error().display());
  FeatureStore store = std::move(*made);
  // Settings come before the universe, in the order write_content wrote them; each step stops at
  // its first problem and leaves the reason in r.
  read_settings(r, store);
  read_universe(r, store);
  // State is read only for the with-state format, and a message from load_live becomes the
  // snapshot's error.
  if (format == kSnapshotFormatWithState && r.ok()) {
    const std::string_view live = r.bytes("evaluators' state");
    if (r.ok()) {
      if (auto bad =
              load_live(store.universe(), store.spec(), store.live(),
                        std::span(reinterpret_cast<const std::uint8_t*>(live.data()), live.size())))
        r.fail(std::move(*bad));
    }
  }
  // Any byte after the last expected field is refused.
  if (r.ok() && r.left() != 0) r.fail("bytes are left after the last symbol");
  if (!r.ok()) return refuse(r.error());
  return store;
}

Status<SnapshotError> save(const FeatureStore& store, const std::string& path,
                           std::span<const std::uint8_t> live) {
  struct stat st {};
  // lstat does not follow links, so a symlink, directory or other non-regular entry at the path is
  // refused; a missing path is accepted.
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return SnapshotError{"snapshot path exists and is not a regular file",
                         S_ISDIR(st.st_mode) ? EISDIR : EEXIST, path};
  }
  // The whole snapshot is made before the file is touched, so a failure leaves nothing behind.
  std::string bytes = snapshot(store, live);
  const std::string folder = folder_of(path);
  // A name of its own beside the target (the rename must not cross file systems), created
  // exclusively; 0666 lets the umask decide the mode, as for any new file.
  static std::atomic<std::uint64_t> serial{0};
  std::string tmp;
  Fd f;
  // Names are path.tmp-<pid>-<serial>. A name that already exists is skipped, and after 101 tries
  // (attempts 0 to 100) the EEXIST is reported.
  for (int attempt = 0; f.fd < 0; ++attempt) {
    tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
          std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f.fd < 0 && (errno != EEXIST || attempt == 100))
      return os_error("cannot create a temporary file beside the snapshot", tmp);
  }
  // os_error reads errno before unlink can change it, then the temporary file is removed so a
  // failure leaves no file behind.
  auto give_up = [&](const char* what) {
    SnapshotError e = os_error(what, path);
    ::unlink(tmp.c_str());
    return e;
  };
  if (!write_all(f.fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
    return give_up("cannot write the snapshot");
  // The data reaches the disk before the rename, so the target never names a partly written file.
  if (::fsync(f.fd) != 0) return give_up("cannot flush the snapshot to disk");
  // release() hands the descriptor to close, so a close error is seen and Fd does not close it
  // again.
  if (::close(f.release()) != 0) return give_up("cannot close the snapshot");
  // rename replaces the target in one step, so readers of path see either the old file or the new
  // one.
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return give_up("cannot move the snapshot into place");
  // The rename itself lasts once the folder's entry is on disk.
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // A failure here is reported even though the new snapshot is already in place at path.
  if (dir.fd < 0 || ::fsync(dir.fd) != 0)
    return os_error("cannot flush the snapshot's folder to disk", folder);
  return Ok{};
}

Result<FeatureStore, SnapshotError> load(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return os_error("cannot open the snapshot", path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return os_error("cannot read the snapshot", path);
  // A device or a pipe could yield bytes forever; a snapshot is a regular file.
  if (!S_ISREG(st.st_mode)) {
    return SnapshotError{"snapshot path is not a regular file",
                         S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path};
  }
  // Sized from fstat, so a file that grows meanwhile is read only up to that size.
  std::vector<unsigned char> data(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t r = ::read(f.fd, data.data() + got, data.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot read the snapshot", path);
    }
    if (r == 0) break;  // shrank while being read: restore reports it truncated
    got += static_cast<std::size_t>(r);
  }
  data.resize(got);
  return restore(data);
}

}  // namespace ostrel::store
