// The text of one field value: white-space trim and the type rewrites.

#include "field_value.h"

#include "decimal.h"
#include "field_rules.h"
#include "word_scan.h"

namespace quessel {

namespace {

// The blank runs go first, a word at a time; whatever white space lies
// beyond them is left to the character loops.
std::string_view trimSpace(std::string_view raw) {
  const unsigned char* begin =
      reinterpret_cast<const unsigned char*>(raw.data());
  const unsigned char* end = begin + raw.size();
  begin = SkipBlanks(begin, end);
  end = SkipBlanksBack(begin, end);
  while (begin < end) {
    if (*begin < 0x80) {
      if (!IsASCIISpace(*begin)) break;
      ++begin;
      continue;
    }
    size_t k = SpaceAtStart(begin, static_cast<size_t>(end - begin));
    if (k == 0) break;
    begin += k;
  }
  while (begin < end) {
    if (end[-1] < 0x80) {
      if (!IsASCIISpace(end[-1])) break;
      --end;
      continue;
    }
    size_t k = SpaceAtEnd(end, static_cast<size_t>(end - begin));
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
      if (value.size() != kDateBytes) return value;
      return std::string_view(
          scratch,
          static_cast<size_t>(PutDateText(scratch, value.data()) - scratch));
    case 'L': {
      if (value.empty()) return value;
      std::string_view logical =
          LogicalText(static_cast<unsigned char>(value[0]));
      return logical.data() != nullptr ? logical : value;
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
