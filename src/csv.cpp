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
  passed_ += used_;
  used_ = 0;
  if (e) failure_ = e;
  return e;
}

Error OutputBuffer::Flush() {
  if (failure_) return failure_;
  if (used_ == 0) return Error();
  return writeBlock();
}

CSVQuoting::CSVQuoting(char delimiter) : delimiter_(delimiter) {
  // Every lane set to the delimiter, so that one comparison finds it.
  for (int k = 0; k < 16; ++k) {
    delimiterLanes_[k] = static_cast<unsigned char>(delimiter);
  }
  for (char c : {'\n', '\r', '"'})
    forces_[static_cast<unsigned char>(c)] = true;
  forces_[static_cast<unsigned char>(delimiter)] = true;
}

bool CSVQuoting::NeedsQuotes(std::string_view field) const {
  const auto* p = reinterpret_cast<const unsigned char*>(field.data());
  size_t n = field.size();
  if (n == 0) return false;
  if (SpaceAtStart(p, n) > 0 || IsBackslashPeriod(p, n)) return true;
  return std::any_of(p, p + n, [this](unsigned char c) { return forces_[c]; });
}

char* CSVQuoting::Put(char* out, std::string_view field) const {
  if (!NeedsQuotes(field)) {
    if (!field.empty()) std::memcpy(out, field.data(), field.size());
    return out + field.size();
  }
  *out++ = '"';
  // Runs between quotes go in one copy each; a quote goes twice.
  while (!field.empty()) {
    size_t run = std::min(field.find('"'), field.size() - 1) + 1;
    std::memcpy(out, field.data(), run);
    out += run;
    if (field[run - 1] == '"') *out++ = '"';
    field.remove_prefix(run);
  }
  *out++ = '"';
  return out;
}

Error CSVQuoting::Write(OutputBuffer& out, std::string_view field) const {
  if (char* room = out.Reserve(2 * field.size() + 2)) {
    out.Commit(static_cast<size_t>(Put(room, field) - room));
    return Error();
  }
  // Near the end of the buffer: the same bytes in pieces, which the buffer
  // passes on in the same blocks.
  if (!NeedsQuotes(field)) return out.Write(field);
  QUESSEL_TRY(out.Write("\"", 1));
  while (!field.empty()) {
    size_t quote = field.find('"');
    if (quote == std::string_view::npos) {
      QUESSEL_TRY(out.Write(field));
      break;
    }
    // The quote is written twice: once with the run before it, once alone.
    QUESSEL_TRY(out.Write(field.data(), quote + 1));
    QUESSEL_TRY(out.Write("\"", 1));
    field.remove_prefix(quote + 1);
  }
  return out.Write("\"", 1);
}

Error CSVWriter::WriteRecord(const std::string_view* fields, size_t count) {
  const char delimiter = quoting_.Delimiter();
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) QUESSEL_TRY(out_.Write(&delimiter, 1));
    QUESSEL_TRY(quoting_.Write(out_, fields[i]));
  }
  return out_.Write(lineEnd_);
}

}  // namespace quessel
