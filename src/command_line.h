// The command line of the service.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace quessel {

enum class Command {
  run,               ///< the service in the console (no arguments)
  check,             ///< --check: the configuration and what a run would do
  version,           ///< --version
  help,              ///< --help
  serviceInstall,    ///< service install
  serviceUninstall,  ///< service uninstall
  serviceRun,        ///< service run: started by the service manager
};

/// The name a Windows service gets when none is given.
inline constexpr char kDefaultServiceName[] = "quessel";

struct CommandLine {
  Command command = Command::run;
  /// The directory to work in; empty: the working directory as it is.
  std::string dir;
  /// One cycle, then the end (--once).
  bool once = false;
  /// The service's name, for the service commands.
  std::string name = kDefaultServiceName;
  /// service install: the account to run as; empty: the service's own
  /// virtual account.
  std::string account;
  /// service install: the file whose first line is the account's password.
  std::string passwordFile;
};

/// Reads the arguments after the program's name: none, "--dir DIR" and
/// "--once" in any order, "--check" with or without "--dir DIR",
/// "--version" or "--help" alone, and, when `withService`, "service
/// install [--name NAME] [--dir DIR] [--account NAME] [--password-file
/// FILE]", "service uninstall [--name NAME]"
/// and "service run [--name NAME] [--dir DIR]" (options in any order).
/// Fails with "unknown argument: <arg>", "missing command after service",
/// "missing value for <option>",
/// "empty value for <option>" or "<option> given twice".
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                     bool withService);

/// The short usage text, ending in a line feed.
std::string UsageText(bool withService);

}  // namespace quessel
