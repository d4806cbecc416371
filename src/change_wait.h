// The sleep between two cycles with "watch_events": it ends early once
// the file system has reported a change of a table and then gone quiet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config.h"
#include "exclude.h"
#include "platform/change_watch.h"
#include "platform/platform.h"
#include "stop.h"

namespace quessel {

/// Which notifications of the watch tree may end the sleep: those of a
/// table, a memo file or a .cpg file (by extension, ASCII letter case
/// ignored), unless they lie in the output directory or in a folder (or
/// are a file) that the "exclude" patterns leave out.
class ChangeFilter {
 public:
  /// `watchDir` and `outputDir` as absolute, clean paths, so that an
  /// output directory inside the watch directory is recognised.
  ChangeFilter(const std::string& watchDir, const std::string& outputDir,
               const std::vector<std::string>& exclude, PathStyle style);

  /// Whether the folder at `relative` (as ChangeNotice::relative) and
  /// everything below it is worth watching.
  bool WatchesFolder(const std::string& relative) const;
  /// Whether a notice about the entry at `relative` counts.
  bool Counts(const std::string& relative) const;

 private:
  ExcludePatterns exclude_;
  // The output directory below the watch directory, as PathIdentity
  // gives it with '/' between elements; empty when it lies elsewhere.
  std::string outputIdentity_;
};

/// Opens the source of the tree's notifications, with the folders worth
/// watching.
using OpenChangeSource = std::function<Result<std::unique_ptr<ChangeSource>>(
    const std::string& root, const FolderFilter& watchFolder)>;

/// The system's notifications (WatchTree), each wait ended by a stop of the
/// process: the source of the service.
Result<std::unique_ptr<ChangeSource>> WatchTreeUntilStop(
    const std::string& root, const FolderFilter& watchFolder);

/// The sleep of the watch loop with change notifications.
///
/// Sleep(seconds) returns when `seconds` have passed, at once when a stop
/// or a reload is requested, at once after an overflow of the notifications,
/// and otherwise once a counted notification (ChangeFilter) has been followed
/// by kQuietMilliseconds without one, or kMostMilliseconds after the first
/// counted one, whichever comes first.
///
/// When the source cannot be opened, or fails later, it prints
/// "Watch events: <error>; polling every <interval> seconds" once and
/// sleeps as `sleep` does from then on.
class ChangeWait {
 public:
  static constexpr int64_t kQuietMilliseconds = 500;
  static constexpr int64_t kMostMilliseconds = 5000;

  ChangeWait(Console& console, const StopToken& stop,
             std::function<void(int64_t seconds)> sleep,
             std::function<int64_t()> clock = MonotonicMilliseconds);

  /// Starts watching `root`; `interval` is the longest sleep, named in the
  /// message of a failure.
  void Open(const OpenChangeSource& open, const std::string& root,
            const ChangeFilter& filter, int64_t interval);

  void Sleep(int64_t seconds);

 private:
  void lose(const Error& e);

  Console& console_;
  const StopToken& stop_;
  std::function<void(int64_t)> sleep_;
  std::function<int64_t()> clock_;
  std::optional<ChangeFilter> filter_;
  std::unique_ptr<ChangeSource> source_;
  int64_t interval_ = 0;
  std::vector<ChangeNotice> notices_;
};

}  // namespace quessel
