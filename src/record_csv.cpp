// The conversion spends nearly all of its own time here, once per field of
// every record, so the common fields are written without making their texts
// first: the blank padding is found a word at a time, and a text is tested
// for bytes that call for quotes while it is copied, sixteen bytes at a
// step. Both scans may read past the field (into the record around it and
// the slack the reader keeps around every record) and write past the text
// (into room that the next field or the slack at the end of the line
// overwrites), so that nearly every field takes one step whatever its
// length, with no branch per byte.
//
// Whatever these paths do not know for sure is left to ParseDBFValue and
// PutCSVField: white space other than blanks at either end of a text, bytes
// from 0x80 up there (a UTF-8 character may start or end there), a text
// that needs quotes, and every field of an unusual type or length.

#include "record_csv.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "word_scan.h"

namespace quessel {

namespace {

// Sixteen bytes at once through the vector extensions of GCC and Clang:
// SSE2 instructions on x86-64, plain words elsewhere. A comparison yields
// one byte per lane, all ones where it holds.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Mask16 = signed char __attribute__((vector_size(16)));

// Sixteen set lanes, then sixteen clear ones: the 16 bytes from
// kLaneBytes + 16 - n set the first n lanes.
constexpr signed char kLaneBytes[32] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                        -1, -1, -1, -1, -1, -1, -1, -1};

// The first `n` lanes (at most 16) set, the others clear.
Mask16 firstLanes(size_t n) {
  Mask16 mask;
  std::memcpy(&mask, kLaneBytes + 16 - n, sizeof mask);
  return mask;
}

// Room written past the end of a line's bytes by the 16-byte copies.
constexpr size_t kOverwrite = 16;

Bytes16 load16(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool anyLane(Mask16 mask) {
  uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The first byte in [p, end) that is not a blank, or `end`. Reads whole
// words: up to 7 bytes past `end`.
const unsigned char* skipBlanks(const unsigned char* p,
                                const unsigned char* end) {
  for (; p < end; p += 8) {
    uint64_t other = Load64(p) ^ kEightBlanks;
    if (other != 0) {
      return std::min(end, p + __builtin_ctzll(other) / 8);
    }
  }
  return end;
}

// One past the last byte before `end` that is not a blank, where such a
// byte is known to lie at some `first` not far before. Reads two words a
// step from the end: at most 15 bytes before `first`.
const unsigned char* textEnd(const unsigned char* end) {
  for (;; end -= 16) {
    uint64_t high = Load64(end - 8) ^ kEightBlanks;
    if (high != 0) return end - __builtin_clzll(high) / 8;
    uint64_t low = Load64(end - 16) ^ kEightBlanks;
    if (low != 0) return end - 8 - __builtin_clzll(low) / 8;
  }
}

// Bytes at the ends of a text that the short path leaves to the full rules:
// white space other than the blank, and every byte of a longer UTF-8
// character (which may be white space such as U+00A0).
bool unusualAtEnd(unsigned char c) {
  return c >= 0x80 || (c >= 0x09 && c <= 0x0D);
}

// Writes the CSV form of a text of `n` bytes (at least 1) that neither
// begins nor ends with white space, and returns the end; nullptr when the
// text holds a double quote, which takes the full rules. The text is copied
// while it is tested, and copied once more, one byte on, when it turns out
// to need quotes. Reads and writes in steps of 16: up to 16 bytes past.
char* putText(char* out, const unsigned char* text, size_t n) {
  Mask16 special = {};
  for (size_t k = 0; k < n; k += 16) {
    Bytes16 bytes = load16(text + k);
    std::memcpy(out + k, &bytes, sizeof bytes);
    // Only the lanes that hold the text count.
    special |=
        ((bytes == '"') | (bytes == '\n') | (bytes == '\r') | (bytes == ',')) &
        firstLanes(std::min<size_t>(n - k, 16));
  }
  if (!anyLane(special) && !(n == 2 && text[0] == '\\' && text[1] == '.')) {
    return out + n;
  }
  *out = '"';
  Mask16 quote = {};
  for (size_t k = 0; k < n; k += 16) {
    Bytes16 bytes = load16(text + k);
    std::memcpy(out + 1 + k, &bytes, sizeof bytes);
    quote |= (bytes == '"') & firstLanes(std::min<size_t>(n - k, 16));
  }
  if (anyLane(quote)) return nullptr;
  out[n + 1] = '"';
  return out + n + 2;
}

// The full rules, for whatever the short paths leave.
char* putField(char* out, uint8_t type, const unsigned char* raw, size_t length,
               uint8_t decimals) {
  char scratch[kFieldScratchSize];
  std::string_view text = ParseDBFValue(
      type, std::string_view(reinterpret_cast<const char*>(raw), length),
      decimals, scratch);
  return PutCSVField(out, text);
}

}  // namespace

RecordCSVWriter::RecordCSVWriter(const std::vector<DBFField>& fields,
                                 OutputBuffer& out)
    : out_(out) {
  columns_.reserve(fields.size());
  worst_ = fields.empty() ? 1 : kOverwrite;
  for (const DBFField& field : fields) {
    Kind kind = Kind::text;
    if (field.Length == 0) {
      kind = Kind::empty;
    } else if (field.Type == 'D') {
      kind = field.Length == 8 ? Kind::date : Kind::other;
    } else if (field.Type == 'L') {
      kind = field.Length == 1 ? Kind::logical : Kind::other;
    } else if (field.Type == 'I') {
      kind = field.Length >= 4 ? Kind::binary : Kind::other;
    } else if (field.Type == 'T') {
      kind = field.Length >= 8 ? Kind::binary : Kind::other;
    }
    columns_.push_back(
        Column{field.Offset, field.Length, field.Type, field.Decimals, kind});
    // A text is at most the field's length or a rewritten value; quoted,
    // every byte may double. Then the separator.
    worst_ += 2 * std::max<size_t>(field.Length, kFieldScratchSize) + 3;
  }
  line_.resize(worst_);
}

Error RecordCSVWriter::Write(const char* record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  // Most lines go straight into the buffer; near its end, and when it has
  // failed, the line is made aside and passed on as any other output, so
  // the blocks and failures are those of a writer that writes field by
  // field.
  if (char* room = out_.Reserve(worst_)) {
    out_.Commit(static_cast<size_t>(putLine(bytes, room) - room));
    return Error();
  }
  char* line = line_.data();
  return out_.Write(line, static_cast<size_t>(putLine(bytes, line) - line));
}

char* RecordCSVWriter::putLine(const unsigned char* record, char* out) const {
  if (columns_.empty()) {
    *out++ = '\n';
    return out;
  }
  for (const Column& column : columns_) {
    const unsigned char* raw = record + column.offset;
    switch (column.kind) {
      case Kind::empty:
        break;
      case Kind::text: {
        // Text is padded on the right and numbers on the left, with blanks.
        const unsigned char* end = raw + column.length;
        const unsigned char* first = skipBlanks(raw, end);
        if (first == end) break;
        const unsigned char* last = textEnd(end);
        char* next = nullptr;
        if (!unusualAtEnd(*first) && !unusualAtEnd(last[-1])) {
          next = putText(out, first, static_cast<size_t>(last - first));
        }
        out = next != nullptr ? next
                              : putField(out, column.type, raw, column.length,
                                         column.decimals);
        break;
      }
      case Kind::date: {
        // Eight bytes without white space at either end are the value
        // itself, rewritten as YYYY-MM-DD; it needs quotes only for a
        // special byte inside.
        Bytes16 bytes = load16(raw);
        Mask16 special =
            (bytes == '\n') | (bytes == '\r') | (bytes == '"') | (bytes == ',');
        if (raw[0] == ' ' || unusualAtEnd(raw[0]) || raw[7] == ' ' ||
            unusualAtEnd(raw[7]) || anyLane(special & firstLanes(8))) {
          out = putField(out, column.type, raw, 8, column.decimals);
          break;
        }
        std::memcpy(out, raw, 4);
        out[4] = '-';
        std::memcpy(out + 5, raw + 4, 2);
        out[7] = '-';
        std::memcpy(out + 8, raw + 6, 2);
        out += 10;
        break;
      }
      case Kind::logical:
        switch (raw[0]) {
          case 'T':
          case 't':
          case 'Y':
          case 'y':
            std::memcpy(out, "true", 4);
            out += 4;
            break;
          case 'F':
          case 'f':
          case 'N':
          case 'n':
            std::memcpy(out, "false", 5);
            out += 5;
            break;
          case ' ':
          case '\t':
          case '\n':
          case '\v':
          case '\f':
          case '\r':
            break;  // white space alone: an empty text
          case '"':
          case ',':
            out = putField(out, column.type, raw, 1, column.decimals);
            break;
          default:
            // Any other single byte is the text itself and needs no quotes:
            // alone, even a byte from 0x80 up is no white space.
            *out++ = static_cast<char>(raw[0]);
        }
        break;
      case Kind::binary:
        // Integers and date-times decode to digits, '-', ' ' and ':' with a
        // digit or '-' first, which never need quotes; the text is made
        // in place. A date-time of day 0 is empty.
        out +=
            ParseDBFValue(column.type,
                          std::string_view(reinterpret_cast<const char*>(raw),
                                           column.length),
                          column.decimals, out)
                .size();
        break;
      case Kind::other:
        out = putField(out, column.type, raw, column.length, column.decimals);
        break;
    }
    *out++ = ',';
  }
  out[-1] = '\n';
  return out;
}

}  // namespace quessel
