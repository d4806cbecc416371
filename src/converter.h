// Conversion of one DBF table into one CSV file.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace quessel {

/// Bytes the conversion hands to the temporary file in one write. No
/// reader sees that file before it is complete, so the size is free:
/// writes this large cost a small part of the system time of 4096-byte
/// ones, and the writeback the platform starts behind them still overlaps
/// the conversion.
constexpr size_t kConversionWriteBytes = 256 * 1024;

/// How ConvertDBF writes.
struct ConvertOptions {
  /// The size of the output buffer, and so of every write but the last.
  size_t writeBytes = kConversionWriteBytes;
};

/// Converts table `input` into the CSV file `output`, printing the counts
/// line "Records: %d, skipped: %d" on `console` after a complete
/// conversion. The CSV is written to a temporary file beside `output` and
/// put in place only when complete, so a failure leaves any existing CSV
/// untouched and no partial one. Fails with the table's open error,
/// "mkdir ...", "open ...", "read record %d: %w", "write record %d: %w",
/// the bare write error of the final flush, or "rename ...".
Error ConvertDBF(FileSystem& fs, Console& console, const std::string& input,
                 const std::string& output,
                 const ConvertOptions& options = ConvertOptions());

}  // namespace quessel
