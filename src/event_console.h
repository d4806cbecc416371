// What a service without a console tells the system's event log: the
// settings it started with, a start that failed, and each failure of its
// cycles, from the same lines the console and the log file get.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/event_log.h"
#include "platform/platform.h"

namespace quessel {

/// Seconds on a clock that only moves forward, for the limit on repeats.
int64_t MonotonicSeconds();

/// A console that passes every line on and reports to an event log:
/// before Started, the settings lines of the banner are kept and each
/// "ERROR: " line is a startFailed error with the text after "ERROR: ";
/// from Started on, each "ERROR: " line is a tableError with the line of
/// its table ("Convert: <table>") before it when there is one. The same
/// table and text are reported when they begin and then at most once in
/// kRepeatSeconds; an "OK: " line of the table ends its run of failures.
class EventConsole final : public Console {
 public:
  static constexpr int64_t kRepeatSeconds = 60 * 60;

  EventConsole(Console& next, EventLog& events,
               std::function<int64_t()> seconds = MonotonicSeconds);

  void WriteLine(std::string_view line) override;

  /// The start succeeded: reports `started` with the settings lines seen
  /// so far, one per line.
  void Started();

  /// The text of the last start failure reported; empty when none.
  const std::string& StartError() const { return startError_; }

 private:
  void reportTableError(std::string_view text);

  Console& next_;
  EventLog& events_;
  std::function<int64_t()> seconds_;
  bool started_ = false;
  // The banner's decoration ends at its first empty line; the settings
  // follow it.
  bool inSettings_ = false;
  std::string settings_;
  std::string startError_;
  // The table of the conversion whose lines are coming, from its
  // "Convert: " line to its "OK: " or "ERROR: " line.
  std::string table_;
  // When each failure (table, a line feed, text) was last reported.
  std::unordered_map<std::string, int64_t> reported_;
  int64_t lastPrune_ = 0;
};

}  // namespace quessel
