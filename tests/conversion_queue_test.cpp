#include "conversion_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/dbf_builder.h"
#include "support/test_util.h"

namespace quessel {
namespace {

using test::CapturingConsole;

// A table of `records` records of one C field holding `tag`.
std::string Table(const std::string& tag, int records) {
  test::DBFBuilder table;
  table.Field("A", 'C', 20);
  for (int i = 0; i < records; ++i) table.Record({tag});
  return table.Bytes();
}

// The records of table i of MakeTables: each a little larger than the one
// before, so that later ones end after earlier ones, and each taking long
// enough that the tables started at once are all in flight together.
int RecordsOf(size_t i) { return 20000 + 3000 * static_cast<int>(i); }

// Tables t0.dbf .. t<n-1>.dbf in "in" of `dir`.
std::vector<std::string> MakeTables(const test::ScopedTempDir& dir, int n) {
  std::vector<std::string> tables;
  for (int i = 0; i < n; ++i) {
    tables.push_back(dir.Path("in/t" + std::to_string(i) + ".dbf"));
    test::WriteFileBytes(
        tables.back(),
        Table("t" + std::to_string(i), RecordsOf(static_cast<size_t>(i))));
  }
  return tables;
}

// The CSV of table i of MakeTables.
std::string CSVText(size_t i) {
  std::string text = "A\n";
  for (int r = 0; r < RecordsOf(i); ++r) text += "t" + std::to_string(i) + "\n";
  return text;
}

std::string CSVOf(const test::ScopedTempDir& dir, size_t i) {
  return dir.Path("out/t" + std::to_string(i) + ".csv");
}

// What one worker prints for the tables of MakeTables.
std::vector<std::string> LinesOfOne(const test::ScopedTempDir& dir,
                                    const std::vector<std::string>& tables) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < tables.size(); ++i) {
    lines.push_back("Convert: " + tables[i]);
    lines.push_back("Records: " + std::to_string(RecordsOf(i)) +
                    ", skipped: 0");
    lines.push_back("OK: " + CSVOf(dir, i));
    lines.push_back("");
  }
  return lines;
}

// A console whose every "OK:" line waits until the CSV of the next table
// exists, and a moment longer, so that the next conversion ends while the
// cycle's thread is busy writing lines.
class SlowConsole : public Console {
 public:
  explicit SlowConsole(std::vector<std::string> csvs)
      : csvs_(std::move(csvs)) {}
  void WriteLine(std::string_view line) override {
    lines.emplace_back(line);
    for (size_t i = 0; i + 1 < csvs_.size(); ++i) {
      if (line != "OK: " + csvs_[i]) continue;
      for (int wait = 0; wait < 1000 && !test::FileExists(csvs_[i + 1]);
           ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::vector<std::string> lines;

 private:
  std::vector<std::string> csvs_;
};

// Every successful conversion's bookkeeping runs exactly once, on the
// cycle's thread, before Finish returns, also for a conversion that ends
// while the lines of an earlier one are being written.
TEST(ConversionQueue, EverySuccessRunsItsBookkeepingOnce) {
  for (int workers : {2, 4}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    test::ScopedTempDir dir;
    const std::vector<std::string> tables = MakeTables(dir, 6);
    test::WriteFileBytes(dir.Path("in/broken.dbf"), "not a table");
    std::vector<std::string> csvs;
    for (size_t i = 0; i < tables.size(); ++i) csvs.push_back(CSVOf(dir, i));
    SlowConsole console(csvs);
    std::map<std::string, int> ran;
    const std::thread::id caller = std::this_thread::get_id();
    {
      ConversionQueue queue(RealFileSystem(), console, workers);
      auto start = [&](const std::string& table, const std::string& csv) {
        queue.Start(table, csv, ConvertOptions(), [&, csv] {
          EXPECT_EQ(caller, std::this_thread::get_id());
          ++ran[csv];
        });
      };
      for (size_t i = 0; i < tables.size(); ++i) start(tables[i], csvs[i]);
      start(dir.Path("in/broken.dbf"), dir.Path("out/broken.csv"));
      queue.Finish();
      std::map<std::string, int> once;
      for (const std::string& csv : csvs) once[csv] = 1;
      EXPECT_EQ(once, ran);
    }
    std::vector<std::string> expected = LinesOfOne(dir, tables);
    expected.push_back("Convert: " + dir.Path("in/broken.dbf"));
    ASSERT_EQ(expected.size() + 1, console.lines.size());
    EXPECT_EQ(0u, console.lines.back().rfind("ERROR: ", 0));
    console.lines.pop_back();
    EXPECT_EQ(expected, console.lines);
  }
}

// The system refuses threads: from the first one on (the cycle's own
// thread converts everything), from the second or the last on (the threads
// running take the work), or only the first (a later one starts). The
// console gets what one worker prints and every CSV is written.
TEST(ConversionQueue, RefusedThreadsLeaveTheWorkToTheOthers) {
  const struct {
    const char* name;
    int refusedFrom;
    int refusedUntil;  // the last refused start, 0 for all from then on
    size_t threads;    // the most threads that can have started
  } cases[] = {
      {"all refused", 1, 0, 0},
      {"from the second", 2, 0, 1},
      {"from the last", 4, 0, 3},
      {"only the first", 1, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    const std::vector<std::string> tables = MakeTables(dir, 6);
    CapturingConsole console;
    int starts = 0;
    size_t started = 0;
    auto starter =
        [&](std::function<void()> body) -> std::optional<std::thread> {
      ++starts;
      if (starts >= c.refusedFrom &&
          (c.refusedUntil == 0 || starts <= c.refusedUntil)) {
        return std::nullopt;
      }
      ++started;
      return std::thread(std::move(body));
    };
    int succeeded = 0;
    {
      ConversionQueue queue(RealFileSystem(), console, 4, starter);
      for (size_t i = 0; i < tables.size(); ++i) {
        queue.Start(tables[i], CSVOf(dir, i), ConvertOptions(),
                    [&] { ++succeeded; });
      }
      queue.Finish();
    }
    // The refusal was met, and no more threads ran than were let start.
    EXPECT_GE(starts, c.refusedFrom);
    EXPECT_LE(started, c.threads);
    EXPECT_EQ(LinesOfOne(dir, tables), console.lines);
    EXPECT_EQ(6, succeeded);
    for (size_t i = 0; i < tables.size(); ++i) {
      EXPECT_TRUE(CSVText(i) == test::ReadFileBytes(CSVOf(dir, i))) << i;
    }
  }
}

}  // namespace
}  // namespace quessel
