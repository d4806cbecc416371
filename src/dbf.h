// The DBF table reader: header, field descriptors and records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "field_value.h"
#include "platform/platform.h"

namespace quessel {

/// One field descriptor.
struct DBFField {
  /// The name bytes (11, or 32 in dBase 7), trailing NUL and blank bytes
  /// removed.
  std::string Name;
  uint8_t Type = 0;
  uint8_t Length = 0;
  uint8_t Decimals = 0;
  int64_t Offset = 0;  ///< first byte within a record; 1 for the first field
  /// How the bytes become text; other than `letter` only in dBase 7 and
  /// Visual FoxPro tables.
  FieldRule Rule = FieldRule::letter;
  /// Whether the field refers to a memo block, and how (ClassifyField).
  MemoRef Memo = MemoRef::none;
  /// Visual FoxPro: the field's bits in the hidden _NullFlags field, or -1.
  /// A set null bit makes the text empty; a set length bit says that the
  /// value's length is in the field's last byte.
  int NullBit = -1;
  int LengthBit = -1;
};

/// Where a Visual FoxPro record keeps its null and length bits: the hidden
/// _NullFlags field (bit k is bit k % 8 of its byte k / 8). Length 0: none.
struct NullFlagsField {
  int64_t offset = 0;
  uint8_t length = 0;
};

/// True when `field` has a null bit and `record` has it set.
bool FieldIsNull(const DBFField& field, const char* record,
                 NullFlagsField nullFlags);

/// The text of `field` in a record `record` (its first byte the deletion
/// flag, every field within it): FieldValueText of its bytes, cut to the
/// stored length when its length bit is set, and empty when its null bit is
/// set. A text field's bytes (IsTextType) are trimmed as `trim` says
/// instead. `scratch` holds kFieldScratchSize bytes.
std::string_view FieldText(const DBFField& field, const char* record,
                           NullFlagsField nullFlags, char* scratch,
                           TextTrim trim = TextTrim::both);

/// One record as ReadRecord leaves it. The caller owns it and passes the
/// same one for every record, so its storage is reused. `texts` point into
/// the DBF's read buffer and into `scratch`: they stay valid until the next
/// ReadRecord on the same DBF (with any record) or until the DBF is closed.
struct DBFRecord {
  bool deleted = false;
  /// One text per field for an active record; empty for a deleted one and
  /// after a failure.
  std::vector<std::string_view> texts;
  /// Storage for texts that are rewritten rather than trimmed.
  std::vector<char> scratch;
};

/// One record's stored bytes, as DBF::ReadRecordBytes hands them out.
struct StoredRecord {
  /// The record's RecordSize() bytes, within which every field lies, with
  /// kRecordSlack more readable bytes before and after them; empty for a
  /// deleted record unless the table was opened to read deleted records.
  std::string_view bytes;
  bool deleted = false;
};

/// Bytes that one read of records asks for at most, unless OpenDBF is told
/// otherwise.
constexpr size_t kReadAheadBytes = 64 * 1024;

/// Readable bytes, of no meaning, that lie before and after the record bytes
/// that DBF::ReadRecordBytes hands out, so that callers may scan fields in
/// whole words without testing for the ends of the buffer.
constexpr size_t kRecordSlack = 16;

/// How long, in all, the reads of one open file wait for another program
/// to release a locked region (each read), or for a file that another
/// program is appending to reach the bytes that its header already counts
/// (once per open file).
constexpr uint32_t kReadWaitMs = 500;

/// Whether a read that meets a locked region waits for it to be released.
enum class LockWait { yes, no };

/// Reads until `size` bytes are in `buffer`, the file ends (a read of 0
/// bytes) or a read fails; `got` counts the bytes that arrived, also on
/// failure. ReadAt may return fewer bytes than asked without being at the
/// end, so one short read says nothing yet. A read of a locked region is
/// tried again after pauses that double (ReadableFile::PauseBeforeRetry),
/// for kReadWaitMs in all, when `wait` says so. When `growthBudgetMs` is
/// given, a file that ends before `size` bytes is read again after the same
/// pauses while the budget lasts, and the time paused is taken from it.
/// Returns the platform's read error; the end of the file is no error.
Error ReadFull(ReadableFile& file, uint64_t offset, char* buffer, size_t size,
               size_t& got, LockWait wait = LockWait::yes,
               uint32_t* growthBudgetMs = nullptr);

/// A file that reads through `file`, which must outlive it, and never
/// closes it: one open file read by several readers, each on a thread of
/// its own.
std::unique_ptr<ReadableFile> BorrowFile(ReadableFile& file);

/// How OpenDBF reads a table.
struct DBFOptions {
  /// Bytes one read of records may ask for: the window holds as many whole
  /// records as fit, and always at least one, so any value below the
  /// record size reads each record on its own.
  size_t readAheadBytes = kReadAheadBytes;
  /// The trim of the text fields' texts that ReadRecord makes.
  TextTrim trim = TextTrim::both;
  /// Deleted records are read like active ones (their texts, their bytes
  /// and the check of the field layout), still flagged as deleted.
  bool readDeleted = false;
};

/// An open table. Move-only; the file closes with Close or the destructor.
/// The header's numbers and the fields are fixed by OpenDBF and read-only.
///
/// Records are served from a window of whole records that one positioned
/// read fills; what ReadRecord returns (texts, flag and every error, at the
/// same record numbers) is that of one read per record. A read that meets
/// a region another program has locked is tried again for about half a
/// second; a window that stays locked is then read one record at a time,
/// so the error comes at the locked record. The header is read with the
/// same patience.
///
/// A record that the header counts but the file does not hold (yet) is
/// waited for: xBase programs often write the record count before the
/// record, so the read is tried again for about half a second, once per
/// open table, before it fails with the end of the file.
class DBF {
 public:
  std::unique_ptr<ReadableFile> File;

  /// Header byte 0, the version that tells the kind of table.
  uint8_t Version() const { return version_; }
  /// The kind of table its version byte names.
  TableFamily Family() const { return FamilyOfVersion(version_); }
  /// Header byte 29, the language driver that names the code page.
  uint8_t LanguageDriver() const { return languageDriver_; }
  /// Number of records, as stored in the header.
  uint32_t Records() const { return records_; }
  /// Header size, as stored: the position of record 0.
  uint16_t HeaderSize() const { return headerSize_; }
  /// Record size, as stored; never 0.
  uint16_t RecordSize() const { return recordSize_; }
  /// One entry per descriptor, in file order; a Visual FoxPro table's
  /// hidden _NullFlags field is not among them.
  const std::vector<DBFField>& Fields() const { return fields_; }
  /// Where the null and length bits of the Fields are (Visual FoxPro).
  NullFlagsField NullFlags() const { return nullFlags_; }

  /// Reads record `index` (from 0, any order) into `record`: the deleted
  /// flag, and one text per field (FieldText) for an active record, and for
  /// a deleted one too when the table was opened to read deleted records.
  /// This is the reference reading of a record: the conversion writes
  /// records from their stored bytes through RecordCSVWriter, whose CSV
  /// must equal CSVWriter writing these texts, byte for byte.
  /// Fails with ErrEOF() when `index` is not below Records() (the file is
  /// not touched then); with ErrEOF() when the file ends before the record,
  /// ErrUnexpectedEOF() when it ends inside it, or the platform's read error,
  /// unchanged; and with "field %s exceeds record boundary" for an active
  /// record (or any, when deleted ones are read) whose field layout reaches
  /// beyond RecordSize().
  Error ReadRecord(uint32_t index, DBFRecord& record);
  /// Reads record `index` with every check of ReadRecord but leaves its
  /// fields as stored. The bytes stay valid until the next read on this DBF
  /// or Close. Fails as ReadRecord does.
  Result<StoredRecord> ReadRecordBytes(uint32_t index);
  /// Closes the file; a DBF without a file does nothing.
  void Close();
  /// Another reader of the same open table, for a thread of its own: the
  /// header and fields of this one, its own window and its own wait for
  /// records written late, reading through this DBF's file (ReadAt is
  /// positioned, so the two may read at once). This DBF must stay open
  /// while the other is used.
  DBF Share() const;

 private:
  friend Result<DBF> OpenDBF(FileSystem& fs, const std::string& path,
                             const DBFOptions& options);

  // Takes the hidden null flags out of the fields and gives every field its
  // rule and bits; `flags` are the descriptors' flag bytes.
  void setUpVisualFoxPro(const std::vector<uint8_t>& flags);
  // The name of the first field, the hidden null flags last, that does not
  // lie within a record; nothing when all do.
  std::optional<std::string> overflowingField() const;
  // Finds record `index` with every check of ReadRecord: its stored bytes
  // and deleted flag.
  Error findRecord(uint32_t index, const char*& record, bool& deleted);
  // Serves record `index` (below Records) from the window, refilling it
  // from `index` onward when the record is not in it.
  Error loadRecord(uint32_t index, const char*& bytes);

  uint8_t version_ = 0;
  uint8_t languageDriver_ = 0;
  uint32_t records_ = 0;
  uint16_t headerSize_ = 0;
  uint16_t recordSize_ = 0;
  std::vector<DBFField> fields_;
  NullFlagsField nullFlags_;
  std::string nullFlagsName_;
  // The name of the first field that reaches beyond recordSize_, worked
  // out once at the open since every record shares the one layout; each
  // active record reports it.
  std::optional<std::string> overflowing_;
  std::vector<char> window_;
  size_t readAhead_ = kReadAheadBytes;
  TextTrim trim_ = TextTrim::both;
  bool readDeleted_ = false;
  uint32_t windowFirst_ = 0;
  uint32_t windowCount_ = 0;
  // Records read one at a time, without waiting for locks, because their
  // window stayed locked.
  uint32_t aloneFirst_ = 0;
  uint32_t aloneCount_ = 0;
  // What is left of the wait for records that the header counts before
  // they are written.
  uint32_t growthBudgetMs_ = kReadWaitMs;
};

/// Opens and checks a table. A dBase 7 table (version byte with the low
/// three bits 4) has a 68-byte header and 48-byte descriptors (name in
/// bytes 0-31, type letter at 32, length at 33, decimal count at 34); every
/// other table a 32-byte header and 32-byte descriptors. The descriptors
/// end at a 0x0D byte where a
/// descriptor would start (Visual FoxPro keeps 263 more bytes behind it),
/// and at the latest at the count the header size leaves room for; the
/// byte behind that count is the terminator, whatever its value. Fails,
/// with the file closed, with the platform's open error,
/// "invalid DBF header: %w", "invalid DBF header size", "invalid DBF record
/// size", "invalid field descriptor %d: %w" or "invalid DBF field
/// terminator: %w".
Result<DBF> OpenDBF(FileSystem& fs, const std::string& path,
                    const DBFOptions& options);
inline Result<DBF> OpenDBF(FileSystem& fs, const std::string& path) {
  return OpenDBF(fs, path, DBFOptions());
}

}  // namespace quessel
