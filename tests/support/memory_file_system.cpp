#include "support/memory_file_system.h"

#include <cstring>

namespace quessel::test {

namespace {

Error NotFound(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": no such file or directory");
}

class MemoryReadableFile : public ReadableFile {
 public:
  MemoryReadableFile(MemoryFileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {}
  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) override {
    // Looked up on every read, so a test can grow or cut the file while it
    // is open, as another program would.
    auto it = fs_.files.find(path_);
    if (it == fs_.files.end()) return NotFound("read", path_);
    const std::string& data = it->second;
    if (offset >= data.size()) return size_t{0};
    size_t n = data.size() - static_cast<size_t>(offset);
    if (n > size) n = size;
    std::memcpy(buffer, data.data() + offset, n);
    return n;
  }

 private:
  MemoryFileSystem& fs_;
  std::string path_;
};

class MemoryWritableFile : public WritableFile {
 public:
  MemoryWritableFile(MemoryFileSystem& fs, std::string path)
      : fs_(fs), path_(std::move(path)) {}
  Error Write(const char* data, size_t size) override {
    fs_.files[path_].append(data, size);
    return Error();
  }
  Error Sync() override { return Error(); }
  void Close() override {}

 private:
  MemoryFileSystem& fs_;
  std::string path_;
};

}  // namespace

Result<std::string> MemoryFileSystem::ReadWholeFile(const std::string& path) {
  auto it = files.find(path);
  if (it == files.end()) return NotFound("open", path);
  return it->second;
}

Result<FileStatus> MemoryFileSystem::Stat(const std::string& path) {
  if (directories.count(path)) return FileStatus{true};
  if (files.count(path)) return FileStatus{false};
  return NotFound("stat", path);
}

Result<FileStatus> MemoryFileSystem::LStat(const std::string& path) {
  return Stat(path);
}

Result<std::vector<std::string>> MemoryFileSystem::ListDir(
    const std::string& path) {
  if (!directories.count(path)) return NotFound("open", path);
  std::vector<std::string> names;
  std::string prefix = path + "/";
  auto collect = [&](const std::string& entry) {
    if (entry.compare(0, prefix.size(), prefix) != 0) return;
    std::string rest = entry.substr(prefix.size());
    if (!rest.empty() && rest.find('/') == std::string::npos)
      names.push_back(rest);
  };
  for (const auto& f : files) collect(f.first);
  for (const auto& d : directories) collect(d);
  return names;
}

Error MemoryFileSystem::MakeDir(const std::string& path) {
  if (directories.count(path) || files.count(path))
    return Error("mkdir " + path + ": file exists");
  directories.insert(path);
  return Error();
}

Result<std::unique_ptr<ReadableFile>> MemoryFileSystem::OpenForRead(
    const std::string& path) {
  if (!files.count(path)) return NotFound("open", path);
  return std::unique_ptr<ReadableFile>(new MemoryReadableFile(*this, path));
}

Result<std::unique_ptr<WritableFile>> MemoryFileSystem::CreateForWrite(
    const std::string& path) {
  if (directories.count(path)) return IsDirectoryError("open", path);
  files[path].clear();
  return std::unique_ptr<WritableFile>(new MemoryWritableFile(*this, path));
}

Error MemoryFileSystem::Replace(const std::string& from,
                                const std::string& to) {
  auto it = files.find(from);
  if (it == files.end() || directories.count(to))
    return NotFound("rename", from + " " + to);
  files[to] = std::move(it->second);
  files.erase(from);
  return Error();
}

Error MemoryFileSystem::Remove(const std::string& path) {
  if (!files.erase(path)) return NotFound("remove", path);
  return Error();
}

}  // namespace quessel::test
