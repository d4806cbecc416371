// The log file: every line the service prints, with the local time in
// front, appended to a file that rotates at a set size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace quessel {

/// Older files kept beside the log: NAME.1 (the newest) to NAME.5.
constexpr int kLogGenerations = 5;

/// The size in MiB at which the log rotates when "log_max_mb" is not set.
constexpr int64_t kDefaultLogMaxMB = 10;

/// The byte size at which a log of `maxMB` MiB rotates: the default for a
/// non-positive count, and no more than the largest count that fits.
uint64_t LogMaxBytes(int64_t maxMB);

/// Appends `time` as "YYYY-MM-DD hh:mm:ss" to `out`.
void AppendLogTime(std::string& out, const LocalTime& time);

/// A log file that survives its failures: a line that cannot be written is
/// reported once on the console and the file is opened again for the next
/// line, until writing works again.
class LogFile {
 public:
  /// `errors` gets the "ERROR: log file: ..." line; `clock` gives each
  /// line's time.
  explicit LogFile(FileSystem& fs, Console& errors,
                   std::function<LocalTime()> clock = CurrentLocalTime);

  /// Opens `path` for appending (creating it), to rotate before a line
  /// would take it past `maxBytes`. Fails with the open error; the log
  /// stays closed then.
  Error Open(const std::string& path, uint64_t maxBytes);

  /// Closes the log: Write does nothing until the next Open.
  void Close();

  /// True once Open succeeded.
  bool IsOpen() const { return opened_; }

  /// Appends the local time, a blank, `line` and a line feed with one
  /// write. When the file would grow past its size, it is renamed to
  /// NAME.1 first (NAME.1 to NAME.2 and so on, NAME.5 dropped) and a new
  /// one begun; a rename that fails is tried again at the next line, and
  /// the line goes to the file as it is. Before each line the file at the
  /// path is compared with the open one: a log deleted, moved away or
  /// replaced by another program is left to it and the line goes to the
  /// file at the path (begun anew when there is none). After a write that
  /// failed part way, the next line that reaches the same file begins with
  /// a line feed, so that no line is glued to a cut one. Does nothing
  /// before Open.
  void Write(std::string_view line);

 private:
  std::string generation(int number) const;
  bool reopen();
  void rotate();
  bool makeRoom(int number);
  void report(const Error& e);

  FileSystem& fs_;
  Console& errors_;
  std::function<LocalTime()> clock_;
  std::string path_;
  uint64_t maxBytes_ = 0;
  bool opened_ = false;
  std::unique_ptr<WritableFile> file_;
  // The file last opened, and its size after the last whole line.
  FileId id_;
  uint64_t size_ = 0;
  // A write failed and may have left part of its line; the next line to
  // that file begins with a line feed.
  bool cut_ = false;
  bool newLine_ = false;
  // A failure was reported and no line has been written since.
  bool failing_ = false;
  std::string line_;
};

/// A console that passes every line to another one and, but for empty
/// lines, to a log file when that is open.
class TeeConsole final : public Console {
 public:
  TeeConsole(Console& console, LogFile& log) : console_(console), log_(log) {}
  void WriteLine(std::string_view line) override {
    console_.WriteLine(line);
    if (!line.empty()) log_.Write(line);
  }

 private:
  Console& console_;
  LogFile& log_;
};

/// A console that drops every line: what a service without a window has.
class NullConsole final : public Console {
 public:
  void WriteLine(std::string_view) override {}
};

}  // namespace quessel
