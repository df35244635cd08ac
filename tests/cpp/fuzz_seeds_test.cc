// The fuzz target's seed inputs, replayed on every test run: each must leave the target without
// a crash or abort (the target aborts when a failed command changed the store), and under the
// sanitizer build without memory errors or undefined behaviour.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzSeeds, EverySeedRunsCleanly) {
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(OSTREL_FUZZ_SEEDS))
    if (entry.is_regular_file()) seeds.push_back(entry.path());
  ASSERT_GE(seeds.size(), 10u) << "seed directory " << OSTREL_FUZZ_SEEDS;
  for (const auto& path : seeds) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(path.filename().string());
    // Both entry points: the first byte chooses between a command and a specification.
    for (std::uint8_t entry : {std::uint8_t{0}, std::uint8_t{1}}) {
      std::string input = bytes;
      if (!input.empty()) input[0] = static_cast<char>((input[0] & ~1) | entry);
      EXPECT_EQ(
          LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()),
          0);
    }
  }
}

}  // namespace
