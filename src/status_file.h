// The status file: the service's state as one JSON document for monitoring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cycle_report.h"
#include "platform/platform.h"

namespace quessel {

/// A table that failed in the last cycle and the run of cycles it failed.
struct FailingTable {
  std::string table;
  std::string error;
  /// The start of the first cycle of the run of failures.
  LocalTime since;
  /// The cycles in a row it failed, the last included.
  int64_t cycles = 0;
};

/// A cycle in progress, as the status file shows it while it runs.
struct RunningCycle {
  LocalTime since;
  /// The time of the write that shows it.
  LocalTime updated;
  /// Listed by the cycle's walk; 0 while it still walks.
  size_t tables = 0;
  /// Decided on so far: passed over, converted or failed (with workers,
  /// handed to one).
  size_t done = 0;
};

/// What the status file says, member by member.
struct StatusDocument {
  std::string version;
  uint32_t pid = 0;
  LocalTime started;
  int64_t cycle = 0;
  std::optional<LocalTime> cycleStarted;
  std::optional<LocalTime> cycleEnded;
  std::optional<LocalTime> nextCycle;
  size_t tables = 0;
  size_t converted = 0;
  std::optional<std::string> watchError;
  /// In walk order; "failed" is their count.
  std::vector<FailingTable> failures;
  std::optional<LocalTime> stopped;
  /// In walk order, those of the last finished cycle.
  std::vector<SharedCSV> sharedCSV;
  /// The seconds slept after a cycle.
  int64_t interval = 0;
  bool once = false;
  /// None between cycles.
  std::optional<RunningCycle> running;
};

/// Appends `time` as RFC 3339 writes a local time with its offset, to the
/// second: "2026-12-14T15:04:05+01:00".
void AppendRFC3339(std::string& out, const LocalTime& time);

/// `time` moved on by `seconds` (at most a century either way), its offset
/// kept.
LocalTime AddSeconds(const LocalTime& time, int64_t seconds);

/// The document as one JSON object (RFC 8259, UTF-8) with its members in
/// their fixed order and a line feed at the end; bytes of the texts that
/// are not UTF-8 become U+FFFD.
std::string StatusJSON(const StatusDocument& doc);

/// The failures of a cycle that began at `cycleStart`, each with the run of
/// cycles it failed: one that failed in the cycle before as well carries
/// on that run, any other begins one. Tables that did not fail drop out.
std::vector<FailingTable> CarryFailures(const std::vector<FailingTable>& before,
                                        const std::vector<TableFailure>& now,
                                        const LocalTime& cycleStart);

/// The file at `path`, replaced whole at each Write. A failed write is
/// reported once, as "ERROR: status file: <error>" on `errors`, and
/// nothing more until a write works again.
class StatusFile {
 public:
  StatusFile(FileSystem& fs, Console& errors, std::string path)
      : fs_(fs), errors_(errors), path_(std::move(path)) {}
  void Write(const StatusDocument& doc);

 private:
  FileSystem& fs_;
  Console& errors_;
  std::string path_;
  bool failing_ = false;
};

}  // namespace quessel
