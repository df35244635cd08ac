// The README's indicator catalogue is generated from the registry; a registration added without
// regenerating it (./scripts/bench.sh, or bench --catalogue) fails here.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "ostrel-core/catalogue_markdown.h"

namespace ostrel {
namespace {

TEST(ReadmeCatalogue, MatchesTheRegistry) {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md not found under " << OSTREL_SOURCE_DIR;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string start = "<!-- catalogue:start -->\n", end = "<!-- catalogue:end -->";
  const auto a = text.find(start), b = text.find(end);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(text.substr(a + start.size(), b - a - start.size()), catalogue_markdown())
      << "regenerate the catalogue in README.md";
}

}  // namespace
}  // namespace ostrel
