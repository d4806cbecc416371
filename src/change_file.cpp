#include "change_file.h"

#include "decimal.h"
#include "directories.h"
#include "utils.h"

namespace quessel {

namespace {

// The change file's writes: the same size as the state's, small beside the
// CSV's since a change file is usually a small part of its table.
constexpr size_t kChangeWriteBytes = 64 * 1024;

}  // namespace

ChangeRecorder::ChangeRecorder(FileSystem& fs, const ChangeTarget& target,
                               CSVFormat format, bool bom, WritableFile& csv)
    : fs_(fs), target_(target), format_(format), bom_(bom), csv_(csv) {
  path_ = target.folder;
  if (target.unavailable) {
    fail(target.unavailable);
    return;
  }
  old_ = ChangeStateReader::Open(fs, target.state + ".state");
  // A number kept past the state's last one: a conversion was cut short
  // after it may have published that change file and before its state was
  // saved. Consumers may have applied it, so comparing with the older state
  // could miss a record changed there and changed back since: the table
  // starts anew instead.
  if (old_ &&
      ChangeSequence(fs, target.state + ".seq").Kept() > old_->Sequence()) {
    old_.reset();
  }
}

ChangeRecorder::~ChangeRecorder() {
  if (changeFile_ && !published_) {
    changeFile_->file->Close();
    (void)fs_.Remove(changeFile_->path);
  }
  // An unsaved state's destructor throws it away.
}

void ChangeRecorder::HeaderEnds(uint64_t end, size_t columns) {
  columns_ = columns;
  marks_.push_back({kHeaderMark, end});
}

Error ChangeRecorder::Write(const char* data, size_t size) {
  const uint64_t start = position_;
  const uint64_t end = start + size;
  while (nextMark_ < marks_.size() && marks_[nextMark_].end <= end) {
    const Mark mark = marks_[nextMark_++];
    const auto upTo = static_cast<size_t>(mark.end - start);
    if (lineStart_ < start) {
      // Begun in an earlier write: its first bytes wait in `partial_`.
      partial_.append(data, upTo);
      line(mark.index, partial_);
      partial_.clear();
    } else {
      const auto from = static_cast<size_t>(lineStart_ - start);
      line(mark.index, std::string_view(data + from, upTo - from));
    }
    lineStart_ = mark.end;
  }
  if (nextMark_ == marks_.size()) {
    // Keeps its storage: no allocation once it has held a block's marks.
    marks_.clear();
    nextMark_ = 0;
  }
  if (lineStart_ < end) {
    const size_t from =
        lineStart_ < start ? 0 : static_cast<size_t>(lineStart_ - start);
    partial_.append(data + from, size - from);
  }
  position_ = end;
  return csv_.Write(data, size);
}

void ChangeRecorder::line(uint32_t index, std::string_view bytes) {
  if (failure_) return;
  if (index == kHeaderMark) {
    header(bytes);
  } else {
    record(index, bytes);
  }
}

void ChangeRecorder::header(std::string_view bytes) {
  if (bom_ && bytes.size() >= 3) bytes.remove_prefix(3);
  header_.assign(bytes);
  StateShape shape;
  shape.settings = target_.settings;
  shape.header = LineFingerprint(header_);
  // A table whose CSV took another shape, or whose state is lost, starts
  // anew: its consumers rebuild it from this file alone.
  reset_ = !old_ || !(old_->Shape() == shape);
  if (reset_) old_.reset();
  haveOld_ = old_ && old_->Next(oldRecord_);
  Result<std::unique_ptr<ChangeStateWriter>> state =
      ChangeStateWriter::Create(fs_, target_.state + ".state", shape);
  if (!state.ok()) {
    fail(state.error());
    return;
  }
  state_ = std::move(state.value());
  if (reset_) emit("reset", 0, std::string_view());
}

void ChangeRecorder::deleteOlderThan(uint64_t index) {
  while (haveOld_ && oldRecord_.index < index && !failure_) {
    emit("delete", oldRecord_.index, std::string_view());
    haveOld_ = old_->Next(oldRecord_);
  }
}

void ChangeRecorder::record(uint32_t index, std::string_view bytes) {
  const uint64_t fingerprint = LineFingerprint(bytes);
  if (state_) state_->Add({index, fingerprint});
  if (haveOld_ && oldRecord_.index < index) deleteOlderThan(index);
  if (haveOld_ && oldRecord_.index == index) {
    const bool same = oldRecord_.line == fingerprint;
    haveOld_ = old_->Next(oldRecord_);
    if (same) return;
    emit("update", index, bytes);
  } else {
    emit("insert", index, bytes);
  }
}

bool ChangeRecorder::openChangeFile() {
  number_ = ChangeSequence(fs_, target_.state + ".seq").Next(target_.folder);
  path_ = JoinPath(target_.folder, ChangeFileName(number_), NativePathStyle());
  if (Error e = MakeDirectories(fs_, target_.folder)) {
    fail(e);
    return false;
  }
  Result<TemporaryFile> created = fs_.CreateTemporary(target_.folder, path_);
  if (!created.ok()) {
    fail(created.error());
    return false;
  }
  changeFile_.emplace(std::move(created.value()));
  changes_ =
      std::make_unique<OutputBuffer>(*changeFile_->file, kChangeWriteBytes);
  const char d = format_.delimiter;
  std::string head;
  if (bom_) head = "\xEF\xBB\xBF";
  head += "_op";
  head += d;
  head += "_recno";
  head += d;
  head += header_;
  (void)changes_->Write(head);
  return true;
}

void ChangeRecorder::emit(std::string_view op, uint32_t index,
                          std::string_view bytes) {
  if (!changes_ && !openChangeFile()) return;
  // The op, the record's number from 1 and the CSV line as it is; "reset"
  // and "delete" have every other field empty.
  const char d = format_.delimiter;
  scratch_.assign(op);
  scratch_ += d;
  if (op != "reset") AppendDecimalUnsigned(scratch_, uint64_t{index} + 1);
  if (bytes.empty()) {
    scratch_.append(columns_, d);
    scratch_ += format_.LineEnd();
    (void)changes_->Write(scratch_);
  } else {
    scratch_ += d;
    (void)changes_->Write(scratch_);
    (void)changes_->Write(bytes);
  }
  if (op == "insert") ++counts_.inserted;
  if (op == "update") ++counts_.updated;
  if (op == "delete") ++counts_.deleted;
}

void ChangeRecorder::fail(const Error& e) {
  if (!failure_) failure_ = e;
}

Error ChangeRecorder::failure() const {
  return Errorf("write change file %s: %w", path_, failure_);
}

Error ChangeRecorder::Finish() {
  if (!failure_) deleteOlderThan(UINT64_MAX);
  if (!failure_ && old_ && old_->Failure()) fail(old_->Failure());
  if (!failure_ && changes_) {
    if (Error e = changes_->Flush()) fail(e);
    if (!failure_) {
      if (Error e = changeFile_->file->Sync()) fail(e);
    }
  }
  if (failure_) return failure();
  return Error();
}

Error ChangeRecorder::Publish() {
  if (!changes_) return Error();
  if (Error e = ChangeSequence(fs_, target_.state + ".seq").Keep(number_)) {
    fail(e);
    return failure();
  }
  if (Error e = fs_.Replace(*changeFile_, path_)) {
    fail(e);
    return failure();
  }
  changeFile_->file->Close();
  published_ = true;
  return Error();
}

Error ChangeRecorder::SaveState() {
  if (!state_) return Error();
  // Nothing changed: the stored state already says what the new one would.
  if (!published_) return Error();
  // Closed first: Windows replaces no file that is open.
  old_.reset();
  if (Error e = state_->Commit(number_)) {
    return Errorf("write change state %s: %w", target_.state + ".state", e);
  }
  return Error();
}

std::string ChangeRecorder::Line() const {
  std::string text = "Changes: " + path_ + " (inserted ";
  AppendDecimalUnsigned(text, counts_.inserted);
  text += ", updated ";
  AppendDecimalUnsigned(text, counts_.updated);
  text += ", deleted ";
  AppendDecimalUnsigned(text, counts_.deleted);
  text += ")";
  return text;
}

}  // namespace quessel
