#include "service.h"

#include <memory>
#include <optional>
#include <utility>

#include "command_line.h"
#include "config.h"
#include "directories.h"
#include "event_console.h"
#include "log.h"
#include "platform/winsys.h"
#include "platform/wtf8.h"
#include "utils.h"

namespace quessel {

namespace {

constexpr char kDisplayName[] = "quessel DBF to CSV";

// The manager's access denied, with what the operator can do about it.
Error withElevationHint(Error e, std::string_view action) {
  if (e.Code() != kWinErrorAccessDenied) return e;
  return Errorf(
      "%w (%s a service takes an elevated prompt: \"Run as "
      "administrator\")",
      e, action);
}

// The drive letter `path` begins with ("S:", "S:\..."), or 0.
char driveLetter(const std::string& path) {
  if (path.size() < 2 || path[1] != ':') return 0;
  if (path.size() > 2 && path[2] != '\\' && path[2] != '/') return 0;
  const char letter = static_cast<char>(path[0] & ~0x20);
  return letter >= 'A' && letter <= 'Z' ? letter : 0;
}

}  // namespace

std::string ServiceDisplayName(const std::string& name) {
  if (name == kDefaultServiceName) return kDisplayName;
  return std::string(kDisplayName) + " (" + name + ")";
}

bool HandleServiceControl(ServiceControl control, ServiceStatus& status,
                          const std::function<void()>& requestStop,
                          const std::function<void()>& requestReload) {
  switch (control) {
    case ServiceControl::stop:
    case ServiceControl::shutdown:
      status.Report(ServiceState::stopPending);
      requestStop();
      return true;
    case ServiceControl::interrogate:
      return true;
    case ServiceControl::paramChange:
      requestReload();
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

Result<std::string> ServiceVisiblePath(ServiceManager& manager,
                                       const std::string& path,
                                       std::vector<std::string>& notes) {
  std::string visible = path;
  // A subst letter may stand for a folder on another subst or mapped
  // letter; the system allows no cycle, and a few steps cover any chain.
  for (int step = 0; step < 8; ++step) {
    const char letter = driveLetter(visible);
    if (letter == 0) break;
    Result<DriveTarget> drive = manager.Drive(letter);
    if (!drive.ok()) return drive.error();
    if (drive->kind == DriveTarget::local || drive->target.empty()) break;
    std::string rest = visible.substr(2);
    std::string target = drive->target;
    if (!rest.empty() && !target.empty() &&
        (target.back() == '\\' || target.back() == '/')) {
      target.pop_back();
    }
    if (rest.empty() && driveLetter(target) == 0) rest = "\\";
    const std::string was = visible;
    visible = target + rest;
    notes.push_back(std::string(1, letter) +
                    (drive->kind == DriveTarget::network
                         ? ": is a network drive of this session, which a "
                           "service does not see; registered "
                         : ": is a subst drive of this session, which a "
                           "service does not see; registered ") +
                    was + " as " + visible);
  }
  return visible;
}

namespace {

// The folders of a service and what its account needs on them.
struct ServiceFolders {
  std::string outputDir;
  std::vector<AccessGrant> grants;
};

// The folders that `cfg` names for a service working in `serviceDir`, as
// the service sees them: a relative path is inside its working folder, and
// a drive of this session stands for what it stands for. Fails when a
// drive cannot be asked, or for a log file at a drive's root, whose grant
// would reach every file of the drive.
Result<ServiceFolders> serviceFolders(ServiceManager& manager,
                                      const Config& cfg,
                                      const std::string& serviceDir) {
  Error e;
  auto seen = [&](const std::string& path) -> std::string {
    const bool absolute =
        VolumeNameLength(path, PathStyle::windows) > 0 ||
        (!path.empty() && IsSeparator(path[0], PathStyle::windows));
    if (!absolute) return JoinPath(serviceDir, path, PathStyle::windows);
    std::vector<std::string> ignored;
    Result<std::string> visible = ServiceVisiblePath(manager, path, ignored);
    if (!visible.ok() && !e) e = visible.error();
    return visible.ok() ? *visible : path;
  };
  // A grant of modify at a drive's root reaches every file of the drive.
  auto driveRoot = [](const std::string& folder) {
    const bool share = folder.size() >= 2 &&
                       IsSeparator(folder[0], PathStyle::windows) &&
                       IsSeparator(folder[1], PathStyle::windows);
    return !share && CleanPath(folder, PathStyle::windows).size() <=
                         VolumeNameLength(folder, PathStyle::windows) + 1;
  };
  ServiceFolders folders;
  folders.outputDir = seen(cfg.OutputDir);
  if (driveRoot(folders.outputDir)) {
    return Errorf(
        "the output directory %s is the root of its drive, and the "
        "service's account would need modify on the whole drive; choose a "
        "folder of its own for it",
        folders.outputDir);
  }
  std::string logDir;
  if (!cfg.LogFile.empty()) {
    const std::string logFile = seen(cfg.LogFile);
    logDir = dirName(logFile, PathStyle::windows);
    if (driveRoot(logDir)) {
      return Errorf(
          "the log file %s is at the root of its drive, and the service's "
          "account would need modify on the whole drive; choose a folder of "
          "its own for it",
          logFile);
    }
  }
  folders.grants =
      ServiceGrants(serviceDir, folders.outputDir, seen(cfg.WatchDir), logDir);
  if (e) return e;
  return folders;
}

// Refuses a path of `cfg` on a drive letter of this logon alone: the
// grants would reach what it stands for, but the service, reading the
// file, would find no such drive at every start.
Error checkSessionDrives(ServiceManager& manager, const Config& cfg) {
  for (const std::string* path :
       {&cfg.OutputDir, &cfg.WatchDir, &cfg.LogFile}) {
    std::vector<std::string> notes;
    Result<std::string> visible = ServiceVisiblePath(manager, *path, notes);
    if (!visible.ok()) return visible.error();
    if (notes.empty()) continue;
    const char letter = driveLetter(*path);
    Result<DriveTarget> drive = manager.Drive(letter);
    if (!drive.ok()) return drive.error();
    return Errorf(
        "config.json names %s:, a drive %s for this logon only; use %s",
        std::string(1, letter),
        drive->kind == DriveTarget::network ? "mapped" : "substituted",
        *visible);
  }
  return Error();
}

// Takes back from the service's own virtual account what `made` granted
// it, after a failed install; another account's entries may predate it.
void revokeGrants(AccessLists& lists, const ServiceAccount& account,
                  const std::string& name, const std::string& grantee,
                  const std::vector<AccessGrant>& made) {
  if (!EqualFoldASCII(account.name, "NT SERVICE\\" + name)) return;
  for (const AccessGrant& grant : made) (void)lists.Revoke(grant.path, grantee);
}

}  // namespace

Result<InstalledService> InstallService(ServiceManager& manager,
                                        AccessLists& lists, FileSystem& fs,
                                        const std::string& executable,
                                        const std::string& name,
                                        const std::string& dir,
                                        const ServiceAccount& account) {
  // The image path is an expandable string: the manager would replace
  // "%NAME%" pairs at every start, so the service would run elsewhere.
  const std::pair<const char*, const std::string*> expanded[] = {
      {"the service name", &name},
      {"the folder", &dir},
      {"the executable's path", &executable}};
  for (const auto& [what, text] : expanded) {
    if (text->find('%') != std::string::npos) {
      return Errorf(
          "%s %s holds \"%%\", which the service manager expands at every "
          "start; choose one without it",
          what, *text);
    }
  }
  // A service that cannot load its configuration would fail at every start
  // with nobody watching, so that is found now.
  Result<Config> cfg =
      ReadConfig(fs, JoinPath(dir, "config.json", PathStyle::windows));
  if (!cfg.ok()) return cfg.error();
  // The service runs the executable and follows the configuration with
  // its account's rights: whoever may change them may act as the service.
  const std::string exeFolder = dirName(executable, PathStyle::windows);
  const std::pair<std::string, bool> trustedPaths[] = {
      {executable, false},
      {exeFolder, true},
      {dir, true},
      {JoinPath(dir, "config.json", PathStyle::windows), false}};
  Result<std::string> installer = lists.ProcessAccount();
  if (!installer.ok()) return installer.error();
  for (const auto& [path, folder] : trustedPaths) {
    QUESSEL_TRY(
        CheckOnlyTrustedMayChange(lists, path, folder, account, *installer));
  }
  // Whoever may rename a folder on the way may put one of their own there.
  for (const std::string& folder : {exeFolder, dir}) {
    QUESSEL_TRY(CheckFoldersOnTheWay(lists, folder, account, *installer));
  }
  QUESSEL_TRY(checkSessionDrives(manager, *cfg));
  // The built-in accounts always exist, and a virtual account only once
  // its service does; any other is asked now, before a service is
  // registered that could never start.
  if (account.sid.empty() && !account.password.empty()) {
    Result<bool> exists = lists.AccountExists(account.name);
    if (!exists.ok()) return exists.error();
    if (!*exists) {
      return Errorf("the account %s does not exist", account.name);
    }
  }
  InstalledService installed;
  Result<std::string> serviceDir =
      ServiceVisiblePath(manager, dir, installed.notes);
  if (!serviceDir.ok()) return serviceDir.error();
  Result<std::string> serviceExecutable =
      ServiceVisiblePath(manager, executable, installed.notes);
  if (!serviceExecutable.ok()) return serviceExecutable.error();
  // The source names the service's texts; another program's of the same
  // name would lose its own, and uninstall would delete it.
  Result<std::optional<std::string>> source = manager.EventSourceFile(name);
  if (!source.ok()) return source.error();
  if (source->has_value() && !EqualFoldASCII(**source, *serviceExecutable)) {
    return Errorf(
        "the event source %s belongs to another program (%s); choose another "
        "name with --name",
        name, (*source)->empty() ? "no message file" : **source);
  }
  ServiceDefinition service;
  service.name = name;
  service.displayName = ServiceDisplayName(name);
  service.description = kServiceDescription;
  service.commandLine =
      ServiceCommandLine(*serviceExecutable, name, *serviceDir);
  service.account = account.name;
  service.password = account.password;
  if (Error e = manager.Create(service)) {
    return withElevationHint(std::move(e), "registering");
  }
  // LocalSystem may do anything already; every other account gets what it
  // needs. The virtual account exists from here on.
  // By SID where it is known: a virtual account's name means nothing to
  // the system once its service is gone.
  const std::string known = AccountSid(account);
  const std::string grantee = known.empty() ? account.name : known;
  std::vector<AccessGrant> made;
  if (!account.name.empty()) {
    Error e;
    // Without the right the manager refuses to start the service (1069).
    if (NeedsServiceLogonRight(account)) {
      e = lists.AllowServiceLogon(grantee);
      if (!e) {
        installed.granted.push_back("Granted " + account.name +
                                    " the right to log on as a service");
      }
    }
    Result<ServiceFolders> folders =
        e ? Result<ServiceFolders>(e)
          : serviceFolders(manager, *cfg, *serviceDir);
    if (!folders.ok()) e = folders.error();
    for (size_t i = 0; !e && i < folders->grants.size(); ++i) {
      const AccessGrant& grant = folders->grants[i];
      // The output directory is the service's to make at its start, but a
      // grant needs it now.
      if (!grant.share && grant.path == folders->outputDir) {
        e = MakeDirectories(fs, grant.path, PathStyle::windows);
      }
      if (!e && !grant.share) {
        e = lists.Grant(grant.path, grantee, grant.right);
        if (!e) made.push_back(grant);
      }
      if (!e) installed.granted.push_back(GrantLine(account.name, grant));
    }
    if (e) {
      // A service that cannot reach its folders would fail at every start.
      revokeGrants(lists, account, name, grantee, made);
      (void)manager.Delete(name);
      return withElevationHint(std::move(e), "registering");
    }
  }
  if (Error e = manager.AddEventSource(name, *serviceExecutable)) {
    // A service whose failures reach no event log is what this install
    // exists to prevent; half a registration is worse than none.
    revokeGrants(lists, account, name, grantee, made);
    (void)manager.Delete(name);
    return withElevationHint(std::move(e), "registering");
  }
  installed.commandLine = service.commandLine;
  return installed;
}

namespace {

// The value of "--dir" in a command line that ServiceCommandLine made;
// empty when it has none.
std::string registeredDir(const std::string& commandLine) {
  const std::vector<std::wstring> args =
      SplitWindowsCommandLine(UTF16FromUTF8(commandLine, UTF8Flavor::wtf8));
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == L"--dir") return WTF8FromUTF16(args[i + 1]);
  }
  return std::string();
}

// The executable a command line runs; empty when it has none.
std::string registeredExecutable(const std::string& commandLine) {
  const std::vector<std::wstring> args =
      SplitWindowsCommandLine(UTF16FromUTF8(commandLine, UTF8Flavor::wtf8));
  return args.empty() ? std::string() : WTF8FromUTF16(args[0]);
}

bool gone(const Error& e) {
  return e.Code() == kWinErrorFileNotFound || e.Code() == kWinErrorPathNotFound;
}

}  // namespace

Result<UninstalledService> UninstallService(ServiceManager& manager,
                                            AccessLists& lists, FileSystem& fs,
                                            const std::string& name) {
  // What the service was installed with is read before it goes; a service
  // that cannot be opened fails the removal below with the same error. A
  // virtual account is known by name only while its service exists, so
  // the account's SID is looked up now too.
  Result<RegisteredService> registered = manager.Query(name);
  ServiceAccount account;
  Error unknown;
  if (registered.ok()) {
    account = RegisteredAccount(registered->account);
    if (!account.name.empty() && account.sid.empty()) {
      Result<std::string> sid = lists.AccountSid(account.name);
      if (sid.ok()) {
        account.sid = *sid;
      } else {
        unknown = sid.error();
      }
    }
  }
  if (Error e = manager.Delete(name)) {
    return withElevationHint(std::move(e), "removing");
  }
  UninstalledService removed;
  // Only the service's own source goes: one of its name whose texts come
  // from another program's file is that program's.
  Result<std::optional<std::string>> source = manager.EventSourceFile(name);
  if (registered.ok() && source.ok() && source->has_value() &&
      !EqualFoldASCII(**source,
                      registeredExecutable(registered->commandLine))) {
    removed.revoked.push_back(
        "Kept the event source " + name + ": its texts come from " +
        ((*source)->empty() ? "no message file" : **source));
  } else if (Error e = manager.RemoveEventSource(name)) {
    return withElevationHint(std::move(e), "removing");
  }
  // Nothing can be taken back without knowing the account and the folder.
  auto keptAll = [&](const std::string& why) {
    removed.revoked.push_back("Kept the entries install granted: " + why);
    return removed;
  };
  if (!registered.ok()) return keptAll(registered.error().Text());
  if (account.name.empty()) return removed;  // LocalSystem got nothing
  if (unknown) return keptAll(unknown.Text());
  const std::string dir = registeredDir(registered->commandLine);
  if (dir.empty()) {
    return keptAll("the service's command line names no folder: " +
                   registered->commandLine);
  }
  // The folders come from the configuration as it is now: those it named
  // at the install and names no more keep their entries.
  std::vector<AccessGrant> grants = {{dir, AccessRight::modify}};
  Result<Config> cfg =
      ReadConfig(fs, JoinPath(dir, "config.json", PathStyle::windows));
  Result<ServiceFolders> folders = cfg.ok()
                                       ? serviceFolders(manager, *cfg, dir)
                                       : Result<ServiceFolders>(cfg.error());
  if (folders.ok()) {
    grants = folders->grants;
  } else {
    removed.revoked.push_back(
        "Kept the entries on the folders that config.json names: " +
        folders.error().Text());
  }
  // Only the service's own virtual account is known to hold nothing but
  // what install gave it. A built-in or named account may serve other
  // services on the same folders, or have had its entries before the
  // install, which merged them with its own: taking them could stop
  // another program, so they are kept and the operator decides.
  const bool own = EqualFoldASCII(account.name, "NT SERVICE\\" + name);
  for (const AccessGrant& grant : grants) {
    if (grant.share) continue;
    if (!own) {
      Result<FileStatus> there = fs.Stat(grant.path);
      if (!there.ok() && gone(there.error())) {
        removed.revoked.push_back("Skipped " + grant.path + ": it is gone");
        continue;
      }
      removed.revoked.push_back(
          "Kept the entries of " + account.name + " on " + grant.path +
          ": the account is not the service's own; where nothing else needs "
          "them, as an administrator run: icacls \"" +
          grant.path + "\" /remove:g *" + account.sid);
      continue;
    }
    Result<bool> revoked = lists.Revoke(grant.path, account.sid);
    if (revoked.ok()) {
      if (*revoked) {
        removed.revoked.push_back("Removed the entries of " + account.name +
                                  " from " + grant.path);
      }
    } else if (gone(revoked.error())) {
      removed.revoked.push_back("Skipped " + grant.path + ": it is gone");
    } else if (!removed.failed) {
      removed.failed =
          Errorf("%w; as an administrator run: icacls \"%s\" /remove:g %s",
                 revoked.error(), grant.path, "*" + account.sid);
    }
  }
  return removed;
}

namespace {

// Writes a start failure to the service's log file, which was never opened
// when the start failed; a log file that cannot be opened leaves the
// default one in the same folder to try.
void logStartFailure(FileSystem& fs, const std::string& logFile,
                     const std::string& line,
                     const std::function<LocalTime()>& clock) {
  NullConsole none;
  for (const std::string& path : {logFile, std::string(kServiceLogFile)}) {
    LogFile log(fs, none, clock);
    if (!log.Open(path, LogMaxBytes(0))) {
      log.Write(line);
      return;
    }
  }
}

// A log that reports nowhere, for a service whose system has none.
class NoEventLog final : public EventLog {
 public:
  void Report(EventType, EventId, std::string_view) override {}
};

}  // namespace

int RunAsService(ServiceStatus& status, FileSystem& fs, const StopToken& stop,
                 const StopWait& sleep, EventLog* events,
                 const std::function<Error()>& enter,
                 const std::function<LocalTime()>& clock,
                 const std::function<int64_t()>& seconds) {
  status.Report(ServiceState::startPending);
  NoEventLog noEvents;
  EventLog& report = events != nullptr ? *events : noEvents;
  if (enter) {
    if (Error e = enter()) {
      report.Report(EventType::error, EventId::startFailed, e.Text());
      status.Report(ServiceState::stopped, 1);
      return 1;
    }
  }
  Result<Config> cfg = ReadConfig(fs, "config.json");
  if (!cfg.ok()) {
    const std::string text = "config.json: " + cfg.error().Text();
    report.Report(EventType::error, EventId::startFailed, text);
    logStartFailure(fs, kServiceLogFile, "ERROR: " + text, clock);
    status.Report(ServiceState::stopped, 2);
    return 2;
  }
  if (cfg->LogFile.empty()) cfg->LogFile = kServiceLogFile;
  // A reload reads the file the start read, with the start's default log.
  const ConfigReload reload = [&fs]() -> Result<Config> {
    Result<Config> next = ReadConfig(fs, "config.json");
    if (next.ok() && next->LogFile.empty()) next->LogFile = kServiceLogFile;
    return next;
  };
  NullConsole none;
  EventConsole console(none, report, seconds ? seconds : MonotonicSeconds);
  bool started = false;
  int code = RunService(
      fs, console, *cfg, stop, sleep, clock,
      [&] {
        started = true;
        console.Started();
        status.Report(ServiceState::running);
      },
      false, WatchTreeUntilStop, std::chrono::seconds(10), reload);
  if (!started && !console.StartError().empty()) {
    logStartFailure(fs, cfg->LogFile, "ERROR: " + console.StartError(), clock);
  }
  if (started) report.Report(EventType::information, EventId::stopped, "");
  status.Report(ServiceState::stopped, static_cast<uint32_t>(code));
  return code;
}

}  // namespace quessel
