#pragma once
// The bulk data commands read straight into records. A build_batch or push_batch text in the
// usual spelling (plain ASCII names without escapes, records as objects or arrays of their
// members, numbers within the ordinary range) is scanned once, without a parsed tree, so that a
// document of hundreds of megabytes costs little more than its records. Anything else, and every
// error, is left to the general reader, which owns the messages: a scan that meets something it
// does not take returns nothing, and the command is read again the general way.
//
// When a scan succeeds its records are exactly those the general reader would decode from the
// same text: the same doubles bit for bit, the same series and feeds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feature-store-core/universe.h"
#include "ostrel-core/records.h"

namespace ostrel::store {

struct ScannedCommand {
  enum class Kind : std::uint8_t { BuildBatch, PushBatch };
  Kind kind = Kind::BuildBatch;
  std::optional<std::string> format;  // a string member `format`
  Universe data;                      // build_batch
  std::string symbol;                 // push_batch
  CandleChunks candles;               // push_batch
};

[[nodiscard]] std::optional<ScannedCommand> scan_data_command(std::string_view text);

// The value of a `data` member (a map from symbol to candle array or series document), for
// tools and tests that hold the documents without the command around them.
[[nodiscard]] std::optional<Universe> scan_documents(std::string_view text);

}  // namespace ostrel::store
