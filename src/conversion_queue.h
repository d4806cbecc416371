// The conversions of one cycle: one after another in the caller's thread,
// or several at once on threads of their own, with the same console lines.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "converter.h"
#include "platform/platform.h"

namespace quessel {

/// Runs a cycle's conversions and reports each as one block of console
/// lines: "Convert: <table>", the conversion's counts line, then "OK:
/// <csv>" and an empty line, or "ERROR: <text>". With one worker each
/// conversion runs in Start itself and its lines appear as they happen.
/// With more, up to that many run at once, each block is held until it is
/// complete and blocks appear whole, in the order of the Start calls, so
/// the console shows the same bytes either way.
class ConversionQueue {
 public:
  ConversionQueue(FileSystem& fs, Console& console, int workers);
  /// Waits for every conversion in flight (Finish).
  ~ConversionQueue();
  ConversionQueue(const ConversionQueue&) = delete;
  ConversionQueue& operator=(const ConversionQueue&) = delete;

  /// Returns once no conversion into `output` (paths compared by
  /// PathIdentity) is in flight, so whether a later table of the same CSV
  /// path is due can be decided on what the earlier one left.
  void WaitForOutput(const std::string& output);
  /// Converts table `input` into `output`; `options.companions` is replaced
  /// by a lookup cache of the thread that runs it. When the conversion
  /// succeeds, `succeeded` runs on the caller's thread, before a later
  /// Start, WaitForOutput or Finish returns.
  void Start(const std::string& input, const std::string& output,
             const ConvertOptions& options, std::function<void()> succeeded);
  /// Waits for every conversion started and reports what is left.
  void Finish();

 private:
  struct Job;
  void work();
  // Reports the finished jobs at the front, in order; holds `mutex_`.
  void reportFinished(std::unique_lock<std::mutex>& lock);

  FileSystem& fs_;
  Console& console_;
  const int workers_;
  DirectoryNames companions_;  // the caller's thread's, with one worker
  // The workers no table occupies, lent to the blocks of a large one.
  SpareWorkers spare_;

  std::mutex mutex_;
  std::condition_variable changed_;
  // Started and not yet reported, in Start order; the jobs not yet taken
  // by a thread are the last `waiting_` of them.
  std::deque<std::unique_ptr<Job>> jobs_;
  size_t waiting_ = 0;
  size_t running_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quessel
