#include "directories.h"

#include <vector>

#include "utils.h"

namespace quessel {

namespace {

// Length of the parent's text: `path` up to the separator before its last
// element, trailing separators not counting.
size_t parentLength(const std::string& path, PathStyle style) {
  size_t i = path.size();
  while (i > 0 && IsSeparator(path[i - 1], style)) --i;
  while (i > 0 && !IsSeparator(path[i - 1], style)) --i;
  return i == 0 ? 0 : i - 1;
}

bool isDirectory(FileSystem& fs, const std::string& path) {
  Result<FileStatus> status = fs.Stat(path);
  return status.ok() && status->isDirectory;
}

}  // namespace

Error MakeDirectories(FileSystem& fs, const std::string& path,
                      PathStyle style) {
  // Walk outward to the first leading part that exists, remembering the
  // lengths of the missing ones; then create those from the outside in.
  std::vector<size_t> missing;
  std::string part = path;
  for (;;) {
    Result<FileStatus> status = fs.Stat(part);
    if (status.ok()) {
      if (status->isDirectory) break;
      return PathNotFoundError("mkdir", part);
    }
    missing.push_back(part.size());
    const size_t parent = parentLength(part, style);
    if (parent <= VolumeNameLength(part, style)) break;
    part.resize(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    part.assign(path, 0, *it);
    if (Error err = fs.MakeDir(part)) {
      // Another process may have made it since the test above; texts like
      // "out/." also land here, as the directory exists but cannot be made.
      if (!isDirectory(fs, part)) return err;
    }
  }
  return Error();
}

}  // namespace quessel
