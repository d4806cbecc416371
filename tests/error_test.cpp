/*
 * Tests Error, Errorf and Result: Errorf fills placeholders left to right, only %w keeps its
 * argument as the cause, Is finds a shared error value anywhere along that cause chain, and Result
 * holds either a value or an Error.
 */
#include "error.h"

#include <gtest/gtest.h>

namespace quessel {
namespace {

TEST(Errorf, FillsPlaceholdersInOrder) {
  Error inner("unexpected EOF");
  Error e = Errorf("invalid field descriptor %d: %w", 2, inner);
  EXPECT_EQ("invalid field descriptor 2: unexpected EOF", e.Text());
  EXPECT_EQ(
      "field NAME exceeds record boundary",
      Errorf("field %s exceeds record boundary", std::string("NAME")).Text());
  // INT64_MIN prints in full, an unsigned 4294967295 is not read as -1, and "%%" gives one '%'.
  EXPECT_EQ("-9223372036854775808 4294967295 100%",
            Errorf("%d %d 100%%", INT64_MIN, 4294967295u).Text());
}

TEST(Errorf, WrapKeepsCauseChain) {
  Error e = Errorf("read record %d: %w", 3,
                   Errorf("invalid DBF header: %w", ErrEOF()));
  EXPECT_EQ("read record 3: invalid DBF header: EOF", e.Text());
  // The outer error wraps the header error, which wraps ErrEOF, so Is looks two causes deep.
  EXPECT_TRUE(e.Is(ErrEOF()));
  EXPECT_FALSE(e.Is(ErrUnexpectedEOF()));
  EXPECT_EQ("invalid DBF header: EOF", e.Cause().Text());
  // A different error with the same text is not the shared value.
  EXPECT_FALSE(Error("EOF").Is(ErrEOF()));
  // %s and %d never wrap.
  EXPECT_FALSE(Errorf("%s", ErrEOF()).Cause());
}

TEST(Errorf, MissingArgumentsLeavePlaceholders) {
  // With no arguments, each placeholder stays as written, a lone trailing '%' included.
  EXPECT_EQ("a %d b %", Errorf("a %d b %").Text());
  EXPECT_FALSE(Error());
  EXPECT_EQ("", Error().Text());
}

TEST(Result, CarriesValueOrError) {
  Result<int> good(5);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(5, good.value());
  Result<int> bad(Error("boom"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ("boom", bad.error().Text());
}

}  // namespace
}  // namespace quessel
