// Start-up and the endless scan-convert-sleep cycle of the service.
#pragma once

#include <functional>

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

/// One cycle: scans the watch directory and converts every due table,
/// printing "Convert:", the conversion's counts line and "OK:" (then an
/// empty line) or "ERROR:". A table is due when overwriting is on, when
/// nothing exists yet under its CSV path, or, with changes followed, when
/// the CSV's modification time differs from the table's (with memo text,
/// the later of the table's and its memo file's); then the first table of
/// a CSV path in walk order is the only one considered for it, and the new
/// CSV gets that time. When the watch directory itself
/// cannot be queried or listed, prints only "ERROR: watch directory: "
/// and the error. With `stop`, a requested stop ends the cycle before the
/// next table, or abandons a conversion at its next block of records
/// (its temporary file removed, the CSV as it was) without a line for it.
/// Never fails.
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
