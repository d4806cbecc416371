/*
 * Turns the arguments after the program's name into a CommandLine. A lone --version or --help is
 * taken first. When withService is set, an argument list starting with "service" goes to
 * parseService. Otherwise only --once, --check and --dir are accepted. Both paths read option
 * values through takeValue, which refuses repeats, missing values and empty values. UsageText
 * builds the matching help, adding the service lines only when withService is set.
 */
#include "command_line.h"

#include <string_view>

namespace quessel {

namespace {

// Reads the value after args[i] into `out`, once.
Error takeValue(const std::vector<std::string>& args, size_t& i,
                std::string& out, bool& seen) {
  // Taken before i moves on, so each message names the option, not its value.
  const std::string& option = args[i];
  // A flag tracks repeats because out may already hold a default, as name does.
  if (seen) return Errorf("%s given twice", option);
  if (i + 1 >= args.size()) return Errorf("missing value for %s", option);
  // Consumes the value; the caller's ++i then steps past it. For {"--dir","x","--once"}, i goes 0,
  // then 1 here, then 2 in the loop.
  const std::string& value = args[++i];
  // An empty directory means the working directory. It is reached only by leaving --dir out, never
  // by giving it an empty value.
  if (value.empty()) return Errorf("empty value for %s", option);
  out = value;
  seen = true;
  return Error();
}

Result<CommandLine> parseService(const std::vector<std::string>& args) {
  CommandLine line;
  // args[0] is "service" and args[1] the verb; options start at index 2.
  if (args.size() < 2) return Errorf("missing command after service");
  const std::string& verb = args[1];
  if (verb == "install") {
    line.command = Command::serviceInstall;
  } else if (verb == "uninstall") {
    line.command = Command::serviceUninstall;
  } else if (verb == "run") {
    line.command = Command::serviceRun;
  } else {
    return Errorf("unknown argument: service %s", verb);
  }
  bool dirSeen = false;
  bool nameSeen = false;
  bool accountSeen = false;
  bool passwordSeen = false;
  // --dir is accepted for install and run, --account and --password-file only for install. Any
  // other token, a second verb included, is an unknown argument.
  const bool install = line.command == Command::serviceInstall;
  for (size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--name") {
      QUESSEL_TRY(takeValue(args, i, line.name, nameSeen));
    } else if (args[i] == "--dir" &&
               line.command != Command::serviceUninstall) {
      QUESSEL_TRY(takeValue(args, i, line.dir, dirSeen));
    } else if (args[i] == "--account" && install) {
      QUESSEL_TRY(takeValue(args, i, line.account, accountSeen));
    } else if (args[i] == "--password-file" && install) {
      QUESSEL_TRY(takeValue(args, i, line.passwordFile, passwordSeen));
    } else {
      return Errorf("unknown argument: %s", args[i]);
    }
  }
  return line;
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args,
                                     bool withService) {
  CommandLine line;
  // No arguments: run in the working directory with defaults.
  if (args.empty()) return line;
  // These count only when alone. "--version --once" reaches the loop and fails as an unknown
  // argument.
  if (args.size() == 1 && args[0] == "--version") {
    line.command = Command::version;
    return line;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    line.command = Command::help;
    return line;
  }
  // Without withService, "service" falls into the loop and is reported as unknown.
  if (withService && args[0] == "service") return parseService(args);
  bool dirSeen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--once") {
      if (line.once) return Errorf("--once given twice");
      line.once = true;
      continue;
    }
    if (args[i] == "--check") {
      if (line.command == Command::check) {
        return Errorf("--check given twice");
      }
      line.command = Command::check;
      continue;
    }
    // Any other token, including a value without --dir before it, is refused here.
    if (args[i] != "--dir") return Errorf("unknown argument: %s", args[i]);
    QUESSEL_TRY(takeValue(args, i, line.dir, dirSeen));
  }
  // A check runs nothing, so "once" means nothing to it.
  if (line.command == Command::check && line.once) {
    // Reported under --once's name, as if the option did not exist for a check.
    return Errorf("unknown argument: --once");
  }
  return line;
}

// The service lines go into both the synopsis and the option list under the same flag, so the two
// stay in step.
std::string UsageText(bool withService) {
  std::string text =
      "usage: quessel [--dir DIR] [--once]\n"
      "       quessel --check [--dir DIR]\n"
      "       quessel --version | --help\n";
  if (withService) {
    text +=
        "       quessel service install [--name NAME] [--dir DIR]\n"
        "                       [--account NAME [--password-file FILE]]\n"
        "       quessel service uninstall [--name NAME]\n"
        "       quessel service run [--name NAME] [--dir DIR]\n";
  }
  text +=
      "\n"
      "Reads config.json in DIR (default: the working directory), then "
      "converts\n"
      "every due DBF table below its watch directory into CSV, again and "
      "again.\n"
      "  --dir DIR    work in DIR: its config.json, paths relative to it\n"
      "  --once       one cycle, then end: status 0 when it printed no "
      "ERROR line,\n"
      "               3 when it printed one or more, 4 when a stop came "
      "first\n"
      "  --check      test config.json and tell what a run would do, "
      "writing\n"
      "               nothing: status 0 when nothing would fail, 3 when "
      "something\n"
      "               would (or tables share a CSV), 2 for a bad config.json\n"
      "  --version    print the version\n"
      "  --help       print this text\n";
  if (withService) {
    text +=
        "  service install    register a Windows service (default name "
        "quessel)\n"
        "                     that runs in DIR; needs an elevated prompt\n"
        "  --account NAME     run the service as NAME instead of its own "
        "virtual\n"
        "                     account NT SERVICE\\<service> (least rights, "
        "the\n"
        "                     usual choice): LocalService, NetworkService "
        "(reaches\n"
        "                     shares as the computer), LocalSystem (all "
        "rights;\n"
        "                     avoid), or a domain account for shares that "
        "grant\n"
        "                     named users only\n"
        "  --password-file FILE  the domain account's password: the file's\n"
        "                     first line (never on the command line)\n"
        "  service uninstall  stop and remove the service\n"
        "  service run        what the service manager starts\n";
  }
  return text;
}

}  // namespace quessel
