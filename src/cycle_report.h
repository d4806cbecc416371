// What a cycle reported, read off the lines it prints.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace quessel {

/// A table whose conversion failed, as its lines showed it.
struct TableFailure {
  std::string table;  ///< the text after "Convert: "
  std::string error;  ///< the text after "ERROR: "
};

/// A table left out of a cycle (or, with overwriting, converted as well)
/// because an earlier table in walk order has the same CSV path.
struct SharedCSV {
  std::string table;
  std::string csv;
  /// The table the CSV is that of: the first of that CSV path in walk order.
  std::string with;
};

/// How far a running cycle is, read on other threads while it runs.
struct CycleProgress {
  /// The tables its walk listed; 0 while it still walks.
  std::atomic<size_t> tables{0};
  /// The tables decided on: passed over, converted or failed (with
  /// workers, handed to one).
  std::atomic<size_t> done{0};
};

/// A console that passes every line on and keeps count of what the lines
/// since the last Begin said: the "OK:" lines, the tables with an "ERROR:"
/// line after their "Convert:" line, the watch directory's error and every
/// "ERROR:" line at all. The lines are the one record of a cycle's results
/// that every way of converting (one worker or many) already keeps in
/// order, so reading them here needs nothing of the conversions.
class CycleReport final : public Console {
 public:
  explicit CycleReport(Console& console) : console_(console) {}

  void WriteLine(std::string_view line) override;

  /// Forgets what was counted.
  void Begin();

  size_t Converted() const;
  std::vector<TableFailure> Failures() const;
  std::optional<std::string> WatchError() const;
  /// Every "ERROR:" line since Begin, whatever it was about.
  size_t ErrorLines() const;

 private:
  Console& console_;
  mutable std::mutex mutex_;
  std::optional<std::string> converting_;
  size_t converted_ = 0;
  std::vector<TableFailure> failures_;
  std::optional<std::string> watchError_;
  size_t errorLines_ = 0;
};

}  // namespace quessel
