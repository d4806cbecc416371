/*
 * Builds DBF tables from a fixed schema: the constructor lays out the header and field descriptors
 * once, then NextRecord fills one fixed-size record per call from a splitmix64 stream seeded by
 * the caller. Both walk the first fieldCount entries of kFields, so descriptor offsets and record
 * bytes line up field by field. The stream is consumed in record order, so equal seed, format and
 * count give equal bytes whether written in blocks or by GenerateTable at once.
 */
#include "table_generator.h"

#include <cstdio>
#include <cstring>

namespace quessel::gen {

namespace {

enum class Column { id, name, city, amount, born, active, note, qty, stamp };

struct Field {
  const char* name;
  char type;
  uint8_t length;
  uint8_t decimals;
  Column column;
};

// The FoxPro schema is the dBase III one with two fields more.
const Field kFields[] = {
    {"ID", 'N', 8, 0, Column::id},       {"NAME", 'C', 30, 0, Column::name},
    {"CITY", 'C', 20, 0, Column::city},  {"AMOUNT", 'N', 12, 2, Column::amount},
    {"BORN", 'D', 8, 0, Column::born},   {"ACTIVE", 'L', 1, 0, Column::active},
    {"NOTE", 'C', 58, 0, Column::note},  {"QTY", 'I', 4, 0, Column::qty},
    {"STAMP", 'T', 8, 0, Column::stamp},
};
// dBase III takes only the first seven entries, so the FoxPro-only fields must stay last in
// kFields.
constexpr size_t kDbase3FieldCount = 7;
constexpr size_t kVfpFieldCount = sizeof kFields / sizeof kFields[0];

const char* const kFirst[] = {"Anna",  "Ben",   "Carla", "Dieter", "Eva",
                              "Frank", "Greta", "Hugo",  "Ines",   "Jonas"};
const char* const kLast[] = {"Meyer",    "Schmidt", "O'Neil", "Smith, Jr.",
                             "Kowalski", "Dubois",  "Rossi",  "Novak"};
const char* const kCities[] = {"Berlin", "Hamburg", "Wien",  "Zurich",
                               "Lyon",   "Milano",  "Praha", "Krakow"};
const char* const kNotes[] = {
    "",
    "Paid in full",
    "Call back, ask for \"manager\"",
    "Discount 5%, net 30",
    "  leading blanks kept out",
    "Line one\r\nline two",
    "Order #4711; shipped",
    "\\.",
};

size_t fieldCount(Format format) {
  return format == Format::vfp ? kVfpFieldCount : kDbase3FieldCount;
}

// Stores the low two bytes of v, little-endian; higher bits are dropped.
void putLE16(unsigned char* p, size_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void putLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Text padded with blanks and cut to the field's length: left-aligned, or
// right-aligned as dBase stores N fields.
void putText(unsigned char* p, size_t length, const char* text, bool right) {
  std::memset(p, ' ', length);
  size_t n = std::strlen(text);
  if (n > length) n = length;
  // Overlong text is cut at its end; right-aligned, "42" in an 8-byte field becomes six blanks
  // then 42.
  std::memcpy(p + (right ? length - n : 0), text, n);
}

}  // namespace

TableGenerator::TableGenerator(uint32_t records, uint64_t seed, Format format)
    : format_(format), state_(seed) {
  const size_t count = fieldCount(format);
  // recordSize_ starts at 1 for the deletion flag: 1 + 137 = 138 bytes for dBase III, 150 for
  // FoxPro.
  for (size_t i = 0; i < count; ++i) recordSize_ += kFields[i].length;
  // Header, one descriptor per field, terminator and FoxPro's extra area: 257 bytes for dBase III,
  // 584 for FoxPro.
  const size_t headerSize =
      32 + 32 * count + 1 + (format == Format::vfp ? 263 : 0);
  // Zero-fill leaves unset header bytes and name padding at zero.
  header_.assign(headerSize, '\0');
  auto* h = reinterpret_cast<unsigned char*>(&header_[0]);
  h[0] = format == Format::vfp ? 0x30 : 0x03;
  h[1] = 124;  // last update 2024-01-15
  h[2] = 1;
  h[3] = 15;
  putLE32(h + 4, records);
  putLE16(h + 8, headerSize);
  putLE16(h + 10, recordSize_);
  // Data starts after the deletion flag, so ID sits at offset 1, NAME at 9, CITY at 39.
  uint32_t offset = 1;
  for (size_t i = 0; i < count; ++i) {
    unsigned char* d = h + 32 + 32 * i;
    std::memcpy(d, kFields[i].name, std::strlen(kFields[i].name));
    d[11] = static_cast<unsigned char>(kFields[i].type);
    putLE32(d + 12, offset);
    d[16] = kFields[i].length;
    d[17] = kFields[i].decimals;
    offset += kFields[i].length;
  }
  h[32 + 32 * count] = 0x0D;
}

// splitmix64: tiny, fast and identical on every platform.
uint64_t TableGenerator::Next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void TableGenerator::NextRecord(unsigned char* out) {
  // Drawn first in each record: about one in 100 is marked deleted.
  out[0] = Below(100) == 0 ? '*' : ' ';
  unsigned char* q = out + 1;
  char text[64];
  const size_t count = fieldCount(format_);
  // IDs count from 1 in write order, deleted records included.
  ++number_;
  for (size_t i = 0; i < count; ++i) {
    const Field& f = kFields[i];
    switch (f.column) {
      case Column::id:
        std::snprintf(text, sizeof text, "%u", number_);
        putText(q, f.length, text, true);
        break;
      case Column::name: {
        const char* first = kFirst[Below(10)];
        std::snprintf(text, sizeof text, "%s %s", first, kLast[Below(8)]);
        putText(q, f.length, text, false);
        break;
      }
      case Column::city:
        putText(q, f.length, kCities[Below(8)], false);
        break;
      case Column::amount: {
        // Cents span -2000000 to 17999999; -1234 prints as -12.34, and the widest, 179999.99, fits
        // 12 bytes.
        long long cents = static_cast<long long>(Below(20000000)) - 2000000;
        long long magnitude = cents < 0 ? -cents : cents;
        std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "",
                      magnitude / 100, magnitude % 100);
        putText(q, f.length, text, true);
        break;
      }
      case Column::born:
        // About one date in 20 is blank; days stop at 28, so every date exists.
        if (Below(20) == 0) {
          putText(q, f.length, "", false);
        } else {
          unsigned year = 1940 + Below(80);
          unsigned month = 1 + Below(12);
          std::snprintf(text, sizeof text, "%04u%02u%02u", year, month,
                        1 + Below(28));
          putText(q, f.length, text, false);
        }
        break;
      case Column::active:
        q[0] = static_cast<unsigned char>("TFYN? "[Below(6)]);
        break;
      case Column::note:
        putText(q, f.length, kNotes[Below(8)], false);
        break;
      case Column::qty:
        // Values from -1000000 to 999999 are stored as 32-bit two's complement.
        putLE32(q, static_cast<uint32_t>(static_cast<int32_t>(Below(2000000)) -
                                         1000000));
        break;
      case Column::stamp:
        putLE32(q, 2440588 + Below(25000));
        putLE32(q + 4, Below(86400000));
        break;
    }
    // Advancing by each field's length keeps q on the descriptor offsets.
    q += f.length;
  }
}

std::string GenerateTable(uint32_t records, uint64_t seed, Format format) {
  TableGenerator gen(records, seed, format);
  std::string table = gen.Header();
  const size_t start = table.size();
  // size_t{records} widens before multiplying, so the size cannot overflow 32 bits.
  table.resize(start + size_t{records} * gen.RecordSize());
  auto* p = reinterpret_cast<unsigned char*>(&table[start]);
  for (uint32_t r = 0; r < records; ++r, p += gen.RecordSize())
    gen.NextRecord(p);
  table.push_back('\x1A');  // end-of-file marker, as dBase writes it
  return table;
}

}  // namespace quessel::gen
