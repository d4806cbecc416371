// The requests to end the service and to reload its configuration: made
// from outside (a signal, a console control event, the service manager).
// The stop is read by the watch loop between tables and by the conversion
// between blocks of records; the reload by the watch loop between cycles,
// and both end its sleep.
#pragma once

#include <atomic>

#include "error.h"

namespace quessel {

/// A stop request, and a reload request beside it. Reading and making
/// them are single atomic operations, so a signal handler or another thread
/// may make them while the loop reads.
class StopToken {
 public:
  /// True once Request has been called.
  bool Requested() const { return requested_.load(std::memory_order_relaxed); }
  void Request() { requested_.store(true, std::memory_order_relaxed); }

  /// True from RequestReload until TakeReload.
  bool ReloadRequested() const {
    return reload_.load(std::memory_order_relaxed);
  }
  void RequestReload() { reload_.store(true, std::memory_order_relaxed); }
  /// Whether a reload was requested, the request then cleared: requests
  /// made before one is taken count as one. Const, as the loop that takes
  /// it holds the token only to read the stop.
  bool TakeReload() const { return reload_.exchange(false); }

  /// A sleep ends at either request.
  bool WakeRequested() const { return Requested() || ReloadRequested(); }

 private:
  std::atomic<bool> requested_{false};
  mutable std::atomic<bool> reload_{false};
};

/// The error of work given up because a stop was requested. It is never
/// printed: the service ends quietly.
const Error& ErrStopped();

}  // namespace quessel
