// Conversion of one DBF table into one CSV file.
#pragma once

#include <string>

#include "platform/platform.h"

namespace quessel {

/// Converts table `input` into the CSV file `output`, printing the counts
/// line "Records: %d, skipped: %d" on `console` after a complete
/// conversion. The CSV is written to a temporary file beside `output` and
/// put in place only when complete, so a failure leaves any existing CSV
/// untouched and no partial one. Fails with the table's open error,
/// "mkdir ...", "open ...", "read record %d: %w", "write record %d: %w",
/// the bare write error of the final flush, or "rename ...".
Error ConvertDBF(FileSystem& fs, Console& console, const std::string& input,
                 const std::string& output);

}  // namespace quessel
