#include "conversion_queue.h"

#include <algorithm>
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
             const std::string& output, const ConvertOptions& options,
             bool* stopped = nullptr) {
  if (Error e = ConvertDBF(fs, console, input, output, options)) {
    // A conversion given up for a stop gets no line: the stop is no fault
    // of the table.
    if (e.Is(ErrStopped())) {
      if (stopped != nullptr) *stopped = true;
      return false;
    }
    console.WriteLine("ERROR: " + e.Text());
    return false;
  }
  console.WriteLine("OK: " + output);
  console.WriteLine("");
  return true;
}

}  // namespace

struct ConversionQueue::Job {
  enum class State { waiting, running, done };
  std::string input;
  std::string output;
  std::string identity;  // PathIdentity(output)
  ConvertOptions options;
  std::vector<std::string> lines;
  State state = State::waiting;
  bool ok = false;
  std::function<void()> succeeded;  // emptied once it ran
};

ConversionQueue::ConversionQueue(FileSystem& fs, Console& console, int workers)
    : fs_(fs),
      console_(console),
      workers_(std::max(workers, 1)),
      spare_(workers_) {}

ConversionQueue::~ConversionQueue() { Finish(); }

void ConversionQueue::Start(const std::string& input, const std::string& output,
                            const ConvertOptions& options,
                            std::function<void()> succeeded) {
  if (workers_ == 1) {
    console_.WriteLine("Convert: " + input);
    ConvertOptions own = options;
    own.companions = &companions_;
    if (convert(fs_, console_, input, output, own) && succeeded) succeeded();
    return;
  }
  auto job = std::make_unique<Job>();
  job->input = input;
  job->output = output;
  job->identity = PathIdentity(output);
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
    threads_.emplace_back([this] { work(); });
  }
  lock.unlock();
  changed_.notify_all();
}

void ConversionQueue::WaitForOutput(const std::string& output) {
  if (workers_ == 1) return;
  // Compared as the file system compares names: on Windows "T.csv" and
  // "t.csv" are one file, and two conversions into it must not run at once.
  const std::string identity = PathIdentity(output);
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
  // The callbacks run unlocked: they may query the file system, and the
  // jobs stay where they are until this thread reports them.
  for (const std::unique_ptr<Job>& job : jobs_) {
    if (job->state == Job::State::done && job->ok && job->succeeded) {
      std::function<void()> succeeded = std::move(job->succeeded);
      job->succeeded = nullptr;
      lock.unlock();
      succeeded();
      lock.lock();
    }
  }
  while (!jobs_.empty() && jobs_.front()->state == Job::State::done) {
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Only this thread writes to the console; the workers go on meanwhile.
    lock.unlock();
    for (const std::string& line : job->lines) console_.WriteLine(line);
    lock.lock();
  }
}

void ConversionQueue::work() {
  DirectoryNames companions;  // each thread keeps its own listing
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return waiting_ > 0 || closing_; });
    if (waiting_ == 0) return;
    Job& job = **std::find_if(jobs_.begin(), jobs_.end(),
                              [](const std::unique_ptr<Job>& queued) {
                                return queued->state == Job::State::waiting;
                              });
    job.state = Job::State::running;
    --waiting_;
    ++running_;
    lock.unlock();
    ConvertOptions options = job.options;
    options.companions = &companions;
    HeldLines lines(job.lines);
    bool stopped = false;
    bool ok = convert(fs_, lines, job.input, job.output, options, &stopped);
    // Its block would announce a table no one reports on.
    if (stopped) job.lines.clear();
    spare_.TableEnded();
    lock.lock();
    job.ok = ok;
    job.state = Job::State::done;
    --running_;
    changed_.notify_all();
  }
}

}  // namespace quessel
