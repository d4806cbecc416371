// Helpers shared by the tests: temporary directories and files on the real
// disk, a recording file and a capturing console. The file systems of the
// tests are in memory_file_system.h and fault_file_system.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/winsys.h"

namespace quessel::test {

/// True when the tests run as a Windows build under Wine.
bool RunningUnderWine();

/// A fresh directory for one test, removed afterwards unless the test
/// failed (then its path is printed and the data kept for a look).
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  /// The directory's path in the native style.
  const std::string& path() const { return path_; }
  /// `path()` joined with a relative name written with '/' separators.
  std::string Path(std::string_view relative) const;

 private:
  std::string path_;
};

/// Writes `bytes` to `path`, creating missing parent directories.
void WriteFileBytes(const std::string& path, std::string_view bytes);
/// The bytes of `path`; fails the test when it cannot be read.
std::string ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);
void MakeDirs(const std::string& path);
/// Names in a directory, sorted.
std::vector<std::string> ListNames(const std::string& path);

/// The error the Windows file system gives for `op` on `path` failing with
/// the system error `code` (kWinErrorAccessDenied, kWinErrorSharingViolation
/// or kWinErrorLockViolation: Windows' own texts), with the code and the
/// kind Windows errors of that code have. Lets tests on every target meet
/// what only a Windows machine with other programs at work produces.
Error WinFileError(std::string_view op, const std::string& path, uint32_t code);

/// A file that keeps every byte and the size of every Write call, and can
/// fail one chosen call after accepting part of its bytes.
class RecordingFile : public WritableFile {
 public:
  Error Write(const char* p, size_t n) override {
    size_t call = writes.size();
    writes.push_back(n);
    if (failAt >= 0 && call == static_cast<size_t>(failAt)) {
      data.append(p, n < acceptOnFailure ? n : acceptOnFailure);
      return Error("write out.csv: No space left on device");
    }
    data.append(p, n);
    return Error();
  }
  Error Sync() override { return Error(); }
  Error SetModTime(int64_t) override { return Error(); }
  void Close() override {}

  std::string data;
  std::vector<size_t> writes;
  int failAt = -1;
  size_t acceptOnFailure = 0;
};

/// A console that keeps its lines.
class CapturingConsole : public Console {
 public:
  void WriteLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

}  // namespace quessel::test
