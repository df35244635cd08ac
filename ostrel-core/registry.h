#pragma once
// The registry: the one way the store creates indicators, by name and positional numbers.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel-core/errors.h"
#include "ostrel-core/evaluator.h"
#include "ostrel-core/params.h"
#include "ostrel-core/registry_table.h"
#include "ostrel-core/result.h"

namespace ostrel {

using Factory = EvaluatorResult (*)(const Params&);

// One parameter list that constructs successfully; tests, benchmarks and docs use it.
struct Example {
  std::array<double, kMaxParams> v{};
  std::size_t count = 0;
  Example(std::initializer_list<double> xs) {
    for (double x : xs) v[count++] = x;
  }
  std::span<const double> values() const { return {v.data(), count}; }
};

// What a registration knows of an indicator, derived from its type: the parameter kinds of its
// `create` (size_t -> 'N', double -> 'F', int32_t -> 'I', uint32_t -> 'U'), its input kind and
// its extras names. The registry tests compare these facts with the catalogue row of the name.
struct FamilyEntry {
  std::string_view name;
  Factory factory;
  Example example;
  std::string_view signature;
  InputKind input;
  std::span<const std::string_view> extras;
};

namespace detail {

template <class T>
struct CreateArgs;
template <class R, class... A>
struct CreateArgs<R (*)(A...)> {
  using Args = std::tuple<std::decay_t<A>...>;
};

template <class T>
constexpr char param_kind() {
  if constexpr (std::is_same_v<T, std::size_t>) {
    return 'N';
  } else if constexpr (std::is_same_v<T, double>) {
    return 'F';
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return 'I';
  } else {
    static_assert(std::is_same_v<T, std::uint32_t>, "create takes size_t, double, int32 or uint32");
    return 'U';
  }
}

template <class Args>
struct SignatureOf;
template <class... A>
struct SignatureOf<std::tuple<A...>> {
  static constexpr std::array<char, sizeof...(A) + 1> text{param_kind<A>()..., '\0'};
  static constexpr std::string_view view{text.data(), sizeof...(A)};
};

template <class T>
T param_as(const Params& p, std::size_t i) {
  if constexpr (std::is_same_v<T, std::size_t>) {
    return p.n(i);
  } else if constexpr (std::is_same_v<T, double>) {
    return p.f(i);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return p.i32(i);
  } else {
    return p.u32(i);
  }
}

template <class Ind>
concept DeclaresExtras = requires { Ind::kExtraNames; };

template <class Ind>
constexpr std::span<const std::string_view> extra_names_of() {
  if constexpr (DeclaresExtras<Ind>) {
    return {Ind::kExtraNames.data(), Ind::kExtraNames.size()};
  } else {
    return {};
  }
}

// Reads the parameters in the order of `create`'s arguments and constructs the indicator.
template <class Ind>
EvaluatorResult make_from_params(const Params& p) {
  using Args = typename CreateArgs<decltype(&Ind::create)>::Args;
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> EvaluatorResult {
    auto made = Ind::create(param_as<std::tuple_element_t<I, Args>>(p, I)...);
    if constexpr (std::is_same_v<decltype(made), Ind>) {
      return make_evaluator(std::move(made));
    } else {
      return wrap(std::move(made));
    }
  }(std::make_index_sequence<std::tuple_size_v<Args>>{});
}

}  // namespace detail

// What a family's register function fills: one add() per name.
class FamilyTable {
 public:
  // The one registration form: everything but the name and an example parameter list that
  // constructs comes from the type (`create`'s argument types, `kInput`, `kExtraNames`).
  template <class Ind>
  void add(std::string_view name, std::initializer_list<double> example) {
    using Args = typename detail::CreateArgs<decltype(&Ind::create)>::Args;
    entries_.push_back({name, &detail::make_from_params<Ind>, Example(example),
                        detail::SignatureOf<Args>::view, Ind::kInput,
                        detail::extra_names_of<Ind>()});
  }
  std::vector<FamilyEntry>& entries() { return entries_; }

 private:
  std::vector<FamilyEntry> entries_;
};

class Registry {
 public:
  static const Registry& instance();

  // A fresh evaluator, or UnknownIndicatorType / InvalidParameters naming the canonical name.
  [[nodiscard]] Result<EvaluatorPtr, EngineError> build(std::string_view name,
                                                        std::span<const double> params) const;

  // Catalogue row of any accepted name (aliases give their own row), or null.
  const NameInfo* info(std::string_view name) const;
  // Catalogue row after alias resolution, or null.
  const NameInfo* canonical(std::string_view name) const;
  // Whether the name can be built (its family is implemented).
  bool available(std::string_view name) const;
  // Every implemented canonical name with its example parameters, sorted by name.
  std::span<const FamilyEntry> entries() const { return entries_; }

 private:
  Registry();
  std::vector<FamilyEntry> entries_;                     // sorted by name
  std::array<const FamilyEntry*, kNameCount> by_row_{};  // kNameTable index -> entry
};

// Reads the parameters of `signature` from `values`; the error text is the message without the
// "invalid parameters for indicator" prefix.
[[nodiscard]] Result<Params, std::string> read_params(std::string_view signature,
                                                      std::span<const double> values);

}  // namespace ostrel
