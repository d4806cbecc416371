// The DBF table reader: header, field descriptors and records.

#include "dbf.h"

#include <algorithm>

#include "field_value.h"

namespace quessel {

namespace {

constexpr size_t kHeaderBytes = 32;
constexpr size_t kDescriptorBytes = 32;
constexpr char kTerminator = 0x0D;

// How long one read waits in all for another program to release a locked
// region. xBase programs lock a record or the header for the moment of an
// update, so a lock that lasts longer is not given up soon.
constexpr uint32_t kLockWaitMs = 500;
constexpr uint32_t kFirstLockPauseMs = 10;

// Whether a read that meets a locked region waits for it to be released.
enum class LockWait { yes, no };

// Reads until `size` bytes are in `buffer`, the file ends (a read of 0
// bytes) or a read fails; `got` counts the bytes that arrived. ReadAt may
// return fewer bytes than asked without being at the end, so one short
// read says nothing yet. A read of a locked region is tried again after
// pauses that double, for kLockWaitMs in all, when `wait` says so.
Error readFull(ReadableFile& file, uint64_t offset, char* buffer, size_t size,
               size_t& got, LockWait wait = LockWait::yes) {
  got = 0;
  uint32_t waited = 0;
  uint32_t pause = kFirstLockPauseMs;
  while (got < size) {
    Result<size_t> n = file.ReadAt(offset + got, buffer + got, size - got);
    if (!n.ok()) {
      if (wait == LockWait::no || waited >= kLockWaitMs ||
          n.error().Kind() != ErrorKind::lockViolation) {
        return n.error();
      }
      uint32_t step = std::min(pause, kLockWaitMs - waited);
      file.PauseBeforeRetry(step);
      waited += step;
      pause *= 2;
      continue;
    }
    if (n.value() == 0) break;
    got += std::min(n.value(), size - got);
  }
  return Error();
}

// The error of a full read of `size` bytes that got `got` of them and then
// stopped with `failure` (no error when the file ended).
Error fullReadError(const Error& failure, size_t got, size_t size) {
  if (got >= size) return Error();
  if (failure) return failure;
  return got == 0 ? ErrEOF() : ErrUnexpectedEOF();
}

uint32_t loadLE(const char* p, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) {
    v = v << 8 | static_cast<unsigned char>(p[i]);
  }
  return v;
}

DBFField parseDescriptor(const char* d, int64_t offset) {
  DBFField field;
  size_t nameLength = 11;
  while (nameLength > 0 &&
         (d[nameLength - 1] == '\0' || d[nameLength - 1] == ' ')) {
    --nameLength;
  }
  field.Name.assign(d, nameLength);
  field.Type = static_cast<uint8_t>(d[11]);
  field.Length = static_cast<uint8_t>(d[16]);
  field.Decimals = static_cast<uint8_t>(d[17]);
  field.Offset = offset;
  return field;
}

}  // namespace

Result<DBF> OpenDBF(FileSystem& fs, const std::string& path,
                    const DBFOptions& options) {
  auto opened = fs.OpenForRead(path);
  if (!opened.ok()) return opened.error();
  // From here on every failure returns before `table` is handed out, and
  // its destructor closes the file.
  DBF table;
  table.File = std::move(opened.value());
  table.readAhead_ = options.readAheadBytes;

  char header[kHeaderBytes];
  size_t got = 0;
  Error failure = readFull(*table.File, 0, header, kHeaderBytes, got);
  if (Error e = fullReadError(failure, got, kHeaderBytes)) {
    return Errorf("invalid DBF header: %w", e);
  }
  table.records_ = loadLE(header + 4, 4);
  table.headerSize_ = static_cast<uint16_t>(loadLE(header + 8, 2));
  table.recordSize_ = static_cast<uint16_t>(loadLE(header + 10, 2));
  if (table.headerSize_ < 33) return Errorf("invalid DBF header size");
  if (table.recordSize_ == 0) return Errorf("invalid DBF record size");

  // The header size bounds the descriptors; the terminator ends them
  // earlier when Visual FoxPro keeps its 263-byte area behind it. One read
  // takes every descriptor and the terminator; the errors are those of
  // reading them one by one, as the bytes that arrived tell.
  size_t fieldCount = (table.headerSize_ - 33u) / kDescriptorBytes;
  std::vector<char> block(fieldCount * kDescriptorBytes + 1);
  failure =
      readFull(*table.File, kHeaderBytes, block.data(), block.size(), got);
  table.fields_.reserve(fieldCount);
  int64_t offset = 1;
  for (size_t k = 0; k < fieldCount; ++k) {
    size_t at = k * kDescriptorBytes;
    if (got > at && block[at] == kTerminator)
      return Result<DBF>(std::move(table));
    size_t present = got > at ? got - at : 0;
    if (Error e = fullReadError(failure, present, kDescriptorBytes)) {
      return Errorf("invalid field descriptor %d: %w", k + 1, e);
    }
    table.fields_.push_back(parseDescriptor(block.data() + at, offset));
    offset += table.fields_.back().Length;
  }
  size_t at = fieldCount * kDescriptorBytes;
  if (Error e = fullReadError(failure, got > at ? got - at : 0, 1)) {
    return Errorf("invalid DBF field terminator: %w", e);
  }
  return Result<DBF>(std::move(table));
}

Error DBF::loadRecord(uint32_t index, const char*& bytes) {
  // The records start kRecordSlack bytes into the window, and as many
  // bytes follow the last one.
  if (index - windowFirst_ < windowCount_) {
    bytes = window_.data() + kRecordSlack +
            size_t{index - windowFirst_} * recordSize_;
    return Error();
  }
  size_t perWindow = std::max<size_t>(1, readAhead_ / recordSize_);
  if (window_.empty()) {
    // Sized once for the largest window this table can need.
    window_.resize(std::min<size_t>(perWindow, records_) * recordSize_ +
                   2 * kRecordSlack);
  }
  // Within a window that stayed locked, records are read one at a time;
  // the waiting is done.
  const bool alone = index - aloneFirst_ < aloneCount_;
  if (alone) perWindow = 1;
  uint32_t count =
      static_cast<uint32_t>(std::min<size_t>(perWindow, records_ - index));
  size_t want = size_t{count} * recordSize_;
  windowCount_ = 0;
  size_t got = 0;
  char* records = window_.data() + kRecordSlack;
  Error failure =
      readFull(*File, headerSize_ + uint64_t{index} * recordSize_, records,
               want, got, alone ? LockWait::no : LockWait::yes);
  if (failure.Kind() == ErrorKind::lockViolation && count > 1 &&
      got < recordSize_) {
    // One locked record fails the read of its whole window; reading the
    // window's records one by one serves those before it and names it.
    aloneFirst_ = index;
    aloneCount_ = count;
    return loadRecord(index, bytes);
  }
  // Records that arrived whole are served even when the read stopped
  // early; the first record behind them meets the end or the failure when
  // it is read from its own position, as it would alone.
  if (Error e = fullReadError(failure, got, recordSize_)) return e;
  windowFirst_ = index;
  windowCount_ = static_cast<uint32_t>(got / recordSize_);
  bytes = records;
  return Error();
}

Error DBF::findRecord(uint32_t index, const char*& record, bool& deleted) {
  if (index - windowFirst_ < windowCount_) {
    // The common case, taken here without a call: the record is in the
    // window, which holds no record at or beyond records_.
    record = window_.data() + kRecordSlack +
             size_t{index - windowFirst_} * recordSize_;
  } else {
    QUESSEL_TRY(index < records_ ? loadRecord(index, record) : ErrEOF());
  }
  deleted = record[0] == '*';
  if (deleted) return Error();
  // Every active record reports a layout that overflows, naming the first
  // field out of bounds; the layout itself is checked once.
  if (overflowingField_ == SIZE_MAX) {
    overflowingField_ = 0;
    while (overflowingField_ < fields_.size()) {
      const DBFField& field = fields_[overflowingField_];
      if (field.Offset < 0 || field.Offset + field.Length > recordSize_) break;
      ++overflowingField_;
    }
  }
  if (overflowingField_ < fields_.size()) {
    return Errorf("field %s exceeds record boundary",
                  fields_[overflowingField_].Name);
  }
  return Error();
}

Result<StoredRecord> DBF::ReadRecordBytes(uint32_t index) {
  const char* record = nullptr;
  StoredRecord stored;
  QUESSEL_TRY(findRecord(index, record, stored.deleted));
  if (!stored.deleted) stored.bytes = std::string_view(record, recordSize_);
  return stored;
}

Error DBF::ReadRecord(uint32_t index, DBFRecord& record) {
  const char* bytes = nullptr;
  bool deleted = false;
  Error failure = findRecord(index, bytes, deleted);
  record.deleted = !failure && deleted;
  if (failure || deleted) {
    record.texts.clear();
    return failure;
  }
  // Both keep their size from the previous record, so nothing is
  // allocated after the first one.
  record.texts.resize(fields_.size());
  size_t scratchSize = fields_.size() * kFieldScratchSize;
  if (record.scratch.size() < scratchSize) record.scratch.resize(scratchSize);
  char* scratch = record.scratch.data();
  for (size_t i = 0; i < fields_.size(); ++i) {
    const DBFField& field = fields_[i];
    record.texts[i] = ParseDBFValue(
        field.Type, std::string_view(bytes + field.Offset, field.Length),
        field.Decimals, scratch + i * kFieldScratchSize);
  }
  return Error();
}

void DBF::Close() {
  File.reset();
  window_ = std::vector<char>();
  windowCount_ = 0;
  aloneCount_ = 0;
}

}  // namespace quessel
