#include "directories.h"

#include <vector>

#include "platform/winpath.h"
#include "platform/wtf8.h"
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

bool NameWindowsProgramsCannotOpen(std::string_view name) {
  const std::wstring units = UTF16FromUTF8(name, UTF8Flavor::wtf8);
  return IsReservedDeviceName(units) || EndsInDotOrBlank(units);
}

Error MakeMirroredDirectories(FileSystem& fs, const std::string& root,
                              const std::string& path, PathStyle style) {
  // The text the join puts before the first mirrored element, found as
  // the join itself makes it.
  const std::string probe = JoinPath(root, "\x01", style);
  const size_t start = probe.size() - 1;
  if (path.size() <= start || path.compare(0, start, probe, 0, start) != 0) {
    return MakeDirectories(fs, path, style);
  }
  // The ends of the mirrored elements.
  std::vector<size_t> ends;
  for (size_t i = start; i <= path.size(); ++i) {
    if (i == path.size() || IsSeparator(path[i], style)) {
      if (i > start && !IsSeparator(path[i - 1], style)) ends.push_back(i);
    }
  }
  if (style == PathStyle::windows) {
    size_t begin = start;
    for (size_t end : ends) {
      while (IsSeparator(path[begin], style)) ++begin;
      if (NameWindowsProgramsCannotOpen(
              std::string_view(path).substr(begin, end - begin))) {
        return Errorf("%s: a name Windows programs cannot open",
                      path.substr(0, end));
      }
      begin = end;
    }
  }
  QUESSEL_TRY(MakeDirectories(fs, root, style));
  for (size_t end : ends) {
    const std::string part = path.substr(0, end);
    Result<FileStatus> entry = fs.LStat(part);
    if (!entry.ok()) {
      Error made = fs.MakeDir(part);
      if (!made) continue;
      // Made meanwhile by another process: what it is now decides.
      entry = fs.LStat(part);
      if (!entry.ok()) return made;
    }
    if (entry->isDirectory) continue;
    // Not a directory of its own, yet a directory or nothing when
    // followed: a link.
    Result<FileStatus> followed = fs.Stat(part);
    if (!followed.ok() || followed->isDirectory) {
      return Errorf("%s: is a link", part);
    }
    return PathNotFoundError("mkdir", part);
  }
  return Error();
}

}  // namespace quessel
