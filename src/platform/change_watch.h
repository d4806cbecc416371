// The file system's change notifications on a tree of folders: what the
// watch loop's sleep listens to with "watch_events" (ChangeWait). Linux
// implements it with inotify (change_watch_linux.cpp), Windows with
// ReadDirectoryChangesW (change_watch_win32.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../error.h"

namespace quessel {

/// One notification of a watched tree.
struct ChangeNotice {
  /// The entry that changed, below the watched root, its elements
  /// separated by '/' whatever the system's separator.
  std::string relative;
  /// The system dropped notifications: anything below the root may have
  /// changed, and `relative` is empty.
  bool overflow = false;
};

/// Notifications as they arrive.
class ChangeSource {
 public:
  virtual ~ChangeSource() = default;
  /// Waits until notifications arrive, `milliseconds` pass or, for a
  /// source made to end at a stop, a stop is requested (RequestStop),
  /// whichever comes first, and appends what arrived to `notices`. Fails when
  /// the watch is lost; the source is of no further use then.
  virtual Error Wait(uint32_t milliseconds,
                     std::vector<ChangeNotice>& notices) = 0;
};

/// Whether a folder below the root (its relative path, as in ChangeNotice)
/// and everything below it is worth watching.
using FolderFilter = std::function<bool(const std::string& relative)>;

/// Starts to watch the folder `root` and everything below it. Where the
/// system watches folder by folder (Linux), only the folders `watchFolder`
/// accepts are watched, links are never entered, and folders are added
/// and dropped as they come and go (each file met in a folder that
/// arrives is reported as a notice). With `endAtStop`, each wait also ends
/// at the process's stop (ProcessStop), as WaitForStop does. Fails with
/// "watch <path>: <message>" for the folder that could not be watched.
Result<std::unique_ptr<ChangeSource>> WatchTree(const std::string& root,
                                                const FolderFilter& watchFolder,
                                                bool endAtStop);

/// Milliseconds of a clock that never goes back.
int64_t MonotonicMilliseconds();

}  // namespace quessel
