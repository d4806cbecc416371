#include "field_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quessel {
namespace {

TEST(MatchesFieldPattern, NamesAndWildcards) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool matches;
  };
  const Case cases[] = {
      // Exact names, in any ASCII letter case.
      {"NAME", "NAME", true},
      {"name", "NAME", true},
      {"NaMe", "nAmE", true},
      {"NAME", "NAMES", false},
      {"NAMES", "NAME", false},
      {"NAME", "", false},
      {"_", "_", true},
      {"A_1", "a_1", true},
      {"A-1", "A_1", false},
      // Letter case beyond ASCII is not folded.
      {"\xC3\xA9T\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9T\xC3\xA9", false},
      // "*": any run, none included, anywhere.
      {"*", "NAME", true},
      {"*", "", true},
      {"PHONE*", "PHONE", true},
      {"PHONE*", "phone_2", true},
      {"PHONE*", "MOBPHONE", false},
      {"*PHONE", "MOBPHONE", true},
      {"*PHONE", "PHONE2", false},
      {"*PH*NE*", "xxphonexx", true},
      {"*PH*NE*", "xxphnxx", false},
      {"A*B*C", "AXBXBXC", true},
      {"A*B*C", "AXBXBXCX", false},
      {"A**B", "AB", true},
      {"*A*A*A*", "AAXA", true},
      {"*A*A*A*", "AAX", false},
      // "?": exactly one character.
      {"?", "A", true},
      {"?", "", false},
      {"?", "AB", false},
      {"NAME?", "NAME1", true},
      {"NAME?", "NAME", false},
      {"N?ME", "name", true},
      {"??", "\xC3\xA9x", true},  // a UTF-8 letter is one character
      {"?", "\xC3\xA9", true},
      {"??", "\xE9x", true},  // a code-page byte is one too
      {"?*?", "AB", true},
      {"?*?", "A", false},
      {"*?", "", false},
      // Other characters stand for themselves.
      {"A.B", "A.B", true},
      {"A.B", "AxB", false},
      {"[A]", "A", false},
      {"[A]", "[a]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.pattern)) + " " +
                 testing::PrintToString(std::string(c.name)));
    EXPECT_EQ(c.matches, MatchesFieldPattern(c.pattern, c.name));
  }
}

// A long name against a pattern of many stars takes one pass with returns
// to the latest star, not a search over every split.
TEST(MatchesFieldPattern, ManyStarsStayFast) {
  const std::string name(4000, 'a');
  const std::string pattern = std::string(50, '*') + "b" + std::string(50, '*');
  EXPECT_FALSE(MatchesFieldPattern(pattern, name));
  EXPECT_TRUE(MatchesFieldPattern(pattern, name + "b"));
  EXPECT_TRUE(MatchesFieldPattern("*a*a*a*a*a*a*a*a*a*a*", name));
}

TEST(FieldsLeftOut, AnyPatternLeavesAFieldOut) {
  const std::vector<std::string_view> names = {"ID", "NAME", "PHONE", "PHONE2",
                                               "NOTE"};
  EXPECT_EQ(std::vector<bool>{}, FieldsLeftOut(names, {}));
  EXPECT_EQ((std::vector<bool>{false, true, true, true, false}),
            FieldsLeftOut(names, {"name", "phone*"}));
  EXPECT_EQ((std::vector<bool>{false, false, false, false, false}),
            FieldsLeftOut(names, {"NAM", "PHONE?2"}));
  EXPECT_EQ(std::vector<bool>(5, true), FieldsLeftOut(names, {"*"}));
  EXPECT_EQ(std::vector<bool>{}, FieldsLeftOut({}, {"*"}));
}

}  // namespace
}  // namespace quessel
