// Saved states whose two stored containers must agree in length: a window and the table a full
// window reads alongside it. Each container passes its own checks, so only the member's check
// that they agree keeps a later step from reading past the shorter one.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/cpp/test_support.h"

namespace ostrel {
namespace {

std::uint64_t word_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

struct PairCase {
  std::string name;
  std::vector<double> params;
  std::size_t steps;        // the window has just filled, so its ring has not wrapped
  std::size_t entry_bytes;  // bytes of one entry of the window
  bool second_is_ring;      // the second container is a ring (a capacity word first)
  std::uint64_t keep;       // elements of the second container left in the edited state
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

// The walker writes a ring as its capacity, its length and entries, and its head; a vector as
// its length and elements (8 bytes each here). The edit keeps the first `keep` elements of the
// second container.
class StatePairs : public ::testing::TestWithParam<PairCase> {};

TEST_P(StatePairs, LengthsThatDisagreeAreRefused) {
  const PairCase& c = GetParam();
  auto ev = testing::build(c.name, c.params);
  ASSERT_TRUE(ev);
  for (const auto& s : testing::random_walk(c.steps))
    (void)testing::step(*ev, testing::full_context(s));
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(ev->save_state(bytes));
  ASSERT_TRUE(testing::build(c.name, c.params)->load_state(bytes));

  // The layout edited below: a full window of `steps` entries, then the second length.
  ASSERT_EQ(word_at(bytes, 8), c.steps);
  const std::size_t at = 24 + c.steps * c.entry_bytes + (c.second_is_ring ? 8 : 0);
  const std::uint64_t len = word_at(bytes, at);
  ASSERT_GT(len, c.keep);
  std::vector<std::uint8_t> cut = bytes;
  std::memcpy(cut.data() + at, &c.keep, sizeof c.keep);
  const auto from = static_cast<std::ptrdiff_t>(at + 8 + c.keep * 8);
  cut.erase(cut.begin() + from,
            cut.begin() + from + static_cast<std::ptrdiff_t>((len - c.keep) * 8));
  EXPECT_FALSE(testing::build(c.name, c.params)->load_state(cut));
}

// Alma(9) and SineWeightedMa(20): a ring of closes, then the weights, one short. Rwi(14): a ring
// of candles (a timestamp and five doubles), then the ring of true ranges, emptied.
INSTANTIATE_TEST_SUITE_P(Members, StatePairs,
                         ::testing::Values(PairCase{"Alma", {9, 0.85, 6}, 9, 8, false, 8},
                                           PairCase{"SineWeightedMa", {20}, 20, 8, false, 19},
                                           PairCase{"Rwi", {14}, 14, 48, true, 0}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace ostrel
