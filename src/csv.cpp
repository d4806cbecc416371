#include "csv.h"

#include <cstdint>

namespace quessel {

OutputBuffer::OutputBuffer(WritableFile& file, size_t size)
    : file_(file), data_(new char[size == 0 ? 1 : size]), size_(size == 0 ? 1 : size) {}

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

namespace {

struct ByteTable {
  bool special[256] = {};
};

constexpr ByteTable makeSpecialTable() {
  ByteTable t;
  t.special[static_cast<unsigned char>('\n')] = true;
  t.special[static_cast<unsigned char>('\r')] = true;
  t.special[static_cast<unsigned char>('"')] = true;
  t.special[static_cast<unsigned char>(',')] = true;
  return t;
}

constexpr ByteTable kSpecial = makeSpecialTable();

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x8080808080808080u;

// Non-zero exactly when some byte of `v` is zero.
inline uint64_t anyZeroByte(uint64_t v) { return (v - kOnes) & ~v & kHighBits; }

// True when a line feed, carriage return, double quote or comma occurs.
// Fields are mostly short plain ASCII, so eight bytes are tested at a time.
inline bool hasSpecialByte(const unsigned char* p, size_t n) {
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if (anyZeroByte(w ^ (kOnes * 0x0A)) | anyZeroByte(w ^ (kOnes * 0x0D)) |
        anyZeroByte(w ^ (kOnes * 0x22)) | anyZeroByte(w ^ (kOnes * 0x2C))) {
      return true;
    }
    p += 8;
    n -= 8;
  }
  for (size_t i = 0; i < n; ++i) {
    if (kSpecial.special[p[i]]) return true;
  }
  return false;
}

// True when the first UTF-8 character is Unicode White_Space. A lone or
// cut-off lead byte is no white space, so single-byte code pages such as
// 0xA0 alone never count.
inline bool startsWithSpace(const unsigned char* p, size_t n) {
  unsigned char c = p[0];
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0);
    case 0xE1:  // U+1680
      return n >= 3 && p[1] == 0x9A && p[2] == 0x80;
    case 0xE2:
      if (n < 3) return false;
      if (p[1] == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 ||
               p[2] == 0xA9 || p[2] == 0xAF;
      }
      return p[1] == 0x81 && p[2] == 0x9F;  // U+205F
    case 0xE3:  // U+3000
      return n >= 3 && p[1] == 0x80 && p[2] == 0x80;
    default:
      return false;
  }
}

// Writes the quoted form of `field` at `out`, which has room for the worst
// case; returns the end.
inline char* putQuoted(char* out, std::string_view field) {
  *out++ = '"';
  const char* p = field.data();
  const char* end = p + field.size();
  while (p < end) {
    size_t left = static_cast<size_t>(end - p);
    const void* found = std::memchr(p, '"', left);
    size_t run = found == nullptr ? left
                                  : static_cast<size_t>(static_cast<const char*>(found) - p);
    std::memcpy(out, p, run);
    out += run;
    p += run;
    if (p < end) {
      *out++ = '"';
      *out++ = '"';
      ++p;
    }
  }
  *out++ = '"';
  return out;
}

}  // namespace

bool CSVFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(field.data());
  size_t n = field.size();
  if (startsWithSpace(p, n)) return true;
  if (n == 2 && p[0] == '\\' && p[1] == '.') return true;
  return hasSpecialByte(p, n);
}

Error CSVWriter::WriteRecord(const std::string_view* fields, size_t count) {
  if (count == 0) return out_.Write("\n", 1);
  for (size_t i = 0; i < count; ++i) {
    std::string_view field = fields[i];
    char separator = i + 1 < count ? ',' : '\n';
    // Quotes, doubled quotes and the separator fit in 2n+3 bytes; when the
    // buffer has that room the field goes straight into it.
    if (char* out = out_.Reserve(2 * field.size() + 3)) {
      char* end;
      if (CSVFieldNeedsQuotes(field)) {
        end = putQuoted(out, field);
      } else {
        // An empty view may carry a null pointer, which memcpy must not see.
        if (!field.empty()) std::memcpy(out, field.data(), field.size());
        end = out + field.size();
      }
      *end++ = separator;
      out_.Commit(static_cast<size_t>(end - out));
      continue;
    }
    if (Error e = writeField(field)) return e;
    if (Error e = out_.Write(&separator, 1)) return e;
  }
  return Error();
}

Error CSVWriter::writeField(std::string_view field) {
  if (!CSVFieldNeedsQuotes(field)) return out_.Write(field);
  return writeQuoted(field);
}

Error CSVWriter::writeQuoted(std::string_view field) {
  if (Error e = out_.Write("\"", 1)) return e;
  while (!field.empty()) {
    size_t quote = field.find('"');
    if (quote == std::string_view::npos) {
      if (Error e = out_.Write(field)) return e;
      break;
    }
    // The quote is written twice: once with the run before it, once alone.
    if (Error e = out_.Write(field.data(), quote + 1)) return e;
    if (Error e = out_.Write("\"", 1)) return e;
    field.remove_prefix(quote + 1);
  }
  return out_.Write("\"", 1);
}

}  // namespace quessel
