#pragma once
// A feature spec reading every registered name with its example parameters: its value and each
// of its extras, one feature each, with keys and columns derived as the store derives them.

#include <string>

#include "feature-store-core/spec.h"
#include "ostrel-core/registry.h"

namespace ostrel::testing {

inline store::FeatureSpec every_output_spec() {
  store::FeatureSpec spec;
  spec.universe = {"A"};
  for (const FamilyEntry& e : Registry::instance().entries()) {
    store::Feature f;
    f.name = std::string(e.name);
    f.params.assign(e.example.values().begin(), e.example.values().end());
    for (std::size_t k = 0; k <= e.extras.size(); ++k) {
      if (k > 0) f.field = std::string(e.extras[k - 1]);
      f.key = store::evaluator_key(f);
      f.column = store::column_name(f);
      spec.features.push_back(f);
    }
  }
  return spec;
}

}  // namespace ostrel::testing
