// A file system on which another program holds a region of every file
// locked, as xBase programs lock records while they write them.
#pragma once

#include <memory>
#include <string>

#include "platform/winsys.h"
#include "support/fault_file_system.h"
#include "support/test_util.h"

namespace quessel::test {

// A file system on which another program holds a lock on the bytes
// [lockFrom, lockTo) of every file it opens for reading: a read that touches
// them fails with `code` as Windows reports it, until `locked` is false or,
// when `releaseAfter` is not negative, after that many failed reads.
class LockingFileSystem : public FaultFileSystem {
 public:
  explicit LockingFileSystem(FileSystem& inner) : FaultFileSystem(inner) {}
  Result<std::unique_ptr<ReadableFile>> OpenForRead(
      const std::string& path) override {
    auto file = FaultFileSystem::OpenForRead(path);
    if (!file.ok()) return file.error();
    return std::unique_ptr<ReadableFile>(
        new LockedFile(*this, std::move(file.value()), path));
  }

  uint64_t lockFrom = 0;
  uint64_t lockTo = 0;
  uint32_t code = kWinErrorLockViolation;
  bool locked = true;
  int releaseAfter = -1;
  int failedReads = 0;  // reads failed by the lock

 private:
  class LockedFile : public ReadableFile {
   public:
    LockedFile(LockingFileSystem& fs, std::unique_ptr<ReadableFile> inner,
               std::string path)
        : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}
    Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) override {
      if (fs_.locked && offset < fs_.lockTo && offset + size > fs_.lockFrom) {
        ++fs_.failedReads;
        if (fs_.releaseAfter >= 0 && fs_.failedReads >= fs_.releaseAfter) {
          fs_.locked = false;
        }
        return WinFileError("read", path_, fs_.code);
      }
      return inner_->ReadAt(offset, buffer, size);
    }
    void PauseBeforeRetry(uint32_t milliseconds) override {
      inner_->PauseBeforeRetry(milliseconds);
    }

   private:
    LockingFileSystem& fs_;
    std::unique_ptr<ReadableFile> inner_;
    std::string path_;
  };
};

}  // namespace quessel::test
