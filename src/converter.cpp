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
      text.memo[i] = IsMemoField(db.Version(), db.Fields()[i].Type);
      any = any || text.memo[i];
    }
    if (any) {
      Result<MemoFile> memo = OpenMemoFile(fs, input, db.Version());
      if (!memo.ok()) return memo.error();
      text.memoFile.emplace(std::move(memo.value()));
    } else {
      text.memo.clear();
    }
  }
  if (options.utf8) {
    Result<uint32_t> codePage =
        TableCodePage(fs, input, options.codePage, db.LanguageDriver());
    if (!codePage.ok()) return codePage.error();
    Result<TextDecoder> decoder = TextDecoder::Open(*codePage);
    if (!decoder.ok()) return decoder.error();
    text.decoder.emplace(std::move(decoder.value()));
  }
  return Error();
}

// Writes the header line and every active record of `db` through `file`,
// then flushes, syncs and closes it.
Error writeTable(DBF& db, WritableFile& file, const ConvertOptions& options,
                 TableText& text, Counts& counts) {
  OutputBuffer out(file, kOutputBufferSize);
  CSVWriter writer(out);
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
  RecordCSVOptions lineOptions;
  lineOptions.nullFlags = db.NullFlags();
  lineOptions.decoder = decoder;
  lineOptions.memo = text.memo;
  RecordCSVWriter lines(db.Fields(), out, lineOptions);
  RecordMemos memos;
  for (uint32_t i = 0; i < db.Records(); ++i) {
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
    const std::string_view* memoTexts = nullptr;
    if (text.memoFile) {
      if (Error e = memos.Read(*text.memoFile, db.Fields(), text.memo,
                               stored->bytes.data())) {
        return Errorf("read record %d: %w", number, e);
      }
      memoTexts = memos.Texts();
    }
    if (Error e = lines.Write(stored->bytes, memoTexts)) {
      return Errorf("write record %d: %w", number, e);
    }
    ++counts.written;
  }

  QUESSEL_TRY(out.Flush());
  QUESSEL_TRY(file.Sync());
  file.Close();
  return Error();
}

// Everything between the open table and the counts line: the CSV goes to a
// temporary file beside `output` that replaces it only when complete, so a
// failure never leaves a partial CSV that the watch loop would take as done.
Error writeCSV(FileSystem& fs, DBF& db, const std::string& output,
               const ConvertOptions& options, TableText& text, Counts& counts) {
  QUESSEL_TRY(MakeDirectories(fs, dirName(output)));

  // Checked before anything is created: the rename at the end would fail
  // anyway, after the whole table had been read for nothing.
  Result<FileStatus> existing = fs.Stat(output);
  if (existing.ok() && existing->isDirectory) {
    return IsDirectoryError("open", output);
  }

  // A fixed name, so a temporary file left by a killed process is reused
  // by the next attempt rather than piling up.
  const std::string temporary = output + ".tmp";
  Result<std::unique_ptr<WritableFile>> created = fs.CreateForWrite(temporary);
  if (!created.ok()) return created.error();
  std::unique_ptr<WritableFile> file = std::move(created.value());

  Error e = writeTable(db, *file, options, text, counts);
  if (!e) e = fs.Replace(temporary, output);
  if (e) {
    file->Close();
    (void)fs.Remove(temporary);
  }
  return e;
}

}  // namespace

Error ConvertDBF(FileSystem& fs, Console& console, const std::string& input,
                 const std::string& output, const ConvertOptions& options) {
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

}  // namespace quessel
