// Assembles DBF table files byte by byte for tests: well-formed tables by
// default, and every broken form by overriding one piece.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quessel::test {

/// Builds the bytes of one table. By default the header holds the number of
/// records added, a header size of 32 + 32 * fields + 1 (+ the area bytes)
/// and a record size of 1 + the sum of the field lengths; each of these can
/// be overridden to make a table that lies about itself.
///
///   std::string bytes = DBFBuilder()
///       .Field("NAME", 'C', 10)
///       .Field("BORN", 'D', 8)
///       .Record({"Alice", "19700101"})
///       .Record({"Bob", "19800202"}, /*deleted=*/true)
///       .Bytes();
class DBFBuilder {
 public:
  /// Header byte 0 (default 0x03, dBase III).
  DBFBuilder& Version(uint8_t version);
  /// Header byte 29, the language driver that names the code page
  /// (default 0: none).
  DBFBuilder& LanguageDriver(uint8_t driver);
  /// Appends a descriptor: `name` (at most 11 bytes) filled up with NUL
  /// bytes, the type letter, the length and the decimal count.
  DBFBuilder& Field(std::string_view name, char type, uint8_t length,
                    uint8_t decimals = 0);
  /// Appends a descriptor given as its exact bytes (padded with NUL bytes
  /// or cut to 32). The length counted for the default record size is the
  /// descriptor's byte 16.
  DBFBuilder& RawDescriptor(std::string_view bytes);
  /// The byte behind the last descriptor (default 0x0D).
  DBFBuilder& Terminator(uint8_t byte);
  /// Leaves the terminator byte out.
  DBFBuilder& NoTerminator();
  /// Bytes between the terminator and the first record, counted in the
  /// default header size.
  DBFBuilder& Area(std::string_view bytes);
  /// The 263-byte area that Visual FoxPro keeps behind the terminator,
  /// holding `backlink` (the path of the table's database; NUL-filled).
  DBFBuilder& FoxProArea(std::string_view backlink = {});

  /// Header fields as stored, overriding the defaults. Records are placed
  /// at the header size: a larger one is filled with NUL bytes, a smaller
  /// one cuts what was written before (the 32-byte header stays whole).
  DBFBuilder& Records(uint32_t records);
  DBFBuilder& HeaderSize(uint16_t size);
  DBFBuilder& RecordSize(uint16_t size);

  /// Appends a record: the flag byte ('*' when deleted, else a blank), then
  /// each value filled up with blanks to its field's length (missing values
  /// are all blanks), then blanks up to the record size when that is larger.
  /// A value longer than its field fails the test.
  DBFBuilder& Record(const std::vector<std::string>& values,
                     bool deleted = false);
  /// Appends a record given as its exact bytes, flag byte included.
  DBFBuilder& RawRecord(std::string_view bytes);
  /// Bytes behind the last record, such as the 0x1A end marker.
  DBFBuilder& Tail(std::string_view bytes);
  /// Cuts the file to its first `size` bytes (when it is longer).
  DBFBuilder& Truncate(size_t size);

  /// The position of record `index` by the header (HeaderSize + index *
  /// RecordSize).
  size_t RecordPosition(uint32_t index) const;
  /// The whole file.
  std::string Bytes() const;
  /// Writes the whole file to `path` (parent directories are created).
  void Write(const std::string& path) const;

 private:
  uint16_t headerSize() const;
  uint16_t recordSize() const;

  uint8_t version_ = 0x03;
  uint8_t languageDriver_ = 0;
  std::vector<std::string> descriptors_;
  std::optional<uint8_t> terminator_ = uint8_t{0x0D};
  std::string area_;
  std::optional<uint32_t> records_;
  std::optional<uint16_t> headerSize_;
  std::optional<uint16_t> recordSize_;
  std::vector<std::string> recordBytes_;
  std::string tail_;
  std::optional<size_t> truncate_;
};

/// Little-endian bytes of numbers: "I" and "T" field values, Visual FoxPro
/// memo block numbers.
std::string Int32LE(int32_t value);
std::string Uint32LE(uint32_t value);
/// The eight bytes of `value`, least significant first.
std::string Int64LE(uint64_t value);
/// The bytes that `hex` spells, two hexadecimal digits a byte.
std::string HexBytes(std::string_view hex);
/// The 8 bytes of a "T" value: Julian day, then milliseconds into the day.
std::string DateTimeBytes(uint32_t julian, uint32_t millis);

/// One field of a dBase 7 table.
struct DBase7Field {
  std::string name;  ///< at most 32 bytes
  char type;
  uint8_t length;
};
/// A dBase 7 table (version byte `version`): a 68-byte header, 48-byte
/// descriptors of `fields`, the terminator 0x0D, then `records`, each given
/// as its bytes from the deletion flag on.
std::string DBase7Table(const std::vector<DBase7Field>& fields,
                        const std::vector<std::string>& records,
                        uint8_t version = 0x04);

/// A Visual FoxPro descriptor: name, type letter, length and the flags of
/// byte 18 (0x01 system field, 0x02 may be null, 0x04 binary), for
/// DBFBuilder::RawDescriptor.
std::string FoxProDescriptor(std::string_view name, char type, uint8_t length,
                             uint8_t flags);

}  // namespace quessel::test
