// The conversion spends nearly all of its own time here, once per field of
// every record, so the common fields are written without making their texts
// first: the blank padding is found a word at a time, and a text is tested
// for bytes that call for quotes while it is copied, sixteen bytes at a
// step. Both scans may read past the field (into the record around it and
// the slack the reader keeps around every record) and the copy writes past
// the text (into room that the next field or the slack at the end of the
// line overwrites), so that nearly every field takes one step whatever its
// length, with no branch per byte.
//
// Whatever these paths do not know for sure is left to FieldText and the
// CSV quoting rule: white space other than blanks at either end of a text,
// bytes from 0x80 up there (a UTF-8 character may start or end there), a
// text that holds a double quote, and every field of an unusual type or
// length.

#include "record_csv.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "field_rules.h"
#include "field_value.h"
#include "word_scan.h"

namespace quessel {

namespace {

// Room written past the end of a line's bytes by the 16-byte copies.
constexpr size_t kOverwrite = 16;

// The short paths know which texts need no quotes (dates, integers,
// date-times, numbers) for these delimiters only.
bool shortPathsKnow(char delimiter) {
  return delimiter == ',' || delimiter == ';' || delimiter == '\t' ||
         delimiter == '|';
}

RecordCSVOptions withNullFlags(NullFlagsField nullFlags) {
  RecordCSVOptions options;
  options.nullFlags = nullFlags;
  return options;
}

}  // namespace

RecordCSVWriter::RecordCSVWriter(const std::vector<DBFField>& fields,
                                 OutputBuffer& out, NullFlagsField nullFlags)
    : RecordCSVWriter(fields, out, withNullFlags(nullFlags)) {}

RecordCSVWriter::RecordCSVWriter(const std::vector<DBFField>& fields,
                                 OutputBuffer& out,
                                 const RecordCSVOptions& options)
    : fields_(fields),
      nullFlags_(options.nullFlags),
      quoting_(options.format.delimiter),
      lineEnd_(options.format.LineEnd()),
      lineEndBytes_{lineEnd_[0], lineEnd_.size() > 1 ? lineEnd_[1] : '\0'},
      out_(out),
      decoder_(options.decoder),
      memos_(options.memos),
      trim_(options.trim),
      deletedColumn_(options.deletedColumn) {
  asciiTransparent_ = decoder_ != nullptr && decoder_->AsciiTransparent();
  const bool shortPaths = shortPathsKnow(options.format.delimiter);
  columns_.reserve(fields.size());
  // The last delimiter of a line makes room for the line end's first byte;
  // putLine writes two.
  worst_ = kOverwrite + lineEnd_.size();
  if (deletedColumn_) {
    // Made once by the rule, for whatever delimiter.
    const std::string_view words[2] = {"false", "true"};
    for (int k = 0; k < 2; ++k) {
      char text[2 * 5 + 2];
      deletedTexts_[k].assign(text, quoting_.Put(text, words[k]));
      worst_ += deletedTexts_[k].size() + 1;
    }
  }
  size_t widest = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i < options.omit.size() && options.omit[i]) continue;
    const DBFField& field = fields[i];
    bool ruled = field.Rule != FieldRule::letter || field.NullBit >= 0 ||
                 field.LengthBit >= 0 || !shortPaths;
    bool utf8 = decoder_ != nullptr && (field.Type == 'C' || field.Type == 'V');
    if (utf8) widest = std::max<size_t>(widest, field.Length);
    Kind kind = Kind::text;
    if (i < options.memo.size() && options.memo[i]) {
      kind = Kind::memo;
      hasMemo_ = true;
    } else if (ruled) {
      kind = Kind::full;
    } else if (utf8) {
      kind = Kind::text;
    } else if (field.Length == 0) {
      kind = Kind::empty;
    } else if (field.Type == 'D') {
      kind = field.Length == kDateBytes ? Kind::date : Kind::full;
    } else if (field.Type == 'L') {
      kind = field.Length == 1 ? Kind::logical : Kind::full;
    } else if (field.Type == 'I') {
      kind = field.Length >= 4 ? Kind::binary : Kind::full;
    } else if (field.Type == 'T') {
      kind = field.Length >= 8 ? Kind::binary : Kind::full;
    }
    // A text is at most the field's length or a rewritten value, three
    // times that once converted; quoted, every byte may double. Then the
    // delimiter.
    size_t text = FieldTextBound(field.Rule, field.Length);
    if (utf8) text = kUTF8BytesPerByte * field.Length;
    size_t worst = kind == Kind::memo ? 0 : 2 * text + 3;
    uint8_t flags = utf8 ? kUTF8 : 0;
    if (options.decimalComma && HoldsNumber(field.Rule, field.Type)) {
      flags |= kDecimalComma;
    }
    TextTrim trim = IsTextType(field.Type) ? trim_ : TextTrim::both;
    columns_.push_back(Column{i, field.Offset, field.Length, field.Type,
                              field.Decimals, kind, flags, trim,
                              worst + kOverwrite});
    worst_ += worst;
  }
  line_.resize(worst_);
  decoded_.resize(kUTF8BytesPerByte * widest + kOverwrite);
}

Error RecordCSVWriter::Write(std::string_view record) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  if (hasMemo_) return writeWithMemos(bytes);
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

// A memo text has no bound, so a line with memos goes to the buffer field
// by field, and each memo is read when its column comes up.
Error RecordCSVWriter::writeWithMemos(const unsigned char* record) {
  const char delimiter = quoting_.Delimiter();
  for (size_t k = 0; k < columns_.size(); ++k) {
    const Column& column = columns_[k];
    if (k > 0) QUESSEL_TRY(out_.Write(&delimiter, 1));
    if (column.kind == Kind::memo) {
      std::string_view text;
      QUESSEL_TRY(memos_->Text(column.field,
                               reinterpret_cast<const char*>(record), text));
      if (decoder_ != nullptr) text = decoder_->Decode(text);
      QUESSEL_TRY(quoting_.Write(out_, TrimText(text, trim_)));
      continue;
    }
    if (char* room = out_.Reserve(column.worst)) {
      out_.Commit(static_cast<size_t>(putColumn(column, record, room) - room));
      continue;
    }
    char* field = line_.data();
    QUESSEL_TRY(out_.Write(
        field, static_cast<size_t>(putColumn(column, record, field) - field)));
  }
  if (deletedColumn_) {
    if (!columns_.empty()) QUESSEL_TRY(out_.Write(&delimiter, 1));
    QUESSEL_TRY(out_.Write(deletedText(record)));
  }
  return out_.Write(lineEnd_);
}

std::string_view RecordCSVWriter::decode(std::string_view text) {
  char* end = decoder_->Put(text, decoded_.data());
  return std::string_view(decoded_.data(),
                          static_cast<size_t>(end - decoded_.data()));
}

// The full rules of a field's text, once it is made: the decimal comma,
// then the quoting rule.
char* RecordCSVWriter::putText(const Column& column, std::string_view text,
                               char* out) {
  char scratch[kFieldScratchSize];
  if (column.flags & kDecimalComma) text = WithDecimalComma(text, scratch);
  return quoting_.Put(out, text);
}

// The full rules of any field: of its type, of its table's format, its
// null and length bits, and the conversion; `record` starts at the
// deletion flag.
char* RecordCSVWriter::putRuled(const Column& column,
                                const unsigned char* record, char* out) {
  char scratch[kFieldScratchSize];
  std::string_view text =
      FieldText(fields_[column.field], reinterpret_cast<const char*>(record),
                nullFlags_, scratch, column.trim);
  if (column.flags & kUTF8) {
    // The trim applies to the converted text, where a no-break space of
    // the code page has become U+00A0.
    return putText(column, TrimText(decode(text), column.trim), out);
  }
  return putText(column, text, out);
}

// The text path of a column with flags, given its text without the blank
// padding (`n` bytes, at least 1).
char* RecordCSVWriter::putFlaggedText(const Column& column,
                                      const unsigned char* record,
                                      const unsigned char* text, size_t n,
                                      char* out) {
  // ASCII text is the same in UTF-8 and takes the plain path; any other
  // byte sends the text through the converter.
  const std::string_view bytes(reinterpret_cast<const char*>(text), n);
  if ((column.flags & kUTF8) && (!asciiTransparent_ || HasHighByte(text, n))) {
    return putText(column, TrimText(decode(bytes), column.trim), out);
  }
  const bool endFinal =
      column.trim == TextTrim::none || !MayBeSpace(text[n - 1]);
  if (endFinal && !MayBeSpace(text[0])) {
    char* next = nullptr;
    if (column.flags & kDecimalComma) next = putNumber(text, n, out);
    if (next == nullptr) next = quoting_.PutUnpadded(out, text, n);
    if (next != nullptr) return next;
  } else if (endFinal && column.trim != TextTrim::both) {
    // Its front is kept whatever it holds: the text is final, and quoted
    // when it begins with white space.
    return putText(column, bytes, out);
  }
  return putRuled(column, record, out);
}

// A number whose point becomes a comma: sign, digits, points and exponent
// never call for quotes, and the comma only when it is the delimiter, so
// the text is copied as it is, sixteen bytes at a step (up to 16 past, as
// the text paths), the point changed. Short texts of digits and points
// alone, numbers or not, are copied the same way. nullptr for any other
// text that is no number with a point, which then stays as it is.
char* RecordCSVWriter::putNumber(const unsigned char* text, size_t n,
                                 char* out) const {
  size_t point = n;
  if (n > 16 || !DigitsAndPoints16(text, n, point)) {
    point = DecimalPointAt(text, n);
    if (point == n) return nullptr;
  }
  const bool quoted = point < n && quoting_.ForcesQuotes(',');
  char* copy = quoted ? out + 1 : out;
  std::memcpy(copy, text, 16);
  for (size_t k = 16; k < n; k += 16) std::memcpy(copy + k, text + k, 16);
  if (point == n) return out + n;
  copy[point] = ',';
  if (!quoted) return out + n;
  out[0] = '"';
  out[n + 1] = '"';
  return out + n + 2;
}

char* RecordCSVWriter::putLine(const unsigned char* record, char* out) {
  const char delimiter = quoting_.Delimiter();
  for (const Column& column : columns_) {
    out = putColumn(column, record, out);
    *out++ = delimiter;
  }
  if (deletedColumn_) {
    std::string_view text = deletedText(record);
    std::memcpy(out, text.data(), text.size());
    out += text.size();
    *out++ = delimiter;
  }
  // The line end takes the place of the last delimiter; both of its bytes
  // are copied (the second into the over-write room for a line feed
  // alone), so the copy is one fixed-size store.
  if (!columns_.empty() || deletedColumn_) --out;
  std::memcpy(out, lineEndBytes_, 2);
  return out + lineEnd_.size();
}

char* RecordCSVWriter::putColumn(const Column& column,
                                 const unsigned char* record, char* out) {
  const unsigned char* raw = record + column.offset;
  switch (column.kind) {
    case Kind::empty:
      break;
    case Kind::text: {
      // Text is padded on the right and numbers on the left, with blanks.
      const unsigned char* end = raw + column.length;
      const unsigned char* first = raw;
      const unsigned char* last = end;
      if (column.trim != TextTrim::none) {
        const unsigned char* text = SkipBlanks<Reach::slack>(raw, end);
        if (text == end) break;
        last = SkipBlanksBack<Reach::slack>(text, end);
        if (column.trim == TextTrim::both) first = text;
      } else if (column.length == 0) {
        break;
      }
      auto n = static_cast<size_t>(last - first);
      // Text without flags (nearly all) pays one test for them.
      if (column.flags != 0) {
        out = putFlaggedText(column, record, first, n, out);
        break;
      }
      // White space other than blanks at a trimmed end is left to the
      // full rules; a kept front only decides the quotes.
      char* next = nullptr;
      const bool endFinal =
          column.trim == TextTrim::none || !MayBeSpace(last[-1]);
      if (endFinal && !MayBeSpace(*first)) {
        next = quoting_.PutUnpadded(out, first, n);
      } else if (endFinal && column.trim != TextTrim::both) {
        next = quoting_.Put(
            out, std::string_view(reinterpret_cast<const char*>(first), n));
      }
      out = next != nullptr ? next : putRuled(column, record, out);
      break;
    }
    case Kind::date: {
      // Eight bytes without white space at either end are the value
      // itself, rewritten as YYYY-MM-DD; it needs quotes only for a
      // quote byte inside.
      if (MayBeSpace(raw[0]) || MayBeSpace(raw[kDateBytes - 1]) ||
          AnyLane(quoting_.QuoteLanes(Load16(raw)) & FirstLanes(kDateBytes))) {
        out = putRuled(column, record, out);
        break;
      }
      out = PutDateText(out, reinterpret_cast<const char*>(raw));
      break;
    }
    case Kind::logical: {
      std::string_view logical = LogicalText(raw[0]);
      if (logical.data() != nullptr) {
        std::memcpy(out, logical.data(), logical.size());
        out += logical.size();
      } else if (IsASCIISpace(raw[0])) {
        // White space alone: an empty text.
      } else if (quoting_.ForcesQuotes(raw[0])) {
        out = putRuled(column, record, out);
      } else {
        // Any other single byte is the text itself and needs no quotes:
        // alone, even a byte from 0x80 up is no white space.
        *out++ = static_cast<char>(raw[0]);
      }
      break;
    }
    case Kind::binary:
      // Integers and date-times decode to digits, '-', ' ' and ':' with a
      // digit or '-' first, which never need quotes; the text is made
      // in place. A date-time of day 0 is empty.
      out += ParseDBFValue(column.type,
                           std::string_view(reinterpret_cast<const char*>(raw),
                                            column.length),
                           column.decimals, out)
                 .size();
      break;
    case Kind::full:
      out = putRuled(column, record, out);
      break;
    case Kind::memo:
      break;  // written apart, see writeWithMemos
  }
  return out;
}

}  // namespace quessel
