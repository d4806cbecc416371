/*
 * Reads a cycle's outcome off the console lines passing through. WriteLine forwards each line,
 * then, under the mutex, matches its prefix and holds the table named by the latest "Convert:"
 * until an "OK:" or "ERROR:" line closes it. Begin resets every count, and each getter copies its
 * value under the same lock, so other threads may read while lines still arrive.
 */
#include "cycle_report.h"

namespace quessel {

namespace {

// The line is shortened only on a match; otherwise it is left as it was.
bool takePrefix(std::string_view& line, std::string_view prefix) {
  if (line.substr(0, prefix.size()) != prefix) return false;
  line.remove_prefix(prefix.size());
  return true;
}

}  // namespace

void CycleReport::WriteLine(std::string_view line) {
  // The line reaches the console before and outside the lock.
  console_.WriteLine(line);
  std::string_view rest = line;
  std::lock_guard<std::mutex> lock(mutex_);
  if (takePrefix(rest, "Convert: ")) {
    converting_ = std::string(rest);
  } else if (takePrefix(rest, "OK: ")) {
    // An "OK:" with no open "Convert:" counts nothing.
    if (converting_) ++converted_;
    converting_.reset();
  } else if (takePrefix(rest, "ERROR: ")) {
    ++errorLines_;
    // The log's own failure may come between a table's lines; it is no
    // failure of the table.
    if (converting_ && rest.substr(0, 10) != "log file: ") {
      failures_.push_back(
          TableFailure{std::move(*converting_), std::string(rest)});
      converting_.reset();
    } else if (takePrefix(rest, "watch directory: ")) {
      watchError_ = std::string(rest);
    }
  }
}

void CycleReport::Begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  converting_.reset();
  converted_ = 0;
  failures_.clear();
  watchError_.reset();
  errorLines_ = 0;
}

size_t CycleReport::Converted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return converted_;
}

std::vector<TableFailure> CycleReport::Failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

std::optional<std::string> CycleReport::WatchError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return watchError_;
}

size_t CycleReport::ErrorLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errorLines_;
}

}  // namespace quessel
