// Conversion of one DBF table into one CSV file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "change_file.h"
#include "csv.h"
#include "field_value.h"
#include "memo.h"
#include "platform/platform.h"
#include "record_ranges.h"
#include "stop.h"

namespace quessel {

class DamagedCSVs;

/// Bytes the conversion hands to the temporary file in one write. No
/// reader sees that file before it is complete, so the size is free:
/// writes this large cost a small part of the system time of 4096-byte
/// ones, and the writeback the platform starts behind them still overlaps
/// the conversion.
constexpr size_t kConversionWriteBytes = 256 * 1024;

/// What a conversion does beyond copying the stored bytes.
struct ConvertOptions {
  /// Memo fields give the text from the table's memo file.
  bool memo = false;
  /// Field names and the texts of "C", "V" and memo fields are converted
  /// from the table's code page to UTF-8.
  bool utf8 = false;
  /// The code page of every table; 0: each table's own (TableCodePage).
  uint32_t codePage = 0;
  /// The CSV starts with the UTF-8 byte-order mark.
  bool bom = false;
  /// The CSV's delimiter and line ending.
  CSVFormat format;
  /// Numbers are written with a decimal comma (WithDecimalComma).
  bool decimalComma = false;
  /// Records marked deleted are written like the others.
  bool includeDeleted = false;
  /// Every line ends with the column "_deleted": "true" for a deleted
  /// record, "false" for an active one (with `includeDeleted`).
  bool deletedColumn = false;
  /// The trim of the texts of "C" and "V" fields and of memo texts.
  TextTrim trim = TextTrim::both;
  /// Fields whose names (as the header shows them) match one of these
  /// patterns (MatchesFieldPattern) are left out; their memos are not read.
  std::vector<std::string> omitFields;
  /// The modification time (as FileStatus::modTime) the new CSV gets before
  /// it is put in place.
  std::optional<int64_t> modTime;
  /// The size of the output buffer, and so of every write but the last.
  size_t writeBytes = kConversionWriteBytes;
  /// Where the companion files' lookups keep the directory they listed,
  /// for the next tables of one cycle; null: each lists it anew.
  DirectoryNames* companions = nullptr;
  /// The CSV's directory mirrors the table's folder below the output
  /// directory `outputDir`: it is made without following links
  /// (MakeMirroredDirectories), and failing to make it fails with
  /// "create output directory: <its error>".
  bool mirroredFolder = false;
  std::string outputDir;
  /// When requested, the conversion gives up at its next block of records
  /// with ErrStopped, as after any other failure; null: never.
  const StopToken* stop = nullptr;
  /// Workers that a table of more than a few blocks of records may borrow,
  /// each to convert blocks of its records on a thread of its own; null:
  /// the calling thread alone.
  SpareWorkers* spare = nullptr;
  /// The records of one block (between two looks at the stop request, and
  /// the share of one thread at a time); 0: about 512 KiB of table.
  uint32_t blockRecords = 0;
  /// Where the table's change file goes and its state is kept (ChangeRecorder);
  /// none: no change file.
  std::optional<ChangeTarget> changes;
  /// Beside the CSV, its CSV on the Web metadata (CSVWMetadata).
  bool csvw = false;
  /// Where a CSV is noted while it is rewritten in place, and the note
  /// taken away once a whole CSV is there; null: no notes.
  DamagedCSVs* damaged = nullptr;
};

/// Converts table `input` into the CSV file `output`, printing the counts
/// line "Records: %d, skipped: %d" on `console` after a complete
/// conversion. The CSV is written to a temporary file of its own in the
/// directory of `output` and put in place only when complete, so a failure
/// leaves any existing CSV untouched and no partial one. Brief holds of
/// other programs on the files are waited out for up to 2 seconds; a CSV
/// itself held without sharing deletion but sharing writing is then
/// rewritten in place, and so is, at once, a CSV that another program has
/// open where the volume's rename cannot replace an open file
/// (ErrorKind::heldTarget). The rewrite reserves the room first, so a full
/// volume leaves the old CSV whole; a copy cut short after that keeps the
/// complete temporary file and the note in `options.damaged`. Fails with "open
/// <output>: ..." for a CSV held without sharing writing, read-only or closed
/// to the account for writing (before the table is opened), the table's open
/// error, "mkdir ...", "open <output>: ...", "read record %d: %w", "write
/// record %d: %w" (with "write <output>: ..."), the bare write error of the
/// final flush, or "rename <output>: ...". No error names the temporary file.
/// With `options`, also with the errors of OpenMemoFile and MemoFile::Read (the
/// latter as "read record %d: %w"), of TableCodePage and of TextDecoder::Open,
/// and with "omit_fields leaves no field of this table" when the patterns leave
/// out every field of a table that has some, all before anything is created but
/// the memo read's; with `options.modTime`, failing to set it fails like a
/// write ("write <output>: ...").
///
/// With `options.changes`, the change file is published before the CSV
/// and the state saved after it, and a failure of either fails the
/// conversion (ChangeRecorder); `changesLine` then gets the line that
/// reports the change file, or stays empty when nothing changed. With
/// `options.csvw`, the metadata file (CSVWMetadataPath) is put in place
/// before the CSV, unless it already holds the same text, failing with the
/// errors of ReplaceFile, which name it.
Error ConvertDBF(FileSystem& fs, Console& console, const std::string& input,
                 const std::string& output,
                 const ConvertOptions& options = ConvertOptions(),
                 std::string* changesLine = nullptr);

/// Removes the temporary files in `dir` that writers left behind when they
/// were killed; one that a live writer is filling stays. Failures are
/// ignored: what cannot be removed now is tried again later.
void RemoveAbandonedTemporaries(FileSystem& fs, const std::string& dir);

}  // namespace quessel
