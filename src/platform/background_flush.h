// Flushes a file to stable storage on a thread of its own while the file is
// still being written. The flush that must come before a CSV replaces the
// old one waits for every byte the storage still holds in its volatile
// cache; on a virtual disk or a drive with a write cache that wait grows
// with the bytes not yet flushed (30 ms for 64 MiB on the development
// machine, even with the writeback long finished). Flushing as the file
// grows leaves that last flush only the last stretch.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace quessel {

/// Runs one file's flush on a thread of its own, one at a time, whenever
/// asked. Safe to use from the one thread that writes the file.
class BackgroundFlush {
 public:
  /// `flush` flushes the file and returns 0 or the system's error code;
  /// it runs on the flushing thread while the file is being written.
  explicit BackgroundFlush(std::function<int()> flush)
      : flush_(std::move(flush)) {}
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;
  ~BackgroundFlush() { (void)Finish(); }

  /// Asks for a flush of what has been written so far. A request made
  /// while one waits joins it; the thread is started on the first
  /// request, and where the system refuses a thread nothing is flushed
  /// early. Does nothing once Finish was called.
  void Request();

  /// Waits for the flush under way, drops one not begun, and ends the
  /// thread. Returns the error code of the first flush that failed, or 0:
  /// the system may report a failed flush only once, so the file's final
  /// flush could succeed after one of these failed.
  int Finish();

 private:
  void run();

  std::function<int()> flush_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
  bool requested_ = false;
  bool finished_ = false;
  int failure_ = 0;
};

}  // namespace quessel
