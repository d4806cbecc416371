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
// Whatever these paths do not know for sure is left to ParseDBFValue and
// the CSV writer's quoting rule: white space other than blanks at either
// end of a text, bytes from 0x80 up there (a UTF-8 character may start or
// end there), a text that holds a double quote, and every field of an
// unusual type or length.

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

// Writes the CSV form of a text of `n` bytes (at least 1) that neither
// begins nor ends with white space, and returns the end; nullptr when the
// text holds a double quote, which takes the full rules. The text is copied
// while it is tested, and copied once more, one byte on, when it turns out
// to need quotes. Reads and writes in steps of 16: up to 16 bytes past.
char* putText(char* out, const unsigned char* text, size_t n) {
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

// Puts the bytes CSVWriter writes for `text` (without a separator) at
// `out`, which has room for 2 * text.size() + 2 bytes, and returns the end.
char* putCSVField(char* out, std::string_view text) {
  if (!CSVFieldNeedsQuotes(text)) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  *out++ = '"';
  // Runs between quotes go in one copy each; a quote goes twice.
  while (!text.empty()) {
    size_t run = std::min(text.find('"'), text.size() - 1) + 1;
    std::memcpy(out, text.data(), run);
    out += run;
    if (text[run - 1] == '"') *out++ = '"';
    text.remove_prefix(run);
  }
  *out++ = '"';
  return out;
}

// Writes a text of any length through the buffer: in place when it has
// room, else in pieces, quotes doubled on the way.
Error writeCSVText(OutputBuffer& out, std::string_view text) {
  if (char* room = out.Reserve(2 * text.size() + 2)) {
    out.Commit(static_cast<size_t>(putCSVField(room, text) - room));
    return Error();
  }
  if (!CSVFieldNeedsQuotes(text)) return out.Write(text);
  QUESSEL_TRY(out.Write("\"", 1));
  size_t start = 0;
  for (size_t quote = text.find('"'); quote != std::string_view::npos;
       quote = text.find('"', start)) {
    QUESSEL_TRY(out.Write(text.substr(start, quote + 1 - start)));
    QUESSEL_TRY(out.Write("\"", 1));
    start = quote + 1;
  }
  QUESSEL_TRY(out.Write(text.substr(start)));
  return out.Write("\"", 1);
}

// The full rules, for whatever the short paths leave.
char* putField(char* out, uint8_t type, const unsigned char* raw, size_t length,
               uint8_t decimals) {
  char scratch[kRewrittenTextSize];
  std::string_view text = ParseDBFValue(
      type, std::string_view(reinterpret_cast<const char*>(raw), length),
      decimals, scratch);
  return putCSVField(out, text);
}

// The full rules of any field: of its type, of its table's format, and its
// null and length bits; `record` starts at the deletion flag.
char* putFullField(char* out, const DBFField& field,
                   const unsigned char* record, NullFlagsField nullFlags) {
  char scratch[kFieldScratchSize];
  return putCSVField(
      out, FieldText(field, reinterpret_cast<const char*>(record), nullFlags,
                     scratch));
}

}  // namespace

RecordCSVWriter::RecordCSVWriter(const std::vector<DBFField>& fields,
                                 OutputBuffer& out, NullFlagsField nullFlags)
    : RecordCSVWriter(fields, out, RecordCSVOptions{nullFlags, nullptr, {}}) {}

RecordCSVWriter::RecordCSVWriter(const std::vector<DBFField>& fields,
                                 OutputBuffer& out,
                                 const RecordCSVOptions& options)
    : fields_(fields),
      nullFlags_(options.nullFlags),
      out_(out),
      decoder_(options.decoder) {
  asciiTransparent_ = decoder_ != nullptr && decoder_->AsciiTransparent();
  columns_.reserve(fields.size());
  worst_ = fields.empty() ? 1 : kOverwrite;
  size_t widest = 0;
  for (size_t i = 0; i < fields.size(); ++i) {
    const DBFField& field = fields[i];
    bool ruled = field.Rule != FieldRule::letter || field.NullBit >= 0 ||
                 field.LengthBit >= 0;
    bool converted =
        decoder_ != nullptr && (field.Type == 'C' || field.Type == 'V');
    Kind kind = Kind::text;
    if (i < options.memo.size() && options.memo[i]) {
      kind = Kind::memo;
      hasMemo_ = true;
    } else if (converted) {
      kind = ruled ? Kind::decodedRuled : Kind::decoded;
      widest = std::max<size_t>(widest, field.Length);
    } else if (ruled) {
      kind = Kind::full;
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
    // separator.
    size_t text = FieldTextBound(field.Rule, field.Length);
    if (converted) text = kUTF8BytesPerByte * field.Length;
    size_t worst = kind == Kind::memo ? 0 : 2 * text + 3;
    columns_.push_back(Column{i, field.Offset, field.Length, field.Type,
                              field.Decimals, kind, worst + kOverwrite});
    worst_ += worst;
  }
  line_.resize(worst_);
  decoded_.resize(kUTF8BytesPerByte * widest + kOverwrite);
}

Error RecordCSVWriter::Write(std::string_view record,
                             const std::string_view* memoTexts) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  if (hasMemo_) return writeWithMemos(bytes, memoTexts);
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
// by field.
Error RecordCSVWriter::writeWithMemos(const unsigned char* record,
                                      const std::string_view* memoTexts) {
  size_t memo = 0;
  for (size_t k = 0; k < columns_.size(); ++k) {
    const Column& column = columns_[k];
    if (k > 0) QUESSEL_TRY(out_.Write(",", 1));
    if (column.kind == Kind::memo) {
      QUESSEL_TRY(writeMemo(memoTexts[memo++]));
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
  return out_.Write("\n", 1);
}

Error RecordCSVWriter::writeMemo(std::string_view text) {
  if (decoder_ != nullptr) text = decoder_->Decode(text);
  char scratch[kRewrittenTextSize];
  return writeCSVText(out_, ParseDBFValue('C', text, 0, scratch));
}

char* RecordCSVWriter::putDecoded(std::string_view text, char* out) {
  char* converted = decoder_->Put(text, decoded_.data());
  // The trim applies to the converted text, where a no-break space of the
  // code page has become U+00A0.
  char scratch[kRewrittenTextSize];
  std::string_view value = ParseDBFValue(
      'C',
      std::string_view(decoded_.data(),
                       static_cast<size_t>(converted - decoded_.data())),
      0, scratch);
  return putCSVField(out, value);
}

char* RecordCSVWriter::putLine(const unsigned char* record, char* out) {
  if (columns_.empty()) {
    *out++ = '\n';
    return out;
  }
  for (const Column& column : columns_) {
    out = putColumn(column, record, out);
    *out++ = ',';
  }
  out[-1] = '\n';
  return out;
}

char* RecordCSVWriter::putColumn(const Column& column,
                                 const unsigned char* record, char* out) {
  const unsigned char* raw = record + column.offset;
  switch (column.kind) {
    case Kind::empty:
      break;
    case Kind::text:
    case Kind::decoded: {
      // Text is padded on the right and numbers on the left, with blanks.
      const unsigned char* end = raw + column.length;
      const unsigned char* first = SkipBlanks<Reach::slack>(raw, end);
      if (first == end) break;
      const unsigned char* last = SkipBlanksBack<Reach::slack>(first, end);
      auto n = static_cast<size_t>(last - first);
      // ASCII text is the same in UTF-8 and takes the text path; any other
      // byte sends the text through the converter.
      if (column.kind == Kind::decoded &&
          (!asciiTransparent_ || HasHighByte(first, n))) {
        out = putDecoded(
            std::string_view(reinterpret_cast<const char*>(first), n), out);
        break;
      }
      char* next = nullptr;
      if (!MayBeSpace(*first) && !MayBeSpace(last[-1])) {
        next = putText(out, first, n);
      }
      out = next != nullptr ? next
                            : putField(out, column.type, raw, column.length,
                                       column.decimals);
      break;
    }
    case Kind::date: {
      // Eight bytes without white space at either end are the value
      // itself, rewritten as YYYY-MM-DD; it needs quotes only for a
      // quote byte inside.
      if (MayBeSpace(raw[0]) || MayBeSpace(raw[kDateBytes - 1]) ||
          AnyLane(QuoteLanes(Load16(raw)) & FirstLanes(kDateBytes))) {
        out = putField(out, column.type, raw, kDateBytes, column.decimals);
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
      } else if (ForcesQuotes(raw[0])) {
        out = putField(out, column.type, raw, 1, column.decimals);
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
      out = putFullField(out, fields_[column.field], record, nullFlags_);
      break;
    case Kind::decodedRuled: {
      // Null and length bits first; the text they leave is converted.
      char scratch[kFieldScratchSize];
      out = putDecoded(
          FieldText(fields_[column.field],
                    reinterpret_cast<const char*>(record), nullFlags_, scratch),
          out);
      break;
    }
    case Kind::memo:
      break;  // written apart, see writeWithMemos
  }
  return out;
}

}  // namespace quessel
