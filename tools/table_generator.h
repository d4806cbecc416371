// Deterministic DBF tables of a business-like schema, for the table
// generator tool and the micro-benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quessel::gen {

enum class Format {
  /// dBase III: text, numeric, date and logical fields.
  dbase3,
  /// Visual FoxPro: adds integer and date-time fields and the 263-byte
  /// area that FoxPro keeps behind the field terminator.
  vfp,
};

/// Produces one table record by record, so a table of any size can be
/// written without holding it. The same records, seed and format give the
/// same bytes on every platform. About 1% of records are deleted.
class TableGenerator {
 public:
  TableGenerator(uint32_t records, uint64_t seed, Format format);

  /// The header, the field descriptors, the terminator and, for FoxPro,
  /// the area behind it: everything before the first record.
  const std::string& Header() const { return header_; }
  size_t RecordSize() const { return recordSize_; }
  /// Fills `out` (RecordSize() bytes) with the next record.
  void NextRecord(unsigned char* out);

 private:
  uint64_t Next();
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }

  Format format_;
  uint64_t state_;
  uint32_t number_ = 0;
  size_t recordSize_ = 1;
  std::string header_;
};

/// A whole table in memory: header, records and the end-of-file marker.
std::string GenerateTable(uint32_t records, uint64_t seed, Format format);

}  // namespace quessel::gen
