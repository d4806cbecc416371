#include "converter.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "csv.h"
#include "csvw_metadata.h"
#include "damaged_csvs.h"
#include "dbf.h"
#include "decimal.h"
#include "directories.h"
#include "encoding.h"
#include "field_selection.h"
#include "memo.h"
#include "record_csv.h"
#include "replace_file.h"
#include "temporary_name.h"
#include "utils.h"

namespace quessel {

namespace {

struct Counts {
  uint32_t written = 0;
  uint32_t skipped = 0;
};

// What the options make of one table: its memo file, its converter, the
// header's names and the fields left out, all settled before anything is
// created.
struct TableText {
  std::vector<bool> memo;  // per field; empty when memos are off
  std::optional<MemoFile> memoFile;
  std::optional<TextDecoder> decoder;
  std::vector<std::string> names;  // per field, as the header shows them
  std::vector<bool> omit;          // per field; empty when none is left out
  uint32_t codePage = 0;           // the texts' code page, for the metadata
};

Error openTableText(FileSystem& fs, const DBF& db, const std::string& input,
                    const ConvertOptions& options, TableText& text) {
  if (options.utf8 || options.csvw) {
    Result<uint32_t> codePage = TableCodePage(
        fs, input, options.codePage, db.LanguageDriver(), options.companions);
    if (!codePage.ok()) return codePage.error();
    text.codePage = *codePage;
  }
  if (options.utf8) {
    Result<TextDecoder> decoder = TextDecoder::Open(text.codePage);
    if (!decoder.ok()) return decoder.error();
    text.decoder.emplace(std::move(decoder.value()));
  }
  const std::vector<DBFField>& fields = db.Fields();
  text.names.reserve(fields.size());
  for (const DBFField& field : fields) {
    text.names.emplace_back(text.decoder ? text.decoder->Decode(field.Name)
                                         : std::string_view(field.Name));
  }
  if (!options.omitFields.empty()) {
    std::vector<std::string_view> names(text.names.begin(), text.names.end());
    text.omit = FieldsLeftOut(names, options.omitFields);
    if (!fields.empty() && std::find(text.omit.begin(), text.omit.end(),
                                     false) == text.omit.end()) {
      return Errorf("omit_fields leaves no field of this table");
    }
  }
  if (options.memo) {
    text.memo.resize(fields.size());
    bool any = false;
    for (size_t i = 0; i < fields.size(); ++i) {
      // A memo left out is not read at all.
      text.memo[i] = fields[i].Memo != MemoRef::none &&
                     !(i < text.omit.size() && text.omit[i]);
      any = any || text.memo[i];
    }
    if (any) {
      Result<MemoFile> memo =
          OpenMemoFile(fs, input, db.Family(), options.companions);
      if (!memo.ok()) return memo.error();
      text.memoFile.emplace(std::move(memo.value()));
    } else {
      text.memo.clear();
    }
  }
  return Error();
}

// The records converted between two looks at the stop request: a block of
// about 512 KiB of table, and at most 4096 records.
uint32_t stopCheckRecords(uint16_t recordSize) {
  constexpr uint32_t kBlockBytes = 512 * 1024;
  constexpr uint32_t kMostRecords = 4096;
  uint32_t records = kBlockBytes / (recordSize == 0 ? 1u : recordSize);
  return records < 1 ? 1 : records > kMostRecords ? kMostRecords : records;
}

// The memo texts of the table's records, read one at a time.
class TableMemos final : public MemoSource {
 public:
  TableMemos(MemoFile& file, const std::vector<DBFField>& fields,
             NullFlagsField nullFlags)
      : file_(file), fields_(fields), nullFlags_(nullFlags) {}
  Error Text(size_t field, const char* record,
             std::string_view& text) override {
    text_.clear();
    QUESSEL_TRY(file_.ReadField(fields_[field], record, nullFlags_, text_));
    text = text_;
    return Error();
  }

 private:
  MemoFile& file_;
  const std::vector<DBFField>& fields_;
  NullFlagsField nullFlags_;
  std::string text_;
};

// The record writer's options for `db`, the same for every thread that
// writes its records: only the converter and the memo texts are a thread's
// own.
RecordCSVOptions lineOptionsFor(const DBF& db, const ConvertOptions& options,
                                const TableText& text, TextDecoder* decoder,
                                MemoSource* memos) {
  RecordCSVOptions lineOptions;
  lineOptions.nullFlags = db.NullFlags();
  lineOptions.decoder = decoder;
  lineOptions.memo = text.memo;
  lineOptions.memos = memos;
  lineOptions.format = options.format;
  lineOptions.decimalComma = options.decimalComma;
  lineOptions.trim = options.trim;
  lineOptions.omit = text.omit;
  lineOptions.deletedColumn = options.deletedColumn;
  return lineOptions;
}

// Converts records [first, end) of `db` into `out` through `lines`,
// counting them. A failure comes back as the conversion reports it, with
// the index of its record in `failed`. With `text`, where each written
// record's text ends is noted in it: the bytes `out` has passed on to
// `text->bytes` and those it holds; with `marks`, it is told there.
Error convertRecords(DBF& db, RecordCSVWriter& lines, OutputBuffer& out,
                     bool includeDeleted, uint32_t first, uint32_t end,
                     Counts& counts, uint32_t& failed, RangeText* text,
                     ChangeRecorder* marks) {
  for (uint32_t i = first; i < end; ++i) {
    // Record numbers in messages count from 1 and include deleted records.
    uint64_t number = uint64_t{i} + 1;
    Result<StoredRecord> stored = db.ReadRecordBytes(i);
    if (!stored.ok()) {
      failed = i;
      return Errorf("read record %d: %w", number, stored.error());
    }
    if (stored->deleted && !includeDeleted) {
      ++counts.skipped;
      continue;
    }
    if (Error e = lines.Write(stored->bytes)) {
      failed = i;
      // Whatever failed but the output was reading a memo.
      const char* format =
          out.Failure() ? "write record %d: %w" : "read record %d: %w";
      return Errorf(format, number, e);
    }
    ++counts.written;
    if (text != nullptr) {
      text->ends.push_back({text->bytes.size() + out.Buffered(), i});
    }
    if (marks != nullptr) marks->RecordEnds(i, out.Position());
  }
  return Error();
}

// Where a thread's output buffer passes a block of records' text on: to
// the text of the block at hand, in memory, so that writing never fails.
class TextSink final : public WritableFile {
 public:
  std::string* bytes = nullptr;
  Error Write(const char* data, size_t size) override {
    bytes->append(data, size);
    return Error();
  }
  Error Sync() override { return Error(); }
  Error SetModTime(int64_t) override { return Error(); }
  void Close() override {}
};

// What one thread of a conversion in blocks reads and writes with: its own
// reader of the table and memo file, converter and record writer, set up
// as the conversion's own from the same options.
class TableBlocks final : public RangeConverter {
 public:
  static std::unique_ptr<TableBlocks> Make(const DBF& db, const TableText& text,
                                           const ConvertOptions& options) {
    auto blocks = std::unique_ptr<TableBlocks>(new TableBlocks(db.Share()));
    blocks->includeDeleted_ = options.includeDeleted;
    if (text.decoder) {
      Result<TextDecoder> decoder = TextDecoder::Open(text.decoder->CodePage());
      if (!decoder.ok()) return nullptr;
      blocks->decoder_.emplace(std::move(decoder.value()));
    }
    if (text.memoFile) {
      blocks->memoFile_.emplace(text.memoFile->Share());
      blocks->memos_.emplace(*blocks->memoFile_, blocks->db_.Fields(),
                             blocks->db_.NullFlags());
    }
    blocks->lines_.emplace(
        blocks->db_.Fields(), blocks->out_,
        lineOptionsFor(db, options, text,
                       blocks->decoder_ ? &*blocks->decoder_ : nullptr,
                       blocks->memos_ ? &*blocks->memos_ : nullptr));
    return blocks;
  }

  void Convert(uint32_t first, uint32_t end, RangeText& text) override {
    sink_.bytes = &text.bytes;
    Counts counts;
    text.error = convertRecords(db_, *lines_, out_, includeDeleted_, first, end,
                                counts, text.failed, &text, nullptr);
    // Into memory: it cannot fail.
    (void)out_.Flush();
    text.written = counts.written;
    text.skipped = counts.skipped;
  }

 private:
  // Bytes a thread collects before they join the block's text.
  static constexpr size_t kBufferBytes = 64 * 1024;

  explicit TableBlocks(DBF db)
      : db_(std::move(db)), out_(sink_, kBufferBytes) {}

  DBF db_;
  bool includeDeleted_ = false;
  std::optional<TextDecoder> decoder_;
  std::optional<MemoFile> memoFile_;
  std::optional<TableMemos> memos_;
  TextSink sink_;
  OutputBuffer out_;
  std::optional<RecordCSVWriter> lines_;
};

// Blocks a table must have before threads share it: below that, setting
// them up costs more than they gain.
constexpr uint32_t kBlocksForThreads = 4;
// Threads one table takes at most.
constexpr int kMostThreads = 16;

// Writes the header line and every active record of `db` through `file`,
// then flushes and syncs it. The file stays open until it is in place.
// With `changes`, it is told where the header and each record end.
Error writeTable(DBF& db, WritableFile& file, const ConvertOptions& options,
                 TableText& text, Counts& counts, ChangeRecorder* changes) {
  OutputBuffer out(file, options.writeBytes);
  CSVWriter writer(out, options.format);
  if (options.bom) QUESSEL_TRY(out.Write("\xEF\xBB\xBF", 3));

  TextDecoder* decoder = text.decoder ? &*text.decoder : nullptr;
  std::vector<std::string_view> header;
  header.reserve(text.names.size() + 1);
  for (size_t i = 0; i < text.names.size(); ++i) {
    if (i < text.omit.size() && text.omit[i]) continue;
    header.emplace_back(text.names[i]);
  }
  if (options.deletedColumn) header.emplace_back("_deleted");
  QUESSEL_TRY(writer.WriteRecord(header));
  if (changes != nullptr) changes->HeaderEnds(out.Position(), header.size());

  const uint32_t block = options.blockRecords != 0
                             ? options.blockRecords
                             : stopCheckRecords(db.RecordSize());
  int borrowed = 0;
  if (options.spare != nullptr && db.Records() / block >= kBlocksForThreads) {
    borrowed = options.spare->Borrow(kMostThreads - 1);
  }
  // Several threads, each making the text of one block at a time; the
  // texts reach `out` in record order. A thread that cannot be set up
  // leaves its blocks to the others.
  std::vector<std::unique_ptr<RangeConverter>> threads;
  for (int k = 0; borrowed > 0 && k <= borrowed; ++k) {
    std::unique_ptr<TableBlocks> blocks = TableBlocks::Make(db, text, options);
    if (blocks) threads.push_back(std::move(blocks));
  }
  if (!threads.empty()) {
    Error e =
        ConvertRanges(threads, db.Records(), block, out, options.stop,
                      options.spare, counts.written, counts.skipped, changes);
    options.spare->Return(borrowed);
    QUESSEL_TRY(e);
  } else {
    // Records go from their stored bytes straight to CSV lines, the same
    // bytes as their texts written by `writer`, without making the texts.
    std::optional<TableMemos> memos;
    if (text.memoFile)
      memos.emplace(*text.memoFile, db.Fields(), db.NullFlags());
    RecordCSVWriter lines(
        db.Fields(), out,
        lineOptionsFor(db, options, text, decoder, memos ? &*memos : nullptr));
    if (borrowed > 0) options.spare->Return(borrowed);
    for (uint32_t first = 0; first < db.Records();) {
      // Looked at once a block, so that a stop costs at most one block of
      // work.
      if (options.stop != nullptr && options.stop->Requested()) {
        return ErrStopped();
      }
      uint32_t end =
          db.Records() - first > block ? first + block : db.Records();
      uint32_t failed = 0;
      QUESSEL_TRY(convertRecords(db, lines, out, options.includeDeleted, first,
                                 end, counts, failed, nullptr, changes));
      first = end;
    }
  }
  // The program that writes the table may want it to itself; nothing more
  // is read from it.
  db.Close();

  QUESSEL_TRY(out.Flush());
  if (options.modTime) QUESSEL_TRY(file.SetModTime(*options.modTime));
  QUESSEL_TRY(file.Sync());
  return Error();
}

// How long the final step keeps trying while other programs hold the files
// for a moment (virus scanners, indexers, sync and backup agents), in all.
constexpr int64_t kHoldBudgetMs = 2000;
constexpr int64_t kFirstPauseMs = 10;

// Writes the complete content of `temporary` into the existing CSV file
// itself: the way left when a program holds the CSV sharing reading and
// writing but not deletion, which keeps it from being replaced. Room for
// the new content is reserved first, so a full volume fails before any
// byte of the old CSV changes; then the new bytes go over the old ones and
// the end of file is set last. Returns `holdError` when the CSV cannot be
// opened that way, the reservation's error when the volume has no room;
// nothing has changed then. A copy cut short after that sets `damaged`
// and leaves the CSV noted (DamagedCSVs), to be converted again.
Error overwriteInPlace(FileSystem& fs, const std::string& temporary,
                       const std::string& output, const Error& holdError,
                       const ConvertOptions& options, bool& damaged) {
  Result<std::unique_ptr<ReadableFile>> source = fs.OpenForRead(temporary);
  if (!source.ok()) return holdError;
  Result<NamedFile> made = fs.Identify(temporary);
  if (!made.ok()) return holdError;
  const std::string identity =
      options.damaged != nullptr ? fs.IdentityOf(output) : std::string();
  // Noted before the reservation, which may already lengthen the CSV: a
  // kill from here on leaves a CSV that no update mode would convert.
  if (options.damaged != nullptr) {
    QUESSEL_TRY(options.damaged->Mark(identity));
  }
  Result<std::unique_ptr<WritableFile>> target =
      fs.OpenForOverwrite(output, made->size);
  if (!target.ok()) {
    if (options.damaged != nullptr) (void)options.damaged->Clear(identity);
    // The reservation's failure (FileSystem: "write <path>: ...") is the
    // volume's; any other is the hold's.
    const std::string& text = target.error().Text();
    return text.compare(0, 6, "write ") == 0 ? target.error() : holdError;
  }
  damaged = true;
  std::vector<char> buffer(size_t{1} << 16);
  uint64_t offset = 0;
  for (;;) {
    Result<size_t> got =
        (*source)->ReadAt(offset, buffer.data(), buffer.size());
    // The temporary file's own errors would name it; what failed for the
    // caller is still putting the CSV in place.
    if (!got.ok()) return holdError;
    if (*got == 0) break;
    QUESSEL_TRY((*target)->Write(buffer.data(), *got));
    offset += *got;
  }
  if (options.modTime) QUESSEL_TRY((*target)->SetModTime(*options.modTime));
  QUESSEL_TRY((*target)->Sync());
  (*target)->Close();
  damaged = false;
  return Error();
}

// The final step: the complete temporary file takes the CSV's place, and
// is closed. Brief holds by other programs are waited out. A hold that stays
// on the CSV itself, keeping it from being replaced but letting it be
// written, is met by writing it in place; any other hold (on the temporary
// file, say) fails the conversion, which the next cycle tries again. Where
// the volume's rename cannot replace an open file at all (FAT, exFAT, many
// shares), waiting would last as long as the other program keeps the CSV
// open, in every cycle: the CSV is written in place at once.
Error publish(FileSystem& fs, TemporaryFile& temporary,
              const std::string& output, const ConvertOptions& options,
              bool& damaged) {
  Error e;
  int64_t waited = 0;
  for (int64_t pause = kFirstPauseMs;; pause *= 2) {
    e = fs.Replace(temporary, output);
    if (!e || e.Kind() == ErrorKind::heldTarget || !IsTransientHold(e) ||
        waited >= kHoldBudgetMs) {
      break;
    }
    if (pause > kHoldBudgetMs - waited) pause = kHoldBudgetMs - waited;
    SleepMilliseconds(static_cast<uint32_t>(pause));
    waited += pause;
  }
  // Closed only now: while it is open, no clean-up removes it.
  temporary.file->Close();
  if (e && e.Kind() != ErrorKind::heldTarget) {
    if (!IsTransientHold(e) || !fs.CheckReplaceable(output)) return e;
  }
  if (e) {
    Result<FileStatus> existing = fs.Stat(output);
    if (!existing.ok() || existing->isDirectory) return e;
    QUESSEL_TRY(
        overwriteInPlace(fs, temporary.path, output, e, options, damaged));
    (void)fs.Remove(temporary.path);
  }
  // A whole CSV is in place, however it got there.
  if (options.damaged != nullptr && !options.damaged->Empty()) {
    (void)options.damaged->Clear(fs.IdentityOf(output));
  }
  return Error();
}

// Puts the CSV's metadata beside it, unless it already says the same.
Error writeMetadata(FileSystem& fs, const std::string& output, const DBF& db,
                    const TableText& text, const ConvertOptions& options) {
  CSVWTable table;
  table.fileName = BaseName(output, NativePathStyle());
  table.delimiter = options.format.delimiter;
  table.crlf = options.format.lineEnding == LineEnding::crlf;
  table.encoding = options.utf8 ? "utf-8" : CharsetName(text.codePage);
  table.decimalComma = options.decimalComma;
  table.trimmed = options.trim == TextTrim::both;
  table.deletedColumn = options.deletedColumn;
  // The names as JSON needs them: in UTF-8 whatever the CSV's encoding.
  std::optional<TextDecoder> names;
  if (!options.utf8) {
    Result<TextDecoder> decoder = TextDecoder::Open(text.codePage);
    if (decoder.ok()) names.emplace(std::move(decoder.value()));
  }
  const std::vector<DBFField>& fields = db.Fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i < text.omit.size() && text.omit[i]) continue;
    table.fields.push_back(&fields[i]);
    table.names.emplace_back(names ? names->Decode(text.names[i])
                                   : std::string_view(text.names[i]));
  }
  const std::string path = CSVWMetadataPath(output);
  const std::string content = CSVWMetadata(table);
  Result<std::string> existing = fs.ReadWholeFile(path);
  if (existing.ok() && *existing == content) return Error();
  return ReplaceFile(fs, path, content, true);
}

// Everything between the open table and the counts line: the CSV goes to a
// temporary file of its own that replaces it only when complete, so a
// failure never leaves a partial CSV that the watch loop would take as done,
// and two writers of one CSV never mix their bytes.
Error writeCSV(FileSystem& fs, DBF& db, const std::string& output,
               const ConvertOptions& options, TableText& text, Counts& counts,
               std::string* changesLine) {
  const std::string dir = dirName(output);
  if (options.mirroredFolder) {
    // A mirrored folder is a part of the output directory, and its failure
    // reads as that directory's does at the start.
    if (Error e = MakeMirroredDirectories(fs, options.outputDir, dir)) {
      return Errorf("create output directory: %w", e);
    }
  } else {
    QUESSEL_TRY(MakeDirectories(fs, dir));
  }

  // Checked before anything is created: the rename at the end would fail
  // anyway, after the whole table had been read for nothing.
  Result<FileStatus> existing = fs.Stat(output);
  if (existing.ok() && existing->isDirectory) {
    return IsDirectoryError("open", output);
  }

  Result<TemporaryFile> created = fs.CreateTemporary(dir, output);
  if (!created.ok()) return created.error();
  TemporaryFile& temporary = created.value();

  // The change file goes between the output buffer and the temporary
  // file, seeing every line on its way.
  std::optional<ChangeRecorder> changes;
  WritableFile* sink = temporary.file.get();
  if (options.changes) {
    changes.emplace(fs, *options.changes, options.format, options.bom, *sink);
    sink = &*changes;
  }
  Error e = writeTable(db, *sink, options, text, counts,
                       changes ? &*changes : nullptr);
  // A change file or a description that cannot be written keeps the old
  // CSV, so that they never disagree with the CSV.
  if (!e && changes) e = changes->Finish();
  if (!e && options.csvw) e = writeMetadata(fs, output, db, text, options);
  if (!e && changes) e = changes->Publish();
  bool complete = !e;
  bool damaged = false;
  if (!e) e = publish(fs, temporary, output, options, damaged);
  if (changes && changes->Published()) {
    // The state follows the change files, which consumers may have applied
    // already, even when the CSV could not take its new content: the next
    // conversion then tells them only what changed since.
    Error saved = changes->SaveState();
    if (!e && changesLine != nullptr) *changesLine = changes->Line();
    // The CSV is in place: it is no temporary file to remove.
    if (!e && saved) return saved;
  }
  if (e) {
    temporary.file->Close();
    // A complete new CSV is not thrown away while there is no whole CSV.
    if (!complete || (!damaged && fs.Stat(output).ok())) {
      (void)fs.Remove(temporary.path);
    }
  }
  return e;
}

}  // namespace

Error ConvertDBF(FileSystem& fs, Console& console, const std::string& input,
                 const std::string& output, const ConvertOptions& options,
                 std::string* changesLine) {
  // A CSV that another program holds without sharing writing could be
  // neither replaced nor rewritten: found before any of the table is read.
  QUESSEL_TRY(fs.CheckNotHeld(output));
  DBFOptions tableOptions;
  tableOptions.readDeleted = options.includeDeleted;
  tableOptions.trim = options.trim;
  Result<DBF> opened = OpenDBF(fs, input, tableOptions);
  if (!opened.ok()) return opened.error();
  DBF& db = opened.value();

  Counts counts;
  TableText text;
  Error e = openTableText(fs, db, input, options, text);
  if (!e) e = writeCSV(fs, db, output, options, text, counts, changesLine);
  if (!e) {
    std::string line = "Records: ";
    AppendDecimalUnsigned(line, counts.written);
    line += ", skipped: ";
    AppendDecimalUnsigned(line, counts.skipped);
    console.WriteLine(line);
  }
  db.Close();
  return e;
}

void RemoveAbandonedTemporaries(FileSystem& fs, const std::string& dir) {
  Result<std::vector<DirEntry>> entries = fs.ListDir(dir);
  if (!entries.ok()) return;
  for (const DirEntry& entry : *entries) {
    if (IsTemporaryName(entry.name))
      (void)fs.RemoveAbandoned(JoinPath(dir, entry.name, NativePathStyle()));
  }
}

}  // namespace quessel
