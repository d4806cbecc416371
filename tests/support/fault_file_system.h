// The fault-injecting file system of the tests: it wraps another file
// system (in memory for the logic tests, the real one for the platform and
// integration tests), logs every call and fails the calls a test chooses.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace quessel::test {

/// The operation names of the log and of `fail`, one per call of the
/// seam: "readfile" (ReadWholeFile), "stat", "lstat", "list" (ListDir),
/// "mkdir", "open" (OpenForRead), "read" (ReadableFile::ReadAt), "create"
/// (CreateTemporary, logged with the CSV path it stands for), "write",
/// "sync" (WritableFile), "probe" (CheckNotHeld), "replaceable"
/// (CheckReplaceable), "overwrite" (OpenForOverwrite), "rename" (Replace,
/// logged with its target), "remove", "abandoned" (RemoveAbandoned),
/// "settime" (WritableFile::SetModTime), "append" (OpenForAppend; its
/// writes are "write") and "move" (Rename, logged with its source);
/// besides, in the log only, "close" (a file opened for reading is closed)
/// and "pause" (ReadableFile's pause before a retry, logged with its
/// milliseconds). CurrentTime is forwarded without a log entry.
inline constexpr std::string_view kFileOperations[] = {
    "readfile",    "stat",   "lstat",  "list",      "mkdir",   "open",
    "read",        "create", "write",  "sync",      "probe",   "overwrite",
    "replaceable", "rename", "remove", "abandoned", "settime", "close",
    "pause",       "append", "move",   "identify"};

/// A file system that forwards to another one and fails chosen calls.
/// `fail` is asked before each call with the operation (one of
/// kFileOperations) and the path; a non-empty Error is returned instead of
/// the call. Every call is logged as "op path". Safe to share between the
/// threads of parallel conversions: the log, the counters and `fail` are
/// used under one lock.
class FaultFileSystem : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& inner) : inner_(inner) {}

  std::function<Error(std::string_view op, const std::string& path)> fail;
  /// Called with the same operation and path before `fail`, without the
  /// lock, so that a test may hold one thread there until others arrive.
  std::function<void(std::string_view op, const std::string& path)> arrive;
  /// When non-negative, writes through the files made here fail once this
  /// many bytes have been written in all (the bytes up to it still land).
  long long writeLimit = -1;
  std::vector<std::string> log;
  /// The milliseconds files opened for reading paused before retries; the
  /// pauses only count, they do not sleep.
  uint32_t pausedMs = 0;
  /// Called at each such pause, so that a test can play the program that
  /// writes the file meanwhile (grow it, release a lock).
  std::function<void()> onPause;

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
  int64_t CurrentTime() override { return inner_.CurrentTime(); }
  Error Remove(const std::string& path) override;
  Result<AppendFile> OpenForAppend(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Result<NamedFile> Identify(const std::string& path) override;
  /// Forwarded without a log entry, as the inner file system learns it.
  std::string IdentityOf(const std::string& path) override {
    return inner_.IdentityOf(path);
  }

  /// The path of the last temporary file created through this.
  std::string lastTemporary;

  /// Counts log entries with operation `op`, which must be one of
  /// kFileOperations (any other name ends the test binary, so a misspelt
  /// name cannot count zero calls and pass).
  size_t Count(std::string_view op) const;

 private:
  Error Check(std::string_view op, const std::string& path);
  void Record(std::string entry);
  FileSystem& inner_;
  std::mutex mutex_;
  long long written_ = 0;
  friend class FaultWritableFile;
  friend class FaultReadableFile;
};

}  // namespace quessel::test
