// Directory creation with every missing parent.
#pragma once

#include <string>

#include "platform/platform.h"

namespace quessel {

/// Makes sure `path` is a directory, creating it and its missing parents
/// from the outermost inward. An existing directory is success, also one
/// made meanwhile by another process. Fails with "mkdir <part>: ..." naming
/// the leading part of `path` whose test or creation failed; a leading
/// part that exists but is not a directory gives the platform's
/// path-not-found message.
Error MakeDirectories(FileSystem& fs, const std::string& path,
                      PathStyle style = NativePathStyle());

}  // namespace quessel
