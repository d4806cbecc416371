// Start-up and the endless scan-convert-sleep cycle of the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "change_wait.h"
#include "config.h"
#include "cycle_report.h"
#include "exclude.h"
#include "log.h"
#include "memo.h"
#include "output_listing.h"
#include "platform/platform.h"
#include "scanner.h"
#include "stop.h"

namespace quessel {

class DamagedCSVs;

/// Creates the output directory, removes temporary files abandoned there,
/// and prints the banner and the settings ("Update: changed" after the
/// interval when changes are followed).
/// Fails with the directory creation error, after printing
/// "ERROR: create output directory: <text>"; nothing else is printed then.
/// With `log` and a log file set, the log is opened after the directory
/// and before the banner ("Log: <path>" after the settings, and
/// "Log size: <n> MiB" when set); a log that cannot be opened fails the
/// start after printing "ERROR: open log file: <text>".
/// With `outputs`, the listing of the output directory made for the
/// clean-up is kept there, for the first cycle.
Error StartService(FileSystem& fs, Console& console, const Config& cfg,
                   LogFile* log = nullptr, OutputListing* outputs = nullptr);

/// The settings lines of the banner, from "Watch:" to "Status:".
void PrintSettings(Console& console, const Config& cfg);

/// The time that says which data a CSV holds: the table's own modification
/// time, from a status query of the table itself, or with `memo` the later
/// of that and its memo file's. Nothing when the table cannot be queried.
std::optional<int64_t> DataTime(FileSystem& fs, const std::string& table,
                                bool memo, DirectoryNames& listed);

/// What a cycle's walk leaves out: `exclude`'s tables and folders and, with
/// the tree layout, the output directory inside the watch directory.
WalkLimits CycleWalkLimits(FileSystem& fs, const Config& cfg,
                           const ExcludePatterns& exclude,
                           const StopToken* stop);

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

/// What a cycle did beyond its console lines.
struct CycleOutcome {
  /// The tables the walk listed.
  size_t tables = 0;
  /// The walk listed the watch directory and no stop cut the cycle short:
  /// every listed table was decided on.
  bool complete = false;
  /// Every folder below the watch directory was listed too.
  bool walkedAll = false;
  /// The tables whose CSV path an earlier table of the walk has, in walk
  /// order.
  std::vector<SharedCSV> shared;
};

/// What the watch loop carries from one cycle to the next besides the
/// published CSVs: the folders that could not be listed, and the CSVs to
/// convert once more after a change of the settings that shape them (CSVs
/// by FileSystem::IdentityOf of their paths).
struct CycleCarry {
  /// The folders below the watch directory whose listing failed in the
  /// last cycle: reported once until they can be listed again.
  std::set<std::string> unlistedFolders;
  /// Every table whose CSV exists and is not in `converted` is due once,
  /// one table per CSV path.
  bool reconvertAll = false;
  /// CSVs still due for the current settings: a table of one of them is
  /// due in either update mode, one table per CSV path.
  std::set<std::string> due;
  /// Kept while `reconvertAll` or `due` asks for it: the CSVs put in place
  /// (added to by each cycle) and those of the tables the last walk listed.
  std::set<std::string> converted;
  std::set<std::string> met;
  /// The tables of each CSV path (by FileSystem::IdentityOf) that more than
  /// one table of the last walk had, in walk order: said once until that
  /// set of tables changes.
  std::map<std::string, std::vector<std::string>> sharing;
};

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
/// Tables whose CSV paths are one (as FileSystem::IdentityOf compares
/// them) leave the CSV to the first of them in walk order: without
/// overwriting each later one prints "Skipped: <table>: its CSV <csv> is
/// that of <first>" and is not converted; with overwriting all are
/// converted and each later one prints "Shared: <table>: its CSV <csv> is
/// also that of <first>". These lines come after the walk's errors, before
/// the first conversion; with `carry`, only in the first cycle that finds
/// that set of tables on one CSV path.
///
/// With `carry`, the CSVs it names are due once more (CycleCarry). A
/// folder below the watch directory that cannot be listed prints
/// "ERROR: list <folder>: <error>", with `carry` only in the first of the
/// cycles that cannot list it. A path that is a directory is no CSV: its
/// table is due, and its conversion fails.
/// Tables and folders that `cfg.Exclude` matches are not walked; with the
/// tree layout, CSVs lie in folders that mirror the tables' (OutputPaths),
/// made when a conversion first needs them, and the output directory is
/// not walked when it lies inside the watch directory.
///
/// With `cfg.Workers` above 1, up to that many tables are converted at once
/// and the console gets the same lines in the same order.
///
/// When the watch directory itself cannot be queried or listed, or names
/// a link, prints only "ERROR: watch directory: " and the error. With
/// `stop`, a requested stop ends the cycle before the next table, or
/// abandons the conversions in flight at their next block of records
/// (their temporary files removed, the CSVs as they were) without a line
/// for them. Never fails. With `outputs`, the cycle begins with what it
/// holds of the output directories (the start's listing) instead of
/// listing them anew. With `damaged`, a CSV noted there is converted
/// whatever the update mode, and the conversions keep the notes. With
/// `progress`, the tables listed and decided on are counted there as the
/// cycle goes.
CycleOutcome RunCycle(FileSystem& fs, Console& console, const Config& cfg,
                      PublishedCSVs& published, const StopToken* stop = nullptr,
                      CycleCarry* carry = nullptr,
                      OutputListing* outputs = nullptr,
                      DamagedCSVs* damaged = nullptr,
                      CycleProgress* progress = nullptr);

/// One cycle without knowledge of earlier ones, as the first after a start.
CycleOutcome RunCycle(FileSystem& fs, Console& console, const Config& cfg,
                      const StopToken* stop = nullptr);

/// Sleeps for a count of seconds, or less when a stop or a reload is
/// requested.
using StopWait = std::function<void(int64_t seconds)>;

/// Reads the configuration again, as the start read it.
using ConfigReload = std::function<Result<Config>()>;

/// The whole life of a service: StartService (the log too, when set), then
/// cycles with `sleep(cfg.Interval)` after each, until `stop` is
/// requested; the log then gets the last line "Stopped.", the console
/// nothing. `started` runs once the start succeeded. With `once`, the run
/// ends after its first cycle (or a stop during it).
///
/// The settings memory (SettingsMemory) decides whether the first cycle
/// converts the existing CSVs once more, and which CSVs are still due from
/// an earlier change; it is written after the first cycle that decided on
/// every table of every folder, and again when CSVs still due are done or
/// their tables gone. A memory that cannot be found, read, parsed or
/// written shows "ERROR: settings memory: <error>; every existing CSV is
/// converted once at each start until it can be written" once, and the
/// first cycles then convert every existing CSV once. With `cfg.StatusFile`,
/// the status document is written at the start, when each cycle begins,
/// every `statusEvery` while it runs (StatusHeartbeat), after it and at the
/// stop (StatusFile). With `cfg.WatchEvents` (and without `once`), the
/// tree's change notifications from `openChanges` may end each sleep early
/// (ChangeWait).
///
/// With `reload` and without `once`, a reload requested on `stop` (during
/// a cycle or a sleep) is taken once the cycle has ended: the configuration
/// `reload` gives is started as StartService starts one (its output
/// directory made, the log opened at its path), "Reloaded:" and the
/// settings lines (PrintSettings) and an empty line are printed, the
/// status file, the change notifications and the settings memory (which
/// converts every existing CSV once when a setting that shapes them
/// changed) follow the new settings, and the next cycle begins at once. A
/// configuration that cannot be loaded prints "ERROR: reload config.json:
/// <error>"; one whose output directory or log cannot be made prints the
/// start's "ERROR: create output directory: " or "ERROR: open log file: "
/// line; the running settings are kept then, and the service sleeps for
/// another interval.
///
/// Returns the exit status: 1 when the start failed; with `once`, 4 when a
/// stop came before its cycle ended, 3 when the run printed an "ERROR:"
/// line after its start, else 0; 0 after a stop.
int RunService(FileSystem& fs, Console& console, const Config& cfg,
               const StopToken& stop, const StopWait& sleep,
               const std::function<LocalTime()>& clock = CurrentLocalTime,
               const std::function<void()>& started = {}, bool once = false,
               const OpenChangeSource& openChanges = WatchTreeUntilStop,
               std::chrono::milliseconds statusEvery = std::chrono::seconds(10),
               const ConfigReload& reload = {});

}  // namespace quessel
