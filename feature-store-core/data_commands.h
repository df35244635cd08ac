#pragma once
// The commands that read or evaluate market data. Each takes the store and the parsed command
// object and returns the response text; a failure leaves the store as it was.

#include <memory>
#include <string>

#include "feature-store-core/data_scanner.h"
#include "feature-store-core/json_reader.h"
#include "feature-store-core/store.h"
#include "feature-store-core/store_error.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

class Universe;

Result<std::string, StoreError> cmd_push(FeatureStore& store, const JsonValue& cmd);
// {"cmd":"set_retention","steps":n}: the number of steps kept per symbol (see
// Universe::set_retention); 0 keeps every step.
Result<std::string, StoreError> cmd_set_retention(FeatureStore& store, const JsonValue& cmd);
// {"ok":true}, with a warning member once the retention has dropped steps: a replay then starts
// from the retained steps only.
std::string ok_with_history_note(const Universe& universe);
Result<std::string, StoreError> cmd_push_batch(FeatureStore& store, const JsonValue& cmd);
Result<std::string, StoreError> cmd_build(FeatureStore& store, const JsonValue& cmd);
Result<std::string, StoreError> cmd_labels(FeatureStore& store, const JsonValue& cmd);
// Takes the parsed command over: once its members are read the document is released, so the
// parsed text does not stay in memory beside the table and the rendered output.
Result<std::string, StoreError> cmd_build_batch(FeatureStore& store,
                                                std::unique_ptr<JsonDocument> doc);
// A build_batch or push_batch whose text the bulk scanner read (its records already decoded).
Result<std::string, StoreError> run_scanned(FeatureStore& store, ScannedCommand cmd);

}  // namespace ostrel::store
