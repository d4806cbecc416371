#include "service.h"

#include "config.h"
#include "log.h"
#include "platform/winsys.h"
#include "utils.h"

namespace quessel {

const Error& ErrNotFromServiceManager() {
  static const Error error(
      "only the service manager starts \"service run\"; register the "
      "service with \"service install\" and start it with \"sc start "
      "<name>\"");
  return error;
}

bool HandleServiceControl(ServiceControl control, ServiceStatus& status,
                          const std::function<void()>& requestStop) {
  switch (control) {
    case ServiceControl::stop:
    case ServiceControl::shutdown:
      status.Report(ServiceState::stopPending);
      requestStop();
      return true;
    case ServiceControl::interrogate:
      return true;
    case ServiceControl::other:
      break;
  }
  return false;
}

std::string ServiceCommandLine(const std::string& executable,
                               const std::string& name,
                               const std::string& dir) {
  // The manager runs the first element as a path even with blanks in it
  // when it is quoted, so it always is.
  std::string line = "\"" + executable + "\"";
  line += " service run --name ";
  line += QuoteWindowsArgument(name);
  line += " --dir ";
  line += QuoteWindowsArgument(dir);
  return line;
}

Result<std::string> InstallService(ServiceManager& manager, FileSystem& fs,
                                   const std::string& executable,
                                   const std::string& name,
                                   const std::string& dir) {
  // A service that cannot load its configuration would fail at every start
  // with nobody watching, so that is found now.
  Result<Config> cfg =
      ReadConfig(fs, JoinPath(dir, "config.json", PathStyle::windows));
  if (!cfg.ok()) return cfg.error();
  ServiceDefinition service;
  service.name = name;
  service.displayName = kServiceDisplayName;
  service.description = kServiceDescription;
  service.commandLine = ServiceCommandLine(executable, name, dir);
  if (Error e = manager.Create(service)) {
    if (e.Code() == kWinErrorAccessDenied) {
      return Errorf(
          "%w (registering a service takes an elevated prompt: \"Run as "
          "administrator\")",
          e);
    }
    return e;
  }
  return service.commandLine;
}

int RunAsService(ServiceStatus& status, FileSystem& fs, const StopToken& stop,
                 const StopWait& sleep,
                 const std::function<LocalTime()>& clock) {
  status.Report(ServiceState::startPending);
  NullConsole none;
  Result<Config> cfg = ReadConfig(fs, "config.json");
  if (!cfg.ok()) {
    LogFile log(fs, none, clock);
    if (!log.Open(kServiceLogFile, LogMaxBytes(0))) {
      log.Write("ERROR: config.json: " + cfg.error().Text());
    }
    status.Report(ServiceState::stopped, 2);
    return 2;
  }
  if (cfg->LogFile.empty()) cfg->LogFile = kServiceLogFile;
  int code = RunService(fs, none, *cfg, stop, sleep, clock,
                        [&] { status.Report(ServiceState::running); });
  status.Report(ServiceState::stopped, static_cast<uint32_t>(code));
  return code;
}

}  // namespace quessel
