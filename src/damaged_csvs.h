// The CSVs whose rewrite in place did not finish: the copy over a CSV that
// another program held was cut short (the share gone, a kill), so the CSV
// holds part old, part new bytes. Kept in the state folder beside the
// settings memory, so that a restart still knows; such a CSV is converted
// again in every cycle, whatever the update mode, until a conversion has
// put a whole one in its place.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "config.h"
#include "platform/platform.h"

namespace quessel {

/// Where the notes of `cfg`'s output directory lie: beside its settings
/// memory (SettingsMemoryPath), named as it is but for the prefix
/// "damaged-". Fails with the error of finding that folder.
Result<std::string> DamagedCSVsPath(const Config& cfg);

/// The notes at one path (empty: kept for the run alone). Safe to share
/// between the threads of parallel conversions.
class DamagedCSVs {
 public:
  DamagedCSVs(FileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {}

  /// Reads the notes; a missing file holds none. Fails with the read's
  /// error, and then holds none.
  Error Load();
  /// Whether no CSV is noted: the common case, which needs no identity.
  bool Empty() const;
  /// Whether the CSV of identity `csv` (FileSystem::IdentityOf) is noted.
  bool Contains(const std::string& csv) const;
  /// Notes the CSV before any of its bytes change. Fails with the error
  /// of writing the notes; the note is kept for the run even then.
  Error Mark(const std::string& csv);
  /// Takes the note away once a whole CSV is in place. Fails with the
  /// error of writing the notes.
  Error Clear(const std::string& csv);

 private:
  Error save();  // under mutex_

  FileSystem& fs_;
  const std::string path_;
  mutable std::mutex mutex_;
  std::set<std::string> csvs_;
};

}  // namespace quessel
