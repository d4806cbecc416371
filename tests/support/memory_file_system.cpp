/*
 * Implements the FileSystem interface over maps in memory. Every path goes through Key, which
 * normalizes separators, drops "." elements and, with foldsCase, snaps each prefix onto an
 * existing entry's case. The resulting key indexes files, directories, modTimes and the private
 * ids_. Open handles hold a reference to the file system plus their key rather than the bytes, so
 * they see later changes, and they count themselves in openFiles. Every change to a file goes
 * through Tick, which advances clock and stores the reading through SetTime's per-directory
 * rounding. Renames and Replace carry bytes, time and id to the new key together.
 */
#include "support/memory_file_system.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "temporary_name.h"
#include "utils.h"

namespace quessel::test {

namespace {

// Builds "op path: no such file or directory" from the message alone; every missing-entry case in
// this file uses it.
Error notFound(std::string_view op, std::string_view path) {
  return Error(std::string(op) + " " + std::string(path) +
               ": no such file or directory");
}

// Drops the last element: "a/b" gives "a" and "/a" gives "/". A key without a slash, such as "a"
// or ".", gives the empty string, which callers treat as having no parent to check.
std::string parentOf(const std::string& key) {
  size_t slash = key.rfind('/');
  if (slash == std::string::npos) return std::string();
  return slash == 0 ? std::string("/") : key.substr(0, slash);
}

class MemoryReadableFile : public ReadableFile {
 public:
  MemoryReadableFile(MemoryFileSystem& fs, std::string key, std::string path)
      : fs_(fs), key_(std::move(key)), path_(std::move(path)) {
    // The count rises here and falls in the destructor, so openFiles equals the number of handles
    // alive.
    ++fs_.openFiles;
  }
  ~MemoryReadableFile() override { --fs_.openFiles; }
  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) override {
    // Looked up on every read, so a test can grow or cut the file while it
    // is open, as another program would.
    auto it = fs_.files.find(key_);
    if (it == fs_.files.end()) return notFound("read", path_);
    const std::string& data = it->second;
    // A read at or past the end returns 0 bytes rather than an error; a file removed since opening
    // gives not-found instead.
    if (offset >= data.size()) return size_t{0};
    // Clamps to what remains: a read at offset 6 of a 10-byte file with a 16-byte buffer copies 4
    // bytes.
    size_t n = data.size() - static_cast<size_t>(offset);
    if (n > size) n = size;
    std::memcpy(buffer, data.data() + offset, n);
    return n;
  }
  void PauseBeforeRetry(uint32_t milliseconds) override {
    fs_.pausedMs += milliseconds;
  }

 private:
  MemoryFileSystem& fs_;
  std::string key_;
  std::string path_;
};

class MemoryWritableFile : public WritableFile {
 public:
  MemoryWritableFile(MemoryFileSystem& fs, std::string key)
      : fs_(fs), key_(std::move(key)) {
    ++fs_.openFiles;
  }
  ~MemoryWritableFile() override {
    // The count drops before Close, and Close still runs, so destroying an unclosed temporary
    // frees it for RemoveAbandoned.
    --fs_.openFiles;
    Close();
  }
  Error Write(const char* data, size_t size) override {
    // operator[] recreates the entry if the key was removed meanwhile, so a write never fails.
    std::string& bytes = fs_.files[key_];
    if (overwrite_) {
      // Over the old bytes from where the last write ended.
      if (bytes.size() < at_ + size) bytes.resize(at_ + size);
      bytes.replace(at_, size, data, size);
      at_ += size;
    } else {
      // Without Overwrite, each write lands at the current end of whatever the file now holds.
      bytes.append(data, size);
    }
    // Every write counts as a change, so two writes leave the file with two successive clock
    // readings.
    fs_.Tick(key_);
    return Error();
  }
  Error Sync() override {
    // Cuts the file to the length given to OpenForOverwrite, dropping old bytes beyond it; for an
    // appending handle Sync changes nothing.
    if (overwrite_) fs_.files[key_].resize(cutAt_);
    return Error();
  }
  // Makes the writes go over the file's bytes from its start, and Sync
  // end it at `length`.
  void Overwrite(uint64_t length) {
    overwrite_ = true;
    cutAt_ = static_cast<size_t>(length);
  }
  Error SetModTime(int64_t modTime) override {
    fs_.SetTime(key_, modTime);
    return Error();
  }
  // Only drops the live-temporary mark; the bytes stay in files. Erasing an absent key does
  // nothing, so Close followed by the destructor's call has no extra effect.
  void Close() override { fs_.liveTemporaries.erase(key_); }
  // Renaming the open file keeps it open under its new name.
  const std::string& Key() const { return key_; }
  void Rename(std::string key) {
    // The live mark moves only if the old key had one, so renaming an append handle does not make
    // it a temporary.
    if (fs_.liveTemporaries.erase(key_)) fs_.liveTemporaries.insert(key);
    key_ = std::move(key);
  }

 private:
  MemoryFileSystem& fs_;
  std::string key_;
  bool overwrite_ = false;
  size_t at_ = 0;
  size_t cutAt_ = 0;
};

}  // namespace

std::string NativePath(std::string_view path) {
  std::string out(path);
  if (NativePathStyle() == PathStyle::windows) {
    // On Windows "a/b" becomes "a\b"; elsewhere the text is returned unchanged.
    std::replace(out.begin(), out.end(), '/', '\\');
  }
  return out;
}

const std::string& MemoryFileSystem::Read(std::string_view path) const {
  return files.at(Key(path));
}

void MemoryFileSystem::RemoveAll(std::string_view path) {
  const std::string key = Key(path);
  // The trailing slash keeps "a/bc" when removing "a/b": only the key itself and keys starting
  // with "a/b/" go.
  const std::string below = key + "/";
  auto doomed = [&](const std::string& entry) {
    return entry == key || entry.compare(0, below.size(), below) == 0;
  };
  for (auto it = files.begin(); it != files.end();) {
    it = doomed(it->first) ? files.erase(it) : std::next(it);
  }
  for (auto it = ids_.begin(); it != ids_.end();) {
    it = doomed(it->first) ? ids_.erase(it) : std::next(it);
  }
  for (auto it = directories.begin(); it != directories.end();) {
    it = doomed(*it) ? directories.erase(it) : std::next(it);
  }
}

std::string MemoryFileSystem::Key(std::string_view path) const {
  std::string key;
  key.reserve(path.size());
  size_t i = 0;
  auto separator = [&](char c) { return IsSeparator(c, style_); };
  // A leading separator keeps the key absolute: "/x//./y/" gives "/x/y", and in the Windows style
  // so does "\x\y".
  if (!path.empty() && separator(path[0])) key.push_back('/');
  while (i < path.size()) {
    while (i < path.size() && separator(path[i])) ++i;
    size_t end = i;
    while (end < path.size() && !separator(path[end])) ++end;
    std::string_view element = path.substr(i, end - i);
    if (!element.empty() && element != ".") {
      // Joins with a single '/', but none right after the root slash.
      if (!key.empty() && key.back() != '/') key.push_back('/');
      key.append(element);
      // Folding after each element lets an existing directory fix the prefix's case before the
      // next name is added; an unmatched name keeps its given case.
      if (foldsCase) key = FoldedKey(key);
    }
    i = end;
  }
  // A path of only "." elements and separators: "./" gives "." while "/" keeps its root slash. An
  // empty path stays empty.
  if (key.empty() && !path.empty()) key = ".";
  return key;
}

std::string MemoryFileSystem::FoldedKey(const std::string& key) const {
  // An exact match wins; otherwise the first case-insensitive match in map order is taken, files
  // before directories.
  if (files.count(key) || directories.count(key)) return key;
  for (const auto& file : files) {
    if (EqualFoldASCII(file.first, key)) return file.first;
  }
  for (const std::string& dir : directories) {
    if (EqualFoldASCII(dir, key)) return dir;
  }
  return key;
}

Result<NamedFile> MemoryFileSystem::Identify(const std::string& path) {
  std::string key = Key(path);
  if (!files.count(key) && !directories.count(key)) {
    return notFound("stat", path);
  }
  NamedFile named;
  auto id = ids_.find(key);
  // Ids are handed out at a key's first Identify and count up from 1. WriteFile and Remove drop
  // the entry, so the next Identify there gives a new number.
  if (id == ids_.end()) id = ids_.emplace(key, ++nextId_).first;
  named.id.index = id->second;
  auto file = files.find(key);
  // Directories report no size; only files fill it in.
  if (file != files.end()) named.size = file->second.size();
  return named;
}

void MemoryFileSystem::moveId(const std::string& from, const std::string& to) {
  // Any id at the target is dropped first, so a file renamed over another keeps its own id and the
  // replaced one's is gone.
  ids_.erase(to);
  auto id = ids_.find(from);
  if (id == ids_.end()) return;
  ids_.emplace(to, id->second);
  ids_.erase(id);
}

std::string MemoryFileSystem::IdentityOf(const std::string& path) {
  return caseFolding_.IdentityOf(*this, path);
}

void MemoryFileSystem::WriteFile(std::string_view path, std::string bytes) {
  std::string key = Key(path);
  // Dropping the id makes a rewritten file a new file to Identify, even at an old path.
  ids_.erase(key);
  std::string parent = parentOf(key);
  // Parents are made before the file so Stat and ListDir find the whole chain.
  if (!parent.empty()) MakeDirs(parent);
  files[key] = std::move(bytes);
  Tick(key);
}

void MemoryFileSystem::Touch(std::string_view path) { Tick(Key(path)); }

void MemoryFileSystem::SetTime(const std::string& key, int64_t time) {
  int64_t step = 1;
  // Walks up from the file's directory and takes the nearest precision entry. The "/" check ends
  // the walk because parentOf("/") returns "/" again.
  for (std::string dir = parentOf(key); !dir.empty(); dir = parentOf(dir)) {
    auto it = precision.find(dir);
    if (it != precision.end()) {
      step = it->second;
      break;
    }
    if (dir == "/") break;
  }
  // Rounds down toward minus infinity, not toward zero: with step 2, time 5 stores 4, and time -3
  // stores -4 because the remainder -1 becomes 1.
  int64_t rest = time % step;
  modTimes[key] = time - (rest < 0 ? rest + step : rest);
}

void MemoryFileSystem::Tick(const std::string& key) {
  clock += clockStep;
  SetTime(key, clock);
}

void MemoryFileSystem::MakeDirs(std::string_view path) {
  // Adds each ancestor but not the root: a relative "a/b/c" adds "a/b/c", "a/b" and "a", then
  // parentOf("a") is empty and the loop stops.
  for (std::string key = Key(path); !key.empty() && key != "/";
       key = parentOf(key)) {
    directories.insert(key);
  }
}

std::vector<std::string> MemoryFileSystem::Names(std::string_view path) const {
  std::vector<std::string> names;
  std::string key = Key(path);
  // The prefix selects direct children: empty for the working directory, "dir/" otherwise, "/" for
  // the root. A remainder still holding '/' lies deeper and is skipped.
  std::string prefix = key == "." ? std::string() : key + "/";
  if (key == "/") prefix = "/";
  auto collect = [&](const std::string& entry) {
    if (entry.compare(0, prefix.size(), prefix) != 0) return;
    std::string rest = entry.substr(prefix.size());
    if (!rest.empty() && rest != "." && rest.find('/') == std::string::npos) {
      names.push_back(rest);
    }
  };
  for (const auto& f : files) collect(f.first);
  for (const auto& d : directories) collect(d);
  std::sort(names.begin(), names.end());
  return names;
}

Error MemoryFileSystem::ParentError(std::string_view op,
                                    const std::string& path,
                                    const std::string& key) const {
  std::string parent = parentOf(key);
  // A drive's root is there as on a disk, so a folder made below an
  // absolute Windows path (such as the account's state folder) works.
  const bool drive =
      style_ == PathStyle::windows && parent.size() == 2 && parent[1] == ':';
  // A parent exists when it is empty, the root, a drive such as "C:" in the Windows style, or a
  // known directory.
  if (parent.empty() || parent == "/" || drive || directories.count(parent)) {
    return Error();
  }
  // A file where the parent should be gives the path-not-found error rather than no-such-file.
  if (files.count(parent)) return PathNotFoundError(op, path);
  return notFound(op, path);
}

Result<std::string> MemoryFileSystem::ReadWholeFile(const std::string& path) {
  std::string key = Key(path);
  // Directories are checked first, so a key in both sets reads as a directory.
  if (directories.count(key)) return IsDirectoryError("read", path);
  auto it = files.find(key);
  if (it == files.end()) return notFound("open", path);
  return it->second;
}

Result<FileStatus> MemoryFileSystem::Stat(const std::string& path) {
  std::string key = Key(path);
  // The working directory and the root always exist. A directory's status carries no time, because
  // modTimes is filled for files only.
  if (key == "." || key == "/" || directories.count(key)) {
    return FileStatus{true};
  }
  if (files.count(key)) {
    FileStatus status;
    auto time = modTimes.find(key);
    // A file with no stored time keeps FileStatus's default modTime.
    if (time != modTimes.end()) status.modTime = time->second;
    return status;
  }
  return notFound("stat", path);
}

Result<FileStatus> MemoryFileSystem::LStat(const std::string& path) {
  // A trailing separator makes LStat follow the link as Stat does: "d" reports no directory, while
  // "d/" reports one.
  if (links.count(Key(path)) &&
      (path.empty() || !IsSeparator(path.back(), style_))) {
    return FileStatus{false};
  }
  return Stat(path);
}

Result<std::vector<DirEntry>> MemoryFileSystem::ListDir(
    const std::string& path) {
  std::string key = Key(path);
  // Listing a file is a path-not-found error, not the no-such-file error of a missing entry.
  if (files.count(key)) return PathNotFoundError("open", path);
  if (key != "." && key != "/" && !directories.count(key)) {
    return notFound("open", path);
  }
  std::vector<DirEntry> entries;
  for (std::string& name : Names(path)) {
    ListedKind kind = ListedKind::unknown;
    // Links are checked before directories because a link key also sits in directories.
    if (!kindsUnknown) {
      std::string child = key == "." ? name : key + "/" + name;
      if (key == "/") child = "/" + name;
      kind = links.count(child)         ? ListedKind::other
             : directories.count(child) ? ListedKind::directory
                                        : ListedKind::file;
    }
    // The child key is needed again for listedTimes, even when kinds stay unknown.
    std::string child = key == "." ? name : key + "/" + name;
    if (key == "/") child = "/" + name;
    DirEntry entry{std::move(name), kind};
    // Times come only from listedTimes, never from modTimes, so entries without one have
    // hasModTime false.
    auto listed = listedTimes.find(child);
    if (listed != listedTimes.end()) {
      entry.hasModTime = true;
      entry.modTime = listed->second;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Error MemoryFileSystem::MakeDir(const std::string& path) {
  std::string key = Key(path);
  // Any existing entry, file or directory, is a conflict, and "." and "/" always exist.
  if (key == "." || key == "/" || directories.count(key) || files.count(key)) {
    return Error("mkdir " + path + ": file exists");
  }
  // Unlike MakeDirs, a missing parent is an error here and nothing is made.
  if (Error e = ParentError("mkdir", path, key)) return e;
  directories.insert(key);
  return Error();
}

Result<std::unique_ptr<ReadableFile>> MemoryFileSystem::OpenForRead(
    const std::string& path) {
  std::string key = Key(path);
  if (directories.count(key)) return IsDirectoryError("open", path);
  if (!files.count(key)) return notFound("open", path);
  // The handle keeps the key for lookups and the caller's path for messages.
  return std::unique_ptr<ReadableFile>(
      new MemoryReadableFile(*this, key, path));
}

Error MemoryFileSystem::Replace(TemporaryFile& from, const std::string& to) {
  std::string toKey = Key(to);
  // Only handles made by this file system can be replaced; any other type gives not-found.
  auto* file = dynamic_cast<MemoryWritableFile*>(from.file.get());
  if (file == nullptr) return notFound("rename", to);
  const std::string fromKey = file->Key();
  auto it = files.find(fromKey);
  // Nothing changes if the temporary's bytes are gone, the target is a directory, or its parent is
  // missing. An existing file at the target is overwritten.
  if (it == files.end() || directories.count(toKey) ||
      ParentError("rename", to, toKey)) {
    return notFound("rename", to);
  }
  std::string bytes = std::move(it->second);
  files.erase(it);
  files[toKey] = std::move(bytes);
  // operator[] yields 0 for an untimed temporary. SetTime re-rounds the time for the target's
  // directory, which may keep a coarser precision.
  int64_t time = modTimes[fromKey];
  modTimes.erase(fromKey);
  SetTime(toKey, time);
  moveId(fromKey, toKey);
  // The open handle follows the move, so later writes and Sync reach the new name and the live
  // mark moves too.
  file->Rename(toKey);
  return Error();
}

Result<TemporaryFile> MemoryFileSystem::CreateTemporary(
    const std::string& dir, const std::string& shownPath) {
  std::string dirKey = Key(dir);
  if (dirKey != "." && dirKey != "/" && !directories.count(dirKey)) {
    return notFound("open", shownPath);
  }
  TemporaryFile created;
  // Names are numbered by the running count, so each temporary gets a new name; an empty dir puts
  // it in the working directory.
  created.path = dir + (dir.empty() ? "" : "/") + TemporaryName(++temporaries);
  std::string key = Key(created.path);
  files[key].clear();
  Tick(key);
  // Marked live until its handle closes or is destroyed, so RemoveAbandoned refuses it meanwhile.
  liveTemporaries.insert(key);
  created.file.reset(new MemoryWritableFile(*this, key));
  return created;
}

Error MemoryFileSystem::RemoveAbandoned(const std::string& path) {
  if (liveTemporaries.count(Key(path))) {
    return Error("remove " + path + ": held by its writer");
  }
  return Remove(path);
}

// Nothing is ever held or locked in memory, so this check and CheckReplaceable always pass.
Error MemoryFileSystem::CheckNotHeld(const std::string&) { return Error(); }

Error MemoryFileSystem::CheckReplaceable(const std::string&) { return Error(); }

Result<std::unique_ptr<WritableFile>> MemoryFileSystem::OpenForOverwrite(
    const std::string& path, uint64_t length) {
  std::string key = Key(path);
  auto it = files.find(key);
  if (it == files.end()) return notFound("open", path);
  // The reservation: the end of file moves only where the file is shorter.
  if (it->second.size() < length) {
    it->second.resize(static_cast<size_t>(length));
    Tick(key);
  }
  // The handle writes from byte 0 and Sync cuts to length, so a shorter file is first zero-filled
  // to length and a longer one keeps its tail until Sync.
  auto file = std::make_unique<MemoryWritableFile>(*this, key);
  file->Overwrite(length);
  return std::unique_ptr<WritableFile>(std::move(file));
}

Error MemoryFileSystem::Remove(const std::string& path) {
  // Only files are removed: a directory path gives not-found. Its time and id go too, so a file
  // written there later counts as new.
  if (!files.erase(Key(path))) return notFound("remove", path);
  modTimes.erase(Key(path));
  ids_.erase(Key(path));
  return Error();
}

Result<AppendFile> MemoryFileSystem::OpenForAppend(const std::string& path) {
  std::string key = Key(path);
  if (directories.count(key)) return IsDirectoryError("open", path);
  if (Error e = ParentError("open", path, key)) return e;
  // A file that does not exist yet must not inherit an id left under its key, so the entry is
  // cleared before Identify makes one.
  if (!files.count(key)) ids_.erase(key);
  AppendFile opened;
  // operator[] creates the empty file, so size is 0 for a new file and the current length
  // otherwise. Identify then finds the file and can be dereferenced.
  opened.size = files[key].size();
  opened.id = Identify(path)->id;
  // The handle is never put in overwrite mode, so its writes append.
  opened.file.reset(new MemoryWritableFile(*this, key));
  return opened;
}

Error MemoryFileSystem::Rename(const std::string& from, const std::string& to) {
  std::string fromKey = Key(from);
  std::string toKey = Key(to);
  auto it = files.find(fromKey);
  // Fails as Replace does. Unlike Replace, the time is copied without re-rounding for the target's
  // directory, and the error names the source path.
  if (it == files.end() || directories.count(toKey) ||
      ParentError("rename", to, toKey)) {
    return notFound("rename", from);
  }
  std::string bytes = std::move(it->second);
  files.erase(it);
  files[toKey] = std::move(bytes);
  modTimes[toKey] = modTimes[fromKey];
  modTimes.erase(fromKey);
  moveId(fromKey, toKey);
  return Error();
}

}  // namespace quessel::test
