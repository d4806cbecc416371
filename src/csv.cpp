#include "csv.h"

#include <cstdint>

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

// True when some byte of `word` is a line feed, carriage return, double
// quote or comma. (v - 0x01..01) & ~v & 0x80..80 is non-zero exactly when
// some byte of v is zero; each special byte is made zero by one XOR.
template <typename Word>
inline bool hasSpecial(Word word) {
  constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;
  constexpr Word highBits = ones * 0x80;
  auto anyZero = [](Word v) { return (v - ones) & ~v & highBits; };
  return (anyZero(word ^ (ones * 0x0A)) | anyZero(word ^ (ones * 0x0D)) |
          anyZero(word ^ (ones * 0x22)) | anyZero(word ^ (ones * 0x2C))) != 0;
}

// Tests the Word-sized piece at p + at and, with `copy`, stores it at
// out + at; false, storing nothing, when it holds a special byte.
template <typename Word, bool copy>
inline bool plainPiece(char* out, const unsigned char* p, size_t at) {
  Word word;
  std::memcpy(&word, p + at, sizeof word);
  if (hasSpecial(word)) return false;
  if (copy) std::memcpy(out + at, &word, sizeof word);
  return true;
}

// True when none of the `n` bytes is special; with `copy` they are also
// stored at `out` (partly, when false). Fields are mostly short plain
// ASCII of every length, so there is no loop over single bytes for them:
// the last piece overlaps the one before it instead (testing and storing a
// byte twice is harmless), and 4 to 7 bytes are two overlapping 4-byte
// pieces. That keeps the branches few and predictable whatever the length.
template <bool copy>
inline bool plainBytes(char* out, const unsigned char* p, size_t n) {
  if (n >= 8) {
    size_t k = 0;
    for (; k + 8 < n; k += 8) {
      if (!plainPiece<uint64_t, copy>(out, p, k)) return false;
    }
    return plainPiece<uint64_t, copy>(out, p, n - 8);
  }
  if (n >= 4) {
    return plainPiece<uint32_t, copy>(out, p, 0) &&
           plainPiece<uint32_t, copy>(out, p, n - 4);
  }
  for (size_t k = 0; k < n; ++k) {
    if (kSpecial.special[p[k]]) return false;
    if (copy) out[k] = static_cast<char>(p[k]);
  }
  return true;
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
        return (p[2] >= 0x80 && p[2] <= 0x8A) || p[2] == 0xA8 || p[2] == 0xA9 ||
               p[2] == 0xAF;
      }
      return p[1] == 0x81 && p[2] == 0x9F;  // U+205F
    case 0xE3:                              // U+3000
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
    size_t run = found == nullptr
                     ? left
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

// Copies a field that needs no quotes to `out` and returns the end; nullptr
// as soon as the field turns out to need quotes. `out` has room for the
// worst case of the field.
inline char* putPlain(char* out, const unsigned char* p, size_t n) {
  if (n == 0) return out;
  if (startsWithSpace(p, n) || (n == 2 && p[0] == '\\' && p[1] == '.')) {
    return nullptr;
  }
  return plainBytes<true>(out, p, n) ? out + n : nullptr;
}

inline char* putCSVField(char* out, std::string_view field) {
  char* end = putPlain(
      out, reinterpret_cast<const unsigned char*>(field.data()), field.size());
  return end != nullptr ? end : putQuoted(out, field);
}

// Writes `field` and `separator` at `out`, which has room for the worst case
// (2n+3 bytes: quotes, every byte a doubled quote, the separator); returns
// the end.
inline char* putField(char* out, std::string_view field, char separator) {
  char* end = putCSVField(out, field);
  *end++ = separator;
  return end;
}

}  // namespace

char* PutCSVField(char* out, std::string_view field) {
  return putCSVField(out, field);
}

bool CSVFieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(field.data());
  size_t n = field.size();
  if (startsWithSpace(p, n)) return true;
  if (n == 2 && p[0] == '\\' && p[1] == '.') return true;
  return !plainBytes<false>(nullptr, p, n);
}

Error CSVWriter::WriteRecord(const std::string_view* fields, size_t count) {
  if (count == 0) return out_.Write("\n", 1);
  size_t worst = 0;
  for (size_t i = 0; i < count; ++i) worst += 2 * fields[i].size() + 3;
  // Most records fit in the room left in the buffer: then they go straight
  // into it, with no further test of the room per field.
  if (char* out = out_.Reserve(worst)) {
    char* end = out;
    for (size_t i = 0; i + 1 < count; ++i) end = putField(end, fields[i], ',');
    end = putField(end, fields[count - 1], '\n');
    out_.Commit(static_cast<size_t>(end - out));
    return Error();
  }
  for (size_t i = 0; i < count; ++i) {
    std::string_view field = fields[i];
    char separator = i + 1 < count ? ',' : '\n';
    if (char* out = out_.Reserve(2 * field.size() + 3)) {
      out_.Commit(static_cast<size_t>(putField(out, field, separator) - out));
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
