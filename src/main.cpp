// The service's entry point: read the command line, load the configuration,
// prepare the output directory, then scan, convert and sleep until stopped.
#include <memory>
#include <string>

#include "command_line.h"
#include "config.h"
#include "config_check.h"
#include "platform/platform.h"
#include "service.h"
#include "watch_loop.h"

namespace quessel {
namespace {

int installService(ServiceManager& manager, const CommandLine& line) {
  Console& console = StandardOutput();
  Result<std::string> executable = ExecutablePath();
  Result<std::string> dir = AbsolutePath(line.dir.empty() ? "." : line.dir);
  // The first failure wins: the executable's error when its lookup failed, otherwise the
  // directory's, which is no error when both lookups succeeded.
  Error e = !executable.ok() ? executable.error() : dir.error();
  if (!e) {
    std::unique_ptr<AccessLists> lists = SystemAccessLists();
    Result<ServiceAccount> account = ChooseServiceAccount(
        RealFileSystem(), line.name, line.account, line.passwordFile);
    // A failed account choice is passed on as the install result, so one error path below prints
    // it.
    Result<InstalledService> installed =
        account.ok() ? InstallService(manager, *lists, RealFileSystem(),
                                      *executable, line.name, *dir, *account)
                     : Result<InstalledService>(account.error());
    // On success the notes come first, then the installed command line, then each granted right,
    // and the exit status is 0.
    if (installed.ok()) {
      for (const std::string& note : installed->notes) {
        console.WriteLine(note);
      }
      console.WriteLine("Installed service " + line.name + ": " +
                        installed->commandLine);
      for (const std::string& grant : installed->granted) {
        console.WriteLine(grant);
      }
      return 0;
    }
    e = installed.error();
  }
  // Every failure ends here with one "ERROR: " line and exit status 1.
  console.WriteLine("ERROR: " + e.Text());
  return 1;
}

int uninstallService(ServiceManager& manager, const CommandLine& line) {
  Console& console = StandardOutput();
  std::unique_ptr<AccessLists> lists = SystemAccessLists();
  Result<UninstalledService> removed =
      UninstallService(manager, *lists, RealFileSystem(), line.name);
  // A removal that fails outright prints only its error.
  if (!removed.ok()) {
    console.WriteLine("ERROR: " + removed.error().Text());
    return 1;
  }
  console.WriteLine("Removed service " + line.name);
  for (const std::string& revoked : removed->revoked) {
    console.WriteLine(revoked);
  }
  // The service is removed by now and its revoked rights are printed, but a failure reported after
  // the removal still makes the exit status 1.
  if (removed->failed) {
    console.WriteLine("ERROR: " + removed->failed.Text());
    return 1;
  }
  return 0;
}

int runService(ServiceManager& manager, const CommandLine& line) {
  // The run callback writes the exit status through this reference, and it is returned only after
  // Dispatch comes back.
  int status = 0;
  auto run = [&](ServiceStatus& report) {
    std::unique_ptr<EventLog> events = OpenSystemEventLog(line.name);
    // A missing directory means no change; the callback is handed to RunAsService instead of
    // changing directory here.
    auto enter = [&]() -> Error {
      return line.dir.empty() ? Error() : ChangeDirectory(line.dir);
    };
    status = RunAsService(report, RealFileSystem(), ProcessStop(), WaitForStop,
                          events.get(), enter);
  };
  auto control = [](ServiceControl kind, ServiceStatus& report) {
    return HandleServiceControl(kind, report, RequestStop, RequestReload);
  };
  // A dispatch failure goes raw to standard error with the program's prefix, since the console may
  // not be there.
  if (Error e = manager.Dispatch(line.name, run, control)) {
    WriteStandardError("quessel: " + e.Text() + "\n");
    return 1;
  }
  return status;
}

}  // namespace
}  // namespace quessel

int main(int argc, char** argv) {
  using namespace quessel;
  std::unique_ptr<ServiceManager> services = SystemServiceManager();
  // A platform without a service manager gives null, and the parser and the usage text are told
  // so.
  const bool withService = services != nullptr;
  Result<CommandLine> line =
      ParseCommandLine(ProgramArguments(argc, argv), withService);
  if (!line.ok()) {
    WriteStandardError("quessel: " + line.error().Text() + "\n" +
                       UsageText(withService));
    // A bad command line exits with 2 and the usage text, apart from the 0 and 1 of the commands.
    return 2;
  }
  switch (line->command) {
    case Command::version:
      StandardOutput().WriteLine("quessel " QUESSEL_VERSION);
      return 0;
    case Command::help: {
      std::string usage = UsageText(withService);
      // The last character of the usage is dropped because WriteLine ends the line itself; the
      // error path above writes the text whole.
      usage.pop_back();
      StandardOutput().WriteLine(usage);
      return 0;
    }
    case Command::serviceInstall:
      return installService(*services, *line);
    case Command::serviceUninstall:
      return uninstallService(*services, *line);
    case Command::serviceRun:
      return runService(*services, *line);
    case Command::check:
    case Command::run:
      break;
  }
  Console& console = StandardOutput();
  // Both check and run enter the directory first, so the relative "config.json" below names the
  // file inside it.
  if (!line->dir.empty()) {
    if (Error e = ChangeDirectory(line->dir)) {
      console.WriteLine("ERROR: " + e.Text());
      return 1;
    }
  }
  if (line->command == Command::check) {
    // A check ends here, before any stop handler is installed or the console mode is changed.
    return RunCheck(RealFileSystem(), console, WriteStandardError,
                    "config.json");
  }
  // Handlers first: a stop at any moment after the console's mode changed
  // ends through the way that gives the mode back.
  InstallStopHandlers();
  PrepareConsole();
  FileSystem& fs = RealFileSystem();
  // The configuration is loaded once up front, while the reload callback reads the same path anew
  // whenever it is called.
  const Config cfg = LoadConfig(fs, "config.json");
  // ExitProcess gives the console its input mode back on every way out.
  // The directory was entered: the path names the same file as at the
  // start.
  const ConfigReload reload = [&fs] { return ReadConfig(fs, "config.json"); };
  ExitProcess(RunService(fs, console, cfg, ProcessStop(), WaitForStop,
                         CurrentLocalTime, {}, line->once, WatchTreeUntilStop,
                         std::chrono::seconds(10), reload));
}
