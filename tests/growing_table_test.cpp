// Tables that another program appends to while the service converts them,
// on the real disk: a writer thread plays the xBase program, the test
// thread runs the service's cycles in "changed" mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "support/dbf_builder.h"
#include "support/memo_builder.h"
#include "support/test_util.h"
#include "watch_loop.h"

namespace quessel {
namespace {

using test::DBFBuilder;
using test::MemoBuilder;

// The order in which the writer puts down the parts of one new record.
enum class Order {
  countFirst,  // header count, then the record (many xBase libraries)
  dataFirst,   // the record, then the header count
};

constexpr int kRecords = 80;
constexpr uint16_t kRecordSize = 1 + 8 + 10;

std::string recordBytes(int i, uint32_t block) {
  std::string value = "r" + std::to_string(i);
  value.resize(8, ' ');
  return " " + value + (block != 0 ? test::MemoReference(block) : "          ");
}

void writeAt(std::FILE* f, long offset, const std::string& bytes) {
  ASSERT_EQ(0, std::fseek(f, offset, SEEK_SET));
  ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
  // Each part reaches the file with one write, as the program's would.
  ASSERT_EQ(0, std::fflush(f));
}

// Appends kRecords records to the table at `table` (and their memos to
// `memo`, when given), one every few milliseconds, in `order`; with memos
// each record's reference is written before its block.
void appendRecords(const std::string& table, const std::string& memo,
                   Order order) {
  std::FILE* dbf = std::fopen(table.c_str(), "r+b");
  ASSERT_NE(nullptr, dbf);
  std::FILE* dbt = memo.empty() ? nullptr : std::fopen(memo.c_str(), "r+b");
  ASSERT_TRUE(memo.empty() || dbt != nullptr);
  const long headerSize = 32 + 2 * 32 + 1;
  auto pause = [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  };
  for (int i = 1; i <= kRecords; ++i) {
    const uint32_t block = dbt != nullptr ? static_cast<uint32_t>(i) : 0;
    const std::string count = test::Uint32LE(static_cast<uint32_t>(i));
    const std::string record = recordBytes(i, block);
    const long at = headerSize + (i - 1) * long{kRecordSize};
    if (order == Order::countFirst) {
      writeAt(dbf, 4, count);
      pause();
      writeAt(dbf, at, record);
    } else {
      writeAt(dbf, at, record);
      pause();
      writeAt(dbf, 4, count);
    }
    if (dbt != nullptr) {
      pause();
      std::string text = "memo " + std::to_string(i) + "\x1A\x1A";
      text.resize(512, '\0');
      writeAt(dbt, static_cast<long>(block) * 512, text);
    }
    pause();
  }
  // The program closes the table with its date of update in the header,
  // a little later, which moves the table's time on.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  writeAt(dbf, 1, "\x7A\x0C\x0E");
  if (dbt != nullptr) std::fclose(dbt);
  std::fclose(dbf);
}

// Converts while the writer appends, in every order, with and without
// memo text: no cycle reports an error, and the last CSV holds every
// record.
TEST(GrowingTable, RecordsAndMemosWrittenDuringTheConversionAreWaitedFor) {
  struct Case {
    const char* name;
    Order order;
    bool memo;
  };
  const Case cases[] = {
      {"count first", Order::countFirst, false},
      {"data first", Order::dataFirst, false},
      {"count first, references before their blocks", Order::countFirst, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    test::MakeDirs(dir.Path("in"));
    const std::string table = dir.Path("in/t.dbf");
    const std::string memo = c.memo ? dir.Path("in/t.dbt") : "";
    DBFBuilder()
        .Version(c.memo ? 0x83 : 0x03)
        .Field("NAME", 'C', 8)
        .Field("NOTE", 'M', 10)
        .Write(table);
    if (c.memo)
      test::WriteFileBytes(memo, MemoBuilder(MemoFormat::dBase3).Bytes());

    Config cfg;
    cfg.WatchDir = dir.Path("in");
    cfg.OutputDir = dir.Path("out");
    cfg.Interval = 1;
    cfg.Memo = c.memo;
    cfg.Update = UpdateMode::changed;
    test::CapturingConsole console;
    ASSERT_FALSE(StartService(RealFileSystem(), console, cfg));

    std::atomic<bool> done{false};
    std::thread writer([&] {
      appendRecords(table, memo, c.order);
      done = true;
    });
    int cycles = 0;
    while (!done) {
      RunCycle(RealFileSystem(), console, cfg);
      ++cycles;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    writer.join();
    RunCycle(RealFileSystem(), console, cfg);

    for (const std::string& line : console.lines) {
      EXPECT_NE(0u, line.rfind("ERROR", 0)) << line;
    }
    std::string expected = "NAME,NOTE\n";
    for (int i = 1; i <= kRecords; ++i) {
      expected += "r" + std::to_string(i) + ",";
      if (c.memo) expected += "memo " + std::to_string(i);
      expected += "\n";
    }
    EXPECT_EQ(expected, test::ReadFileBytes(dir.Path("out/t.csv")));
    // The service did convert while the table grew (each cycle may wait
    // up to a second in all, so a loaded machine makes few of them).
    EXPECT_GE(cycles, 2);
  }
}

}  // namespace
}  // namespace quessel
