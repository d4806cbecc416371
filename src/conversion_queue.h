// The conversions of one cycle: one after another in the caller's thread,
// or several at once on threads of their own, with the same console lines.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "converter.h"
#include "platform/platform.h"

namespace quessel {

/// Starts `body` on a thread of its own; nothing when the system refuses
/// one (too many threads for the account, no memory for a stack).
using ThreadStarter =
    std::function<std::optional<std::thread>(std::function<void()> body)>;

/// The system's threads, a refusal given as nothing rather than thrown.
std::optional<std::thread> StartSystemThread(std::function<void()> body);

/// Runs a cycle's conversions and reports each as one block of console
/// lines: "Convert: <table>", the conversion's counts line, then "OK:
/// <csv>" and an empty line, or "ERROR: <text>". With one worker each
/// conversion runs in Start itself and its lines appear as they happen.
/// With more, up to that many run at once, each block is held until it is
/// complete and blocks appear whole, in the order of the Start calls, so
/// the console shows the same bytes either way. A thread the system refuses
/// leaves the work to the threads already running, or, when there is none,
/// to the caller's thread, with the same lines.
///
/// On a stop, a conversion in flight is given up at its next block of
/// records and its block is "Convert: <table>" alone, as with one worker;
/// a table not begun by then gets no line.
class ConversionQueue {
 public:
  ConversionQueue(FileSystem& fs, Console& console, int workers,
                  ThreadStarter startThread = StartSystemThread);
  /// Waits for every conversion in flight (Finish).
  ~ConversionQueue();
  ConversionQueue(const ConversionQueue&) = delete;
  ConversionQueue& operator=(const ConversionQueue&) = delete;

  /// Returns once no conversion into `output` (paths compared by
  /// FileSystem::IdentityOf) is in flight, so whether a later table of the same
  /// CSV path is due can be decided on what the earlier one left.
  void WaitForOutput(const std::string& output);
  /// Converts table `input` into `output`; `options.companions` is replaced
  /// by a lookup cache of the thread that runs it. When the conversion
  /// succeeds, `succeeded` runs once on the caller's thread, before a later
  /// Start, WaitForOutput or Finish returns (at the latest before Finish
  /// returns, whatever the order the conversions end in).
  void Start(const std::string& input, const std::string& output,
             const ConvertOptions& options, std::function<void()> succeeded);
  /// Waits for every conversion started and reports what is left.
  void Finish();

 private:
  struct Job;
  void work();
  // Converts the first waiting job with `companions`; takes `mutex_` held
  // and gives it back held.
  void runWaiting(std::unique_lock<std::mutex>& lock,
                  DirectoryNames& companions);
  // Reports the finished jobs at the front, in order; holds `mutex_`.
  void reportFinished(std::unique_lock<std::mutex>& lock);

  FileSystem& fs_;
  Console& console_;
  const int workers_;
  ThreadStarter startThread_;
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
