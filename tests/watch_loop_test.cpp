#include "watch_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "damaged_csvs.h"
#include "directories.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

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

// The last `count` lines printed, or all of them when there are fewer.
std::vector<std::string> LastLines(const CapturingConsole& console,
                                   size_t count) {
  const size_t first =
      console.lines.size() > count ? console.lines.size() - count : 0;
  return std::vector<std::string>(
      console.lines.begin() + static_cast<std::ptrdiff_t>(first),
      console.lines.end());
}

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

  // Workers show only when more than one converts at once.
  for (int64_t workers : {1, 4}) {
    console.lines.clear();
    cfg = Config{".", At("out"), 5, false};
    cfg.Workers = workers;
    ASSERT_FALSE(StartService(fs, console, cfg));
    EXPECT_EQ(workers > 1 ? "Workers: 4" : "Interval: 5 seconds",
              console.lines[console.lines.size() - 2]);
  }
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
    EXPECT_EQ(expected, LastLines(console, expected.size()));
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

// The record keys show after the line ending, in the order deleted, trim,
// omitted fields (one line per pattern, in the file's order).
TEST_F(WatchLoop, StartPrintsTheRecordKeysThatDifferFromTheDefault) {
  struct Case {
    DeletedRecords deleted;
    TextTrim trim;
    std::vector<std::string> omit;
    std::vector<std::string> lines;  // after "Line ending: crlf"
  };
  const Case cases[] = {
      {DeletedRecords::skip, TextTrim::both, {}, {}},
      {DeletedRecords::include,
       TextTrim::right,
       {},
       {"Deleted: include", "Trim: right"}},
      {DeletedRecords::flag,
       TextTrim::none,
       {"PHONE*", "name", "*_?"},
       {"Deleted: flag", "Trim: none", "Omit: PHONE*", "Omit: name",
        "Omit: *_?"}},
      {DeletedRecords::skip, TextTrim::both, {"NOTE"}, {"Omit: NOTE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines.size());
    cfg = Config{".", At("out"), 5, false};
    cfg.CRLF = true;
    cfg.Deleted = c.deleted;
    cfg.Trim = c.trim;
    cfg.OmitFields = c.omit;
    console.lines.clear();
    ASSERT_FALSE(StartService(fs, console, cfg));
    std::vector<std::string> expected = {"Interval: 5 seconds",
                                         "Line ending: crlf"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    expected.push_back("");
    EXPECT_EQ(expected, LastLines(console, expected.size()));
  }
}

// The record keys reach every conversion; a table left without fields is
// an error in every cycle and gets no CSV, while the others convert.
TEST_F(WatchLoop, CycleShapesTheRecordsAsTheConfigSays) {
  disk.WriteFile(At("in/a.dbf"), test::DBFBuilder()
                                     .Field("CODE", 'C', 6)
                                     .Field("PHONE", 'C', 8)
                                     .Record({"   12", "555"})
                                     .Record({"  7", "556"}, /*deleted=*/true)
                                     .Bytes());
  disk.WriteFile(
      At("in/b.dbf"),
      test::DBFBuilder().Field("PHONE", 'C', 8).Record({"557"}).Bytes());
  cfg.Deleted = DeletedRecords::flag;
  cfg.Trim = TextTrim::right;
  cfg.OmitFields = {"phone"};
  const std::string aCSV = OutputName(At("in/a.dbf"), cfg.OutputDir);
  const std::vector<std::string> expected = {
      "Convert: " + At("in/a.dbf"),
      "Records: 2, skipped: 0",
      "OK: " + aCSV,
      "",
      "Convert: " + At("in/b.dbf"),
      "ERROR: omit_fields leaves no field of this table",
  };
  RunCycle(fs, console, cfg);
  EXPECT_EQ(expected, console.lines);
  EXPECT_EQ("CODE,_deleted\n\"   12\",false\n\"  7\",true\n", disk.Read(aCSV));
  EXPECT_FALSE(disk.Stat(OutputName(At("in/b.dbf"), cfg.OutputDir)).ok());
  console.lines.clear();
  RunCycle(fs, console, cfg);
  EXPECT_EQ(std::vector<std::string>(expected.begin() + 4, expected.end()),
            console.lines);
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

// Tables whose CSV paths are one: the first in walk order keeps the CSV,
// each later one is said once (Skipped, or Shared when overwriting
// converts them all) at the first cycle that finds that set of tables, and
// again only when the set changes.
TEST_F(WatchLoop, TablesSharingACSVAreSaidOncePerSetOfTables) {
  auto skipped = [](const std::string& table, const std::string& csv,
                    const std::string& with) {
    return "Skipped: " + At(table) + ": its CSV " + At("out/" + csv) +
           " is that of " + At(with);
  };
  using Lines = std::vector<std::string>;
  auto join = [](std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts)
      all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Step {
    std::function<void(MemoryFileSystem&)> change;
    Lines lines;
  };
  struct Case {
    const char* name;
    bool overwrite;
    bool foldsCase;
    std::vector<std::string> tables;
    std::vector<Step> steps;
    std::string csv;  // what out/S.csv holds at the end
  };
  const std::function<void(MemoryFileSystem&)> none = [](MemoryFileSystem&) {};
  const Case cases[] = {
      {"two tables",
       false,
       false,
       {"in/a/S.dbf", "in/b/S.dbf"},
       {{none, join({{skipped("in/b/S.dbf", "S.csv", "in/a/S.dbf")},
                     Converted("in/a/S.dbf", "S.csv")})},
        {none, {}}},
       "A\na\n"},
      {"three tables",
       false,
       false,
       {"in/a/S.dbf", "in/b/S.dbf", "in/c/S.dbf"},
       {{none, join({{skipped("in/b/S.dbf", "S.csv", "in/a/S.dbf"),
                      skipped("in/c/S.dbf", "S.csv", "in/a/S.dbf")},
                     Converted("in/a/S.dbf", "S.csv")})},
        {none, {}}},
       "A\na\n"},
      {"letter-case twins on a case-folding output",
       false,
       true,
       {"in/a/S.dbf", "in/b/s.dbf"},
       {{none, join({{skipped("in/b/s.dbf", "s.csv", "in/a/S.dbf")},
                     Converted("in/a/S.dbf", "S.csv")})},
        {none, {}}},
       "A\na\n"},
      // Every table is converted in every cycle; the last one's rows stay.
      {"overwrite",
       true,
       false,
       {"in/a/S.dbf", "in/b/S.dbf"},
       {{none, join({{"Shared: " + At("in/b/S.dbf") + ": its CSV " +
                      At("out/S.csv") + " is also that of " + At("in/a/S.dbf")},
                     Converted("in/a/S.dbf", "S.csv"),
                     Converted("in/b/S.dbf", "S.csv")})},
        {none, join({Converted("in/a/S.dbf", "S.csv"),
                     Converted("in/b/S.dbf", "S.csv")})}},
       "A\nb\n"},
      // The first table fails: the CSV is still not the later table's.
      {"the first table broken",
       false,
       false,
       {"in/a/S.dbf", "in/b/S.dbf"},
       {{[](MemoryFileSystem& d) { d.WriteFile(At("in/a/S.dbf"), ""); },
         {skipped("in/b/S.dbf", "S.csv", "in/a/S.dbf"),
          "Convert: " + At("in/a/S.dbf"), "ERROR: invalid DBF header: EOF"}}},
       ""},
      // A table added, then one removed: each new set is said again.
      {"tables added and removed",
       false,
       false,
       {"in/a/S.dbf", "in/b/S.dbf"},
       {{none, join({{skipped("in/b/S.dbf", "S.csv", "in/a/S.dbf")},
                     Converted("in/a/S.dbf", "S.csv")})},
        {[](MemoryFileSystem& d) {
           d.WriteFile(At("in/c/S.dbf"), OneRecordTable("c"));
         },
         {skipped("in/b/S.dbf", "S.csv", "in/a/S.dbf"),
          skipped("in/c/S.dbf", "S.csv", "in/a/S.dbf")}},
        {none, {}},
        {[](MemoryFileSystem& d) { d.RemoveAll(At("in/b")); },
         {skipped("in/c/S.dbf", "S.csv", "in/a/S.dbf")}},
        {[](MemoryFileSystem& d) { d.RemoveAll(At("in/c")); }, {}},
        // Alone at last, then joined again by the same table.
        {[](MemoryFileSystem& d) {
           d.WriteFile(At("in/c/S.dbf"), OneRecordTable("c"));
         },
         {skipped("in/c/S.dbf", "S.csv", "in/a/S.dbf")}}},
       "A\na\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileSystem volume;
    volume.foldsCase = c.foldsCase;
    for (const std::string& table : c.tables) {
      // Each table's one value is its folder's name, to tell which one a
      // CSV is.
      volume.WriteFile(At(table), OneRecordTable(table.substr(3, 1)));
    }
    volume.MakeDirs(At("out"));
    Config config = cfg;
    config.Overwrite = c.overwrite;
    PublishedCSVs published;
    CycleCarry carry;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i + 1));
      c.steps[i].change(volume);
      CapturingConsole lines;
      RunCycle(volume, lines, config, published, nullptr, &carry);
      EXPECT_EQ(c.steps[i].lines, lines.lines);
    }
    if (c.csv.empty()) {
      EXPECT_EQ(std::vector<std::string>{}, volume.Names(At("out")));
    } else {
      EXPECT_EQ(c.csv, volume.Read(At("out/S.csv")));
    }
  }
}

TEST_F(WatchLoop, CSVLookedUpOnlyWithoutOverwrite) {
  disk.WriteFile(At("in/a.dbf"), OneRecordTable());
  disk.WriteFile(At("out/a.csv"), "old and longer than the new content");
  const std::string csv = OutputName(At("in/a.dbf"), cfg.OutputDir);

  // The output directory's listing shows the CSV: no status query of it.
  CapturingConsole quiet;
  RunCycle(fs, quiet, cfg);
  EXPECT_EQ(std::vector<std::string>{}, quiet.lines);
  EXPECT_EQ((std::vector<std::string>{"lstat " + At("in"), "list " + At("in"),
                                      "list " + At("out")}),
            fs.log);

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
  // A folder that cannot be listed is said, before the conversions; one
  // removed since its parent was listed is not.
  CycleCarry carry;
  PublishedCSVs published;
  RunCycle(fs, console, cfg, published, nullptr, &carry);
  std::vector<std::string> expected = {"ERROR: list " + At("in/B") + ": open " +
                                       At("in/B") + ": Permission denied"};
  for (const std::string& line : Converted("in/A/a.dbf", "a.csv")) {
    expected.push_back(line);
  }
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
  // Said once while it stays so; again once it was listed in between.
  const std::vector<std::string> said = {expected[0]};
  const std::vector<std::vector<std::string>> cycles = {
      {}, Converted("in/B/b.dbf", "b.csv"), said};
  for (size_t cycle = 0; cycle < cycles.size(); ++cycle) {
    SCOPED_TRACE(cycle);
    console.lines.clear();
    locked = cycle != 1;
    RunCycle(fs, console, cfg, published, nullptr, &carry);
    EXPECT_EQ(cycles[cycle], console.lines);
  }
  EXPECT_EQ("A\nB/b.dbf\n", disk.Read(At("out/b.csv")));
  // Without what the cycles carry, in each.
  console.lines.clear();
  RunCycle(fs, console, cfg);
  EXPECT_EQ(said, console.lines);
  locked = false;
  console.lines.clear();
  disk.RemoveAll(At("out/b.csv"));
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
  // A cycle lists the output directory once, to see which CSVs exist; a
  // cycle that converts cleans up from that same listing.
  FaultFileSystem idle(disk);
  RunCycle(idle, console, cfg);
  EXPECT_EQ(1, listings(idle));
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
    RunCycle(fs, console, cfg, published, nullptr, &carry);
    return console.lines;
  }
  bool Opened(const std::string& table) const {
    return std::count(fs.log.begin(), fs.log.end(), "open " + table) > 0;
  }
  int64_t TimeOf(const std::string& path) { return disk.Stat(path)->modTime; }
  PublishedCSVs published;
  CycleCarry carry;
};

TEST(ClockTick, ShowsInTheTimeItself) {
  constexpr int64_t kSecond = 1000000000;
  const int64_t base = int64_t{1700000000} * kSecond;
  struct Case {
    int64_t time;
    int64_t tick;
  };
  const Case cases[] = {
      {base, 2 * kSecond},         {base + kSecond, kSecond},
      {base - kSecond, kSecond},   {base + 20000000, 10000000},
      {base + 10000000, 10000000}, {base + 100, 0},
      {base + 1234567, 0},         {base + 5000000, 0},
      {-2 * kSecond, 2 * kSecond}, {-kSecond, kSecond},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tick, ClockTick(c.time)) << c.time;
  }
}

// Volumes that keep coarser times than the clock: NTFS 100 ns, exFAT
// 10 ms, ext2 and many shares 1 s, FAT 2 s. The clock moves on 1.2 ms
// with every change, one second between cycles.
class CoarseClocks : public FollowChanges {
 protected:
  static constexpr int64_t kSecond = 1000000000;
  void SetUp() override {
    FollowChanges::SetUp();
    disk.clock = int64_t{1700000000} * kSecond + 123456789;
    disk.clockStep = 1234567;
  }
  // Runs cycles a second apart until one converts nothing; the count of
  // conversions, or -1 when they do not stop within `most` cycles.
  int ConversionsUntilIdle(int most = 6) {
    int conversions = 0;
    for (int cycle = 0; cycle < most; ++cycle) {
      std::vector<std::string> lines = Cycle();
      disk.clock += kSecond;
      if (lines.empty()) return conversions;
      EXPECT_EQ(4u, lines.size()) << lines[1];
      ++conversions;
    }
    return -1;
  }
  const int64_t precisions[4] = {100, 10000000, kSecond, 2 * kSecond};
  const std::string table = At("in/a.dbf");
  const std::string csv = At("out/a.csv");
};

// A share whose clock runs ahead stamps tables in the service's future:
// more than a tick ahead is no write of this moment, and is claimed at
// once; a loop of conversions until the clocks meet would be the fault.
TEST_F(CoarseClocks, TableTimesAheadOfTheClock) {
  disk.precision[disk.Key(At("in"))] = kSecond;
  disk.WriteFile(table, OneRecordTable("one"));
  for (int64_t ahead : {int64_t{3600} * kSecond, 5 * kSecond, -kSecond}) {
    SCOPED_TRACE(ahead);
    disk.SetTime(disk.Key(table), disk.clock + ahead);
    EXPECT_EQ(1, ConversionsUntilIdle());
    EXPECT_EQ(TimeOf(table), TimeOf(csv));
  }
}

// A CSV on a volume with coarser times than the table's is converted once
// per change, not in every cycle; after a restart, at most once more.
TEST_F(CoarseClocks, OutputKeepingCoarserTimes) {
  for (int64_t precision : precisions) {
    SCOPED_TRACE(precision);
    disk.RemoveAll(At("out"));
    published.clear();
    disk.MakeDirs(At("out"));
    disk.precision[disk.Key(At("out"))] = precision;
    disk.WriteFile(table, OneRecordTable("one"));
    disk.clock += kSecond;
    EXPECT_EQ(1, ConversionsUntilIdle());
    EXPECT_EQ(0, TimeOf(csv) % precision);
    EXPECT_EQ(0, ConversionsUntilIdle());
    disk.WriteFile(table, OneRecordTable("two"));
    disk.clock += kSecond;
    EXPECT_EQ(1, ConversionsUntilIdle());
    EXPECT_EQ("A\ntwo\n", disk.Read(csv));
    // A start knows nothing of earlier cycles: the table's time, finer
    // than the CSV's, is not the CSV's, and one more conversion follows.
    published.clear();
    EXPECT_EQ(1, ConversionsUntilIdle());
    EXPECT_EQ(0, ConversionsUntilIdle());
  }
}

// A table on a volume with coarse times, written during its conversion
// without its time moving, is converted again once it has held still; one
// that nobody writes is converted at most a few times, and on a volume
// with fine times exactly once.
TEST_F(CoarseClocks, WatchFolderKeepingCoarserTimes) {
  for (int64_t precision : precisions) {
    for (bool written : {false, true}) {
      SCOPED_TRACE(std::to_string(precision) +
                   (written ? " written during the conversion" : ""));
      disk.RemoveAll(At("out"));
      published.clear();
      disk.precision[disk.Key(At("in"))] = precision;
      disk.WriteFile(table, OneRecordTable("old"));
      bool pending = written;
      fs.fail = [&](std::string_view op, const std::string&) {
        // The table has been read whole when the CSV is synced.
        if (op == "sync" && pending) {
          pending = false;
          const int64_t before = TimeOf(table);
          disk.files[disk.Key(table)] = OneRecordTable("new");
          disk.Touch(table);
          if (precision > 100) {
            EXPECT_EQ(before, TimeOf(table)) << "the time did not move";
          }
        }
        return Error();
      };
      const int conversions = ConversionsUntilIdle();
      fs.fail = nullptr;
      EXPECT_EQ(written ? "A\nnew\n" : "A\nold\n", disk.Read(csv));
      if (precision == 100) {
        EXPECT_EQ(written ? 2 : 1, conversions);
      } else {
        EXPECT_GE(conversions, 2);
        EXPECT_LE(conversions, 3);
      }
      EXPECT_EQ(TimeOf(table), TimeOf(csv));
      EXPECT_EQ(0, ConversionsUntilIdle());
    }
  }
}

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
// A CSV that another program keeps open where the volume's rename cannot
// replace an open file is written in place; its directory entry's time
// then lags (Windows updates that copy when the last handle closes), so the
// listing shows the old time for as long as the hold lasts. Only the hold
// explains that difference: the table is converted again only when it, or
// the CSV itself, changes.
TEST_F(FollowChanges, CSVWrittenInPlaceWhileHeldIsConvertedOnlyOnChange) {
  const std::string table = At("in/a.dbf");
  const std::string csv = At("out/a.csv");
  disk.WriteFile(csv, "old");
  const int64_t stale = TimeOf(csv);
  disk.listedTimes[disk.Key(csv)] = stale;
  disk.WriteFile(table, OneRecordTable("one"));
  fs.fail = [&](std::string_view op, const std::string& path) {
    if (op == "rename") {
      return Error("rename " + path + ": Access is denied.",
                   ErrorKind::heldTarget, kWinErrorAccessDenied);
    }
    return Error();
  };
  EXPECT_EQ(Converted("in/a.dbf", "a.csv"), Cycle());
  EXPECT_EQ(1u, fs.Count("overwrite"));
  EXPECT_EQ("A\none\n", disk.Read(csv));
  EXPECT_EQ(TimeOf(table), TimeOf(csv));
  for (int cycle = 0; cycle < 2; ++cycle) {
    EXPECT_EQ(std::vector<std::string>{}, Cycle());
    EXPECT_FALSE(Opened(table));
  }
  // The table changes: converted once, and again in place.
  disk.WriteFile(table, OneRecordTable("two"));
  EXPECT_EQ(Converted("in/a.dbf", "a.csv"), Cycle());
  EXPECT_EQ("A\ntwo\n", disk.Read(csv));
  EXPECT_EQ(std::vector<std::string>{}, Cycle());
  // Another program writes the CSV: its own time no longer is the one
  // read back, whatever the listing shows.
  disk.WriteFile(csv, "edited");
  disk.listedTimes[disk.Key(csv)] = stale;
  EXPECT_EQ(Converted("in/a.dbf", "a.csv"), Cycle());
  EXPECT_EQ("A\ntwo\n", disk.Read(csv));
  EXPECT_EQ(std::vector<std::string>{}, Cycle());
}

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

// Tables whose CSV names differ in letter case alone: on Windows they are
// one file, owned by the first table; elsewhere two.
TEST_F(FollowChanges, OwnershipComparesPathsAsTheFileSystemDoes) {
  disk.WriteFile(At("in/a/T.DBF"), OneRecordTable("a"));
  disk.WriteFile(At("in/b/t.dbf"), OneRecordTable("b"));
  std::vector<std::string> first;
  if (NativePathStyle() == PathStyle::windows) {
    first.push_back("Skipped: " + At("in/b/t.dbf") + ": its CSV " +
                    At("out/t.csv") + " is that of " + At("in/a/T.DBF"));
  }
  for (const std::string& line : Converted("in/a/T.DBF", "T.csv"))
    first.push_back(line);
  if (NativePathStyle() == PathStyle::posix) {
    for (const std::string& line : Converted("in/b/t.dbf", "t.csv"))
      first.push_back(line);
  }
  EXPECT_EQ(first, Cycle());
  EXPECT_EQ(std::vector<std::string>{}, Cycle());
  EXPECT_EQ(std::vector<std::string>{}, Cycle());
}

// Tables of one CSV name: the first in walk order owns it, and the others
// are passed over silently, changed or not, so they never take turns.
// An output volume that finds names whatever their letter case (a FAT
// volume, a Windows server's share) makes "T.csv" and "t.csv" one file on
// every system: the first table of it in walk order owns it, the other is
// not converted, and once current nothing is converted again, where a
// case-sensitive output keeps two CSVs.
TEST_F(FollowChanges, OwnershipFollowsTheLetterCaseOfTheOutputVolume) {
  for (bool folds : {true, false}) {
    SCOPED_TRACE(folds ? "case-folding output" : "case-sensitive output");
    MemoryFileSystem volume;
    volume.foldsCase = folds;
    FaultFileSystem on(volume);
    volume.WriteFile(At("in/a/T.DBF"), OneRecordTable("a"));
    volume.WriteFile(At("in/b/t.dbf"), OneRecordTable("b"));
    volume.MakeDirs(At("out"));
    PublishedCSVs kept;
    CycleCarry runCarry;
    const bool twoCSVs = !folds && NativePathStyle() == PathStyle::posix;
    std::vector<std::string> first;
    if (!twoCSVs) {
      first.push_back("Skipped: " + At("in/b/t.dbf") + ": its CSV " +
                      At("out/t.csv") + " is that of " + At("in/a/T.DBF"));
    }
    for (const std::string& line : Converted("in/a/T.DBF", "T.csv"))
      first.push_back(line);
    if (twoCSVs) {
      for (const std::string& line : Converted("in/b/t.dbf", "t.csv"))
        first.push_back(line);
    }
    for (int cycle = 0; cycle < 3; ++cycle) {
      console.lines.clear();
      RunCycle(on, console, cfg, kept, nullptr, &runCarry);
      EXPECT_EQ(cycle == 0 ? first : std::vector<std::string>{}, console.lines);
    }
    EXPECT_EQ("A\na\n", volume.Read(At("out/T.csv")));
    // What the directory does was learned once, from a probe file that is
    // gone again, and not asked again in later cycles.
    EXPECT_EQ(twoCSVs ? 3u : 2u, volume.temporaries);
    // No probe file is left; one CSV per table converted.
    std::vector<std::string> csvs = {"T.csv"};
    if (twoCSVs) csvs.push_back("t.csv");
    EXPECT_EQ(csvs, volume.Names(At("out")));
  }
}

TEST_F(FollowChanges, TablesOfOneCSVNameDoNotTakeTurns) {
  disk.WriteFile(At("in/x/T.dbf"), OneRecordTable("x"));
  disk.WriteFile(At("in/y/T.dbf"), OneRecordTable("y"));
  std::vector<std::string> first = {"Skipped: " + At("in/y/T.dbf") +
                                    ": its CSV " + At("out/T.csv") +
                                    " is that of " + At("in/x/T.dbf")};
  for (const std::string& line : Converted("in/x/T.dbf", "T.csv"))
    first.push_back(line);
  EXPECT_EQ(first, Cycle());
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
  // memo files, a status query of the one that is there, the listing of
  // the output directory and, for its time, a status query of the CSV.
  EXPECT_FALSE(Opened(table));
  EXPECT_EQ((std::vector<std::string>{"lstat " + At("in"), "list " + At("in"),
                                      "stat " + table, "list " + At("in"),
                                      "stat " + memo, "list " + At("out"),
                                      "stat " + csv}),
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

// A CSV whose rewrite in place was cut short is converted in every cycle,
// whatever the update mode, until a whole one is in place.
TEST_F(WatchLoop, ADamagedCSVIsConvertedWhateverTheUpdateMode) {
  const std::string csv = At("out/a.csv");
  for (UpdateMode mode : {UpdateMode::missing, UpdateMode::changed}) {
    SCOPED_TRACE(mode == UpdateMode::missing ? "missing" : "changed");
    cfg.Update = mode;
    disk.RemoveAll(At("out"));
    disk.WriteFile(At("in/a.dbf"), OneRecordTable("one"));
    DamagedCSVs damaged(disk, At("state/damaged.txt"));
    PublishedCSVs published;
    auto cycle = [&] {
      console.lines.clear();
      RunCycle(fs, console, cfg, published, nullptr, nullptr, nullptr,
               &damaged);
    };
    cycle();
    EXPECT_EQ(Converted("in/a.dbf", "a.csv"), console.lines);
    // Cut short, its time as it was: by itself taken for done.
    const int64_t time = disk.Stat(csv)->modTime;
    disk.WriteFile(csv, "A\non");
    disk.SetTime(disk.Key(csv), time);
    cycle();
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
    ASSERT_FALSE(damaged.Mark(fs.IdentityOf(csv)));
    cycle();
    EXPECT_EQ(Converted("in/a.dbf", "a.csv"), console.lines);
    EXPECT_EQ("A\none\n", disk.Read(csv));
    EXPECT_FALSE(damaged.Contains(fs.IdentityOf(csv)));
    cycle();
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
  }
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

#ifndef _WIN32
// A FIFO under a CSV's name is no CSV: its table is converted, and the new
// CSV takes the FIFO's place, in either update mode.
TEST(WatchLoopOnDisk, AFIFOUnderTheCSVsNameIsReplaced) {
  for (UpdateMode mode : {UpdateMode::missing, UpdateMode::changed}) {
    SCOPED_TRACE(mode == UpdateMode::missing ? "missing" : "changed");
    test::ScopedTempDir dir;
    test::WriteFileBytes(dir.Path("in/a.dbf"), OneRecordTable("x"));
    test::MakeDirs(dir.Path("out"));
    ASSERT_EQ(0, ::mkfifo(dir.Path("out/a.csv").c_str(), 0644));
    Config cfg{dir.Path("in"), dir.Path("out"), 1, false};
    cfg.Update = mode;
    PublishedCSVs published;
    CapturingConsole console;
    RunCycle(RealFileSystem(), console, cfg, published);
    EXPECT_EQ(4u, console.lines.size())
        << ::testing::PrintToString(console.lines);
    // Checked first: reading a FIFO would wait for a writer.
    ASSERT_TRUE(std::filesystem::is_regular_file(dir.Path("out/a.csv")));
    EXPECT_EQ("A\nx\n", test::ReadFileBytes(dir.Path("out/a.csv")));
    console.lines.clear();
    RunCycle(RealFileSystem(), console, cfg, published);
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
  }
}

// A small volume of a real file system, loop-mounted for the test's life
// (or mounted by `mounter`, such as a FUSE driver, with `unmounter` to
// take it away); needs root and a system that lets it mount.
class LoopVolume {
 public:
  // `mkfs` makes the file system on the image given after it.
  LoopVolume(const std::string& under, const std::string& mkfs,
             std::string mounter = "mount -o loop",
             std::string unmounter = "umount")
      : image_(under + "/volume.img"),
        mount_(under + "/volume"),
        unmounter_(std::move(unmounter)) {
    std::filesystem::create_directories(mount_);
    if (::getuid() != 0) {
      why_ = "needs root to mount a volume";
      return;
    }
    const std::string make = "truncate -s 16M '" + image_ + "' && " + mkfs +
                             " '" + image_ + "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      why_ = "cannot make the volume: " + mkfs;
      return;
    }
    const std::string mount =
        mounter + " '" + image_ + "' '" + mount_ + "' >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) {
      why_ = "cannot mount " + mkfs + " here with " + mounter;
      return;
    }
    mounted_ = true;
  }
  ~LoopVolume() {
    if (mounted_) {
      const std::string unmount = unmounter_ + " '" + mount_ + "'";
      (void)std::system(unmount.c_str());
    }
  }
  LoopVolume(const LoopVolume&) = delete;
  LoopVolume& operator=(const LoopVolume&) = delete;
  // Empty when mounted, else why not.
  const std::string& why() const { return why_; }
  const std::string& path() const { return mount_; }

 private:
  std::string image_;
  std::string mount_;
  std::string unmounter_;
  std::string why_;
  bool mounted_ = false;
};

// The real thing: an ext2 volume keeping whole seconds and a FAT volume
// keeping even ones, as the output folder and as the watch folder. A table
// is converted once per change, and a write during the conversion that
// leaves the table's time as it was still reaches the CSV.
TEST(FollowChangesOnDisk, VolumesKeepingCoarseTimes) {
  const struct {
    const char* name;
    const char* mkfs;
  } volumes[] = {{"ext2", "mkfs.ext2 -q -F -I 128"}, {"vfat", "mkfs.vfat"}};
  std::string skipped;
  int ran = 0;
  for (const auto& volume : volumes) {
    for (bool watched : {false, true}) {
      SCOPED_TRACE(std::string(volume.name) +
                   (watched ? " as the watch folder" : " as the output"));
      test::ScopedTempDir dir;
      LoopVolume mounted(dir.path(), volume.mkfs);
      if (!mounted.why().empty()) {
        skipped = mounted.why();
        continue;
      }
      ++ran;
      const std::string coarse = mounted.path();
      Config cfg{watched ? coarse + "/in" : dir.Path("in"),
                 watched ? dir.Path("out") : coarse + "/out", 1, false};
      cfg.Update = UpdateMode::changed;
      const std::string table = cfg.WatchDir + "/a.dbf";
      const std::string csv = cfg.OutputDir + "/a.csv";
      test::WriteFileBytes(table, OneRecordTable("old"));
      FaultFileSystem fs(RealFileSystem());
      bool pending = watched;
      fs.fail = [&](std::string_view op, const std::string&) {
        if (op == "sync" && pending) {
          pending = false;
          test::WriteFileBytes(table, OneRecordTable("new"));
        }
        return Error();
      };
      PublishedCSVs published;
      CapturingConsole console;
      auto conversionsUntilIdle = [&] {
        int conversions = 0;
        for (int cycle = 0; cycle < 8; ++cycle) {
          console.lines.clear();
          RunCycle(fs, console, cfg, published);
          if (console.lines.empty()) return conversions;
          EXPECT_EQ(4u, console.lines.size()) << console.lines.back();
          ++conversions;
          std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        return -1;
      };
      int conversions = conversionsUntilIdle();
      EXPECT_GE(conversions, 1);
      EXPECT_LE(conversions, watched ? 4 : 1);
      EXPECT_EQ(watched ? "A\nnew\n" : "A\nold\n", test::ReadFileBytes(csv));
      for (int cycle = 0; cycle < 3; ++cycle) {
        console.lines.clear();
        RunCycle(fs, console, cfg, published);
        EXPECT_EQ(std::vector<std::string>{}, console.lines);
      }
    }
  }
  if (ran == 0) GTEST_SKIP() << skipped;
  if (!skipped.empty()) std::printf("Not tried: %s\n", skipped.c_str());
}

// On a case-insensitive output volume that starts empty, tables whose CSV
// paths differ in letter case alone (in the name, or in a mirrored
// folder) have one CSV: the first table in walk order is the one followed,
// from the first cycle on, and the next cycles convert nothing.
TEST(FollowChangesOnDisk, ACaseInsensitiveOutputVolumeHasOneCSVPerSpelling) {
  const struct {
    const char* name;
    OutputLayout layout;
    const char* first;
    const char* second;
    const char* csv;
  } cases[] = {
      {"flat", OutputLayout::flat, "x/T.dbf", "y/t.dbf", "T.csv"},
      {"tree", OutputLayout::tree, "Comp/T.dbf", "comp/t.dbf", "Comp/T.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempDir dir;
    // FAT through FUSE: names found in any letter case, and files numbered
    // by the name asked for, so two spellings of one file have two numbers.
    LoopVolume volume(dir.path(), "mkfs.vfat", "fusefat -o rw+",
                      "fusermount -u");
    if (!volume.why().empty()) GTEST_SKIP() << volume.why();
    test::WriteFileBytes(dir.Path("in/") + c.first, OneRecordTable("first"));
    test::WriteFileBytes(dir.Path("in/") + c.second, OneRecordTable("second"));
    Config cfg{dir.Path("in"), volume.path() + "/out", 1, false};
    cfg.Update = UpdateMode::changed;
    cfg.Layout = c.layout;
    PublishedCSVs published;
    CycleCarry carry;
    CapturingConsole console;
    RunCycle(RealFileSystem(), console, cfg, published, nullptr, &carry);
    EXPECT_EQ(5u, console.lines.size())
        << ::testing::PrintToString(console.lines);
    EXPECT_EQ("Skipped: " + dir.Path("in/") + c.second,
              console.lines[0].substr(0, console.lines[0].find(": its CSV ")));
    EXPECT_EQ("Convert: " + dir.Path("in/") + c.first, console.lines[1]);
    EXPECT_EQ("A\nfirst\n", test::ReadFileBytes(cfg.OutputDir + "/" + c.csv));
    console.lines.clear();
    RunCycle(RealFileSystem(), console, cfg, published, nullptr, &carry);
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
  }
}
#endif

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
  std::vector<std::string> expected = {
      "ERROR: list " + At("in/sub") + ": " +
      test::WinFileError("open", At("in/sub"), kWinErrorAccessDenied).Text()};
  for (const std::string& line : Converted("in/a.dbf", "a.csv")) {
    expected.push_back(line);
  }
  EXPECT_EQ(expected, console.lines);
}

// The service's whole life as RunService runs it, with the log at /t/q.log
// stamped at one fixed time.
class ServiceLife : public WatchLoop {
 protected:
  static LocalTime Stamp() { return LocalTime{2026, 12, 14, 15, 4, 5}; }
  int Run() { return RunService(fs, console, cfg, stop, sleep, Stamp); }
  // The lines of the log, without their stamps.
  std::vector<std::string> Logged() const {
    std::vector<std::string> lines;
    const std::string& text = disk.Read(At("q.log"));
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      EXPECT_EQ("2026-12-14 15:04:05 ", text.substr(start, 20));
      lines.push_back(text.substr(start + 20, end - start - 20));
    }
    EXPECT_EQ(start, text.size()) << "the log ends in a line feed";
    return lines;
  }
  static std::vector<std::string> Banner(const std::vector<std::string>& tail) {
    std::vector<std::string> lines = {
        "================================", "quessel",
        "DBF -> CSV Automation Tool", "================================", ""};
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
  }
  static std::vector<std::string> WithoutEmpty(std::vector<std::string> lines) {
    lines.erase(std::remove(lines.begin(), lines.end(), ""), lines.end());
    return lines;
  }

  StopToken stop;
  int sleeps = 0;
  // The stop arrives during the first sleep unless a test says otherwise.
  StopWait sleep = [this](int64_t seconds) {
    EXPECT_EQ(cfg.Interval, seconds);
    ++sleeps;
    stop.Request();
  };
};

TEST_F(ServiceLife, TheLogOpensBeforeTheBannerWhichShowsIt) {
  disk.MakeDirs(At("in"));
  cfg.LogFile = At("q.log");
  cfg.LogMaxMB = 2;
  EXPECT_EQ(0, Run());
  const std::vector<std::string> banner = Banner(
      {"Watch: " + At("in"), "Output: " + At("out"), "Interval: 1 seconds",
       "Log: " + At("q.log"), "Log size: 2 MiB", ""});
  EXPECT_EQ(banner, console.lines);
  std::vector<std::string> logged = WithoutEmpty(banner);
  logged.push_back("Stopped.");
  EXPECT_EQ(logged, Logged());
  // After the output directory is made, before anything is printed.
  auto at = [&](const std::string& entry) {
    return std::find(fs.log.begin(), fs.log.end(), entry) - fs.log.begin();
  };
  EXPECT_LT(at("mkdir " + At("out")), at("append " + At("q.log")));

  // Without "log_max_mb" only the file shows.
  cfg.LogMaxMB = 0;
  console.lines.clear();
  ASSERT_FALSE(StartService(fs, console, cfg));
  EXPECT_EQ("Log: " + At("q.log"), console.lines[console.lines.size() - 2]);
}

TEST_F(ServiceLife, ALogThatCannotBeOpenedEndsTheStartWithStatus1) {
  cfg.LogFile = At("q.log");
  disk.MakeDirs(At("q.log"));
  EXPECT_EQ(1, Run());
  EXPECT_EQ(
      std::vector<std::string>{"ERROR: open log file: " +
                               IsDirectoryError("open", At("q.log")).Text()},
      console.lines);
  EXPECT_EQ(0, sleeps);
}

TEST_F(ServiceLife, AStopWhileSleepingEndsWithStoppedInTheLogAlone) {
  disk.WriteFile(At("in/a.dbf"), OneRecordTable());
  for (bool withLog : {false, true}) {
    SCOPED_TRACE(withLog ? "with a log" : "without a log");
    disk.RemoveAll(At("out"));
    console.lines.clear();
    cfg.LogFile = withLog ? At("q.log") : "";
    StopToken stopped;
    int slept = 0;
    EXPECT_EQ(0, RunService(
                     fs, console, cfg, stopped,
                     [&](int64_t) {
                       ++slept;
                       stopped.Request();
                     },
                     Stamp));
    EXPECT_EQ(1, slept);
    std::vector<std::string> printed = Banner(
        {"Watch: " + At("in"), "Output: " + At("out"), "Interval: 1 seconds"});
    if (withLog) printed.push_back("Log: " + At("q.log"));
    printed.push_back("");
    for (const std::string& line : Converted("in/a.dbf", "a.csv")) {
      printed.push_back(line);
    }
    EXPECT_EQ(printed, console.lines);
    if (withLog) {
      std::vector<std::string> logged = WithoutEmpty(printed);
      logged.push_back("Stopped.");
      EXPECT_EQ(logged, Logged());
    } else {
      EXPECT_FALSE(disk.Stat(At("q.log")).ok());
    }
  }
}

// The start lists the output directory for its clean-up, and the first
// cycle asks that listing which CSVs exist; later cycles list it anew.
TEST_F(ServiceLife, TheFirstCycleUsesTheStartsListing) {
  disk.WriteFile(At("in/a.dbf"), OneRecordTable());
  disk.WriteFile(At("in/b.dbf"), OneRecordTable());
  disk.WriteFile(At("out/a.csv"), "kept");
  Result<TemporaryFile> stale = disk.CreateTemporary(At("out"), "x.csv");
  ASSERT_TRUE(stale.ok());
  stale->file->Close();
  int cycles = 0;
  sleep = [&](int64_t) {
    if (++cycles == 2) stop.Request();
  };
  EXPECT_EQ(0, Run());
  auto listings = [&](size_t from, size_t to) {
    return std::count(fs.log.begin() + static_cast<std::ptrdiff_t>(from),
                      fs.log.begin() + static_cast<std::ptrdiff_t>(to),
                      "list " + At("out"));
  };
  auto at = [&](const std::string& entry) {
    return static_cast<size_t>(std::find(fs.log.begin(), fs.log.end(), entry) -
                               fs.log.begin());
  };
  // One listing up to the first CSV put in place: the start's, before its
  // clean-up; none of the CSV a status query.
  const size_t firstRename = at("rename " + At("out/b.csv"));
  ASSERT_LT(firstRename, fs.log.size());
  EXPECT_EQ(1, listings(0, firstRename));
  EXPECT_LT(at("list " + At("out")), at("abandoned " + stale->path));
  EXPECT_EQ(fs.log.size(), at("stat " + At("out/a.csv")));
  EXPECT_FALSE(disk.Stat(stale->path).ok());
  EXPECT_EQ("kept", disk.Read(At("out/a.csv")));
  // The second cycle lists the directory again, and finds b.csv there.
  EXPECT_EQ(2, listings(0, fs.log.size()));
  // b.csv once; the other rename is the settings memory's, in its folder.
  EXPECT_EQ(
      1, std::count(fs.log.begin(), fs.log.end(), "rename " + At("out/b.csv")));
}

TEST_F(ServiceLife, AStopBetweenTablesConvertsNoFurtherTable) {
  disk.WriteFile(At("in/a.dbf"), OneRecordTable());
  disk.WriteFile(At("in/b.dbf"), OneRecordTable());
  // The stop arrives while the first CSV is put in place.
  fs.fail = [&](std::string_view op, const std::string&) {
    if (op == "rename") stop.Request();
    return Error();
  };
  EXPECT_EQ(0, Run());
  EXPECT_EQ(0, sleeps);
  std::vector<std::string> tail(console.lines.end() - 4, console.lines.end());
  EXPECT_EQ(Converted("in/a.dbf", "a.csv"), tail);
  EXPECT_FALSE(disk.Stat(At("out/b.csv")).ok());
}

TEST_F(ServiceLife, AStopDuringAConversionAbandonsItAtTheNextBlock) {
  // 2.5 MB of records, about ten output writes in all.
  test::DBFBuilder table;
  table.Field("TEXT", 'C', 200);
  for (int i = 0; i < 3 * 4096 + 1; ++i) {
    table.Record({std::string(190, 'x') + std::to_string(i)});
  }
  disk.WriteFile(At("in/big.dbf"), table.Bytes());
  disk.WriteFile(At("out/big.csv"), "old");
  cfg.Overwrite = true;
  cfg.LogFile = At("q.log");
  // The stop arrives with the first block of output.
  fs.fail = [&](std::string_view op, const std::string& path) {
    if (op == "write" && path == At("out/big.csv")) stop.Request();
    return Error();
  };
  EXPECT_EQ(0, Run());
  EXPECT_EQ(0, sleeps);
  // Given up at the end of the first block, about 512 KiB of table: its
  // lines are two of the conversion's 256 KiB writes; the whole table
  // would take ten.
  EXPECT_LE(
      std::count(fs.log.begin(), fs.log.end(), "write " + At("out/big.csv")),
      3);
  EXPECT_TRUE(disk.Read(At("out/big.csv")) == "old");
  EXPECT_EQ(std::vector<std::string>{"big.csv"}, disk.Names(At("out")));
  EXPECT_EQ("Convert: " + At("in/big.dbf"), console.lines.back());
  const std::vector<std::string> logged = Logged();
  EXPECT_EQ(
      (std::vector<std::string>{"Convert: " + At("in/big.dbf"), "Stopped."}),
      std::vector<std::string>(logged.end() - 2, logged.end()));
}

}  // namespace
}  // namespace quessel

namespace quessel {
namespace {

// Conversions in flight: the same tree converted with one worker and with
// four gives the same console bytes and the same CSV files, whatever order
// the conversions end in.
class Workers : public ::testing::Test {
 protected:
  // A table of `records` records whose values start with `tag`, so the
  // CSV tells which table it came from; large ones end after small ones
  // started later.
  static std::string Table(const std::string& tag, int records) {
    test::DBFBuilder table;
    table.Field("A", 'C', 20).Field("N", 'N', 8);
    for (int i = 0; i < records; ++i) {
      table.Record({tag + "-" + std::to_string(i), std::to_string(i)});
    }
    return table.Bytes();
  }

  void SetUp() override {
    // Walk order: a/big.dbf, then big.dbf of the same CSV path, which
    // would end long before the first if it were let run at once;
    // broken.dbf, c0..c5.dbf, sub/e.dbf.
    test::WriteFileBytes(dir.Path("in/a/big.dbf"), Table("first", 200000));
    test::WriteFileBytes(dir.Path("in/big.dbf"), Table("second", 2));
    test::WriteFileBytes(dir.Path("in/broken.dbf"), "not a table");
    for (int i = 0; i < 6; ++i) {
      std::string name = "c" + std::to_string(i);
      test::WriteFileBytes(dir.Path("in/" + name + ".dbf"), Table(name, 3));
    }
    test::WriteFileBytes(dir.Path("in/sub/e.dbf"), Table("e", 1));
  }

  // One cycle into output directory `out` with `workers`; the lines with
  // that directory's path written as "OUT".
  std::vector<std::string> Cycle(FileSystem& fs, const std::string& out,
                                 int workers, bool overwrite,
                                 UpdateMode update = UpdateMode::missing) {
    Config cfg{dir.Path("in"), dir.Path(out), 1, overwrite};
    cfg.Workers = workers;
    cfg.Update = update;
    CapturingConsole console;
    RunCycle(fs, console, cfg);
    for (std::string& line : console.lines) {
      size_t at = line.find(cfg.OutputDir);
      if (at != std::string::npos)
        line.replace(at, cfg.OutputDir.size(), "OUT");
    }
    return console.lines;
  }

  std::vector<std::string> Files(const std::string& out) {
    std::vector<std::string> contents;
    for (const std::string& name : test::ListNames(dir.Path(out))) {
      contents.push_back(name + ":" +
                         test::ReadFileBytes(dir.Path(out + "/" + name)));
    }
    return contents;
  }

  test::ScopedTempDir dir;
};

TEST_F(Workers, SameLinesAndFilesAsOne) {
  struct Mode {
    const char* name;
    bool overwrite;
    UpdateMode update;
    size_t lines;
    const char* owner;  // how big.csv begins
  } modes[] = {
      // Of the two tables of big.csv the first in walk order owns it,
      // unless overwriting lets the later one win.
      // Each cycle without a memory of the last says which table shares
      // big.csv.
      {"missing", false, UpdateMode::missing, 35, "A,N\nfirst-0,"},
      {"overwrite", true, UpdateMode::missing, 39, "A,N\nsecond-0,"},
      {"changed", false, UpdateMode::changed, 35, "A,N\nfirst-0,"},
  };
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    const std::string one = std::string("one-") + mode.name;
    const std::string four = std::string("four-") + mode.name;
    std::vector<std::string> serial =
        Cycle(RealFileSystem(), one, 1, mode.overwrite, mode.update);
    ASSERT_EQ(mode.lines, serial.size());
    EXPECT_EQ(serial,
              Cycle(RealFileSystem(), four, 4, mode.overwrite, mode.update));
    EXPECT_EQ(Files(one), Files(four));
    const std::string owner = mode.owner;
    EXPECT_EQ(owner, test::ReadFileBytes(dir.Path(four + "/big.csv"))
                         .substr(0, owner.size()));
    // The next cycle retries the broken table alone.
    std::vector<std::string> again =
        Cycle(RealFileSystem(), four, 4, false, mode.update);
    EXPECT_EQ(Cycle(RealFileSystem(), one, 1, false, mode.update), again);
    EXPECT_EQ(3u, again.size());
  }
}

// A stop while conversions are in flight gives up every one of them, with
// the lines one worker prints: each conversion in flight keeps its
// "Convert:" line alone, no table after the stop is begun or announced, no
// temporary file is left and the CSVs that were there stay as they were.
TEST_F(Workers, AStopLeavesTheSameLinesWithAnyNumberOfWorkers) {
  for (int workers : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    const std::string in = "stop" + std::to_string(workers);
    // Four large tables, and a small one after them.
    for (int i = 0; i < 4; ++i) {
      const std::string name = "w" + std::to_string(i);
      test::WriteFileBytes(dir.Path(in + "/" + name + ".dbf"),
                           Table(name, 200000));
      test::WriteFileBytes(dir.Path(in + "-out/" + name + ".csv"),
                           "old " + name);
    }
    test::WriteFileBytes(dir.Path(in + "/z.dbf"), Table("z", 1));
    StopToken stop;
    FaultFileSystem fs(RealFileSystem());
    // The stop comes once `workers` conversions have each written a block,
    // and each waits for it there: that many are in flight at the stop.
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::string> writing;
    fs.arrive = [&](std::string_view op, const std::string& path) {
      if (op != "write") return;
      std::unique_lock<std::mutex> lock(mutex);
      writing.insert(path);
      if (writing.size() == static_cast<size_t>(workers)) {
        stop.Request();
        arrived.notify_all();
      }
      arrived.wait_for(lock, std::chrono::seconds(20),
                       [&] { return stop.Requested(); });
    };
    Config cfg{dir.Path(in), dir.Path(in + "-out"), 1, true};
    cfg.Workers = workers;
    CapturingConsole console;
    RunCycle(fs, console, cfg, &stop);
    EXPECT_TRUE(stop.Requested());
    std::vector<std::string> expected;
    for (int i = 0; i < workers; ++i) {
      expected.push_back("Convert: " +
                         dir.Path(in + "/w" + std::to_string(i) + ".dbf"));
    }
    EXPECT_EQ(expected, console.lines);
    for (int i = 0; i < 4; ++i) {
      const std::string name = "w" + std::to_string(i);
      EXPECT_TRUE("old " + name ==
                  test::ReadFileBytes(dir.Path(in + "-out/" + name + ".csv")))
          << name;
    }
    EXPECT_EQ(
        (std::vector<std::string>{"w0.csv", "w1.csv", "w2.csv", "w3.csv"}),
        test::ListNames(dir.Path(in + "-out")));
  }
}

// Several conversions failing at once, each at a different step: the
// errors come out in walk order as with one worker, no temporary file is
// left and the CSVs that were there stay as they were.
TEST_F(Workers, FailuresAtOnce) {
  std::vector<std::vector<std::string>> lines;
  for (int workers : {1, 4}) {
    const std::string out = "out" + std::to_string(workers);
    test::WriteFileBytes(dir.Path(out + "/c1.csv"), "old c1");
    test::WriteFileBytes(dir.Path(out + "/c3.csv"), "old c3");
    FaultFileSystem fs(RealFileSystem());
    fs.fail = [&](std::string_view op, const std::string& path) {
      const std::string base = BaseName(path, NativePathStyle());
      if ((op == "write" && base == "c1.csv") ||
          (op == "sync" && base == "c2.csv") ||
          (op == "rename" && base == "c3.csv") ||
          (op == "open" && base == "c4.dbf")) {
        return Error(std::string(op) + " " + path + ": injected");
      }
      return Error();
    };
    lines.push_back(Cycle(fs, out, workers, true));
    EXPECT_EQ("old c1", test::ReadFileBytes(dir.Path(out + "/c1.csv")));
    EXPECT_EQ("old c3", test::ReadFileBytes(dir.Path(out + "/c3.csv")));
    EXPECT_FALSE(test::FileExists(dir.Path(out + "/c2.csv")));
    for (const std::string& name : test::ListNames(dir.Path(out))) {
      EXPECT_EQ(".csv", name.substr(name.size() - 4)) << name;
    }
  }
  EXPECT_EQ(lines[0], lines[1]);
  EXPECT_EQ(5, std::count_if(lines[1].begin(), lines[1].end(),
                             [](const std::string& line) {
                               return line.rfind("ERROR: ", 0) == 0;
                             }));
}

// A change source that a stop interrupts at its first wait.
class StoppedSource : public ChangeSource {
 public:
  StoppedSource(StopToken& stop, std::vector<uint32_t>& waits)
      : stop_(stop), waits_(waits) {}
  Error Wait(uint32_t milliseconds, std::vector<ChangeNotice>&) override {
    waits_.push_back(milliseconds);
    stop_.Request();
    return Error();
  }

 private:
  StopToken& stop_;
  std::vector<uint32_t>& waits_;
};

TEST_F(ServiceLife, WatchEventsSleepOnTheirSourceOrSayOnceThatTheyPoll) {
  disk.WriteFile(At("in/a.dbf"), OneRecordTable());
  cfg.WatchEvents = true;
  cfg.Interval = 60;
  const std::vector<std::string> banner =
      Banner({"Watch: " + At("in"), "Output: " + At("out"),
              "Interval: 60 seconds", "Watch events: on", ""});
  std::vector<uint32_t> waits;
  Error openError;
  int opened = 0;
  const OpenChangeSource open = [&](const std::string& root,
                                    const FolderFilter& folders)
      -> Result<std::unique_ptr<ChangeSource>> {
    ++opened;
    EXPECT_EQ(At("in"), root);
    EXPECT_TRUE(folders("sub"));
    if (openError) return openError;
    return std::unique_ptr<ChangeSource>(
        std::make_unique<StoppedSource>(stop, waits));
  };
  auto run = [&](bool once) {
    return RunService(fs, console, cfg, stop, sleep, Stamp, {}, once, open);
  };
  EXPECT_EQ(0, run(false));
  EXPECT_EQ(0, sleeps);
  ASSERT_EQ(1u, waits.size());
  EXPECT_GT(waits[0], 59000u);
  EXPECT_LE(waits[0], 60000u);
  std::vector<std::string> printed = banner;
  for (const std::string& line : Converted("in/a.dbf", "a.csv")) {
    printed.push_back(line);
  }
  EXPECT_EQ(printed, console.lines);

  // A watch that cannot be set up: said once, after the banner, and the
  // interval's sleep as without the key.
  new (&stop) StopToken();
  console.lines.clear();
  openError = Error("watch " + At("in") + ": refused");
  EXPECT_EQ(0, run(false));
  EXPECT_EQ(1, sleeps);
  printed = banner;
  printed.push_back("Watch events: watch " + At("in") +
                    ": refused; polling every 60 seconds");
  EXPECT_EQ(printed, console.lines);

  // A single cycle has no sleep to shorten.
  new (&stop) StopToken();
  EXPECT_EQ(2, opened);
  EXPECT_EQ(0, run(true));
  EXPECT_EQ(2, opened);
}

// A reload as RunService takes it: the sleeps are scripted, each making
// the request it names, and `next` is what the configuration file holds
// at the reload.
class ServiceReload : public ServiceLife {
 protected:
  ServiceReload() {
    disk.WriteFile(At("in/a.dbf"), TwoFieldTable());
    next = cfg;
  }
  static std::string TwoFieldTable() {
    return test::DBFBuilder()
        .Field("A", 'C', 4)
        .Field("B", 'C', 4)
        .Record({"x", "y"})
        .Bytes();
  }
  // Runs until the sleeps' script is done; each step runs in one sleep.
  int RunScript(std::vector<std::function<void()>> steps, bool once = false) {
    StopToken token;
    requests = &token;
    sleep = [this, steps](int64_t) {
      if (sleeps < steps.size()) steps[sleeps]();
      if (++sleeps >= steps.size()) requests->Request();
    };
    return RunService(fs, console, cfg, token, sleep, Stamp, {}, once,
                      WatchTreeUntilStop, std::chrono::seconds(10), [this] {
                        ++reloads;
                        return next;
                      });
  }
  std::function<void()> Reload(std::function<void()> change = {}) {
    return [this, change] {
      if (change) change();
      requests->RequestReload();
    };
  }
  static std::vector<std::string> Joined(
      std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> lines;
    for (const auto& part : parts) {
      lines.insert(lines.end(), part.begin(), part.end());
    }
    return lines;
  }

  Result<Config> next = Config();
  // The requests of the run in progress.
  StopToken* requests = nullptr;
  size_t sleeps = 0;
  int reloads = 0;
};

TEST_F(ServiceReload, ANewCSVShapeConvertsEveryCSVOnceAndBeginsACycleAtOnce) {
  EXPECT_EQ(0, RunScript({Reload([&] { next->Delimiter = ';'; }), [] {}}));
  const std::vector<std::string> settings = {
      "Watch: " + At("in"), "Output: " + At("out"), "Interval: 1 seconds"};
  // The reload's cycle converts a.dbf once more; the next one leaves it.
  EXPECT_EQ(Joined({Banner(settings),
                    {""},
                    Converted("in/a.dbf", "a.csv"),
                    {"Reloaded:"},
                    settings,
                    {"Delimiter: ;", ""},
                    Converted("in/a.dbf", "a.csv")}),
            console.lines);
  EXPECT_EQ("A;B\nx;y\n", disk.Read(At("out/a.csv")));
  EXPECT_EQ(1, reloads);
  EXPECT_EQ(2u, sleeps);
}

TEST_F(ServiceReload, ANewOutputLogAndStatusFileTakeEffect) {
  cfg.LogFile = At("q.log");
  EXPECT_EQ(0, RunScript({Reload([&] {
                            next->OutputDir = At("new/out");
                            next->LogFile = At("q2.log");
                            next->StatusFile = At("status.json");
                          }),
                          [] {}}));
  EXPECT_EQ("A,B\nx,y\n", disk.Read(At("new/out/a.csv")));
  const std::vector<std::string> reloaded = {"Reloaded:",
                                             "Watch: " + At("in"),
                                             "Output: " + At("new/out"),
                                             "Interval: 1 seconds",
                                             "Log: " + At("q2.log"),
                                             "Status: " + At("status.json")};
  // The old log ends before the reload; the new one has it, and the cycle.
  const std::string oldLog = disk.Read(At("q.log"));
  EXPECT_EQ(std::string::npos, oldLog.find("Reloaded:"));
  const std::string newLog = disk.Read(At("q2.log"));
  size_t from = 0;
  for (const std::string& line : reloaded) {
    from = newLog.find(" " + line + "\n", from);
    ASSERT_NE(std::string::npos, from) << line;
  }
  EXPECT_NE(std::string::npos, newLog.find("OK: " + At("new/out/a.csv"), from));
  const std::string status = disk.Read(At("status.json"));
  EXPECT_NE(std::string::npos, status.find("\"cycle\": 1")) << status;
}

TEST_F(ServiceReload, OneThatFailsKeepsTheRunningSettingsAndSleepsAgain) {
  disk.WriteFile(At("file"), "");
  disk.MakeDirs(At("dir.log"));
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<std::string()> line;
  };
  const Case cases[] = {
      {"unloadable", [&] { next = ConfigFromText("{\"interval\": }"); },
       [&] {
         return "ERROR: reload config.json: " +
                ConfigFromText("{\"interval\": }").error().Text();
       }},
      {"output directory", [&] { next->OutputDir = At("file/out"); },
       [&] {
         return "ERROR: create output directory: " +
                MakeDirectories(disk, At("file/out")).Text();
       }},
      {"log file", [&] { next->LogFile = At("dir.log"); },
       [&] {
         return "ERROR: open log file: " +
                IsDirectoryError("open", At("dir.log")).Text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk.RemoveAll(At("out"));
    disk.RemoveAll(At("in/b.dbf"));
    console.lines.clear();
    sleeps = 0;
    next = cfg;
    // b.dbf comes during the sleep after the failed reload: a cycle begun
    // at the failure would miss it.
    EXPECT_EQ(
        0, RunScript({Reload(c.change),
                      [&] { disk.WriteFile(At("in/b.dbf"), TwoFieldTable()); },
                      [] {}}));
    const std::vector<std::string> tail(console.lines.end() - 9,
                                        console.lines.end());
    EXPECT_EQ(Joined({Converted("in/a.dbf", "a.csv"),
                      {c.line()},
                      Converted("in/b.dbf", "b.csv")}),
              tail);
    EXPECT_EQ(3u, sleeps);
  }
}

TEST_F(ServiceReload, ARequestDuringACycleWaitsForItsEndAndOnceIgnoresIt) {
  for (bool once : {false, true}) {
    SCOPED_TRACE(once ? "once" : "endless");
    disk.RemoveAll(At("out"));
    console.lines.clear();
    sleeps = 0;
    reloads = 0;
    // Made while the first cycle runs: the fault file system's first look
    // at the table.
    fs.arrive = [&](std::string_view, const std::string& path) {
      if (path == At("in/a.dbf")) requests->RequestReload();
    };
    EXPECT_EQ(0, RunScript({[] {}}, once));
    fs.arrive = {};
    EXPECT_EQ(once ? 0 : 1, reloads);
    EXPECT_EQ(once ? 0u : 1u, sleeps);
    EXPECT_EQ(once ? 0 : 1, std::count(console.lines.begin(),
                                       console.lines.end(), "Reloaded:"));
  }
}

}  // namespace
}  // namespace quessel
