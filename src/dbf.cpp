// The DBF table reader: header, field descriptors and records.

#include "dbf.h"

#include <algorithm>

#include "field_value.h"

namespace quessel {

namespace {

constexpr size_t kHeaderBytes = 32;
constexpr char kTerminator = 0x0D;

constexpr uint32_t kFirstPauseMs = 10;

}  // namespace

Error ReadFull(ReadableFile& file, uint64_t offset, char* buffer, size_t size,
               size_t& got, LockWait wait, uint32_t* growthBudgetMs) {
  got = 0;
  uint32_t waited = 0;
  uint32_t pause = kFirstPauseMs;
  uint32_t growthPause = kFirstPauseMs;
  while (got < size) {
    Result<size_t> n = file.ReadAt(offset + got, buffer + got, size - got);
    if (!n.ok()) {
      // xBase programs lock a record or the header for the moment of an
      // update, so a lock that lasts longer is not given up soon.
      if (wait == LockWait::no || waited >= kReadWaitMs ||
          n.error().Kind() != ErrorKind::lockViolation) {
        return n.error();
      }
      uint32_t step = std::min(pause, kReadWaitMs - waited);
      file.PauseBeforeRetry(step);
      waited += step;
      pause *= 2;
      continue;
    }
    if (n.value() == 0) {
      if (growthBudgetMs == nullptr || *growthBudgetMs == 0) break;
      // Another program may be appending what the header already counts.
      uint32_t step = std::min(growthPause, *growthBudgetMs);
      file.PauseBeforeRetry(step);
      *growthBudgetMs -= step;
      growthPause *= 2;
      continue;
    }
    got += std::min(n.value(), size - got);
  }
  return Error();
}

namespace {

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

// Where the parts of a table's header and descriptors lie.
struct Layout {
  size_t headerBytes;
  size_t descriptorBytes;
  size_t nameBytes;
  size_t typeAt;
  size_t lengthAt;
  size_t decimalsAt;
};
constexpr Layout kStandardLayout = {32, 32, 11, 11, 16, 17};
constexpr Layout kDBase7Layout = {68, 48, 32, 32, 33, 34};

// Visual FoxPro's descriptor flags (byte 18).
constexpr uint8_t kSystemField = 0x01;
constexpr uint8_t kNullableField = 0x02;

DBFField parseDescriptor(const char* d, const Layout& layout, int64_t offset) {
  DBFField field;
  size_t nameLength = layout.nameBytes;
  while (nameLength > 0 &&
         (d[nameLength - 1] == '\0' || d[nameLength - 1] == ' ')) {
    --nameLength;
  }
  field.Name.assign(d, nameLength);
  field.Type = static_cast<uint8_t>(d[layout.typeAt]);
  field.Length = static_cast<uint8_t>(d[layout.lengthAt]);
  field.Decimals = static_cast<uint8_t>(d[layout.decimalsAt]);
  field.Offset = offset;
  return field;
}

bool flagBit(const char* record, NullFlagsField flags, int bit) {
  size_t byte = static_cast<size_t>(bit) / 8;
  if (byte >= flags.length) return false;
  auto bits = static_cast<unsigned char>(
      record[flags.offset + static_cast<int64_t>(byte)]);
  return (bits >> (bit % 8) & 1) != 0;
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
  table.trim_ = options.trim;
  table.readDeleted_ = options.readDeleted;

  char header[kHeaderBytes];
  size_t got = 0;
  Error failure = ReadFull(*table.File, 0, header, kHeaderBytes, got);
  if (Error e = fullReadError(failure, got, kHeaderBytes)) {
    return Errorf("invalid DBF header: %w", e);
  }
  table.version_ = static_cast<uint8_t>(header[0]);
  table.languageDriver_ = static_cast<uint8_t>(header[29]);
  table.records_ = loadLE(header + 4, 4);
  table.headerSize_ = static_cast<uint16_t>(loadLE(header + 8, 2));
  table.recordSize_ = static_cast<uint16_t>(loadLE(header + 10, 2));
  if (table.headerSize_ < 33) return Errorf("invalid DBF header size");
  if (table.recordSize_ == 0) return Errorf("invalid DBF record size");

  const TableFamily family = table.Family();
  const Layout& layout =
      family == TableFamily::dBase7 ? kDBase7Layout : kStandardLayout;

  // The header size bounds the descriptors; the terminator ends them
  // earlier when Visual FoxPro keeps its 263-byte area behind it. One read
  // takes every descriptor and the terminator; the errors are those of
  // reading them one by one, as the bytes that arrived tell.
  size_t room = table.headerSize_ - 1u;
  size_t fieldCount = room > layout.headerBytes
                          ? (room - layout.headerBytes) / layout.descriptorBytes
                          : 0;
  std::vector<char> block(fieldCount * layout.descriptorBytes + 1);
  failure = ReadFull(*table.File, layout.headerBytes, block.data(),
                     block.size(), got);
  table.fields_.reserve(fieldCount);
  std::vector<uint8_t> flags;
  int64_t offset = 1;
  size_t k = 0;
  for (; k < fieldCount; ++k) {
    size_t at = k * layout.descriptorBytes;
    if (got > at && block[at] == kTerminator) break;
    size_t present = got > at ? got - at : 0;
    if (Error e = fullReadError(failure, present, layout.descriptorBytes)) {
      return Errorf("invalid field descriptor %d: %w", k + 1, e);
    }
    table.fields_.push_back(parseDescriptor(block.data() + at, layout, offset));
    flags.push_back(static_cast<uint8_t>(block[at + 18]));
    offset += table.fields_.back().Length;
  }
  if (k == fieldCount) {
    size_t at = fieldCount * layout.descriptorBytes;
    if (Error e = fullReadError(failure, got > at ? got - at : 0, 1)) {
      return Errorf("invalid DBF field terminator: %w", e);
    }
  }
  if (family == TableFamily::visualFoxPro) table.setUpVisualFoxPro(flags);
  for (DBFField& field : table.fields_) {
    FieldClass c = ClassifyField(family, field.Type, field.Length);
    field.Rule = c.rule;
    field.Memo = c.memo;
  }
  table.overflowing_ = table.overflowingField();
  return Result<DBF>(std::move(table));
}

void DBF::setUpVisualFoxPro(const std::vector<uint8_t>& flags) {
  // The hidden system field of type "0" holds the bits; it is no column.
  std::vector<DBFField> visible;
  std::vector<uint8_t> visibleFlags;
  for (size_t i = 0; i < fields_.size(); ++i) {
    const DBFField& field = fields_[i];
    if (field.Type == '0' && (flags[i] & kSystemField) != 0) {
      nullFlags_ = NullFlagsField{field.Offset, field.Length};
      nullFlagsName_ = field.Name;
      continue;
    }
    visible.push_back(field);
    visibleFlags.push_back(flags[i]);
  }
  fields_ = std::move(visible);
  // Bits go to the fields in order: a length bit for every varchar and
  // varbinary field, then a null bit for every field that may be null.
  int bit = 0;
  for (size_t i = 0; i < fields_.size(); ++i) {
    DBFField& field = fields_[i];
    if (nullFlags_.length == 0) continue;
    if (field.Type == 'V' || field.Type == 'Q') field.LengthBit = bit++;
    if ((visibleFlags[i] & kNullableField) != 0) field.NullBit = bit++;
  }
}

std::optional<std::string> DBF::overflowingField() const {
  auto outside = [this](int64_t offset, int64_t length) {
    return offset < 0 || offset + length > recordSize_;
  };
  for (const DBFField& field : fields_) {
    if (outside(field.Offset, field.Length)) return field.Name;
  }
  if (nullFlags_.length > 0 && outside(nullFlags_.offset, nullFlags_.length)) {
    return nullFlagsName_;
  }
  return std::nullopt;
}

bool FieldIsNull(const DBFField& field, const char* record,
                 NullFlagsField nullFlags) {
  return field.NullBit >= 0 && flagBit(record, nullFlags, field.NullBit);
}

std::string_view FieldText(const DBFField& field, const char* record,
                           NullFlagsField nullFlags, char* scratch,
                           TextTrim trim) {
  std::string_view raw(record + field.Offset, field.Length);
  if (FieldIsNull(field, record, nullFlags)) return std::string_view();
  if (field.LengthBit >= 0 && field.Length > 0 &&
      flagBit(record, nullFlags, field.LengthBit)) {
    size_t stored = static_cast<unsigned char>(raw.back());
    raw = raw.substr(0, std::min<size_t>(stored, field.Length - 1u));
  }
  // Every rule of a text field's letter is the trim of both ends.
  if (trim != TextTrim::both && IsTextType(field.Type)) {
    return TrimText(raw, trim);
  }
  return FieldValueText(field.Rule, field.Type, raw, field.Decimals, scratch);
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
  Error failure = ReadFull(
      *File, headerSize_ + uint64_t{index} * recordSize_, records, want, got,
      alone ? LockWait::no : LockWait::yes, &growthBudgetMs_);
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
  if (deleted && !readDeleted_) return Error();
  if (overflowing_) {
    return Errorf("field %s exceeds record boundary", *overflowing_);
  }
  return Error();
}

Result<StoredRecord> DBF::ReadRecordBytes(uint32_t index) {
  const char* record = nullptr;
  StoredRecord stored;
  QUESSEL_TRY(findRecord(index, record, stored.deleted));
  if (!stored.deleted || readDeleted_) {
    stored.bytes = std::string_view(record, recordSize_);
  }
  return stored;
}

Error DBF::ReadRecord(uint32_t index, DBFRecord& record) {
  const char* bytes = nullptr;
  bool deleted = false;
  Error failure = findRecord(index, bytes, deleted);
  record.deleted = !failure && deleted;
  if (failure || (deleted && !readDeleted_)) {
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
    record.texts[i] = FieldText(fields_[i], bytes, nullFlags_,
                                scratch + i * kFieldScratchSize, trim_);
  }
  return Error();
}

namespace {

class BorrowedFile final : public ReadableFile {
 public:
  explicit BorrowedFile(ReadableFile& file) : file_(file) {}
  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) override {
    return file_.ReadAt(offset, buffer, size);
  }
  void PauseBeforeRetry(uint32_t milliseconds) override {
    file_.PauseBeforeRetry(milliseconds);
  }

 private:
  ReadableFile& file_;
};

}  // namespace

std::unique_ptr<ReadableFile> BorrowFile(ReadableFile& file) {
  return std::make_unique<BorrowedFile>(file);
}

DBF DBF::Share() const {
  DBF other;
  if (File) other.File = BorrowFile(*File);
  other.version_ = version_;
  other.languageDriver_ = languageDriver_;
  other.records_ = records_;
  other.headerSize_ = headerSize_;
  other.recordSize_ = recordSize_;
  other.fields_ = fields_;
  other.nullFlags_ = nullFlags_;
  other.nullFlagsName_ = nullFlagsName_;
  other.overflowing_ = overflowing_;
  other.readAhead_ = readAhead_;
  other.readDeleted_ = readDeleted_;
  return other;
}

void DBF::Close() {
  File.reset();
  window_ = std::vector<char>();
  windowCount_ = 0;
  aloneCount_ = 0;
}

}  // namespace quessel
