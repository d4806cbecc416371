#include "converter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/dbf_builder.h"
#include "support/test_util.h"

namespace quessel::test {
namespace {

// Remembers, for every counts line, whether the CSV was already in place
// and the temporary file gone when the line was written.
class OrderConsole : public Console {
 public:
  explicit OrderConsole(const std::string& csv) : csv_(csv) {}
  void WriteLine(std::string_view line) override {
    lines.emplace_back(line);
    csvInPlace.push_back(FileExists(csv_) && !FileExists(csv_ + ".tmp"));
  }
  std::vector<std::string> lines;
  std::vector<bool> csvInPlace;

 private:
  std::string csv_;
};

class ConvertDBF : public testing::Test {
 protected:
  Error Convert() { return quessel::ConvertDBF(fs, console, table, csv); }

  // What a failed conversion must leave: no CSV (or the old one untouched),
  // no temporary file, nothing printed, and the table closed.
  void ExpectNothingLeft(const std::string& oldCsv = "") {
    if (oldCsv.empty()) {
      EXPECT_EQ(std::vector<std::string>{}, ListNames(dir.Path("out")));
    } else {
      EXPECT_EQ(std::vector<std::string>{"t.csv"}, ListNames(dir.Path("out")));
      EXPECT_EQ(oldCsv, ReadFileBytes(csv));
    }
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
    ExpectTableClosed();
  }

  // Windows refuses to delete a file that is still open; the table is put
  // back afterwards for the next case.
  void ExpectTableClosed() {
    std::string bytes = ReadFileBytes(table);
    EXPECT_FALSE(RealFileSystem().Remove(table));
    WriteFileBytes(table, bytes);
  }

  ScopedTempDir dir;
  FaultFileSystem fs{RealFileSystem()};
  std::string table = dir.Path("in/t.dbf");
  // The output directory does not exist yet: the conversion makes it.
  std::string csv = dir.Path("out/t.csv");
  OrderConsole console{csv};
};

TEST_F(ConvertDBF, WritesHeaderAndActiveRecords) {
  DBFBuilder()
      .Field("NAME", 'C', 12)
      .Field("BORN", 'D', 8)
      .Field("OK", 'L', 1)
      .Field("NOTE", 'C', 10)
      .Record({"  Smith, J", "19700101", "T", "say \"hi\""})
      .Record({"gone", "20000101", "F", ""}, /*deleted=*/true)
      .Record({"Lee", "20240115", "n", " "})
      .Record({"Ng", "", "?", "\\."})
      .Write(table);

  ASSERT_FALSE(Convert());
  EXPECT_EQ(
      "NAME,BORN,OK,NOTE\n"
      "\"Smith, J\",1970-01-01,true,\"say \"\"hi\"\"\"\n"
      "Lee,2024-01-15,false,\n"
      "Ng,,?,\"\\.\"\n",
      ReadFileBytes(csv));
  EXPECT_EQ(std::vector<std::string>{"Records: 3, skipped: 1"}, console.lines);
  EXPECT_EQ(std::vector<bool>{true}, console.csvInPlace);
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, ListNames(dir.Path("out")));
  ExpectTableClosed();
}

TEST_F(ConvertDBF, EdgeTables) {
  struct Case {
    const char* what;
    DBFBuilder builder;
    std::string csv;
    std::string counts;
  };
  Case cases[] = {
      {"no records", DBFBuilder().Field("A", 'C', 3).Field("B", 'N', 5),
       "A,B\n", "Records: 0, skipped: 0"},
      {"all deleted",
       DBFBuilder()
           .Field("A", 'C', 3)
           .Record({"x"}, true)
           .Record({"y"}, true)
           .Record({"z"}, true),
       "A\n", "Records: 0, skipped: 3"},
      {"no fields", DBFBuilder().RawRecord(" ").RawRecord("*").RawRecord(" "),
       "\n\n\n", "Records: 2, skipped: 1"},
      {"only field empty",
       DBFBuilder().Field("A", 'C', 4).Record({""}).Record({"v"}), "A\n\nv\n",
       "Records: 2, skipped: 0"},
      // Names keep leading blanks; quoting follows the same rules as values.
      {"names quoted",
       DBFBuilder()
           .Field(" ID", 'C', 1)
           .Field("\\.", 'C', 1)
           .Field("X\t", 'C', 1)
           .Field("\\.Y", 'C', 1)
           .Field("A,B", 'C', 1),
       "\" ID\",\"\\.\",X\t,\\.Y,\"A,B\"\n", "Records: 0, skipped: 0"},
      {"end marker behind the records",
       DBFBuilder().Field("A", 'C', 2).Record({"1"}).Tail("\x1A"), "A\n1\n",
       "Records: 1, skipped: 0"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    console.lines.clear();
    c.builder.Write(table);
    ASSERT_FALSE(Convert());
    EXPECT_EQ(c.csv, ReadFileBytes(csv));
    EXPECT_EQ(std::vector<std::string>{c.counts}, console.lines);
    EXPECT_EQ(std::vector<std::string>{"t.csv"}, ListNames(dir.Path("out")));
  }
}

// One deleted record, then 250 records whose lines are 41 bytes behind a
// 2-byte header: blocks of 4096 bytes leave with the 100th and the 200th
// active record (record numbers 101 and 201); the flush writes the last
// 2060 of the 10252 bytes.
class ConvertDBFWrites : public ConvertDBF {
 protected:
  void SetUp() override {
    DBFBuilder builder;
    builder.Field("V", 'C', 40).Record({"deleted"}, true);
    for (int i = 0; i < 250; ++i) {
      std::string value = std::to_string(1000 + i) + std::string(36, 'x');
      builder.Record({value});
      expected += value + "\n";
    }
    builder.Write(table);
    expected = "V\n" + expected;
  }
  std::string expected;
};

TEST_F(ConvertDBFWrites, DiskFullAtEveryStage) {
  ASSERT_EQ(10252u, expected.size());
  const std::string full =
      "write " + csv + ".tmp: There is not enough space on the disk.";
  struct Case {
    long long limit;
    std::string error;
  };
  const Case cases[] = {
      {0, "write record 101: " + full},
      {4095, "write record 101: " + full},
      {4096, "write record 201: " + full},
      {8191, "write record 201: " + full},
      // The rest fails only at the final flush: the bare write error.
      {8192, full},
      {10251, full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    FaultFileSystem faulty(RealFileSystem());
    faulty.writeLimit = c.limit;
    Error e = quessel::ConvertDBF(faulty, console, table, csv);
    EXPECT_EQ(c.error, e.Text());
    EXPECT_EQ(1u, faulty.Count("remove"));
    ExpectNothingLeft();
  }

  // Exactly enough room succeeds.
  fs.writeLimit = 10252;
  ASSERT_FALSE(Convert());
  EXPECT_EQ(expected, ReadFileBytes(csv));
  EXPECT_EQ(std::vector<std::string>{"Records: 250, skipped: 1"},
            console.lines);
}

// Every failing step after the table is open, with an older CSV in place:
// the platform's error comes back unchanged (a block write wrapped with its
// record number) and the old CSV stays as it was.
TEST_F(ConvertDBFWrites, FailedStepKeepsOldCSV) {
  const std::string old = "old content\n";
  WriteFileBytes(csv, old);
  for (const char* op : {"create", "write", "sync", "rename"}) {
    SCOPED_TRACE(op);
    Error injected(std::string(op) + " injected: Input/output error");
    FaultFileSystem faulty(RealFileSystem());
    faulty.fail = [&](std::string_view what, const std::string&) {
      return what == op ? injected : Error();
    };
    Error e = quessel::ConvertDBF(faulty, console, table, csv);
    if (std::string_view(op) == "write") {
      EXPECT_EQ("write record 101: " + injected.Text(), e.Text());
      EXPECT_TRUE(e.Cause().Is(injected));
    } else {
      EXPECT_EQ(injected.Text(), e.Text());
      EXPECT_TRUE(e.Is(injected));
    }
    ExpectNothingLeft(old);
  }
}

TEST_F(ConvertDBF, DirectoryFailurePassesUnchanged) {
  DBFBuilder().Field("A", 'C', 2).Record({"1"}).Write(table);
  Error injected("mkdir injected: Permission denied");
  fs.fail = [&](std::string_view op, const std::string&) {
    return op == "mkdir" ? injected : Error();
  };
  Error e = Convert();
  EXPECT_EQ(injected.Text(), e.Text());
  EXPECT_EQ(0u, fs.Count("create"));
  EXPECT_FALSE(FileExists(dir.Path("out")));
  EXPECT_EQ(std::vector<std::string>{}, console.lines);
  ExpectTableClosed();
}

TEST_F(ConvertDBF, MakesMissingDirectories) {
  csv = dir.Path("a/b/c/t.csv");
  DBFBuilder().Field("A", 'C', 2).Record({"1"}).Write(table);
  ASSERT_FALSE(Convert());
  EXPECT_EQ("A\n1\n", ReadFileBytes(csv));
}

TEST_F(ConvertDBF, ReplacesLeftoversWhole) {
  // A longer CSV from before and a temporary file left by a killed process:
  // neither leaves a byte behind.
  WriteFileBytes(csv, std::string(10000, 'z'));
  WriteFileBytes(csv + ".tmp", std::string(20000, 'q'));
  DBFBuilder().Field("A", 'C', 2).Record({"1"}).Record({"2"}).Write(table);
  ASSERT_FALSE(Convert());
  EXPECT_EQ("A\n1\n2\n", ReadFileBytes(csv));
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, ListNames(dir.Path("out")));
  EXPECT_EQ(std::vector<std::string>{"Records: 2, skipped: 0"}, console.lines);
  EXPECT_EQ(1u, fs.Count("create"));
}

TEST_F(ConvertDBF, CSVPathIsADirectory) {
  DBFBuilder().Field("A", 'C', 2).Record({"1"}).Write(table);
  MakeDirs(csv);
  Error e = Convert();
  EXPECT_EQ(IsDirectoryError("open", csv).Text(), e.Text());
  EXPECT_EQ("open " + csv + ": ", e.Text().substr(0, csv.size() + 7));
  EXPECT_EQ(0u, fs.Count("create"));
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, ListNames(dir.Path("out")));
  EXPECT_EQ(std::vector<std::string>{}, ListNames(csv));
  EXPECT_EQ(std::vector<std::string>{}, console.lines);
  ExpectTableClosed();
}

TEST_F(ConvertDBF, OpenErrorPassesUnchanged) {
  Error e = Convert();
  Result<std::unique_ptr<ReadableFile>> direct =
      RealFileSystem().OpenForRead(table);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().Text(), e.Text());
  // Nothing is created for a table that cannot be opened.
  EXPECT_FALSE(FileExists(dir.Path("out")));
}

TEST_F(ConvertDBF, ReadFailures) {
  const std::string readError = "read " + table + ": Input/output error";
  struct Case {
    const char* what;
    DBFBuilder builder;
    bool failReads;  // every read of the table fails once the CSV is being made
    std::string error;
  };
  Case cases[] = {
      {"more records promised than present",
       DBFBuilder()
           .Field("A", 'C', 2)
           .Record({"1"})
           .Record({"2"}, true)
           .Record({"3"})
           .Records(5),
       false, "read record 4: EOF"},
      {"cut inside a record behind deleted ones",
       DBFBuilder()
           .Field("A", 'C', 4)
           .Record({"x"}, true)
           .Record({"y"}, true)
           .Record({"z"})
           .Truncate(32 + 32 + 1 + 5 * 2 + 3),
       false, "read record 3: unexpected EOF"},
      {"end marker taken for a record",
       DBFBuilder().Field("A", 'C', 2).Record({"1"}).Records(2).Tail("\x1A"),
       false, "read record 2: unexpected EOF"},
      {"platform read error", DBFBuilder().Field("A", 'C', 2).Record({"1"}),
       true, "read record 1: " + readError},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.builder.Write(table);
    FaultFileSystem faulty(RealFileSystem());
    bool creating = false;
    faulty.fail = [&](std::string_view op, const std::string&) {
      if (op == "create") creating = true;
      return c.failReads && creating && op == "read" ? Error(readError)
                                                     : Error();
    };
    Error e = quessel::ConvertDBF(faulty, console, table, csv);
    EXPECT_EQ(c.error, e.Text());
    EXPECT_TRUE(e.Cause());
    ExpectNothingLeft();
  }
}

TEST_F(ConvertDBF, CountBeyondRecordsWrapsTheSharedEOF) {
  DBFBuilder().Field("A", 'C', 2).Records(1).Write(table);
  Error e = Convert();
  EXPECT_EQ("read record 1: EOF", e.Text());
  EXPECT_TRUE(e.Is(ErrEOF()));
}

// Memory must not grow with the table: a conversion of many records makes
// exactly as many allocations as one of a few.
TEST_F(ConvertDBF, AllocationsDoNotGrowWithRecords) {
  auto allocationsFor = [&](int records) {
    DBFBuilder builder;
    builder.Field("NAME", 'C', 20)
        .Field("N", 'N', 8, 2)
        .Field("D", 'D', 8)
        .Field("L", 'L', 1);
    for (int i = 0; i < records; ++i) {
      builder.Record(
          {"name, " + std::to_string(i), std::to_string(i), "20240115", "T"},
          i % 7 == 3);
    }
    builder.Write(table);
    CapturingConsole quiet;
    AllocationCounter counter;
    Error e = quessel::ConvertDBF(RealFileSystem(), quiet, table, csv);
    size_t count = counter.Count();
    EXPECT_FALSE(e);
    return count;
  };
  allocationsFor(10);  // makes the output directory and a CSV to replace
  size_t few = allocationsFor(10);
  size_t many = allocationsFor(5000);
  EXPECT_EQ(few, many);
}

}  // namespace
}  // namespace quessel::test
