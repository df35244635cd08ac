// Fuzz target for restoring a store from a snapshot: any bytes must give a store or a refusal,
// never a crash, an out-of-memory from a count nobody checked, a leak or undefined behaviour.
//
// Input: the first byte picks the mode, the rest is the payload.
//   even first byte: the payload is taken as a whole snapshot, header included;
//   odd first byte:  the payload is the content, sealed here with a valid header and checksum,
//                    so that mutations reach the content's reader instead of stopping at the
//                    checksum; the header says format 2 (content with the evaluators' state)
//                    where the first byte's bit 1 is set, format 1 otherwise.
// A restored store must build (or refuse the build) without a crash, and its own snapshot must
// restore to a store whose snapshot is the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "feature-store-core/snapshot.h"

int snapshot_fuzz_one(const std::uint8_t* data, std::size_t size);

namespace {

using ostrel::store::FeatureStore;

// The header the writer puts before `content`: magic, format version, package version, length
// and the CRC-32 of the header's first bytes and the content.
std::vector<unsigned char> sealed(std::span<const std::uint8_t> content, bool with_state) {
  std::vector<unsigned char> out(ostrel::store::kSnapshotHeader);
  std::memcpy(out.data(), "OFSSNAP\n", 8);
  const std::uint32_t version =
      with_state ? ostrel::store::kSnapshotFormatWithState : ostrel::store::kSnapshotFormat;
  for (int i = 0; i < 4; ++i) out[8 + static_cast<std::size_t>(i)] = (version >> (8 * i)) & 0xFF;
  std::memcpy(out.data() + 12, "fuzz", 4);
  const std::uint64_t n = content.size();
  for (int i = 0; i < 8; ++i) out[28 + static_cast<std::size_t>(i)] = (n >> (8 * i)) & 0xFF;
  const std::uint32_t crc =
      ostrel::store::crc32(content, ostrel::store::crc32(std::span(out.data(), 36)));
  for (int i = 0; i < 4; ++i) out[36 + static_cast<std::size_t>(i)] = (crc >> (8 * i)) & 0xFF;
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

}  // namespace

int snapshot_fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> payload(data + 1, size - 1);
  std::vector<unsigned char> bytes =
      (data[0] & 1) ? sealed(payload, (data[0] & 2) != 0)
                    : std::vector<unsigned char>(payload.begin(), payload.end());
  auto store = ostrel::store::restore(bytes);
  if (!store) {
    if (store.error().message.empty()) std::abort();
    return 0;
  }
  (void)store->handle_command(R"({"cmd":"build","format":"csv"})");
  const std::string again = ostrel::store::snapshot(*store);
  auto copy = ostrel::store::restore(
      std::span(reinterpret_cast<const unsigned char*>(again.data()), again.size()));
  if (!copy || ostrel::store::snapshot(*copy) != again) std::abort();
  return 0;
}

#ifdef OSTREL_SNAPSHOT_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return snapshot_fuzz_one(data, size);
}
#endif
