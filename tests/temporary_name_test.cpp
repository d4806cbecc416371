/*
 * Checks the form of temporary file names: TemporaryName writes a 64-bit number as sixteen
 * lower-case hex digits between a fixed prefix and suffix, and IsTemporaryName accepts only that
 * exact form, rejecting other letter case, lengths, digits or suffixes.
 */
#include "temporary_name.h"

#include <gtest/gtest.h>

namespace quessel {
namespace {

TEST(TemporaryName, FixedLengthHexNames) {
  // Zero still gives sixteen digits, so the width is fixed rather than trimmed.
  EXPECT_EQ(".quessel-0000000000000000.tmp", TemporaryName(0));
  // An upper-case hex literal still comes out in lower case.
  EXPECT_EQ(".quessel-0123456789abcdef.tmp",
            TemporaryName(0x0123456789ABCDEFu));
  EXPECT_EQ(".quessel-ffffffffffffffff.tmp", TemporaryName(~uint64_t{0}));
}

TEST(IsTemporaryName, OnlyTheExactForm) {
  struct Case {
    const char* name;
    bool is;
  };
  const Case cases[] = {
      {".quessel-0123456789abcdef.tmp", true},
      {".quessel-0123456789ABCDEF.tmp", false},   // never written upper case
      {".quessel-0123456789abcde.tmp", false},    // a digit short
      {".quessel-0123456789abcdef0.tmp", false},  // a digit too many
      {".quessel-0123456789abcdeg.tmp", false},
      {".quessel-0123456789abcdef.csv", false},
      {"quessel-0123456789abcdef.tmpx", false},
      {"t.csv.tmp", false},
      {"", false},
  };
  // The trace names the failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.is, IsTemporaryName(c.name));
  }
}

}  // namespace
}  // namespace quessel
