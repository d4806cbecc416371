/*
 * Tests the conversion of raw xBase field bytes to text, using ParseDBFValue (by type letter),
 * FieldValueText (by FieldRule) and parseJulianDateTime (day number plus milliseconds).
 * Table-driven cases name the input bytes and the exact text expected. White-space tests check
 * that trimming at both ends decodes UTF-8 forward, so a byte's meaning depends on the bytes
 * before it. Overloads that take a caller's scratch buffer must return views into the raw bytes or
 * that buffer, with no heap allocation. The views stay valid only until the next call writes into
 * the same scratch.
 */
#include "field_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/dbf_builder.h"

namespace quessel {
namespace {

using test::DateTimeBytes;
using test::HexBytes;
using test::Int32LE;
using test::Int64LE;

// One ParseDBFValue case: the type byte, the raw field bytes, the expected text, and a note that
// is shown when the case fails.
struct ValueCase {
  char type;
  std::string raw;
  std::string want;
  const char* note;
};

// Runs each case with decimals 0. The type char is cast to uint8_t so that letters and type byte 0
// reach the parser unchanged.
void checkValues(const std::vector<ValueCase>& cases) {
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(std::string("type ") + c.type + ": " + c.note);
    EXPECT_EQ(ParseDBFValue(static_cast<uint8_t>(c.type), c.raw, 0), c.want);
  }
}

// Every character with the White_Space property, as UTF-8.
const std::vector<std::string> kWhiteSpace = {
    "\t",           "\n",           "\v",
    "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// Byte sequences next to those that are not white space.
const std::vector<std::string> kNotWhiteSpace = {
    std::string(1, '\0'),
    "\x08",
    "\x0E",
    "\x1F",
    "\x85",
    "\xA0",
    "\xC2",
    "\xC2\x84",
    "\xC2\xA1",
    "\xC3\xA0",
    "\xE1\x9A\x81",
    "\xE2\x80\x8B",  // U+200B zero width space
    "\xE2\x80\xA7",
    "\xE2\x80\xB0",
    "\xE2\x81\x9E",
    "\xE3\x80\x81",
    "\xE2\x80",
    "\xE3\x80",
    "\xC0\xA0",       // overlong blank
    "\xE0\x80\xA0"};  // overlong blank

TEST(ParseDBFValue, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  for (const std::string& ws : kWhiteSpace) {
    SCOPED_TRACE(testing::PrintToString(ws));
    // With ws = " " the input is "  a b  " and the result is "a b". Runs of white space inside the
    // text stay, while repeated runs at either end are all removed.
    EXPECT_EQ(ParseDBFValue('C', ws + ws + "a" + ws + "b" + ws + ws, 0),
              "a" + ws + "b");
    // A field that holds a single white-space character trims to empty.
    EXPECT_EQ(ParseDBFValue('C', ws, 0), "");
  }
}

// Each byte sequence sits between spaces. The outer spaces go, but trimming must stop at the
// sequence. For example, in "\xE2\x80 " the truncated lead bytes must not take the following space
// as part of a character.
TEST(ParseDBFValue, KeepsBytesThatAreNotWhiteSpace) {
  for (const std::string& other : kNotWhiteSpace) {
    SCOPED_TRACE(testing::PrintToString(other));
    std::string kept = other + " x " + other;
    EXPECT_EQ(ParseDBFValue('C', " " + kept + " ", 0), kept);
  }
}

// Trailing white space is found by decoding from the start. In "ab\xE2\xC2\xA0" the E2 is an
// invalid lead, so C2 A0 still counts as white space and is cut. In "a\xE3\x80\x80\x80" the stray
// last byte is not white space, so nothing is cut.
TEST(ParseDBFValue, TrimDecodesUTF8FromTheLeft) {
  checkValues({
      {'C', "  ab  ", "ab", "blanks at both ends"},
      {'C', "\t\r\n a\tb \v\f", "a\tb", "control white space"},
      {'C', std::string("ab\0\0", 4), std::string("ab\0\0", 4),
       "NUL padding stays"},
      {'C', "ab\xA0", "ab\xA0", "lone 0xA0 stays"},
      {'C', "ab\xC2\xA0", "ab", "C2 A0 goes even in a single-byte code page"},
      {'C', "ab\xE3\x80\x80", "ab", "ideographic space"},
      {'C', "ab\xE2\xC2\xA0", "ab\xE2", "invalid lead byte before C2 A0"},
      {'C', "ab\xE2\x80\xE2\x80\x80", "ab\xE2\x80",
       "truncated sequence before U+2000"},
      {'C', "a\xE3\x80\x80\x80", "a\xE3\x80\x80\x80",
       "stray continuation byte after U+3000 ends the run"},
      {'C', "\x80\x80 a", "\x80\x80 a", "stray continuation bytes lead"},
      {'C', "\xA0\xA0", "\xA0\xA0", "lone 0xA0 bytes only"},
      {'C', " \xC2\xA0\xE2\x80\xAF\t", "", "all white space"},
      {'C', "", "", "empty field"},
  });
}

// Long blank padding is skipped in blocks; what stops a block must still
// stop the trim at the right byte.
TEST(ParseDBFValue, TrimsLongPadding) {
  // These cases put the byte that stops trimming before, between or exactly at runs of 8 and 16
  // blanks.
  const std::string pad16(16, ' ');
  checkValues({
      {'C', std::string(40, ' '), "", "blanks only"},
      {'C', "x" + std::string(15, ' '), "x", "one byte before the blocks"},
      {'C', "abc" + std::string(8, ' '), "abc", "one block exactly"},
      {'C', "abcdefghij" + pad16, "abcdefghij", "two blocks exactly"},
      {'C', "abcdefg" + pad16, "abcdefg", "text shorter than a block"},
      {'C', "ab" + std::string(9, ' ') + "\t" + pad16, "ab", "tab between"},
      {'C', "ab\xC2\xA0" + pad16 + "\xE2\x80\x80 ", "ab", "UTF-8 between"},
      {'C', "ab\xA0" + std::string(9, ' '), "ab\xA0", "lone A0 before"},
      {'C', "ab" + std::string(1, '\0') + pad16, std::string("ab\0", 3),
       "NUL before"},
      {'C', "a       b" + pad16, "a       b", "inner run of blanks"},
      {'C', pad16 + "a" + pad16, "a", "both ends"},
  });
}

// D: eight bytes left after trimming get dashes after the 4th and 6th bytes, with no digit check;
// other lengths stay as they are. L: T, t, Y and "Yes" give true, F, f, N and "no" give false,
// anything else stays trimmed. I: four or more bytes decode the first four as a signed
// little-endian integer, so four blanks (0x20202020) give 538976288. T: eight or more bytes decode
// a day number and milliseconds. Lower-case letters get only the trim.
TEST(ParseDBFValue, RulesByTypeLetter) {
  checkValues({
      {'D', "20240115", "2024-01-15", "date"},
      {'D', " 20240115 ", "2024-01-15", "date after trimming"},
      {'D', "        ", "", "blank date"},
      {'D', " 2024011", "2024011", "7 bytes after trimming"},
      {'D', "ABCDEFGH", "ABCD-EF-GH", "no digit test"},
      {'D', "2024-01-15", "2024-01-15", "10-byte date stays"},
      {'L', " ", "", "blank logical"},
      {'L', "T", "true", "T"},
      {'L', "t", "true", "t"},
      {'L', "Y", "true", "Y"},
      {'L', "Yes", "true", "Yes"},
      {'L', "F", "false", "F"},
      {'L', "f", "false", "f"},
      {'L', "N", "false", "N"},
      {'L', "no", "false", "no"},
      {'L', "?", "?", "unknown"},
      {'L', " X ", "X", "other letter"},
      {'I', std::string("\x39\x30\x00\x00", 4), "12345", "positive"},
      {'I', "\xFF\xFF\xFF\xFF", "-1", "minus one"},
      {'I', std::string("\x00\x00\x00\x80", 4), "-2147483648", "minimum"},
      {'I', "\xFF\xFF\xFF\x7F", "2147483647", "maximum"},
      {'I', std::string(4, '\0'), "0", "zero"},
      {'I', "    ", "538976288", "blanks are number bytes"},
      {'I', " 7", "7", "2 bytes: trimmed text"},
      {'I', Int32LE(-42) + "zz", "-42", "6 bytes: first four"},
      {'T', std::string(8, '\0'), "", "day 0"},
      {'T', DateTimeBytes(0, 5000), "", "day 0 with milliseconds"},
      {'T', DateTimeBytes(2440587, 86399999), "", "before 1970"},
      {'T', DateTimeBytes(2460325, 37800500), "2024-01-15 10:30:00",
       "date-time"},
      {'T', DateTimeBytes(2460325, 37800500) + "\xFF\xFF",
       "2024-01-15 10:30:00", "bytes after the eighth ignored"},
      {'T', "        ", "1470954-11-14 05:42:56", "blanks are number bytes"},
      {'T', " 1234567 ", "2346951-04-02 17:18:19",
       "9 bytes decode, blanks included"},
      {'T', " 123 ", "123", "fewer than 8 bytes: trimmed text"},
      {'C', "  ab  ", "ab", "C"},
      {'N', "  -12.50", "-12.50", "N, no reformatting"},
      {'F', " 1.5e3 ", "1.5e3", "F"},
      {'M', "        12", "12", "M block number"},
      {'B', " 8 ", "8", "B"},
      {'d', "20240115", "20240115", "lower-case letters have no rule"},
      {'l', "T", "T", "lower-case l"},
      {'i', "\xFF\xFF\xFF\xFF", "\xFF\xFF\xFF\xFF", "lower-case i"},
      {'t', "        ", "", "lower-case t"},
      {'Y', "  5 ", "5", "unknown letter"},
      {'\0', " x ", "x", "type byte 0"},
  });
}

TEST(ParseDBFValue, BlankFieldIsEmptyForEveryTypeButTAndI) {
  for (int type = 0; type < 256; ++type) {
    if (type == 'T' || type == 'I') continue;
    SCOPED_TRACE(type);
    EXPECT_EQ(ParseDBFValue(static_cast<uint8_t>(type), "          ", 0), "");
  }
}

// The decimals byte has no effect: N and F text is kept as written, so "-12.50" stays "-12.50"
// even with 0 or 255 decimals.
TEST(ParseDBFValue, DecimalsChangeNothing) {
  for (int decimals : {0, 2, 15, 255}) {
    SCOPED_TRACE(decimals);
    EXPECT_EQ(ParseDBFValue('N', "3", static_cast<uint8_t>(decimals)), "3");
    EXPECT_EQ(ParseDBFValue('N', "  -12.50", static_cast<uint8_t>(decimals)),
              "-12.50");
    EXPECT_EQ(ParseDBFValue('F', "1.23456", static_cast<uint8_t>(decimals)),
              "1.23456");
  }
}

TEST(ParseDBFValue, FastFormPointsIntoRawOrScratchWithoutAllocating) {
  // Owned by the caller; rewritten texts such as a dashed date are written here, and each call may
  // overwrite what the previous one left.
  char scratch[kFieldScratchSize];
  std::string raw = "  abc  ";
  std::string date = "20240115";
  std::string stamp = DateTimeBytes(4294967295u, 4294967295u);
  // The two Count() checks expect no heap allocation across these scratch-taking calls.
  test::AllocationCounter allocations;
  std::string_view trimmed = ParseDBFValue('C', raw, 0, scratch);
  std::string_view rewritten = ParseDBFValue('D', date, 0, scratch);
  EXPECT_EQ(allocations.Count(), 0u);
  // A trim needs no copy, so the view starts two bytes into raw, past the leading blanks.
  EXPECT_EQ(trimmed.data(), raw.data() + 2);
  EXPECT_EQ(trimmed, "abc");
  EXPECT_EQ(rewritten.data(), scratch);
  EXPECT_EQ(rewritten, "2024-01-15");
  // The longest texts fit the scratch size.
  EXPECT_EQ(ParseDBFValue('T', stamp, 0, scratch), "11754509-01-31 17:02:47");
  // INT32_MIN gives the longest integer text, 11 characters including the minus sign.
  EXPECT_EQ(ParseDBFValue('I', Int32LE(INT32_MIN), 0, scratch), "-2147483648");
  EXPECT_EQ(allocations.Count(), 0u);
}

// Day 2440588 is 1970-01-01, and any earlier day gives empty text. Milliseconds past a day roll
// into the next days: 4294967295 ms is 49 days and 61367 s, so the result is 1970-02-19 17:02:47.
// Fractions of a second are dropped, as 999 ms shows. Years past 9999 print with more digits.
TEST(ParseJulianDateTime, WorkedExamples) {
  struct {
    uint32_t julian, millis;
    const char* want;
  } cases[] = {
      {2440588, 0, "1970-01-01 00:00:00"},
      {2440588, 999, "1970-01-01 00:00:00"},
      {2440588, 86399999, "1970-01-01 23:59:59"},
      {2451545, 43200000, "2000-01-01 12:00:00"},
      {2451545, 86400000, "2000-01-02 00:00:00"},
      {2460325, 37800500, "2024-01-15 10:30:00"},
      {2440588, 4294967295u, "1970-02-19 17:02:47"},
      {5373484, 0, "9999-12-31 00:00:00"},
      {5373485, 0, "10000-01-01 00:00:00"},
      {4294967295u, 4294967295u, "11754509-01-31 17:02:47"},
      {2440587, 0, ""},
      {2440587, 4294967295u, ""},
      {0, 0, ""},
      {2451604, 0, "2000-02-29 00:00:00"},  // 400-year leap day
      {2488129, 0, "2100-03-01 00:00:00"},  // 2100 is no leap year
  };
  // Each case is labeled with its two inputs, so a failure names them.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.julian) + " " + std::to_string(c.millis));
    EXPECT_EQ(parseJulianDateTime(c.julian, c.millis), c.want);
  }
}

// Walks day by day with a plain calendar counter and compares every date,
// so an error of the era arithmetic anywhere in these centuries shows.
TEST(ParseJulianDateTime, AgreesWithDayByDayCalendar) {
  // The counter starts at 1970-01-01, paired with day 2440588.
  int year = 1970, month = 1, day = 1;
  auto daysIn = [](int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year and 2100 is not. The compared range covers both cases.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
  };
  char want[64];
  // The loop runs until the year reaches 2800, about 830 years of days, covering several 400-year
  // cycles.
  for (uint32_t julian = 2440588; year < 2800; ++julian) {
    std::snprintf(want, sizeof want, "%04d-%02d-%02d 00:00:00", year, month,
                  day);
    // ASSERT stops at the first wrong date, so one error does not flood the output with the dates
    // that follow.
    ASSERT_EQ(parseJulianDateTime(julian, 0), want) << "julian " << julian;
    // Advances the counter by one day, carrying into month and year.
    if (++day > daysIn(year, month)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
}

// Gives the eight bytes of a double, as Int64LE writes its bit pattern. memcpy copies the bits
// without a numeric conversion.
std::string DoubleLE(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return Int64LE(bits);
}

// The binary fields of dBase 7 and Visual FoxPro, with values worked out
// from the formats: doubles as the shortest text that reads back the same,
// currency with four decimals, dBase 7's flipped integers and
// order-preserving doubles, timestamps as the "T" text.
TEST(FieldValueText, BinaryRules) {
  // One FieldValueText case: a label, the rule chosen, the type byte passed along, the raw bytes
  // and the expected text.
  struct Case {
    const char* what;
    FieldRule rule;
    char type;
    std::string raw;
    std::string text;
  };
  // Worked values: currency divides by 10^4, so 123400 gives 12.3400. Block number 0 is empty and
  // -1 reads unsigned as 4294967295. Flipped integers are big-endian with the sign bit inverted,
  // so 80000001 gives 1 and all zeros give empty. Ordered doubles set the top bit on positive
  // values: bff0… with that bit cleared is 1.0.
  const Case cases[] = {
      {"double 0.1", FieldRule::doubleLE, 'B', DoubleLE(0.1), "0.1"},
      {"double -0.0", FieldRule::doubleLE, 'B', DoubleLE(-0.0), "-0"},
      {"double 1e300", FieldRule::doubleLE, 'B', DoubleLE(1e300), "1e+300"},
      {"double 2.3", FieldRule::doubleLE, 'B', DoubleLE(2.3), "2.3"},
      {"double whole", FieldRule::doubleLE, 'B', DoubleLE(193786), "193786"},
      {"double smallest", FieldRule::doubleLE, 'B', DoubleLE(5e-324), "5e-324"},
      {"double too short", FieldRule::doubleLE, 'B', " 12 ", "12"},
      {"currency", FieldRule::currencyLE, 'Y', Int64LE(123400), "12.3400"},
      {"currency negative", FieldRule::currencyLE, 'Y',
       Int64LE(static_cast<uint64_t>(-5000)), "-0.5000"},
      {"currency zero", FieldRule::currencyLE, 'Y', Int64LE(0), "0.0000"},
      {"currency smallest", FieldRule::currencyLE, 'Y',
       Int64LE(uint64_t{1} << 63), "-922337203685477.5808"},
      {"currency largest", FieldRule::currencyLE, 'Y',
       Int64LE((uint64_t{1} << 63) - 1), "922337203685477.5807"},
      {"block number", FieldRule::blockNumberLE, 'M', Int32LE(5046), "5046"},
      {"block number 0", FieldRule::blockNumberLE, 'G', Int32LE(0), ""},
      {"block number top", FieldRule::blockNumberLE, 'W', Int32LE(-1),
       "4294967295"},
      {"varchar trims", FieldRule::varchar, 'V', " qwe  ", "qwe"},
      {"varbinary", FieldRule::varbinary, 'Q', HexBytes("abcdef00"),
       "ABCDEF00"},
      {"varbinary empty", FieldRule::varbinary, 'Q', "", ""},
      {"dBase 7 int 0", FieldRule::int32Flipped, 'I', HexBytes("80000000"),
       "0"},
      {"dBase 7 int 1", FieldRule::int32Flipped, 'I', HexBytes("80000001"),
       "1"},
      {"dBase 7 int -1", FieldRule::int32Flipped, 'I', HexBytes("7fffffff"),
       "-1"},
      {"dBase 7 int max", FieldRule::int32Flipped, '+', HexBytes("ffffffff"),
       "2147483647"},
      {"dBase 7 int min", FieldRule::int32Flipped, 'I', HexBytes("00000001"),
       "-2147483647"},
      {"dBase 7 int empty", FieldRule::int32Flipped, 'I', HexBytes("00000000"),
       ""},
      {"dBase 7 double 1", FieldRule::doubleOrdered, 'O',
       HexBytes("bff0000000000000"), "1"},
      {"dBase 7 double 0.1", FieldRule::doubleOrdered, 'O',
       HexBytes("bfb999999999999a"), "0.1"},
      {"dBase 7 double 0", FieldRule::doubleOrdered, 'O',
       HexBytes("8000000000000000"), "0"},
      {"dBase 7 double -0", FieldRule::doubleOrdered, 'O',
       HexBytes("7fffffffffffffff"), "-0"},
      // -2.5 is c004000000000000, every bit inverted.
      {"dBase 7 double -2.5", FieldRule::doubleOrdered, 'O',
       HexBytes("3ffbffffffffffff"), "-2.5"},
      {"dBase 7 double empty", FieldRule::doubleOrdered, 'O',
       std::string(8, '\0'), ""},
      {"timestamp 1970", FieldRule::timestampBE, '@',
       HexBytes("42cc418ba99a0000"), "1970-01-01 00:00:00"},
      {"timestamp 2020", FieldRule::timestampBE, '@',
       HexBytes("42ccf9bdcaa9d000"), "2020-02-20 20:20:20"},
      {"timestamp 2000", FieldRule::timestampBE, '@',
       HexBytes("42ccafc111700000"), "2000-01-01 00:00:00"},
      {"timestamp before 1970", FieldRule::timestampBE, '@',
       HexBytes("42c9d1045f8e6400"), ""},
      {"timestamp empty", FieldRule::timestampBE, '@', std::string(8, '\0'),
       ""},
      {"letter rules", FieldRule::letter, 'D', "20240115", "2024-01-15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own scratch, and the result is compared before the buffer goes out of
    // scope.
    char scratch[kFieldScratchSize];
    EXPECT_EQ(c.text, FieldValueText(c.rule, static_cast<uint8_t>(c.type),
                                     c.raw, 0, scratch));
  }
  // The longest hexadecimal text fills the scratch.
  char scratch[kFieldScratchSize];
  // varbinary writes two upper-case hex digits per byte, so 255 bytes become 510 characters.
  std::string full(255, '\xFF');
  EXPECT_EQ(std::string(510, 'F'),
            FieldValueText(FieldRule::varbinary, 'Q', full, 0, scratch));
}

}  // namespace
}  // namespace quessel
