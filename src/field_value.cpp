// The text of one field value: white-space trim and the type rewrites.

#include "field_value.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "decimal.h"
#include "field_rules.h"
#include "word_scan.h"

namespace quessel {

namespace {

// The blank runs go first, a word at a time; whatever white space lies
// beyond them is left to the character loops.
std::string_view trimSpace(std::string_view raw, bool front = true) {
  const unsigned char* begin =
      reinterpret_cast<const unsigned char*>(raw.data());
  const unsigned char* end = begin + raw.size();
  const unsigned char* text = SkipBlanks(begin, end);
  // Without the front's trim, the first byte that is no blank still tells
  // where the trailing run may end at the latest.
  end = SkipBlanksBack(text, end);
  if (front) {
    begin = text;
  } else if (end == text) {
    end = begin;  // blanks alone
  }
  while (front && begin < end) {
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

uint64_t loadUint64LE(const char* p) {
  return uint64_t{loadUint32LE(p)} | uint64_t{loadUint32LE(p + 4)} << 32;
}

uint64_t loadUint64BE(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | u[i];
  return v;
}

double doubleFromBits(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// dBase 7 stores doubles so that their bytes sort as the numbers do: the
// sign bit is set for positive numbers, and every bit of a negative one is
// inverted.
uint64_t unorderDouble(uint64_t bits) {
  return bits >> 63 ? bits ^ (uint64_t{1} << 63) : ~bits;
}

bool allZero(std::string_view raw, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (raw[i] != 0) return false;
  }
  return true;
}

// The shortest text that reads back as the same double (std::to_chars
// without a format: at most 24 bytes).
size_t putShortestDouble(double d, char* out) {
  return static_cast<size_t>(
      std::to_chars(out, out + kRewrittenTextSize, d).ptr - out);
}

size_t putSigned(char* out, bool negative, uint64_t magnitude) {
  char* p = out;
  if (negative) *p++ = '-';
  return static_cast<size_t>(PutDecimal(p, magnitude, 1) - out);
}

constexpr uint64_t kMillisPerDay = 86400000;
// The Julian day number of the day before 0001-01-01, from which dBase 7
// counts its timestamps' milliseconds.
constexpr uint64_t kTimestampEpochJulianDay = 1721425;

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

FieldRule dBase7Rule(uint8_t type, uint8_t length) {
  switch (type) {
    case 'I':
    case '+':
      return length == 4 ? FieldRule::int32Flipped : FieldRule::letter;
    case 'O':
      return length == 8 ? FieldRule::doubleOrdered : FieldRule::letter;
    case '@':
      return length == 8 ? FieldRule::timestampBE : FieldRule::letter;
    default:
      return FieldRule::letter;
  }
}

FieldRule visualFoxProRule(uint8_t type, uint8_t length) {
  switch (type) {
    case 'B':
      return length == 8 ? FieldRule::doubleLE : FieldRule::letter;
    case 'Y':
      return length == 8 ? FieldRule::currencyLE : FieldRule::letter;
    case 'V':
      return FieldRule::varchar;
    case 'Q':
      return FieldRule::varbinary;
    default:
      return FieldRule::letter;
  }
}

bool refersToMemo(TableFamily family, uint8_t type) {
  switch (type) {
    case 'M':
      return true;
    case 'G':
    case 'P':
      return family != TableFamily::dBase3;
    case 'W':
      return family == TableFamily::visualFoxPro;
    case 'B':
      return family == TableFamily::dBase4 || family == TableFamily::dBase7;
    default:
      return false;
  }
}

}  // namespace

std::string_view TrimText(std::string_view raw, TextTrim trim) {
  switch (trim) {
    case TextTrim::both:
      return trimSpace(raw);
    case TextTrim::right:
      return trimSpace(raw, false);
    case TextTrim::none:
      break;
  }
  return raw;
}

TableFamily FamilyOfVersion(uint8_t version) {
  if (version >= 0x30 && version <= 0x32) return TableFamily::visualFoxPro;
  if (version == 0xF5 || version == 0xFB) return TableFamily::foxPro;
  if ((version & 0x07) == 0x04) return TableFamily::dBase7;
  if ((version & 0x07) == 0x03 && (version & 0x08) != 0) {
    return TableFamily::dBase4;
  }
  return TableFamily::dBase3;
}

FieldClass ClassifyField(TableFamily family, uint8_t type, uint8_t length) {
  FieldClass c;
  if (refersToMemo(family, type)) {
    // Only Visual FoxPro stores block numbers in binary, and only in its
    // 4-byte fields; a 4-byte field of any other family holds digits.
    if (family == TableFamily::visualFoxPro && length == 4) {
      c.memo = MemoRef::binaryLE;
      c.rule = FieldRule::blockNumberLE;
    } else {
      c.memo = MemoRef::digits;
    }
    return c;
  }
  if (family == TableFamily::dBase7) c.rule = dBase7Rule(type, length);
  if (family == TableFamily::visualFoxPro) {
    c.rule = visualFoxProRule(type, length);
  }
  return c;
}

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

std::string_view FieldValueText(FieldRule rule, uint8_t fieldType,
                                std::string_view raw, uint8_t decimals,
                                char* scratch) {
  switch (rule) {
    case FieldRule::letter:
    case FieldRule::varchar:
      break;
    case FieldRule::doubleLE:
      if (raw.size() < 8) break;
      return std::string_view(
          scratch,
          putShortestDouble(doubleFromBits(loadUint64LE(raw.data())), scratch));
    case FieldRule::currencyLE: {
      if (raw.size() < 8) break;
      uint64_t bits = loadUint64LE(raw.data());
      bool negative = bits >> 63 != 0;
      // The magnitude in unsigned arithmetic, so INT64_MIN fits too.
      uint64_t magnitude = negative ? 0 - bits : bits;
      char* p = scratch + putSigned(scratch, negative, magnitude / 10000);
      *p++ = '.';
      p = PutDecimal(p, magnitude % 10000, 4);
      return std::string_view(scratch, static_cast<size_t>(p - scratch));
    }
    case FieldRule::blockNumberLE: {
      if (raw.size() < 4) break;
      uint32_t block = loadUint32LE(raw.data());
      if (block == 0) return std::string_view();
      return std::string_view(scratch, putSigned(scratch, false, block));
    }
    case FieldRule::varbinary: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      size_t n = raw.size() < 255 ? raw.size() : 255;
      for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        scratch[2 * i] = kHex[c >> 4];
        scratch[2 * i + 1] = kHex[c & 15];
      }
      return std::string_view(scratch, 2 * n);
    }
    case FieldRule::int32Flipped: {
      if (raw.size() < 4) break;
      if (allZero(raw, 4)) return std::string_view();
      uint32_t bits = 0;
      for (size_t i = 0; i < 4; ++i) {
        bits = bits << 8 | static_cast<unsigned char>(raw[i]);
      }
      // With the sign bit put back, the bits are two's complement.
      bits ^= 0x80000000u;
      bool negative = (bits & 0x80000000u) != 0;
      return std::string_view(
          scratch, putSigned(scratch, negative, negative ? 0u - bits : bits));
    }
    case FieldRule::doubleOrdered:
      if (raw.size() < 8) break;
      if (allZero(raw, 8)) return std::string_view();
      return std::string_view(
          scratch, putShortestDouble(
                       doubleFromBits(unorderDouble(loadUint64BE(raw.data()))),
                       scratch));
    case FieldRule::timestampBE: {
      if (raw.size() < 8) break;
      uint64_t bits = loadUint64BE(raw.data());
      // Written as a plain double; a set sign bit can only be the
      // order-preserving form of a positive one.
      double millis = doubleFromBits(bits >> 63 ? unorderDouble(bits) : bits);
      if (!(millis >= 0 && millis < 1e18)) return std::string_view();
      uint64_t whole = static_cast<uint64_t>(millis);
      uint64_t julian = whole / kMillisPerDay + kTimestampEpochJulianDay;
      if (julian > UINT32_MAX) return std::string_view();
      return std::string_view(
          scratch, formatJulianDateTime(
                       static_cast<uint32_t>(julian),
                       static_cast<uint32_t>(whole % kMillisPerDay), scratch));
    }
  }
  return ParseDBFValue(fieldType, raw, decimals, scratch);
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
