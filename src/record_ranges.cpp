#include "record_ranges.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>

namespace quessel {

void SpareWorkers::TableBegun() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++tables_;
}

void SpareWorkers::TableEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tables_ > 0) --tables_;
}

int SpareWorkers::Borrow(int most) {
  std::lock_guard<std::mutex> lock(mutex_);
  int idle = workers_ - std::max(tables_, 1) - borrowed_;
  int taken = std::max(0, std::min(idle, most));
  borrowed_ += taken;
  return taken;
}

void SpareWorkers::Return(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  borrowed_ -= std::min(count, borrowed_);
}

bool SpareWorkers::Short() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tables_ + borrowed_ > workers_;
}

namespace {

// Texts each thread fills: one being made while the one before waits for
// its turn to be written.
constexpr size_t kTextsPerThread = 2;
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Writes one range's text into `out` in the pieces one thread would have
// written: a write of a full block is made by the record whose text goes
// past the block's end, and its failure carries that record's number.
Error writeText(OutputBuffer& out, const RangeText& text, RecordMarks* marks) {
  if (marks != nullptr) {
    const uint64_t base = out.Position();
    for (const RangeText::RecordEnd& end : text.ends) {
      marks->RecordEnds(end.index, base + end.end);
    }
  }
  const char* bytes = text.bytes.data();
  const size_t size = text.bytes.size();
  size_t pos = 0;
  size_t k = 0;
  while (pos < size) {
    // The first byte that no longer fits in the block being filled.
    size_t cross = pos + (out.BlockSize() - out.Buffered());
    if (cross >= size) return out.Write(bytes + pos, size - pos);
    while (k < text.ends.size() && text.ends[k].end <= cross) ++k;
    size_t end = size;
    uint32_t index = text.failed;  // the part of a failed record's text
    if (k < text.ends.size()) {
      end = text.ends[k].end;
      index = text.ends[k].index;
    }
    if (Error e = out.Write(bytes + pos, end - pos)) {
      return Errorf("write record %d: %w", uint64_t{index} + 1, e);
    }
    pos = end;
  }
  return Error();
}

struct Worker {
  RangeConverter* converter = nullptr;
  RangeText texts[kTextsPerThread];
  bool busy[kTextsPerThread] = {};
  bool borrowed = false;
};

class Ranges {
 public:
  Ranges(uint32_t records, uint32_t perRange, size_t threads, OutputBuffer& out,
         const StopToken* stop, const SpareWorkers* spare, RecordMarks* marks)
      : records_(records),
        perRange_(perRange == 0 ? 1 : perRange),
        ranges_(static_cast<uint32_t>((uint64_t{records} + perRange_ - 1) /
                                      perRange_)),
        ready_(threads * kTextsPerThread),
        out_(out),
        stop_(stop),
        spare_(spare),
        marks_(marks) {}

  // One thread's share: ranges taken in record order until none is left,
  // a range has failed, or a borrowed thread is wanted back.
  void Run(Worker& worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      size_t slot = kTextsPerThread;
      changed_.wait(lock, [&] {
        for (slot = 0; slot < kTextsPerThread; ++slot) {
          if (!worker.busy[slot]) return true;
        }
        return over();
      });
      if (over()) return;
      if (worker.borrowed && spare_ != nullptr && spare_->Short()) return;
      const uint32_t range = next_++;
      worker.busy[slot] = true;
      lock.unlock();

      RangeText& text = worker.texts[slot];
      text.Clear();
      const uint32_t first = range * perRange_;
      const uint32_t end = static_cast<uint32_t>(
          std::min<uint64_t>(records_, uint64_t{first} + perRange_));
      // The same look at the stop as one thread makes before each block.
      if (stop_ != nullptr && stop_->Requested()) {
        text.error = ErrStopped();
        text.failed = first;
      } else {
        worker.converter->Convert(first, end, text);
      }

      lock.lock();
      if (text.error) failedRange_ = std::min(failedRange_, range);
      ready_[range % ready_.size()] = Ready{&text, &worker.busy[slot]};
      writeReady(lock);
    }
  }

  Error Result(uint32_t& written, uint32_t& skipped) {
    written += written_;
    skipped += skipped_;
    return result_;
  }

 private:
  struct Ready {
    RangeText* text = nullptr;
    bool* busy = nullptr;
  };
  Ready* readyAt(uint32_t range) { return &ready_[range % ready_.size()]; }

  // Nothing more to take: every range is taken, or one has failed and the
  // ranges behind it would be thrown away.
  bool over() const { return next_ >= ranges_ || failedRange_ != kNone; }

  // Writes the ranges that are ready, in order, unless another thread is
  // at it: that one takes up what becomes ready while it writes. Holds
  // `mutex_`, which is let go during each write.
  void writeReady(std::unique_lock<std::mutex>& lock) {
    if (writing_) return;
    writing_ = true;
    while (!ended_ && written_ranges_ < ranges_ &&
           readyAt(written_ranges_)->text != nullptr) {
      Ready ready = *readyAt(written_ranges_);
      *readyAt(written_ranges_) = Ready();
      lock.unlock();
      Error e = writeText(out_, *ready.text, marks_);
      lock.lock();
      written_ += ready.text->written;
      skipped_ += ready.text->skipped;
      if (!e) e = ready.text->error;
      if (e) {
        result_ = e;
        ended_ = true;
        failedRange_ = std::min(failedRange_, written_ranges_);
      }
      *ready.busy = false;
      ++written_ranges_;
      changed_.notify_all();
    }
    writing_ = false;
  }

  const uint32_t records_;
  const uint32_t perRange_;
  const uint32_t ranges_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint32_t next_ = 0;            // the next range to take
  uint32_t written_ranges_ = 0;  // the next range to write
  uint32_t failedRange_ = kNone;
  bool writing_ = false;
  bool ended_ = false;
  // The ranges taken and not yet written, by range modulo its size: no
  // more of them are out than the threads have texts.
  std::vector<Ready> ready_;
  OutputBuffer& out_;
  const StopToken* stop_;
  const SpareWorkers* spare_;
  RecordMarks* marks_;
  uint32_t written_ = 0;
  uint32_t skipped_ = 0;
  Error result_;
};

}  // namespace

Error ConvertRanges(std::vector<std::unique_ptr<RangeConverter>>& converters,
                    uint32_t records, uint32_t perRange, OutputBuffer& out,
                    const StopToken* stop, const SpareWorkers* spare,
                    uint32_t& written, uint32_t& skipped, RecordMarks* marks) {
  if (converters.empty() || records == 0) return Error();
  std::vector<Worker> workers(converters.size());
  for (size_t i = 0; i < workers.size(); ++i) {
    workers[i].converter = converters[i].get();
    workers[i].borrowed = i > 0;
  }
  Ranges ranges(records, perRange, workers.size(), out, stop, spare, marks);
  std::vector<std::thread> threads;
  threads.reserve(workers.size() - 1);
  for (size_t i = 1; i < workers.size(); ++i) {
    // A thread the system refuses takes no range: the others take them all.
    try {
      threads.emplace_back([&ranges, &workers, i] { ranges.Run(workers[i]); });
    } catch (const std::system_error&) {
      break;
    }
  }
  ranges.Run(workers[0]);
  for (std::thread& thread : threads) thread.join();
  return ranges.Result(written, skipped);
}

}  // namespace quessel
