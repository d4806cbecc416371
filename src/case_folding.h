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
/// spellings then lead to one file, or the other to none), else by a probe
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
/// FileSystem::IdentityOf gives them: PathIdentity, with the name folded
/// (FoldLetterCase) in a directory that folds letter case. What a directory
/// does is learned the first time one of its paths is asked about, and
/// kept for the life of this object; a directory that cannot tell yet is
/// asked again next time. Safe to use from several threads.
class CaseFoldingDirectories {
 public:
  std::string IdentityOf(FileSystem& fs, const std::string& path);

 private:
  std::mutex mutex_;
  std::map<std::string, bool> folds_;
};

}  // namespace quessel
