// The text of one field value: white-space trim and the type rewrites.

#include <cstring>

#include "dbf.h"
#include "word_scan.h"

namespace quessel {

namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// The length of the white-space character that starts at p (at most `n`
// bytes available), or 0 when p starts anything else. Only well-formed
// sequences count: a lone 0xA0 or 0x85 byte, as single-byte code pages use
// them, is not white space.
size_t leadingSpace(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  if (c == 0xC2) {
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

// The length of the white-space character that ends at end (with `n` bytes
// available before it), or 0. Matching from the right is sound because every
// listed sequence begins with a lead byte (0xC2, 0xE1..0xE3), never with a
// continuation byte, so a left-to-right decoder always starts a character
// there, however the bytes before it decode.
size_t trailingSpace(const unsigned char* end, size_t n) {
  unsigned char c = end[-1];
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  if (n >= 2 && end[-2] == 0xC2 && (c == 0x85 || c == 0xA0)) return 2;
  if (n >= 3 && leadingSpace(end - 3, 3) == 3) return 3;
  return 0;
}

// Blanks that begin (end) the eight bytes of `word`, 0 to 8. A blank is
// always a character of its own, whatever surrounds it, so runs of them
// can be dropped without decoding.
size_t blanksAtStart(uint64_t word) {
  uint64_t other = word ^ kEightBlanks;
  return other == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(other)) / 8;
}
size_t blanksAtEnd(uint64_t word) {
  uint64_t other = word ^ kEightBlanks;
  return other == 0 ? 8 : static_cast<size_t>(__builtin_clzll(other)) / 8;
}

std::string_view trimSpace(std::string_view raw) {
  const unsigned char* begin =
      reinterpret_cast<const unsigned char*>(raw.data());
  const unsigned char* end = begin + raw.size();
  // Fields are padded with blanks (text on the right, numbers on the left):
  // those runs go a word at a time, with no branch per byte. Whatever
  // white space lies beyond them is left to the character loops below.
  while (end - begin >= 8) {
    size_t k = blanksAtStart(Load64(begin));
    begin += k;
    if (k < 8) break;
  }
  while (end - begin >= 8) {
    size_t k = blanksAtEnd(Load64(end - 8));
    end -= k;
    if (k < 8) break;
  }
  while (begin < end) {
    unsigned char c = *begin;
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      ++begin;
      continue;
    }
    size_t k = leadingSpace(begin, static_cast<size_t>(end - begin));
    if (k == 0) break;
    begin += k;
  }
  while (begin < end) {
    unsigned char c = end[-1];
    if (c < 0x80) {
      if (!isAsciiSpace(c)) break;
      --end;
      continue;
    }
    size_t k = trailingSpace(end, static_cast<size_t>(end - begin));
    if (k == 0) break;
    end -= k;
  }
  return std::string_view(reinterpret_cast<const char*>(begin),
                          static_cast<size_t>(end - begin));
}

uint32_t loadUint32LE(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
         static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

constexpr uint32_t kUnixEpochJulianDay = 2440588;

// Proleptic Gregorian date of a day count since 1970-01-01, by eras of
// 400 years (146097 days) so that only integer arithmetic is needed.
void civilFromDays(int64_t days, int64_t& year, unsigned& month,
                   unsigned& day) {
  days += 719468;  // shift the epoch to 0000-03-01
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear =
      dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;  // March = 0
  day = static_cast<unsigned>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  month = static_cast<unsigned>(shiftedMonth < 10 ? shiftedMonth + 3
                                                  : shiftedMonth - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// Writes the date-time text to `out` (at least 23 bytes); returns its length.
size_t formatJulianDateTime(uint32_t julian, uint32_t millis, char* out) {
  if (julian < kUnixEpochJulianDay) return 0;
  uint32_t days = julian - kUnixEpochJulianDay;
  int64_t seconds = int64_t{days} * 86400 + millis / 1000;
  int64_t year;
  unsigned month, day;
  civilFromDays(seconds / 86400, year, month, day);
  int64_t secondOfDay = seconds % 86400;
  char* p = PutDecimal(out, static_cast<uint64_t>(year), 4);
  *p++ = '-';
  p = PutDecimal(p, month, 2);
  *p++ = '-';
  p = PutDecimal(p, day, 2);
  *p++ = ' ';
  p = PutDecimal(p, static_cast<uint64_t>(secondOfDay / 3600), 2);
  *p++ = ':';
  p = PutDecimal(p, static_cast<uint64_t>(secondOfDay / 60 % 60), 2);
  *p++ = ':';
  p = PutDecimal(p, static_cast<uint64_t>(secondOfDay % 60), 2);
  return static_cast<size_t>(p - out);
}

}  // namespace

std::string_view ParseDBFValue(uint8_t fieldType, std::string_view raw,
                               uint8_t /*decimals*/, char* scratch) {
  std::string_view value = trimSpace(raw);
  switch (fieldType) {
    case 'D':
      if (value.size() != 8) return value;
      std::memcpy(scratch, value.data(), 4);
      scratch[4] = '-';
      std::memcpy(scratch + 5, value.data() + 4, 2);
      scratch[7] = '-';
      std::memcpy(scratch + 8, value.data() + 6, 2);
      return std::string_view(scratch, 10);
    case 'L':
      if (value.empty()) return value;
      switch (value[0]) {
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
          return value;
      }
    case 'T': {
      if (raw.size() < 8) return value;
      uint32_t julian = loadUint32LE(raw.data());
      if (julian == 0) return std::string_view();
      uint32_t millis = loadUint32LE(raw.data() + 4);
      return std::string_view(scratch,
                              formatJulianDateTime(julian, millis, scratch));
    }
    case 'I': {
      if (raw.size() < 4) return value;
      uint32_t bits = loadUint32LE(raw.data());
      char* p = scratch;
      // Two's complement by hand: the magnitude of a negative value is
      // 2^32 - bits, which also holds for -2147483648.
      if (bits & 0x80000000u) {
        *p++ = '-';
        bits = 0u - bits;
      }
      p = PutDecimal(p, bits, 1);
      return std::string_view(scratch, static_cast<size_t>(p - scratch));
    }
    default:
      return value;
  }
}

std::string ParseDBFValue(uint8_t fieldType, std::string_view raw,
                          uint8_t decimals) {
  char scratch[kFieldScratchSize];
  return std::string(ParseDBFValue(fieldType, raw, decimals, scratch));
}

std::string parseJulianDateTime(uint32_t julian, uint32_t millis) {
  char text[kFieldScratchSize];
  return std::string(text, formatJulianDateTime(julian, millis, text));
}

}  // namespace quessel
