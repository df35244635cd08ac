#pragma once
// An indicator's state as bytes, so that one process can stop after any step and another one can
// continue from it with exactly the values the first would have given.
//
// A type lists its state once, in a member template that both writes and reads it:
//
//   template <class Io>
//   void state_io(Io& io) {
//     io.same(period_);            // fixed by the parameters: written, checked when read
//     io(sum_, count_, ring_);     // the state the steps change
//     io.index(pos_, window_);     // a position into storage: below the bound when read
//   }
//
// Reading happens only into an object built from the same parameters (the spec is checked by
// the caller), so what the parameters fix is not taken from the bytes but compared with them.
// Bytes that passed the reader's checks give a state that may be meaningless but is memory safe
// for every later step: every loaded count or position a step uses to index storage is checked
// against the storage. The layout is the host's (little-endian, IEEE doubles); the caller keeps
// its own format header and checksum around the bytes.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace ostrel {

template <class T, class Io>
concept HasStateIo = requires(T& t, Io& io) { t.state_io(io); };

namespace state_detail {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};
template <class T>
inline constexpr bool kScalar = std::is_arithmetic_v<T> || std::is_enum_v<T>;
}  // namespace state_detail

// The two directions share one walker: Derived supplies raw(), vector_length() and fail().
template <class Derived, bool kRead>
class StateIoBase {
 public:
  static constexpr bool kReading = kRead;

  // The state the steps change: scalars, std::optional, std::array, std::pair and types with
  // their own state_io. A std::vector must say how its length is bounded (below).
  template <class... T>
  void operator()(T&... xs) {
    (one(xs), ...);
  }

  // A value the parameters fix: written, and when read, equal to the object's own or refused.
  // Numbers compare by their bits, so a parameter that is NaN still reads back as itself.
  template <class T>
  void same(const T& x) {
    T copy = x;
    one(copy);
    if constexpr (kRead) {
      if constexpr (std::is_floating_point_v<T>) {
        if (std::memcmp(&copy, &x, sizeof(T)) != 0) self().fail();
      } else {
        if (!(copy == x)) self().fail();
      }
    }
  }

  // A position or count the steps use to reach into storage: when read, below `bound`. A value
  // that fails the check is not stored, so code after it never indexes with it.
  template <class T>
    requires std::is_integral_v<T>
  void index(T& i, std::size_t bound) {
    checked(i, [bound](T v) { return !negative(v) && static_cast<std::size_t>(v) < bound; });
  }
  // The same, at most `bound`.
  template <class T>
    requires std::is_integral_v<T>
  void at_most(T& i, std::size_t bound) {
    checked(i, [bound](T v) { return !negative(v) && static_cast<std::size_t>(v) <= bound; });
  }
  // An enumerator, when read, at most `last`.
  template <class E>
    requires std::is_enum_v<E>
  void choice(E& e, E last) {
    using U = std::underlying_type_t<E>;
    checked(e, [last](E v) {
      return !negative(static_cast<U>(v)) && static_cast<U>(v) <= static_cast<U>(last);
    });
  }

  // A vector whose length the parameters fix (built to it by the constructor): its elements are
  // state; a stored length other than the object's own is refused.
  template <class T, class A>
  void fixed(std::vector<T, A>& v) {
    std::size_t n = v.size();
    one(n);
    if constexpr (kRead) {
      if (n != v.size()) return self().fail();
    }
    for (T& x : v) one(x);
  }
  // A vector that grows with the data up to `max` elements.
  template <class T, class A>
  void up_to(std::vector<T, A>& v, std::size_t max) {
    elements(v, max);
  }
  // A vector whose length only the data bounds.
  template <class T, class A>
  void any_length(std::vector<T, A>& v) {
    elements(v, static_cast<std::size_t>(-1));
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }

  template <class T, class Valid>
  void checked(T& x, Valid valid) {
    T v = x;
    one(v);
    if constexpr (kRead) {
      if (!valid(v)) return self().fail();
    }
    x = v;
  }
  template <class T>
  static constexpr bool negative(T i) {
    if constexpr (std::is_signed_v<T>) {
      return i < 0;
    } else {
      (void)i;
      return false;
    }
  }

  template <class T, class A>
  void elements(std::vector<T, A>& v, std::size_t max) {
    static_assert(!std::is_same_v<T, bool>, "a vector of bool has no element storage");
    std::size_t n = v.size();
    one(n);
    if constexpr (kRead) {
      // Every element takes at least one byte, so a length beyond the bytes left is refused
      // before anything is allocated.
      if (n > max || !self().room_for(n)) return self().fail();
      v.resize(n);
    }
    for (T& x : v) one(x);
  }

  template <class T>
  void one(T& x) {
    using namespace state_detail;
    if constexpr (std::is_same_v<T, bool>) {
      std::uint8_t b = x ? 1 : 0;
      self().raw(&b, 1);
      if constexpr (kRead) {
        if (b > 1) self().fail();
        x = b == 1;
      }
    } else if constexpr (kScalar<T>) {
      self().raw(&x, sizeof(T));
    } else if constexpr (IsOptional<T>::value) {
      bool has = x.has_value();
      one(has);
      if constexpr (kRead) {
        if (has && !x) x.emplace();
        if (!has) x.reset();
      }
      if (has && x) one(*x);
    } else if constexpr (IsArray<T>::value) {
      for (auto& e : x) one(e);
    } else if constexpr (IsPair<T>::value) {
      one(x.first);
      one(x.second);
    } else if constexpr (IsVector<T>::value) {
      static_assert(!IsVector<T>::value,
                    "say how a vector's length is bounded: io.fixed, io.up_to or io.any_length");
    } else if constexpr (HasStateIo<T, Derived>) {
      x.state_io(self());
    } else {
      // A member type without state_io yet: the state cannot be written or read (save_state and
      // load_state answer false), rather than a build error, so types gain it one at a time.
      self().fail();
    }
  }
};

class StateWriter : public StateIoBase<StateWriter, false> {
 public:
  explicit StateWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  bool room_for(std::size_t) const { return true; }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  std::vector<std::uint8_t>& out_;
  bool ok_ = true;
};

class StateReader : public StateIoBase<StateReader, true> {
 public:
  explicit StateReader(std::span<const std::uint8_t> in) : in_(in) {}
  // After a failure nothing more is read and every value read stays as it was.
  void raw(void* p, std::size_t n) {
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return;
    }
    std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
  }
  bool room_for(std::size_t n) const { return ok_ && n <= in_.size() - pos_; }
  void fail() { ok_ = false; }
  bool ok() const { return ok_; }
  // Every byte was read and every check passed.
  bool done() const { return ok_ && pos_ == in_.size(); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// What an evaluator of a type with state_io writes and reads (see Evaluator::save_state).
template <class T>
concept Stateful = HasStateIo<T, StateWriter> && HasStateIo<T, StateReader>;

// False, with `out` as it was, where some member's type cannot write its state.
template <Stateful T>
[[nodiscard]] bool write_state(const T& x, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  StateWriter w(out);
  // The walker is shared with reading, so it takes the object mutably; writing changes nothing.
  const_cast<T&>(x).state_io(w);
  if (!w.ok()) out.resize(start);
  return w.ok();
}

// False, with `x` then in an unspecified (memory-safe) state, where the bytes are not a whole
// state of an object built like `x`.
template <Stateful T>
[[nodiscard]] bool read_state(T& x, std::span<const std::uint8_t> in) {
  StateReader r(in);
  x.state_io(r);
  return r.done();
}

}  // namespace ostrel
