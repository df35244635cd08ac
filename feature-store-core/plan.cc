// The plan of a build: every feature resolved once to an evaluator slot and an output index.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feature-store-core/build_parts.h"

namespace ostrel::store {

namespace {

StoreError construction_error(const Feature& f, const EngineError& e) {
  std::string t = bounded_name(f.name);
  t += ": ";
  t += e.display();
  return StoreError::unknown_indicator(std::move(t));
}

// A member that is a function of another one's value (Natr of Atr, say) is derived from that
// member's column when the build evaluates it anyway, with the same parameters: one core runs
// instead of two, and the values are those of the member's own loop. Only a member whose value
// alone is read, from a member whose value is read, and never from a derived one.
void derive_shared(Plan& plan) {
  for (std::size_t s = 0; s < plan.slots.size(); ++s) {
    const std::string_view source = plan.trial[s]->derived_from();
    const SlotRoute& route = plan.routes[s];
    if (source.empty() || route.values.empty() || !route.extras.empty()) continue;
    Feature wanted = *plan.slots[s].feature;
    wanted.name = source;
    const std::string key = evaluator_key(wanted);
    for (std::size_t t = 0; t < plan.slots.size(); ++t) {
      if (evaluator_key(*plan.slots[t].feature) != key || plan.routes[t].values.empty() ||
          !plan.trial[t]->derived_from().empty())
        continue;
      plan.routes[s].source = static_cast<std::uint32_t>(t);
      break;
    }
  }
}

// Constructs every distinct key once (the trial construction, with its errors) and resolves
// every feature.

}  // namespace

Result<Plan, StoreError> make_plan(const FeatureSpec& spec) {
  Plan plan;
  const Registry& registry = Registry::instance();
  std::vector<std::string_view> keys;
  for (const Feature& f : spec.features) {
    Output out;
    if (f.kind == Feature::Kind::Price) {
      out.from = Output::From::Price;
      out.field = f.price_field;
      plan.outputs.push_back(out);
      continue;
    }
    auto it = std::find(keys.begin(), keys.end(), std::string_view(f.key));
    if (it == keys.end()) {
      auto ev = registry.build(f.name, f.params);
      if (!ev) return construction_error(f, ev.error());
      keys.push_back(f.key);
      plan.slots.push_back({&f, {}});
      plan.trial.push_back(std::move(ev).value());
      it = keys.end() - 1;
    }
    out.slot = static_cast<std::uint32_t>(it - keys.begin());
    if (f.kind == Feature::Kind::Indicator && f.field) {
      // The extras the evaluator publishes follow the catalogue's names; a name it does not
      // publish is never present, so the column stays missing.
      out.from = Output::From::Nothing;
      const Feature& owner = *plan.slots[out.slot].feature;
      if (const NameInfo* row = registry.canonical(owner.name)) {
        for (std::size_t k = 0; k < row->extras.size(); ++k) {
          if (row->extras[k] == *f.field) {  // the last equal name would win; names are unique
            out.from = Output::From::Extra;
            out.extra = static_cast<std::uint32_t>(k);
          }
        }
      }
    } else {
      out.from = Output::From::Value;
    }
    if (out.from != Output::From::Nothing)
      plan.slots[out.slot].outputs.push_back(static_cast<std::uint32_t>(plan.outputs.size()));
    plan.outputs.push_back(out);
  }
  plan.routes.resize(plan.slots.size());
  for (std::size_t s = 0; s < plan.slots.size(); ++s) {
    SlotRoute& route = plan.routes[s];
    for (std::uint32_t f : plan.slots[s].outputs) {
      const Output& o = plan.outputs[f];
      if (o.from == Output::From::Extra) {
        route.extras.emplace_back(f, o.extra);
        route.extras_read = std::max<std::size_t>(route.extras_read, o.extra + 1);
        plan.most_extras = std::max(plan.most_extras, route.extras_read);
      } else {
        route.values.push_back(f);
      }
    }
  }
  for (std::size_t f = 0; f < plan.outputs.size(); ++f)
    if (plan.outputs[f].from == Output::From::Price)
      plan.prices.push_back(static_cast<std::uint32_t>(f));
  derive_shared(plan);
  return plan;
}

Result<std::vector<EvaluatorPtr>, StoreError> fresh_evaluators(const Plan& plan) {
  const Registry& registry = Registry::instance();
  std::vector<EvaluatorPtr> evs;
  evs.reserve(plan.slots.size());
  for (const Slot& s : plan.slots) {
    auto ev = registry.build(s.feature->name, s.feature->params);
    // The plan's trial construction of the same keys succeeded, so this cannot fail.
    if (!ev) return construction_error(*s.feature, ev.error());
    evs.push_back(std::move(ev).value());
  }
  return evs;
}

}  // namespace ostrel::store
