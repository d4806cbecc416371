// The DBF table reader and the text of field values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace quessel {

/// One field descriptor.
struct DBFField {
  std::string Name;  ///< bytes 0-10, trailing NUL and blank bytes removed
  uint8_t Type = 0;
  uint8_t Length = 0;
  uint8_t Decimals = 0;
  int64_t Offset = 0;  ///< first byte within a record; 1 for the first field
};

/// One record as ReadRecord leaves it. The caller owns it and passes the
/// same one for every record, so its storage is reused; `texts` stay valid
/// until the next ReadRecord with this record or until the DBF is closed.
struct DBFRecord {
  bool deleted = false;
  /// One text per field for an active record; empty for a deleted one and
  /// after a failure.
  std::vector<std::string_view> texts;
  /// Storage for texts that are rewritten rather than trimmed.
  std::vector<char> scratch;
};

/// An open table. Move-only; the file closes with Close or the destructor.
class DBF {
 public:
  std::unique_ptr<ReadableFile> File;
  uint32_t Records = 0;
  uint16_t HeaderSize = 0;
  uint16_t RecordSize = 0;
  std::vector<DBFField> Fields;

  /// Reads record `index` (from 0) into `record`. Fails with ErrEOF() when
  /// `index` is not below Records, ErrEOF()/ErrUnexpectedEOF() or the
  /// platform's read error when the record cannot be read in full, and
  /// "field %s exceeds record boundary" for an active record whose layout
  /// overflows RecordSize.
  Error ReadRecord(uint32_t index, DBFRecord& record);
  /// Closes the file; a DBF without a file does nothing.
  void Close();
};

/// Opens and checks a table. Fails with the platform's open error,
/// "invalid DBF header: %w", "invalid DBF header size", "invalid DBF record
/// size", "invalid field descriptor %d: %w" or "invalid DBF field
/// terminator: %w".
Result<DBF> OpenDBF(FileSystem& fs, const std::string& path);

/// Bytes of scratch storage one field's text may need.
constexpr size_t kFieldScratchSize = 32;

/// The text of one field value. The result points into `raw` (trimmed
/// text) or into `scratch` (rewritten dates, logicals, integers and
/// date-times), or is a static text. Never fails.
std::string_view ParseDBFValue(uint8_t fieldType, std::string_view raw,
                               uint8_t decimals, char* scratch);
/// The same, as an owned text.
std::string ParseDBFValue(uint8_t fieldType, std::string_view raw,
                          uint8_t decimals);

/// "YYYY-MM-DD hh:mm:ss" in UTC of a Julian day and milliseconds into it;
/// empty before 1970-01-01.
std::string parseJulianDateTime(uint32_t julian, uint32_t millis);

}  // namespace quessel
