#include "output_listing.h"

#include <algorithm>
#include <utility>

#include "converter.h"
#include "temporary_name.h"
#include "utils.h"

namespace quessel {

OutputListing::Directory& OutputListing::listed(FileSystem& fs,
                                                const std::string& dir) {
  auto found = directories_.find(dir);
  if (found != directories_.end()) return found->second;
  Directory& directory = directories_[dir];
  Result<std::vector<DirEntry>> entries = fs.ListDir(dir);
  if (!entries.ok()) return directory;
  directory.listed = true;
  directory.entries.reserve(entries->size());
  for (DirEntry& listedEntry : *entries) {
    if (IsTemporaryName(listedEntry.name)) {
      directory.temporaries.push_back(std::move(listedEntry.name));
      continue;
    }
    // Links (whose target decides), devices, FIFOs and entries of an
    // unknown kind are left to the status query.
    if (listedEntry.kind != ListedKind::file &&
        listedEntry.kind != ListedKind::directory) {
      continue;
    }
    Entry entry;
    entry.name = std::move(listedEntry.name);
    entry.isDirectory = listedEntry.kind == ListedKind::directory;
    entry.hasModTime = listedEntry.hasModTime;
    entry.modTime = listedEntry.modTime;
    directory.entries.push_back(std::move(entry));
  }
  std::sort(directory.entries.begin(), directory.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return directory;
}

OutputListing::Directory& OutputListing::directoryOf(FileSystem& fs,
                                                     const std::string& path,
                                                     std::string_view& name) {
  const PathStyle style = NativePathStyle();
  // The name is what follows the last separator (or the volume name): the
  // paths asked about are CSV paths as OutputName makes them, clean and
  // never ending in a separator.
  const size_t start = NameStart(path, style);
  name = std::string_view(path).substr(start);
  const std::string_view prefix = std::string_view(path).substr(0, start);
  if (lastDirectory_ == nullptr || prefix != lastPrefix_) {
    lastDirectory_ = &listed(fs, dirName(path, style));
    lastPrefix_.assign(prefix);
  }
  return *lastDirectory_;
}

Result<FileStatus> OutputListing::Status(FileSystem& fs,
                                         const std::string& path,
                                         bool needTime) {
  std::string_view name;
  Directory& directory = directoryOf(fs, path, name);
  if (directory.listed) {
    auto found =
        std::lower_bound(directory.entries.begin(), directory.entries.end(),
                         name, [](const Entry& entry, std::string_view key) {
                           return std::string_view(entry.name) < key;
                         });
    if (found != directory.entries.end() && found->name == name &&
        (!needTime || found->hasModTime)) {
      FileStatus status;
      status.isDirectory = found->isDirectory;
      status.modTime = found->modTime;
      return status;
    }
    // Written this cycle: it exists, and a status query tells its time.
    if (!needTime && !directory.written.empty() &&
        directory.written.count(std::string(name)) != 0) {
      return FileStatus{};
    }
  }
  return fs.Stat(path);
}

void OutputListing::Written(const std::string& path) {
  auto found = directories_.find(dirName(path, NativePathStyle()));
  // A directory not listed yet will show the file when it is.
  if (found == directories_.end() || !found->second.listed) return;
  found->second.written.insert(BaseName(path, NativePathStyle()));
}

void OutputListing::RemoveAbandonedTemporaries(FileSystem& fs,
                                               const std::string& dir,
                                               bool list) {
  const PathStyle style = NativePathStyle();
  const std::string clean = CleanPath(dir, style);
  if (list) (void)listed(fs, clean);
  auto found = directories_.find(clean);
  if (found == directories_.end() || !found->second.listed) {
    quessel::RemoveAbandonedTemporaries(fs, dir);
    return;
  }
  // What a writer left after the listing is met in a later cycle; a file
  // still being written is never removed. One that is gone is not tried
  // again when this listing serves a later clean-up.
  std::vector<std::string>& temporaries = found->second.temporaries;
  temporaries.erase(
      std::remove_if(temporaries.begin(), temporaries.end(),
                     [&](const std::string& name) {
                       return !fs.RemoveAbandoned(JoinPath(dir, name, style));
                     }),
      temporaries.end());
}

}  // namespace quessel
