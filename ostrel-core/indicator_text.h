#pragma once
// What a user reads about each accepted indicator name: a one-line description and the meaning of
// each parameter. The one source of this text for the package's catalogue, its help, the README
// catalogue and docs/indicators.md.

#include <span>
#include <string_view>

#include "ostrel-core/evaluator.h"
#include "ostrel-core/registry_table.h"

namespace ostrel {

struct IndicatorText {
  std::string_view name;
  // Meaning of each parameter in signature order, separated by "; " ("none" without parameters).
  std::string_view params;
  std::string_view description;
};

// Every row, sorted by name bytes like kNameTable (aliases included).
std::span<const IndicatorText> indicator_texts();
// Row of a name, or null.
const IndicatorText* indicator_text(std::string_view name);

// Lower snake-case names as the catalogue shows them ("moving_averages"; "close", "cross_section").
std::string_view family_name(Family f);
std::string_view input_kind_name(InputKind k);

}  // namespace ostrel
