#include "platform/background_flush.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quessel {
namespace {

// A flush that can be held at its start and that counts its runs and
// returns the codes it is given, one per run (0 once they run out).
class HeldFlush {
 public:
  explicit HeldFlush(std::vector<int> codes = {}) : codes_(std::move(codes)) {}

  int operator()() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !held_; });
    size_t run = static_cast<size_t>(ended_);
    int code = run < codes_.size() ? codes_[run] : 0;
    ++ended_;
    changed_.notify_all();
    return code;
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits (a few seconds at most) until `count` runs have started.
  bool WaitStarted(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return started_ >= count; });
  }
  int Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  int Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> codes_;
  bool held_ = false;
  int started_ = 0;
  int ended_ = 0;
};

// Asks `flush` for a flush that `held` keeps at its start; false when it
// never started.
bool StartHeld(HeldFlush& held, BackgroundFlush& flush) {
  held.Hold();
  flush.Request();
  return held.WaitStarted(1);
}

TEST(BackgroundFlush, NothingRunsUnlessAsked) {
  HeldFlush held;
  BackgroundFlush flush([&] { return held(); });
  EXPECT_EQ(0, flush.Finish());
  flush.Request();  // too late: the file's own flush has run
  EXPECT_EQ(0, flush.Finish());
  EXPECT_EQ(0, held.Started());
}

TEST(BackgroundFlush, RequestsWhileOneRunsJoinIntoOne) {
  HeldFlush held;
  BackgroundFlush flush([&] { return held(); });
  ASSERT_TRUE(StartHeld(held, flush));
  flush.Request();
  flush.Request();
  held.Release();
  ASSERT_TRUE(held.WaitStarted(2));
  EXPECT_EQ(0, flush.Finish());
  EXPECT_EQ(2, held.Ended());
}

TEST(BackgroundFlush, FinishWaitsForTheRunningFlushAndDropsAWaitingOne) {
  HeldFlush held;
  BackgroundFlush flush([&] { return held(); });
  ASSERT_TRUE(StartHeld(held, flush));
  flush.Request();  // waits behind the running one
  std::atomic<bool> finished{false};
  int endedAtFinish = -1;
  std::thread finisher([&] {
    EXPECT_EQ(0, flush.Finish());
    endedAtFinish = held.Ended();
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(finished);
  held.Release();
  finisher.join();
  // The descriptor may be closed once Finish returns: nothing runs after.
  EXPECT_EQ(1, endedAtFinish);
  EXPECT_EQ(1, held.Started());
}

TEST(BackgroundFlush, TheFirstFailureIsKeptThroughLaterSuccesses) {
  // The system reports a failed flush once: a later flush of the same file
  // may succeed, and the file must still not be taken as written.
  struct Case {
    std::vector<int> codes;
    int expected;
  };
  const Case cases[] = {
      {{0, 0}, 0},
      {{5, 0}, 5},
      {{0, 28}, 28},
      {{5, 28}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.codes));
    HeldFlush held(c.codes);
    BackgroundFlush flush([&] { return held(); });
    for (size_t k = 0; k < c.codes.size(); ++k) {
      flush.Request();
      ASSERT_TRUE(held.WaitStarted(static_cast<int>(k) + 1));
      while (held.Ended() < static_cast<int>(k) + 1) std::this_thread::yield();
    }
    EXPECT_EQ(c.expected, flush.Finish());
    EXPECT_EQ(c.expected, flush.Finish());
  }
}

TEST(BackgroundFlush, TheDestructorWaitsForTheRunningFlush) {
  HeldFlush held;
  std::thread releaser;
  {
    BackgroundFlush flush([&] { return held(); });
    ASSERT_TRUE(StartHeld(held, flush));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      held.Release();
    });
  }
  EXPECT_EQ(1, held.Ended());
  releaser.join();
}

}  // namespace
}  // namespace quessel
