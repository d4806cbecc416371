// The thin layer between the portable core and the operating system. Each
// target supplies one implementation file: platform_posix.cpp or
// platform_win32.cpp. Nothing in the core includes a system header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../error.h"

namespace quessel {

/// The path conventions of a target: Windows (both separators, volume
/// names, backslash written) or POSIX ('/' only, no volume names).
enum class PathStyle { windows, posix };

/// The path style of the running build.
PathStyle NativePathStyle();

struct FileStatus {
  bool isDirectory = false;
};

/// A file open for reading. Closed by its destructor.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  /// Reads up to `size` bytes at absolute position `offset` with one system
  /// call. Returns the count read; 0 means the file ends at or before
  /// `offset`. Fails with "read <path>: <system message>".
  virtual Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) = 0;
};

/// A file open for writing. Closed by its destructor or by Close.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  /// Writes all `size` bytes at the current end. Fails with
  /// "write <path>: <system message>"; part of the bytes may have arrived.
  virtual Error Write(const char* data, size_t size) = 0;
  /// Forces the written bytes to the disk. Fails with "write <path>: ...".
  virtual Error Sync() = 0;
  /// Closes the file; errors of closing are ignored, as everywhere.
  virtual void Close() = 0;
};

/// Every file-system operation the core needs. Error texts follow one frame:
/// the operation word, a blank, the path as passed, ": ", the system's
/// message.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// The whole content of a file. Fails with "open ..." or "read ...".
  virtual Result<std::string> ReadWholeFile(const std::string& path) = 0;
  /// Status following links. Fails when nothing usable is at `path`.
  virtual Result<FileStatus> Stat(const std::string& path) = 0;
  /// Status of the entry itself: links, junctions and other name
  /// surrogates are never directories, unless `path` ends in a separator,
  /// which resolves them.
  virtual Result<FileStatus> LStat(const std::string& path) = 0;
  /// All names in a directory but "." and "..", in no particular order.
  virtual Result<std::vector<std::string>> ListDir(const std::string& path) = 0;
  /// Creates one directory (mode 0755 where modes exist). Fails with
  /// "mkdir <path>: ...", also when `path` exists.
  virtual Error MakeDir(const std::string& path) = 0;
  /// Opens an existing file for reading, sharing reading and writing (not
  /// deletion) with other programs. Fails with "open <path>: ...".
  virtual Result<std::unique_ptr<ReadableFile>> OpenForRead(
      const std::string& path) = 0;
  /// Creates or truncates a file for writing, sharing reading and writing
  /// with other programs. Fails with "open <path>: ...".
  virtual Result<std::unique_ptr<WritableFile>> CreateForWrite(
      const std::string& path) = 0;
  /// Puts `from` in place of `to` in one step. An existing `to` passes its
  /// attributes (Windows) or permission bits (POSIX) to the new file. Fails
  /// with "rename <from> <to>: ...", leaving `to` as it was.
  virtual Error Replace(const std::string& from, const std::string& to) = 0;
  /// Removes a file. Fails with "remove <path>: ...".
  virtual Error Remove(const std::string& path) = 0;
};

/// The operating system's file system.
FileSystem& RealFileSystem();

/// Where progress lines go.
class Console {
 public:
  virtual ~Console() = default;
  /// Writes `line` and one line feed with one write. Failures are ignored.
  virtual void WriteLine(std::string_view line) = 0;
};

/// Standard output: a console window gets the bytes decoded as UTF-8 (each
/// invalid byte shown as U+FFFD); a file or pipe gets them unchanged.
Console& StandardOutput();

/// Writes bytes to standard error, failures ignored.
void WriteStandardError(std::string_view bytes);

/// Sleeps for `seconds`; intervals too long for the system are clamped, and
/// a non-positive count returns at once.
void SleepSeconds(int64_t seconds);

/// The system's message for an error code: on Windows FormatMessage in US
/// English, else the default language, else "winapi error #<code>"; on
/// POSIX strerror. Trailing line breaks are removed.
std::string SystemMessage(uint32_t code);

/// The error "<op> <path>: " with the system's message for a path that was
/// not found (used when a leading part of a path is not a directory). Every
/// file system, fakes included, reports this case with it.
Error PathNotFoundError(std::string_view op, std::string_view path);

/// The error "<op> <path>: " with the message for a path that names a
/// directory where a file was expected.
Error IsDirectoryError(std::string_view op, std::string_view path);

/// Ends the process at once with `status`, without unwinding.
[[noreturn]] void ExitProcess(int status);

/// Bytes of UTF-8 that one byte of text in any code page becomes at most.
constexpr size_t kUTF8BytesPerByte = 3;

/// Text in one code page turned into UTF-8 by the system's own converter.
class CodePageDecoder {
 public:
  virtual ~CodePageDecoder() = default;
  /// Writes the UTF-8 form of `bytes` at `out`, which has room for
  /// kUTF8BytesPerByte * bytes.size() bytes, and returns the count written.
  /// A byte that begins no character of the code page, or one the system
  /// maps to no character, becomes U+FFFD. Allocates nothing once the
  /// decoder has seen a text as long.
  virtual size_t ToUTF8(std::string_view bytes, char* out) = 0;
};

/// The system's converter from the single- or double-byte Windows / DOS
/// code page `codePage` (such as 1251, 866 or 936) to UTF-8. Fails with
/// "code page <n>: no converter on this system" when the system has none.
Result<std::unique_ptr<CodePageDecoder>> OpenCodePageDecoder(uint32_t codePage);

}  // namespace quessel
