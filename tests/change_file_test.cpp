#include "change_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "change_state.h"
#include "converter.h"
#include "record_ranges.h"
#include "support/alloc_counter.h"
#include "support/dbf_builder.h"
#include "support/fault_file_system.h"
#include "support/memo_builder.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"
#include "utils.h"
#include "watch_loop.h"

namespace quessel::test {
namespace {

// One row of a test table: its text, its memo text, and the deletion mark.
struct Row {
  std::string name;
  std::string memo;
  bool deleted = false;
};

// The table "/t/in/t.dbf" with its memo file, converted with change files
// into "/t/chg/t" and the state "/t/state/t".
class ChangeFiles : public testing::Test {
 protected:
  void Put(const std::vector<Row>& rows, bool extraField = false) {
    MemoBuilder dbt(MemoFormat::dBase3);
    DBFBuilder builder;
    builder.Field("NAME", 'C', 10).Field("NOTE", 'M', 10);
    if (extraField) builder.Field("QTY", 'N', 4);
    for (const Row& row : rows) {
      std::vector<std::string> values = {row.name,
                                         MemoReference(dbt.Add(row.memo))};
      if (extraField) values.push_back("7");
      builder.Record(values, row.deleted);
    }
    disk.WriteFile("/t/in/t.dbf", builder.Bytes());
    disk.WriteFile("/t/in/t.dbt", dbt.Bytes());
  }

  // Converts, with `workers` lending their threads to blocks of one
  // record; returns the error's text.
  std::string Convert(int workers = 1) {
    ConvertOptions options;
    options.memo = true;
    options.format.delimiter = delimiter;
    options.blockRecords = 1;
    options.changes = target;
    options.changes->settings = static_cast<unsigned char>(delimiter);
    SpareWorkers spare(workers);
    if (workers > 1) options.spare = &spare;
    console.lines.clear();
    changesLine.clear();
    return ConvertDBF(fs, console, "/t/in/t.dbf", "/t/out/t.csv", options,
                      &changesLine)
        .Text();
  }

  std::vector<std::string> ChangeNames() const {
    return disk.Names("/t/chg/t");
  }

  MemoryFileSystem disk;
  FaultFileSystem fs{disk};
  CapturingConsole console;
  ChangeTarget target{"/t/chg/t", "/t/state/t", 0, Error()};
  char delimiter = ',';
  std::string changesLine;
};

const std::vector<Row> kFive = {
    {"a", "one"}, {"b", "two"}, {"c", "three"}, {"d", "four"}, {"e", "five"}};

// Whether `path`, in either style, lies below `dir` (written with '/').
bool below(const std::string& path, const std::string& dir) {
  std::string slashes = path;
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  return slashes.rfind(dir, 0) == 0;
}

// A change file's path as the service prints it.
std::string shown(const std::string& name) {
  return JoinPath("/t/chg/t", name, NativePathStyle());
}

std::vector<Row> with(std::vector<Row> rows, size_t index, Row row) {
  if (index >= rows.size()) {
    rows.push_back(row);
  } else {
    rows[index] = row;
  }
  return rows;
}

// Every kind of change between two conversions, with one thread and with
// several sharing the table's blocks: the change file says exactly what a
// loader must do, in record order, in the CSV's dialect.
TEST_F(ChangeFiles, WhatChangedBetweenTwoConversions) {
  const std::vector<Row> packed = {
      {"a", "one"}, {"c", "three"}, {"d", "four"}, {"e", "five"}};
  struct Case {
    const char* name;
    std::vector<Row> before;
    std::vector<Row> after;
    bool extraField;
    char delimiter;
    bool loseState;
    std::string changes;  // empty: no change file
    std::string line;
  };
  const std::string head = "_op,_recno,NAME,NOTE\n";
  const Case cases[] = {
      {"append", kFive, with(kFive, 5, {"f", "six"}), false, ',', false,
       head + "insert,6,f,six\n", "(inserted 1, updated 0, deleted 0)"},
      {"update", kFive, with(kFive, 1, {"B", "two"}), false, ',', false,
       head + "update,2,B,two\n", "(inserted 0, updated 1, deleted 0)"},
      {"delete mark", kFive, with(kFive, 2, {"c", "three", true}), false, ',',
       false, head + "delete,3,,\n", "(inserted 0, updated 0, deleted 1)"},
      {"recall", with(kFive, 2, {"c", "three", true}), kFive, false, ',', false,
       head + "insert,3,c,three\n", "(inserted 1, updated 0, deleted 0)"},
      {"memo edit", kFive, with(kFive, 3, {"d", "four, \"4\""}), false, ',',
       false, head + "update,4,d,\"four, \"\"4\"\"\"\n",
       "(inserted 0, updated 1, deleted 0)"},
      {"pack", with(kFive, 1, {"b", "two", true}), packed, false, ',', false,
       head + "insert,2,c,three\nupdate,3,d,four\nupdate,4,e,five\n"
              "delete,5,,\n",
       "(inserted 1, updated 2, deleted 1)"},
      {"zap",
       kFive,
       {},
       false,
       ',',
       false,
       head + "delete,1,,\ndelete,2,,\ndelete,3,,\ndelete,4,,\ndelete,5,,\n",
       "(inserted 0, updated 0, deleted 5)"},
      {"a field added", kFive, kFive, true, ',', false,
       "_op,_recno,NAME,NOTE,QTY\nreset,,,,\ninsert,1,a,one,7\n"
       "insert,2,b,two,7\ninsert,3,c,three,7\ninsert,4,d,four,7\n"
       "insert,5,e,five,7\n",
       "(inserted 5, updated 0, deleted 0)"},
      {"delimiter changed", kFive, kFive, false, ';', false,
       "_op;_recno;NAME;NOTE\nreset;;;\ninsert;1;a;one\ninsert;2;b;two\n"
       "insert;3;c;three\ninsert;4;d;four\ninsert;5;e;five\n",
       "(inserted 5, updated 0, deleted 0)"},
      {"nothing changed", kFive, kFive, false, ',', false, "", ""},
      {"lost state", kFive, kFive, false, ',', true,
       head + "reset,,,\ninsert,1,a,one\ninsert,2,b,two\ninsert,3,c,three\n"
              "insert,4,d,four\ninsert,5,e,five\n",
       "(inserted 5, updated 0, deleted 0)"},
  };
  for (int workers : {1, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " workers " + std::to_string(workers));
      disk.RemoveAll("/t");
      delimiter = ',';
      Put(c.before);
      ASSERT_EQ("", Convert(workers));
      EXPECT_EQ(std::vector<std::string>{"000000000001.csv"}, ChangeNames());
      if (c.loseState) disk.RemoveAll("/t/state");
      delimiter = c.delimiter;
      Put(c.after, c.extraField);
      ASSERT_EQ("", Convert(workers));
      if (c.changes.empty()) {
        EXPECT_EQ(std::vector<std::string>{"000000000001.csv"}, ChangeNames());
        EXPECT_EQ("", changesLine);
        continue;
      }
      EXPECT_EQ(
          (std::vector<std::string>{"000000000001.csv", "000000000002.csv"}),
          ChangeNames());
      EXPECT_EQ(c.changes, disk.Read("/t/chg/t/000000000002.csv"));
      EXPECT_EQ("Changes: " + shown("000000000002.csv") + " " + c.line,
                changesLine);
      // The state now stands for the new CSV: converting again finds
      // nothing more.
      ASSERT_EQ("", Convert(workers));
      EXPECT_EQ(2u, ChangeNames().size());
      EXPECT_EQ("", changesLine);
    }
  }
}

// The first change file of a table rebuilds it alone, in the CSV's own
// dialect: the byte-order mark and CR LF line ends included.
TEST_F(ChangeFiles, FirstConversionResetsAndInsertsEverything) {
  Put({{"a", "one"}, {"b", "x\ny", true}, {"c", ""}});
  ConvertOptions options;
  options.memo = true;
  options.bom = true;
  options.format.lineEnding = LineEnding::crlf;
  options.changes = target;
  ASSERT_FALSE(ConvertDBF(fs, console, "/t/in/t.dbf", "/t/out/t.csv", options,
                          &changesLine));
  EXPECT_EQ(
      "\xEF\xBB\xBF_op,_recno,NAME,NOTE\r\nreset,,,\r\ninsert,1,a,one\r\n"
      "insert,3,c,\r\n",
      disk.Read("/t/chg/t/000000000001.csv"));
  EXPECT_EQ("Changes: " + shown("000000000001.csv") +
                " (inserted 2, updated 0, "
                "deleted 0)",
            changesLine);
  EXPECT_EQ(std::vector<std::string>{"Records: 2, skipped: 1"}, console.lines);
  EXPECT_EQ(0u, disk.openFiles);
}

// Numbers only go up: not reused once a consumer removed the files it
// applied, nor when the state folder is lost while files wait in the
// change folder.
TEST_F(ChangeFiles, SequenceNumbersAreNeverReused) {
  Put(kFive);
  ASSERT_EQ("", Convert());
  disk.RemoveAll("/t/chg");
  Put(with(kFive, 0, {"A", "one"}));
  ASSERT_EQ("", Convert());
  EXPECT_EQ(std::vector<std::string>{"000000000002.csv"}, ChangeNames());
  disk.RemoveAll("/t/state");
  ASSERT_EQ("", Convert());
  EXPECT_EQ((std::vector<std::string>{"000000000002.csv", "000000000003.csv"}),
            ChangeNames());
  EXPECT_EQ("_op,_recno,NAME,NOTE\nreset,,,\n",
            disk.Read("/t/chg/t/000000000003.csv").substr(0, 30));
}

// A change file that cannot be written fails the table and keeps the old
// CSV and state, so CSV and change files never disagree; a CSV that cannot
// be put in place after its change file was published still moves the
// state on, since consumers may have applied that file: the next
// conversion tells only what changed since.
TEST_F(ChangeFiles, FailuresKeepCSVAndChangesInStep) {
  Put(kFive);
  ASSERT_EQ("", Convert());
  const std::string oldCSV = disk.Read("/t/out/t.csv");
  const std::string oldState = disk.Read("/t/state/t.state");
  Put(with(kFive, 1, {"B", "two"}));

  fs.fail = [](std::string_view op, const std::string& path) {
    return op == "create" && below(path, "/t/chg/") ? Error("disk full")
                                                    : Error();
  };
  EXPECT_EQ("write change file " + shown("000000000002.csv") + ": disk full",
            Convert());
  EXPECT_EQ(oldCSV, disk.Read("/t/out/t.csv"));
  EXPECT_EQ(oldState, disk.Read("/t/state/t.state"));
  EXPECT_EQ(std::vector<std::string>{"000000000001.csv"}, ChangeNames());
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, disk.Names("/t/out"));

  fs.fail = [](std::string_view op, const std::string& path) {
    return op == "rename" && path == "/t/out/t.csv" ? Error("held") : Error();
  };
  EXPECT_EQ("held", Convert());
  EXPECT_EQ(oldCSV, disk.Read("/t/out/t.csv"));
  EXPECT_EQ("_op,_recno,NAME,NOTE\nupdate,2,B,two\n",
            disk.Read("/t/chg/t/000000000002.csv"));

  fs.fail = nullptr;
  Put(with(kFive, 1, {"B", "2"}));
  ASSERT_EQ("", Convert());
  EXPECT_EQ("_op,_recno,NAME,NOTE\nupdate,2,B,2\n",
            disk.Read("/t/chg/t/000000000003.csv"));
  EXPECT_EQ("B,2\n", disk.Read("/t/out/t.csv").substr(16, 4));
  EXPECT_EQ(0u, disk.openFiles);
  // No temporary file stays behind anywhere.
  for (const char* dir : {"/t/out", "/t/chg/t", "/t/state"}) {
    for (const std::string& name : disk.Names(dir)) {
      EXPECT_EQ(std::string::npos, name.find(".tmp")) << dir << "/" << name;
    }
  }
}

// A conversion cut short after its change file was published and before
// its state was saved (a kill, or a state that cannot be written) leaves
// the kept number ahead of the state. Consumers may hold that file's
// values: a record changed back since must not look unchanged, so the
// table starts anew.
TEST_F(ChangeFiles, StateBehindItsChangeFilesStartsAnew) {
  Put(kFive);
  ASSERT_EQ("", Convert());
  Put(with(kFive, 1, {"B", "two"}));
  fs.fail = [](std::string_view op, const std::string& path) {
    return op == "move" && below(path, "/t/state/") ? Error("no room")
                                                    : Error();
  };
  EXPECT_EQ("write change state /t/state/t.state: no room", Convert());
  EXPECT_EQ("_op,_recno,NAME,NOTE\nupdate,2,B,two\n",
            disk.Read("/t/chg/t/000000000002.csv"));
  fs.fail = nullptr;
  // Back as it was before the file that consumers may have applied.
  Put(kFive);
  ASSERT_EQ("", Convert());
  EXPECT_EQ("_op,_recno,NAME,NOTE\nreset,,,\ninsert,1,a,one\n",
            disk.Read("/t/chg/t/000000000003.csv").substr(0, 45));
}

// A damaged state (cut short, or not a state at all) is a lost one: the
// next change file starts anew rather than trusting it.
TEST_F(ChangeFiles, DamagedStateStartsAnew) {
  Put(kFive);
  ASSERT_EQ("", Convert());
  const std::string state = disk.Read("/t/state/t.state");
  for (const std::string& damaged :
       {state.substr(0, state.size() - 12), std::string("not a state"),
        state.substr(0, 24) + state.substr(36)}) {
    disk.WriteFile("/t/state/t.state", damaged);
    ASSERT_EQ("", Convert());
    const std::vector<std::string> names = ChangeNames();
    EXPECT_EQ("_op,_recno,NAME,NOTE\nreset,,,\n",
              disk.Read("/t/chg/t/" + names.back()).substr(0, 30));
  }
}

// The state that lets the next conversion compare is read and written as
// a stream: many records cost no more allocations than a few.
TEST(ChangeFilesOnDisk, AllocationsDoNotGrowWithRecords) {
  ScopedTempDir dir;
  const std::string table = dir.Path("in/t.dbf");
  ConvertOptions options;
  options.changes =
      ChangeTarget{dir.Path("chg/t"), dir.Path("state/t"), 0, Error()};
  auto allocationsFor = [&](int records, int changed) {
    DBFBuilder builder;
    builder.Field("NAME", 'C', 20).Field("N", 'N', 8);
    for (int i = 0; i < records; ++i) {
      builder.Record({"name " + std::to_string(i),
                      std::to_string(i % changed == 0 ? i + 1 : i)});
    }
    builder.Write(table);
    CapturingConsole quiet;
    std::string line;
    AllocationCounter counter;
    Error e = ConvertDBF(RealFileSystem(), quiet, table, dir.Path("out/t.csv"),
                         options, &line);
    size_t count = counter.Count();
    EXPECT_FALSE(e) << e.Text();
    EXPECT_NE("", line);
    return count;
  };
  // Each conversion changes one record in `changed` against the last one.
  allocationsFor(10, 1000000);
  allocationsFor(10, 3);
  size_t few = allocationsFor(10, 1000000);
  allocationsFor(20000, 1000000);
  allocationsFor(20000, 3);
  size_t many = allocationsFor(20000, 1000000);
  // Only the list of line ends waiting for their bytes grows with the
  // records of one block, doubling: a few dozen times at most, where an
  // allocation per record or per change would make thousands.
  EXPECT_LE(many, few + 32);
}

// In the service: the banner names the change folder, each table's change
// files go to its CSV's path below the output directory mirrored there,
// and "Changes:" follows the "OK:" line of a conversion that changed
// something; with neither key, no byte of the console differs.
TEST(ChangeFilesInCycles, ConsoleLinesAndFolders) {
  MemoryFileSystem disk;
  const PathStyle style = NativePathStyle();
  auto native = [&](const std::string& path) { return CleanPath(path, style); };
  auto table = [](const std::string& name) {
    return DBFBuilder().Field("N", 'C', 4).Record({name}).Bytes();
  };
  disk.WriteFile("/w/t1.dbf", table("a"));
  disk.WriteFile("/w/sub/t2.dbf", table("b"));
  Config cfg;
  cfg.WatchDir = native("/w");
  cfg.OutputDir = native("/out");
  cfg.StateDir = native("/state");
  cfg.Overwrite = true;
  cfg.Layout = OutputLayout::tree;
  ApplyDefaults(cfg);

  CapturingConsole plainBanner;
  ASSERT_FALSE(StartService(disk, plainBanner, cfg));
  CapturingConsole plain;
  RunCycle(disk, plain, cfg);

  cfg.ChangesDir = native("/chg");
  cfg.SchemaCSVW = true;
  CapturingConsole console;
  ASSERT_FALSE(StartService(disk, console, cfg));
  std::vector<std::string> expected = plainBanner.lines;
  auto layout = std::find(expected.begin(), expected.end(), "Layout: tree");
  ASSERT_NE(expected.end(), layout);
  expected.insert(layout + 1, {"Changes: " + native("/chg"), "Schema: csvw"});
  EXPECT_EQ(expected, console.lines);

  console.lines.clear();
  RunCycle(disk, console, cfg);
  const std::vector<std::string> lines = {
      "Convert: " + native("/w/sub/t2.dbf"),
      "Records: 1, skipped: 0",
      "OK: " + native("/out/sub/t2.csv"),
      "Changes: " + native("/chg/sub/t2/000000000001.csv") +
          " (inserted 1, updated 0, deleted 0)",
      "",
      "Convert: " + native("/w/t1.dbf"),
      "Records: 1, skipped: 0",
      "OK: " + native("/out/t1.csv"),
      "Changes: " + native("/chg/t1/000000000001.csv") +
          " (inserted 1, updated 0, deleted 0)",
      ""};
  EXPECT_EQ(lines, console.lines);
  // Nothing changed since: the same lines as without change files.
  console.lines.clear();
  RunCycle(disk, console, cfg);
  EXPECT_EQ(plain.lines, console.lines);
  // The state lies in the state folder, nowhere near the CSVs or changes:
  // a sequence and fingerprints per table.
  EXPECT_EQ(4u, disk.Names("/state").size());
  EXPECT_EQ((std::vector<std::string>{"sub", "t1.csv", "t1.csv-metadata.json"}),
            disk.Names("/out"));
}

}  // namespace
}  // namespace quessel::test
