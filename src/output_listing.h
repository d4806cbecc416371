// Whether the CSV files of a cycle exist, from one listing of each output
// directory instead of one status query per table.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/platform.h"

namespace quessel {

/// What one cycle learns of the output directories from their listings.
/// Each directory is listed once, when the cycle first asks about a CSV in
/// it. The listing only ever says "exists": a name found in it byte for
/// byte, as a plain file or a directory, needs no status query; any other
/// name (another letter case, a link, nothing there at all) gets one, so
/// every answer is the status query's own, as of the listing. Belongs to
/// one cycle: nothing is kept for the next.
class OutputListing {
 public:
  /// The status of the CSV at `path` as FileSystem::Stat gives it. With
  /// `needTime`, the answer carries a modification time: the listing's where
  /// it has one (Windows), else a status query's.
  Result<FileStatus> Status(FileSystem& fs, const std::string& path,
                            bool needTime);
  /// Records that this cycle put a CSV at `path`, so it exists from now on
  /// (its time, when asked for, comes from a status query).
  void Written(const std::string& path);
  /// Removes the temporary files that killed writers left in directory
  /// `dir`, as RemoveAbandonedTemporaries does, but from the listing this
  /// cycle made of it when there is one. With `list`, lists `dir` first
  /// when it has not been: the start cleans up this way, and its listing
  /// then serves the first cycle.
  void RemoveAbandonedTemporaries(FileSystem& fs, const std::string& dir,
                                  bool list = false);

 private:
  struct Entry {
    std::string name;
    bool isDirectory = false;
    bool hasModTime = false;
    int64_t modTime = 0;
  };
  struct Directory {
    // False when the directory could not be listed: every name in it then
    // gets a status query.
    bool listed = false;
    // Sorted by name, so a lookup needs neither a copy of the name nor a
    // hash of it.
    std::vector<Entry> entries;
    std::unordered_set<std::string> written;
    std::vector<std::string> temporaries;
  };
  // The directory of `path` and, in `name`, the part of `path` that names
  // the entry in it.
  Directory& directoryOf(FileSystem& fs, const std::string& path,
                         std::string_view& name);
  Directory& listed(FileSystem& fs, const std::string& dir);

  std::map<std::string, Directory> directories_;
  // The text before the name in the path asked about last, and its
  // directory: the CSVs of a cycle share one.
  std::string lastPrefix_;
  Directory* lastDirectory_ = nullptr;
};

}  // namespace quessel
