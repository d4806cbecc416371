// An in-memory file system for tests, fuzz targets and the micro-benchmark:
// a map from path text to bytes, with directories as a set of path texts.
// Wrap it in a FaultFileSystem (fault_file_system.h) for a call log and
// injected faults.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "case_folding.h"
#include "platform/platform.h"

namespace quessel::test {

/// `path` with '/' turned into the native separator: the form the service
/// gives paths it joins itself.
std::string NativePath(std::string_view path);

class MemoryFileSystem : public FileSystem {
 public:
  /// Paths are looked up as a disk would see them: in the Windows style
  /// '\' and '/' are the same separator; repeated and trailing separators
  /// and "." elements are dropped. ".." is not resolved. `files` and
  /// `directories` hold the looked-up form, written with '/'.
  explicit MemoryFileSystem(PathStyle style = NativePathStyle())
      : style_(style) {}

  std::map<std::string, std::string> files;
  std::set<std::string> directories;
  /// Files opened and not yet destroyed, so a test can tell that none was
  /// left open.
  size_t openFiles = 0;
  /// The milliseconds files opened for reading paused before retries: the
  /// pauses only count, they do not sleep, so a table cut short costs a
  /// test no time.
  uint32_t pausedMs = 0;
  /// Modification times of files by key; every change of a file sets its
  /// time to the next tick of `clock`, as a disk's clock would move on.
  std::map<std::string, int64_t> modTimes;
  int64_t clock = 0;
  /// How far `clock` moves on with each change; CurrentTime reads it.
  int64_t clockStep = 1;
  /// The precision of the stored times by directory key, as volumes keep
  /// them (100 for NTFS, 10 ms for exFAT, 1 s for ext2, 2 s for FAT): the
  /// time of a file below one of them is stored rounded down to a multiple
  /// of its value; the nearest such directory counts; 1 ns elsewhere.
  std::map<std::string, int64_t> precision;
  /// Gives file `path` a new modification time without changing its bytes.
  void Touch(std::string_view path);
  /// Stores time `time` for the file of `key`, rounded as its directory
  /// keeps times.
  void SetTime(const std::string& key, int64_t time);
  /// Moves `clock` on by one step and stores its reading for `key`.
  void Tick(const std::string& key);
  /// Directory keys that stand for links (or junctions) to a directory:
  /// Stat and ListDir see them as the directory, while LStat and the
  /// listing's kinds call them no directory, unless the queried text ends
  /// in a separator.
  std::set<std::string> links;
  /// When set, ListDir leaves every entry's kind unknown, as file systems
  /// without a type in their listing do.
  bool kindsUnknown = false;
  /// Modification times that ListDir reports for files by key, as the
  /// copy in Windows' directory entries that lags while a writer keeps a
  /// file open; files without one are listed without a time.
  std::map<std::string, int64_t> listedTimes;
  /// When set, names are found whatever the case of their ASCII letters, as
  /// on a FAT volume or a Windows server's share; new names keep the case
  /// they are given.
  bool foldsCase = false;

  /// The key under which `path` is stored.
  std::string Key(std::string_view path) const;
  /// Puts `bytes` at `path`, making its missing parent directories.
  void WriteFile(std::string_view path, std::string bytes);
  /// Makes `path` and its missing parents.
  void MakeDirs(std::string_view path);
  /// The names directly below directory `path`, sorted.
  std::vector<std::string> Names(std::string_view path) const;
  /// The bytes of file `path`; throws std::out_of_range when there is none,
  /// which fails the test.
  const std::string& Read(std::string_view path) const;
  /// Removes `path` and everything below it, as another program would.
  void RemoveAll(std::string_view path);

  Result<std::string> ReadWholeFile(const std::string& path) override;
  Result<FileStatus> Stat(const std::string& path) override;
  Result<FileStatus> LStat(const std::string& path) override;
  Result<std::vector<DirEntry>> ListDir(const std::string& path) override;
  Error MakeDir(const std::string& path) override;
  Result<std::unique_ptr<ReadableFile>> OpenForRead(
      const std::string& path) override;
  Result<TemporaryFile> CreateTemporary(const std::string& dir,
                                        const std::string& shownPath) override;
  Error RemoveAbandoned(const std::string& path) override;
  Error CheckNotHeld(const std::string& path) override;
  Error CheckReplaceable(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> OpenForOverwrite(
      const std::string& path, uint64_t length) override;
  Error Replace(TemporaryFile& from, const std::string& to) override;
  int64_t CurrentTime() override { return clock; }
  Error Remove(const std::string& path) override;
  Result<AppendFile> OpenForAppend(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  /// Each file's id stays with it through renames; a file written anew by
  /// WriteFile, or made where none was, gets a new one.
  Result<NamedFile> Identify(const std::string& path) override;
  /// As the real POSIX file system learns it, from this file system.
  std::string IdentityOf(const std::string& path) override;

  /// Temporary files made so far; each takes the next number as its name.
  uint64_t temporaries = 0;
  /// Keys of temporary files still open for writing: RemoveAbandoned
  /// leaves them.
  std::set<std::string> liveTemporaries;

 private:
  // An error for `path` when its parent is missing or not a directory.
  Error ParentError(std::string_view op, const std::string& path,
                    const std::string& key) const;
  // The key of an existing file or directory that `key` names but for the
  // case of ASCII letters; `key` itself when there is none.
  std::string FoldedKey(const std::string& key) const;
  // The id of the file at `from` goes with it to `to`.
  void moveId(const std::string& from, const std::string& to);
  PathStyle style_;
  std::map<std::string, uint64_t> ids_;
  uint64_t nextId_ = 0;
  CaseFoldingDirectories caseFolding_;
};

}  // namespace quessel::test
