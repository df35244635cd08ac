#pragma once
// The extreme of the values at the last k positions, with its position, in amortised O(1): a
// queue of (position, value) whose values are strictly monotonic from the front (the extreme) to
// the back. A new value at least as extreme as the back makes the back useless, so among equal
// extremes the newest is the one kept. Storage grows with the data, to at most the power of two
// at or above k, never with k alone; the power of two lets a mask replace the wrap test.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::numeric {

template <bool kMax>
class MonotonicQueue {
 public:
  // Precondition: k >= 1.
  explicit MonotonicQueue(std::size_t k) : k_(k) {}

  // Positions must increase from push to push.
  void push(std::uint64_t pos, double v) {
    // Drop what has left the window of the last k positions.
    while (size_ > 0 && pos - buf_[head_].pos >= k_) {
      head_ = (head_ + 1) & mask_;
      --size_;
    }
    while (size_ > 0 && !beats(buf_[(head_ + size_ - 1) & mask_].v, v)) --size_;
    if (size_ == buf_.size()) grow();
    buf_[(head_ + size_) & mask_] = {pos, v};
    ++size_;
  }

  // Precondition: a value was pushed.
  double front() const { return buf_[head_].v; }
  std::uint64_t front_pos() const { return buf_[head_].pos; }

 private:
  struct Entry {
    std::uint64_t pos;
    double v;
  };
  static bool beats(double a, double b) { return kMax ? a > b : a < b; }
  void grow() {
    const std::size_t cap =
        std::min(std::bit_ceil(k_), std::max<std::size_t>(8, 2 * buf_.size()));
    std::vector<Entry> b(cap);
    for (std::size_t i = 0; i < size_; ++i) b[i] = buf_[(head_ + i) & mask_];
    buf_.swap(b);
    head_ = 0;
    mask_ = cap - 1;
  }
  std::size_t k_;
  std::vector<Entry> buf_;
  std::size_t head_ = 0, size_ = 0, mask_ = 0;
};

}  // namespace ostrel::numeric
