// The CSV path of each table in one of the two layouts.
#pragma once

#include <string>
#include <string_view>

#include "path_style.h"

namespace quessel {

/// Names the CSVs of the tables one walk of `watchDir` lists. Flat: every
/// CSV directly in the output directory (OutputName). Tree: under the
/// table's own folder relative to the watch directory, so tables of one
/// name in different folders keep apart; a table directly in the watch
/// directory, and one that the watch directory setting names itself, get
/// the flat name.
class OutputPaths {
 public:
  OutputPaths(std::string_view watchDir, std::string_view outputDir, bool tree,
              PathStyle style);

  /// The CSV path of `table`, a path as the walk of the watch directory
  /// gives it.
  std::string For(std::string_view table);

  /// The folder below the watch directory that holds `table`, elements
  /// separated as in `table`; empty for a table directly in it or one the
  /// walk was not below (the watch directory naming a table).
  std::string_view Folder(std::string_view table) const;

 private:
  std::string outputDir_;
  bool tree_;
  PathStyle style_;
  // What the walk puts before every name below the watch directory: the
  // setting joined and cleaned as the walk joins it, with the separator.
  std::string prefix_;
  // The last folder asked about and its output folder: the tables of one
  // folder come one after another in the walk.
  std::string lastFolder_;
  std::string lastOutputFolder_;
};

}  // namespace quessel
