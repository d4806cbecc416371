// The Windows rules of the platform layer that need no Windows API: how a
// path is handed to the file system, how a directory is listed and how a
// status query classifies an entry. Pure code, built and tested on every
// target; a std::wstring here holds UTF-16 code units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quessel {

/// Windows file attribute and reparse tag bits used by the rules below.
constexpr uint32_t kWinAttributeDirectory = 0x10;
constexpr uint32_t kWinAttributeReparsePoint = 0x400;
constexpr uint32_t kWinReparseTagNameSurrogate = 0x20000000;

/// Paths whose full form reaches this many UTF-16 units go to the file
/// system in their \\?\ form: MAX_PATH (260) less the 12 units that
/// CreateDirectoryW keeps free for an 8.3 name.
constexpr size_t kWinShortPathLimit = 248;

/// Whether a queried path text ends in a separator.
enum class TrailingSeparator { no, yes };

/// What a status query that does not follow links makes of an entry.
enum class EntryKind {
  directory,
  notDirectory,
  /// A name surrogate queried with a trailing separator: its target decides.
  resolveTarget,
};

/// Classifies an entry by its file `attributes` and, when the attributes
/// mark a reparse point, its `reparseTag` (ignored otherwise). A directory
/// is an entry marked as one that is not a name surrogate (a symbolic link,
/// junction or mount point); a name surrogate is never a directory unless
/// the text ended in a separator, which asks for its target instead.
EntryKind ClassifyEntry(uint32_t attributes, uint32_t reparseTag,
                        TrailingSeparator trailing);

/// What a file opened itself, without following its last element
/// (FILE_FLAG_OPEN_REPARSE_POINT), turned out to be.
enum class OpenedEntry {
  /// No reparse point: the file itself.
  plain,
  /// A name surrogate (a symbolic link, junction or mount point): another
  /// file's name, which a file written with the service's rights must not
  /// follow.
  link,
  /// Another reparse point (a deduplicated or cloud file): its data come
  /// through the file system's filter, which acts only on a plain open.
  filtered,
};

/// Classifies a file opened that way by its `attributes` and, when they
/// mark a reparse point, its `reparseTag` (ignored otherwise).
OpenedEntry ClassifyOpenedEntry(uint32_t attributes, uint32_t reparseTag);

/// True when `element` (one path element) would name a DOS device rather
/// than a file: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0 to COM9 and LPT0
/// to LPT9 (also with the superscript digits 1 to 3), in any letter case,
/// followed by nothing, by an extension or stream, or by trailing blanks
/// and dots. Errs towards yes: a false yes only costs the \\?\ form.
bool IsReservedDeviceName(std::wstring_view element);

/// True when `element` ends in a dot or a blank, which the usual path
/// rules drop; "." and ".." are no such elements. Shares served from other
/// systems hold such names, and a setting may end in a blank by mistake.
bool EndsInDotOrBlank(std::wstring_view element);

/// The position in `path` of its first element (after a drive name, or
/// the host and share of a network path) whose text the usual path rules
/// would change: a reserved device name or one that ends in a dot or a
/// blank; npos when there is none.
size_t FirstVerbatimElement(std::wstring_view path);

/// True when `path` is already in a device or verbatim form (\\?\, \\.\,
/// \??\), which the file system takes as it stands.
bool IsDevicePath(std::wstring_view path);

/// The full path of `path` as GetFullPathNameW makes it; empty on failure.
using FullPathFunction = std::wstring (*)(const std::wstring& path);

/// The text under which the Windows file API gets `path`. Device and
/// verbatim paths, and short paths whose every element keeps its text
/// under the usual rules, pass as they are. A path with an element that
/// would not (FirstVerbatimElement), or whose full form reaches
/// kWinShortPathLimit, becomes its full form with the \\?\ prefix
/// (\\?\UNC\ for a share). `fullPathOf` makes the full form, but only of
/// the part before the first such element; that element and the ones after
/// it follow with their text unchanged ("." and ".." resolved as the usual
/// rules do), so that a device name stays a file name and trailing dots
/// and blanks stay. When `fullPathOf` fails, `path` is returned unchanged
/// and the file system reports what is wrong.
std::wstring ApiPathForm(const std::wstring& path, FullPathFunction fullPathOf);

/// The search pattern that lists every entry of `directory`: "\*" joined
/// without doubling a trailing separator, and "C:*" for the drive-relative
/// "C:". An empty text names no directory and gives an empty pattern.
std::wstring ListPattern(std::wstring_view directory);

}  // namespace quessel
