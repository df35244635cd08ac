// Single-candle measures and patterns, the range-average lines, and the window shapes.
//
// The one-candle patterns differ mostly in which measure is compared with which fraction of the
// range, strictly or inclusively, so they are written as tables of conditions evaluated by one
// routine; a table row reads the way the pattern is usually described.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "ostrel-core/indicators/candlestick_common.h"
#include "ostrel-core/indicators/families.h"
#include "ostrel-core/numeric/ring.h"
#include "ostrel-core/param_checks.h"

namespace ostrel {
namespace {

using candles::Bar;
using candles::Window;

// ------------------------------------------------------------------------ shape measures

// Stateless measures of the current candle, a value for every accepted candle.
double body_size_pct(const Window<1>& w) { return w[0].r == 0 ? 0.0 : w[0].ab / w[0].r; }
double close_vs_open(const Window<1>& w) { return w[0].o == 0 ? 0.0 : w[0].b / w[0].o; }
double shadow_ratio(const Window<1>& w) { return w[0].r == 0 ? 0.0 : (w[0].us - w[0].ls) / w[0].r; }

using BodySizePct = candles::Pattern<1, body_size_pct>;
using CloseVsOpen = candles::Pattern<1, close_vs_open>;
using ShadowRatio = candles::Pattern<1, shadow_ratio>;

// ------------------------------------------------------------------ one-candle patterns

enum class M : std::uint8_t {
  One,         // the constant 1, so that k·One is the bare threshold k
  Range,       // H - L
  AbsBody,     // |C - O|
  Upper,       // upper shadow; for a bullish candle this is H - C, for a bearish one H - O
  Lower,       // lower shadow; for a bullish candle this is O - L, for a bearish one C - L
  BodyMidPos,  // (mid(O, C) - L) / range: where the body's centre sits within the range
};

enum class Cmp : std::uint8_t { Gt, Ge, Lt, Le, Ne };

// lhs op k·rhs
struct Cond {
  M lhs;
  Cmp op;
  double k;
  M rhs;
};

enum class Code : std::uint8_t {
  Plus,         // +1 when every condition holds
  Minus,        // -1 when every condition holds
  BodySign,     // the sign of the body when every condition holds (they exclude a zero body)
  ByDirection,  // bullish candle meeting `bull` gives +1, bearish meeting `bear` gives -1
};

constexpr std::size_t kMaxConds = 6;

// Every condition of `all` must hold; then `code` says what the pattern answers. The conditions
// are counted at compile time, so a table row cannot name more than there is room for.
struct ShapeRule {
  std::array<Cond, kMaxConds> all{};
  std::size_t n = 0;
  Code code;
  Cond bull{};
  Cond bear{};

  constexpr ShapeRule(std::initializer_list<Cond> conds, Code c, Cond on_bull = {},
                      Cond on_bear = {})
      : code(c), bull(on_bull), bear(on_bear) {
    for (const Cond& x : conds) all[n++] = x;
  }
};

double measure(const Bar& x, M m) {
  switch (m) {
    case M::One:
      return 1.0;
    case M::Range:
      return x.r;
    case M::AbsBody:
      return x.ab;
    case M::Upper:
      return x.us;
    case M::Lower:
      return x.ls;
    case M::BodyMidPos:
      return (candles::midpoint(x.o, x.c) - x.l) / x.r;
  }
  return 0.0;
}

bool holds(const Bar& x, const Cond& c) {
  const double a = measure(x, c.lhs);
  const double b = c.k * measure(x, c.rhs);
  switch (c.op) {
    case Cmp::Gt:
      return a > b;
    case Cmp::Ge:
      return a >= b;
    case Cmp::Lt:
      return a < b;
    case Cmp::Le:
      return a <= b;
    case Cmp::Ne:
      return a != b;
  }
  return false;
}

int apply(const ShapeRule& rule, const Bar& x) {
  for (std::size_t i = 0; i < rule.n; ++i)
    if (!holds(x, rule.all[i])) return 0;
  switch (rule.code) {
    case Code::Plus:
      return 1;
    case Code::Minus:
      return -1;
    case Code::BodySign:
      return x.b > 0 ? 1 : -1;
    case Code::ByDirection:
      if (x.bull() && holds(x, rule.bull)) return 1;
      if (x.bear() && holds(x, rule.bear)) return -1;
      return 0;
  }
  return 0;
}

// Conditions in the words of the tables: a range exists, the body is at most a tenth of it, ...
constexpr Cond kHasRange{M::Range, Cmp::Gt, 0.0, M::One};
constexpr Cond kHasBody{M::AbsBody, Cmp::Ne, 0.0, M::One};
constexpr Cond kDojiBody{M::AbsBody, Cmp::Le, 0.1, M::Range};
constexpr Cond le_range(M m, double k) { return {m, Cmp::Le, k, M::Range}; }
constexpr Cond ge_range(M m, double k) { return {m, Cmp::Ge, k, M::Range}; }
constexpr Cond le_body(M m, double k) { return {m, Cmp::Le, k, M::AbsBody}; }
constexpr Cond ge_body(M m, double k) { return {m, Cmp::Ge, k, M::AbsBody}; }

// clang-format off
constexpr ShapeRule kDoji{{kHasRange, kDojiBody}, Code::Plus};
constexpr ShapeRule kLongLeggedDoji{
    {kHasRange, kDojiBody, ge_range(M::Upper, 0.3), ge_range(M::Lower, 0.3)}, Code::Plus};
constexpr ShapeRule kRickshawMan{
    {kHasRange, kDojiBody, ge_range(M::Upper, 0.3), ge_range(M::Lower, 0.3),
     {M::BodyMidPos, Cmp::Ge, 0.4, M::One}, {M::BodyMidPos, Cmp::Le, 0.6, M::One}}, Code::Plus};
constexpr ShapeRule kDragonflyDoji{
    {kHasRange, kDojiBody, le_range(M::Upper, 0.1), ge_range(M::Lower, 0.5)}, Code::Plus};
constexpr ShapeRule kGravestoneDoji{
    {kHasRange, kDojiBody, le_range(M::Lower, 0.1), ge_range(M::Upper, 0.5)}, Code::Minus};
constexpr ShapeRule kTakuri{
    {kHasRange, kDojiBody, le_range(M::Upper, 0.05), ge_range(M::Lower, 0.7)}, Code::Plus};
// H > L is the same test as H - L > 0 for finite prices.
constexpr ShapeRule kHammer{
    {kHasRange, kHasBody, le_body(M::Upper, 1.0), ge_body(M::Lower, 2.0)}, Code::Plus};
constexpr ShapeRule kHangingMan{
    {kHasRange, kHasBody, le_body(M::Upper, 1.0), ge_body(M::Lower, 2.0)}, Code::Minus};
constexpr ShapeRule kInvertedHammer{
    {kHasRange, kHasBody, le_body(M::Lower, 1.0), ge_body(M::Upper, 2.0)}, Code::Plus};
constexpr ShapeRule kShootingStar{
    {kHasRange, kHasBody, le_body(M::Lower, 1.0), ge_body(M::Upper, 2.0)}, Code::Minus};
constexpr ShapeRule kHighWave{
    {kHasRange, ge_range(M::Upper, 0.4), ge_range(M::Lower, 0.4)}, Code::Plus};
constexpr ShapeRule kSpinningTop{
    {kHasRange, kHasBody, le_range(M::AbsBody, 0.3), ge_body(M::Upper, 2.0),
     ge_body(M::Lower, 2.0)}, Code::BodySign};
constexpr ShapeRule kMarubozu{
    {kHasRange, kHasBody, le_range(M::Upper, 0.05), le_range(M::Lower, 0.05)}, Code::BodySign};
constexpr ShapeRule kClosingMarubozu{
    {kHasRange, ge_range(M::AbsBody, 0.7)}, Code::ByDirection,
    le_range(M::Upper, 0.05), le_range(M::Lower, 0.05)};
constexpr ShapeRule kOpeningMarubozu{
    {kHasRange, ge_range(M::AbsBody, 0.7)}, Code::ByDirection,
    le_range(M::Lower, 0.05), le_range(M::Upper, 0.05)};
constexpr ShapeRule kBeltHold{
    {kHasRange, ge_range(M::AbsBody, 0.5)}, Code::ByDirection,
    le_range(M::Lower, 0.05), le_range(M::Upper, 0.05)};
// clang-format on

template <const ShapeRule* R>
int one_candle(const Window<1>& w) {
  return apply(*R, w[0]);
}

template <const ShapeRule* R>
using OneCandle = candles::Pattern<1, one_candle<R>>;

// ----------------------------------------------------------------- range-average lines

constexpr std::size_t kLineLookback = 5;

// The mean of the ranges of the five candles before the current one, summed oldest first.
double earlier_range_mean(const Window<kLineLookback + 1>& w) {
  double s = -0.0;
  for (std::size_t i = 0; i < kLineLookback; ++i) s += w[i].r;
  return s / static_cast<double>(kLineLookback);
}

int long_line(const Window<kLineLookback + 1>& w) {
  const Bar& x = w[kLineLookback];
  if (x.r > earlier_range_mean(w) && x.ab >= 0.5 * x.r) return x.b > 0 ? 1 : -1;
  return 0;
}

// A zero body counts as negative: a flat candle after ranging ones answers -1.
int short_line(const Window<kLineLookback + 1>& w) {
  const Bar& x = w[kLineLookback];
  if (x.r < earlier_range_mean(w) && x.ab >= 0.5 * x.r) return x.b > 0 ? 1 : -1;
  return 0;
}

using LongLine = candles::Pattern<kLineLookback + 1, long_line>;
using ShortLine = candles::Pattern<kLineLookback + 1, short_line>;

// ----------------------------------------------------------------------- window shapes

// A rounded top (or bottom): the window's extreme sits in its middle half and the current close
// has fallen below (risen above) the window's first close. The window is scanned once per candle.
template <bool kTop>
class WindowShape {
 public:
  static constexpr InputKind kInput = InputKind::Candle;
  static Result<WindowShape, IndicatorError> create(std::size_t n) {
    if (n < 5)
      return IndicatorError::invalid_period(kTop ? "dumpling top needs period >= 5"
                                                 : "frying pan bottom needs period >= 5");
    if (auto s = check_max({n}); !s) return s.error();
    return WindowShape(n);
  }
  std::optional<double> push(const Candle& k) {
    closes_.push(k.close);
    if (!closes_.full()) return std::nullopt;
    const std::size_t n = closes_.capacity();
    // First occurrence of the extreme: only a strictly better value moves it.
    double best = closes_[0];
    std::size_t u = 0, i = 0;
    closes_.for_each([&](double x) {
      if (kTop ? x > best : x < best) {
        best = x;
        u = i;
      }
      ++i;
    });
    const double c = k.close;
    const double c0 = closes_.oldest();
    const std::size_t q = n / 4;
    const bool centred = q <= u && u < n - q;
    if (kTop) return c < c0 && centred && c < best ? -1.0 : 0.0;
    return c > c0 && centred && c > best ? 1.0 : 0.0;
  }
  std::size_t warmup_period() const { return closes_.capacity(); }
  template <class Io>
  void state_io(Io& io) {
    io(closes_);
  }

 private:
  explicit WindowShape(std::size_t n) : closes_(n) {}
  numeric::Ring<double> closes_;
};

using DumplingTop = WindowShape<true>;
using FryPanBottom = WindowShape<false>;

}  // namespace

void register_candles_single(FamilyTable& t) {
  t.add<BodySizePct>("BodySizePct", {});
  t.add<CloseVsOpen>("CloseVsOpen", {});
  t.add<ShadowRatio>("ShadowRatio", {});

  t.add<OneCandle<&kDoji>>("Doji", {});
  t.add<OneCandle<&kLongLeggedDoji>>("LongLeggedDoji", {});
  t.add<OneCandle<&kDragonflyDoji>>("DragonflyDoji", {});
  t.add<OneCandle<&kGravestoneDoji>>("GravestoneDoji", {});
  t.add<OneCandle<&kRickshawMan>>("RickshawMan", {});
  t.add<OneCandle<&kTakuri>>("Takuri", {});
  t.add<OneCandle<&kHammer>>("Hammer", {});
  t.add<OneCandle<&kHangingMan>>("HangingMan", {});
  t.add<OneCandle<&kInvertedHammer>>("InvertedHammer", {});
  t.add<OneCandle<&kShootingStar>>("ShootingStar", {});
  t.add<OneCandle<&kHighWave>>("HighWave", {});
  t.add<OneCandle<&kSpinningTop>>("SpinningTop", {});
  t.add<OneCandle<&kMarubozu>>("Marubozu", {});
  t.add<OneCandle<&kClosingMarubozu>>("ClosingMarubozu", {});
  t.add<OneCandle<&kOpeningMarubozu>>("OpeningMarubozu", {});
  t.add<OneCandle<&kBeltHold>>("BeltHold", {});

  t.add<LongLine>("LongLine", {});
  t.add<ShortLine>("ShortLine", {});

  t.add<DumplingTop>("DumplingTop", {20});
  t.add<FryPanBottom>("FryPanBottom", {20});
}

}  // namespace ostrel
