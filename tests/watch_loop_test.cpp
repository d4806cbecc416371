#include "watch_loop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/dbf_builder.h"
#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"
#include "utils.h"

namespace quessel {
namespace {

using test::CapturingConsole;
using test::FaultFileSystem;
using test::MemoryFileSystem;
using test::NativePath;

// A table of one C field and one active record holding `value`.
std::string OneRecordTable(const std::string& value = "x") {
  return test::DBFBuilder().Field("A", 'C', 8).Record({value}).Bytes();
}

// The watch loop over a tree in memory: the watch directory "/t/in", the
// output directory "/t/out", written as the service writes paths.
class WatchLoop : public ::testing::Test {
 protected:
  static std::string At(std::string_view relative) {
    return NativePath("/t/" + std::string(relative));
  }
  // What a cycle prints for a table of one record converted to `csvName`.
  static std::vector<std::string> Converted(const std::string& table,
                                            const std::string& csvName) {
    return {"Convert: " + At(table), "Records: 1, skipped: 0",
            "OK: " + At("out/" + csvName), ""};
  }

  MemoryFileSystem disk;
  FaultFileSystem fs{disk};
  Config cfg{At("in"), At("out"), 1, false};
  CapturingConsole console;
};

TEST_F(WatchLoop, StartPrintsBannerAndSettings) {
  cfg = Config{".", At("out/deep"), 10, false};
  ASSERT_FALSE(StartService(fs, console, cfg));
  EXPECT_TRUE(disk.Stat(At("out/deep"))->isDirectory);
  const std::vector<std::string> expected = {
      "================================",
      "quessel",
      "DBF -> CSV Automation Tool",
      "================================",
      "",
      "Watch: .",
      "Output: " + At("out/deep"),
      "Interval: 10 seconds",
      "",
  };
  EXPECT_EQ(expected, console.lines);
}

TEST_F(WatchLoop, StartPrintsTheOptionalKeysThatAreOn) {
  cfg = Config{".", At("out"), 5, false};
  cfg.Memo = true;
  cfg.Encoding = TextEncoding::utf8;
  cfg.CodePage = 866;
  cfg.BOM = true;
  ASSERT_FALSE(StartService(fs, console, cfg));
  std::vector<std::string> tail(console.lines.end() - 6, console.lines.end());
  const std::vector<std::string> expected = {
      "Interval: 5 seconds", "Memo: on", "Encoding: utf-8",
      "Code page: 866",      "BOM: on",  "",
  };
  EXPECT_EQ(expected, tail);

  // Each on its own.
  console.lines.clear();
  cfg = Config{".", At("out"), 5, false};
  cfg.CodePage = 1251;
  ASSERT_FALSE(StartService(fs, console, cfg));
  EXPECT_EQ("Code page: 1251", console.lines[console.lines.size() - 2]);
  EXPECT_EQ("Interval: 5 seconds", console.lines[console.lines.size() - 3]);
}

TEST_F(WatchLoop, StartWithOutputDirectoryFailurePrintsOnlyTheError) {
  disk.WriteFile(At("output"), "a plain file");
  cfg = Config{".", At("output"), 10, false};
  Error e = StartService(fs, console, cfg);
  ASSERT_TRUE(e);
  const std::string expected = PathNotFoundError("mkdir", At("output")).Text();
  EXPECT_EQ(expected, e.Text());
  EXPECT_EQ(
      std::vector<std::string>{"ERROR: create output directory: " + expected},
      console.lines);
}

TEST_F(WatchLoop, CycleConvertsDueTablesAndSkipsExistingCSVs) {
  disk.WriteFile(At("in/a.dbf"), OneRecordTable());
  disk.WriteFile(At("in/b.dbf"), OneRecordTable());
  disk.WriteFile(At("in/c.dbf"), "");  // broken: retried every cycle
  disk.WriteFile(At("out/b.csv"), "kept");
  RunCycle(fs, console, cfg);
  const std::string aCSV = OutputName(At("in/a.dbf"), cfg.OutputDir);
  std::vector<std::string> expected = {
      "Convert: " + At("in/a.dbf"),
      "Records: 1, skipped: 0",
      "OK: " + aCSV,
      "",
      "Convert: " + At("in/c.dbf"),
      "ERROR: invalid DBF header: EOF",
  };
  EXPECT_EQ(expected, console.lines);
  EXPECT_EQ("A\nx\n", disk.Read(aCSV));
  EXPECT_EQ("kept", disk.Read(At("out/b.csv")));

  // The second cycle only retries the broken table.
  console.lines.clear();
  RunCycle(fs, console, cfg);
  expected.erase(expected.begin(), expected.begin() + 4);
  EXPECT_EQ(expected, console.lines);
}

TEST_F(WatchLoop, StatusQueryOfTheCSVOnlyWithoutOverwrite) {
  disk.WriteFile(At("in/a.dbf"), OneRecordTable());
  disk.WriteFile(At("out/a.csv"), "old and longer than the new content");
  const std::string csv = OutputName(At("in/a.dbf"), cfg.OutputDir);

  CapturingConsole quiet;
  RunCycle(fs, quiet, cfg);
  EXPECT_EQ(std::vector<std::string>{}, quiet.lines);
  EXPECT_EQ(1u, static_cast<size_t>(
                    std::count(fs.log.begin(), fs.log.end(), "stat " + csv)));
  EXPECT_EQ(0u, fs.Count("open"));

  // With overwriting the loop asks nothing before the conversion opens the
  // table, and the old CSV is replaced whole.
  cfg.Overwrite = true;
  fs.log.clear();
  RunCycle(fs, console, cfg);
  auto open = std::find(fs.log.begin(), fs.log.end(), "open " + At("in/a.dbf"));
  ASSERT_NE(fs.log.end(), open);
  EXPECT_EQ(open, std::find(fs.log.begin(), open, "stat " + csv));
  EXPECT_EQ(4u, console.lines.size());
  EXPECT_EQ("A\nx\n", disk.Read(csv));
}

// The tree changes under the walk and the conversions: a directory cannot
// be listed, a directory and a table vanish between the listing and their
// status query, a listed table vanishes before it is opened. The cycle
// goes on with everything else, and the next cycle picks up what became
// readable.
TEST_F(WatchLoop, CycleSurvivesUnlistableAndVanishingEntries) {
  for (const char* name :
       {"A/a.dbf", "B/b.dbf", "C/c.dbf", "d.dbf", "e.dbf", "f.dbf"}) {
    disk.WriteFile(At(std::string("in/") + name), OneRecordTable(name));
  }
  bool locked = true;
  fs.fail = [&](std::string_view op, const std::string& path) {
    if (op == "list" && path == At("in/B") && locked) {
      return Error("open " + path + ": Permission denied");
    }
    // Removed just before the service asks, so the call itself fails.
    if ((op == "lstat" && (path == At("in/C") || path == At("in/d.dbf"))) ||
        (op == "open" && path == At("in/e.dbf"))) {
      disk.RemoveAll(path);
    }
    return Error();
  };
  RunCycle(fs, console, cfg);
  Result<std::unique_ptr<ReadableFile>> gone = disk.OpenForRead(At("in/e.dbf"));
  ASSERT_FALSE(gone.ok());
  std::vector<std::string> expected = Converted("in/A/a.dbf", "a.csv");
  expected.push_back("Convert: " + At("in/e.dbf"));
  expected.push_back("ERROR: " + gone.error().Text());
  for (const std::string& line : Converted("in/f.dbf", "f.csv")) {
    expected.push_back(line);
  }
  EXPECT_EQ(expected, console.lines);
  EXPECT_EQ((std::vector<std::string>{"a.csv", "f.csv"}),
            disk.Names(At("out")));
  EXPECT_EQ("A\nA/a.dbf\n", disk.Read(At("out/a.csv")));

  locked = false;
  console.lines.clear();
  RunCycle(fs, console, cfg);
  EXPECT_EQ(Converted("in/B/b.dbf", "b.csv"), console.lines);
  EXPECT_EQ("A\nB/b.dbf\n", disk.Read(At("out/b.csv")));
}

// The output directory is removed while the service runs, and later
// replaced by a plain file: every cycle makes it again when it can, reports
// each table when it cannot, and goes on.
TEST_F(WatchLoop, OutputDirectoryRemovedWhileRunning) {
  disk.WriteFile(At("in/a.dbf"), OneRecordTable("1"));
  disk.WriteFile(At("in/b.dbf"), OneRecordTable("2"));
  CapturingConsole banner;
  ASSERT_FALSE(StartService(fs, banner, cfg));
  std::vector<std::string> both = Converted("in/a.dbf", "a.csv");
  for (const std::string& line : Converted("in/b.dbf", "b.csv")) {
    both.push_back(line);
  }
  RunCycle(fs, console, cfg);
  EXPECT_EQ(both, console.lines);

  disk.RemoveAll(cfg.OutputDir);
  console.lines.clear();
  RunCycle(fs, console, cfg);
  EXPECT_EQ(both, console.lines);
  EXPECT_EQ((std::vector<std::string>{"a.csv", "b.csv"}),
            disk.Names(cfg.OutputDir));
  EXPECT_EQ("A\n2\n", disk.Read(At("out/b.csv")));

  disk.RemoveAll(cfg.OutputDir);
  disk.WriteFile(cfg.OutputDir, "a plain file");
  console.lines.clear();
  RunCycle(fs, console, cfg);
  const std::string error =
      "ERROR: " + PathNotFoundError("mkdir", cfg.OutputDir).Text();
  EXPECT_EQ((std::vector<std::string>{"Convert: " + At("in/a.dbf"), error,
                                      "Convert: " + At("in/b.dbf"), error}),
            console.lines);
  EXPECT_EQ("a plain file", disk.Read(cfg.OutputDir));

  ASSERT_FALSE(disk.Remove(cfg.OutputDir));
  console.lines.clear();
  RunCycle(fs, console, cfg);
  EXPECT_EQ(both, console.lines);
}

}  // namespace
}  // namespace quessel
