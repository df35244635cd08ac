// The plan of a build: every feature resolved once to an evaluator slot and an output index.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feature-store-core/build_parts.h"
#include "feature-store-core/resample.h"
#include "feature-store-core/timeframe.h"

namespace ostrel::store {

namespace {

// An indicator on a longer timeframe than the rows: the steps it accepts are gathered into bars
// of that timeframe (BarBuilder, as resampling makes them), the indicator is fed each bar once
// the bar is complete, and every row reports the indicator's answer to the latest complete bar;
// a bar still forming is never seen.
//
// The bar [B, B + T) is complete at the first row whose own interval reaches its end: a row at
// ts with the rows' bar length `span` (the spec's timeframe) when ts + span >= B + T, so the
// last row of the bar already reads it; without a known span (0), only a row of a later bar
// shows that B's has ended, so the bar's last row still reads the bar before. A row whose ts
// falls in a bar already complete, or before the bar forming (time going back), adds nothing
// to any bar: what rows have read is never revised. A step the indicator would refuse (a
// non-finite close, an invalid candle, a missing reference) is refused here as well: it answers
// nothing and changes nothing.
class CoarseEvaluator final : public Evaluator {
 public:
  CoarseEvaluator(EvaluatorPtr inner, Timeframe tf, std::int64_t span)
      : inner_(std::move(inner)), tf_(tf), span_(span), kind_(inner_->input_kind()) {}

  std::optional<double> update(const StepContext& s) override {
    const Candle& c = *s.candle;
    double ref = s.reference ? *s.reference : std::numeric_limits<double>::quiet_NaN();
    return step(c, ref, accepts(c, s.reference.has_value(), ref));
  }

  void update_block(const StepBlock& b, double* values, double* extras,
                    std::size_t n_extras) override {
    const std::uint8_t* ok = kind_ == InputKind::Close    ? b.close_ok
                             : kind_ == InputKind::Candle ? b.candle_ok
                                                          : b.pair_ok;
    for (std::size_t j = 0; j < b.steps.size(); ++j) {
      const std::optional<double> v = step(b.candles[j], b.reference[j], ok[j] != 0);
      publish(v, v ? std::span<const double>(extras_) : std::span<const double>(), values + j,
              extras + j * n_extras, n_extras);
    }
  }

  std::span<const double> extras() const override { return extras_; }
  std::size_t warmup_period() const override { return inner_->warmup_period(); }
  Memory memory() const override { return Memory::unbounded(); }
  InputKind input_kind() const override { return kind_; }

  std::unique_ptr<Evaluator> clone() const override {
    auto inner = inner_->clone();
    if (!inner) return nullptr;
    auto copy = std::make_unique<CoarseEvaluator>(std::move(inner), tf_, span_);
    copy->copy_state(*this);
    return copy;
  }
  bool assign(const Evaluator& other) override {
    const auto* same = dynamic_cast<const CoarseEvaluator*>(&other);
    if (same == nullptr || same->tf_ != tf_ || same->span_ != span_) return false;
    if (same == this) return true;
    if (!inner_->assign(*same->inner_)) return false;
    copy_state(*same);
    return true;
  }

  // The indicator's own state (length first), then the bar being formed and the latest answer.
  bool save_state(std::vector<std::uint8_t>& out) const override {
    std::vector<std::uint8_t> inner;
    if (!inner_->save_state(inner)) return false;
    StateWriter w(out);
    w.any_length(inner);
    const_cast<CoarseEvaluator*>(this)->own_state(w);
    return w.ok();
  }
  bool load_state(std::span<const std::uint8_t> in) override {
    StateReader r(in);
    std::vector<std::uint8_t> inner;
    r.any_length(inner);
    own_state(r);
    return r.done() && inner_->load_state(inner);
  }

 private:
  bool accepts(const Candle& c, bool has_ref, double ref) const {
    switch (kind_) {
      case InputKind::Close:
        return std::isfinite(c.close);
      case InputKind::Candle:
        return valid_candle(c);
      default:
        return has_ref && std::isfinite(ref) && std::isfinite(c.close);
    }
  }

  std::optional<double> step(const Candle& c, double ref, bool accepted) {
    if (!accepted) return std::nullopt;
    if (forming_.count != 0 && tf_.reaches_end(start_, c.ts, 0)) complete();
    if (forming_.count == 0) {
      const std::int64_t start = tf_.bucket(c.ts);
      if (any_complete_ && start <= last_complete_) return value_;  // late: that bar is final
      start_ = start;
    } else if (c.ts < start_) {
      return value_;  // before the bar forming: time went back
    }
    forming_.add(c);
    reference_ = ref;
    if (span_ != 0 && tf_.reaches_end(start_, c.ts, span_)) complete();
    return value_;
  }

  // Feeds the forming bar to the indicator; rows from now on read its answer.
  void complete() {
    StepContext bar;
    bar.candle = &forming_.bar;
    if (kind_ == InputKind::Pair) bar.reference = reference_;
    value_ = inner_->update(bar);
    if (value_) {
      const std::span<const double> e = inner_->extras();
      extras_.assign(e.begin(), e.end());  // the same count every time: no allocation after one
    }
    last_complete_ = start_;
    any_complete_ = true;
    forming_ = BarBuilder{};
  }

  template <class Io>
  void own_state(Io& io) {
    io(forming_.bar, forming_.count, start_, last_complete_, any_complete_, reference_, value_);
    io.any_length(extras_);
  }

  void copy_state(const CoarseEvaluator& o) {
    forming_ = o.forming_;
    start_ = o.start_;
    last_complete_ = o.last_complete_;
    any_complete_ = o.any_complete_;
    reference_ = o.reference_;
    value_ = o.value_;
    extras_ = o.extras_;
  }

  EvaluatorPtr inner_;
  Timeframe tf_;
  std::int64_t span_;
  InputKind kind_;
  BarBuilder forming_;
  std::int64_t start_ = 0;          // the forming bar's start
  std::int64_t last_complete_ = 0;  // the latest complete bar's start
  bool any_complete_ = false;
  double reference_ = 0;  // the reference price of the forming bar's last step
  std::optional<double> value_;
  std::vector<double> extras_;
};

// The evaluator of a slot: the registry's, on the feature's own timeframe when it has one.
Result<EvaluatorPtr, EngineError> build_slot(const Feature& f, std::int64_t span) {
  auto ev = Registry::instance().build(f.name, f.params);
  if (!ev || !f.timeframe) return ev;
  // The feature spec was validated, so its timeframe reads as one.
  auto tf = parse_timeframe(*f.timeframe);
  if (!tf) return ev;
  return EvaluatorPtr(std::make_unique<CoarseEvaluator>(std::move(ev).value(), *tf, span));
}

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
    // Values derive from the rows' own candles: not on bars of another timeframe.
    if (plan.slots[s].feature->timeframe) continue;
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
  plan.base_span = base_span(spec);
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
      auto ev = build_slot(f, plan.base_span);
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
  std::vector<EvaluatorPtr> evs;
  evs.reserve(plan.slots.size());
  for (const Slot& s : plan.slots) {
    auto ev = build_slot(*s.feature, plan.base_span);
    // The plan's trial construction of the same keys succeeded, so this cannot fail.
    if (!ev) return construction_error(*s.feature, ev.error());
    evs.push_back(std::move(ev).value());
  }
  return evs;
}

}  // namespace ostrel::store
