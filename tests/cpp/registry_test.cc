// The registry checks itself: every registration states its facts through its type, and those
// facts must agree with the name's catalogue row, so a mismatch names the indicator and the field.

#include "ostrel-core/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel {
namespace {

// Spells an input kind as text so a failed EXPECT_EQ prints a name, not an enum value; each case
// maps to a distinct string.
std::string kind_name(InputKind k) {
  switch (k) {
    case InputKind::Close:
      return "Close";
    case InputKind::Candle:
      return "Candle";
    case InputKind::Pair:
      return "Pair";
    case InputKind::Derivatives:
      return "Derivatives";
    case InputKind::Book:
      return "Book";
    case InputKind::Trades:
      return "Trades";
    case InputKind::TradesWithBook:
      return "TradesWithBook";
    case InputKind::CrossSection:
      return "CrossSection";
  }
  // Reached only for a value outside the listed kinds, and all such values print as "?".
  return "?";
}

// Renders names as one bracketed, comma-separated string: {"upper","lower"} gives "[upper, lower]"
// and an empty list gives "[]". Two spans then compare by content, and a mismatch prints both
// lists.
std::string joined(std::span<const std::string_view> names) {
  std::string s;
  for (std::string_view n : names) {
    if (!s.empty()) s += ", ";
    s += n;
  }
  return "[" + s + "]";
}

TEST(RegistrySelfCheck, CatalogueIsSortedUniqueAndComplete) {
  // Lookup is a binary search over the rows: strictly increasing by bytes means sorted and unique.
  for (std::size_t i = 1; i < kNameTable.size(); ++i)
    EXPECT_LT(kNameTable[i - 1].name, kNameTable[i].name)
        << "catalogue out of order at " << kNameTable[i].name;
  // Pins the catalogue size, so adding or removing a row means updating this count.
  EXPECT_EQ(kNameTable.size(), 497u);
  std::size_t aliases = 0;
  for (const NameInfo& row : kNameTable) {
    // Each signature character must be one of the four letters in "NFIU".
    for (char k : row.signature)
      EXPECT_NE(std::string_view("NFIU").find(k), std::string_view::npos)
          << row.name << ": signature";
    // Only alias rows go on; their alias_of names the target row.
    if (row.alias_of.empty()) continue;
    ++aliases;
    const NameInfo* target = Registry::instance().info(row.alias_of);
    ASSERT_NE(target, nullptr) << row.name << ": alias of an unknown name";
    EXPECT_TRUE(target->alias_of.empty()) << row.name << ": alias of an alias";
    EXPECT_EQ(row.signature, target->signature) << row.name << ": alias signature";
    EXPECT_EQ(row.input, target->input) << row.name << ": alias input kind";
    EXPECT_EQ(joined(row.extras), joined(target->extras)) << row.name << ": alias extras names";
  }
  // Exactly two rows are aliases; the canonical lookups below check where they lead.
  EXPECT_EQ(aliases, 2u);
  EXPECT_EQ(Registry::instance().canonical("Bollinger")->name, "BollingerBands");
  EXPECT_EQ(Registry::instance().canonical("Macd")->name, "MacdIndicator");
}

TEST(RegistrySelfCheck, RegistrationsAgreeWithTheirRows) {
  const Registry& reg = Registry::instance();
  // Collects registered names, so a second registration of one name makes insert fail.
  std::set<std::string_view> seen;
  for (const FamilyEntry& e : reg.entries()) {
    EXPECT_TRUE(seen.insert(e.name).second) << e.name << ": registered twice";
    const NameInfo* row = reg.info(e.name);
    ASSERT_NE(row, nullptr) << e.name << ": not in the catalogue";
    EXPECT_TRUE(row->alias_of.empty()) << e.name << ": registered under an alias";
    EXPECT_EQ(e.signature, row->signature) << e.name << ": signature";
    EXPECT_EQ(kind_name(e.input), kind_name(row->input)) << e.name << ": input kind";
    EXPECT_EQ(joined(e.extras), joined(row->extras)) << e.name << ": extras names";
    // The example holds one value per signature character, so it can be built as it stands.
    EXPECT_EQ(e.example.count, row->signature.size()) << e.name << ": example parameter count";

    // Building the example shows the stated facts give a working evaluator, whose own input kind
    // must also match the row.
    auto ev = reg.build(e.name, e.example.values());
    ASSERT_TRUE(ev) << e.name << ": example does not construct: " << ev.error().display();
    EXPECT_EQ(kind_name((*ev)->input_kind()), kind_name(row->input)) << e.name << ": input kind";
  }
}

}  // namespace
}  // namespace ostrel
