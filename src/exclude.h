// The tables and folders the walk leaves out ("exclude").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "path_style.h"

namespace quessel {

/// Patterns matched against an entry's path below the watch directory,
/// elements separated by '/' (in the Windows style '\' separates too),
/// ASCII letters in either case alike: '*' is any run of characters within
/// one name, '?' one character, and "**" as a whole element any number of
/// folders, none included. A pattern without a separator, or with only a
/// trailing one, matches a name at any depth; any other is anchored at the
/// watch directory. A trailing separator matches folders only.
class ExcludePatterns {
 public:
  ExcludePatterns() = default;
  ExcludePatterns(const std::vector<std::string>& patterns, PathStyle style);

  /// Fails with "invalid exclude pattern \"<pattern>\"" for a pattern that
  /// is empty or only separators, has a ".." element, or names a volume (a
  /// drive or a share, as Windows reads it, on every target: a
  /// configuration may move between machines).
  static Error Check(std::string_view pattern, PathStyle style);

  bool empty() const { return patterns_.empty(); }

  /// True when the entry at `relative` (its path below the watch
  /// directory, elements separated by '/', no leading or trailing one) is
  /// left out.
  bool Excludes(std::string_view relative, bool isDirectory) const;

 private:
  struct Pattern {
    std::vector<std::string> elements;  // ASCII letters in lower case
    bool anchored = false;
    bool foldersOnly = false;
  };
  std::vector<Pattern> patterns_;
};

}  // namespace quessel
