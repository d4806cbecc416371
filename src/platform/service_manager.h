// The operating system's side of running as a Windows service: the service
// manager that registers, removes and starts services, and where a running
// service reports its state. service_win32.cpp implements it,
// service_posix.cpp has none; service.h holds the logic above it, which
// tests run against fakes of this seam.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../error.h"

namespace quessel {

/// The states a service reports to its manager.
enum class ServiceState { startPending, running, stopPending, stopped };

/// Where a running service reports its state.
class ServiceStatus {
 public:
  virtual ~ServiceStatus() = default;
  /// Reports `state`; with stopped, `exitCode` 0 for a clean end, else the
  /// service's own code (the process's exit status). Each report of a
  /// pending state counts as progress (a rising check point).
  virtual void Report(ServiceState state, uint32_t exitCode = 0) = 0;
};

/// What the manager registers.
struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  /// The full command line the manager starts.
  std::string commandLine;
  /// The account it runs as; empty: LocalSystem.
  std::string account;
  /// The account's password; empty for accounts without one.
  std::string password;
};

/// What the manager keeps of a registered service.
struct RegisteredService {
  /// The full command line the manager starts.
  std::string commandLine;
  /// The account it runs as, as the manager keeps it ("LocalSystem",
  /// "NT AUTHORITY\LocalService", "NT SERVICE\<name>", ...).
  std::string account;
};

/// The controls of the manager that the service tells apart.
enum class ServiceControl { stop, shutdown, interrogate, paramChange, other };

/// What a drive letter stands for outside the session that sees it.
struct DriveTarget {
  enum Kind { local, network, substituted };
  Kind kind = local;
  /// network: the share's UNC path ("\\server\share"); substituted: the
  /// folder the letter stands for ("C:\data"); local: empty.
  std::string target;
};

/// The system's service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  /// Registers a service of its own process that starts automatically and
  /// is restarted a minute after a failure. Fails with "open service
  /// manager: <message>" or "create service <name>: <message>" (the error
  /// keeps the system's code).
  virtual Error Create(const ServiceDefinition& service) = 0;
  /// Stops the service when it runs, waiting for a start in progress to
  /// end first and for the stop, and removes it. Fails with "open service
  /// manager: ...", "open service <name>: ...", "stop service <name>: ..."
  /// or "delete service <name>: ...".
  virtual Error Delete(const std::string& name) = 0;
  /// What the manager keeps of the service `name`. Fails with "open
  /// service manager: ...", "open service <name>: ..." or "read service
  /// <name>: ...".
  virtual Result<RegisteredService> Query(const std::string& name) = 0;
  /// Hands the process to the manager, which calls `run` on a thread of
  /// its own and passes its controls to `control` (true: taken); returns
  /// once the manager is done with the service. Fails with
  /// ErrNotFromServiceManager when the manager did not start the process.
  virtual Error Dispatch(
      const std::string& name, const std::function<void(ServiceStatus&)>& run,
      const std::function<bool(ServiceControl, ServiceStatus&)>& control) = 0;
  /// Makes `source` a source of the Application event log whose texts come
  /// from the message table of `messageFile`. Fails with "register event
  /// source <source>: ...".
  virtual Error AddEventSource(const std::string& source,
                               const std::string& messageFile) = 0;
  /// The message file of the event source `source` as the registry holds
  /// it (empty: the source names none); nothing when there is no such
  /// source. Fails with "read event source <source>: ...".
  virtual Result<std::optional<std::string>> EventSourceFile(
      const std::string& source) = 0;
  /// Removes what AddEventSource made; nothing there is no failure.
  /// Fails with "remove event source <source>: ...".
  virtual Error RemoveEventSource(const std::string& source) = 0;
  /// What the drive letter `letter` ('A' to 'Z') stands for. Fails with
  /// "drive <letter>: ..." when the system cannot tell.
  virtual Result<DriveTarget> Drive(char letter) = 0;
};

/// The error of Dispatch in a process that the service manager did not
/// start.
inline const Error& ErrNotFromServiceManager() {
  static const Error error(
      "only the service manager starts \"service run\"; register the "
      "service with \"service install\" and start it with \"sc start "
      "<name>\"");
  return error;
}

/// The manager of the system; null where quessel registers no services
/// (POSIX: a systemd unit runs the plain program).
std::unique_ptr<ServiceManager> SystemServiceManager();

}  // namespace quessel
