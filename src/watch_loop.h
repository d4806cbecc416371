// Start-up and the endless scan-convert-sleep cycle of the service.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "config.h"
#include "log.h"
#include "platform/platform.h"
#include "stop.h"

namespace quessel {

/// Creates the output directory, removes temporary files abandoned there,
/// and prints the banner and the settings ("Update: changed" after the
/// interval when changes are followed).
/// Fails with the directory creation error, after printing
/// "ERROR: create output directory: <text>"; nothing else is printed then.
/// With `log` and a log file set, the log is opened after the directory
/// and before the banner ("Log: <path>" after the settings, and
/// "Log size: <n> MiB" when set); a log that cannot be opened fails the
/// start after printing "ERROR: open log file: <text>".
Error StartService(FileSystem& fs, Console& console, const Config& cfg,
                   LogFile* log = nullptr);

/// What the watch loop keeps of a CSV it put in place with changes
/// followed: the modification time read back from it, as its file system
/// stored it, and the data time it stands for; none when the CSV must not
/// claim one (the table may have changed during its conversion unseen).
struct PublishedCSV {
  int64_t storedTime = 0;
  std::optional<int64_t> dataTime;
};

/// The CSVs put in place in earlier cycles, by FileSystem::IdentityOf of
/// their path;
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
/// With `cfg.Workers` above 1, up to that many tables are converted at once
/// and the console gets the same lines in the same order.
///
/// When the watch directory itself cannot be queried or listed, or names
/// a link, prints only "ERROR: watch directory: " and the error. With
/// `stop`, a requested stop ends the cycle before the next table, or
/// abandons the conversions in flight at their next block of records
/// (their temporary files removed, the CSVs as they were) without a line
/// for them. Never fails.
void RunCycle(FileSystem& fs, Console& console, const Config& cfg,
              PublishedCSVs& published, const StopToken* stop = nullptr);

/// One cycle without knowledge of earlier ones, as the first after a start.
void RunCycle(FileSystem& fs, Console& console, const Config& cfg,
              const StopToken* stop = nullptr);

/// Sleeps for a count of seconds, or less when a stop is requested.
using StopWait = std::function<void(int64_t seconds)>;

/// The whole life of a service: StartService (the log too, when set), then
/// cycles with `sleep(cfg.Interval)` after each, until `stop` is
/// requested; the log then gets the last line "Stopped.", the console
/// nothing. `started` runs once the start succeeded. Returns the exit
/// status: 1 when the start failed, 0 after the stop.
int RunService(FileSystem& fs, Console& console, const Config& cfg,
               const StopToken& stop, const StopWait& sleep,
               const std::function<LocalTime()>& clock = CurrentLocalTime,
               const std::function<void()>& started = {});

}  // namespace quessel
