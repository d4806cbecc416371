// Start-up and the endless scan-convert-sleep cycle of the service.
#pragma once

#include "config.h"
#include "platform/platform.h"

namespace quessel {

/// Creates the output directory and prints the banner and the settings.
/// Fails with the directory creation error, after printing
/// "ERROR: create output directory: <text>"; nothing else is printed then.
Error StartService(FileSystem& fs, Console& console, const Config& cfg);

/// One cycle: scans the watch directory and converts every due table,
/// printing "Convert:", the conversion's counts line and "OK:" (then an
/// empty line) or "ERROR:". A table is due when overwriting is on or when
/// nothing exists yet under its CSV path. When the watch directory itself
/// cannot be queried or listed, prints only "ERROR: watch directory: "
/// and the error. Never fails.
void RunCycle(FileSystem& fs, Console& console, const Config& cfg);

}  // namespace quessel
