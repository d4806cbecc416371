#include "converter.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "csv.h"
#include "dbf.h"
#include "decimal.h"
#include "directories.h"
#include "encoding.h"
#include "memo.h"
#include "record_csv.h"
#include "temporary_name.h"
#include "utils.h"

namespace quessel {

namespace {

struct Counts {
  uint32_t written = 0;
  uint32_t skipped = 0;
};

// What the options make of one table: its memo file and its converter,
// both opened before anything is created.
struct TableText {
  std::vector<bool> memo;  // per field; empty when memos are off
  std::optional<MemoFile> memoFile;
  std::optional<TextDecoder> decoder;
};

Error openTableText(FileSystem& fs, const DBF& db, const std::string& input,
                    const ConvertOptions& options, TableText& text) {
  if (options.memo) {
    text.memo.resize(db.Fields().size());
    bool any = false;
    for (size_t i = 0; i < db.Fields().size(); ++i) {
      text.memo[i] = db.Fields()[i].Memo != MemoRef::none;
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
  if (options.utf8) {
    Result<uint32_t> codePage = TableCodePage(
        fs, input, options.codePage, db.LanguageDriver(), options.companions);
    if (!codePage.ok()) return codePage.error();
    Result<TextDecoder> decoder = TextDecoder::Open(*codePage);
    if (!decoder.ok()) return decoder.error();
    text.decoder.emplace(std::move(decoder.value()));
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

// Writes the header line and every active record of `db` through `file`,
// then flushes and syncs it. The file stays open until it is in place.
Error writeTable(DBF& db, WritableFile& file, const ConvertOptions& options,
                 TableText& text, Counts& counts) {
  OutputBuffer out(file, options.writeBytes);
  CSVWriter writer(out, options.format);
  if (options.bom) QUESSEL_TRY(out.Write("\xEF\xBB\xBF", 3));

  TextDecoder* decoder = text.decoder ? &*text.decoder : nullptr;
  std::vector<std::string> names;
  std::vector<std::string_view> header;
  names.reserve(db.Fields().size());
  header.reserve(db.Fields().size());
  for (const DBFField& field : db.Fields()) {
    names.emplace_back(decoder != nullptr ? decoder->Decode(field.Name)
                                          : std::string_view(field.Name));
    header.emplace_back(names.back());
  }
  QUESSEL_TRY(writer.WriteRecord(header));

  // Records go from their stored bytes straight to CSV lines, the same
  // bytes as their texts written by `writer`, without making the texts.
  std::optional<TableMemos> memos;
  if (text.memoFile) memos.emplace(*text.memoFile, db.Fields(), db.NullFlags());
  RecordCSVOptions lineOptions;
  lineOptions.nullFlags = db.NullFlags();
  lineOptions.decoder = decoder;
  lineOptions.memo = text.memo;
  lineOptions.memos = memos ? &*memos : nullptr;
  lineOptions.format = options.format;
  lineOptions.decimalComma = options.decimalComma;
  RecordCSVWriter lines(db.Fields(), out, lineOptions);
  const uint32_t stopEvery = stopCheckRecords(db.RecordSize());
  uint32_t untilStopCheck = 1;  // the first look before the first record
  for (uint32_t i = 0; i < db.Records(); ++i) {
    // Looked at once a block, so that a stop costs at most one block of
    // work, and counted down rather than divided, which would cost more
    // than the look in the inner loop.
    if (--untilStopCheck == 0) {
      untilStopCheck = stopEvery;
      if (options.stop != nullptr && options.stop->Requested()) {
        return ErrStopped();
      }
    }
    // Record numbers in messages count from 1 and include deleted records.
    uint64_t number = uint64_t{i} + 1;
    Result<StoredRecord> stored = db.ReadRecordBytes(i);
    if (!stored.ok()) {
      return Errorf("read record %d: %w", number, stored.error());
    }
    if (stored->deleted) {
      ++counts.skipped;
      continue;
    }
    if (Error e = lines.Write(stored->bytes)) {
      // Whatever failed but the output was reading a memo.
      const char* format =
          out.Failure() ? "write record %d: %w" : "read record %d: %w";
      return Errorf(format, number, e);
    }
    ++counts.written;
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
// writing but not deletion, which keeps it from being replaced. A copy cut
// short is written again by the next conversion. Returns `holdError` when
// the CSV cannot be opened that way; nothing has changed then.
Error overwriteInPlace(FileSystem& fs, const std::string& temporary,
                       const std::string& output, const Error& holdError,
                       std::optional<int64_t> modTime) {
  Result<std::unique_ptr<ReadableFile>> source = fs.OpenForRead(temporary);
  if (!source.ok()) return holdError;
  Result<std::unique_ptr<WritableFile>> target = fs.OpenForOverwrite(output);
  if (!target.ok()) return holdError;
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
  if (modTime) QUESSEL_TRY((*target)->SetModTime(*modTime));
  QUESSEL_TRY((*target)->Sync());
  (*target)->Close();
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
              const std::string& output, std::optional<int64_t> modTime) {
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
  if (!e) return e;
  if (e.Kind() != ErrorKind::heldTarget) {
    if (!IsTransientHold(e) || !fs.CheckReplaceable(output)) return e;
  }
  Result<FileStatus> existing = fs.Stat(output);
  if (!existing.ok() || existing->isDirectory) return e;
  QUESSEL_TRY(overwriteInPlace(fs, temporary.path, output, e, modTime));
  (void)fs.Remove(temporary.path);
  return Error();
}

// Everything between the open table and the counts line: the CSV goes to a
// temporary file of its own that replaces it only when complete, so a
// failure never leaves a partial CSV that the watch loop would take as done,
// and two writers of one CSV never mix their bytes.
Error writeCSV(FileSystem& fs, DBF& db, const std::string& output,
               const ConvertOptions& options, TableText& text, Counts& counts) {
  const std::string dir = dirName(output);
  QUESSEL_TRY(MakeDirectories(fs, dir));

  // Checked before anything is created: the rename at the end would fail
  // anyway, after the whole table had been read for nothing.
  Result<FileStatus> existing = fs.Stat(output);
  if (existing.ok() && existing->isDirectory) {
    return IsDirectoryError("open", output);
  }

  Result<TemporaryFile> created = fs.CreateTemporary(dir, output);
  if (!created.ok()) return created.error();
  TemporaryFile& temporary = created.value();

  Error e = writeTable(db, *temporary.file, options, text, counts);
  bool complete = !e;
  if (!e) e = publish(fs, temporary, output, options.modTime);
  if (e) {
    temporary.file->Close();
    // A complete new CSV is not thrown away while there is no CSV at all.
    if (!complete || fs.Stat(output).ok()) (void)fs.Remove(temporary.path);
  }
  return e;
}

}  // namespace

Error ConvertDBF(FileSystem& fs, Console& console, const std::string& input,
                 const std::string& output, const ConvertOptions& options) {
  // A CSV that another program holds without sharing writing could be
  // neither replaced nor rewritten: found before any of the table is read.
  QUESSEL_TRY(fs.CheckNotHeld(output));
  Result<DBF> opened = OpenDBF(fs, input);
  if (!opened.ok()) return opened.error();
  DBF& db = opened.value();

  Counts counts;
  TableText text;
  Error e = openTableText(fs, db, input, options, text);
  if (!e) e = writeCSV(fs, db, output, options, text, counts);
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
