// Whether a directory compares names without letter case, learned from the
// file system itself where the platform's rule (PathIdentity) cannot know
// it: on POSIX a Windows server's share, a FAT or exFAT volume or a
// case-folding directory finds "T.csv" under "t.csv".
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace quessel {

/// Whether directory `dir` of `fs` finds a name in another letter case:
/// told by an entry of its listing whose other spelling is not listed (both
/// spellings then lead to one file, or the other to none; found under
/// another number while a second listing still does not show it, as FUSE
/// volumes number files by the name asked for, it is one), else by a probe
/// file of the TemporaryName form, made and removed again. Nothing when it
/// cannot tell (the directory cannot be listed, or nothing can be made in
/// it).
std::optional<bool> FoldsLetterCase(FileSystem& fs, const std::string& dir);

/// `name` with its ASCII letters upper-cased: what two names that a
/// case-folding volume takes for one have in common. Letters beyond ASCII
/// stay as they are, so two such names differing in them count as two, as
/// they would without folding.
std::string FoldLetterCase(std::string_view name);

/// The identities of one file system's file paths as
/// FileSystem::IdentityOf gives them: PathIdentity, of the whole path
/// folded (FoldLetterCase) when its directory folds letter case, so that
/// two spellings of a folder are one too. What a directory does is learned
/// the first time one of its paths is asked about, and kept for the life
/// of this object; one that is not there yet answers as the nearest folder
/// above it that is, and one that cannot tell yet is asked again next
/// time. Safe to use from several threads.
class CaseFoldingDirectories {
 public:
  std::string IdentityOf(FileSystem& fs, const std::string& path);

 private:
  std::mutex mutex_;
  std::map<std::string, bool> folds_;
};

}  // namespace quessel
