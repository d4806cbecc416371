// CSV lines made straight from the stored bytes of DBF records: the
// conversion's inner loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv.h"
#include "dbf.h"
#include "encoding.h"

namespace quessel {

/// Where a RecordCSVWriter gets the texts of memo fields, one when its
/// column comes up.
class MemoSource {
 public:
  virtual ~MemoSource() = default;
  /// Sets `text` to the memo text, as stored in the memo file, of field
  /// `field` (its index among the writer's fields) of the active record
  /// `record`, laid out as DBF::ReadRecordBytes hands it out. The text
  /// stays valid until the next call. Fails with the memo file's error.
  virtual Error Text(size_t field, const char* record,
                     std::string_view& text) = 0;
};

/// What a RecordCSVWriter does beyond writing the stored bytes.
struct RecordCSVOptions {
  /// Where a Visual FoxPro record keeps its null and length bits.
  NullFlagsField nullFlags;
  /// Converts the texts of "C" and "V" fields and the memo texts to UTF-8;
  /// it must outlive the writer. Null: bytes as stored.
  TextDecoder* decoder = nullptr;
  /// One entry per field, true for a field whose text is a memo text from
  /// `memos`. Empty: none.
  std::vector<bool> memo;
  /// Gives the memo texts; it must outlive the writer, and be set when
  /// `memo` marks a field.
  MemoSource* memos = nullptr;
  /// The delimiter and line ending.
  CSVFormat format;
  /// The fields that hold numbers (HoldsNumber) are written with a decimal
  /// comma (WithDecimalComma).
  bool decimalComma = false;
  /// The trim of the text fields (IsTextType) and the memo texts.
  TextTrim trim = TextTrim::both;
  /// One entry per field, true for a field that is left out of the line.
  /// Empty: none.
  std::vector<bool> omit;
  /// Every line ends with one more field: "true" for a deleted record,
  /// "false" for an active one.
  bool deletedColumn = false;
};

/// Writes the records of one table as CSV lines straight from their stored
/// bytes, without making the field texts first. The bytes are exactly those
/// that CSVWriter::WriteRecord, of the same format, writes for the texts
/// DBF::ReadRecord makes of the same record with the same trim (those of the
/// number fields through WithDecimalComma when `decimalComma` is set), the
/// fields left out taken away and the deleted column's text added. Blank-padded
/// text and numbers, 8-byte dates, 1-byte logical values, integers and
/// date-times take short paths; every other field (the binary ones of
/// dBase 7 and Visual FoxPro, and those with null or length bits, among
/// them) goes through FieldText and CSVQuoting::Put.
class RecordCSVWriter {
 public:
  /// A writer of records laid out as `fields` into `out`, which must outlive
  /// it. Allocates once what the longest line of this layout can need.
  RecordCSVWriter(const std::vector<DBFField>& fields, OutputBuffer& out,
                  const RecordCSVOptions& options);
  RecordCSVWriter(const std::vector<DBFField>& fields, OutputBuffer& out,
                  NullFlagsField nullFlags = NullFlagsField());
  RecordCSVWriter(const RecordCSVWriter&) = delete;
  RecordCSVWriter& operator=(const RecordCSVWriter&) = delete;

  /// Writes one record as DBF::ReadRecordBytes hands it out: every field
  /// within it and kRecordSlack readable bytes on both sides; a deleted one
  /// too (its flag byte tells the deleted column). A memo text is trimmed
  /// (after conversion) and written like any field text.
  /// Fails with the buffer's error, which its Failure() then holds too, or
  /// with the memo source's error; the line may then be cut short.
  Error Write(std::string_view record);

 private:
  // How a column is written: the short paths of the common fields, the
  // full rules of any field, and the texts from the memo file.
  enum class Kind : uint8_t { empty, text, date, logical, binary, full, memo };
  // What a column's text goes through besides its kind's rules.
  enum Flag : uint8_t {
    kUTF8 = 1,          // the converter
    kDecimalComma = 2,  // a number's point becomes a comma
  };
  struct Column {
    size_t field;
    int64_t offset;
    uint8_t length;
    uint8_t type;
    uint8_t decimals;
    Kind kind;
    uint8_t flags;  // Flag bits
    TextTrim trim;  // the table's for text fields, else both ends
    size_t worst;   // bytes its text may need, over-write room included
  };

  char* putLine(const unsigned char* record, char* out);
  // The deleted column's text as written, for the record's flag byte.
  std::string_view deletedText(const unsigned char* record) const {
    return record[0] == '*' ? std::string_view(deletedTexts_[1])
                            : std::string_view(deletedTexts_[0]);
  }
  char* putColumn(const Column& column, const unsigned char* record, char* out);
  char* putFlaggedText(const Column& column, const unsigned char* record,
                       const unsigned char* text, size_t n, char* out);
  char* putNumber(const unsigned char* text, size_t n, char* out) const;
  char* putRuled(const Column& column, const unsigned char* record, char* out);
  char* putText(const Column& column, std::string_view text, char* out);
  std::string_view decode(std::string_view text);
  Error writeWithMemos(const unsigned char* record);

  std::vector<Column> columns_;
  std::vector<DBFField> fields_;  // for the fields left to FieldText
  NullFlagsField nullFlags_;
  CSVQuoting quoting_;
  std::string_view lineEnd_;
  char lineEndBytes_[2];
  size_t worst_ = 1;        // bytes a line may need, over-write room included
  std::vector<char> line_;  // where a line is made when the buffer lacks room
  OutputBuffer& out_;
  TextDecoder* decoder_ = nullptr;
  MemoSource* memos_ = nullptr;
  bool asciiTransparent_ = false;
  bool hasMemo_ = false;
  std::vector<char> decoded_;  // a field's converted text
  TextTrim trim_ = TextTrim::both;
  bool deletedColumn_ = false;
  std::string deletedTexts_[2];  // "false" and "true", quoted if need be
};

}  // namespace quessel
