#include "change_state.h"

#include <cstring>

#include "decimal.h"
#include "directories.h"
#include "replace_file.h"
#include "temporary_name.h"
#include "utils.h"

namespace quessel {

namespace {

// The layout: a magic word, the shape, then the fingerprint of every record
// from the first to the last one written, 0 for one not written (a
// fingerprint of 0 is stored as 1), then the count of records, the number
// of the last change file and a closing word, all little endian (the
// fingerprints in the host's order, which on both targets is that). The
// size alone then tells a complete state from a cut one.
constexpr char kMagic[8] = {'q', 's', 'l', 's', 't', 'a', 't', '1'};
constexpr char kEnd[8] = {'q', 's', 'l', 's', 't', 'e', 'n', 'd'};
constexpr size_t kHeadBytes = 24;
constexpr size_t kTailBytes = 24;
constexpr size_t kRecordBytes = 8;
constexpr size_t kReadBytes = 64 * 1024;

uint64_t load64(const char* p) {
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(p[k]);
  return v;
}

char* store64(char* p, uint64_t v) {
  for (int k = 0; k < 8; ++k) p[k] = static_cast<char>(v >> (8 * k));
  return p + 8;
}

uint64_t rotate(uint64_t v, int bits) {
  return (v << bits) | (v >> (64 - bits));
}

uint64_t finalMix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  h ^= h >> 33;
  return h;
}

// Reads exactly `size` bytes at `offset`.
Error readExactly(ReadableFile& file, uint64_t offset, char* out, size_t size) {
  while (size > 0) {
    Result<size_t> got = file.ReadAt(offset, out, size);
    if (!got.ok()) return got.error();
    if (*got == 0) return Errorf("change state: cut short");
    offset += *got;
    out += *got;
    size -= *got;
  }
  return Error();
}

}  // namespace

uint64_t LineFingerprint(std::string_view line) {
  // Sixteen bytes a step in two lanes, so that the multiplications of one
  // lane overlap the other's: fingerprinting then costs little beside
  // making the line. Words are loaded in the host's order; both targets
  // are little endian, so a state file means the same on either.
  constexpr uint64_t kWord = 0x87c37b91114253d5u;
  constexpr uint64_t kLane = 0x9e3779b97f4a7c15u;
  uint64_t a = 0x243f6a8885a308d3u ^ (uint64_t{line.size()} * kLane);
  uint64_t b = 0x13198a2e03707344u;
  const char* p = line.data();
  size_t n = line.size();
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, p + 8, 8);
    a = rotate(a ^ (x * kWord), 29) * kLane;
    b = rotate(b ^ (y * kWord), 31) * kLane;
  }
  uint64_t x = 0;
  uint64_t y = 0;
  if (n > 8) {
    std::memcpy(&x, p, 8);
    std::memcpy(&y, p + 8, n - 8);
  } else if (n > 0) {
    std::memcpy(&x, p, n);
  }
  a = rotate(a ^ (x * kWord), 29) * kLane;
  b = rotate(b ^ (y * kWord), 31) * kLane;
  return finalMix(a ^ rotate(b, 17));
}

std::optional<ChangeStateReader> ChangeStateReader::Open(
    FileSystem& fs, const std::string& path) {
  Result<NamedFile> named = fs.Identify(path);
  if (!named.ok() || named->size < kHeadBytes + kTailBytes) return std::nullopt;
  Result<std::unique_ptr<ReadableFile>> file = fs.OpenForRead(path);
  if (!file.ok()) return std::nullopt;
  char head[kHeadBytes];
  char tail[kTailBytes];
  const uint64_t size = named->size;
  if (readExactly(**file, 0, head, sizeof head) ||
      readExactly(**file, size - kTailBytes, tail, sizeof tail)) {
    return std::nullopt;
  }
  const uint64_t count = load64(tail);
  if (std::memcmp(head, kMagic, 8) != 0 ||
      std::memcmp(tail + 16, kEnd, 8) != 0 ||
      count > (size - kHeadBytes - kTailBytes) / kRecordBytes ||
      count * kRecordBytes != size - kHeadBytes - kTailBytes) {
    return std::nullopt;
  }
  ChangeStateReader reader;
  reader.file_ = std::move(file.value());
  reader.path_ = path;
  reader.shape_.settings = load64(head + 8);
  reader.shape_.header = load64(head + 16);
  reader.sequence_ = load64(tail + 8);
  reader.left_ = count;
  reader.offset_ = kHeadBytes;
  reader.buffer_.reset(new char[kReadBytes]);
  return reader;
}

bool ChangeStateReader::fill() {
  // Whole records only: the buffer holds a multiple of their size.
  const uint64_t wanted = std::min<uint64_t>(
      left_ * kRecordBytes, kReadBytes / kRecordBytes * kRecordBytes);
  if (Error e = readExactly(*file_, offset_, buffer_.get(), wanted)) {
    failure_ = Errorf("read %s: %w", path_, e);
    return false;
  }
  offset_ += wanted;
  held_ = static_cast<size_t>(wanted);
  pos_ = 0;
  return true;
}

bool ChangeStateReader::nextSlow(RecordFingerprint& record) {
  for (;;) {
    if (left_ == 0 || failure_) return false;
    if (pos_ == held_ && !fill()) return false;
    const uint64_t line = load64(buffer_.get() + pos_);
    pos_ += kRecordBytes;
    --left_;
    const uint32_t index = next_++;
    if (line == 0) continue;  // not written
    record.index = index;
    record.line = line;
    return true;
  }
}

ChangeStateWriter::ChangeStateWriter(FileSystem& fs, std::string path,
                                     TemporaryFile file)
    : fs_(fs),
      path_(std::move(path)),
      file_(std::move(file)),
      out_(*file_.file, kReadBytes) {}

ChangeStateWriter::~ChangeStateWriter() { Discard(); }

Result<std::unique_ptr<ChangeStateWriter>> ChangeStateWriter::Create(
    FileSystem& fs, const std::string& path, const StateShape& shape) {
  const std::string dir = dirName(path);
  QUESSEL_TRY(MakeDirectories(fs, dir));
  Result<TemporaryFile> created = fs.CreateTemporary(dir, path);
  if (!created.ok()) return created.error();
  std::unique_ptr<ChangeStateWriter> writer(
      new ChangeStateWriter(fs, path, std::move(created.value())));
  char head[kHeadBytes];
  std::memcpy(head, kMagic, 8);
  store64(store64(head + 8, shape.settings), shape.header);
  (void)writer->out_.Write(head, sizeof head);
  return writer;
}

void ChangeStateWriter::addSlow(const RecordFingerprint& record) {
  // The records between the last one and this one were not written.
  for (; count_ < record.index; ++count_) put(0);
  put(record.line == 0 ? 1 : record.line);
  ++count_;
}

void ChangeStateWriter::put(uint64_t line) {
  if (char* room = out_.Reserve(kRecordBytes)) {
    store64(room, line);
    out_.Commit(kRecordBytes);
    return;
  }
  char bytes[kRecordBytes];
  store64(bytes, line);
  (void)out_.Write(bytes, sizeof bytes);
}

Error ChangeStateWriter::Commit(uint64_t sequence) {
  char tail[kTailBytes];
  store64(store64(tail, count_), sequence);
  std::memcpy(tail + 16, kEnd, 8);
  QUESSEL_TRY(out_.Write(tail, sizeof tail));
  QUESSEL_TRY(out_.Flush());
  // Not synced: a state that a power cut loses or cuts short is found so
  // (its size, its words) or is older than the kept number, and either
  // way the table starts anew; syncing 8 bytes a record would cost every
  // conversion more than such a rare reset does.
  // Renamed without the directory's sync, for the same reason.
  file_.file->Close();
  Error e = fs_.Rename(file_.path, path_);
  if (!e) open_ = false;
  return e;
}

void ChangeStateWriter::Discard() {
  if (!open_) return;
  open_ = false;
  file_.file->Close();  // closing twice is harmless
  (void)fs_.Remove(file_.path);
}

uint64_t ChangeSequence::Kept() const {
  uint64_t last = 0;
  if (Result<std::string> kept = fs_.ReadWholeFile(path_); kept.ok()) {
    for (char c : *kept) {
      if (c < '0' || c > '9' || last > (UINT64_MAX - 9) / 10) break;
      last = last * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  return last;
}

uint64_t ChangeSequence::Next(const std::string& folder) const {
  uint64_t last = Kept();
  // A state folder lost or copied from elsewhere must not make a new file
  // take the name of one that a consumer has yet to apply.
  if (Result<std::vector<DirEntry>> entries = fs_.ListDir(folder);
      entries.ok()) {
    for (const DirEntry& entry : *entries) {
      const std::string& name = entry.name;
      if (IsTemporaryName(name)) {
        (void)fs_.RemoveAbandoned(JoinPath(folder, name, NativePathStyle()));
        continue;
      }
      if (name.size() != 16 || name.compare(12, 4, ".csv") != 0) continue;
      uint64_t number = 0;
      bool digits = true;
      for (size_t k = 0; k < 12; ++k) {
        digits = digits && name[k] >= '0' && name[k] <= '9';
        number = number * 10 + static_cast<uint64_t>(name[k] - '0');
      }
      if (digits && number > last) last = number;
    }
  }
  return last + 1;
}

Error ChangeSequence::Keep(uint64_t number) {
  std::string text;
  AppendDecimalUnsigned(text, number);
  text += '\n';
  return ReplaceFile(fs_, path_, text, true);
}

std::string ChangeFileName(uint64_t number) {
  char digits[12];
  for (int k = 11; k >= 0; --k) {
    digits[k] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  return std::string(digits, sizeof digits) + ".csv";
}

Result<std::string> ChangeStatePath(const std::string& stateFolder,
                                    const std::string& changeFolder) {
  Result<std::string> absolute = AbsolutePath(changeFolder);
  if (!absolute.ok()) return absolute.error();
  // The fingerprint of lines serves as a short, stable name for a path of
  // any length.
  const uint64_t hash =
      LineFingerprint(PathIdentity(CleanPath(*absolute, NativePathStyle())));
  std::string name = "changes-";
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) {
    name.push_back(kHex[(hash >> shift) & 15]);
  }
  return JoinPath(stateFolder, name, NativePathStyle());
}

}  // namespace quessel
