// Discovery of the tables below the watch directory.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace quessel {

/// Every table path below `dir` (or `dir` itself when it names a table),
/// depth first, each directory's names in ascending byte order. Links and
/// junctions are never entered. File-system failures skip the affected
/// part of the tree silently.
std::vector<std::string> ScanDBF(FileSystem& fs, const std::string& dir,
                                 PathStyle style = NativePathStyle());

}  // namespace quessel
