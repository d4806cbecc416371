// CSV output: a block buffer over a writable file, the quoting rule of
// fields, and a writer that turns records of byte texts into CSV lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "field_rules.h"
#include "platform/platform.h"
#include "word_scan.h"

namespace quessel {

/// Size of the output buffer the conversion writes through.
constexpr size_t kOutputBufferSize = 4096;

/// Collects output and hands it to a file in whole blocks of exactly the
/// buffer size: nothing reaches the file until the buffer is full and more
/// output arrives; Flush writes the rest. After the first failed write the
/// buffer keeps that error, and every later Write or Flush returns it at once
/// without touching the file.
class OutputBuffer {
 public:
  /// A buffer of `size` bytes (at least 1) over `file`, which must outlive
  /// it.
  explicit OutputBuffer(WritableFile& file, size_t size = kOutputBufferSize);
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  /// Appends `size` bytes. Fails with the file's write error when a full
  /// block could not be written, or with the stored failure.
  Error Write(const char* data, size_t size) {
    if (size <= size_ - used_ && !failure_) {
      // An empty piece may come with a null pointer, which memcpy must not
      // see.
      if (size > 0) std::memcpy(data_.get() + used_, data, size);
      used_ += size;
      return Error();
    }
    return writeSlow(data, size);
  }
  Error Write(std::string_view bytes) {
    return Write(bytes.data(), bytes.size());
  }

  /// Writes the buffered bytes, if any, in one write. Fails with the file's
  /// write error or with the stored failure.
  Error Flush();

  /// The error of the first failed write; no error while none failed.
  const Error& Failure() const { return failure_; }
  /// The bytes held that have not reached the file yet.
  size_t Buffered() const { return used_; }
  /// The size of a block, which every write but the last has.
  size_t BlockSize() const { return size_; }
  /// Every byte written so far, passed on or held.
  uint64_t Position() const { return passed_ + used_; }

  /// Room for `size` more bytes without any write, or nullptr when the
  /// buffer has less room or has failed. Bytes put there count once passed
  /// to Commit.
  char* Reserve(size_t size) {
    return size <= size_ - used_ && !failure_ ? data_.get() + used_ : nullptr;
  }
  /// Counts `size` bytes put at the pointer from Reserve as written.
  void Commit(size_t size) { used_ += size; }

 private:
  Error writeSlow(const char* data, size_t size);
  Error writeBlock();

  WritableFile& file_;
  std::unique_ptr<char[]> data_;
  size_t size_;
  size_t used_ = 0;
  uint64_t passed_ = 0;
  Error failure_;
};

/// Told where each record's CSV line ends in an output (as
/// OutputBuffer::Position counts it) before the line's bytes leave the
/// buffer, in record order.
class RecordMarks {
 public:
  virtual ~RecordMarks() = default;
  /// The line of record `index` (from 0) ends at byte `end`.
  virtual void RecordEnds(uint32_t index, uint64_t end) = 0;
};

/// How the lines of a CSV file end.
enum class LineEnding : uint8_t {
  lf,    ///< a line feed alone
  crlf,  ///< carriage return and line feed
};

/// The separator and line ending of a CSV file.
struct CSVFormat {
  /// One of ',', ';', '\t' and '|', which the configuration allows; any
  /// other byte is quoted by the same rule, but the record writer then
  /// takes every field through its full rules.
  char delimiter = ',';
  LineEnding lineEnding = LineEnding::lf;

  /// The bytes that end every line.
  std::string_view LineEnd() const {
    return lineEnding == LineEnding::crlf ? std::string_view("\r\n", 2)
                                          : std::string_view("\n", 1);
  }
};

/// The quoting rule of CSV fields, for one delimiter. A non-empty field is
/// put in double quotes (each quote inside doubled) when it is exactly
/// "\.", holds a line feed, carriage return, double quote or the delimiter,
/// or begins with a UTF-8 white-space character; every other byte is copied
/// as it is.
///
/// This is the one place the rule is written: the reference writer and the
/// record writer both write fields through it.
class CSVQuoting {
 public:
  explicit CSVQuoting(char delimiter = ',');

  char Delimiter() const { return delimiter_; }

  /// True when `c` puts a field in quotes wherever it stands.
  bool ForcesQuotes(unsigned char c) const { return forces_[c]; }
  /// The lanes of `bytes` that hold a byte that ForcesQuotes.
  Mask16 QuoteLanes(Bytes16 bytes) const {
    return (bytes == '\n') | (bytes == '\r') | (bytes == '"') |
           (bytes == delimiterLanes_);
  }
  /// True when `field` must be written between double quotes.
  bool NeedsQuotes(std::string_view field) const;

  /// Puts the bytes of `field` as written (without a separator) at `out`,
  /// which has room for 2 * field.size() + 2 bytes, and returns the end.
  char* Put(char* out, std::string_view field) const;
  /// Put for a text of `n` bytes (at least 1) known not to begin with
  /// white space, tested sixteen bytes at a step while it is copied;
  /// nullptr when the text holds a double quote, which Put writes.
  /// Reads and writes up to 16 bytes past the text (and `out` + n + 2).
  char* PutUnpadded(char* out, const unsigned char* text, size_t n) const;
  /// Writes the bytes of `field` through `out`: in place when the buffer
  /// has room, else in pieces. Fails with the buffer's error.
  Error Write(OutputBuffer& out, std::string_view field) const;

 private:
  Bytes16 delimiterLanes_;
  bool forces_[256] = {};
  char delimiter_;
};

// Inline, since the record writer calls it for nearly every field.
// The text is copied while it is tested, and copied once more, one byte
// on, when it turns out to need quotes, so that nearly every field takes
// one step whatever its length, with no branch per byte.
inline char* CSVQuoting::PutUnpadded(char* out, const unsigned char* text,
                                     size_t n) const {
  Mask16 special = {};
  for (size_t k = 0; k < n; k += 16) {
    Bytes16 bytes = Load16(text + k);
    std::memcpy(out + k, &bytes, sizeof bytes);
    // Only the lanes that hold the text count.
    special |= QuoteLanes(bytes) & FirstLanes(std::min<size_t>(n - k, 16));
  }
  if (!AnyLane(special) && !IsBackslashPeriod(text, n)) {
    return out + n;
  }
  *out = '"';
  Mask16 quote = {};
  for (size_t k = 0; k < n; k += 16) {
    Bytes16 bytes = Load16(text + k);
    std::memcpy(out + 1 + k, &bytes, sizeof bytes);
    quote |= (bytes == '"') & FirstLanes(std::min<size_t>(n - k, 16));
  }
  if (AnyLane(quote)) return nullptr;
  out[n + 1] = '"';
  return out + n + 2;
}

/// Writes records as CSV lines: fields separated by the format's delimiter
/// and quoted by its CSVQuoting, each line ended by the format's line end.
///
/// This is the reference writer: it writes a record field by field, the
/// way the rule reads. The conversion writes records through the faster
/// RecordCSVWriter, whose bytes and writes must equal this writer's given
/// DBF::ReadRecord's texts of the same records.
class CSVWriter {
 public:
  /// A writer into `out`, which must outlive it.
  explicit CSVWriter(OutputBuffer& out, CSVFormat format = CSVFormat())
      : out_(out), quoting_(format.delimiter), lineEnd_(format.LineEnd()) {}

  /// Writes one record of `count` fields. Fails with the buffer's error.
  Error WriteRecord(const std::string_view* fields, size_t count);
  Error WriteRecord(const std::vector<std::string_view>& fields) {
    return WriteRecord(fields.data(), fields.size());
  }

 private:
  OutputBuffer& out_;
  CSVQuoting quoting_;
  std::string_view lineEnd_;
};

}  // namespace quessel
