// The status file kept current while a cycle runs, so that a long cycle
// does not look like a hang to a check of the file's age.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cycle_report.h"
#include "log.h"
#include "status_file.h"

namespace quessel {

/// While a cycle runs (Begin to End), writes its status document again on
/// a thread of its own every `period`, its "running" member brought up to
/// date from the cycle's progress. Those writes report no failure of their
/// own: the writes at a cycle's start and end, made by the caller, do.
class StatusHeartbeat {
 public:
  StatusHeartbeat(FileSystem& fs, const std::string& path,
                  std::function<LocalTime()> clock,
                  std::chrono::milliseconds period);
  /// Ends a cycle still running.
  ~StatusHeartbeat();
  StatusHeartbeat(const StatusHeartbeat&) = delete;
  StatusHeartbeat& operator=(const StatusHeartbeat&) = delete;

  /// Starts the writes of `doc` (whose `running` is set) for the cycle
  /// whose progress `progress` counts; `progress` outlives End.
  void Begin(const StatusDocument& doc, const CycleProgress& progress);
  /// Stops the writes; returns once none is in flight.
  void End();

 private:
  void run();

  NullConsole quiet_;
  StatusFile file_;
  std::function<LocalTime()> clock_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  StatusDocument doc_;
  const CycleProgress* progress_ = nullptr;
  std::optional<std::thread> thread_;
};

}  // namespace quessel
