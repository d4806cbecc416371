// The settings that shaped the CSVs of an output directory, kept from one
// run to the next, so that a change of them converts the existing CSVs once
// more.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "platform/platform.h"

namespace quessel {

/// Where the memory of `cfg`'s output directory lies: a file in
/// `cfg.StateDir`, or else in the account's state folder (StateDirectory),
/// named by a hash of the output directory's absolute path and of the
/// configuration file's (config.json in the working directory), each as
/// the file system compares them: two services that share an output
/// directory with settings of their own keep apart. Never in the output
/// directory, which holds only CSVs, nor in the watch tree. Fails with the
/// error of finding those paths.
Result<std::string> SettingsMemoryPath(const Config& cfg);

/// What a memory holds: the settings (CSVShapingSettings) that shaped the
/// CSVs, and the CSVs (by FileSystem::IdentityOf of their paths) still due
/// for them, not yet converted under them.
struct RememberedSettings {
  std::string settings;
  std::vector<std::string> due;
};

/// The text of a memory file: a first line that names it for whoever opens
/// it, then the settings and each CSV still due with their lengths, and a
/// last line, so that a file cut short never parses.
std::string FormatSettingsMemory(const RememberedSettings& remembered);

/// The memory in `text`, or nothing when it is not a whole memory file.
std::optional<RememberedSettings> ParseSettingsMemory(std::string_view text);

/// The memory at one path.
class SettingsMemory {
 public:
  SettingsMemory(FileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {}

  /// Reads the memory, after making its folder and removing the temporary
  /// files that a killed run left there (none that a running service is
  /// still writing; nothing else). Nothing when the folder holds no
  /// memory. Fails when the folder cannot be made or listed, when the
  /// memory cannot be read, and with "<path>: not a settings memory" when
  /// it cannot be parsed (cut short, damaged).
  Result<std::optional<RememberedSettings>> Read();

  /// Writes `remembered` in place of the memory, in one step. Fails with
  /// the error of the write.
  Error Save(const RememberedSettings& remembered);

 private:
  FileSystem& fs_;
  std::string path_;
};

}  // namespace quessel
