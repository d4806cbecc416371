// The folders of the output tree, for what the service looks for in all of
// them at once: temporary files left by a killed run, the CSVs a change of
// the settings has yet to reach.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quessel {

/// Calls `visit` with each folder of the tree at `dir`, `dir` itself first
/// (with `below`, only the folders under it), and its listing. Folders are
/// entered without following links; one that cannot be listed is left out
/// with what is under it.
void WalkOutputTree(
    FileSystem& fs, const std::string& dir, bool below,
    const std::function<void(const std::string& folder,
                             const std::vector<DirEntry>& entries)>& visit);

/// Removes the temporary files that killed writers left in the folders
/// under `dir` (not `dir` itself); a file still being written stays.
void RemoveAbandonedTemporariesBelow(FileSystem& fs, const std::string& dir);

/// The CSV files of the tree at `dir` (with `tree`, its folders too), by
/// FileSystem::IdentityOf of their paths as the layout names them.
std::vector<std::string> CSVsOfOutputTree(FileSystem& fs,
                                          const std::string& dir, bool tree);

}  // namespace quessel
