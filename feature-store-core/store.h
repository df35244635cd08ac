#pragma once
// The feature store: the current specification plus the streaming universe, driven by one JSON
// command text at a time. Every failing command leaves both exactly as they were.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "feature-store-core/spec.h"
#include "feature-store-core/store_error.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

class JsonValue;
class Universe;
class LiveCache;

// The universe's definition belongs to the data commands; the store only owns one.
struct UniverseDeleter {
  void operator()(Universe* u) const;
};
using UniversePtr = std::unique_ptr<Universe, UniverseDeleter>;
struct LiveCacheDeleter {
  void operator()(LiveCache* c) const;
};
using LiveCachePtr = std::unique_ptr<LiveCache, LiveCacheDeleter>;

inline constexpr std::string_view kVersion = OSTREL_VERSION;

class FeatureStore {
 public:
  // Parses, validates and trial-builds the feature spec text; the universe starts empty.
  static Result<FeatureStore, StoreError> create(std::string_view spec_json);

  // The one entry point: a response text, or the error whose display the caller shows.
  Result<std::string, StoreError> handle_command(std::string_view text);

  const FeatureSpec& spec() const { return spec_; }
  Universe& universe() { return *universe_; }
  const Universe& universe() const { return *universe_; }
  // What builds of the streaming universe keep between commands (see build.h).
  LiveCache& live() { return *live_; }

 private:
  FeatureStore(FeatureSpec spec, UniversePtr universe, LiveCachePtr live)
      : spec_(std::move(spec)), universe_(std::move(universe)), live_(std::move(live)) {}
  FeatureSpec spec_;
  UniversePtr universe_;
  LiveCachePtr live_;
};

// Argument helpers shared by the commands.
// A string member, viewed in the command's document (no copy: a refused command must not hold its
// long strings twice); otherwise BadSpec `missing string field "{name}"`.
Result<std::string_view, StoreError> string_arg(const JsonValue& cmd, std::string_view name);
// A present member (null included); otherwise BadSpec `missing field "{name}"`.
Result<JsonValue, StoreError> required_arg(const JsonValue& cmd, std::string_view name);
// The rendering format of build and build_batch: a string `format` member picks json or csv (any
// other string is refused); otherwise the feature spec's. arrow and parquet cannot be rendered
// over this interface.
Result<OutputFormat, StoreError> select_format(const FeatureSpec& spec, const JsonValue& cmd);
// The same from the `format` member's text, when it is a string.
Result<OutputFormat, StoreError> select_format(const FeatureSpec& spec,
                                               std::optional<std::string_view> format);

}  // namespace ostrel::store
