#include "conversion_queue.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace quessel {

namespace {

// The lines of one conversion, held until its block is reported.
class HeldLines : public Console {
 public:
  explicit HeldLines(std::vector<std::string>& lines) : lines_(lines) {}
  void WriteLine(std::string_view line) override { lines_.emplace_back(line); }

 private:
  std::vector<std::string>& lines_;
};

// Runs one conversion and adds its closing lines.
bool convert(FileSystem& fs, Console& console, const std::string& input,
             const std::string& output, const ConvertOptions& options) {
  std::string changes;
  if (Error e = ConvertDBF(fs, console, input, output, options, &changes)) {
    // A conversion given up for a stop gets no line after its "Convert:":
    // the stop is no fault of the table.
    if (e.Is(ErrStopped())) return false;
    console.WriteLine("ERROR: " + e.Text());
    return false;
  }
  console.WriteLine("OK: " + output);
  if (!changes.empty()) console.WriteLine(changes);
  console.WriteLine("");
  return true;
}

}  // namespace

std::optional<std::thread> StartSystemThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

struct ConversionQueue::Job {
  enum class State { waiting, running, done };
  std::string input;
  std::string output;
  std::string identity;  // FileSystem::IdentityOf(output)
  ConvertOptions options;
  std::vector<std::string> lines;
  State state = State::waiting;
  bool ok = false;
  std::function<void()> succeeded;  // emptied once it ran
};

ConversionQueue::ConversionQueue(FileSystem& fs, Console& console, int workers,
                                 ThreadStarter startThread)
    : fs_(fs),
      console_(console),
      workers_(std::max(workers, 1)),
      startThread_(std::move(startThread)),
      spare_(workers_) {}

ConversionQueue::~ConversionQueue() { Finish(); }

void ConversionQueue::Start(const std::string& input, const std::string& output,
                            const ConvertOptions& options,
                            std::function<void()> succeeded) {
  if (workers_ == 1) {
    if (options.stop != nullptr && options.stop->Requested()) return;
    console_.WriteLine("Convert: " + input);
    ConvertOptions own = options;
    own.companions = &companions_;
    if (convert(fs_, console_, input, output, own) && succeeded) succeeded();
    return;
  }
  auto job = std::make_unique<Job>();
  job->input = input;
  job->output = output;
  job->identity = fs_.IdentityOf(output);
  job->options = options;
  job->options.spare = &spare_;
  job->succeeded = std::move(succeeded);
  job->lines.push_back("Convert: " + input);
  std::unique_lock<std::mutex> lock(mutex_);
  // At most `workers_` tables are read and written at once; the blocks of
  // finished ones waiting for an earlier block hold only their lines.
  for (;;) {
    reportFinished(lock);
    if (waiting_ + running_ < static_cast<size_t>(workers_)) break;
    changed_.wait(lock);
  }
  // A stop that came while this table waited for its turn: it is not begun.
  if (options.stop != nullptr && options.stop->Requested()) return;
  jobs_.push_back(std::move(job));
  ++waiting_;
  spare_.TableBegun();
  if (threads_.size() < static_cast<size_t>(workers_) &&
      threads_.size() < waiting_ + running_) {
    // The new thread waits for the lock, so starting it here is safe.
    if (std::optional<std::thread> thread = startThread_([this] { work(); })) {
      threads_.push_back(std::move(*thread));
    }
  }
  if (threads_.empty()) {
    // Not even one thread: the cycle converts the table itself, and its
    // block is reported as any other.
    runWaiting(lock, companions_);
    reportFinished(lock);
    return;
  }
  lock.unlock();
  changed_.notify_all();
}

void ConversionQueue::WaitForOutput(const std::string& output) {
  if (workers_ == 1) return;
  // Compared as the file system compares names: on Windows "T.csv" and
  // "t.csv" are one file, and two conversions into it must not run at once.
  const std::string identity = fs_.IdentityOf(output);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    reportFinished(lock);
    bool inFlight = std::any_of(
        jobs_.begin(), jobs_.end(), [&](const std::unique_ptr<Job>& job) {
          return job->state != Job::State::done && job->identity == identity;
        });
    if (!inFlight) return;
    changed_.wait(lock);
  }
}

void ConversionQueue::Finish() {
  if (workers_ == 1) return;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    reportFinished(lock);
    if (jobs_.empty()) break;
    changed_.wait(lock);
  }
  closing_ = true;
  std::vector<std::thread> threads = std::move(threads_);
  threads_.clear();
  lock.unlock();
  changed_.notify_all();
  for (std::thread& thread : threads) thread.join();
  lock.lock();
  closing_ = false;
}

void ConversionQueue::reportFinished(std::unique_lock<std::mutex>& lock) {
  // A finished CSV counts as written at once, even while its block waits
  // for an earlier one: a later table of the same CSV path must see it.
  // The callbacks run unlocked: they may query the file system. Only this
  // thread adds or removes jobs, so the queue keeps its shape meanwhile,
  // while conversions go on finishing; a job found finished while its
  // block is reported gets its callback before its lines.
  auto runCallback = [&lock](Job& job) {
    if (!job.ok || !job.succeeded) return;
    std::function<void()> succeeded = std::move(job.succeeded);
    job.succeeded = nullptr;
    lock.unlock();
    succeeded();
    lock.lock();
  };
  for (const std::unique_ptr<Job>& job : jobs_) {
    if (job->state == Job::State::done) runCallback(*job);
  }
  while (!jobs_.empty() && jobs_.front()->state == Job::State::done) {
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    runCallback(*job);
    // Only this thread writes to the console; the workers go on meanwhile.
    lock.unlock();
    for (const std::string& line : job->lines) console_.WriteLine(line);
    lock.lock();
  }
}

void ConversionQueue::runWaiting(std::unique_lock<std::mutex>& lock,
                                 DirectoryNames& companions) {
  Job& job = **std::find_if(jobs_.begin(), jobs_.end(),
                            [](const std::unique_ptr<Job>& queued) {
                              return queued->state == Job::State::waiting;
                            });
  job.state = Job::State::running;
  --waiting_;
  ++running_;
  bool ok = false;
  // A table whose turn comes after the stop is not begun, and gets no line,
  // as the cycle would not have announced it with one worker.
  if (job.options.stop != nullptr && job.options.stop->Requested()) {
    job.lines.clear();
  } else {
    lock.unlock();
    ConvertOptions options = job.options;
    options.companions = &companions;
    HeldLines lines(job.lines);
    // A conversion given up for the stop keeps its "Convert:" line alone.
    ok = convert(fs_, lines, job.input, job.output, options);
    lock.lock();
  }
  spare_.TableEnded();
  job.ok = ok;
  job.state = Job::State::done;
  --running_;
  changed_.notify_all();
}

void ConversionQueue::work() {
  DirectoryNames companions;  // each thread keeps its own listing
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return waiting_ > 0 || closing_; });
    if (waiting_ == 0) return;
    runWaiting(lock, companions);
  }
}

}  // namespace quessel
