// Start-up and the endless scan-convert-sleep cycle of the service.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "config.h"
#include "platform/platform.h"

namespace quessel {

/// Creates the output directory, removes temporary files abandoned there,
/// and prints the banner and the settings ("Update: changed" after the
/// interval when changes are followed).
/// Fails with the directory creation error, after printing
/// "ERROR: create output directory: <text>"; nothing else is printed then.
Error StartService(FileSystem& fs, Console& console, const Config& cfg);

/// What the watch loop keeps of a CSV it put in place with changes
/// followed: the modification time read back from it, as its file system
/// stored it, and the data time it stands for; none when the CSV must not
/// claim one (the table may have changed during its conversion unseen).
struct PublishedCSV {
  int64_t storedTime = 0;
  std::optional<int64_t> dataTime;
};

/// The CSVs put in place in earlier cycles, by PathIdentity of their path;
/// only the CSVs of the last cycle's tables are kept.
using PublishedCSVs = std::map<std::string, PublishedCSV>;

/// The tick of the clock that stamped `time` (nanoseconds, as
/// FileStatus::modTime), as its value shows it: whole even seconds 2 s,
/// whole seconds 1 s, multiples of 10 ms 10 ms; 0 for finer times.
int64_t ClockTick(int64_t time);

/// One cycle: scans the watch directory and converts every due table,
/// printing "Convert:", the conversion's counts line and "OK:" (then an
/// empty line) or "ERROR:". A table is due when overwriting is on, when
/// nothing exists yet under its CSV path, or, with changes followed, when
/// its CSV does not hold its data time (the table's modification time;
/// with memo text, the later of the table's and its memo file's).
///
/// With changes followed, the first table of a CSV path in walk order
/// (paths compared as the file system compares them) is the only one
/// considered for it, and the new CSV gets the data time. A CSV in
/// `published` holds the data time it was given when it still has the
/// time read back after it was put in place, so an output file system that
/// keeps coarser times (1 s, 2 s) than the table's does not make it due in
/// every cycle; a CSV not in `published` holds the data time when its own
/// time equals it. A data time within one tick (ClockTick) of the clock's
/// reading at the conversion's start may not show a write made during the
/// conversion: such a CSV claims no data time (its time is one tick
/// earlier) and is due again in the next cycle.
///
/// When the watch directory itself cannot be queried or listed, or names
/// a link, prints only "ERROR: watch directory: " and the error. Never
/// fails.
void RunCycle(FileSystem& fs, Console& console, const Config& cfg,
              PublishedCSVs& published);

/// One cycle without knowledge of earlier ones, as the first after a start.
void RunCycle(FileSystem& fs, Console& console, const Config& cfg);

}  // namespace quessel
