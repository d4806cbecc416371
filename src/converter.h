// Conversion of one DBF table into one CSV file.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace quessel {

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
};

/// Converts table `input` into the CSV file `output`, printing the counts
/// line "Records: %d, skipped: %d" on `console` after a complete
/// conversion. The CSV is written to a temporary file beside `output` and
/// put in place only when complete, so a failure leaves any existing CSV
/// untouched and no partial one. Fails with the table's open error,
/// "mkdir ...", "open ...", "read record %d: %w", "write record %d: %w",
/// the bare write error of the final flush, or "rename ...". With
/// `options`, also with the errors of OpenMemoFile and MemoFile::Read
/// (the latter as "read record %d: %w"), of TableCodePage and of
/// TextDecoder::Open, all before anything is created but the last.
Error ConvertDBF(FileSystem& fs, Console& console, const std::string& input,
                 const std::string& output,
                 const ConvertOptions& options = ConvertOptions());

}  // namespace quessel
