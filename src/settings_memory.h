// The settings that shaped the CSVs of an output directory, kept from one
// run to the next, so that a change of them converts the existing CSVs once
// more.
#pragma once

#include <string>

#include "config.h"
#include "platform/platform.h"

namespace quessel {

/// Where the memory of `cfg`'s output directory lies: a file in
/// `cfg.StateDir`, or else in the account's state folder (StateDirectory),
/// named by a hash of the output directory's absolute path as the file
/// system compares it. Never in the output directory, which holds only
/// CSVs, nor in the watch tree. Fails with the error of finding either
/// path.
Result<std::string> SettingsMemoryPath(const Config& cfg);

/// The memory at one path.
class SettingsMemory {
 public:
  SettingsMemory(FileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {}

  /// The memory as it was at the start: whether it names other settings
  /// than `settings` (CSVShapingSettings). A memory that is missing or
  /// cannot be read counts as the same settings: a first run of this
  /// version or a copied folder must not convert every table again.
  /// Also notes whether Save has anything to do.
  bool Differs(const std::string& settings);

  /// Whether the memory must be written: it was missing, unreadable or
  /// different, and no Save has worked since.
  bool NeedsSave() const { return needsSave_; }

  /// Writes `settings` in place of the memory, in one step. Fails with the
  /// error of the write.
  Error Save(const std::string& settings);

 private:
  std::string content(const std::string& settings) const;

  FileSystem& fs_;
  std::string path_;
  bool needsSave_ = true;
};

}  // namespace quessel
