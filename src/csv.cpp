#include "csv.h"

#include <algorithm>

#include "field_rules.h"

namespace quessel {

OutputBuffer::OutputBuffer(WritableFile& file, size_t size)
    : file_(file),
      data_(new char[size == 0 ? 1 : size]),
      size_(size == 0 ? 1 : size) {}

Error OutputBuffer::writeSlow(const char* data, size_t size) {
  if (failure_) return failure_;
  // Blocks leave only when full and more output is waiting, so every write
  // before the final flush is exactly one whole buffer.
  while (size > size_ - used_) {
    size_t part = size_ - used_;
    std::memcpy(data_.get() + used_, data, part);
    used_ = size_;
    data += part;
    size -= part;
    if (Error e = writeBlock()) return e;
  }
  if (size > 0) std::memcpy(data_.get() + used_, data, size);
  used_ += size;
  return Error();
}

Error OutputBuffer::writeBlock() {
  Error e = file_.Write(data_.get(), used_);
  used_ = 0;
  if (e) failure_ = e;
  return e;
}

Error OutputBuffer::Flush() {
  if (failure_) return failure_;
  if (used_ == 0) return Error();
  return writeBlock();
}

bool CSVFieldNeedsQuotes(std::string_view field) {
  const auto* p = reinterpret_cast<const unsigned char*>(field.data());
  size_t n = field.size();
  if (n == 0) return false;
  if (SpaceAtStart(p, n) > 0 || IsBackslashPeriod(p, n)) return true;
  return std::any_of(p, p + n, ForcesQuotes);
}

Error CSVWriter::WriteRecord(const std::string_view* fields, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) QUESSEL_TRY(out_.Write(",", 1));
    QUESSEL_TRY(writeField(fields[i]));
  }
  return out_.Write("\n", 1);
}

Error CSVWriter::writeField(std::string_view field) {
  if (!CSVFieldNeedsQuotes(field)) return out_.Write(field);
  QUESSEL_TRY(out_.Write("\"", 1));
  while (!field.empty()) {
    size_t quote = field.find('"');
    if (quote == std::string_view::npos) {
      QUESSEL_TRY(out_.Write(field));
      break;
    }
    // The quote is written twice: once with the run before it, once alone.
    QUESSEL_TRY(out_.Write(field.data(), quote + 1));
    QUESSEL_TRY(out_.Write("\"", 1));
    field.remove_prefix(quote + 1);
  }
  return out_.Write("\"", 1);
}

}  // namespace quessel
