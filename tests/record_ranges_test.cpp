#include "record_ranges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "csv.h"
#include "decimal.h"
#include "support/test_util.h"

namespace quessel::test {
namespace {

// What the scripted records are: record i's text is a line whose length
// varies with i (one may be longer than an output block), some records are
// deleted, and one may fail after part of its text.
struct Script {
  Script(uint32_t n, std::set<uint32_t> d = {}, std::set<uint32_t> l = {},
         int64_t f = -1)
      : records(n),
        deleted(std::move(d)),
        longRecords(std::move(l)),
        failing(f) {}
  uint32_t records = 0;
  std::set<uint32_t> deleted;
  std::set<uint32_t> longRecords;  // texts longer than the output block
  int64_t failing = -1;            // fails after half its text
};

std::string recordText(const Script& script, uint32_t i) {
  std::string text = "r";
  AppendDecimalUnsigned(text, i);
  size_t length = script.longRecords.count(i) ? 300 : 3 + i * 7 % 41;
  text.append(length, static_cast<char>('a' + i % 26));
  text += '\n';
  return text;
}

Error failureOf(uint32_t i) {
  std::string text = "read record ";
  AppendDecimalUnsigned(text, uint64_t{i} + 1);
  return Error(text + ": broken");
}

// Ranges finish in an order the test picks: range r is held until every
// range in `waitFor[r]` has finished, so later ranges are done (and wait
// for their turn) while earlier ones still run.
class Order {
 public:
  std::vector<std::set<uint32_t>> waitFor;
  uint32_t ranges = 0;  // those of the table; waits for others are none
  void Before(uint32_t range) {
    if (range >= waitFor.size()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // A script that cannot be met must fail the test, not hang it.
    bool met = changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (uint32_t other : waitFor[range]) {
        if (other < ranges && !finished_.count(other)) return false;
      }
      return true;
    });
    EXPECT_TRUE(met) << "range " << range << " waited in vain";
  }
  void After(uint32_t range) {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_.insert(range);
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<uint32_t> finished_;
};

class ScriptedRanges : public RangeConverter {
 public:
  ScriptedRanges(const Script& script, uint32_t perRange, Order& order,
                 std::atomic<int>& begun)
      : script_(script), perRange_(perRange), order_(order), begun_(begun) {}
  void Convert(uint32_t first, uint32_t end, RangeText& text) override {
    ++begun_;
    const uint32_t range = first / perRange_;
    order_.Before(range);
    for (uint32_t i = first; i < end; ++i) {
      if (script_.deleted.count(i)) {
        ++text.skipped;
        continue;
      }
      std::string line = recordText(script_, i);
      if (static_cast<int64_t>(i) == script_.failing) {
        text.bytes += line.substr(0, line.size() / 2);
        text.error = failureOf(i);
        text.failed = i;
        break;
      }
      text.bytes += line;
      text.ends.push_back({text.bytes.size(), i});
      ++text.written;
    }
    order_.After(range);
  }

 private:
  const Script& script_;
  uint32_t perRange_;
  Order& order_;
  std::atomic<int>& begun_;
};

struct Outcome {
  std::string data;
  std::vector<size_t> writes;
  std::string error;
  uint32_t written = 0;
  uint32_t skipped = 0;
};

// One thread writing every record in turn through the buffer, record by
// record, as the conversion does without ranges.
Outcome inTurn(const Script& script, size_t block, int failWrite) {
  Outcome outcome;
  RecordingFile file;
  file.failAt = failWrite;
  file.acceptOnFailure = 5;
  OutputBuffer out(file, block);
  for (uint32_t i = 0; i < script.records && outcome.error.empty(); ++i) {
    if (script.deleted.count(i)) {
      ++outcome.skipped;
      continue;
    }
    std::string line = recordText(script, i);
    bool fails = static_cast<int64_t>(i) == script.failing;
    if (fails) line.resize(line.size() / 2);
    if (Error e = out.Write(line)) {
      std::string text = "write record ";
      AppendDecimalUnsigned(text, uint64_t{i} + 1);
      outcome.error = text + ": " + e.Text();
    } else if (fails) {
      outcome.error = failureOf(i).Text();
    } else {
      ++outcome.written;
    }
  }
  if (outcome.error.empty()) {
    if (Error e = out.Flush()) outcome.error = e.Text();
  }
  outcome.data = file.data;
  outcome.writes = file.writes;
  return outcome;
}

Outcome inRanges(const Script& script, size_t block, int failWrite,
                 uint32_t perRange, size_t threads, Order& order) {
  Outcome outcome;
  RecordingFile file;
  file.failAt = failWrite;
  file.acceptOnFailure = 5;
  OutputBuffer out(file, block);
  std::atomic<int> begun{0};
  std::vector<std::unique_ptr<RangeConverter>> converters;
  for (size_t k = 0; k < threads; ++k) {
    converters.push_back(
        std::make_unique<ScriptedRanges>(script, perRange, order, begun));
  }
  Error e = ConvertRanges(converters, script.records, perRange, out, nullptr,
                          nullptr, outcome.written, outcome.skipped);
  if (!e) e = out.Flush();
  outcome.error = e.Text();
  outcome.data = file.data;
  outcome.writes = file.writes;
  return outcome;
}

TEST(ConvertRanges, ThreadsFinishingOutOfOrderWriteWhatOneThreadWrites) {
  constexpr uint32_t kPer = 5;
  constexpr size_t kBlock = 64;
  struct Case {
    const char* name;
    Script script;
    int failWrite;  // the write of the file that fails; -1: none
    // Ranges held until others finish: the later ranges finish first.
    std::vector<std::set<uint32_t>> waitFor;
  };
  const std::vector<std::set<uint32_t>> reversed = {{1, 2}, {2}};
  const std::vector<Case> cases = {
      {"no records", {0}, -1, {}},
      {"one record", {1}, -1, {}},
      {"one short of a range", {kPer - 1}, -1, {}},
      {"one range", {kPer}, -1, {}},
      {"one past a range", {kPer + 1}, -1, reversed},
      {"whole ranges", {3 * kPer}, -1, reversed},
      {"many ranges", {10 * kPer + 3}, -1, reversed},
      {"deleted at range borders",
       {4 * kPer, {kPer - 1, kPer, 2 * kPer - 1, 3 * kPer, 4 * kPer - 1}},
       -1,
       reversed},
      {"a whole range deleted", {3 * kPer, {5, 6, 7, 8, 9}}, -1, reversed},
      {"texts longer than a block (memo texts)",
       {4 * kPer, {}, {0, kPer - 1, kPer, 3 * kPer + 2}},
       -1,
       reversed},
      {"a read error in the second range while the first runs",
       {6 * kPer, {}, {}, kPer + 2},
       -1,
       {{1}}},
      {"a read error in the first record of a range",
       {6 * kPer, {}, {}, 2 * kPer},
       -1,
       reversed},
      {"a read error at the last record",
       {3 * kPer, {}, {}, 3 * kPer - 1},
       -1,
       reversed},
      {"a write failing in the second block", {8 * kPer}, 1, reversed},
      {"a write failing where a range begins",
       {8 * kPer, {}, {kPer}},
       2,
       reversed},
      {"a write failing at the final flush", {2 * kPer + 1}, 6, {}},
      {"a write failing before a later read error",
       {8 * kPer, {}, {}, 7 * kPer},
       2,
       reversed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome want = inTurn(c.script, kBlock, c.failWrite);
    for (size_t threads : {size_t{1}, size_t{3}}) {
      SCOPED_TRACE(threads);
      Order order;
      if (threads == 3) order.waitFor = c.waitFor;
      order.ranges = (c.script.records + kPer - 1) / kPer;
      const Outcome got =
          inRanges(c.script, kBlock, c.failWrite, kPer, threads, order);
      EXPECT_EQ(want.error, got.error);
      EXPECT_EQ(want.data, got.data);
      EXPECT_EQ(want.writes, got.writes);
      if (want.error.empty()) {
        EXPECT_EQ(want.written, got.written);
        EXPECT_EQ(want.skipped, got.skipped);
      }
    }
  }
}

// Sanity of the scripts above: the failing cases do fail where they say.
TEST(ConvertRanges, ScriptedFailuresAreThere) {
  Script script{30, {}, {}, 7};
  EXPECT_EQ("read record 8: broken", inTurn(script, 64, -1).error);
  Script clean{30};
  EXPECT_NE(std::string::npos,
            inTurn(clean, 64, 1).error.find("write record "));
}

TEST(ConvertRanges, StopAbandonsWithinOneRangePerThread) {
  constexpr uint32_t kPer = 4;
  constexpr uint32_t kRecords = 400;
  Script script{kRecords};
  const Outcome all = inTurn(script, 64, -1);
  for (size_t threads : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(threads);
    StopToken stop;
    std::atomic<int> begun{0};
    std::atomic<int> begunAtStop{-1};
    // The stop comes while the fourth range is being converted.
    class Stopping : public ScriptedRanges {
     public:
      Stopping(const Script& script, Order& order, std::atomic<int>& begun,
               StopToken& stop, std::atomic<int>& begunAtStop)
          : ScriptedRanges(script, kPer, order, begun),
            begun_(begun),
            stop_(stop),
            begunAtStop_(begunAtStop) {}
      void Convert(uint32_t first, uint32_t end, RangeText& text) override {
        ScriptedRanges::Convert(first, end, text);
        if (first == 3 * kPer) {
          begunAtStop_ = begun_.load();
          stop_.Request();
        }
      }

     private:
      std::atomic<int>& begun_;
      StopToken& stop_;
      std::atomic<int>& begunAtStop_;
    };
    Order order;
    std::vector<std::unique_ptr<RangeConverter>> converters;
    for (size_t k = 0; k < threads; ++k) {
      converters.push_back(
          std::make_unique<Stopping>(script, order, begun, stop, begunAtStop));
    }
    RecordingFile file;
    OutputBuffer out(file, 64);
    uint32_t written = 0;
    uint32_t skipped = 0;
    Error e = ConvertRanges(converters, kRecords, kPer, out, &stop, nullptr,
                            written, skipped);
    EXPECT_TRUE(e.Is(ErrStopped())) << e.Text();
    // No range begins after the stop but those already taken: at most one
    // more per thread.
    ASSERT_GE(begunAtStop.load(), 4);
    EXPECT_LE(begun.load(), begunAtStop.load() + static_cast<int>(threads));
    // What reached the file is the start of the whole output, nothing else.
    EXPECT_EQ(all.data.substr(0, file.data.size()), file.data);
    EXPECT_LT(file.data.size(), all.data.size() / 2);
  }
}

TEST(ConvertRanges, SpareWorkersGoToTablesFirst) {
  SpareWorkers spare(4);
  spare.TableBegun();
  EXPECT_EQ(2, spare.Borrow(2));
  EXPECT_FALSE(spare.Short());
  EXPECT_EQ(1, spare.Borrow(5));
  EXPECT_EQ(0, spare.Borrow(1));
  // A second table takes a worker: one borrowed worker is wanted back.
  spare.TableBegun();
  EXPECT_TRUE(spare.Short());
  spare.Return(1);
  EXPECT_FALSE(spare.Short());
  spare.TableEnded();
  spare.TableEnded();
  spare.Return(2);
  // The conversion that borrows is a table of its own even when the
  // queue did not count it.
  EXPECT_EQ(3, spare.Borrow(8));
}

// Ranges whose borrowed threads are wanted back mid-table are finished by
// the calling thread alone, with the same bytes.
TEST(ConvertRanges, BorrowedThreadsLeaveForATableAndTheRestIsWritten) {
  constexpr uint32_t kPer = 3;
  Script script{60, {4, 5, 30}};
  const Outcome want = inTurn(script, 32, -1);
  SpareWorkers spare(3);
  spare.TableBegun();
  ASSERT_EQ(2, spare.Borrow(2));
  spare.TableBegun();  // a table comes: the workers are short
  Order order;
  std::atomic<int> begun{0};
  std::vector<std::unique_ptr<RangeConverter>> converters;
  for (int k = 0; k < 3; ++k) {
    converters.push_back(
        std::make_unique<ScriptedRanges>(script, kPer, order, begun));
  }
  RecordingFile file;
  OutputBuffer out(file, 32);
  uint32_t written = 0;
  uint32_t skipped = 0;
  ASSERT_FALSE(ConvertRanges(converters, script.records, kPer, out, nullptr,
                             &spare, written, skipped));
  ASSERT_FALSE(out.Flush());
  EXPECT_EQ(want.data, file.data);
  EXPECT_EQ(want.writes, file.writes);
  EXPECT_EQ(want.written, written);
  EXPECT_EQ(want.skipped, skipped);
}

}  // namespace
}  // namespace quessel::test
