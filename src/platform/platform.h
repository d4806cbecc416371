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
#include "../path_style.h"
#include "../stop.h"

namespace quessel {

/// The path style of the running build.
PathStyle NativePathStyle();

std::string PathIdentity(std::string_view path);  // below

struct FileStatus {
  bool isDirectory = false;
  /// Neither a directory, nor a plain file, nor a link: a device, a FIFO or
  /// a socket (POSIX; never on Windows, where such names are no entries).
  bool special = false;
  /// The last modification, in nanoseconds since 1970-01-01 00:00:00 UTC
  /// (on Windows a multiple of 100); filled in by Stat.
  int64_t modTime = 0;
};

/// What a directory listing tells of an entry's kind.
enum class ListedKind : uint8_t {
  /// A directory as LStat sees one: never a link, junction or other name
  /// surrogate.
  directory,
  /// A plain file: never a link, junction, device, FIFO or socket.
  file,
  /// Anything else LStat would not call a directory.
  other,
  /// The listing does not say; only a status query (LStat) can.
  unknown,
};

/// One entry of a directory listing.
struct DirEntry {
  std::string name;
  ListedKind kind = ListedKind::unknown;
  /// The entry's modification time (as FileStatus::modTime) where the
  /// listing carries it (Windows' find data do); for a file that a writer
  /// keeps open it can lag behind Stat's.
  bool hasModTime = false;
  int64_t modTime = 0;
};

/// Sleeps for `milliseconds`.
void SleepMilliseconds(uint32_t milliseconds);

/// A file open for reading. Closed by its destructor.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  /// Reads up to `size` bytes at absolute position `offset` with one system
  /// call. Returns the count read; 0 means the file ends at or before
  /// `offset`. Fails with "read <path>: <system message>", of the kind
  /// ErrorKind::lockViolation when another program holds a lock on a
  /// region of the requested bytes.
  virtual Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) = 0;
  /// Waits before a read that met a locked region is tried again. Files
  /// made for tests may count the time rather than sleep.
  virtual void PauseBeforeRetry(uint32_t milliseconds) {
    SleepMilliseconds(milliseconds);
  }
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
  /// Sets the file's modification time (as FileStatus::modTime) to
  /// `modTime`; later writes through this file may change it again. Fails
  /// with "write <path>: ...".
  virtual Error SetModTime(int64_t modTime) = 0;
  /// Closes the file; errors of closing are ignored, as everywhere.
  virtual void Close() = 0;
};

/// Which file a name leads to: two names of one file give the same, two
/// files that exist at once never do (POSIX the device and inode number,
/// Windows the volume serial number and file index).
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId& other) const {
    return volume == other.volume && index == other.index;
  }
  bool operator!=(const FileId& other) const { return !(*this == other); }
};

/// The file a name leads to, and its size.
struct NamedFile {
  FileId id;
  uint64_t size = 0;
};

/// A file open for appending, its size when it was opened, and which file
/// it is.
struct AppendFile {
  std::unique_ptr<WritableFile> file;
  uint64_t size = 0;
  FileId id;
};

/// A file that one writer fills before it is put in place, and its path.
struct TemporaryFile {
  std::unique_ptr<WritableFile> file;
  std::string path;
  /// Replace makes its step durable before it returns (POSIX syncs the
  /// directory, Windows flushes the file and writes the rename through).
  /// Cleared for a small file rewritten in every cycle whose older
  /// content after a power loss costs nothing: the wait for the disk
  /// would be most of what writing it costs.
  bool durable = true;
};

/// Every file-system operation the core needs. Error texts follow one frame:
/// the operation word, a blank, the path as passed, ": ", the system's
/// message.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  /// The whole content of a file. Fails with "open ..." or "read ...",
  /// without waiting, for anything but a plain file (a FIFO, a socket, a
  /// device).
  virtual Result<std::string> ReadWholeFile(const std::string& path) = 0;
  /// Status following links, with the modification time of the file
  /// itself (on Windows never the directory listing's copy, which can lag
  /// while a writer keeps the file open). Fails when nothing usable is at
  /// `path`.
  virtual Result<FileStatus> Stat(const std::string& path) = 0;
  /// Status of the entry itself: links, junctions and other name
  /// surrogates are never directories, unless `path` ends in a separator,
  /// which resolves them.
  virtual Result<FileStatus> LStat(const std::string& path) = 0;
  /// All entries of a directory but "." and "..", in no particular order,
  /// each with its kind as far as the listing itself tells it (so a walk
  /// needs no status query per entry). Fails with "open <path>: ..." or,
  /// when the listing breaks off, "readdir <path>: ...".
  virtual Result<std::vector<DirEntry>> ListDir(const std::string& path) = 0;
  /// Creates one directory (mode 0755 where modes exist). Fails with
  /// "mkdir <path>: ...", also when `path` exists.
  virtual Error MakeDir(const std::string& path) = 0;
  /// Opens an existing file for reading, sharing reading, writing and
  /// deletion with other programs: one may rename a new file over it or
  /// delete it meanwhile, and the reads go on in the file that was opened.
  /// Fails with "open <path>: ...", without waiting, for anything but a plain
  /// file.
  virtual Result<std::unique_ptr<ReadableFile>> OpenForRead(
      const std::string& path) = 0;
  /// Creates a new, empty file in directory `dir` under a name of the
  /// TemporaryName form picked at random, never an existing entry and never
  /// through a link, open for writing with reading and writing shared. While
  /// it is open, RemoveAbandoned cannot remove it. On Windows, when the
  /// existing file at `shownPath` has an access list of its own (see
  /// Replace), the new file is made with that list and, where the account
  /// may set it, that owner. Errors name `shownPath` in place of the file:
  /// "open <shownPath>: ..." here, or "set access list of <shownPath>: ..."
  /// when the file could be made only without that list; "write
  /// <shownPath>: ..." from the file's writes and sync.
  virtual Result<TemporaryFile> CreateTemporary(
      const std::string& dir, const std::string& shownPath) = 0;
  /// Removes the plain file at `path` unless a writer still has it open
  /// through CreateTemporary; fails then, and for anything but a plain
  /// file, with "remove <path>: ...".
  virtual Error RemoveAbandoned(const std::string& path) = 0;
  /// Fails with "open <path>: <message>" when the existing file at `path`
  /// can be neither replaced nor rewritten for now or for good: another
  /// program holds it without sharing writing, it is read-only, or the
  /// account may not write it (Windows codes 32, 33 and 5). Succeeds when
  /// nothing is there, and always on POSIX, where neither a file's holders
  /// nor its own mode keep a rename from replacing it.
  virtual Error CheckNotHeld(const std::string& path) = 0;
  /// Fails with "open <path>: <message>" when another program holds the
  /// existing file at `path` without sharing deletion, which is what keeps
  /// a rename from replacing it. Succeeds when nothing is there, and always
  /// on POSIX.
  virtual Error CheckReplaceable(const std::string& path) = 0;
  /// Opens the existing file at `path` to write `length` bytes over its
  /// own from its start, sharing reading and writing; never creates one,
  /// and on Windows never follows a link or junction as the last element.
  /// Room for `length` bytes is reserved first (the allocation, then the
  /// end of file where the file is shorter), so that a volume without room
  /// fails here, before any byte of the file changed; Sync cuts what lies
  /// beyond `length` before it forces the bytes to the disk, so a reader
  /// never finds the file shorter than both contents. Fails with "open
  /// <path>: ..." or, for the reservation, "write <path>: ...".
  virtual Result<std::unique_ptr<WritableFile>> OpenForOverwrite(
      const std::string& path, uint64_t length) = 0;
  /// Puts the temporary file `from`, still open as CreateTemporary made it,
  /// in place of `to` in one step: at no moment is there no file at `to`,
  /// and the file renamed is always the open one, whatever its name leads
  /// to meanwhile (POSIX: the name must still lead to it, else the step
  /// fails). `from.file` stays open, so a failed step leaves it protected
  /// from RemoveAbandoned; the caller closes it.
  ///
  /// What the new file takes over from an existing `to` is the same on
  /// every path: POSIX the permission bits (never set-user-ID, set-group-ID
  /// or sticky), Windows the hidden, system and not-content-indexed
  /// attributes and, when the old file's access list is its own (protected
  /// from inheritance, or with entries set on the file itself), that list
  /// and, where the account may set it, the owner; an access list only
  /// inherited stays what the directory passes on. Nothing else: no
  /// alternate streams, no compression or encryption. Only the in-place
  /// rewrite, which keeps the old file, keeps all of it.
  ///
  /// Fails with "rename <to>: ...", leaving `from` under its name and `to`
  /// as it was; of the kind ErrorKind::heldTarget when another program has
  /// `to` open and the rename the volume offers cannot replace an open
  /// file (Windows without the rename by handle with POSIX semantics: FAT,
  /// exFAT, many shares). The forms a directory's volume lacks are
  /// remembered for the run.
  virtual Error Replace(TemporaryFile& from, const std::string& to) = 0;
  /// The time a file changed now would get, as FileStatus::modTime before
  /// any rounding by the file system that stores it.
  virtual int64_t CurrentTime() = 0;
  /// Removes a file. Fails with "remove <path>: ...".
  virtual Error Remove(const std::string& path) = 0;
  /// Opens the file at `path` for appending, creating it when missing,
  /// shared for reading, writing and deletion, so that programs following
  /// it and tools that rotate it are never blocked. Each Write of the file
  /// lands at the end the file has at that moment. Fails with
  /// "open <path>: ...", for anything but a plain file too; on Windows a
  /// link or junction as the last element is such, and not followed.
  virtual Result<AppendFile> OpenForAppend(const std::string& path) = 0;
  /// Which file `path` leads to now (links followed), and its size. Fails
  /// with "stat <path>: ..." when nothing is there.
  virtual Result<NamedFile> Identify(const std::string& path) = 0;
  /// The text under which this file system counts the clean file path
  /// `path` as the same file as every other path with that text:
  /// PathIdentity, unless the directory of `path` compares names without
  /// letter case where PathIdentity does not (on POSIX a share of a
  /// Windows server, a FAT or exFAT volume, a case-folding directory).
  virtual std::string IdentityOf(const std::string& path) {
    return PathIdentity(path);
  }
  /// Gives the file `from` the name `to`, replacing a file of that name,
  /// with nothing carried over. Fails with "rename <from>: ...", leaving
  /// both as they were; on Windows also while another program holds
  /// `from` (or `to`) without sharing deletion.
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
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

/// Prepares standard output for months of unattended running: when it is
/// a console window, a click into the window must not start a selection
/// that holds every later write (and so the service) until a key is
/// pressed; the console's other settings stay. Does nothing when standard
/// output is a file or pipe, or where consoles have no such mode.
void PrepareConsole();

/// Gives the console the input mode PrepareConsole found, since the mode
/// belongs to the console window that the shell shares. Does nothing when
/// PrepareConsole changed nothing; safe to call more than once. Called at
/// every end of the service (ExitProcess calls it too).
void RestoreConsole();

/// Writes bytes to standard error, failures ignored.
void WriteStandardError(std::string_view bytes);

/// Sleeps for `seconds`; intervals too long for the system are clamped, and
/// a non-positive count returns at once.
void SleepSeconds(int64_t seconds);

/// The stop request that the process's handlers make (see
/// InstallStopHandlers and RequestStop).
StopToken& ProcessStop();

/// Makes the stop requests of the system end the service through
/// ProcessStop instead of killing it: Ctrl-C, Ctrl-Break and closing the
/// console window, logging off or shutting down (Windows), SIGINT and
/// SIGTERM (POSIX); and makes SIGHUP request a reload (POSIX; a Windows
/// console has no such event). On Windows the handler of the last three holds
/// the process for up to 4.5 seconds, so that it can end by itself first.
void InstallStopHandlers();

/// Requests the stop on ProcessStop and ends a WaitForStop at once. Safe
/// from any thread and from a signal handler.
void RequestStop();

/// Requests a reload of the configuration on ProcessStop and ends a
/// WaitForStop at once; SIGHUP makes it (POSIX), as does the service
/// manager's parameter change (Windows service). Safe from any thread and
/// from a signal handler.
void RequestReload();

/// Sleeps for `seconds` (clamped as SleepSeconds) or until RequestStop or
/// RequestReload, whichever comes first. Returns at once when the stop or
/// a reload not yet taken was requested before.
void WaitForStop(int64_t seconds);

/// Local date and time, to the second.
struct LocalTime {
  int year = 0;
  int month = 0;   ///< 1 to 12
  int day = 0;     ///< 1 to 31
  int hour = 0;    ///< 0 to 23
  int minute = 0;  ///< 0 to 59
  int second = 0;  ///< 0 to 60 (a leap second)
  /// Local time minus UTC at that moment, in minutes (east positive).
  int utcOffsetMinutes = 0;
};

/// The current local date and time of the system.
LocalTime CurrentLocalTime();

/// The id of the running process.
uint32_t ProcessId();

/// The folder where the account running the service keeps its state between
/// runs: on Windows %LOCALAPPDATA%\quessel (the service accounts have one
/// too), elsewhere $XDG_STATE_HOME/quessel or ~/.local/state/quessel. Not
/// made here. Fails with "state folder: ..." when the system names none.
Result<std::string> StateDirectory();

/// The program's arguments after its name, as bytes: on Windows taken from
/// the wide command line and written as WTF-8, so every name survives.
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// Makes `dir` the working directory. Fails with "chdir <dir>: ...".
Error ChangeDirectory(const std::string& dir);

/// The absolute form of `path` (from the working directory when relative),
/// cleaned, without resolving links. Fails with "abs <path>: ...".
Result<std::string> AbsolutePath(const std::string& path);

/// The full path of the running executable. Fails with "exe: ...".
Result<std::string> ExecutablePath();

/// True when `e` is a failure that another program's brief hold on a file
/// causes (Windows: access denied, sharing and lock violations), which is
/// worth trying again after a pause. Never on POSIX.
bool IsTransientHold(const Error& e);

/// The system's message for an error code, as one line: on Windows
/// FormatMessage in US English, else the default language, else "winapi
/// error #<code>", with insert markers left as they are; on POSIX strerror.
/// Trailing line breaks are removed and inner ones become blanks.
std::string SystemMessage(uint32_t code);

/// The error "<op> <path>: " with the system's message for a path that was
/// not found (used when a leading part of a path is not a directory). Every
/// file system, fakes included, reports this case with it.
Error PathNotFoundError(std::string_view op, std::string_view path);

/// The error "<op> <path>: " with the message for a path that names a
/// directory where a file was expected.
Error IsDirectoryError(std::string_view op, std::string_view path);

/// The text under which the file system counts `path` as the same file as
/// every other path with that text: on Windows the path with its letters
/// upper-cased as NTFS compares names (the invariant upper case of each
/// UTF-16 unit), on POSIX `path` itself. Paths compared this way are
/// cleaned alike by the caller.
std::string PathIdentity(std::string_view path);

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

/// The code pages the system uses for text when nothing names one: the
/// OEM (console) and the ANSI code page. Windows: GetOEMCP and GetACP;
/// elsewhere 437 and 1252, those of a Windows in the United States.
struct SystemCodePages {
  uint32_t oem;
  uint32_t ansi;
};
SystemCodePages SystemTextCodePages();

/// The system's converter from the single- or double-byte Windows / DOS
/// code page `codePage` (such as 1251, 866 or 936) to UTF-8. Fails with
/// "code page <n>: no converter on this system" when the system has none.
Result<std::unique_ptr<CodePageDecoder>> OpenCodePageDecoder(uint32_t codePage);

}  // namespace quessel
