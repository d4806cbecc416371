/*
 * Implements the DBFBuilder setters, which only store the pieces, and Bytes, which assembles the
 * file from them in order: 32-byte header, descriptors, terminator, area, records, tail, then an
 * optional cut. The header's record count, header size and record size are worked out at assembly
 * from what was stored unless overridden. Record, however, pads its values by the descriptors and
 * record size present when it is called, so Field and RecordSize must come before the records they
 * shape. Free helpers give little-endian number bytes, hex-spelled bytes, a dBase 7 table and a
 * FoxPro descriptor.
 */
#include "support/dbf_builder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_util.h"

namespace quessel::test {

namespace {

// Writes the low byte first, e.g. 0x0102 at width 2 gives 0x02 then 0x01; `at + width` must lie
// inside `out`, since indexing does not grow it.
void putLE(std::string& out, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    out[at + static_cast<size_t>(i)] =
        static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

}  // namespace

DBFBuilder& DBFBuilder::Version(uint8_t version) {
  version_ = version;
  return *this;
}

DBFBuilder& DBFBuilder::LanguageDriver(uint8_t driver) {
  languageDriver_ = driver;
  return *this;
}

DBFBuilder& DBFBuilder::Field(std::string_view name, char type, uint8_t length,
                              uint8_t decimals) {
  // ADD_FAILURE does not stop the test, so the name is cut to 11 bytes and building goes on.
  if (name.size() > 11) ADD_FAILURE() << "field name longer than 11 bytes";
  std::string d(32, '\0');
  // The rest of the first 11 bytes stays NUL, so byte 11 is left for the type letter.
  d.replace(0, std::min<size_t>(name.size(), 11), name.substr(0, 11));
  d[11] = type;
  d[16] = static_cast<char>(length);
  d[17] = static_cast<char>(decimals);
  descriptors_.push_back(std::move(d));
  return *this;
}

DBFBuilder& DBFBuilder::RawDescriptor(std::string_view bytes) {
  // substr cuts longer input to 32 bytes, and resize pads shorter input with NUL bytes.
  std::string d(bytes.substr(0, 32));
  d.resize(32, '\0');
  descriptors_.push_back(std::move(d));
  return *this;
}

DBFBuilder& DBFBuilder::Terminator(uint8_t byte) {
  terminator_ = byte;
  return *this;
}

DBFBuilder& DBFBuilder::NoTerminator() {
  terminator_.reset();
  return *this;
}

DBFBuilder& DBFBuilder::Area(std::string_view bytes) {
  area_ = std::string(bytes);
  return *this;
}

DBFBuilder& DBFBuilder::FoxProArea(std::string_view backlink) {
  std::string area(263, '\0');
  area.replace(0, std::min<size_t>(backlink.size(), 263),
               backlink.substr(0, 263));
  return Area(area);
}

DBFBuilder& DBFBuilder::Records(uint32_t records) {
  records_ = records;
  return *this;
}

DBFBuilder& DBFBuilder::HeaderSize(uint16_t size) {
  headerSize_ = size;
  return *this;
}

DBFBuilder& DBFBuilder::RecordSize(uint16_t size) {
  recordSize_ = size;
  return *this;
}

DBFBuilder& DBFBuilder::Record(const std::vector<std::string>& values,
                               bool deleted) {
  // Extra values are ignored, because the loop below runs over the descriptors only.
  if (values.size() > descriptors_.size()) {
    ADD_FAILURE() << "more values than fields";
  }
  std::string bytes(1, deleted ? '*' : ' ');
  for (size_t i = 0; i < descriptors_.size(); ++i) {
    // Read through uint8_t so that lengths of 128 to 255 do not turn negative through a signed
    // char.
    size_t length = static_cast<uint8_t>(descriptors_[i][16]);
    std::string value = i < values.size() ? values[i] : std::string();
    if (value.size() > length) {
      ADD_FAILURE() << "value of field " << i + 1 << " longer than " << length
                    << " bytes";
      // Cut after the failure so that the following fields keep their positions.
      value.resize(length);
    }
    value.resize(length, ' ');
    bytes += value;
  }
  // An overridden record size that is smaller does not cut the record; only a larger one pads it.
  if (bytes.size() < recordSize()) bytes.resize(recordSize(), ' ');
  recordBytes_.push_back(std::move(bytes));
  return *this;
}

DBFBuilder& DBFBuilder::RawRecord(std::string_view bytes) {
  recordBytes_.emplace_back(bytes);
  return *this;
}

DBFBuilder& DBFBuilder::Tail(std::string_view bytes) {
  tail_ = std::string(bytes);
  return *this;
}

DBFBuilder& DBFBuilder::Truncate(size_t size) {
  truncate_ = size;
  return *this;
}

uint16_t DBFBuilder::headerSize() const {
  if (headerSize_) return *headerSize_;
  // With two fields, the terminator and no area, this gives 32 + 64 + 1 = 97; FoxProArea adds 263,
  // giving 360.
  return static_cast<uint16_t>(32 + 32 * descriptors_.size() +
                               (terminator_ ? 1 : 0) + area_.size());
}

uint16_t DBFBuilder::recordSize() const {
  if (recordSize_) return *recordSize_;
  size_t size = 1;
  for (const std::string& d : descriptors_) {
    size += static_cast<uint8_t>(d[16]);
  }
  return static_cast<uint16_t>(size);
}

size_t DBFBuilder::RecordPosition(uint32_t index) const {
  // size_t{index} makes the multiplication happen in size_t rather than in 32 bits.
  return headerSize() + size_t{index} * recordSize();
}

std::string DBFBuilder::Bytes() const {
  std::string out(32, '\0');
  out[0] = static_cast<char>(version_);
  out[29] = static_cast<char>(languageDriver_);
  out[1] = 124;  // last update 2024-01-15
  out[2] = 1;
  out[3] = 15;
  // Without an override, the count is the number of records added, raw ones included.
  putLE(out, 4, records_ ? *records_ : recordBytes_.size(), 4);
  putLE(out, 8, headerSize(), 2);
  putLE(out, 10, recordSize(), 2);
  for (const std::string& d : descriptors_) out += d;
  if (terminator_) out.push_back(static_cast<char>(*terminator_));
  out += area_;
  // Records start where the header says, as a reader finds them: a header
  // size larger than the bytes written is filled with NUL bytes, a smaller
  // one cuts the descriptors (never the 32-byte header itself).
  out.resize(std::max<size_t>(headerSize(), 32), '\0');
  // Records go in exactly as stored, so a raw or oversized record shifts every record behind it.
  for (const std::string& r : recordBytes_) out += r;
  out += tail_;
  // Truncate only shortens; a size at or beyond the file's length leaves it whole.
  if (truncate_ && *truncate_ < out.size()) out.resize(*truncate_);
  return out;
}

void DBFBuilder::Write(const std::string& path) const {
  WriteFileBytes(path, Bytes());
}

std::string Int32LE(int32_t value) {
  return Uint32LE(static_cast<uint32_t>(value));
}

std::string Uint32LE(uint32_t value) {
  std::string out(4, '\0');
  putLE(out, 0, value, 4);
  return out;
}

std::string DateTimeBytes(uint32_t julian, uint32_t millis) {
  return Uint32LE(julian) + Uint32LE(millis);
}

std::string DBase7Table(const std::vector<DBase7Field>& fields,
                        const std::vector<std::string>& records,
                        uint8_t version) {
  size_t recordSize = 1;
  for (const DBase7Field& f : fields) recordSize += f.length;
  // The 1 is the terminator; two fields give 68 + 96 + 1 = 165.
  const size_t headerSize = 68 + 48 * fields.size() + 1;
  std::string out(headerSize, '\0');
  out[0] = static_cast<char>(version);
  putLE(out, 4, records.size(), 4);
  putLE(out, 8, headerSize, 2);
  putLE(out, 10, recordSize, 2);
  for (size_t i = 0; i < fields.size(); ++i) {
    size_t at = 68 + 48 * i;
    out.replace(at, fields[i].name.size(), fields[i].name);
    out[at + 32] = fields[i].type;
    out[at + 33] = static_cast<char>(fields[i].length);
  }
  out[headerSize - 1] = 0x0D;
  // Taken by value so that resizing leaves the caller's records alone; longer records are cut to
  // the record size, shorter ones filled with blanks.
  for (std::string record : records) {
    record.resize(recordSize, ' ');
    out += record;
  }
  return out;
}

std::string FoxProDescriptor(std::string_view name, char type, uint8_t length,
                             uint8_t flags) {
  std::string d(32, '\0');
  d.replace(0, name.size(), name);
  d[11] = type;
  d[16] = static_cast<char>(length);
  d[18] = static_cast<char>(flags);
  return d;
}

std::string Int64LE(uint64_t value) {
  std::string bytes(8, '\0');
  for (size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>(value >> (8 * i));
  }
  return bytes;
}

std::string HexBytes(std::string_view hex) {
  std::string bytes;
  // Reads two digits at a time; an odd last digit is skipped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

}  // namespace quessel::test
