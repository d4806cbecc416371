#include "scanner.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "utils.h"

namespace quessel {

namespace {

// Names compare as unsigned bytes, whatever the signedness of char, so
// the order is the same on every target.
bool byteLess(const DirEntry& x, const DirEntry& y) {
  const std::string& a = x.name;
  const std::string& b = y.name;
  const size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order != 0 ? order < 0 : a.size() < b.size();
}

bool isTable(std::string_view path, PathStyle style) {
  std::string_view ext = Extension(path, style);
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  // Setting bit 0x20 maps only "D", "B" and "F" onto "d", "b" and "f":
  // letter case is ignored for ASCII alone, as no other byte folds to them.
  return ext.size() == 4 && ext[0] == '.' && lower(ext[1]) == 'd' &&
         lower(ext[2]) == 'b' && lower(ext[3]) == 'f';
}

// A directory on the current path of the walk: its sorted names and the
// next one to visit.
struct OpenDirectory {
  std::string path;
  std::string relative;  // below the walk's root, '/' between elements
  std::vector<DirEntry> entries;
  size_t next = 0;
};

// Lists `path` into a new frame; the listing's error when it cannot be
// read, which skips its contents.
Error openDirectory(FileSystem& fs, std::string path, std::string relative,
                    std::vector<OpenDirectory>& stack) {
  Result<std::vector<DirEntry>> entries = fs.ListDir(path);
  if (!entries.ok()) return entries.error();
  std::sort(entries->begin(), entries->end(), byteLess);
  stack.push_back(OpenDirectory{std::move(path), std::move(relative),
                                std::move(entries.value()), 0});
  return Error();
}

// Whether the directory at `path`, of name `name`, is the one the walk
// leaves out: by its text, or by its id when its name could be that
// folder's, so that the walk asks no more than that one folder's id.
bool isSkippedFolder(FileSystem& fs, const std::string& path,
                     std::string_view name, const WalkLimits& limits) {
  if (PathIdentity(path) == limits.skipFolder) return true;
  if (!limits.skipFolderId) return false;
  const std::string& wanted = limits.skipFolderName;
  if (!wanted.empty()) {
    if (name.size() != wanted.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (LowerASCII(name[i]) != LowerASCII(wanted[i])) return false;
    }
  }
  Result<NamedFile> found = fs.Identify(path);
  return found.ok() && found->id == *limits.skipFolderId;
}

}  // namespace

ScanResult ScanDBF(FileSystem& fs, const std::string& dir, PathStyle style,
                   const WalkLimits* limits) {
  ScanResult result;
  std::vector<std::string>& files = result.files;
  Result<FileStatus> top = fs.LStat(dir);
  if (!top.ok()) {
    result.rootError = top.error();
    return result;
  }
  if (!top->isDirectory) {
    if (isTable(dir, style)) {
      files.push_back(dir);
    } else if (Result<FileStatus> target = fs.Stat(dir);
               target.ok() && target->isDirectory) {
      // A link or junction to a directory: the walk enters none, and
      // walking nothing in silence, cycle after cycle, would hide why.
      result.rootError = Error(
          dir + ": is a link; end it with a separator to walk its target");
    }
    return result;
  }
  // An explicit stack rather than recursion: the depth follows the tree,
  // and nothing bounds how deep a tree someone builds.
  std::vector<OpenDirectory> stack;
  result.rootError = openDirectory(fs, dir, std::string(), stack);
  const ExcludePatterns* exclude = limits != nullptr &&
                                           limits->exclude != nullptr &&
                                           !limits->exclude->empty()
                                       ? limits->exclude
                                       : nullptr;
  const bool skipping = limits != nullptr && !limits->skipFolder.empty();
  while (!stack.empty()) {
    OpenDirectory& current = stack.back();
    if (current.next == current.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& listed = current.entries[current.next++];
    std::string entry = JoinPath(current.path, listed.name, style);
    // The listing tells the kind, so the walk makes one system call per
    // directory; an entry that vanishes after it is met when it is opened.
    bool isDirectory = listed.kind == ListedKind::directory;
    if (listed.kind == ListedKind::unknown) {
      Result<FileStatus> status = fs.LStat(entry);
      if (!status.ok()) continue;
      isDirectory = status->isDirectory;
    }
    // Without limits no relative path is made: the walk of every cycle
    // stays as cheap as it was.
    std::string relative;
    if (exclude != nullptr) {
      relative = current.relative;
      if (!relative.empty()) relative += '/';
      relative += listed.name;
      if (exclude->Excludes(relative, isDirectory)) continue;
    }
    if (isDirectory) {
      if (limits != nullptr && limits->stop != nullptr &&
          limits->stop->Requested()) {
        break;
      }
      if (skipping && isSkippedFolder(fs, entry, listed.name, *limits)) {
        continue;
      }
      if (Error e = openDirectory(fs, entry, std::move(relative), stack)) {
        // A folder removed since its parent was listed holds nothing.
        if (fs.LStat(entry).ok()) {
          result.unlisted.emplace_back(std::move(entry), std::move(e));
        }
      }
    } else if (isTable(entry, style)) {
      files.push_back(std::move(entry));
    }
  }
  return result;
}

}  // namespace quessel
