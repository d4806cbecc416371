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

// Whether the other spelling `other` of the entry `name` of `dir` leads to
// the same file; nothing when that cannot be told from them.
std::optional<bool> sameFile(FileSystem& fs, const std::string& dir,
                             const std::string& name,
                             const std::string& other) {
  const PathStyle style = NativePathStyle();
  Result<NamedFile> entry = fs.Identify(JoinPath(dir, name, style));
  if (!entry.ok()) return std::nullopt;
  Result<NamedFile> spelled = fs.Identify(JoinPath(dir, other, style));
  if (!spelled.ok()) return false;
  if (spelled->id == entry->id) return true;
  // Another file of that spelling, made since the listing.
  return std::nullopt;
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
  const size_t start = NameStart(path, style);
  const std::string dir = dirName(path, style);
  bool folds = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto known = folds_.find(dir);
    if (known != folds_.end()) {
      folds = known->second;
    } else if (std::optional<bool> learned = FoldsLetterCase(fs, dir)) {
      folds_.emplace(dir, *learned);
      folds = *learned;
    }
  }
  std::string identity = PathIdentity(path);
  if (!folds) return identity;
  return PathIdentity(std::string_view(path).substr(0, start)) +
         FoldLetterCase(std::string_view(path).substr(start));
}

}  // namespace quessel
