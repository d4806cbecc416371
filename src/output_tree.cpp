/*
 * Walks the output tree depth-first with an explicit stack: each folder is listed, handed to the
 * visitor, and its subfolders are pushed to be listed next. RemoveAbandonedTemporariesBelow and
 * CSVsOfOutputTree are built on this walk, one deleting temporaries from each listing and the
 * other collecting the CSV paths.
 */
#include "output_tree.h"

#include <utility>

#include "temporary_name.h"
#include "utils.h"

namespace quessel {

void WalkOutputTree(
    FileSystem& fs, const std::string& dir, bool below,
    const std::function<void(const std::string& folder,
                             const std::vector<DirEntry>& entries)>& visit) {
  const PathStyle style = NativePathStyle();
  // An explicit stack: nothing bounds how deep a tree someone builds.
  std::vector<std::string> folders{dir};
  // Set only after the first successful listing, so with `below` just `dir` itself goes unvisited.
  bool top = true;
  while (!folders.empty()) {
    // Taken from the back, so the subfolders of a folder are visited in the reverse of their
    // listing order.
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    Result<std::vector<DirEntry>> entries = fs.ListDir(folder);
    if (!entries.ok()) continue;
    if (!(top && below)) visit(folder, *entries);
    top = false;
    for (const DirEntry& entry : *entries) {
      // Temporary names are never entered, even when they are folders.
      if (IsTemporaryName(entry.name)) continue;
      std::string path = JoinPath(folder, entry.name, style);
      bool isDirectory = entry.kind == ListedKind::directory;
      // LStat does not follow links, so a link of unknown kind counts as a file and is never
      // entered.
      if (entry.kind == ListedKind::unknown) {
        Result<FileStatus> status = fs.LStat(path);
        isDirectory = status.ok() && status->isDirectory;
      }
      if (isDirectory) folders.push_back(std::move(path));
    }
  }
}

void RemoveAbandonedTemporariesBelow(FileSystem& fs, const std::string& dir) {
  const PathStyle style = NativePathStyle();
  WalkOutputTree(
      fs, dir, true,
      [&](const std::string& folder, const std::vector<DirEntry>& entries) {
        for (const DirEntry& entry : entries) {
          if (IsTemporaryName(entry.name)) {
            (void)fs.RemoveAbandoned(JoinPath(folder, entry.name, style));
          }
        }
      });
}

std::vector<std::string> CSVsOfOutputTree(FileSystem& fs,
                                          const std::string& dir, bool tree) {
  const PathStyle style = NativePathStyle();
  std::vector<std::string> csvs;
  const auto collect = [&](const std::string& folder,
                           const std::vector<DirEntry>& entries) {
    for (const DirEntry& entry : entries) {
      const std::string& name = entry.name;
      // The layout names every CSV with this extension; a link or a file
      // of unknown kind may be one.
      if (entry.kind == ListedKind::directory || name.size() < 4 ||
          name.compare(name.size() - 4, 4, ".csv") != 0) {
        continue;
      }
      csvs.push_back(fs.IdentityOf(JoinPath(folder, name, style)));
    }
  };
  // The flat layout lists `dir` alone; a listing that fails leaves the result empty.
  if (tree) {
    WalkOutputTree(fs, dir, false, collect);
  } else if (Result<std::vector<DirEntry>> entries = fs.ListDir(dir);
             entries.ok()) {
    collect(dir, *entries);
  }
  return csvs;
}

}  // namespace quessel
