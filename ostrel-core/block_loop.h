#pragma once
// Block loops that run a member's own push over a block: with the input fetched ahead, without a
// test per step when the whole block is accepted, and, for a member whose whole state is a
// handful of scalars (a previous close, a running line, a smoothed average), on a local copy so
// the compiler keeps those scalars in registers instead of storing and reloading them every step.
// The values and the state left behind are those of push step by step, because it is push that
// runs.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "ostrel-core/evaluator.h"

namespace ostrel {

// Asks for the input about 2 KiB ahead of the step being read. The build's candles are one array
// read front to back, but a block loop busy with a long chain of dependent arithmetic leaves the
// hardware too little room to fetch ahead on its own (it also stops at every 4 KiB page); the
// hint keeps the stream ahead of the loop. The address is formed in integers, as it may lie past
// the end of the array (a prefetch never faults).
template <class In>
[[gnu::always_inline]] inline void prefetch_ahead(const In* at) {
  constexpr std::uintptr_t kAhead = 2048;
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(at) + kAhead));
}

// True when every step of the block is accepted: the loop then needs no test per step. No early
// exit, so the scan runs many flags per instruction.
inline bool all_accepted(const std::uint8_t* ok, std::size_t n) {
  std::uint8_t least = 1;
  for (std::size_t j = 0; j < n; ++j) least = std::min(least, ok[j]);
  return least != 0;
}

// out[j] = push(in[j]) (NaN for none), refused steps skipped, with the input fetched ahead: the
// block loop of a member whose state lives in buffers (a window ring), where a copy is no
// option. Always inlined, so that it runs in the caller's block loop (and its fused
// multiply-add clone).
template <class Ind, class In>
[[gnu::always_inline]] inline void push_each(Ind& ind, const In* in, const std::uint8_t* ok,
                                             std::size_t n, double* out) {
  if (all_accepted(ok, n)) {
    for (std::size_t j = 0; j < n; ++j) {
      prefetch_ahead(in + j);
      out[j] = value_or_nan(ind.push(in[j]));
    }
  } else {
    for (std::size_t j = 0; j < n; ++j) {
      prefetch_ahead(in + j);
      out[j] = ok[j] ? value_or_nan(ind.push(in[j])) : std::numeric_limits<double>::quiet_NaN();
    }
  }
}

// push_each on a copy of `ind`, stored back once at the end: only for a member that owns no
// storage (a copy of one with a buffer would allocate per block), whose scalars then stay in
// registers for the whole block.
template <class Ind, class In>
[[gnu::always_inline]] inline void push_block_on_copy(Ind& ind, const In* in,
                                                      const std::uint8_t* ok, std::size_t n,
                                                      double* out) {
  static_assert(std::is_trivially_copyable_v<Ind>, "the member must be plain scalars");
  Ind s = ind;
  push_each(s, in, ok, n, out);
  ind = s;
}

}  // namespace ostrel
