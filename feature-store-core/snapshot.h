#pragma once
// A store as bytes, and a store rebuilt from them: what a process saves so that it can restart
// without fetching and pushing its whole history again.
//
// Layout (every number little-endian, fixed width):
//
//   offset  size  field
//        0     8  magic "OFSSNAP\n"
//        8     4  format version (u32, kSnapshotFormat)
//       12    16  package version that wrote it, ASCII, NUL-padded
//       28     8  content length in bytes (u64)
//       36     4  CRC-32 (IEEE 802.3, as zlib computes it) of bytes [0, 36) and of the content
//       40     -  content
//
// Content: the feature spec as JSON text (u64 length, bytes); the store's settings (the ts
// format of the columnar door: u64 length, bytes; the retention in steps per symbol, u64, 0 for
// none); the symbol count (u64); per symbol in byte order: its name (u64 length, bytes), which
// feed lists exist (u8, bit 0 reference, 1 derivs, 2 books, 3 trades, 4 sections), its step
// count (u64), that many steps, whether the last of them is a forming bar (u8, 0 or 1) and the
// number of steps the retention has dropped from its front (u64). A step is a u8 of
// the feeds it carries (same bits), the candle (i64 ts, f64 open, high, low, close, volume), then
// each carried feed's entry in that bit order: reference f64; derivatives tick 11 x f64 and i64
// timestamp; order book u64 bid count, (f64 price, f64 size) each, the same for the asks;
// trade list u64 count, (f64 price, f64 size, u8 side 0 buy 1 sell, i64 timestamp) each;
// cross-section u64 member count, (f64 change, f64 volume, u8 flags: bit 0 new_high, 1 new_low,
// 2 above_ma, 3 bullish) each, then i64 timestamp.
//
// Format 2 (a snapshot with the evaluators' state) appends one more field to the content: the
// state of the store's live build (u64 length, bytes; see save_live in build.h): per symbol the
// evaluators' state, the steps they have fed and the rows they gave. A store restored from it
// continues without replaying its history, as exactly as the saved store would have, even where
// the retention had dropped steps. Format 1 is still read.
//
// The package version is recorded for people, not checked: the format version alone decides
// what a build reads. The steps are the pushes that rebuild the universe, so a restored store holds
// the same series and its first build replays them; every later push and build gives what the
// original gives.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feature-store-core/store.h"
#include "ostrel-core/result.h"

namespace ostrel::store {

inline constexpr std::uint32_t kSnapshotFormat = 1;
inline constexpr std::uint32_t kSnapshotFormatWithState = 2;
inline constexpr std::size_t kSnapshotHeader = 40;

// Why a snapshot could not be made, read, written or loaded. A file operation that failed sets
// `os_error` (an errno value) and `path`; a refused snapshot leaves both empty.
struct SnapshotError {
  std::string message;
  int os_error = 0;
  std::string path;
};

// CRC-32 (reflected polynomial 0xEDB88320) of data, continuing from `crc` (0 to start).
std::uint32_t crc32(std::span<const unsigned char> data, std::uint32_t crc = 0);

// The feature spec as JSON text that reads back as the same spec (names, parameters to the bit,
// labels, window, output, scaling, warm-up).
std::string spec_text(const FeatureSpec& spec);

// The evaluators' state for a snapshot that restores without a replay. A live build of the
// store's universe runs first, so the state covers every committed step (it feeds only the steps
// pushed since the last build); its error, or a member that cannot write its state, is returned.
[[nodiscard]] Result<std::vector<std::uint8_t>, StoreError> live_state(FeatureStore& store);

// The size of store's snapshot, and the snapshot written into `out` of exactly that size; with
// `live` (from live_state) a format 2 snapshot that carries it.
std::size_t snapshot_size(const FeatureStore& store, std::span<const std::uint8_t> live = {});
void write_snapshot(const FeatureStore& store, std::span<unsigned char> out,
                    std::span<const std::uint8_t> live = {});
std::string snapshot(const FeatureStore& store, std::span<const std::uint8_t> live = {});

// A store rebuilt from a snapshot. Every check runs before anything is kept: a snapshot of
// another format version, truncated, with trailing bytes, whose checksum does not match, or
// whose content is inconsistent is refused with a message saying which.
[[nodiscard]] Result<FeatureStore, SnapshotError> restore(std::span<const unsigned char> data);

// Writes the snapshot to a temporary file in the same folder, flushes it to disk and renames it
// over `path`, so `path` holds either its previous content or the whole new snapshot. Refuses a
// `path` that exists and is not a regular file.
[[nodiscard]] Status<SnapshotError> save(const FeatureStore& store, const std::string& path,
                                         std::span<const std::uint8_t> live = {});
// Reads a regular file and restores it.
[[nodiscard]] Result<FeatureStore, SnapshotError> load(const std::string& path);

}  // namespace ostrel::store
