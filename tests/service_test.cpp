/*
 * Tests the Windows service layer: building its command line, installing and uninstalling a
 * service, handling service controls, and running the service loop. FakeManager and
 * FakeAccessLists stand in for the system over a MemoryFileSystem. They record each call as a
 * string in order, so a test compares the whole sequence, and they return whatever errors the test
 * set beforehand. InstallServiceTest keeps one manager, one access-list fake and one disk for
 * every call in a test, so tests that loop clear the recorded calls between cases.
 * RunAsServiceTest drives RunAsService with a sleep callback that delivers a stop through
 * HandleServiceControl, so each run ends after a known number of sleeps.
 */
#include "service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/memory_file_system.h"
#include "support/recording_event_log.h"
#include "support/test_util.h"
#include "utils.h"

namespace quessel {
namespace {

using test::MemoryFileSystem;
using test::RecordingEventLog;
using Lines = std::vector<std::string>;

// The virtual accounts' SIDs, which the system derives from the names
// "NT SERVICE\quessel" and "NT SERVICE\q".
const std::string kQuessel =
    "S-1-5-80-644681346-3184954951-924503544-810515638-2112424741";

// The manager as tests see it: what was registered, the drive letters of
// the installing session, and chosen failures.
class FakeManager : public ServiceManager {
 public:
  // Records the attempt before answering, so calls shows every create, even a failing one. The
  // definition is kept in created only while createError is empty, so created lists just the
  // services actually registered.
  Error Create(const ServiceDefinition& service) override {
    calls.push_back("create " + service.name);
    if (!createError) created.push_back(service);
    return createError;
  }
  // Erases the name only on success. When a FakeAccessLists points its services at this map, a
  // successful delete also makes that service's "NT SERVICE\" account unknown to its AccountSid.
  Error Delete(const std::string& name) override {
    calls.push_back("delete " + name);
    if (!deleteError) registered.erase(name);
    return deleteError;
  }
  // Answers from registered. An absent name gives the not-installed error, and the uninstall test
  // expects that text passed through into its "Kept the entries install granted" line.
  Result<RegisteredService> Query(const std::string& name) override {
    calls.push_back("query " + name);
    auto found = registered.find(name);
    if (found == registered.end()) {
      return Error("open service " + name +
                       ": The specified service does not exist as an "
                       "installed service.",
                   1060);
    }
    return found->second;
  }
  // Answers every dispatch with ErrNotFromServiceManager.
  Error Dispatch(
      const std::string&, const std::function<void(ServiceStatus&)>&,
      const std::function<bool(ServiceControl, ServiceStatus&)>&) override {
    return ErrNotFromServiceManager();
  }
  // Returns sourceError, so a test can make event-source registration fail after Create has
  // already succeeded.
  Error AddEventSource(const std::string& source,
                       const std::string& messageFile) override {
    calls.push_back("source " + source + " " + messageFile);
    return sourceError;
  }
  // An empty optional means no source of that name exists. A present value means one does, even
  // when its message file is an empty string, and install treats that as another program's source.
  // Lookups are not recorded, so expected call lists never show them.
  Result<std::optional<std::string>> EventSourceFile(
      const std::string& source) override {
    auto found = sources.find(source);
    if (found == sources.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  // Always succeeds. Tests only check whether it was called.
  Error RemoveEventSource(const std::string& source) override {
    calls.push_back("unsource " + source);
    return Error();
  }
  // A letter missing from drives gets a default DriveTarget, and install keeps paths on such a
  // letter (C:, D:, E: here) as they are.
  Result<DriveTarget> Drive(char letter) override {
    auto found = drives.find(letter);
    if (found == drives.end()) return DriveTarget{};
    return found->second;
  }
  // created holds the definitions of successful creates; calls holds every recorded call in order,
  // each as a verb followed by its arguments.
  std::vector<ServiceDefinition> created;
  std::vector<std::string> calls;
  std::map<char, DriveTarget> drives;
  std::map<std::string, RegisteredService> registered;
  /// The event sources there before, with their message files.
  std::map<std::string, std::string> sources;
  // Each error is empty by default, so every operation succeeds until a test sets one.
  Error createError;
  Error deleteError;
  Error sourceError;
};

// Access lists as tests see them: a list per path (none: only SYSTEM and
// Administrators), the accounts the system knows, and every grant.
class FakeAccessLists : public AccessLists {
 public:
  // A path without an entry in lists gets a list with only SYSTEM and Administrators. A test marks
  // a path as changeable by others by storing a list with a writable Users entry under it.
  Result<AccessList> Read(const std::string& path) override {
    auto found = lists.find(path);
    if (found != lists.end()) return found->second;
    return AccessList{{{"NT AUTHORITY\\SYSTEM", "S-1-5-18", 0x1f01ff},
                       {"BUILTIN\\Administrators", "S-1-5-32-544", 0x1f01ff}}};
  }
  // Records "account M path" or "account RX path" before answering, so a failing grant still shows
  // in grants. An error stored for the path in grantErrors wins over the shared grantError, which
  // lets a grant fail midway through.
  Error Grant(const std::string& path, const std::string& account,
              AccessRight right) override {
    grants.push_back(account + (right == AccessRight::modify ? " M " : " RX ") +
                     path);
    auto failing = grantErrors.find(path);
    return failing != grantErrors.end() ? failing->second : grantError;
  }
  // Records the revoke, then answers from revoked. The default true means entries were removed,
  // false means there was no entry, and an error stands for a failure such as a folder that is
  // gone.
  Result<bool> Revoke(const std::string& path,
                      const std::string& account) override {
    grants.push_back("revoke " + account + " " + path);
    auto found = revoked.find(path);
    if (found != revoked.end()) return found->second;
    return true;
  }
  // Records the logon right in the same list as the grants, so tests can see it comes before the
  // folder grants.
  Error AllowServiceLogon(const std::string& account) override {
    grants.push_back("logon " + account);
    return logonError;
  }
  // Resolves only names held in sids. When services is set, an "NT SERVICE\name" account also
  // fails once name has left that map, so after uninstall deletes the service, its virtual account
  // no longer resolves here.
  Result<std::string> AccountSid(const std::string& account) override {
    auto found = sids.find(account);
    // As on Windows, a virtual account goes with its service.
    const std::string prefix = "NT SERVICE\\";
    const bool serviceGone =
        services != nullptr && account.compare(0, prefix.size(), prefix) == 0 &&
        services->count(account.substr(prefix.size())) == 0;
    if (found != sids.end() && !serviceGone) return found->second;
    return Error("look up account " + account +
                     ": No mapping between account names and security IDs "
                     "was done.",
                 1332);
  }
  // Only names in accounts exist, so install refuses a named account the test did not list, such
  // as OFFICE\nobody.
  Result<bool> AccountExists(const std::string& account) override {
    return accounts.count(account) != 0;
  }
  // Always answers with the same fixed SID string.
  Result<std::string> ProcessAccount() override {
    return std::string("S-1-5-21-7-7-7-500");
  }
  // lists maps a path to its access list; accounts holds the names AccountExists knows; sids maps
  // names to the SIDs AccountSid returns.
  std::map<std::string, AccessList> lists;
  std::set<std::string> accounts;
  std::map<std::string, std::string> sids;
  /// The services whose virtual accounts exist; null: any.
  const std::map<std::string, RegisteredService>* services = nullptr;
  /// Every grant, revoke and logon right, in order.
  std::vector<std::string> grants;
  /// What Revoke answers for a folder; true for any other.
  std::map<std::string, Result<bool>> revoked;
  // Empty by default, so each grant and the logon right succeed.
  Error grantError;
  /// What Grant answers for a folder; grantError for any other.
  std::map<std::string, Error> grantErrors;
  Error logonError;
};

// Every report, as "state" or "stopped <code>".
class RecordingStatus : public ServiceStatus {
 public:
  // Turns each report into one string. Only stopped carries its exit code, so "stopped 2" and
  // "stopped 1" tell failed starts apart from a clean "stopped 0".
  void Report(ServiceState state, uint32_t exitCode) override {
    switch (state) {
      case ServiceState::startPending:
        reports.push_back("startPending");
        break;
      case ServiceState::running:
        reports.push_back("running");
        break;
      case ServiceState::stopPending:
        reports.push_back("stopPending");
        break;
      case ServiceState::stopped:
        reports.push_back("stopped " + std::to_string(exitCode));
        break;
    }
  }
  std::vector<std::string> reports;
};

// The executable is always quoted. Name and directory are quoted only when they hold a blank, so
// "C:\data\" stays bare with its single trailing backslash.
TEST(ServiceCommandLine, QuotesWhatTheSystemWouldSplitOrMisread) {
  EXPECT_EQ(
      "\"C:\\Program Files\\quessel\\quessel.exe\" service run --name quessel "
      "--dir C:\\data\\",
      ServiceCommandLine("C:\\Program Files\\quessel\\quessel.exe", "quessel",
                         "C:\\data\\"));
  // A directory with a blank that ends in a backslash: doubled, or the
  // closing quote would be read as a quote.
  EXPECT_EQ(
      "\"C:\\q.exe\" service run --name \"dbf copy\" --dir \"C:\\my data\\\\\"",
      ServiceCommandLine("C:\\q.exe", "dbf copy", "C:\\my data\\"));
}

// Shares one disk, one manager and one set of access lists across every Install call in a test, so
// a loop clears calls and grants itself.
class InstallServiceTest : public ::testing::Test {
 protected:
  // By default this installs "quessel" from C:\q with the executable in C:\bin, under a virtual
  // account that has no password and no SID given. Install derives that SID itself, which is why
  // grants name kQuessel.
  Result<InstalledService> Install(
      const std::string& name = "quessel", const std::string& dir = "C:\\q",
      const std::string& exe = "C:\\bin\\quessel.exe") {
    return InstallService(manager, lists, disk, exe, name, dir, account);
  }
  // An install that failed after the service was made: the error names the
  // elevated prompt, and the service is gone again.
  void ExpectUndone(const Result<InstalledService>& failed,
                    const std::string& cause) {
    // The text must be the cause plus the elevation hint. ExpectUndone is only used where that
    // hint is expected.
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(cause +
                  " (registering a service takes an elevated prompt: \"Run as "
                  "administrator\")",
              failed.error().Text());
    // Exactly create then delete: nothing else reached the manager, so no event source was added
    // before the undo.
    EXPECT_EQ((Lines{"create quessel", "delete quessel"}), manager.calls);
  }
  // An install that `error` refused (empty: that succeeded); true when
  // it was refused.
  bool ExpectRefused(const Result<InstalledService>& installed,
                     const char* error) {
    // An empty expected error means success. The ok check avoids reading an error from a
    // successful result.
    if (*error == '\0') {
      EXPECT_TRUE(installed.ok()) << installed.error().Text();
      return false;
    }
    EXPECT_FALSE(installed.ok());
    // Comparing against "" when the result is ok turns an unexpected success into a readable
    // mismatch.
    EXPECT_EQ(error, installed.ok() ? "" : installed.error().Text());
    return !installed.ok();
  }
  // Windows path style, so drive letters, backslashes and case-insensitive names behave as the
  // service code expects.
  MemoryFileSystem disk{PathStyle::windows};
  FakeManager manager;
  FakeAccessLists lists;
  // Tests reassign account to try other service accounts. Its three fields are name, password and
  // SID.
  ServiceAccount account{"NT SERVICE\\quessel", "", ""};
};

// A config.json must exist in the directory, or install refuses it, as
// RefusesADirectoryWhoseConfigurationFails shows.
TEST_F(InstallServiceTest, RegistersTheServiceToRunInItsDirectory) {
  disk.WriteFile("C:\\q\\config.json", R"({"interval": 60})");
  Result<InstalledService> installed = Install();
  ASSERT_TRUE(installed.ok()) << installed.error().Text();
  ASSERT_EQ(1u, manager.created.size());
  const ServiceDefinition& service = manager.created[0];
  EXPECT_EQ("quessel", service.name);
  EXPECT_EQ("quessel DBF to CSV", service.displayName);
  EXPECT_EQ(kServiceDescription, service.description);
  EXPECT_EQ("\"C:\\bin\\quessel.exe\" service run --name quessel --dir C:\\q",
            service.commandLine);
  EXPECT_EQ(service.commandLine, installed->commandLine);
  // No notes because the directory and executable are both on a plain drive letter.
  EXPECT_TRUE(installed->notes.empty());
  // The event source is named as the service, its texts in the executable.
  EXPECT_EQ((std::vector<std::string>{"create quessel",
                                      "source quessel C:\\bin\\quessel.exe"}),
            manager.calls);
}

// Grants follow a fixed order: modify on the service directory, modify on the output directory,
// then read-and-execute on the watch directory. They name the account by SID, while the granted
// lines name it by account name.
TEST_F(InstallServiceTest, GivesTheAccountWhatItNeedsAndSaysSo) {
  disk.WriteFile("C:\\q\\config.json",
                 R"({"watch_dir": "E:\\dbf", "output_dir": "D:\\data\\csv"})");
  disk.MakeDirs("E:\\dbf");
  // Only D:\data exists. Install must create D:\data\csv before it can grant on it, as the Stat
  // check below confirms.
  disk.MakeDirs("D:\\data");
  Result<InstalledService> installed = Install();
  ASSERT_TRUE(installed.ok()) << installed.error().Text();
  EXPECT_EQ("NT SERVICE\\quessel", manager.created[0].account);
  EXPECT_EQ("", manager.created[0].password);
  EXPECT_EQ((Lines{kQuessel + " M C:\\q", kQuessel + " M D:\\data\\csv",
                   kQuessel + " RX E:\\dbf"}),
            lists.grants);
  EXPECT_EQ((Lines{"Granted NT SERVICE\\quessel modify on C:\\q",
                   "Granted NT SERVICE\\quessel modify on D:\\data\\csv",
                   "Granted NT SERVICE\\quessel read on E:\\dbf"}),
            installed->granted);
  // The output directory exists to be granted.
  ASSERT_TRUE(disk.Stat("D:\\data\\csv").ok());
  EXPECT_TRUE(disk.Stat("D:\\data\\csv")->isDirectory);

  // A watch directory on a share: its owner grants.
  disk.WriteFile("C:\\r\\config.json",
                 R"({"watch_dir": "\\\\server\\share\\dbf"})");
  // The second install reuses the fixture's account, so the branch service still runs as NT
  // SERVICE\quessel and its grants name kQuessel.
  lists.grants.clear();
  installed = Install("branch", "C:\\r");
  ASSERT_TRUE(installed.ok()) << installed.error().Text();
  // The share path gets no grant call, only the note below, because its access list belongs to the
  // share's owner.
  EXPECT_EQ(Lines{kQuessel + " M C:\\r"}, lists.grants);
  EXPECT_EQ((Lines{"Granted NT SERVICE\\quessel modify on C:\\r",
                   "\\\\server\\share\\dbf is on a share, whose owner grants "
                   "access: the service needs read there as NT "
                   "SERVICE\\quessel (for a virtual account or "
                   "NetworkService: this computer's account, "
                   "DOMAIN\\COMPUTER$)"}),
            installed->granted);
}

// Each case installs under another account and checks exactly which grants and logon rights it
// received.
TEST_F(InstallServiceTest, TheChosenAccountIsRegisteredAndGranted) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  lists.accounts = {"OFFICE\\dbfsvc"};
  struct Case {
    ServiceAccount account;
    Lines grants;
    const char* error;  // empty: installed
  };
  // LocalService is granted by the SID given in the case. Named accounts get the logon right first
  // and are granted by name. OFFICE\export$ is not in accounts yet installs, while the unknown
  // OFFICE\nobody is refused before any create or grant.
  const Case kCases[] = {
      // LocalSystem may do anything already.
      {{"", "", "S-1-5-18"}, {}, ""},
      {{"NT AUTHORITY\\LocalService", "", "S-1-5-19"},
       {"S-1-5-19 M C:\\q"},
       ""},
      {{"OFFICE\\dbfsvc", "pw", ""},
       {"logon OFFICE\\dbfsvc", "OFFICE\\dbfsvc M C:\\q"},
       ""},
      {{"OFFICE\\export$", "", ""},
       {"logon OFFICE\\export$", "OFFICE\\export$ M C:\\q"},
       ""},
      {{"OFFICE\\nobody", "pw", ""},
       {},
       "the account OFFICE\\nobody does not exist"},
  };
  // created and grants are cleared per case, and calls is not, so the checks below only look at
  // created and grants.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.account.name);
    manager.created.clear();
    lists.grants.clear();
    account = c.account;
    Result<InstalledService> installed = Install();
    EXPECT_EQ(c.grants, lists.grants);
    if (*c.error != '\0') {
      ASSERT_FALSE(installed.ok());
      EXPECT_EQ(c.error, installed.error().Text());
      // An unknown account is refused before the service is created.
      EXPECT_TRUE(manager.created.empty());
      continue;
    }
    ASSERT_TRUE(installed.ok()) << installed.error().Text();
    ASSERT_EQ(1u, manager.created.size());
    EXPECT_EQ(c.account.name, manager.created[0].account);
    EXPECT_EQ(c.account.password, manager.created[0].password);
  }
}

// Any one of the executable, its folder, the service directory or config.json being writable by
// Users is enough for a refusal. All of these refusals come before any call to the manager or a
// grant.
TEST_F(InstallServiceTest, RefusesWhatOthersMayChangeBeforeRegistering) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  const AccessEntry system{"NT AUTHORITY\\SYSTEM", "S-1-5-18", 0x1f01ff};
  const AccessEntry usersWrite{"BUILTIN\\Users", "S-1-5-32-545", 0x1301bf, true,
                               true};
  struct Case {
    const char* path;
    const char* error;
  };
  const Case kCases[] = {
      {"C:\\bin\\quessel.exe",
       "C:\\bin\\quessel.exe may be changed by BUILTIN\\Users, and the "
       "service trusts it; as an administrator run: icacls "
       "\"C:\\bin\\quessel.exe\" /inheritance:d /remove:g *S-1-5-32-545"},
      {"C:\\bin", "C:\\bin may be changed by BUILTIN\\Users"},
      {"C:\\q", "C:\\q may be changed by BUILTIN\\Users"},
      {"C:\\q\\config.json",
       "C:\\q\\config.json may be changed by BUILTIN\\Users"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    lists.lists.clear();
    // Only the case's path is writable by Users; every other path reads as SYSTEM and
    // Administrators only.
    lists.lists[c.path] = AccessList{{system, usersWrite}};
    Result<InstalledService> refused = Install();
    ASSERT_FALSE(refused.ok());
    // Position 0 only checks that the message begins with the expected text. The executable's case
    // carries the full icacls command, and the others may go on after the prefix.
    EXPECT_EQ(0u, refused.error().Text().find(c.error))
        << refused.error().Text();
  }
  EXPECT_TRUE(manager.calls.empty());
  EXPECT_TRUE(lists.grants.empty());
}

// The first grant, on C:\q, fails, so no earlier grant needs taking back and the service is
// deleted.
TEST_F(InstallServiceTest, AGrantThatFailsUndoesTheService) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  lists.grantError =
      Error("grant NT SERVICE\\quessel access to C:\\q: Access is denied.",
            kWinErrorAccessDenied);
  ExpectUndone(Install(),
               "grant NT SERVICE\\quessel access to C:\\q: Access is denied.");

  // The grants made before the failing one are taken back from the
  // service's own account; another account may have held them before.
  disk.WriteFile("C:\\q\\config.json",
                 R"({"watch_dir": "E:\\dbf", "output_dir": "D:\\csv"})");
  lists.grantError = Error();
  // Here the third grant fails, after modify on C:\q and D:\csv was already granted.
  lists.grantErrors["E:\\dbf"] =
      Error("grant " + kQuessel + " access to E:\\dbf: Access is denied.",
            kWinErrorAccessDenied);
  for (const ServiceAccount& other :
       {account,
        ServiceAccount{"NT AUTHORITY\\LocalService", "", "S-1-5-19"}}) {
    SCOPED_TRACE(other.name);
    account = other;
    // This free AccountSid gives the SID install grants to: kQuessel for the virtual account, and
    // the given S-1-5-19 for LocalService.
    const std::string sid = AccountSid(other);
    manager.calls.clear();
    lists.grants.clear();
    ExpectUndone(Install(), lists.grantErrors["E:\\dbf"].Text());
    Lines expected = {sid + " M C:\\q", sid + " M D:\\csv",
                      sid + " RX E:\\dbf"};
    // Only an account whose SID install derived, here the virtual one, has its earlier grants
    // revoked, in grant order. The failed E:\dbf grant is never revoked, and LocalService, whose
    // SID was given, keeps its grants.
    if (other.sid.empty()) {
      expected.push_back("revoke " + sid + " C:\\q");
      expected.push_back("revoke " + sid + " D:\\csv");
    }
    EXPECT_EQ(expected, lists.grants);
  }
}

// For a named account, the logon right is granted and reported before the folder grants.
TEST_F(InstallServiceTest, ANamedAccountMayLogOnAsAService) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  lists.accounts = {"OFFICE\\dbfsvc"};
  account = {"OFFICE\\dbfsvc", "pw", ""};
  Result<InstalledService> installed = Install();
  ASSERT_TRUE(installed.ok()) << installed.error().Text();
  EXPECT_EQ((Lines{"Granted OFFICE\\dbfsvc the right to log on as a service",
                   "Granted OFFICE\\dbfsvc modify on C:\\q"}),
            installed->granted);

  // The policy refuses: the service goes again, as for a failed grant.
  manager.calls.clear();
  lists.grants.clear();
  lists.logonError = Error(
      "give OFFICE\\dbfsvc the right to log on as a service: Access is "
      "denied.",
      kWinErrorAccessDenied);
  // The logon right fails before any folder grant, so grants holds only that attempt. The
  // access-denied code gets the elevation hint that ExpectUndone expects.
  ExpectUndone(Install(), lists.logonError.Text());
  EXPECT_EQ((Lines{"logon OFFICE\\dbfsvc"}), lists.grants);
  lists.logonError = Error(
      "give OFFICE\\dbfsvc the right to log on as a service: No mapping "
      "between account names and security IDs was done.",
      1332);
  // With a code other than access denied, the error passes unchanged and no hint is appended.
  Result<InstalledService> failed = Install();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(lists.logonError.Text(), failed.error().Text());
}

// A log file only adds a grant when its folder is not already covered by the service directory.
TEST_F(InstallServiceTest, ALogFileOfItsOwnFolderIsGranted) {
  struct Case {
    const char* logFile;
    Lines grants;
    const char* error;  // empty: installed
  };
  // D:\logs gets its own modify. "logs\q.log" is relative to C:\q, and C:\Q differs only in letter
  // case, so both are covered already. A log file at a drive's root is refused.
  const Case kCases[] = {
      {"D:\\logs\\q.log",
       {kQuessel + " M C:\\q", kQuessel + " M D:\\logs"},
       ""},
      {"logs\\q.log", {kQuessel + " M C:\\q"}, ""},
      {"C:\\Q\\q.log", {kQuessel + " M C:\\q"}, ""},
      // Modify on a drive's root reaches every file of the drive.
      {"D:\\q.log",
       {kQuessel + " M C:\\q"},
       "the log file D:\\q.log is at the root of its drive, and the "
       "service's account would need modify on the whole drive; choose a "
       "folder of its own for it"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.logFile);
    manager.calls.clear();
    lists.grants.clear();
    // Backslashes are doubled because the path goes into a JSON string.
    std::string escaped;
    for (const char ch : std::string(c.logFile)) {
      escaped += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    }
    disk.WriteFile("C:\\q\\config.json", R"({"log_file": ")" + escaped + "\"}");
    Result<InstalledService> installed = Install();
    // The root refusal comes after create, so the service is deleted again, and before any folder
    // grant.
    if (*c.error != '\0') {
      ASSERT_FALSE(installed.ok());
      EXPECT_EQ(c.error, installed.error().Text());
      EXPECT_EQ((Lines{"create quessel", "delete quessel"}), manager.calls);
      EXPECT_TRUE(lists.grants.empty());
      continue;
    }
    ASSERT_TRUE(installed.ok()) << installed.error().Text();
    EXPECT_EQ(c.grants, lists.grants);
  }
}

// S: is mapped to a share, P: is substituted for a local folder, and Q: is substituted for a
// folder on S:. Install sees these through manager.drives.
TEST_F(InstallServiceTest, RefusesDrivesOfThisLogonAndADrivesRoot) {
  manager.drives['S'] = {DriveTarget::network, "\\\\server\\share"};
  manager.drives['P'] = {DriveTarget::substituted, "D:\\data\\logs"};
  manager.drives['Q'] = {DriveTarget::substituted, "S:\\q\\"};
  struct Case {
    const char* config;
    const char* error;  // empty: installed
    bool registered;    // before the refusal
  };
  // Names of session drives in config.json are refused before the service is registered, each with
  // the path the service should use instead. Lowercase p: still matches P:. A drive root as the
  // output directory is refused only after create, so that service is deleted again.
  const Case kCases[] = {
      // The service reads the file, and no such drive is there for it.
      {R"({"output_dir": "S:\\csv"})",
       "config.json names S:, a drive mapped for this logon only; use "
       "\\\\server\\share\\csv",
       false},
      {R"({"log_file": "p:\\q.log"})",
       "config.json names P:, a drive substituted for this logon only; use "
       "D:\\data\\logs\\q.log",
       false},
      // Both steps of a subst letter on a mapped one.
      {R"({"watch_dir": "Q:\\dbf"})",
       "config.json names Q:, a drive substituted for this logon only; use "
       "\\\\server\\share\\q\\dbf",
       false},
      {R"({"output_dir": "D:\\csv", "watch_dir": "\\\\server\\dbf"})", "",
       false},
      // Modify on a drive's root reaches every file of the drive.
      {R"({"output_dir": "D:\\"})",
       "the output directory D:\\ is the root of its drive, and the service's "
       "account would need modify on the whole drive; choose a folder of its "
       "own for it",
       true},
      {R"({"output_dir": "D:"})",
       "the output directory D: is the root of its drive, and the service's "
       "account would need modify on the whole drive; choose a folder of its "
       "own for it",
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.config);
    manager.calls.clear();
    lists.grants.clear();
    disk.WriteFile("C:\\q\\config.json", c.config);
    // On success ExpectRefused returns false, and the loop skips the call and grant checks.
    if (!ExpectRefused(Install(), c.error)) continue;
    const Lines calls =
        c.registered ? Lines{"create quessel", "delete quessel"} : Lines{};
    EXPECT_EQ(calls, manager.calls);
    EXPECT_TRUE(lists.grants.empty());
  }
}

TEST_F(InstallServiceTest, RefusesAnotherProgramsEventSource) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  struct Case {
    const char* messageFile;  // null: no such source
    const char* error;        // empty: installed
  };
  // No source installs. A source whose file is this executable under another letter case counts as
  // its own. A source with another file, or with no message file, is refused.
  const Case kCases[] = {
      {nullptr, ""},
      // Its own, from an earlier install: the letters' case is the system's.
      {"c:\\BIN\\quessel.exe", ""},
      {"C:\\Program Files\\Other\\messages.dll",
       "the event source quessel belongs to another program (C:\\Program "
       "Files\\Other\\messages.dll); choose another name with --name"},
      {"",
       "the event source quessel belongs to another program (no message "
       "file); choose another name with --name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.messageFile == nullptr ? "none" : c.messageFile);
    manager.calls.clear();
    manager.sources.clear();
    if (c.messageFile != nullptr) manager.sources["quessel"] = c.messageFile;
    // A refusal over the event source comes before any call to the manager.
    if (ExpectRefused(Install(), c.error)) {
      EXPECT_TRUE(manager.calls.empty());
    }
  }
}

// All three use the fixture's account. Only the default name "quessel" gets the plain display
// name; any other name gets its own in parentheses, so two services never share one.
TEST_F(InstallServiceTest, EachServiceGetsADisplayNameOfItsOwn) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  disk.WriteFile("C:\\r\\config.json", "{}");
  ASSERT_TRUE(Install().ok());
  ASSERT_TRUE(Install("branch", "C:\\r").ok());
  ASSERT_TRUE(Install("dbf copy", "C:\\r").ok());
  ASSERT_EQ(3u, manager.created.size());
  EXPECT_EQ("quessel DBF to CSV", manager.created[0].displayName);
  EXPECT_EQ("quessel DBF to CSV (branch)", manager.created[1].displayName);
  EXPECT_EQ("quessel DBF to CSV (dbf copy)", manager.created[2].displayName);
}

// A service does not see this session's mapped or substituted drives, so install rewrites the
// directory and the executable, adding one note per step.
TEST_F(InstallServiceTest, RegistersWhatTheServiceWillSee) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  disk.WriteFile("S:\\export\\config.json", "{}");
  disk.WriteFile("P:\\config.json", "{}");
  disk.WriteFile("Q:\\config.json", "{}");
  manager.drives['S'] = {DriveTarget::network, "\\\\server\\share"};
  manager.drives['P'] = {DriveTarget::substituted, "D:\\data\\office"};
  // A subst letter for a folder on a mapped drive: both steps are taken.
  manager.drives['Q'] = {DriveTarget::substituted, "S:\\q\\"};
  struct Case {
    const char* dir;
    const char* exe;
    const char* commandLine;
    std::vector<std::string> notes;
  };
  const Case kCases[] = {
      {"C:\\q",
       "C:\\bin\\quessel.exe",
       "\"C:\\bin\\quessel.exe\" service run --name quessel --dir C:\\q",
       {}},
      {"S:\\export",
       "C:\\bin\\quessel.exe",
       "\"C:\\bin\\quessel.exe\" service run --name quessel --dir "
       "\\\\server\\share\\export",
       {"S: is a network drive of this session, which a service does not "
        "see; registered S:\\export as \\\\server\\share\\export"}},
      {"P:\\",
       "S:\\tools\\quessel.exe",
       "\"\\\\server\\share\\tools\\quessel.exe\" service run --name "
       "quessel --dir D:\\data\\office\\",
       {"P: is a subst drive of this session, which a service does not see; "
        "registered P:\\ as D:\\data\\office\\",
        "S: is a network drive of this session, which a service does not "
        "see; registered S:\\tools\\quessel.exe as "
        "\\\\server\\share\\tools\\quessel.exe"}},
      {"Q:\\",
       "C:\\bin\\quessel.exe",
       "\"C:\\bin\\quessel.exe\" service run --name quessel --dir "
       "\\\\server\\share\\q\\",
       {"Q: is a subst drive of this session, which a service does not see; "
        "registered Q:\\ as S:\\q\\",
        "S: is a network drive of this session, which a service does not "
        "see; registered S:\\q\\ as \\\\server\\share\\q\\"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    manager.calls.clear();
    Result<InstalledService> installed = Install("quessel", c.dir, c.exe);
    ASSERT_TRUE(installed.ok()) << installed.error().Text();
    EXPECT_EQ(c.commandLine, installed->commandLine);
    // created is never cleared here, so back() is the definition from this case.
    EXPECT_EQ(c.commandLine, manager.created.back().commandLine);
    EXPECT_EQ(c.notes, installed->notes);
  }
}

// A "%" in the directory, the service name or the executable's path is refused before any call to
// the manager. The percent folder holds a config.json, so that refusal is not from a missing file.
TEST_F(InstallServiceTest, RefusesAPercentSignTheManagerWouldExpand) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  disk.WriteFile("D:\\Export\\%USERNAME%\\config.json", "{}");
  struct Case {
    const char* name;
    const char* dir;
    const char* exe;
    const char* error;
  };
  const Case kCases[] = {
      {"quessel", "D:\\Export\\%USERNAME%", "C:\\bin\\quessel.exe",
       "the folder D:\\Export\\%USERNAME% holds \"%\", which the service "
       "manager expands at every start; choose one without it"},
      {"q%1", "C:\\q", "C:\\bin\\quessel.exe",
       "the service name q%1 holds \"%\", which the service manager expands "
       "at every start; choose one without it"},
      {"quessel", "C:\\q", "C:\\100%\\quessel.exe",
       "the executable's path C:\\100%\\quessel.exe holds \"%\", which the "
       "service manager expands at every start; choose one without it"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    Result<InstalledService> refused = Install(c.name, c.dir, c.exe);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(c.error, refused.error().Text());
  }
  EXPECT_TRUE(manager.calls.empty());
}

// The source is added after the service is created, so when it fails the service is deleted again.
// The access-denied code gets the elevation hint.
TEST_F(InstallServiceTest,
       AnEventSourceThatCannotBeRegisteredUndoesTheService) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  manager.sourceError =
      Error("register event source quessel: Access is denied.",
            kWinErrorAccessDenied);
  Result<InstalledService> failed = Install();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      "register event source quessel: Access is denied. (registering a "
      "service takes an elevated prompt: \"Run as administrator\")",
      failed.error().Text());
  EXPECT_EQ((std::vector<std::string>{"create quessel",
                                      "source quessel C:\\bin\\quessel.exe",
                                      "delete quessel"}),
            manager.calls);
}

// Without config.json, then with an interval given as a string, install refuses before creating
// anything.
TEST_F(InstallServiceTest, RefusesADirectoryWhoseConfigurationFails) {
  // Missing, then invalid: each error as loading it at the start would
  // give, and nothing registered.
  Result<InstalledService> missing = Install();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("open C:\\q\\config.json: no such file or directory",
            missing.error().Text());
  disk.WriteFile("C:\\q\\config.json", R"({"interval": "60"})");
  Result<InstalledService> invalid = Install();
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(
      "json: cannot unmarshal string into field Config.interval of type int",
      invalid.error().Text());
  EXPECT_TRUE(manager.created.empty());
}

// An access-denied create keeps its code and gets the hint appended.
TEST_F(InstallServiceTest, AccessDeniedGetsTheHintToElevate) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  manager.createError =
      Error("open service manager: Access is denied.", kWinErrorAccessDenied);
  Result<InstalledService> denied = Install();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(
      "open service manager: Access is denied. (registering a service takes "
      "an elevated prompt: \"Run as administrator\")",
      denied.error().Text());
  EXPECT_EQ(kWinErrorAccessDenied, denied.error().Code());

  // Other failures pass unchanged.
  manager.createError = Error(
      "create service quessel: The specified service already exists.", 1073);
  Result<InstalledService> exists = Install();
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ("create service quessel: The specified service already exists.",
            exists.error().Text());
}

// Uninstall queries, deletes, then removes the source. A service running as LocalSystem was
// granted nothing, so nothing is revoked.
TEST(UninstallService, RemovesTheServiceAndItsSourceWithTheHintToElevate) {
  FakeManager manager;
  FakeAccessLists lists;
  MemoryFileSystem disk{PathStyle::windows};
  manager.registered["branch"] = {
      "\"C:\\bin\\quessel.exe\" service run --name branch --dir C:\\q",
      "LocalSystem"};
  Result<UninstalledService> removed =
      UninstallService(manager, lists, disk, "branch");
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  EXPECT_EQ((std::vector<std::string>{"query branch", "delete branch",
                                      "unsource branch"}),
            manager.calls);
  // LocalSystem was granted nothing.
  EXPECT_TRUE(removed->revoked.empty());
  EXPECT_TRUE(lists.grants.empty());

  manager.calls.clear();
  // When delete is denied, the hint says "removing", and the source is not removed because the
  // service still exists.
  manager.deleteError =
      Error("open service manager: Access is denied.", kWinErrorAccessDenied);
  removed = UninstallService(manager, lists, disk, "branch");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(
      "open service manager: Access is denied. (removing a service takes an "
      "elevated prompt: \"Run as administrator\")",
      removed.error().Text());
  EXPECT_EQ(kWinErrorAccessDenied, removed.error().Code());
  // The source stays with the service it belongs to.
  EXPECT_EQ((std::vector<std::string>{"query branch", "delete branch"}),
            manager.calls);

  manager.calls.clear();
  // A delete that fails because the service is not installed passes unchanged, and no folder is
  // revoked.
  manager.deleteError = Error(
      "open service branch: The specified service does not exist as an "
      "installed service.",
      1060);
  removed = UninstallService(manager, lists, disk, "branch");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(manager.deleteError.Text(), removed.error().Text());
  EXPECT_TRUE(lists.grants.empty());
}

// Uninstall reads the directory from the registered command line, including its quoted "C:\my
// data", and revokes according to the config.json it finds there.
TEST(UninstallService, TakesBackWhatInstallGranted) {
  const std::string kLine =
      "\"C:\\Program Files\\quessel\\quessel.exe\" service run --name q "
      "--dir \"C:\\my data\"";
  const Error kGone(
      "remove S-1-5-19 from D:\\csv: The system cannot find the file "
      "specified.",
      2);
  struct Case {
    const char* what;
    std::string account;  // as the manager keeps it
    const char* config;   // null: none
    std::map<std::string, Result<bool>> revoked;
    Lines calls;  // of the access lists
    Lines printed;
    const char* failed;  // empty: none
  };
  // Folders are revoked in the order directory, output, log folder, then watch. A folder that is
  // gone is reported as skipped; a folder with no entry (false) gets no line. Accounts that are
  // not the service's own keep their entries, and each folder gets an icacls command instead.
  // Relative and share paths get no revoke.
  const Case kCases[] = {
      {"every folder granted",
       "NT SERVICE\\q",
       R"({"watch_dir": "E:\\dbf", "output_dir": "D:\\csv",
           "log_file": "F:\\logs\\q.log"})",
       {},
       {"revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "C:\\my data",
        "revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "D:\\csv",
        "revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "F:\\logs",
        "revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "E:\\dbf"},
       {"Removed the entries of NT SERVICE\\q from C:\\my data",
        "Removed the entries of NT SERVICE\\q from D:\\csv",
        "Removed the entries of NT SERVICE\\q from F:\\logs",
        "Removed the entries of NT SERVICE\\q from E:\\dbf"},
       ""},
      {"a folder gone, one without an entry",
       "NT SERVICE\\q",
       R"({"watch_dir": "E:\\dbf", "output_dir": "D:\\csv"})",
       {{"D:\\csv", kGone}, {"E:\\dbf", false}},
       {"revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "C:\\my data",
        "revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "D:\\csv",
        "revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "E:\\dbf"},
       {"Removed the entries of NT SERVICE\\q from C:\\my data",
        "Skipped D:\\csv: it is gone"},
       ""},
      // A shared built-in account or a named one may hold entries that
      // another program needs: each folder keeps them, with the command.
      {"a built-in account, known by its SID",
       "NT AUTHORITY\\LocalService",
       R"({"watch_dir": "E:\\dbf", "output_dir": "D:\\csv"})",
       {},
       {},
       {"Kept the entries of NT AUTHORITY\\LocalService on C:\\my data: "
        "the account is not the service's own; where nothing else needs "
        "them, as an administrator run: icacls \"C:\\my data\" /remove:g "
        "*S-1-5-19",
        "Kept the entries of NT AUTHORITY\\LocalService on D:\\csv: the "
        "account is not the service's own; where nothing else needs them, as "
        "an administrator run: icacls \"D:\\csv\" /remove:g *S-1-5-19",
        "Kept the entries of NT AUTHORITY\\LocalService on E:\\dbf: the "
        "account is not the service's own; where nothing else needs them, as "
        "an administrator run: icacls \"E:\\dbf\" /remove:g *S-1-5-19"},
       ""},
      // The folders the configuration names now: those it named at the
      // install and no more are not named.
      {"a named account, the configuration changed since the install",
       "OFFICE\\dbfsvc",
       R"({"output_dir": "out", "watch_dir": "\\\\server\\dbf"})",
       {},
       {},
       {"Kept the entries of OFFICE\\dbfsvc on C:\\my data: the account "
        "is not the service's own; where nothing else needs them, as an "
        "administrator run: icacls \"C:\\my data\" /remove:g "
        "*S-1-5-21-7-7-7-1104"},
       ""},
      {"a configuration that cannot be read",
       "NT SERVICE\\q",
       R"({"interval": "60"})",
       {},
       {"revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "C:\\my data"},
       {"Kept the entries on the folders that config.json names: json: "
        "cannot unmarshal string into field Config.interval of type int",
        "Removed the entries of NT SERVICE\\q from C:\\my data"},
       ""},
      {"a folder gone with its configuration",
       "NT SERVICE\\q",
       nullptr,
       {{"C:\\my data", Error("remove "
                              "S-1-5-80-569026377-3509105644-1646459476-"
                              "1835155899-2420989817 from C:\\my data: The "
                              "system cannot find the path specified.",
                              3)}},
       {"revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "C:\\my data"},
       {"Kept the entries on the folders that config.json names: open "
        "C:\\my data\\config.json: no such file or directory",
        "Skipped C:\\my data: it is gone"},
       ""},
      {"an account the system no longer knows",
       "OFFICE\\left",
       R"({"output_dir": "D:\\csv"})",
       {},
       {},
       {"Kept the entries install granted: look up account OFFICE\\left: No "
        "mapping between account names and security IDs was done."},
       ""},
      {"an entry that cannot be removed, and the others still are",
       "NT SERVICE\\q",
       R"({"output_dir": "D:\\csv"})",
       {{"C:\\my data",
         Error("remove "
               "S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
               "from C:\\my data: Access is denied.",
               kWinErrorAccessDenied)}},
       {"revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "C:\\my data",
        "revoke S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
        "D:\\csv"},
       {"Removed the entries of NT SERVICE\\q from D:\\csv"},
       "remove S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817 "
       "from C:\\my data: Access is denied.; as an "
       "administrator run: icacls \"C:\\my data\" /remove:g "
       "*S-1-5-80-569026377-3509105644-1646459476-1835155899-2420989817"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeManager manager;
    FakeAccessLists lists;
    MemoryFileSystem disk{PathStyle::windows};
    // lists.sids holds only OFFICE\dbfsvc, and services points at registered, so any NT SERVICE
    // lookup in the fake fails once delete has removed "q".
    manager.registered["q"] = {kLine, c.account};
    lists.sids = {{"OFFICE\\dbfsvc", "S-1-5-21-7-7-7-1104"}};
    lists.services = &manager.registered;
    if (c.config != nullptr)
      disk.WriteFile("C:\\my data\\config.json", c.config);
    // insert_or_assign is used because Result<bool> is filled from each case's answer.
    for (const auto& [path, answer] : c.revoked) {
      lists.revoked.insert_or_assign(path, answer);
    }
    Result<UninstalledService> removed =
        UninstallService(manager, lists, disk, "q");
    ASSERT_TRUE(removed.ok()) << removed.error().Text();
    EXPECT_EQ(c.calls, lists.grants);
    EXPECT_EQ(c.printed, removed->revoked);
    // failed is empty unless a revoke failed other than by a missing path. An empty Error's text
    // compares equal to "".
    EXPECT_EQ(c.failed, removed->failed.Text());
    // The service goes before its account loses its folders.
    EXPECT_EQ((Lines{"query q", "delete q", "unsource q"}), manager.calls);
  }

  // A source of the name that another program registered since keeps its
  // texts; the service's own goes, whatever the letter case of its file.
  const struct {
    const char* file;
    Lines calls;
    Lines printed;
  } kSources[] = {
      {"C:\\Other\\messages.dll",
       {"query q", "delete q"},
       {"Kept the event source q: its texts come from "
        "C:\\Other\\messages.dll"}},
      {"c:\\program files\\QUESSEL\\quessel.exe",
       {"query q", "delete q", "unsource q"},
       {}},
  };
  // A source whose file is another program's is kept and reported. Its own source, matched
  // case-insensitively against the executable's path, is removed.
  for (const auto& c : kSources) {
    SCOPED_TRACE(c.file);
    FakeManager manager;
    FakeAccessLists lists;
    MemoryFileSystem disk{PathStyle::windows};
    manager.registered["q"] = {kLine, "LocalSystem"};
    manager.sources["q"] = c.file;
    Result<UninstalledService> removed =
        UninstallService(manager, lists, disk, "q");
    ASSERT_TRUE(removed.ok()) << removed.error().Text();
    EXPECT_EQ(c.calls, manager.calls);
    EXPECT_EQ(c.printed, removed->revoked);
  }

  // A registration that cannot be read still lets the service go.
  FakeManager manager;
  FakeAccessLists lists;
  MemoryFileSystem disk{PathStyle::windows};
  Result<UninstalledService> removed =
      UninstallService(manager, lists, disk, "q");
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ((Lines{"Kept the entries install granted: open service q: The "
                   "specified service does not exist as an installed "
                   "service."}),
            removed->revoked);
  EXPECT_TRUE(lists.grants.empty());
}

// Stop and shutdown both report stopPending and request a stop once. A parameter change asks for a
// reload. An interrogate is taken with no effect. Any other control is not taken.
TEST(HandleServiceControl, EachControlReportsAndRequestsWhatItAsks) {
  struct Case {
    ServiceControl control;
    bool taken;
    std::vector<std::string> reports;
    int stops;
    int reloads;
  };
  const Case cases[] = {
      {ServiceControl::stop, true, {"stopPending"}, 1, 0},
      {ServiceControl::shutdown, true, {"stopPending"}, 1, 0},
      // A reload leaves the service running: nothing to report.
      {ServiceControl::paramChange, true, {}, 0, 1},
      {ServiceControl::interrogate, true, {}, 0, 0},
      {ServiceControl::other, false, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.control));
    RecordingStatus status;
    int stops = 0;
    int reloads = 0;
    EXPECT_EQ(c.taken,
              HandleServiceControl(
                  c.control, status, [&] { ++stops; }, [&] { ++reloads; }));
    EXPECT_EQ(c.reports, status.reports);
    EXPECT_EQ(c.stops, stops);
    EXPECT_EQ(c.reloads, reloads);
  }
}

// The service in its directory, as the manager runs it: the configuration
// and every path relative to the working directory, here the memory root.
class RunAsServiceTest : public ::testing::Test {
 protected:
  // A fixed time, so every log line starts with the same 20 characters: date, time and a blank.
  static LocalTime Stamp() { return LocalTime{2026, 12, 14, 15, 4, 5}; }
  // Passes the fixture's stop token, sleep, event log, enter callback and clock, so each test
  // changes only the member it needs.
  int Run() {
    return RunAsService(status, disk, stop, sleep, &events, enter, Stamp);
  }
  // Every line of `text`, without the time stamps.
  static std::vector<std::string> Unstamped(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      std::string line = text.substr(start, end - start);
      EXPECT_EQ("2026-12-14 15:04:05 ", line.substr(0, 20));
      lines.push_back(line.substr(20));
    }
    EXPECT_EQ(start, text.size()) << "the log ends in a line feed";
    return lines;
  }

  MemoryFileSystem disk;
  RecordingStatus status;
  RecordingEventLog events;
  // Entering the directory succeeds by default.
  std::function<Error()> enter = [] { return Error(); };
  StopToken stop;
  int sleeps = 0;
  // The manager's stop arrives during the first sleep.
  StopWait sleep = [this](int64_t) {
    ++sleeps;
    HandleServiceControl(
        ServiceControl::stop, status, [this] { stop.Request(); }, [] {});
  };
};

// A full start and stop: four reports and one sleep. The log carries the banner, the settings,
// including the default interval and log name, and "Stopped.".
TEST_F(RunAsServiceTest, ReportsEachStateAndLogsToItsDirectory) {
  disk.WriteFile("config.json", R"({"watch_dir": "in", "output_dir": "out"})");
  disk.MakeDirs("in");
  EXPECT_EQ(0, Run());
  EXPECT_EQ((std::vector<std::string>{"startPending", "running", "stopPending",
                                      "stopped 0"}),
            status.reports);
  EXPECT_EQ(1, sleeps);
  // A service has no console: everything it prints is in the log.
  const std::vector<std::string> log = {
      "================================",
      "quessel",
      "DBF -> CSV Automation Tool",
      "================================",
      "Watch: in",
      "Output: out",
      "Interval: 10 seconds",
      "Log: quessel.log",
      "Stopped.",
  };
  EXPECT_EQ(log, Unstamped(disk.Read("quessel.log")));
  // The event log gets the settings it started with and its stop.
  EXPECT_EQ((Lines{"information 1 Watch: in\nOutput: out\nInterval: 10 "
                   "seconds\nLog: quessel.log",
                   "information 2 "}),
            events.events);
}

// A bad table fails to convert in both cycles.
TEST_F(RunAsServiceTest, ErrorsOfTheCyclesGoToTheEventLog) {
  disk.WriteFile("config.json", R"({"watch_dir": "in", "output_dir": "out"})");
  disk.WriteFile("in/bad.dbf", "not a table");
  // Two cycles, the stop during the second sleep: the same failure twice
  // within the hour is one event.
  sleep = [this](int64_t) {
    if (++sleeps == 2) stop.Request();
  };
  EXPECT_EQ(0, Run());
  // Three events: the start, one error for both failures, and the stop.
  ASSERT_EQ(3u, events.events.size());
  const std::string bad =
      "Convert: " + JoinPath("in", "bad.dbf", NativePathStyle());
  EXPECT_EQ(0u, events.events[1].find("error 4 " + bad + "\nERROR: "))
      << events.events[1];
  const Lines log = Unstamped(disk.Read("quessel.log"));
  // The log keeps every failure, while the event log keeps one per hour.
  EXPECT_EQ(2, std::count(log.begin(), log.end(), bad));
  EXPECT_EQ("information 2 ", events.events[2]);
}

// A configured log_file replaces quessel.log, which is never created.
TEST_F(RunAsServiceTest, AConfiguredLogFileIsUsedInstead) {
  disk.WriteFile("config.json", R"({"log_file": "other.log"})");
  EXPECT_EQ(0, Run());
  EXPECT_FALSE(disk.Stat("quessel.log").ok());
  EXPECT_EQ("Stopped.", Unstamped(disk.Read("other.log")).back());
}

// A configuration that cannot be parsed stops the service with exit code 2, before any sleep. The
// reason goes both to the default log and to the event log.
TEST_F(RunAsServiceTest, AFailedStartReportsStoppedWithItsCode) {
  // A configuration that cannot be loaded: 2, with the reason in the log.
  disk.WriteFile("config.json", "{");
  EXPECT_EQ(2, Run());
  EXPECT_EQ((std::vector<std::string>{"startPending", "stopped 2"}),
            status.reports);
  EXPECT_EQ(
      std::vector<std::string>{
          "ERROR: config.json: unexpected end of JSON input"},
      Unstamped(disk.Read("quessel.log")));
  EXPECT_EQ(Lines{"error 3 config.json: unexpected end of JSON input"},
            events.events);
  EXPECT_EQ(0, sleeps);
}

// When entering the directory fails, the service stops with 1, the failure is recorded only as an
// event, and no log file is written.
TEST_F(RunAsServiceTest, AFolderThatCannotBeEnteredIsAnEvent) {
  // A mapped drive of another session, a share the account may not read:
  // no log file can be reached, so the event log is the one trace.
  disk.WriteFile("config.json", "{}");
  enter = [] {
    return Error("chdir S:\\q: The system cannot find the path specified.", 3);
  };
  EXPECT_EQ(1, Run());
  EXPECT_EQ((Lines{"startPending", "stopped 1"}), status.reports);
  EXPECT_EQ(
      Lines{"error 3 chdir S:\\q: The system cannot find the path specified."},
      events.events);
  EXPECT_FALSE(disk.Stat("quessel.log").ok());
}

// A plain file stands where a directory is needed, and the start fails with 1 after the
// configuration is loaded.
TEST_F(RunAsServiceTest, AStartThatFailsAfterTheConfigurationIsLogged) {
  struct Case {
    const char* what;
    const char* config;
    const char* plainFile;  // in the way of a directory or the log
    const char* logFile;    // where the failure is written
  };
  // A failing output directory is written to whichever log is configured. A log file that cannot
  // be opened has its failure written to the default quessel.log instead.
  const Case kCases[] = {
      {"an output directory that cannot be made", R"({"output_dir": "taken"})",
       "taken", "quessel.log"},
      {"an output directory beside a configured log",
       R"({"output_dir": "taken", "log_file": "other.log"})", "taken",
       "other.log"},
      {"a log file that cannot be opened", R"({"log_file": "logs/q.log"})",
       "logs", "quessel.log"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh disk and recorders per case keep one case's plain file from breaking the next. The
    // stop token and sleep are the fixture's.
    MemoryFileSystem fresh;
    RecordingStatus reported;
    RecordingEventLog logged;
    fresh.WriteFile("config.json", c.config);
    fresh.WriteFile(c.plainFile, "a plain file");
    EXPECT_EQ(1,
              RunAsService(reported, fresh, stop, sleep, &logged, {}, Stamp));
    EXPECT_EQ((Lines{"startPending", "stopped 1"}), reported.reports);
    ASSERT_EQ(1u, logged.events.size());
    const std::string& event = logged.events[0];
    EXPECT_EQ(0u, event.find(std::string(c.plainFile) == "taken"
                                 ? "error 3 create output directory: "
                                 : "error 3 open log file: "))
        << event;
    // substr(8) drops the "error 3 " prefix, so the log holds the same message behind "ERROR: ".
    EXPECT_EQ(Lines{"ERROR: " + event.substr(8)},
              Unstamped(fresh.Read(c.logFile)));
  }
  // sleeps is counted across all three cases, so zero shows no case reached the loop.
  EXPECT_EQ(0, sleeps);
}

}  // namespace
}  // namespace quessel
