#include "service.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace quessel {
namespace {

using test::MemoryFileSystem;

// The manager as tests see it: what was registered, and a chosen failure.
class FakeManager : public ServiceManager {
 public:
  Error Create(const ServiceDefinition& service) override {
    created.push_back(service);
    return createError;
  }
  Error Delete(const std::string& name) override {
    deleted.push_back(name);
    return Error();
  }
  Error Dispatch(const std::string&,
                 const std::function<void(ServiceStatus&)>&) override {
    return ErrNotFromServiceManager();
  }
  std::vector<ServiceDefinition> created;
  std::vector<std::string> deleted;
  Error createError;
};

// Every report, as "state" or "stopped <code>".
class RecordingStatus : public ServiceStatus {
 public:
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

class InstallServiceTest : public ::testing::Test {
 protected:
  Result<std::string> Install() {
    return InstallService(manager, disk, "C:\\bin\\quessel.exe", "quessel",
                          "C:\\q");
  }
  MemoryFileSystem disk{PathStyle::windows};
  FakeManager manager;
};

TEST_F(InstallServiceTest, RegistersTheServiceToRunInItsDirectory) {
  disk.WriteFile("C:\\q\\config.json", R"({"interval": 60})");
  Result<std::string> installed = Install();
  ASSERT_TRUE(installed.ok()) << installed.error().Text();
  ASSERT_EQ(1u, manager.created.size());
  const ServiceDefinition& service = manager.created[0];
  EXPECT_EQ("quessel", service.name);
  EXPECT_EQ("quessel DBF to CSV", service.displayName);
  EXPECT_EQ(kServiceDescription, service.description);
  EXPECT_EQ("\"C:\\bin\\quessel.exe\" service run --name quessel --dir C:\\q",
            service.commandLine);
  EXPECT_EQ(service.commandLine, *installed);
}

TEST_F(InstallServiceTest, RefusesADirectoryWhoseConfigurationFails) {
  // Missing, then invalid: each error as loading it at the start would
  // give, and nothing registered.
  Result<std::string> missing = Install();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("open C:\\q\\config.json: no such file or directory",
            missing.error().Text());
  disk.WriteFile("C:\\q\\config.json", R"({"interval": "60"})");
  Result<std::string> invalid = Install();
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(
      "json: cannot unmarshal string into field Config.interval of type int",
      invalid.error().Text());
  EXPECT_TRUE(manager.created.empty());
}

TEST_F(InstallServiceTest, AccessDeniedGetsTheHintToElevate) {
  disk.WriteFile("C:\\q\\config.json", "{}");
  manager.createError =
      Error("open service manager: Access is denied.", kWinErrorAccessDenied);
  Result<std::string> denied = Install();
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(
      "open service manager: Access is denied. (registering a service takes "
      "an elevated prompt: \"Run as administrator\")",
      denied.error().Text());
  EXPECT_EQ(kWinErrorAccessDenied, denied.error().Code());

  // Other failures pass unchanged.
  manager.createError = Error(
      "create service quessel: The specified service already exists.", 1073);
  Result<std::string> exists = Install();
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ("create service quessel: The specified service already exists.",
            exists.error().Text());
}

TEST(HandleServiceControl, StopAndShutdownReportStopPendingAndRequestTheStop) {
  for (ServiceControl control :
       {ServiceControl::stop, ServiceControl::shutdown}) {
    RecordingStatus status;
    int requests = 0;
    EXPECT_TRUE(HandleServiceControl(control, status, [&] { ++requests; }));
    EXPECT_EQ(std::vector<std::string>{"stopPending"}, status.reports);
    EXPECT_EQ(1, requests);
  }
  RecordingStatus status;
  int requests = 0;
  EXPECT_TRUE(HandleServiceControl(ServiceControl::interrogate, status,
                                   [&] { ++requests; }));
  EXPECT_FALSE(
      HandleServiceControl(ServiceControl::other, status, [&] { ++requests; }));
  EXPECT_TRUE(status.reports.empty());
  EXPECT_EQ(0, requests);
}

// The service in its directory, as the manager runs it: the configuration
// and every path relative to the working directory, here the memory root.
class RunAsServiceTest : public ::testing::Test {
 protected:
  static LocalTime Stamp() { return LocalTime{2026, 12, 14, 15, 4, 5}; }
  int Run() { return RunAsService(status, disk, stop, sleep, Stamp); }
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
  StopToken stop;
  int sleeps = 0;
  // The manager's stop arrives during the first sleep.
  StopWait sleep = [this](int64_t) {
    ++sleeps;
    HandleServiceControl(ServiceControl::stop, status,
                         [this] { stop.Request(); });
  };
};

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
}

TEST_F(RunAsServiceTest, AConfiguredLogFileIsUsedInstead) {
  disk.WriteFile("config.json", R"({"log_file": "other.log"})");
  EXPECT_EQ(0, Run());
  EXPECT_FALSE(disk.Stat("quessel.log").ok());
  EXPECT_EQ("Stopped.", Unstamped(disk.Read("other.log")).back());
}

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

  // An output directory that cannot be made: 1, never running.
  status.reports.clear();
  disk.WriteFile("config.json", R"({"output_dir": "taken"})");
  disk.WriteFile("taken", "a plain file");
  EXPECT_EQ(1, Run());
  EXPECT_EQ((std::vector<std::string>{"startPending", "stopped 1"}),
            status.reports);
  EXPECT_EQ(0, sleeps);
}

}  // namespace
}  // namespace quessel
