#include "case_folding.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "utils.h"

namespace quessel {

namespace {

// `name` with every ASCII letter in the other case.
std::string swapCase(std::string_view name) {
  std::string swapped(name);
  for (char& c : swapped) {
    char upper = UpperASCII(c);
    c = upper != c ? upper : LowerASCII(c);
  }
  return swapped;
}

// Whether the other spelling `other` of the entry `name` of `dir`, which
// the directory's listing did not show, leads to the same file; nothing
// when that cannot be told from them.
std::optional<bool> sameFile(FileSystem& fs, const std::string& dir,
                             const std::string& name,
                             const std::string& other) {
  const PathStyle style = NativePathStyle();
  Result<NamedFile> entry = fs.Identify(JoinPath(dir, name, style));
  if (!entry.ok()) return std::nullopt;
  Result<NamedFile> spelled = fs.Identify(JoinPath(dir, other, style));
  if (!spelled.ok()) return false;
  if (spelled->id == entry->id) return true;
  // Found under a name that is still not listed: the volume finds names in
  // another letter case, and numbers files by the name asked for (FUSE
  // volumes such as a FAT image do). Listed now, it is another file of
  // that spelling, made since the listing.
  Result<std::vector<DirEntry>> again = fs.ListDir(dir);
  if (!again.ok()) return std::nullopt;
  for (const DirEntry& listed : *again) {
    if (listed.name == other) return std::nullopt;
  }
  return true;
}

}  // namespace

std::optional<bool> FoldsLetterCase(FileSystem& fs, const std::string& dir) {
  Result<std::vector<DirEntry>> entries = fs.ListDir(dir);
  if (!entries.ok()) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& entry : *entries) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string other = swapCase(name);
    if (other == name || std::binary_search(names.begin(), names.end(), other))
      continue;
    if (std::optional<bool> same = sameFile(fs, dir, name, other)) return same;
  }
  // Nothing listed tells: a file of its own, which no table's CSV can be.
  Result<TemporaryFile> probe = fs.CreateTemporary(dir, dir);
  if (!probe.ok()) return std::nullopt;
  probe->file->Close();
  const std::string name = BaseName(probe->path, NativePathStyle());
  std::optional<bool> same = sameFile(fs, dir, name, swapCase(name));
  (void)fs.Remove(probe->path);
  return same;
}

std::string FoldLetterCase(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = UpperASCII(c);
  return folded;
}

std::string CaseFoldingDirectories::IdentityOf(FileSystem& fs,
                                               const std::string& path) {
  const PathStyle style = NativePathStyle();
  bool folds = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A folder not made yet (a mirrored one before its first conversion)
    // is made on the volume of the nearest folder above it that is there,
    // and two spellings of it must be one CSV before then too.
    // Its answer is kept for the folder itself too.
    const std::string own = dirName(path, style);
    std::string dir = own;
    for (;;) {
      auto known = folds_.find(dir);
      if (known != folds_.end()) {
        folds = known->second;
        folds_.emplace(own, folds);
        break;
      }
      if (std::optional<bool> learned = FoldsLetterCase(fs, dir)) {
        folds = *learned;
        folds_.emplace(dir, folds);
        folds_.emplace(own, folds);
        break;
      }
      if (fs.LStat(dir).ok()) break;  // there, but it cannot tell yet
      std::string parent = dirName(dir, style);
      if (parent == dir) break;
      dir = std::move(parent);
    }
  }
  // The folders too: "Comp\T.csv" and "comp\T.csv" are one file there.
  // What lies above the output directory is the same text for every CSV,
  // so folding it too changes no comparison.
  return PathIdentity(folds ? FoldLetterCase(path) : path);
}

}  // namespace quessel
