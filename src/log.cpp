#include "log.h"

#include <cstdint>

#include "decimal.h"

namespace quessel {

uint64_t LogMaxBytes(int64_t maxMB) {
  if (maxMB <= 0) maxMB = kDefaultLogMaxMB;
  constexpr int64_t kLargest = INT64_MAX >> 20;
  if (maxMB > kLargest) maxMB = kLargest;
  return static_cast<uint64_t>(maxMB) << 20;
}

void AppendLogTime(std::string& out, const LocalTime& time) {
  char text[40];
  auto part = [](int value) {
    return static_cast<uint64_t>(value < 0 ? 0 : value);
  };
  char* p = PutDecimal(text, part(time.year), 4);
  *p++ = '-';
  p = PutDecimal(p, part(time.month), 2);
  *p++ = '-';
  p = PutDecimal(p, part(time.day), 2);
  *p++ = ' ';
  p = PutDecimal(p, part(time.hour), 2);
  *p++ = ':';
  p = PutDecimal(p, part(time.minute), 2);
  *p++ = ':';
  p = PutDecimal(p, part(time.second), 2);
  out.append(text, p);
}

LogFile::LogFile(FileSystem& fs, Console& errors,
                 std::function<LocalTime()> clock)
    : fs_(fs), errors_(errors), clock_(std::move(clock)) {}

Error LogFile::Open(const std::string& path, uint64_t maxBytes) {
  Result<AppendFile> opened = fs_.OpenForAppend(path);
  if (!opened.ok()) return opened.error();
  path_ = path;
  maxBytes_ = maxBytes;
  file_ = std::move(opened->file);
  size_ = opened->size;
  id_ = opened->id;
  opened_ = true;
  return Error();
}

void LogFile::Close() {
  file_.reset();
  opened_ = false;
}

void LogFile::Write(std::string_view line) {
  if (!opened_) return;
  line_.clear();
  AppendLogTime(line_, clock_());
  line_.push_back(' ');
  line_.append(line);
  line_.push_back('\n');
  // The line goes to the file at the path, whatever became of the one
  // open: a rotation tool renames the log and makes a new one (and may
  // compress and delete the renamed one), a log deleted or moved away is
  // begun anew, rather than written where nobody looks (and, deleted,
  // never frees its space).
  if (file_ != nullptr) {
    Result<NamedFile> named = fs_.Identify(path_);
    if (!named.ok() || named->id != id_) {
      file_->Close();
      file_.reset();
    } else {
      // Cut by another program: the size counts from its new end.
      size_ = named->size;
    }
  }
  // After a failed write the file is opened anew: a handle on a share that
  // went away stays broken after the share is back.
  if (file_ == nullptr && !reopen()) return;
  // A line longer than the whole size still goes into a file of its own.
  if (size_ > 0 && size_ + line_.size() > maxBytes_) rotate();
  if (file_ == nullptr) return;
  // A write that failed part way left the start of a line at the end of
  // this file: the next line begins on a line of its own.
  if (newLine_) line_.insert(line_.begin(), '\n');
  if (Error e = file_->Write(line_.data(), line_.size())) {
    report(e);
    cut_ = true;
    file_->Close();
    file_.reset();
    return;
  }
  size_ += line_.size();
  newLine_ = false;
  failing_ = false;
}

std::string LogFile::generation(int number) const {
  std::string name = path_;
  name.push_back('.');
  AppendDecimal(name, number);
  return name;
}

bool LogFile::reopen() {
  Result<AppendFile> opened = fs_.OpenForAppend(path_);
  if (!opened.ok()) {
    report(opened.error());
    return false;
  }
  // A failed write may have left part of its line in this same file:
  // when it grew since the last whole line, that part is there, and so is
  // one that a line meant to follow it could not yet be written after.
  const bool same = opened->id == id_;
  newLine_ = same && ((cut_ && opened->size > size_) || newLine_);
  cut_ = false;
  file_ = std::move(opened->file);
  size_ = opened->size;
  id_ = opened->id;
  return true;
}

void LogFile::rotate() {
  // Closed first, so that the rename meets no handle of ours; when it
  // fails the same file is opened again and the rename tried at the next
  // line.
  file_->Close();
  file_.reset();
  if (makeRoom(1)) (void)fs_.Rename(path_, generation(1));
  reopen();
}

// Frees the name of generation `number`, moving that file one generation
// on. Only as far as needed: after a rename of the log that failed, NAME.1
// is free and no older file moves again, so retries lose none of them.
bool LogFile::makeRoom(int number) {
  const std::string name = generation(number);
  if (!fs_.Stat(name).ok()) return true;
  if (number == kLogGenerations) return !fs_.Remove(name);
  return makeRoom(number + 1) && !fs_.Rename(name, generation(number + 1));
}

void LogFile::report(const Error& e) {
  if (failing_) return;
  failing_ = true;
  errors_.WriteLine("ERROR: log file: " + e.Text());
}

}  // namespace quessel
