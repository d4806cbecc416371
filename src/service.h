// Running as a Windows service: registering it with the service manager,
// removing it, and the life of the service that the manager starts. The
// manager itself is behind ServiceManager, which tests replace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "stop.h"
#include "watch_loop.h"

namespace quessel {

inline constexpr char kServiceDisplayName[] = "quessel DBF to CSV";
inline constexpr char kServiceDescription[] =
    "Keeps a folder of CSV files in step with a tree of DBF tables.";
/// The log of a service whose configuration names none: it has no console.
inline constexpr char kServiceLogFile[] = "quessel.log";

/// The states a service reports to its manager.
enum class ServiceState { startPending, running, stopPending, stopped };

/// Where a running service reports its state.
class ServiceStatus {
 public:
  virtual ~ServiceStatus() = default;
  /// Reports `state`; with stopped, `exitCode` 0 for a clean end, else the
  /// service's own code (the process's exit status).
  virtual void Report(ServiceState state, uint32_t exitCode = 0) = 0;
};

/// What the manager registers.
struct ServiceDefinition {
  std::string name;
  std::string displayName;
  std::string description;
  /// The full command line the manager starts.
  std::string commandLine;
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
  /// Stops the service when it runs, waiting for it to stop, and removes
  /// it. Fails with "open service manager: ...", "open service <name>:
  /// ...", "stop service <name>: ..." or "delete service <name>: ...".
  virtual Error Delete(const std::string& name) = 0;
  /// Hands the process to the manager, which calls `run` on a thread of
  /// its own and stops or shuts the service down through
  /// HandleServiceControl; returns once `run` has returned. Fails with
  /// ErrNotFromServiceManager when the manager did not start the process.
  virtual Error Dispatch(const std::string& name,
                         const std::function<void(ServiceStatus&)>& run) = 0;
};

/// The error of Dispatch in a process that the service manager did not
/// start.
const Error& ErrNotFromServiceManager();

/// The manager of the system; null where quessel registers no services
/// (POSIX: a systemd unit runs the plain program).
std::unique_ptr<ServiceManager> SystemServiceManager();

/// The controls of the manager that the service tells apart.
enum class ServiceControl { stop, shutdown, interrogate, other };

/// Answers a control: stop and shutdown report stopPending and call
/// `requestStop`; interrogate needs no answer but the last report. Returns
/// false for controls the service does not take.
bool HandleServiceControl(ServiceControl control, ServiceStatus& status,
                          const std::function<void()>& requestStop);

/// The command line that runs the service named `name` in `dir`, for the
/// executable `executable` (both absolute), quoted by the Windows rules.
std::string ServiceCommandLine(const std::string& executable,
                               const std::string& name, const std::string& dir);

/// Registers the service `name` to run `executable` in the absolute
/// directory `dir`, after checking that `dir`'s config.json can be loaded.
/// Returns the command line registered. Fails with ReadConfig's error, or
/// the manager's; when the manager denies access, its error is followed by
/// a hint to run from an elevated prompt.
Result<std::string> InstallService(ServiceManager& manager, FileSystem& fs,
                                   const std::string& executable,
                                   const std::string& name,
                                   const std::string& dir);

/// The service's life once the manager started it, in its directory:
/// reports startPending, reads config.json, logs to kServiceLogFile unless
/// "log_file" is set, reports running once the start succeeded, runs the
/// cycles until `stop`, and reports stopped with the exit status it
/// returns (0 after a stop, 1 for a failed start, 2 for a configuration
/// that cannot be loaded, whose error goes to kServiceLogFile as
/// "ERROR: config.json: <text>").
int RunAsService(ServiceStatus& status, FileSystem& fs, const StopToken& stop,
                 const StopWait& sleep,
                 const std::function<LocalTime()>& clock = CurrentLocalTime);

}  // namespace quessel
