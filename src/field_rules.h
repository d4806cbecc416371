// The byte rules of field texts and CSV fields, each written once: the
// field text (field_value.cpp), the CSV writer (csv.cpp) and the record
// writer that must match them byte for byte (record_csv.cpp) all use these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "field_value.h"
#include "word_scan.h"

namespace quessel {

// --- White space: Unicode White_Space, read as well-formed UTF-8 only ---

/// True for the white-space bytes below 0x80: tab, line feed, vertical tab,
/// form feed, carriage return and blank.
constexpr bool IsASCIISpace(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

/// The length of the white-space character that starts at `p` (`n` bytes
/// available, at least 1), or 0 when `p` starts anything else. Only
/// well-formed sequences count: a lone 0xA0 or 0x85 byte, as single-byte
/// code pages use them, is not white space, nor is a cut-off sequence.
inline size_t SpaceAtStart(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return IsASCIISpace(c) ? 1 : 0;
  if (c == 0xC2) {  // U+0085, U+00A0
    return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  }
  if (n < 3) return 0;
  switch (c) {
    case 0xE1:  // U+1680
      return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (p[1] == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        unsigned char d = p[2];
        bool space =
            (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF;
        return space ? 3 : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
    case 0xE3:
      return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;  // U+3000
    default:
      return 0;
  }
}

/// The length of the white-space character that ends at `end` (`n` bytes
/// available before it, at least 1), or 0. Matching from the right is sound
/// because every white-space sequence begins with a lead byte (0xC2,
/// 0xE1..0xE3), never with a continuation byte, so a left-to-right decoder
/// always starts a character there, however the bytes before it decode.
inline size_t SpaceAtEnd(const unsigned char* end, size_t n) {
  unsigned char c = end[-1];
  if (c < 0x80) return IsASCIISpace(c) ? 1 : 0;
  if (n >= 2 && end[-2] == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
  if (n >= 3 && SpaceAtStart(end - 3, 3) == 3) return 3;
  return 0;
}

/// True when a byte at either end of a text may belong to white space: the
/// white-space bytes below 0x80 and every byte from 0x80 up (a UTF-8
/// character may start or end there). Blanks aside, a text whose end bytes
/// are none of these has no white space to trim.
constexpr bool MayBeSpace(unsigned char c) {
  return c >= 0x80 || IsASCIISpace(c);
}

// --- CSV quoting (the rest of the rule is CSVQuoting's) ---

/// True for the one text that is quoted for what it is, "\.", which some
/// readers take as the end of their data.
constexpr bool IsBackslashPeriod(const unsigned char* p, size_t n) {
  return n == 2 && p[0] == '\\' && p[1] == '.';
}

// --- Type rewrites ---

/// The text of a logical value by its first byte: "true" for T, t, Y and y,
/// "false" for F, f, N and n; an empty view with a null data pointer for
/// every other byte, whose text is the value itself.
constexpr std::string_view LogicalText(unsigned char first) {
  switch (first) {
    case 'T':
    case 't':
    case 'Y':
    case 'y':
      return "true";
    case 'F':
    case 'f':
    case 'N':
    case 'n':
      return "false";
    default:
      return std::string_view();
  }
}

/// Stored bytes of a date (YYYYMMDD) and the length of its text.
inline constexpr size_t kDateBytes = 8;
inline constexpr size_t kDateTextSize = 10;

/// Writes the text of the 8 stored date bytes at `date`, YYYY-MM-DD, to
/// `out` and returns its end. The bytes are not checked to be digits.
inline char* PutDateText(char* out, const char* date) {
  std::memcpy(out, date, 4);
  out[4] = '-';
  std::memcpy(out + 5, date + 4, 2);
  out[7] = '-';
  std::memcpy(out + 8, date + 6, 2);
  return out + kDateTextSize;
}

// --- The decimal comma ---

/// True for the fields whose text is a number written with a decimal
/// point: "N" and "F" by their letter, and the binary numbers decoded by
/// their rule (doubles and currency).
constexpr bool HoldsNumber(FieldRule rule, uint8_t fieldType) {
  switch (rule) {
    case FieldRule::letter:
      return fieldType == 'N' || fieldType == 'F';
    case FieldRule::doubleLE:
    case FieldRule::currencyLE:
    case FieldRule::doubleOrdered:
      return true;
    default:
      return false;
  }
}

/// Where the decimal point of the number `p` (`n` bytes) stands, or `n`
/// when the text is no number or a number without a point. A number is an
/// optional sign, digits with one point among, before or after them (at
/// least one digit), and an optional exponent: "E" or "e", an optional
/// sign and digits. Anything else (blanks, "1.2.3", the stars of an
/// overflowed field) is text.
constexpr size_t DecimalPointAt(const unsigned char* p, size_t n) {
  size_t i = 0;
  if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
  size_t point = n;
  size_t digits = 0;
  for (; i < n; ++i) {
    if (p[i] >= '0' && p[i] <= '9') {
      ++digits;
    } else if (p[i] == '.' && point == n) {
      point = i;
    } else {
      break;
    }
  }
  if (digits == 0) return n;
  if (i < n && (p[i] == 'E' || p[i] == 'e')) {
    ++i;
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    size_t start = i;
    while (i < n && p[i] >= '0' && p[i] <= '9') ++i;
    if (i == start) return n;
  }
  return i == n ? point : n;
}

/// True when the text `p` of at most 16 bytes (`n`) holds nothing but
/// digits, points and a sign in front, tested sixteen bytes at once: it
/// reads the 16 bytes at `p` whatever `n`. `point` is then what
/// DecimalPointAt gives. Such a text never calls for quotes.
inline bool DigitsAndPoints16(const unsigned char* p, size_t n, size_t& point) {
  Bytes16 bytes = Load16(p);
  Mask16 text = FirstLanes(n);
  Mask16 digits = (bytes >= '0') & (bytes <= '9') & text;
  Mask16 points = (bytes == '.') & text;
  Mask16 sign = ((bytes == '+') | (bytes == '-')) & FirstLanes(1);
  if (AnyLane(text & ~(digits | points | sign))) return false;
  point = OneLane(points) && AnyLane(digits) ? FirstSetLane(points) : n;
  return true;
}

/// `text` with its decimal point written as a comma when it is a number
/// (DecimalPointAt), put in `scratch` (room for text.size() bytes);
/// `text` itself otherwise.
inline std::string_view WithDecimalComma(std::string_view text, char* scratch) {
  size_t point = DecimalPointAt(
      reinterpret_cast<const unsigned char*>(text.data()), text.size());
  if (point == text.size()) return text;
  std::memcpy(scratch, text.data(), text.size());
  scratch[point] = ',';
  return std::string_view(scratch, text.size());
}

}  // namespace quessel
