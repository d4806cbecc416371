// An in-memory file system for tests and fuzz targets: a map from path text
// to bytes, with directories as a set of path texts. Paths are compared as
// given, without cleaning, so callers use one spelling per entry.
#pragma once

#include <map>
#include <set>
#include <string>

#include "platform/platform.h"

namespace quessel::test {

class MemoryFileSystem : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> directories;

  Result<std::string> ReadWholeFile(const std::string& path) override;
  Result<FileStatus> Stat(const std::string& path) override;
  Result<FileStatus> LStat(const std::string& path) override;
  Result<std::vector<std::string>> ListDir(const std::string& path) override;
  Error MakeDir(const std::string& path) override;
  Result<std::unique_ptr<ReadableFile>> OpenForRead(
      const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> CreateForWrite(
      const std::string& path) override;
  Error Replace(const std::string& from, const std::string& to) override;
  Error Remove(const std::string& path) override;
};

}  // namespace quessel::test
