#include "converter.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "csv.h"
#include "dbf.h"
#include "decimal.h"
#include "directories.h"
#include "record_csv.h"
#include "utils.h"

namespace quessel {

namespace {

struct Counts {
  uint32_t written = 0;
  uint32_t skipped = 0;
};

// Writes the header line and every active record of `db` through `file`,
// then flushes, syncs and closes it.
Error writeTable(DBF& db, WritableFile& file, Counts& counts) {
  OutputBuffer out(file, kOutputBufferSize);
  CSVWriter writer(out);

  std::vector<std::string_view> header;
  header.reserve(db.Fields().size());
  for (const DBFField& field : db.Fields()) header.emplace_back(field.Name);
  QUESSEL_TRY(writer.WriteRecord(header));

  // Records go from their stored bytes straight to CSV lines, the same
  // bytes as their texts written by `writer`, without making the texts.
  RecordCSVWriter lines(db.Fields(), out, db.NullFlags());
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
    if (Error e = lines.Write(stored->bytes)) {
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
               Counts& counts) {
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

  Error e = writeTable(db, *file, counts);
  if (!e) e = fs.Replace(temporary, output);
  if (e) {
    file->Close();
    (void)fs.Remove(temporary);
  }
  return e;
}

}  // namespace

Error ConvertDBF(FileSystem& fs, Console& console, const std::string& input,
                 const std::string& output) {
  Result<DBF> opened = OpenDBF(fs, input);
  if (!opened.ok()) return opened.error();
  DBF& db = opened.value();

  Counts counts;
  Error e = writeCSV(fs, db, output, counts);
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
