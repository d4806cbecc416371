// Conversion of one DBF table into one CSV file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace quessel {

/// Converts table `input` into the CSV file `output`, printing the counts
/// line "Records: %d, skipped: %d" on `console` after a complete
/// conversion. The CSV is written to a temporary file of its own in the
/// directory of `output` and put in place only when complete, so a failure
/// leaves any existing CSV untouched and no partial one. Brief holds of
/// other programs on the files are waited out for up to 2 seconds; a CSV
/// held without sharing deletion but sharing writing is rewritten in place.
/// Fails with "open <output>: ..." for a CSV held without sharing writing
/// (before the table is opened), the table's open error, "mkdir ...",
/// "open <output>: ...", "read record %d: %w", "write record %d: %w" (with
/// "write <output>: ..."), the bare write error of the final flush, or
/// "rename <output>: ...". No error names the temporary file. With
/// `modTime`, the new CSV gets that modification time before it is put in
/// place; failing to set it fails like a write ("write <output>: ...").
Error ConvertDBF(FileSystem& fs, Console& console, const std::string& input,
                 const std::string& output,
                 std::optional<int64_t> modTime = std::nullopt);

/// Removes the temporary files in `dir` that writers left behind when they
/// were killed; one that a live writer is filling stays. Failures are
/// ignored: what cannot be removed now is tried again later.
void RemoveAbandonedTemporaries(FileSystem& fs, const std::string& dir);

}  // namespace quessel
