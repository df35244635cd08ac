// The documentation's indicator catalogue is generated from the package; a registration added
// without regenerating it (scripts/catalogue.py) fails here: every registered name has its row.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "ostrel-core/catalogue_markdown.h"

namespace ostrel {
namespace {

TEST(DocsCatalogue, HasARowForEveryRegisteredName) {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/docs/indicators.md");
  ASSERT_TRUE(in) << "docs/indicators.md not found under " << OSTREL_SOURCE_DIR;
  const std::string docs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rows(catalogue_markdown());
  std::size_t names = 0;
  for (std::string line; std::getline(rows, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    const std::string cell = line.substr(0, line.find('|', 1) + 1);  // "| `Name` |"
    ++names;
    EXPECT_NE(docs.find("\n" + cell), std::string::npos)
        << cell << " is missing: regenerate docs/indicators.md with scripts/catalogue.py";
  }
  EXPECT_EQ(names, 497u);
}

}  // namespace
}  // namespace ostrel
