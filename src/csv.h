// CSV output: a block buffer over a writable file and a writer that turns
// records of byte texts into comma-separated lines.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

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
  Error failure_;
};

/// Writes records as CSV lines: fields separated by commas, each line ended
/// by one line feed. A non-empty field is put in double quotes (each quote
/// inside doubled) when it is exactly "\.", holds a line feed, carriage
/// return, double quote or comma, or begins with a UTF-8 white-space
/// character; every other byte is copied as it is.
///
/// This is the reference writer: it writes a record field by field, the
/// way the rule reads. The conversion writes records through the faster
/// RecordCSVWriter, whose bytes and writes must equal this writer's given
/// DBF::ReadRecord's texts of the same records.
class CSVWriter {
 public:
  /// A writer into `out`, which must outlive it.
  explicit CSVWriter(OutputBuffer& out) : out_(out) {}

  /// Writes one record of `count` fields. Fails with the buffer's error.
  Error WriteRecord(const std::string_view* fields, size_t count);
  Error WriteRecord(const std::vector<std::string_view>& fields) {
    return WriteRecord(fields.data(), fields.size());
  }

 private:
  Error writeField(std::string_view field);

  OutputBuffer& out_;
};

/// True when `field` must be written between double quotes.
bool CSVFieldNeedsQuotes(std::string_view field);

}  // namespace quessel
