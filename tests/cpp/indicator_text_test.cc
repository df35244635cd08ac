// The user-facing text of every accepted name: present, one line, one meaning per parameter.

#include "ostrel-core/indicator_text.h"

#include <gtest/gtest.h>

#include <string>

#include "ostrel-core/registry_table.h"

namespace ostrel {
namespace {

// Counts the meanings in a parameter text: the literal "none" gives 0, any other text gives one
// plus the number of "; " separators, so "period; multiplier" gives 2. Each search resumes two
// characters past the last separator found.
std::size_t meaning_count(std::string_view params) {
  if (params == "none") return 0;
  std::size_t n = 1;
  for (std::size_t at = params.find("; "); at != std::string_view::npos;
       at = params.find("; ", at + 2))
    ++n;
  return n;
}

// Walks the texts in step with kNameTable by index, so both must list the names in the same order.
// The final check asks that a lookup by name return the very entry in the list, not an equal copy.
TEST(IndicatorText, CoversEveryNameWithOneMeaningPerParameter) {
  const auto texts = indicator_texts();
  ASSERT_EQ(texts.size(), kNameTable.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const NameInfo& row = kNameTable[i];
    const IndicatorText& t = texts[i];
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(t.name, row.name);
    EXPECT_EQ(meaning_count(t.params), row.signature.size()) << t.params;
    EXPECT_FALSE(t.description.empty());
    EXPECT_EQ(t.description.find('\n'), std::string_view::npos);
    EXPECT_EQ(t.description.find('|'), std::string_view::npos);  // a markdown table cell
    EXPECT_EQ(t.description.back(), '.');
    if (!row.alias_of.empty()) {
      EXPECT_EQ(t.description, "Alias of " + std::string(row.alias_of) + ".");
    }
    EXPECT_EQ(indicator_text(row.name), &t);
  }
  // Names outside the table, such as lowercase "sma" and the empty string, give nullptr rather
  // than an entry.
  EXPECT_EQ(indicator_text("sma"), nullptr);
  EXPECT_EQ(indicator_text(""), nullptr);
}

TEST(IndicatorText, NamesFamiliesAndInputKinds) {
  EXPECT_EQ(family_name(Family::moving_averages), "moving_averages");
  EXPECT_EQ(family_name(Family::trailing_stops), "trailing_stops");
  EXPECT_EQ(input_kind_name(InputKind::Close), "close");
  EXPECT_EQ(input_kind_name(InputKind::TradesWithBook), "trades_with_book");
  EXPECT_EQ(input_kind_name(InputKind::CrossSection), "cross_section");
}

}  // namespace
}  // namespace ostrel
