// Discovery of the tables below the watch directory.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exclude.h"
#include "platform/platform.h"
#include "stop.h"

namespace quessel {

/// What one walk found.
struct ScanResult {
  /// Every table path, in walk order.
  std::vector<std::string> files;
  /// The error of the status query or of the listing of the walk's root
  /// itself; no error when the root was read. A root that cannot be
  /// reached must not look like an empty one.
  Error rootError;
  /// The folders below the root that are there but could not be listed,
  /// each with the listing's error: their tables are not in `files`.
  std::vector<std::pair<std::string, Error>> unlisted;
};

/// What a walk leaves out besides links: entries that `exclude` matches
/// (an excluded folder is not even listed), and the folder whose path has
/// the PathIdentity `skipFolder` (the output directory of the tree layout,
/// which holds no tables of its own) or, with `skipFolderId`, that is the
/// directory of that id (FileSystem::Identify), so a setting written
/// relative beside an absolute one is met too. Only a folder whose name is
/// `skipFolderName` in any letter case of ASCII (any folder when it is
/// empty) is asked for its id.
struct WalkLimits {
  const ExcludePatterns* exclude = nullptr;
  std::string skipFolder;
  std::optional<FileId> skipFolderId;
  std::string skipFolderName;
  /// A requested stop ends the walk before the next directory is listed.
  const StopToken* stop = nullptr;
};

/// Every table path below `dir` (or `dir` itself when it names a table),
/// depth first, each directory's names in ascending byte order. Links and
/// junctions are never entered, `dir` itself included unless it ends in a
/// separator: a `dir` that names a link or junction to a directory gives no
/// files and the error "<dir>: is a link; end it with a separator to walk
/// its target". A folder below `dir` that cannot be listed is skipped and
/// named in `unlisted` (one that is gone by then is not); a failure at
/// `dir` itself gives no files and its error.
/// With `limits->stop`, a requested stop ends the walk before the next
/// directory is listed (a listing on a slow share can take many seconds), with
/// the files found so far.
ScanResult ScanDBF(FileSystem& fs, const std::string& dir,
                   PathStyle style = NativePathStyle(),
                   const WalkLimits* limits = nullptr);

}  // namespace quessel
