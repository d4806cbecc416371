// CSV lines made straight from the stored bytes of DBF records: the
// conversion's inner loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "csv.h"
#include "dbf.h"
#include "encoding.h"

namespace quessel {

/// What a RecordCSVWriter does beyond writing the stored bytes.
struct RecordCSVOptions {
  /// Where a Visual FoxPro record keeps its null and length bits.
  NullFlagsField nullFlags;
  /// Converts the texts of "C" and "V" fields and the memo texts to UTF-8;
  /// it must outlive the writer. Null: bytes as stored.
  TextDecoder* decoder = nullptr;
  /// One entry per field, true for a field whose text is a memo text that
  /// Write takes apart from the record. Empty: none.
  std::vector<bool> memo;
};

/// Writes the active records of one table as CSV lines straight from their
/// stored bytes, without making the field texts first. The bytes are exactly
/// those that CSVWriter::WriteRecord writes for the texts DBF::ReadRecord
/// makes of the same record. Blank-padded text and numbers, 8-byte dates,
/// 1-byte logical values, integers and date-times take short paths; every
/// other field (the binary ones of dBase 7 and Visual FoxPro, and those
/// with null or length bits, among them) goes through FieldText and
/// CSVFieldNeedsQuotes.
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

  /// Writes one active record as DBF::ReadRecordBytes hands it out: every
  /// field within it and kRecordSlack readable bytes on both sides. With
  /// memo fields, `memoTexts` holds one text per memo field, in field
  /// order, as stored in the memo file; each is trimmed (after conversion)
  /// and written like any field text. Fails with the buffer's error.
  Error Write(std::string_view record,
              const std::string_view* memoTexts = nullptr);

 private:
  // How a column is written: the short paths of the common fields, the
  // full rules of any field, and the texts that go through the converter
  // or come from the memo file.
  enum class Kind : uint8_t {
    empty,
    text,
    date,
    logical,
    binary,
    full,
    decoded,
    decodedRuled,
    memo
  };
  struct Column {
    size_t field;
    int64_t offset;
    uint8_t length;
    uint8_t type;
    uint8_t decimals;
    Kind kind;
    size_t worst;  // bytes its text may need, over-write room included
  };

  char* putLine(const unsigned char* record, char* out);
  char* putColumn(const Column& column, const unsigned char* record, char* out);
  char* putDecoded(std::string_view text, char* out);
  Error writeWithMemos(const unsigned char* record,
                       const std::string_view* memoTexts);
  Error writeMemo(std::string_view text);

  std::vector<Column> columns_;
  std::vector<DBFField> fields_;  // for the fields left to FieldText
  NullFlagsField nullFlags_;
  size_t worst_ = 1;        // bytes a line may need, over-write room included
  std::vector<char> line_;  // where a line is made when the buffer lacks room
  OutputBuffer& out_;
  TextDecoder* decoder_ = nullptr;
  bool asciiTransparent_ = false;
  bool hasMemo_ = false;
  std::vector<char> decoded_;  // a field's converted text
};

}  // namespace quessel
