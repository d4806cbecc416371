// Start-up and the endless scan-convert-sleep cycle of the service.
#pragma once

#include "config.h"
#include "platform/platform.h"

namespace quessel {

/// Creates the output directory, removes temporary files abandoned there,
/// and prints the banner and the settings ("Update: changed" after the
/// interval when changes are followed).
/// Fails with the directory creation error, after printing
/// "ERROR: create output directory: <text>"; nothing else is printed then.
Error StartService(FileSystem& fs, Console& console, const Config& cfg);

/// One cycle: scans the watch directory and converts every due table,
/// printing "Convert:", the conversion's counts line and "OK:" (then an
/// empty line) or "ERROR:". A table is due when overwriting is on, when
/// nothing exists yet under its CSV path, or, with changes followed, when
/// the CSV's modification time differs from the table's (with memo text,
/// the later of the table's and its memo file's); then the first table of
/// a CSV path in walk order is the only one considered for it, and the new
/// CSV gets that time. When the watch directory itself
/// cannot be queried or listed, prints only "ERROR: watch directory: "
/// and the error. Never fails.
void RunCycle(FileSystem& fs, Console& console, const Config& cfg);

}  // namespace quessel
