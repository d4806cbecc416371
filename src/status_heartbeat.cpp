/*
 * Runs a thread between Begin and End that, once per period, stamps the held copy of the document
 * with the clock and the progress counters and rewrites the status file. The mutex guards that
 * copy and the running flag. End waits for the thread to finish before any new Begin replaces
 * them.
 */
#include "status_heartbeat.h"

#include "conversion_queue.h"

namespace quessel {

// quiet_ is declared before file_, so it already exists when file_ takes it as its error console.
StatusHeartbeat::StatusHeartbeat(FileSystem& fs, const std::string& path,
                                 std::function<LocalTime()> clock,
                                 std::chrono::milliseconds period)
    : file_(fs, quiet_, path), clock_(std::move(clock)), period_(period) {}

StatusHeartbeat::~StatusHeartbeat() { End(); }

void StatusHeartbeat::Begin(const StatusDocument& doc,
                            const CycleProgress& progress) {
  End();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    doc_ = doc;
    if (!doc_.running) doc_.running.emplace();
    progress_ = &progress;
    running_ = true;
  }
  // Without a thread the cycle runs all the same; its start and end still
  // show in the file.
  thread_ = StartSystemThread([this] { run(); });
}

void StatusHeartbeat::End() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

void StatusHeartbeat::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return !running_; })) {
    RunningCycle& running = *doc_.running;
    running.updated = clock_();
    running.tables = progress_->tables.load();
    running.done = progress_->done.load();
    file_.Write(doc_);
  }
}

}  // namespace quessel
