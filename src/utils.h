// Path text rules, output naming and the ASCII letter case that names are
// compared in. Pure functions on byte strings: they never touch the file
// system.
#pragma once

#include <string>
#include <string_view>

#include "path_style.h"

namespace quessel {

/// True when `c` separates path elements in `style`: '/' in both styles,
/// '\' in the Windows style as well.
bool IsSeparator(char c, PathStyle style);

/// ASCII letters in the other case; every other byte as it is. Names of
/// keys, extensions and code pages ignore the case of ASCII letters alone.
inline char LowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
inline char UpperASCII(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
/// True when `a` and `b` are equal but for the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

/// Length of the leading volume name (drive, share or device) of `path`;
/// always 0 in the POSIX style.
size_t VolumeNameLength(std::string_view path, PathStyle style);

/// The shortest equivalent path text, by lexical processing alone.
std::string CleanPath(std::string_view path, PathStyle style);

/// Joins two parts with one separator and cleans the result; empty when
/// both parts are empty.
std::string JoinPath(std::string_view dir, std::string_view name,
                     PathStyle style);

/// The last element of `path`.
std::string BaseName(std::string_view path, PathStyle style);

/// Where the last element of a clean path that does not end in a separator
/// begins: past its last separator, or past its volume name.
size_t NameStart(std::string_view path, PathStyle style);

/// The extension of `path`, from its last "." after the last separator;
/// empty when there is none.
std::string_view Extension(std::string_view path, PathStyle style);

/// The parent directory of `path`.
std::string dirName(std::string_view path, PathStyle style);
/// The same in the running build's path style.
std::string dirName(std::string_view path);

/// The CSV path of table `file` in output directory `dir`.
std::string OutputName(std::string_view file, std::string_view dir,
                       PathStyle style);
/// The same in the running build's path style.
std::string OutputName(std::string_view file, std::string_view dir);

}  // namespace quessel
