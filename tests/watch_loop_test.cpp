#include "watch_loop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_util.h"
#include "utils.h"

namespace quessel {
namespace {

using test::CapturingConsole;
using test::FaultFileSystem;
using test::ScopedTempDir;

// A table of one C field and one active record holding "x".
std::string TinyTable() {
  std::string t(32, '\0');
  t[0] = 0x03;
  t[4] = 1;   // one record
  t[8] = 65;  // header size 32 + 32 + 1
  t[10] = 2;  // record size: flag + one byte
  std::string d(32, '\0');
  d.replace(0, 1, "A");
  d[11] = 'C';
  d[16] = 1;
  return t + d + "\r" + " x";
}

TEST(StartService, PrintsBannerAndSettings) {
  ScopedTempDir tmp;
  CapturingConsole console;
  Config cfg{".", tmp.Path("out/deep"), 10, false};
  ASSERT_FALSE(StartService(RealFileSystem(), console, cfg));
  EXPECT_TRUE(RealFileSystem().Stat(tmp.Path("out/deep"))->isDirectory);
  const std::vector<std::string> expected = {
      "================================",
      "quessel",
      "DBF -> CSV Automation Tool",
      "================================",
      "",
      "Watch: .",
      "Output: " + tmp.Path("out/deep"),
      "Interval: 10 seconds",
      "",
  };
  EXPECT_EQ(expected, console.lines);
}

TEST(StartService, OutputDirectoryFailurePrintsOnlyTheError) {
  ScopedTempDir tmp;
  test::WriteFileBytes(tmp.Path("output"), "a plain file");
  CapturingConsole console;
  Config cfg{".", tmp.Path("output"), 10, false};
  Error e = StartService(RealFileSystem(), console, cfg);
  ASSERT_TRUE(e);
  const std::string expected =
      PathNotFoundError("mkdir", tmp.Path("output")).Text();
  EXPECT_EQ(expected, e.Text());
  EXPECT_EQ(
      std::vector<std::string>{"ERROR: create output directory: " + expected},
      console.lines);
}

TEST(RunCycle, ConvertsDueTablesAndSkipsExistingCsvs) {
  ScopedTempDir tmp;
  test::WriteFileBytes(tmp.Path("in/a.dbf"), TinyTable());
  test::WriteFileBytes(tmp.Path("in/b.dbf"), TinyTable());
  test::WriteFileBytes(tmp.Path("in/c.dbf"),
                       "");  // broken: retried every cycle
  test::WriteFileBytes(tmp.Path("out/b.csv"), "kept");
  FaultFileSystem fs(RealFileSystem());
  CapturingConsole console;
  Config cfg{tmp.Path("in"), tmp.Path("out"), 1, false};
  RunCycle(fs, console, cfg);
  const std::string aCsv = OutputName(tmp.Path("in/a.dbf"), cfg.OutputDir);
  std::vector<std::string> expected = {
      "Convert: " + tmp.Path("in/a.dbf"),
      "Records: 1, skipped: 0",
      "OK: " + aCsv,
      "",
      "Convert: " + tmp.Path("in/c.dbf"),
      "ERROR: invalid DBF header: EOF",
  };
  EXPECT_EQ(expected, console.lines);
  EXPECT_EQ("A\nx\n", test::ReadFileBytes(aCsv));
  EXPECT_EQ("kept", test::ReadFileBytes(tmp.Path("out/b.csv")));

  // The second cycle only retries the broken table.
  console.lines.clear();
  RunCycle(fs, console, cfg);
  expected.erase(expected.begin(), expected.begin() + 4);
  EXPECT_EQ(expected, console.lines);
}

TEST(RunCycle, StatusQueryOfTheCsvOnlyWithoutOverwrite) {
  ScopedTempDir tmp;
  test::WriteFileBytes(tmp.Path("in/a.dbf"), TinyTable());
  test::WriteFileBytes(tmp.Path("out/a.csv"),
                       "old and longer than the new content");
  Config cfg{tmp.Path("in"), tmp.Path("out"), 1, false};
  const std::string csv = OutputName(tmp.Path("in/a.dbf"), cfg.OutputDir);

  FaultFileSystem skipping(RealFileSystem());
  CapturingConsole quiet;
  RunCycle(skipping, quiet, cfg);
  EXPECT_EQ(std::vector<std::string>{}, quiet.lines);
  EXPECT_EQ(1u, static_cast<size_t>(std::count(
                    skipping.log.begin(), skipping.log.end(), "stat " + csv)));
  EXPECT_EQ(0u, skipping.Count("open"));

  // With overwriting the loop asks nothing before the conversion opens the
  // table, and the old CSV is replaced whole.
  cfg.Overwrite = true;
  FaultFileSystem overwriting(RealFileSystem());
  CapturingConsole console;
  RunCycle(overwriting, console, cfg);
  auto open = std::find(overwriting.log.begin(), overwriting.log.end(),
                        "open " + tmp.Path("in/a.dbf"));
  ASSERT_NE(overwriting.log.end(), open);
  EXPECT_EQ(open, std::find(overwriting.log.begin(), open, "stat " + csv));
  EXPECT_EQ(4u, console.lines.size());
  EXPECT_EQ("A\nx\n", test::ReadFileBytes(csv));
}

}  // namespace
}  // namespace quessel
