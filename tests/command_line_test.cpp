/*
 * Tests ParseCommandLine, which turns the arguments after the program name into a CommandLine
 * holding a command, directory, service name, one-shot flag and install account, and also tests
 * UsageText. Its second argument says whether a service manager exists; without one, "service" is
 * refused as an unknown argument. Each refusal is checked by its exact message text, so changing a
 * message breaks these cases.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quessel {
namespace {

TEST(ParseCommandLine, ReadsEveryForm) {
  struct Case {
    std::vector<std::string> args;
    Command command;
    std::string dir;
    std::string name;
    bool once = false;
  };
  // The defaults are an empty directory, the name "quessel" and no one-shot run. Values keep
  // spaces and backslashes verbatim, and --once and --check each combine with --dir in either
  // order.
  const Case cases[] = {
      {{}, Command::run, "", "quessel"},
      {{"--once"}, Command::run, "", "quessel", true},
      {{"--once", "--dir", "d"}, Command::run, "d", "quessel", true},
      {{"--dir", "d", "--once"}, Command::run, "d", "quessel", true},
      {{"--check"}, Command::check, "", "quessel", false},
      {{"--dir", "d", "--check"}, Command::check, "d", "quessel", false},
      {{"--dir", "C:\\data dir"}, Command::run, "C:\\data dir", "quessel"},
      {{"--version"}, Command::version, "", "quessel"},
      {{"--help"}, Command::help, "", "quessel"},
      {{"-h"}, Command::help, "", "quessel"},
      {{"service", "install"}, Command::serviceInstall, "", "quessel"},
      // Options in either order.
      {{"service", "install", "--dir", "d", "--name", "n"},
       Command::serviceInstall,
       "d",
       "n"},
      {{"service", "install", "--name", "n", "--dir", "d"},
       Command::serviceInstall,
       "d",
       "n"},
      {{"service", "uninstall", "--name", "other"},
       Command::serviceUninstall,
       "",
       "other"},
      {{"service", "run", "--name", "q2", "--dir", "C:\\q"},
       Command::serviceRun,
       "C:\\q",
       "q2"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    // true offers the service commands, as on a platform with a service manager.
    Result<CommandLine> line = ParseCommandLine(c.args, true);
    ASSERT_TRUE(line.ok()) << line.error().Text();
    EXPECT_EQ(c.command, line->command);
    EXPECT_EQ(c.dir, line->dir);
    EXPECT_EQ(c.name, line->name);
    EXPECT_EQ(c.once, line->once);
  }
}

TEST(ParseCommandLine, InstallTakesAnAccountAndItsPasswordFile) {
  // --account and --password-file are read only after "service install", in any order among
  // --name.
  Result<CommandLine> line =
      ParseCommandLine({"service", "install", "--account", "OFFICE\\dbfsvc",
                        "--name", "n", "--password-file", "C:\\secret\\pw.txt"},
                       true);
  ASSERT_TRUE(line.ok()) << line.error().Text();
  EXPECT_EQ(Command::serviceInstall, line->command);
  EXPECT_EQ("OFFICE\\dbfsvc", line->account);
  EXPECT_EQ("C:\\secret\\pw.txt", line->passwordFile);
  EXPECT_EQ("n", line->name);
  // Without them: the service's own account.
  line = ParseCommandLine({"service", "install"}, true);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ("", line->account);
  EXPECT_EQ("", line->passwordFile);
}

TEST(ParseCommandLine, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string> args;
    bool withService;
    const char* error;
  };
  // Each of these fails: a flag given twice, a flag with no value or an empty one, or a flag
  // outside the commands that take it. --version and --help are accepted only as the sole
  // argument, --check excludes --once, and an unknown service word is reported together with
  // "service".
  const Case cases[] = {
      {{"--verbose"}, true, "unknown argument: --verbose"},
      {{"config.json"}, true, "unknown argument: config.json"},
      {{"--dir"}, true, "missing value for --dir"},
      {{"--dir", ""}, true, "empty value for --dir"},
      {{"--dir", "a", "--dir", "b"}, true, "--dir given twice"},
      // Only alone.
      {{"--version", "--dir", "a"}, true, "unknown argument: --version"},
      {{"--dir", "a", "--help"}, true, "unknown argument: --help"},
      // Where there is no service manager, "service" is no command.
      {{"service", "install"}, false, "unknown argument: service"},
      {{"service"}, true, "missing command after service"},
      {{"service", "start"}, true, "unknown argument: service start"},
      {{"service", "uninstall", "--dir", "d"}, true, "unknown argument: --dir"},
      {{"service", "install", "--name"}, true, "missing value for --name"},
      {{"service", "run", "--name", "a", "--name", "b"},
       true,
       "--name given twice"},
      {{"service", "install", "extra"}, true, "unknown argument: extra"},
      {{"--once", "--once"}, true, "--once given twice"},
      {{"--check", "--check"}, true, "--check given twice"},
      {{"--check", "--once"}, true, "unknown argument: --once"},
      {{"service", "run", "--check"}, true, "unknown argument: --check"},
      {{"--once", "--version"}, true, "unknown argument: --version"},
      // A one-shot run is for the console, not for the service manager.
      {{"service", "run", "--once"}, true, "unknown argument: --once"},
      {{"--once", "service", "run"}, true, "unknown argument: service"},
      // The account is install's alone: the manager keeps it.
      {{"service", "run", "--account", "LocalService"},
       true,
       "unknown argument: --account"},
      {{"service", "uninstall", "--password-file", "p"},
       true,
       "unknown argument: --password-file"},
      {{"service", "install", "--account", "a", "--account", "b"},
       true,
       "--account given twice"},
      {{"service", "install", "--password-file"},
       true,
       "missing value for --password-file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Result<CommandLine> line = ParseCommandLine(c.args, c.withService);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(c.error, line.error().Text());
  }
}

TEST(UsageText, NamesTheServiceCommandsOnlyWhereThereAreAny) {
  const std::string plain = UsageText(false);
  const std::string windows = UsageText(true);
  // 36 is the length of the first usage line with its newline, so this pins that line exactly.
  EXPECT_EQ("usage: quessel [--dir DIR] [--once]\n", plain.substr(0, 36));
  EXPECT_NE(std::string::npos, plain.find("  --once "));
  EXPECT_EQ(std::string::npos, plain.find("service"));
  // Only the text for a service manager describes "service install" with its --name and --dir
  // options.
  EXPECT_NE(std::string::npos,
            windows.find("quessel service install [--name NAME] [--dir DIR]"));
  EXPECT_EQ('\n', plain.back());
}

}  // namespace
}  // namespace quessel
