/*
 * Puts a check in front of each call to an inner FileSystem. Check aborts on an operation name
 * that is not known, calls `arrive` without the lock, logs "op path" under the mutex and returns
 * `fail`'s error in place of the call. Files opened here are wrapped in FaultReadableFile or
 * FaultWritableFile. These hold a reference to their owner and send their reads, writes, syncs and
 * time settings through the same Check. They also share its mutex, log, byte count and pause
 * total, so the FaultFileSystem must outlive every file it hands out. Replace unwraps the writable
 * wrapper, so the inner file system gets back its own file.
 */
#include "support/fault_file_system.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quessel::test {

namespace {

// Aborts rather than failing the test, so that a misspelt operation can neither match nothing in
// `fail` nor count zero.
void requireKnown(std::string_view op) {
  for (std::string_view known : kFileOperations) {
    if (op == known) return;
  }
  std::fprintf(stderr, "FaultFileSystem: unknown operation \"%.*s\"\n",
               static_cast<int>(op.size()), op.data());
  std::abort();
}

}  // namespace

class FaultReadableFile : public ReadableFile {
 public:
  FaultReadableFile(FaultFileSystem& owner, std::unique_ptr<ReadableFile> inner,
                    std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
  // Logged through Record, which takes the lock, so closing happens under the same ordering as
  // every other entry.
  ~FaultReadableFile() override { owner_.Record("close " + path_); }
  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) override {
    // An injected error comes back without the inner file being read.
    if (Error e = owner_.Check("read", path_)) return e;
    return inner_->ReadAt(offset, buffer, size);
  }
  // Nothing is forwarded to the inner file, so no time passes. `onPause` runs while the owner's
  // mutex is held, so it must not call anything here that logs, or it would wait on that lock.
  void PauseBeforeRetry(uint32_t milliseconds) override {
    owner_.Record("pause " + std::to_string(milliseconds));
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.pausedMs += milliseconds;
    if (owner_.onPause) owner_.onPause();
  }

 private:
  FaultFileSystem& owner_;
  std::unique_ptr<ReadableFile> inner_;
  std::string path_;
};

class FaultWritableFile : public WritableFile {
 public:
  FaultWritableFile(FaultFileSystem& owner, std::unique_ptr<WritableFile> inner,
                    std::string path)
      : owner_(owner), inner_(std::move(inner)), path_(std::move(path)) {}
  // The limit counts bytes across all files of this file system. With writeLimit 10 and 6 written,
  // a write of 8 finds room 4, writes 4, raises the total to 10 and fails. The next write finds
  // room 0, writes nothing and fails.
  Error Write(const char* data, size_t size) override {
    if (Error e = owner_.Check("write", path_)) return e;
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    if (owner_.writeLimit >= 0) {
      long long room = owner_.writeLimit - owner_.written_;
      if (room < static_cast<long long>(size)) {
        size_t part = room > 0 ? static_cast<size_t>(room) : 0;
        if (part > 0) {
          if (Error e = inner_->Write(data, part)) return e;
          owner_.written_ += static_cast<long long>(part);
        }
        return Error("write " + path_ +
                     ": There is not enough space on the disk.");
      }
    }
    // The bytes count before the inner write, even if that write then fails.
    owner_.written_ += static_cast<long long>(size);
    return inner_->Write(data, size);
  }
  Error Sync() override {
    if (Error e = owner_.Check("sync", path_)) return e;
    return inner_->Sync();
  }
  Error SetModTime(int64_t modTime) override {
    if (Error e = owner_.Check("settime", path_)) return e;
    return inner_->SetModTime(modTime);
  }
  // Close is neither checked nor logged.
  void Close() override { inner_->Close(); }

 private:
  friend class FaultFileSystem;
  FaultFileSystem& owner_;
  std::unique_ptr<WritableFile> inner_;
  std::string path_;
};

Error FaultFileSystem::Check(std::string_view op, const std::string& path) {
  requireKnown(op);
  // Outside the lock, so a test may hold one thread here while other threads still log.
  if (arrive) arrive(op, path);
  std::lock_guard<std::mutex> lock(mutex_);
  log.push_back(std::string(op) + " " + path);
  // `fail` runs under the lock, so its calls never overlap, and it must not call back into this
  // file system.
  if (fail) return fail(op, path);
  return Error();
}

void FaultFileSystem::Record(std::string entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  log.push_back(std::move(entry));
}

size_t FaultFileSystem::Count(std::string_view op) const {
  requireKnown(op);
  // The trailing space keeps "read" from also counting "readfile" entries.
  std::string prefix = std::string(op) + " ";
  return static_cast<size_t>(
      std::count_if(log.begin(), log.end(), [&](const std::string& s) {
        return s.compare(0, prefix.size(), prefix) == 0;
      }));
}

Result<std::string> FaultFileSystem::ReadWholeFile(const std::string& path) {
  if (Error e = Check("readfile", path)) return e;
  return inner_.ReadWholeFile(path);
}
Result<FileStatus> FaultFileSystem::Stat(const std::string& path) {
  if (Error e = Check("stat", path)) return e;
  return inner_.Stat(path);
}
Result<FileStatus> FaultFileSystem::LStat(const std::string& path) {
  if (Error e = Check("lstat", path)) return e;
  return inner_.LStat(path);
}
Result<std::vector<DirEntry>> FaultFileSystem::ListDir(
    const std::string& path) {
  if (Error e = Check("list", path)) return e;
  return inner_.ListDir(path);
}
Error FaultFileSystem::MakeDir(const std::string& path) {
  if (Error e = Check("mkdir", path)) return e;
  return inner_.MakeDir(path);
}
Result<std::unique_ptr<ReadableFile>> FaultFileSystem::OpenForRead(
    const std::string& path) {
  if (Error e = Check("open", path)) return e;
  auto file = inner_.OpenForRead(path);
  // An inner failure comes back as it is, with no wrapper made.
  if (!file.ok()) return file.error();
  return std::unique_ptr<ReadableFile>(
      new FaultReadableFile(*this, std::move(file.value()), path));
}
Result<TemporaryFile> FaultFileSystem::CreateTemporary(
    const std::string& dir, const std::string& shownPath) {
  if (Error e = Check("create", shownPath)) return e;
  auto created = inner_.CreateTemporary(dir, shownPath);
  if (!created.ok()) return created.error();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stores the inner file system's real path, while the log and the writes use `shownPath`.
    lastTemporary = created->path;
  }
  created->file.reset(
      new FaultWritableFile(*this, std::move(created->file), shownPath));
  return created;
}
Error FaultFileSystem::RemoveAbandoned(const std::string& path) {
  if (Error e = Check("abandoned", path)) return e;
  return inner_.RemoveAbandoned(path);
}
Error FaultFileSystem::CheckNotHeld(const std::string& path) {
  if (Error e = Check("probe", path)) return e;
  return inner_.CheckNotHeld(path);
}
Error FaultFileSystem::CheckReplaceable(const std::string& path) {
  if (Error e = Check("replaceable", path)) return e;
  return inner_.CheckReplaceable(path);
}
Result<std::unique_ptr<WritableFile>> FaultFileSystem::OpenForOverwrite(
    const std::string& path, uint64_t length) {
  if (Error e = Check("overwrite", path)) return e;
  auto file = inner_.OpenForOverwrite(path, length);
  if (!file.ok()) return file.error();
  return std::unique_ptr<WritableFile>(
      new FaultWritableFile(*this, std::move(file.value()), path));
}
Error FaultFileSystem::Replace(TemporaryFile& from, const std::string& to) {
  if (Error e = Check("rename", to)) return e;
  // The inner file system renames the file it made, so it gets that one
  // for the call, and the wrapper gets it back whatever the outcome.
  auto* outer = dynamic_cast<FaultWritableFile*>(from.file.get());
  // A file not wrapped here, such as one handed in from elsewhere, goes straight to the inner file
  // system.
  if (outer == nullptr) return inner_.Replace(from, to);
  TemporaryFile inner{std::move(outer->inner_), from.path, from.durable};
  Error e = inner_.Replace(inner, to);
  outer->inner_ = std::move(inner.file);
  return e;
}
Error FaultFileSystem::Remove(const std::string& path) {
  if (Error e = Check("remove", path)) return e;
  return inner_.Remove(path);
}

Result<AppendFile> FaultFileSystem::OpenForAppend(const std::string& path) {
  if (Error e = Check("append", path)) return e;
  auto opened = inner_.OpenForAppend(path);
  if (!opened.ok()) return opened.error();
  // Wrapped so that appended writes are logged and count towards writeLimit.
  opened->file.reset(
      new FaultWritableFile(*this, std::move(opened->file), path));
  return opened;
}
Result<NamedFile> FaultFileSystem::Identify(const std::string& path) {
  if (Error e = Check("identify", path)) return e;
  return inner_.Identify(path);
}
Error FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  // Checked and logged with the source path only; the target appears in neither.
  if (Error e = Check("move", from)) return e;
  return inner_.Rename(from, to);
}

}  // namespace quessel::test
