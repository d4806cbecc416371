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

/// Makes sure `path`, a folder mirrored below the output directory `root`
/// (its text `root` joined with the mirrored elements), is a directory:
/// `root` as MakeDirectories makes it, the mirrored elements below it one
/// by one without following links, since whoever may write the output tree
/// could otherwise send the CSVs where a link points. Fails with
/// "<folder>: is a link" for a mirrored element that is a link (or a
/// junction), with "<folder>: a name Windows programs cannot open" in the
/// Windows style for one whose name ends in a dot or a blank or is a
/// device name (the same rule as NameWindowsProgramsCannotOpen), and
/// otherwise as MakeDirectories fails.
Error MakeMirroredDirectories(FileSystem& fs, const std::string& root,
                              const std::string& path,
                              PathStyle style = NativePathStyle());

/// True when Windows programs that use the usual path rules (Explorer,
/// Excel) cannot open an entry named `name`: it ends in a dot or a blank,
/// or it is a device name (CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9,
/// with any extension).
bool NameWindowsProgramsCannotOpen(std::string_view name);

}  // namespace quessel
