#pragma once
// A fixed-capacity ring of the most recent values whose storage grows with the data, not with
// the declared capacity: a window of 2^24 over a 100-step series holds 100 slots. Unfilled slots
// are never read, so results are those of a ring allocated in full up front.

#include <cstddef>
#include <vector>

namespace ostrel::numeric {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity = 1) : cap_(capacity) {}

  std::size_t capacity() const { return cap_; }
  std::size_t size() const { return data_.size() < cap_ ? data_.size() : cap_; }
  bool full() const { return data_.size() == cap_; }
  bool empty() const { return data_.empty(); }

  // Appends x; once full, overwrites (and returns through `evicted`) the oldest value.
  void push(const T& x, T* evicted = nullptr) {
    if (data_.size() < cap_) {
      data_.push_back(x);
      return;
    }
    if (evicted) *evicted = data_[head_];
    data_[head_] = x;
    head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
  }

  // Precondition: full(). Overwrites the oldest value with x and returns it: push() for a full
  // ring, without the growing path, so that a caller's own full-window path stays small.
  T exchange(const T& x) {
    Cursor c = cursor();
    T old = c.exchange(x);
    resume(c);
    return old;
  }

  // i = 0 is the oldest stored value, size() - 1 the newest.
  const T& operator[](std::size_t i) const {
    std::size_t j = head_ + i;
    if (j >= data_.size()) j -= data_.size();
    return data_[j];
  }
  T& operator[](std::size_t i) {
    std::size_t j = head_ + i;
    if (j >= data_.size()) j -= data_.size();
    return data_[j];
  }
  // The oldest slot is head_ itself (head_ stays 0 until the ring is full), so no wrap test.
  const T& oldest() const { return data_[head_]; }
  const T& newest() const { return data_[head_ == 0 ? data_.size() - 1 : head_ - 1]; }

  // A full ring seen by a block loop: the position lives in the cursor (a local), so the loop's
  // stores to other arrays cannot force it back to memory on every step. Hand it back with
  // resume() before the ring is used otherwise.
  struct Cursor {
    T* data;
    std::size_t head, cap;
    // Overwrites the oldest value with x and returns it.
    T exchange(const T& x) {
      T old = data[head];
      data[head] = x;
      if (++head == cap) head = 0;
      return old;
    }
    const T& oldest() const { return data[head]; }
    // Calls f(value) from the oldest to the newest, as Ring::for_each.
    template <class F>
    void for_each(F&& f) const {
      for (std::size_t i = head; i < cap; ++i) f(data[i]);
      for (std::size_t i = 0; i < head; ++i) f(data[i]);
    }
  };
  // Precondition: full().
  Cursor cursor() { return {data_.data(), head_, cap_}; }
  void resume(const Cursor& c) { head_ = c.head; }

  // Calls f(value) from the oldest to the newest without index arithmetic per element.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t i = head_; i < data_.size(); ++i) f(data_[i]);
    for (std::size_t i = 0; i < head_; ++i) f(data_[i]);
  }

  template <class Io>
  void state_io(Io& io) {
    io.same(cap_);
    io.up_to(data_, cap_);
    // The oldest slot: 0 until the ring is full.
    io.index(head_, data_.size() == cap_ ? cap_ : 1);
  }

 private:
  std::vector<T> data_;
  std::size_t cap_;
  std::size_t head_ = 0;  // oldest slot once full
};

}  // namespace ostrel::numeric
