/*
 * Request and Finish, called from the writing thread, pass work to run on one worker thread
 * through requested_ and finished_, both guarded by mutex_. The worker keeps only the first
 * nonzero code in failure_, which Finish returns after joining the thread.
 */
#include "background_flush.h"

#include <system_error>

namespace quessel {

void BackgroundFlush::Request() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (finished_) return;
  requested_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // The final flush does all the work, as it would without this.
      finished_ = true;
      return;
    }
  }
  lock.unlock();
  changed_.notify_one();
}

int BackgroundFlush::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    requested_ = false;
  }
  changed_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void BackgroundFlush::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return requested_ || finished_; });
    // Finish clears requested_ before it wakes the thread, so a flush that was asked for but not
    // begun is dropped and the loop ends.
    if (!requested_) return;
    requested_ = false;
    lock.unlock();
    int code = flush_();
    lock.lock();
    if (code != 0 && failure_ == 0) failure_ = code;
  }
}

}  // namespace quessel
