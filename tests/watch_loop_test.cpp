#include "watch_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include "support/dbf_builder.h"
#include "support/fault_file_system.h"
#include "support/memo_builder.h"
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

  // Following changed tables adds one line after the interval.
  cfg.Update = UpdateMode::changed;
  console.lines.clear();
  ASSERT_FALSE(StartService(fs, console, cfg));
  std::vector<std::string> changed = expected;
  changed.insert(changed.end() - 1, "Update: changed");
  EXPECT_EQ(changed, console.lines);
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

TEST_F(WatchLoop, StartPrintsTheCSVKeysThatDifferFromTheDefault) {
  struct Case {
    char delimiter;
    char decimal;
    bool crlf;
    std::vector<std::string> lines;  // after "BOM: on"
  };
  const Case cases[] = {
      {',', '.', false, {}},
      {';', ',', true, {"Delimiter: ;", "Decimal: ,", "Line ending: crlf"}},
      {'\t', '.', false, {"Delimiter: \\t"}},
      {'|', '.', true, {"Delimiter: |", "Line ending: crlf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delimiter);
    cfg = Config{".", At("out"), 5, false};
    cfg.BOM = true;
    cfg.Delimiter = c.delimiter;
    cfg.Decimal = c.decimal;
    cfg.CRLF = c.crlf;
    console.lines.clear();
    ASSERT_FALSE(StartService(fs, console, cfg));
    std::vector<std::string> expected = {"Interval: 5 seconds", "BOM: on"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("");
    ASSERT_GE(console.lines.size(), expected.size());
    std::vector<std::string> tail(
        console.lines.end() - static_cast<std::ptrdiff_t>(expected.size()),
        console.lines.end());
    EXPECT_EQ(expected, tail);
  }
}

// The CSV keys reach every conversion of the cycle.
TEST_F(WatchLoop, CycleWritesTheCSVFormatOfTheConfig) {
  disk.WriteFile(At("in/a.dbf"), test::DBFBuilder()
                                     .Field("NAME", 'C', 8)
                                     .Field("PRICE", 'N', 8, 2)
                                     .Record({"a;b", "   12.50"})
                                     .Bytes());
  cfg.Delimiter = ';';
  cfg.Decimal = ',';
  cfg.CRLF = true;
  RunCycle(fs, console, cfg);
  EXPECT_EQ("NAME;PRICE\r\n\"a;b\";12,50\r\n",
            disk.Read(OutputName(At("in/a.dbf"), cfg.OutputDir)));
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
// be listed, a directory and a table vanish after the listing of their
// directory, a listed table vanishes before it is opened. The cycle goes
// on with everything else, and the next cycle picks up what became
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
    // Removed once the walk is past the listing of their directory, or
    // just before the service opens the table, so the call itself fails.
    if (op == "list" && path == At("in/A")) {
      disk.RemoveAll(At("in/C"));
      disk.RemoveAll(At("in/d.dbf"));
    }
    if (op == "open" && path == At("in/e.dbf")) disk.RemoveAll(path);
    return Error();
  };
  RunCycle(fs, console, cfg);
  std::vector<std::string> expected = Converted("in/A/a.dbf", "a.csv");
  for (const char* name : {"in/d.dbf", "in/e.dbf"}) {
    Result<std::unique_ptr<ReadableFile>> gone = disk.OpenForRead(At(name));
    ASSERT_FALSE(gone.ok());
    expected.push_back("Convert: " + At(name));
    expected.push_back("ERROR: " + gone.error().Text());
  }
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

// Temporary files of writers that were killed go at the start and before
// the first conversion of a cycle; an idle cycle does not look for them, and
// a live writer's file stays.
TEST_F(WatchLoop, AbandonedTemporaryFilesAreRemoved) {
  disk.MakeDirs(cfg.OutputDir);
  auto abandon = [&] {
    Result<TemporaryFile> made = disk.CreateTemporary(cfg.OutputDir, "x.csv");
    EXPECT_TRUE(made.ok());
    return made.ok() ? made->path : std::string();
  };
  const std::string stale = abandon();
  Result<TemporaryFile> live = disk.CreateTemporary(cfg.OutputDir, "y.csv");
  ASSERT_TRUE(live.ok());
  disk.WriteFile(At("out/kept.tmp"), "not ours");
  ASSERT_FALSE(StartService(fs, console, cfg));
  EXPECT_FALSE(disk.Stat(stale).ok());
  EXPECT_TRUE(disk.Stat(live->path).ok());
  EXPECT_TRUE(disk.Stat(At("out/kept.tmp")).ok());

  disk.WriteFile(At("in/a.dbf"), OneRecordTable());
  disk.WriteFile(At("out/a.csv"), "kept");
  const std::string second = abandon();
  auto listings = [&](const FaultFileSystem& faulty) {
    return std::count(faulty.log.begin(), faulty.log.end(),
                      "list " + cfg.OutputDir);
  };
  FaultFileSystem idle(disk);
  RunCycle(idle, console, cfg);
  EXPECT_EQ(0, listings(idle));
  EXPECT_TRUE(disk.Stat(second).ok());

  disk.WriteFile(At("in/b.dbf"), OneRecordTable());
  disk.WriteFile(At("in/c.dbf"), OneRecordTable());
  FaultFileSystem busy(disk);
  RunCycle(busy, console, cfg);
  EXPECT_EQ(1, listings(busy));
  EXPECT_FALSE(disk.Stat(second).ok());
  EXPECT_TRUE(disk.Stat(live->path).ok());
  live->file->Close();
}

// The files beside a table that the options ask for (.cpg, memo files) are
// looked for in letter cases other than the table's through a listing of
// its directory, which a cycle makes once for all the tables there rather
// than once for each.
TEST_F(WatchLoop, CompanionFilesListTheDirectoryOncePerCycle) {
  cfg.Encoding = TextEncoding::utf8;
  for (const char* name : {"a", "b", "c", "d"}) {
    disk.WriteFile(At(std::string("in/") + name + ".dbf"),
                   OneRecordTable("\xC0"));
  }
  // Found only through the listing: the base name's case differs.
  disk.WriteFile(At("in/B.CPG"), "1251");
  RunCycle(fs, console, cfg);
  EXPECT_EQ(16u, console.lines.size());
  // One listing for the walk, one for the companions.
  EXPECT_EQ(2, std::count(fs.log.begin(), fs.log.end(), "list " + At("in")));
  EXPECT_EQ("A\n\xC3\x80\n", disk.Read(At("out/a.csv")));
  EXPECT_EQ("A\n\xD0\x90\n", disk.Read(At("out/b.csv")));
  EXPECT_EQ("A\n\xC3\x80\n", disk.Read(At("out/d.csv")));
}

// ---------------------------------------------------------------------------
// Following changed tables ("update": "changed").

class FollowChanges : public WatchLoop {
 protected:
  void SetUp() override { cfg.Update = UpdateMode::changed; }
  std::vector<std::string> Cycle() {
    console.lines.clear();
    fs.log.clear();
    RunCycle(fs, console, cfg);
    return console.lines;
  }
  bool Opened(const std::string& table) const {
    return std::count(fs.log.begin(), fs.log.end(), "open " + table) > 0;
  }
  int64_t TimeOf(const std::string& path) { return disk.Stat(path)->modTime; }
};

// A table appended to, changed in place or only touched is converted once
// in the next cycle and then skipped; an unchanged one is never opened
// again. The CSV carries the table's time.
TEST_F(FollowChanges, ChangedTablesAreConvertedOnce) {
  const std::string table = At("in/a.dbf");
  const std::string csv = At("out/a.csv");
  disk.WriteFile(table, OneRecordTable("one"));
  EXPECT_EQ(Converted("in/a.dbf", "a.csv"), Cycle());
  EXPECT_EQ(TimeOf(table), TimeOf(csv));
  EXPECT_EQ(std::vector<std::string>{}, Cycle());
  EXPECT_FALSE(Opened(table));

  struct Change {
    const char* what;
    std::function<void()> make;
    std::string csv;
  };
  const Change changes[] = {
      {"appended",
       [&] {
         disk.WriteFile(table, test::DBFBuilder()
                                   .Field("A", 'C', 8)
                                   .Record({"one"})
                                   .Record({"two"})
                                   .Bytes());
       },
       "A\none\ntwo\n"},
      {"changed in place",
       [&] { disk.WriteFile(table, OneRecordTable("uno")); }, "A\nuno\n"},
      {"touched", [&] { disk.Touch(table); }, "A\nuno\n"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.make();
    std::vector<std::string> lines = Cycle();
    ASSERT_EQ(4u, lines.size());
    EXPECT_EQ("Convert: " + table, lines[0]);
    EXPECT_EQ(c.csv, disk.Read(csv));
    EXPECT_EQ(TimeOf(table), TimeOf(csv));
    EXPECT_EQ(std::vector<std::string>{}, Cycle());
    EXPECT_FALSE(Opened(table));
  }
  // The idle cycle asks one status query of the table and one of the CSV.
  EXPECT_EQ(1, std::count(fs.log.begin(), fs.log.end(), "stat " + table));
  EXPECT_EQ(1, std::count(fs.log.begin(), fs.log.end(), "stat " + csv));
}

// A table written while it is converted has a newer time afterwards: it is
// converted again until it holds still.
TEST_F(FollowChanges, TableWrittenDuringItsConversionIsConvertedAgain) {
  const std::string table = At("in/a.dbf");
  disk.WriteFile(table, OneRecordTable("old"));
  int writesLeft = 2;
  fs.fail = [&](std::string_view op, const std::string&) {
    if (op == "create" && writesLeft > 0) {
      --writesLeft;
      disk.WriteFile(table, OneRecordTable("new" + std::to_string(writesLeft)));
    }
    return Error();
  };
  EXPECT_EQ(4u, Cycle().size());
  EXPECT_EQ(4u, Cycle().size());
  EXPECT_EQ(4u, Cycle().size());
  EXPECT_EQ("A\nnew0\n", disk.Read(At("out/a.csv")));
  EXPECT_EQ(std::vector<std::string>{}, Cycle());
}

// Failing to set the time fails the conversion like a failing write: no
// CSV is published, and the next cycle tries again.
TEST_F(FollowChanges, FailureToSetTheTimeFailsTheConversion) {
  disk.WriteFile(At("in/a.dbf"), OneRecordTable());
  const Error injected("write " + At("out/a.csv") + ": Input/output error");
  fs.fail = [&](std::string_view op, const std::string&) {
    return op == "settime" ? injected : Error();
  };
  EXPECT_EQ((std::vector<std::string>{"Convert: " + At("in/a.dbf"),
                                      "ERROR: " + injected.Text()}),
            Cycle());
  EXPECT_EQ(std::vector<std::string>{}, disk.Names(At("out")));
  fs.fail = nullptr;
  EXPECT_EQ(Converted("in/a.dbf", "a.csv"), Cycle());
}

// Tables of one CSV name: the first in walk order owns it, and the others
// are passed over silently, changed or not, so they never take turns.
TEST_F(FollowChanges, TablesOfOneCSVNameDoNotTakeTurns) {
  disk.WriteFile(At("in/x/T.dbf"), OneRecordTable("x"));
  disk.WriteFile(At("in/y/T.dbf"), OneRecordTable("y"));
  EXPECT_EQ(Converted("in/x/T.dbf", "T.csv"), Cycle());
  EXPECT_EQ(std::vector<std::string>{}, Cycle());
  disk.Touch(At("in/y/T.dbf"));
  EXPECT_EQ(std::vector<std::string>{}, Cycle());
  EXPECT_FALSE(Opened(At("in/y/T.dbf")));
  disk.Touch(At("in/x/T.dbf"));
  EXPECT_EQ(Converted("in/x/T.dbf", "T.csv"), Cycle());
  EXPECT_EQ("A\nx\n", disk.Read(At("out/T.csv")));
}

// With memo text, editing a memo alone changes only the memo file: the
// later of its time and the table's counts and goes to the CSV. Without
// memo text the memo file is not asked about.
TEST_F(FollowChanges, MemoFileChangedAloneIsConvertedOnce) {
  cfg.Memo = true;
  const std::string table = At("in/m.dbf");
  // Differs from the table's name in letter case, the base name's too.
  const std::string memo = At("in/M.DBT");
  const std::string csv = At("out/m.csv");
  auto writeMemo = [&](const char* text) {
    test::MemoBuilder builder(MemoFormat::dBase3);
    builder.Add(text);
    disk.WriteFile(memo, builder.Bytes());
  };
  writeMemo("one");
  disk.WriteFile(table, test::DBFBuilder()
                            .Version(0x83)
                            .Field("NOTE", 'M', 10)
                            .Record({test::MemoReference(1)})
                            .Bytes());
  EXPECT_EQ(Converted("in/m.dbf", "m.csv"), Cycle());
  EXPECT_EQ(TimeOf(table), TimeOf(csv));
  EXPECT_EQ(std::vector<std::string>{}, Cycle());
  // A status query of the table, one listing of its directory for the
  // memo files, a status query of the one that is there, and of the CSV.
  EXPECT_FALSE(Opened(table));
  EXPECT_EQ((std::vector<std::string>{"lstat " + At("in"), "list " + At("in"),
                                      "stat " + table, "list " + At("in"),
                                      "stat " + memo, "stat " + csv}),
            fs.log);

  writeMemo("two");
  ASSERT_GT(TimeOf(memo), TimeOf(table));
  EXPECT_EQ(Converted("in/m.dbf", "m.csv"), Cycle());
  EXPECT_EQ("NOTE\ntwo\n", disk.Read(csv));
  EXPECT_EQ(TimeOf(memo), TimeOf(csv));
  EXPECT_EQ(std::vector<std::string>{}, Cycle());

  // A table touched after its memo file counts again.
  disk.Touch(table);
  EXPECT_EQ(Converted("in/m.dbf", "m.csv"), Cycle());
  EXPECT_EQ(TimeOf(table), TimeOf(csv));

  cfg.Memo = false;
  writeMemo("three");
  EXPECT_EQ(std::vector<std::string>{}, Cycle());
  EXPECT_EQ(0, std::count(fs.log.begin(), fs.log.end(), "stat " + memo));
}

// By default a table is never converted again while its CSV exists, even
// when it changed, and the loop asks nothing of the table.
TEST_F(WatchLoop, DefaultIgnoresChangedTables) {
  const std::string table = At("in/a.dbf");
  disk.WriteFile(table, OneRecordTable("one"));
  RunCycle(fs, console, cfg);
  EXPECT_EQ(Converted("in/a.dbf", "a.csv"), console.lines);
  disk.WriteFile(table, OneRecordTable("two"));
  console.lines.clear();
  fs.log.clear();
  RunCycle(fs, console, cfg);
  EXPECT_EQ(std::vector<std::string>{}, console.lines);
  EXPECT_EQ(0, std::count(fs.log.begin(), fs.log.end(), "stat " + table));
  EXPECT_EQ("A\none\n", disk.Read(At("out/a.csv")));
}

// On the disk: the CSV gets the table's modification time through the
// final step, so the next cycle finds them equal; a newer table time makes
// the table due once.
TEST(FollowChangesOnDisk, CSVCarriesTheTablesTime) {
  test::ScopedTempDir dir;
  Config cfg{dir.Path("in"), dir.Path("out"), 1, false};
  cfg.Update = UpdateMode::changed;
  const std::string table = dir.Path("in/a.dbf");
  const std::string csv = OutputName(table, cfg.OutputDir);
  test::WriteFileBytes(table, OneRecordTable());
  FileSystem& real = RealFileSystem();
  for (bool old : {false, true}) {
    SCOPED_TRACE(old ? "replacing a CSV" : "first CSV");
    CapturingConsole console;
    RunCycle(real, console, cfg);
    EXPECT_EQ(4u, console.lines.size());
    EXPECT_EQ(real.Stat(table)->modTime, real.Stat(csv)->modTime);
    console.lines.clear();
    RunCycle(real, console, cfg);
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
    namespace stdfs = std::filesystem;
    stdfs::path path = stdfs::u8path(table);
    stdfs::last_write_time(
        path, stdfs::last_write_time(path) + std::chrono::seconds(10));
  }
}

// Other programs at work on a Windows machine: a table opened by a
// program that shares no reading (sharing violation, 32), a table with a
// region locked for longer than the service waits (lock violation, 33),
// and a watch directory the service may not list (access denied, 5). Each
// is reported with Windows' own error, the cycle goes on, and the next
// cycle converts what was released.
TEST_F(WatchLoop, TablesAndWatchDirectoryHeldByOtherPrograms) {
  using test::WinFileError;
  disk.WriteFile(At("in/a.dbf"), OneRecordTable("1"));
  disk.WriteFile(At("in/b.dbf"), OneRecordTable("2"));
  disk.WriteFile(At("in/c.dbf"), OneRecordTable("3"));
  bool held = true;
  bool listable = true;
  fs.fail = [&](std::string_view op, const std::string& path) {
    if (held && op == "open" && path == At("in/a.dbf")) {
      return WinFileError(op, path, kWinErrorSharingViolation);
    }
    if (held && op == "read" && path == At("in/b.dbf")) {
      return WinFileError(op, path, kWinErrorLockViolation);
    }
    if (!listable && op == "list") {
      return WinFileError("open", path, kWinErrorAccessDenied);
    }
    return Error();
  };
  RunCycle(fs, console, cfg);
  std::vector<std::string> expected = {
      "Convert: " + At("in/a.dbf"),
      "ERROR: " +
          WinFileError("open", At("in/a.dbf"), kWinErrorSharingViolation)
              .Text(),
      "Convert: " + At("in/b.dbf"),
      "ERROR: invalid DBF header: " +
          WinFileError("read", At("in/b.dbf"), kWinErrorLockViolation).Text(),
  };
  for (const std::string& line : Converted("in/c.dbf", "c.csv")) {
    expected.push_back(line);
  }
  EXPECT_EQ(expected, console.lines);
  // The locked header was waited for half a second, and then given up.
  EXPECT_EQ(500u, fs.pausedMs);
  EXPECT_EQ(std::vector<std::string>{"c.csv"}, disk.Names(At("out")));
  EXPECT_EQ(0u, disk.openFiles);

  // Nothing of the tree shows while the watch directory cannot be listed.
  listable = false;
  console.lines.clear();
  RunCycle(fs, console, cfg);
  EXPECT_EQ(
      std::vector<std::string>{
          "ERROR: watch directory: " +
          WinFileError("open", cfg.WatchDir, kWinErrorAccessDenied).Text()},
      console.lines);

  held = false;
  listable = true;
  console.lines.clear();
  RunCycle(fs, console, cfg);
  expected = Converted("in/a.dbf", "a.csv");
  for (const std::string& line : Converted("in/b.dbf", "b.csv")) {
    expected.push_back(line);
  }
  EXPECT_EQ(expected, console.lines);
}

// A watch directory that is missing (a drive letter an elevated program
// does not see, a share that is down, a typo) is reported in every cycle,
// and walked as usual once it is there. Only the watch directory itself
// is reported: subdirectories that cannot be listed stay silent.
TEST_F(WatchLoop, WatchDirectoryThatCannotBeReached) {
  const std::string missing =
      "ERROR: watch directory: " + disk.LStat(cfg.WatchDir).error().Text();
  ASSERT_NE("ERROR: watch directory: ", missing);
  for (int cycle = 0; cycle < 2; ++cycle) {
    RunCycle(fs, console, cfg);
    EXPECT_EQ(std::vector<std::string>{missing}, console.lines);
    console.lines.clear();
  }
  disk.WriteFile(At("in/a.dbf"), OneRecordTable("1"));
  disk.WriteFile(At("in/sub/b.dbf"), OneRecordTable("2"));
  fs.fail = [&](std::string_view op, const std::string& path) {
    return op == "list" && path == At("in/sub")
               ? test::WinFileError("open", path, kWinErrorAccessDenied)
               : Error();
  };
  RunCycle(fs, console, cfg);
  EXPECT_EQ(Converted("in/a.dbf", "a.csv"), console.lines);
}

}  // namespace
}  // namespace quessel
