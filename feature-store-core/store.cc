/*
 * Turns one JSON command text into a response for a FeatureStore. create accepts a spec through
 * accept_spec and pairs it with an empty universe and live cache. handle_command first offers the
 * text to the bulk-data scanner. Otherwise it parses the whole text, reads the string "cmd" member
 * and either answers itself (version, set_spec, reset) or hands the store and command to the cmd_*
 * functions. The argument helpers below read named members of a parsed command and pick the
 * rendering format for builds.
 */
#include "feature-store-core/store.h"

#include <array>

#include "feature-store-core/build.h"
#include "feature-store-core/data_commands.h"
#include "feature-store-core/data_scanner.h"
#include "feature-store-core/json_reader.h"
#include "feature-store-core/universe.h"

namespace ostrel::store {

// Defined here, where Universe and LiveCache are complete types, so store.h can hold unique_ptrs
// to them while only declaring them.
void UniverseDeleter::operator()(Universe* u) const { delete u; }
void LiveCacheDeleter::operator()(LiveCache* c) const { delete c; }

namespace {

UniversePtr make_universe() { return UniversePtr(new Universe()); }

const std::string kOk = R"({"ok":true})";

Result<std::string, StoreError> cmd_version() {
  std::string out = R"({"version":")";
  out += kVersion;
  out += R"("})";
  return out;
}

}  // namespace

// A spec that fails parsing, validation or the trial build returns its error before any universe
// or cache is allocated.
Result<FeatureStore, StoreError> FeatureStore::create(std::string_view spec_json) {
  auto spec = accept_spec(spec_json);
  if (!spec) return std::move(spec.error());
  return FeatureStore(std::move(*spec), make_universe(), LiveCachePtr(new LiveCache()));
}

Result<std::string, StoreError> FeatureStore::handle_command(std::string_view text) {
  // Bulk data in its usual spelling is read straight into records; anything else, and every
  // error, goes through the general reader below.
  if (auto scanned = scan_data_command(text)) return run_scanned(*this, std::move(*scanned));
  // A command is read as a value first, so a repeated member simply replaces the earlier one.
  auto doc = JsonDocument::parse(text, Duplicates::LastWins);
  // Any text the scanner did not take and that is not valid JSON becomes a Parse error.
  if (!doc) return StoreError::parse(std::move(doc.error()));
  const JsonValue cmd = (*doc)->root();
  std::optional<JsonValue> name = cmd.field("cmd");
  // A command whose "cmd" is absent or not a string, such as {"cmd":1}, is refused as BadSpec
  // before any state is touched.
  if (!name || !name->is_string()) return StoreError::bad_spec(R"(missing "cmd")");
  const std::string_view c = name->as_string();

  if (c == "version") return cmd_version();
  if (c == "set_spec") {
    auto member = required_arg(cmd, "spec");
    if (!member) return std::move(member.error());
    auto spec = accept_spec(*member);
    if (!spec) return std::move(spec.error());
    spec_ = std::move(*spec);  // the only change, after every check passed
    live_->forget();           // derived from the old specification
    return ok_with_history_note(*universe_);
  }
  // Clears the data and the cache derived from it but keeps the current specification.
  if (c == "reset") {
    universe_->clear();
    live_->forget();
    return kOk;
  }
  if (c == "push") return cmd_push(*this, cmd);
  if (c == "push_batch") return cmd_push_batch(*this, cmd);
  if (c == "set_retention") return cmd_set_retention(*this, cmd);
  if (c == "build") return cmd_build(*this, cmd);
  if (c == "labels") return cmd_labels(*this, cmd);
  // build_batch receives the whole parsed document by move, not just the root view; doc is not
  // read after this.
  if (c == "build_batch") return cmd_build_batch(*this, std::move(*doc));
  return StoreError::bad_spec("unknown cmd: " + bounded_name(c));
}

Result<std::string_view, StoreError> string_arg(const JsonValue& cmd, std::string_view name) {
  auto v = cmd.field(name);
  if (!v || !v->is_string())
    return StoreError::bad_spec("missing string field \"" + std::string(name) + "\"");
  return v->as_string();
}

Result<JsonValue, StoreError> required_arg(const JsonValue& cmd, std::string_view name) {
  auto v = cmd.field(name);
  if (!v) return StoreError::bad_spec("missing field \"" + std::string(name) + "\"");
  return *v;
}

Result<OutputFormat, StoreError> select_format(const FeatureSpec& spec, const JsonValue& cmd) {
  std::optional<std::string_view> format;
  // A `format` member that is present but not a string is ignored, so the spec's own output format
  // applies.
  if (auto v = cmd.field("format"); v && v->is_string()) format = v->as_string();
  return select_format(spec, format);
}

Result<OutputFormat, StoreError> select_format(const FeatureSpec& spec,
                                               std::optional<std::string_view> format) {
  // Example: spec output Parquet with format "csv" gives Csv; the same spec with no format stays
  // Parquet and is refused below.
  OutputFormat f = spec.output;
  if (format) {
    const std::string_view s = *format;
    if (s == "json") {
      f = OutputFormat::Json;
    } else if (s == "csv") {
      f = OutputFormat::Csv;
    } else {
      return StoreError::output("unsupported format over FFI: " + bounded_name(s));
    }
  }
  if (f == OutputFormat::Arrow || f == OutputFormat::Parquet)
    return StoreError::output("use CLI/native API for parquet");
  return f;
}

}  // namespace ostrel::store
