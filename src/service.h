// Running as a Windows service: registering it with the service manager,
// removing it, and the life of the service that the manager starts. The
// manager and the event log are the platform's (service_manager.h,
// event_log.h), which tests replace.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "service_access.h"
#include "stop.h"
#include "watch_loop.h"

namespace quessel {

inline constexpr char kServiceDescription[] =
    "Keeps a folder of CSV files in step with a tree of DBF tables.";
/// The log of a service whose configuration names none: it has no console.
inline constexpr char kServiceLogFile[] = "quessel.log";

/// The name the manager shows for the service `name`: "quessel DBF to CSV"
/// for the default name, "quessel DBF to CSV (<name>)" for any other, since
/// the manager refuses two services of one display name.
std::string ServiceDisplayName(const std::string& name);

/// Answers a control: stop and shutdown report stopPending and call
/// `requestStop`; a parameter change calls `requestReload`; interrogate
/// needs no answer but the last report. Returns false for controls the
/// service does not take.
bool HandleServiceControl(ServiceControl control, ServiceStatus& status,
                          const std::function<void()>& requestStop,
                          const std::function<void()>& requestReload);

/// The command line that runs the service named `name` in `dir`, for the
/// executable `executable` (both absolute), quoted by the Windows rules.
std::string ServiceCommandLine(const std::string& executable,
                               const std::string& name, const std::string& dir);

/// What InstallService registered.
struct InstalledService {
  std::string commandLine;
  /// What was changed on the way, one line each ("S: is a network drive
  /// ..."), to show before the command line.
  std::vector<std::string> notes;
  /// What the account was given, one line each (GrantLine), to show
  /// after the command line.
  std::vector<std::string> granted;
};

/// `path` as a service sees it: a drive letter that stands for a share
/// (mapped drive) or a folder (subst) only in the sessions that made it
/// replaced by what it stands for, with a line for `notes`. Fails with the
/// manager's error when the drive cannot be asked.
Result<std::string> ServiceVisiblePath(ServiceManager& manager,
                                       const std::string& path,
                                       std::vector<std::string>& notes);

/// Registers the service `name` to run `executable` in the absolute
/// directory `dir` as `account`, after checking that neither holds a "%"
/// (the manager would expand it at every start), that `dir`'s config.json
/// can be loaded, that only trusted accounts may change the executable,
/// its folder, `dir` and its config.json (CheckOnlyTrustedMayChange, with
/// the installing process's account among them), that
/// an account the system must know exists, and making both paths what the
/// service will see (ServiceVisiblePath). Then gives the account what it
/// needs: the right to log on as a service when NeedsServiceLogonRight,
/// and ServiceGrants (the output directory is made first; a log file at a
/// drive's root is refused; LocalSystem needs nothing). The service's name is
/// also its event source, whose texts come from `executable`. Fails with those
/// checks' errors, or the manager's; when the manager denies access, its error
/// is followed by a hint to run from an elevated prompt. A grant or a source
/// that fails removes the service again.
Result<InstalledService> InstallService(ServiceManager& manager,
                                        AccessLists& lists, FileSystem& fs,
                                        const std::string& executable,
                                        const std::string& name,
                                        const std::string& dir,
                                        const ServiceAccount& account);

/// What UninstallService took away.
struct UninstalledService {
  /// One line each: "Removed the entries of <account> from <folder>",
  /// "Skipped <folder>: it is gone", or what was kept and why (with the
  /// icacls command for an account other than the service's own).
  std::vector<std::string> revoked;
  /// The first entry that could not be removed, with the icacls command
  /// that removes it; the other folders were still done.
  Error failed;
};

/// Stops and removes the service `name` and its event source (one whose
/// texts come from another file than the registered executable is kept,
/// with a line "Kept the event source <name>: its texts come from
/// <file>"), then takes
/// from its virtual account the entries install granted it: on its
/// registered folder and on the folders its config.json names now
/// (ServiceGrants). Any other account keeps its entries, and each folder's
/// line gives the command that removes them. A folder that is gone, or a
/// configuration that cannot be read, is no failure and is said so. Fails with
/// the manager's error, followed by the hint to elevate when it denies access.
Result<UninstalledService> UninstallService(ServiceManager& manager,
                                            AccessLists& lists, FileSystem& fs,
                                            const std::string& name);

/// The service's life once the manager started it: reports startPending,
/// enters its directory with `enter` (an error there fails the start with
/// exit status 1; the log file cannot be reached then), reads config.json,
/// logs to kServiceLogFile unless "log_file" is set, reports running once
/// the start succeeded, runs the cycles until `stop`, and reports stopped
/// with the exit status it returns (0 after a stop, 1 for a failed start,
/// 2 for a configuration that cannot be loaded).
///
/// A start that fails is written to the log file when the directory was
/// entered ("ERROR: config.json: <text>", "ERROR: create output directory:
/// <text>", ...; a log file that cannot be opened is replaced by
/// kServiceLogFile for this line), and to `events` (startFailed, the text
/// after "ERROR: "). With `events`, the service also reports its start
/// with its settings, every ERROR line of the cycles (see EventConsole),
/// and its stop.
int RunAsService(ServiceStatus& status, FileSystem& fs, const StopToken& stop,
                 const StopWait& sleep, EventLog* events = nullptr,
                 const std::function<Error()>& enter = {},
                 const std::function<LocalTime()>& clock = CurrentLocalTime,
                 const std::function<int64_t()>& seconds = {});

}  // namespace quessel
