#include "output_listing.h"

#include <utility>

#include "converter.h"
#include "temporary_name.h"
#include "utils.h"

namespace quessel {

OutputListing::Directory& OutputListing::directoryOf(FileSystem& fs,
                                                     const std::string& dir) {
  auto found = directories_.find(dir);
  if (found != directories_.end()) return found->second;
  Directory& directory = directories_[dir];
  Result<std::vector<DirEntry>> entries = fs.ListDir(dir);
  if (!entries.ok()) return directory;
  directory.listed = true;
  directory.entries.reserve(entries->size());
  for (DirEntry& listed : *entries) {
    if (IsTemporaryName(listed.name)) {
      directory.temporaries.push_back(std::move(listed.name));
      continue;
    }
    // Links (whose target decides), devices, FIFOs and entries of an
    // unknown kind are left to the status query.
    if (listed.kind != ListedKind::file &&
        listed.kind != ListedKind::directory) {
      continue;
    }
    Entry entry;
    entry.isDirectory = listed.kind == ListedKind::directory;
    entry.hasModTime = listed.hasModTime;
    entry.modTime = listed.modTime;
    directory.entries.emplace(std::move(listed.name), entry);
  }
  return directory;
}

Result<FileStatus> OutputListing::Status(FileSystem& fs,
                                         const std::string& path,
                                         bool needTime) {
  const PathStyle style = NativePathStyle();
  Directory& directory = directoryOf(fs, dirName(path, style));
  if (directory.listed) {
    auto found = directory.entries.find(BaseName(path, style));
    if (found != directory.entries.end() &&
        (!needTime || found->second.hasModTime)) {
      FileStatus status;
      status.isDirectory = found->second.isDirectory;
      status.modTime = found->second.modTime;
      return status;
    }
  }
  return fs.Stat(path);
}

void OutputListing::Written(const std::string& path) {
  const PathStyle style = NativePathStyle();
  auto found = directories_.find(dirName(path, style));
  // A directory not listed yet will show the file when it is.
  if (found == directories_.end() || !found->second.listed) return;
  found->second.entries[BaseName(path, style)] = Entry();
}

void OutputListing::RemoveAbandonedTemporaries(FileSystem& fs,
                                               const std::string& dir) {
  const PathStyle style = NativePathStyle();
  auto found = directories_.find(CleanPath(dir, style));
  if (found == directories_.end() || !found->second.listed) {
    quessel::RemoveAbandonedTemporaries(fs, dir);
    return;
  }
  // What a writer left after the listing is met in a later cycle; a file
  // still being written is never removed.
  for (const std::string& name : found->second.temporaries) {
    (void)fs.RemoveAbandoned(JoinPath(dir, name, style));
  }
}

}  // namespace quessel
