// The operating system's event log, where a service's failures are looked
// for by administrators and monitoring agents. event_log_win32.cpp writes
// to the Application log; POSIX has none (the journal takes standard
// output there).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quessel {

/// The kinds of events a service writes.
enum class EventType { information, error };

/// The identifiers of the events, as the message table in quessel.exe
/// (packaging/messages.mc) numbers them; each message is its one text.
enum class EventId : uint32_t {
  started = 1,
  stopped = 2,
  startFailed = 3,
  tableError = 4,
};

/// One source of the event log.
class EventLog {
 public:
  virtual ~EventLog() = default;
  /// Writes one event with `text` as its message. Failures are ignored: a
  /// log that cannot be written must not stop the service.
  virtual void Report(EventType type, EventId id, std::string_view text) = 0;
};

/// The system's event log under the source `source`; null where the system
/// has none or it cannot be opened.
std::unique_ptr<EventLog> OpenSystemEventLog(const std::string& source);

}  // namespace quessel
