#pragma once
// Pieces of the members' block loops (see the block hook in evaluator.h): a warm-up through push,
// the all-accepted test that lets a fast loop drop its per-step flag test, a ring fed a whole run
// of values at once, and the loop for members whose whole state is a handful of scalars.
//
// Scalar members (exponential and Wilder smoothers, previous values, flags) run their own push on
// a local copy, which the compiler keeps in registers because its address never escapes, and the
// copy is written back once at the end: the values and the state left behind are those of push
// step by step by construction, since it is the same push. A member with a ring cannot (copying a
// ring would allocate); those keep their ring in place and walk it with a cursor instead.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/numeric/lanes.h"
#include "ostrel-core/numeric/ring.h"

namespace ostrel::numeric {

inline constexpr double kBlockNaN = std::numeric_limits<double>::quiet_NaN();

// Asks for the input about 2 KiB ahead of the step being read. The build's candles are one array
// read front to back, but a block loop busy with a long chain of dependent arithmetic leaves the
// hardware too little room to fetch ahead on its own (it also stops at every 4 KiB page); the
// hint keeps the stream ahead of the loop. The address is formed in integers, as it may lie past
// the end of the array (a prefetch never faults).
template <class In>
[[gnu::always_inline]] inline void prefetch_ahead(const In* at, std::uintptr_t bytes = 2048) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(at) + bytes));
}

// The same for step j of a block's input: a close column, or the candle columns (left to the
// hardware: each column is a plain forward stream, and which of them the member reads is its
// own affair).
template <class In>
[[gnu::always_inline]] inline void prefetch_step(const In* x, std::size_t j) {
  prefetch_ahead(x + j);
}
[[gnu::always_inline]] inline void prefetch_step(const CandleColumns&, std::size_t) {}

// Whether every step of a block is accepted (checked once, so a fast loop needs no flag test).
// No early exit, so the scan runs many flags per instruction.
inline bool all_accepted(const std::uint8_t* ok, std::size_t n) {
  unsigned all = 1;
  for (std::size_t j = 0; j < n; ++j) all &= ok[j];
  return all != 0;
}

// Step j of push_each_with below.
template <bool kExtras, class Member, class Source>
[[gnu::always_inline]] inline void push_step(Member& member, const Source& x, std::size_t j,
                                             bool accepted, double* out, double* extras,
                                             std::size_t n_extras) {
  prefetch_step(x, j);
  if constexpr (kExtras) {
    std::optional<double> v;
    if (accepted) v = member.push(x[j]);
    out[j] = value_or_nan(v);
    publish_extras(v ? member.extras() : std::span<const double>(), extras + j * n_extras,
                   n_extras);
  } else {
    out[j] = accepted ? value_or_nan(member.push(x[j])) : kBlockNaN;
  }
}

// out[j] = push(x[j]) (NaN for none), refused steps skipped, with the input fetched ahead: the
// block loop of a member whose state lives in buffers (a window ring), where a copy is no
// option. With kExtras the member's first n_extras extras of step j also go to
// extras[j * n_extras + k], as publish_extras writes them. Always inlined, so that it runs in
// the caller's block loop (and its fused multiply-add clone).
template <bool kExtras, class Member, class Source>
[[gnu::always_inline]] inline void push_each_with(Member& member, const Source& x,
                                                  const std::uint8_t* ok, std::size_t n,
                                                  double* out, double* extras,
                                                  std::size_t n_extras) {
  if (all_accepted(ok, n)) {
    for (std::size_t j = 0; j < n; ++j)
      push_step<kExtras>(member, x, j, true, out, extras, n_extras);
  } else {
    for (std::size_t j = 0; j < n; ++j)
      push_step<kExtras>(member, x, j, ok[j] != 0, out, extras, n_extras);
  }
}

// The value alone.
template <class Member, class Source>
[[gnu::always_inline]] inline void push_each(Member& member, const Source& x,
                                             const std::uint8_t* ok, std::size_t n, double* out) {
  push_each_with<false>(member, x, ok, n, out, nullptr, 0);
}

// Writes NaN over the values of a block's refused steps.
inline void mark_refused(const std::uint8_t* ok, std::size_t n, double* out) {
  for (std::size_t j = 0; j < n; ++j) out[j] = ok[j] ? out[j] : kBlockNaN;
}

// How a formula over a block's independent steps reads its inputs: at(p) reads p[j], at(p, k)
// reads p[j - k], as a Lanes2 of steps j and j + 1 (LanesAt) or as a double (StepAt). A formula
// written over `auto` values (lanes.h) thus runs two steps at a time through the same code that
// computes one. The compiler does not put such loops on vectors itself where a formula selects
// between a quotient and a constant, as it will not divide for a step whose result is not taken.
struct LanesAt {
  std::size_t j;
  Lanes2 operator()(const double* p, std::size_t back = 0) const {
    Lanes2 v;
    std::memcpy(&v, p + (j - back), sizeof v);
    return v;
  }
};
struct StepAt {
  std::size_t j;
  double operator()(const double* p, std::size_t back = 0) const { return p[j - back]; }
};

// The largest (kMax) or the smallest of x[0..n) (n > 0, no NaN): eight at a time in four
// independent chains of comparisons, so that it costs a fraction of a cycle a value.
template <bool kMax>
double extreme_of(const double* x, std::size_t n) {
  const auto better = [](auto a, auto b) { return kMax ? pick(a > b, a, b) : pick(a < b, a, b); };
  double m = x[0];
  std::size_t i = 0;
  if (n >= 8) {
    Lanes2 v[4] = {LanesAt{0}(x), LanesAt{2}(x), LanesAt{4}(x), LanesAt{6}(x)};
    for (i = 8; i + 8 <= n; i += 8)
      for (std::size_t k = 0; k < 4; ++k) v[k] = better(LanesAt{i + 2 * k}(x), v[k]);
    const Lanes2 w = better(better(v[0], v[1]), better(v[2], v[3]));
    m = better(w[0], w[1]);
  }
  for (; i < n; ++i) m = better(x[i], m);
  return m;
}
inline double largest(const double* x, std::size_t n) { return extreme_of<true>(x, n); }
inline double smallest(const double* x, std::size_t n) { return extreme_of<false>(x, n); }

// A recurrence whose every step is a weighted mean or a damped total of its state and a new
// value (|next| <= (|state| + |value|) * (1 + 2^-53)^3 with its roundings) cannot leave the
// finite range within a block (of fewer than 2^40 steps, so that the roundings stay far inside
// the margin) while |state| plus the steps times a bound of |value| stays below this: a block
// loop that checks that once can drop its per-step test for a state that is not finite (and the
// copy of the state that the test needs kept).
inline constexpr double kNoOverflowBound = std::numeric_limits<double>::max() / 4;

// out[j] = f(at) for begin <= j < n, two steps at a time: for steps that do not depend on each
// other, such as those of a member without state or the part of a step that does not depend on
// the state.
template <class F>
[[gnu::always_inline]] inline void map_lanes(std::size_t begin, std::size_t n, double* out, F&& f) {
  std::size_t j = begin;
  for (; j + 2 <= n; j += 2) {
    const Lanes2 v = f(LanesAt{j});
    std::memcpy(out + j, &v, sizeof v);
  }
  if (j < n) out[j] = f(StepAt{j});
}

// step(j, f(at)) for begin <= j < n in order, f formed two steps at a time just ahead of the
// steps that take it: for a recurrence fed a value that each step forms on its own, so that
// forming the values overlaps the recurrence's chain instead of running as a pass of its own.
template <class F, class Step>
[[gnu::always_inline]] inline void feed_lanes(std::size_t begin, std::size_t n, F&& f,
                                              Step&& step) {
  std::size_t j = begin;
  for (; j + 2 <= n; j += 2) {
    const Lanes2 v = f(LanesAt{j});
    step(j, v[0]);
    step(j + 1, v[1]);
  }
  if (j < n) step(j, f(StepAt{j}));
}

// out[j] = f(at) (as map_lanes) for every accepted step, NaN for a refused one: the block loop
// of a member without state. f runs on every step, refused ones included (their columns may
// hold anything; what it gives there is overwritten).
template <class F>
[[gnu::always_inline]] inline void map_block(const std::uint8_t* ok, std::size_t n, double* out,
                                             F&& f) {
  map_lanes(0, n, out, f);
  if (!all_accepted(ok, n)) mark_refused(ok, n, out);
}

// The warm-up part of a block loop: runs push step by step (out[j] = its value, NaN for none or
// a refused step) until ready(member) holds, and returns the index of the first step not run.
// The caller's fast loop takes over from there with the state in locals.
template <class Member, class Source, class Ready>
[[gnu::always_inline]] inline std::size_t warm_up_block(Member& member, const Source& x,
                                                        const std::uint8_t* ok, std::size_t n,
                                                        double* out, Ready&& ready) {
  std::size_t j = 0;
  for (; j < n && !ready(member); ++j) {
    if (!ok[j]) {
      out[j] = kBlockNaN;
      continue;
    }
    const auto v = member.push(x[j]);
    out[j] = v ? *v : kBlockNaN;
  }
  return j;
}

// out[j] = push(x[j]) for every accepted step, NaN for a refused one (whose state is untouched),
// and with kExtras the extras as push_each_with publishes them. Everything it calls is inlined
// into it, and it is built with fused multiply-add where the processor has it like the adapter's
// own loop: a push left out of line would keep its state in memory, and a std::fma in it would
// be a library call per step.
template <bool kExtras, class Member, class Source>
[[gnu::flatten]] OSTREL_FMA_CLONES void push_block_on_copy_with(Member& member, const Source& x,
                                                                const std::uint8_t* ok,
                                                                std::size_t n, double* out,
                                                                double* extras,
                                                                std::size_t n_extras) {
  static_assert(std::is_trivially_copyable_v<Member>,
                "the copy must be plain scalars: no allocation, no owned storage");
  Member local = member;
  push_each_with<kExtras>(local, x, ok, n, out, extras, n_extras);
  member = local;
}

// The value alone.
template <class Member, class Source>
[[gnu::always_inline]] inline void push_block_on_copy(Member& member, const Source& x,
                                                      const std::uint8_t* ok, std::size_t n,
                                                      double* out) {
  push_block_on_copy_with<false>(member, x, ok, n, out, nullptr, 0);
}

// Where a member's block loop puts its extras, so that one loop serves both block hooks:
// nowhere (the hook without extras), or, for the hook with them, extras[j * count + k] for each
// k < count, as the adapter's own loop publishes them. fill(n) first writes NaN for every step
// of the block (a step without a value keeps it); put(j, e) writes those of step j.
struct NoExtras {
  void fill(std::size_t) const {}
  template <class Extras>
  void put(std::size_t, const Extras&) const {}
};
struct BlockExtras {
  double* at;
  std::size_t count;
  void fill(std::size_t n) const { publish_extras({}, at, n * count); }
  template <class Extras>
  void put(std::size_t j, const Extras& e) const {
    publish_extras(std::span<const double>(e), at + j * count, count);
  }
};

// The block loop of a member whose value is the first of its N extras, over a core whose block
// loop calls emit(j, extras) for each step with a value: publishes them through ex (NoExtras or
// BlockExtras) and leaves the latest in kept, the member's extras().
template <class Core, class Source, class Extras, std::size_t N>
void publish_core_block(Core& core, const Source& x, const std::uint8_t* ok, std::size_t n,
                        double* out, const Extras& ex, std::array<double, N>& kept) {
  ex.fill(n);
  std::array<double, N> last = kept;
  core.push_block(x, ok, n, out, [&](std::size_t j, const std::array<double, N>& v) {
    ex.put(j, v);
    last = v;
    return v[0];
  });
  kept = last;
}

// A candle member whose value is the first of the N values its core gives a step, all N being
// its extras: push, both block hooks and extras() over the core. A member derives from it and
// hands it its core: `class Adx : public FirstOfCore<AdxCore, 3>`.
template <class Core, std::size_t N>
class FirstOfCore {
 public:
  std::optional<double> push(const Candle& c) {
    const auto v = core_.push(c);
    if (!v) return std::nullopt;
    extras_ = *v;
    return extras_[0];
  }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out) {
    publish_core_block(core_, c, ok, n, out, NoExtras{}, extras_);
  }
  void push_block(const CandleColumns& c, const std::uint8_t* ok, std::size_t n, double* out,
                  double* extras, std::size_t n_extras) {
    publish_core_block(core_, c, ok, n, out, BlockExtras{extras, n_extras}, extras_);
  }
  std::span<const double> extras() const { return extras_; }

  // A member calls it first from its own state_io.
  template <class Io>
  void state_io(Io& io) {
    io(core_, extras_);
  }

 protected:
  explicit FirstOfCore(Core core) : core_(std::move(core)) {}
  Core core_;

 private:
  std::array<double, N> extras_{};
};

// The block loop of a window core with a running form: the warm-up through push, then the
// running form in locals (its push answers false where push answers nothing, its value() what
// push answers otherwise), handed back at the end.
template <class Core>
void push_block_running(Core& core, const double* x, const std::uint8_t* ok, std::size_t n,
                        double* out) {
  const std::size_t j = warm_up_block(core, x, ok, n, out, [](const Core& c) { return c.ready(); });
  if (j == n) return;
  auto r = core.running();
  for (std::size_t i = j; i < n; ++i) out[i] = ok[i] && r.push(x[i]) ? r.value() : kBlockNaN;
  core.resume(r);
}

// Whether every value of a run is finite.
inline bool all_finite(const double* x, std::size_t n) {
  bool all = true;
  for (std::size_t j = 0; j < n; ++j) all &= std::isfinite(x[j]);
  return all;
}

// Consecutive values of an array seen as a window (oldest first), for the exact sums the window
// cores take over a ring: a block loop can compute those of windows lying inside its block ahead
// of its main loop, where they do not wait on the running sums.
struct ArrayWindow {
  const double* data;
  std::size_t size;
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = 0; i < size; ++i) f(data[i]);
  }
};

// Leaves a full ring exactly as pushing a run of n values one by one would, given only the run's
// last min(n, capacity) values (tail): those occupy the slots their pushes write, and the oldest
// slot moves on by n.
template <class T>
void store_run_tail(Ring<T>& ring, const T* tail, std::size_t n) {
  auto c = ring.cursor();
  const std::size_t cap = c.cap;
  const std::size_t m = n < cap ? n : cap;
  std::size_t slot = (c.head + (n - m) % cap) % cap;
  for (std::size_t i = 0; i < m; ++i) {
    c.data[slot] = tail[i];
    if (++slot == cap) slot = 0;
  }
  c.head = (c.head + n % cap) % cap;
  ring.resume(c);
}

// The same from the whole run x[0..n).
template <class T>
void store_run(Ring<T>& ring, const T* x, std::size_t n) {
  const std::size_t cap = ring.capacity();
  store_run_tail(ring, x + (n - (n < cap ? n : cap)), n);
}

// A run of n accepted values entering a full ring: calls f(j, oldest) for each, where oldest is
// the oldest value of the ring once x[j] is in (the one `capacity - 1` pushes before it), then
// leaves the ring exactly as n pushes would. Once the run reaches back a whole ring that value is
// read from the run itself, so most of a block is a plain loop over one array.
template <class T, class F>
[[gnu::always_inline]] inline void push_run(Ring<T>& ring, const T* x, std::size_t n, F&& f) {
  const auto c = ring.cursor();
  const std::size_t lag = c.cap - 1, head = c.head;
  const std::size_t m = n < lag ? n : lag;  // steps whose oldest was stored before the run
  const std::size_t tail = c.cap - head;    // stored values from the oldest to the array's end
  std::size_t j = 0;
  for (; j < m && j + 1 < tail; ++j) f(j, c.data[head + j + 1]);
  for (; j < m; ++j) f(j, c.data[j + 1 - tail]);
  for (; j < n; ++j) f(j, x[j - lag]);
  store_run(ring, x, n);
}

// Gives a scalar-state member its block loop: `class Foo : public BlockOnCopy<Foo>`, and a member
// with extras also the loop that publishes them. A member whose state is not plain scalars (a
// template over a core with a ring, say) gets no block loop from it rather than a copy that
// allocates.
template <class Self>
struct BlockOnCopy {
  template <class Source>
  [[gnu::always_inline]] void push_block(const Source& x, const std::uint8_t* ok, std::size_t n,
                                         double* out)
    requires std::is_trivially_copyable_v<Self>
  {
    push_block_on_copy(static_cast<Self&>(*this), x, ok, n, out);
  }
  template <class Source>
  [[gnu::always_inline]] void push_block(const Source& x, const std::uint8_t* ok, std::size_t n,
                                         double* out, double* extras, std::size_t n_extras)
    requires std::is_trivially_copyable_v<Self> && ::ostrel::detail::HasExtras<Self>
  {
    push_block_on_copy_with<true>(static_cast<Self&>(*this), x, ok, n, out, extras, n_extras);
  }
};

}  // namespace ostrel::numeric
