#include "memo.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "utils.h"

namespace quessel {

namespace {

constexpr size_t kDBase3BlockSize = 512;
// dBase IV blocks start with FF FF 08 00, then the length of the block,
// these 8 bytes included.
constexpr char kDBase4Signature[4] = {'\xFF', '\xFF', '\x08', '\x00'};
constexpr size_t kBlockHeaderBytes = 8;

bool usesFpt(TableFamily family) {
  return family == TableFamily::foxPro || family == TableFamily::visualFoxPro;
}

uint32_t loadLE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 |
         uint32_t{u[3]} << 24;
}

uint32_t loadBE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 |
         uint32_t{u[3]};
}

// The block number a reference stored as `how` names; false for bytes that
// are none.
bool parseReference(std::string_view reference, MemoRef how, uint64_t& block) {
  block = 0;
  // Blanks, as a table writer leaves an unused binary reference, are no
  // block either.
  if (how == MemoRef::binaryLE && reference.size() == 4 &&
      reference != "    ") {
    block = loadLE32(reference.data());
    return true;
  }
  size_t begin = 0;
  size_t end = reference.size();
  auto blank = [](char c) { return c == ' ' || c == '\0'; };
  while (begin < end && blank(reference[begin])) ++begin;
  while (end > begin && blank(reference[end - 1])) --end;
  // Ten digits at most: the largest block number times the largest block
  // size stays far inside 64 bits.
  if (end - begin > 10) return false;
  for (size_t i = begin; i < end; ++i) {
    char c = reference[i];
    if (c < '0' || c > '9') return false;
    block = block * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// The table's path with its extension replaced by `extension`, written in
// the letter case of the table's own (upper case when it has no lower-case
// letter).
std::string companionName(const std::string& tablePath,
                          std::string_view extension) {
  std::string_view tableExtension = Extension(tablePath, NativePathStyle());
  std::string path =
      tablePath.substr(0, tablePath.size() - tableExtension.size());
  path += '.';
  bool upper = tableExtension.size() > 1 &&
               std::all_of(tableExtension.begin() + 1, tableExtension.end(),
                           [](char c) { return c < 'a' || c > 'z'; });
  for (char c : extension) path += upper ? UpperASCII(c) : LowerASCII(c);
  return path;
}

// The companion's names that status queries alone can find: first the
// extension in the letter case of the table's own, then in the other case.
std::array<std::string, 2> exactCaseNames(const std::string& tablePath,
                                          std::string_view extension) {
  std::string matching = companionName(tablePath, extension);
  std::string other = matching;
  for (size_t i = other.size() - extension.size(); i < other.size(); ++i) {
    char c = other[i];
    other[i] = c == LowerASCII(c) ? UpperASCII(c) : LowerASCII(c);
  }
  return {std::move(matching), std::move(other)};
}

}  // namespace

std::vector<std::string> DirectoryNames::FoldedMatches(
    FileSystem& fs, const std::string& path) {
  PathStyle style = NativePathStyle();
  std::string directory = dirName(path, style);
  if (!held_ || directory != directory_) {
    names_.clear();
    Result<std::vector<DirEntry>> entries = fs.ListDir(directory);
    if (entries.ok()) {
      names_.reserve(entries->size());
      for (DirEntry& entry : *entries) {
        std::string folded = entry.name;
        for (char& c : folded) c = LowerASCII(c);
        names_.emplace_back(std::move(folded), std::move(entry.name));
      }
      std::stable_sort(
          names_.begin(), names_.end(),
          [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    directory_ = std::move(directory);
    held_ = true;
  }
  std::string wanted = BaseName(path, style);
  for (char& c : wanted) c = LowerASCII(c);
  auto first = std::lower_bound(names_.begin(), names_.end(), wanted,
                                [](const auto& entry, const std::string& key) {
                                  return entry.first < key;
                                });
  std::vector<std::string> matches;
  for (auto it = first; it != names_.end() && it->first == wanted; ++it) {
    matches.push_back(JoinPath(directory_, it->second, style));
  }
  return matches;
}

std::string FindCompanion(FileSystem& fs, const std::string& tablePath,
                          std::string_view extension, DirectoryNames* listed) {
  std::array<std::string, 2> names = exactCaseNames(tablePath, extension);
  for (const std::string& path : names) {
    Result<FileStatus> status = fs.Stat(path);
    if (status.ok() && !status->isDirectory) return path;
  }

  // Any other mix of letter cases, in the extension and in the base name
  // (copies of DOS tables often change the case of one but not the
  // other): a name in the table's directory equal to the expected one
  // but for the case of ASCII letters.
  DirectoryNames once;
  for (const std::string& path :
       (listed != nullptr ? *listed : once).FoldedMatches(fs, names[0])) {
    Result<FileStatus> status = fs.Stat(path);
    if (status.ok() && !status->isDirectory) return path;
  }
  return std::string();
}

std::optional<int64_t> LatestMemoTime(FileSystem& fs,
                                      const std::string& tablePath,
                                      DirectoryNames& listed) {
  std::optional<int64_t> latest;
  for (std::string_view extension : {"dbt", "fpt"}) {
    // Every name the conversion might pick counts, so that none of them
    // changes unnoticed.
    for (const std::string& path :
         listed.FoldedMatches(fs, companionName(tablePath, extension))) {
      Result<FileStatus> status = fs.Stat(path);
      if (!status.ok() || status->isDirectory) continue;
      if (!latest || status->modTime > *latest) latest = status->modTime;
    }
  }
  return latest;
}

Result<MemoFile> OpenMemoFile(FileSystem& fs, const std::string& tablePath,
                              TableFamily family, DirectoryNames* listed) {
  const char* preferred = usesFpt(family) ? "fpt" : "dbt";
  const char* other = usesFpt(family) ? "dbt" : "fpt";
  std::string path = FindCompanion(fs, tablePath, preferred, listed);
  bool foxPro = usesFpt(family);
  if (path.empty()) {
    path = FindCompanion(fs, tablePath, other, listed);
    foxPro = !foxPro;
  }
  if (path.empty()) {
    return Errorf("memo %s: file not found",
                  companionName(tablePath, preferred));
  }

  Result<std::unique_ptr<ReadableFile>> opened = fs.OpenForRead(path);
  if (!opened.ok()) return Errorf("memo %s: %w", path, opened.error());
  MemoFile memo;
  memo.file_ = std::move(opened.value());
  memo.path_ = path;
  const bool dBase4 =
      family == TableFamily::dBase4 || family == TableFamily::dBase7;
  if (!foxPro && !dBase4) {
    memo.format_ = MemoFormat::dBase3;
    memo.blockSize_ = kDBase3BlockSize;
    return memo;
  }

  memo.format_ = foxPro ? MemoFormat::foxPro : MemoFormat::dBase4;
  const char* header = nullptr;
  size_t got = 0;
  if (Error e = memo.fetch(0, 24, MemoFile::Growth::end, header, got)) {
    return e;
  }
  if (got < 24) return Errorf("memo %s: invalid file header", path);
  const auto* u = reinterpret_cast<const unsigned char*>(header);
  // FoxPro keeps it big-endian at byte 6, dBase IV little-endian at byte
  // 20, where 0 stands for the classic 512.
  uint32_t size =
      foxPro ? uint32_t{u[6]} << 8 | u[7] : uint32_t{u[21]} << 8 | u[20];
  if (!foxPro && size == 0) size = kDBase3BlockSize;
  if (size == 0) return Errorf("memo %s: invalid block size %d", path, size);
  memo.blockSize_ = size;
  return memo;
}

MemoFile MemoFile::Share() const {
  MemoFile other;
  if (file_) other.file_ = BorrowFile(*file_);
  other.path_ = path_;
  other.format_ = format_;
  other.blockSize_ = blockSize_;
  other.readAhead_ = readAhead_;
  return other;
}

Result<bool> MemoFile::holds(uint64_t end, Growth growth) {
  char byte = 0;
  size_t got = 0;
  Error failure = ReadFull(*file_, end - 1, &byte, 1, got, LockWait::yes,
                           growth == Growth::wait ? &growthBudgetMs_ : nullptr);
  if (failure) return Errorf("memo %s: %w", path_, failure);
  return got == 1;
}

Error MemoFile::fetch(uint64_t offset, size_t need, Growth growth,
                      const char*& bytes, size_t& got) {
  size_t kept = 0;
  if (offset >= windowStart_ && offset - windowStart_ <= windowSize_) {
    size_t skip = static_cast<size_t>(offset - windowStart_);
    kept = windowSize_ - skip;
    if (kept >= need) {
      bytes = window_.data() + skip;
      got = kept;
      return Error();
    }
    // What the window holds of the bytes wanted stays: only the rest is
    // read, so a text that runs past the window costs no second read of
    // its start.
    if (skip > 0 && kept > 0)
      std::memmove(window_.data(), window_.data() + skip, kept);
  }
  windowStart_ = offset;
  windowSize_ = kept;
  bytes = window_.data();
  got = kept;
  // A length from the file is checked against the file before anything is
  // allocated for it: a broken one must not cost memory. Lengths within the
  // read-ahead need no check, nor do the steps of a dBase III text, which
  // only grow the window behind bytes already read.
  if (growth == Growth::wait && need > readAhead_ && need > window_.size()) {
    Result<bool> there = holds(offset + need, growth);
    if (!there.ok()) return there.error();
    if (!*there) return Error();
  }
  size_t capacity = std::max(need, readAhead_);
  if (window_.size() < capacity) {
    window_.resize(capacity);
    bytes = window_.data();
  }
  capacity = window_.size();
  // Within a window that stayed locked, only the bytes wanted are read,
  // and without waiting again: the waiting is done.
  const bool alone =
      offset + kept < lockedEnd_ && offset + capacity > lockedStart_;
  size_t asked = alone ? need : capacity;
  size_t n = 0;
  Error failure =
      ReadFull(*file_, offset + kept, window_.data() + kept, asked - kept, n,
               alone ? LockWait::no : LockWait::yes);
  windowSize_ += n;
  if (failure.Kind() == ErrorKind::lockViolation && !alone &&
      windowSize_ < need && need < capacity) {
    // One locked memo fails the read of its whole window; reading the
    // bytes wanted alone serves the memos before it and names it.
    lockedStart_ = offset;
    lockedEnd_ = offset + capacity;
    asked = need;
    failure =
        ReadFull(*file_, offset + windowSize_, window_.data() + windowSize_,
                 need - windowSize_, n, LockWait::no);
    windowSize_ += n;
  }
  if (!failure && windowSize_ < need && growth == Growth::wait &&
      growthBudgetMs_ > 0) {
    // The file ends before the bytes the table refers to: the program
    // that writes them may not be done yet. Once they are there, the
    // window is filled as far as the file now goes.
    failure =
        ReadFull(*file_, offset + windowSize_, window_.data() + windowSize_,
                 need - windowSize_, n, LockWait::yes, &growthBudgetMs_);
    windowSize_ += n;
    if (!failure && windowSize_ >= need) {
      failure = ReadFull(*file_, offset + windowSize_,
                         window_.data() + windowSize_, asked - windowSize_, n);
      windowSize_ += n;
    }
  }
  windowEnded_ = windowSize_ < asked;
  if (failure) {
    windowSize_ = 0;
    got = 0;
    return Errorf("memo %s: %w", path_, failure);
  }
  got = windowSize_;
  return Error();
}

Error MemoFile::blockError(const char* what, uint64_t block) const {
  return Errorf("memo %s: block %d %s", path_, block, what);
}

Error MemoFile::readDBase3(uint64_t block, uint64_t offset, std::string& out) {
  // The text ends at the first 0x1A, which is looked for in the window
  // already held; only a text that runs on past it reads more, after what
  // it holds. A text that runs to the end of the file without one ends
  // there: that is no sign of a writer at work, so it is not waited for.
  const char* bytes = nullptr;
  size_t got = 0;
  QUESSEL_TRY(fetch(offset, 1, Growth::wait, bytes, got));
  if (got == 0) return blockError("past the end of the file", block);
  size_t scanned = 0;
  for (;;) {
    const void* end = std::memchr(bytes + scanned, 0x1A, got - scanned);
    if (end != nullptr) {
      out.append(bytes,
                 static_cast<size_t>(static_cast<const char*>(end) - bytes));
      return Error();
    }
    if (windowEnded_) {
      out.append(bytes, got);
      return Error();
    }
    scanned = got;
    // Doubling keeps the copies of a long text linear; every byte of the
    // window is one the text really has, so memory follows the text.
    // Beside a locked region the text goes on a block at a time, so that
    // the lock is met only where the text itself is.
    size_t step =
        offset + got < lockedEnd_ && offset + got + readAhead_ > lockedStart_
            ? blockSize_
            : std::max(readAhead_, got);
    QUESSEL_TRY(fetch(offset, got + step, Growth::end, bytes, got));
  }
}

Error MemoFile::Read(std::string_view reference, MemoRef how,
                     std::string& out) {
  uint64_t block = 0;
  if (!parseReference(reference, how, block)) {
    return Errorf("memo %s: invalid block reference", path_);
  }
  if (block == 0) return Error();
  uint64_t offset = block * blockSize_;
  if (format_ == MemoFormat::dBase3) return readDBase3(block, offset, out);

  const char* bytes = nullptr;
  size_t got = 0;
  QUESSEL_TRY(fetch(offset, kBlockHeaderBytes, Growth::wait, bytes, got));
  if (got == 0) return blockError("past the end of the file", block);
  if (got < kBlockHeaderBytes) {
    return blockError("runs past the end of the file", block);
  }
  uint64_t length = 0;
  if (format_ == MemoFormat::foxPro) {
    length = loadBE32(bytes + 4);
  } else {
    length = loadLE32(bytes + 4);
    if (std::memcmp(bytes, kDBase4Signature, 4) != 0 ||
        length < kBlockHeaderBytes) {
      return Errorf("memo %s: block %d: invalid block header", path_, block);
    }
    length -= kBlockHeaderBytes;
  }
  if (length == 0) return Error();
  QUESSEL_TRY(fetch(offset + kBlockHeaderBytes, static_cast<size_t>(length),
                    Growth::wait, bytes, got));
  if (got < length) return blockError("runs past the end of the file", block);
  out.append(bytes, static_cast<size_t>(length));
  return Error();
}

Error MemoFile::ReadField(const DBFField& field, const char* record,
                          NullFlagsField nullFlags, std::string& out) {
  if (FieldIsNull(field, record, nullFlags)) return Error();
  return Read(std::string_view(record + field.Offset, field.Length), field.Memo,
              out);
}

}  // namespace quessel
