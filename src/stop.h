// The request to end the service: made from outside (a signal, a console
// control event, the service manager) and read by the watch loop between
// tables and by the conversion between blocks of records.
#pragma once

#include <atomic>

#include "error.h"

namespace quessel {

/// A stop request. Reading and making it are single atomic operations, so
/// a signal handler or another thread may make it while the loop reads.
class StopToken {
 public:
  /// True once Request has been called.
  bool Requested() const { return requested_.load(std::memory_order_relaxed); }
  void Request() { requested_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};

/// The error of work given up because a stop was requested. It is never
/// printed: the service ends quietly.
const Error& ErrStopped();

}  // namespace quessel
