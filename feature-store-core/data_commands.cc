// The commands that read or evaluate market data. Every argument is read and decoded before the
// one mutation of a mutating command, so a failure leaves the store as it was.

#include "feature-store-core/data_commands.h"

#include <limits>

#include "feature-store-core/build.h"
#include "feature-store-core/feeds.h"
#include "feature-store-core/render.h"
#include "feature-store-core/universe.h"

namespace ostrel::store {

namespace {

// Members of an already parsed command carry the reader's message without a position.
StoreError parse_error(const JsonError& e) { return StoreError::parse(e.message); }

// An optional boolean member: absent or null is false.
Result<bool, StoreError> flag_arg(const JsonValue& cmd, std::string_view name) {
  auto v = cmd.field(name);
  if (!v || v->is_null()) return false;
  if (!v->is_bool())
    return StoreError::bad_spec("field \"" + std::string(name) + "\" must be true or false");
  return v->as_bool();
}

Result<std::string, StoreError> render(const FeatureTable& t, OutputFormat f) {
  if (f == OutputFormat::Csv) return render_csv(t);
  return render_json(t);
}

}  // namespace

Result<std::string, StoreError> cmd_push(FeatureStore& store, const JsonValue& cmd) {
  auto symbol = string_arg(cmd, "symbol");
  if (!symbol) return std::move(symbol.error());
  auto candle_v = required_arg(cmd, "candle");
  if (!candle_v) return std::move(candle_v.error());
  auto candle = decode_candle(*candle_v);
  if (!candle) return parse_error(candle.error());
  StepFeeds feeds;
  if (auto f = cmd.field("feeds"); f && !f->is_null()) {
    auto decoded = decode_step_feeds(*f);
    if (!decoded) return parse_error(decoded.error());
    feeds = std::move(*decoded);
  }
  auto forming = flag_arg(cmd, "forming");
  if (!forming) return std::move(forming.error());
  store.universe().push(*symbol, *candle, std::move(feeds), *forming);
  return std::string(R"({"ok":true})");
}

Result<std::string, StoreError> cmd_set_retention(FeatureStore& store, const JsonValue& cmd) {
  auto v = required_arg(cmd, "steps");
  if (!v) return std::move(v.error());
  auto steps = v->u64();
  if (!steps || *steps > std::numeric_limits<std::size_t>::max() / 2)
    return StoreError::bad_spec(R"("steps" must be a non-negative integer (0 keeps every step))");
  store.universe().set_retention(static_cast<std::size_t>(*steps));
  return ok_with_history_note(store.universe());
}

std::string ok_with_history_note(const Universe& universe) {
  if (!universe.trimmed()) return std::string(R"({"ok":true})");
  return R"({"ok":true,"warning":"steps were dropped by the retention: live builds continue )"
         R"(from the evaluators' state, but a build that starts again (a new spec, a build after )"
         R"(more pushes than the retention keeps) replays only the retained steps, so recursive )"
         R"(members restart from the oldest of them"})";
}

Result<std::string, StoreError> cmd_push_batch(FeatureStore& store, const JsonValue& cmd) {
  auto symbol = string_arg(cmd, "symbol");
  if (!symbol) return std::move(symbol.error());
  auto candles_v = required_arg(cmd, "candles");
  if (!candles_v) return std::move(candles_v.error());
  auto candles = decode_candle_columns(*candles_v);
  if (!candles) return parse_error(candles.error());
  store.universe().push_candles(*symbol, *candles);
  return std::string(R"({"ok":true})");
}

Result<std::string, StoreError> cmd_build(FeatureStore& store, const JsonValue& cmd) {
  auto format = select_format(store.spec(), cmd);
  if (!format) return std::move(format.error());
  auto table = build_live(store.universe(), store.spec(), store.live());
  if (!table) return std::move(table.error());
  return render(*table, *format);
}

Result<std::string, StoreError> cmd_labels(FeatureStore& store, const JsonValue&) {
  auto table = build_live(store.universe(), store.spec(), store.live());
  if (!table) return std::move(table.error());
  return render_json(label_table(std::move(*table), store.spec().features.size()));
}

Result<std::string, StoreError> cmd_build_batch(FeatureStore& store,
                                                std::unique_ptr<JsonDocument> doc) {
  Result<FeatureTable, StoreError> table = FeatureTable{};
  OutputFormat format{};
  {
    const JsonValue cmd = doc->root();
    auto data = required_arg(cmd, "data");
    if (!data) return std::move(data.error());
    auto universe = decode_batch(*data);
    if (!universe) return parse_error(universe.error());
    auto chosen = select_format(store.spec(), cmd);
    if (!chosen) return std::move(chosen.error());
    format = *chosen;
    doc.reset();
    table = build_table(*universe, store.spec());
    // The decoded series go out of scope here, before the output is rendered.
  }
  if (!table) return std::move(table.error());
  return render(*table, format);
}

Result<std::string, StoreError> run_scanned(FeatureStore& store, ScannedCommand cmd) {
  if (cmd.kind == ScannedCommand::Kind::PushBatch) {
    store.universe().push_candles(cmd.symbol, cmd.candles);
    return std::string(R"({"ok":true})");
  }
  auto format = select_format(store.spec(), cmd.format);
  if (!format) return std::move(format.error());
  auto table = build_table(cmd.data, store.spec());
  cmd = ScannedCommand{};  // the decoded series go before the output is rendered
  if (!table) return std::move(table.error());
  return render(*table, *format);
}

}  // namespace ostrel::store
