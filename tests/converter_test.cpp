#include "converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "csv.h"
#include "damaged_csvs.h"
#include "dbf.h"
#include "support/alloc_counter.h"
#include "support/dbf_builder.h"
#include "support/fault_file_system.h"
#include "support/memo_builder.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"
#include "utils.h"

namespace quessel::test {
namespace {

// A conversion and, in `seconds`, how long it took: the final step's waits
// for programs that hold the files are part of what these tests check.
Error TimedConvert(FileSystem& fs, Console& console, const std::string& table,
                   const std::string& csv, const ConvertOptions& options,
                   double& seconds) {
  auto start = std::chrono::steady_clock::now();
  Error e = quessel::ConvertDBF(fs, console, table, csv, options);
  seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return e;
}

// Remembers, for every counts line, whether the CSV was already in place
// and the temporary file gone when the line was written.
class OrderConsole : public Console {
 public:
  OrderConsole(const MemoryFileSystem& disk, const std::string& csv)
      : disk_(disk), csv_(csv) {}
  void WriteLine(std::string_view line) override {
    lines.emplace_back(line);
    const size_t slash = csv_.rfind('/');
    csvInPlace.push_back(disk_.Names(csv_.substr(0, slash)) ==
                         std::vector<std::string>{csv_.substr(slash + 1)});
  }
  std::vector<std::string> lines;
  std::vector<bool> csvInPlace;

 private:
  const MemoryFileSystem& disk_;
  std::string csv_;
};

// Writes of 4096 bytes: the fault tests hit every block boundary of a
// small table with them (the conversion's own writes are larger, and
// behave alike).
const ConvertOptions kBlockWrites = [] {
  ConvertOptions options;
  options.writeBytes = kOutputBufferSize;
  return options;
}();

// Conversions in memory: the table "/t/in/t.dbf", its CSV "/t/out/t.csv".
class ConvertDBF : public testing::Test {
 protected:
  Error Convert(const ConvertOptions& options = ConvertOptions()) {
    return quessel::ConvertDBF(fs, console, table, csv, options);
  }
  void Put(const DBFBuilder& builder) {
    disk.WriteFile(table, builder.Bytes());
  }
  std::vector<std::string> OutNames() const { return disk.Names("/t/out"); }

  // What a failed conversion must leave: no CSV (or the old one untouched),
  // no temporary file, nothing printed, and the table closed.
  void ExpectNothingLeft(const std::string& oldCSV = "") {
    if (oldCSV.empty()) {
      EXPECT_EQ(std::vector<std::string>{}, OutNames());
    } else {
      EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
      EXPECT_EQ(oldCSV, disk.Read(csv));
    }
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
    ExpectFilesClosed();
  }

  // A file left open would hold the table (and on Windows keep it from
  // being replaced or removed) until the service ends.
  void ExpectFilesClosed() { EXPECT_EQ(0u, disk.openFiles); }

  // A failure before anything was written: no CSV, no temporary file,
  // nothing printed, every file closed.
  void ExpectNoCSV() {
    EXPECT_EQ(0u, disk.files.count(disk.Key(csv)));
    EXPECT_EQ(0u, disk.files.count(disk.Key(csv + ".tmp")));
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
    ExpectFilesClosed();
  }

  MemoryFileSystem disk;
  FaultFileSystem fs{disk};
  std::string table = "/t/in/t.dbf";
  // The output directory does not exist yet: the conversion makes it.
  std::string csv = "/t/out/t.csv";
  OrderConsole console{disk, csv};
};

TEST_F(ConvertDBF, WritesHeaderAndActiveRecords) {
  Put(DBFBuilder()
          .Field("NAME", 'C', 12)
          .Field("BORN", 'D', 8)
          .Field("OK", 'L', 1)
          .Field("NOTE", 'C', 10)
          .Record({"  Smith, J", "19700101", "T", "say \"hi\""})
          .Record({"gone", "20000101", "F", ""}, /*deleted=*/true)
          .Record({"Lee", "20240115", "n", " "})
          .Record({"Ng", "", "?", "\\."}));

  ASSERT_FALSE(Convert());
  EXPECT_EQ(
      "NAME,BORN,OK,NOTE\n"
      "\"Smith, J\",1970-01-01,true,\"say \"\"hi\"\"\"\n"
      "Lee,2024-01-15,false,\n"
      "Ng,,?,\"\\.\"\n",
      disk.Read(csv));
  EXPECT_EQ(std::vector<std::string>{"Records: 3, skipped: 1"}, console.lines);
  EXPECT_EQ(std::vector<bool>{true}, console.csvInPlace);
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
  ExpectFilesClosed();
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
    Put(c.builder);
    ASSERT_FALSE(Convert());
    EXPECT_EQ(c.csv, disk.Read(csv));
    EXPECT_EQ(std::vector<std::string>{c.counts}, console.lines);
    EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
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
    Put(builder);
    expected = "V\n" + expected;
  }
  std::string expected;
};

TEST_F(ConvertDBFWrites, DiskFullAtEveryStage) {
  ASSERT_EQ(10252u, expected.size());
  const std::string full =
      "write " + csv + ": There is not enough space on the disk.";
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
    FaultFileSystem faulty(disk);
    faulty.writeLimit = c.limit;
    Error e = quessel::ConvertDBF(faulty, console, table, csv, kBlockWrites);
    EXPECT_EQ(c.error, e.Text());
    EXPECT_EQ(1u, faulty.Count("remove"));
    ExpectNothingLeft();
  }

  // Exactly enough room succeeds.
  fs.writeLimit = 10252;
  ASSERT_FALSE(Convert());
  EXPECT_EQ(expected, disk.Read(csv));
  EXPECT_EQ(std::vector<std::string>{"Records: 250, skipped: 1"},
            console.lines);
}

// The conversion writes its temporary file in blocks of
// kConversionWriteBytes: a disk that fills up within a block fails at the
// record whose line overflows that block, the last block fails at the
// final flush.
TEST_F(ConvertDBF, WritesTheTemporaryFileInLargeBlocks) {
  DBFBuilder builder;
  builder.Field("V", 'C', 40);
  std::string expected = "V\n";
  for (int i = 0; i < 14000; ++i) {
    std::string value = std::to_string(100000 + i) + std::string(34, 'x');
    builder.Record({value});
    expected += value + "\n";
  }
  Put(builder);
  const size_t block = kConversionWriteBytes;
  ASSERT_GT(expected.size(), 2 * block);
  // Lines of 41 bytes behind the 2-byte header line; records count from 1.
  auto recordAt = [](size_t offset) {
    return std::to_string(1 + (offset - 2) / 41);
  };
  const std::string full =
      "write " + csv + ": There is not enough space on the disk.";
  const std::pair<size_t, std::string> cases[] = {
      {0, "write record " + recordAt(block) + ": " + full},
      {block - 1, "write record " + recordAt(block) + ": " + full},
      {block, "write record " + recordAt(2 * block) + ": " + full},
      {2 * block, full},
      {expected.size() - 1, full},
  };
  for (const auto& [limit, error] : cases) {
    SCOPED_TRACE(limit);
    FaultFileSystem faulty(disk);
    faulty.writeLimit = static_cast<long long>(limit);
    EXPECT_EQ(error, quessel::ConvertDBF(faulty, console, table, csv).Text());
    ExpectNothingLeft();
  }
  fs.writeLimit = static_cast<long long>(expected.size());
  ASSERT_FALSE(Convert());
  EXPECT_EQ(expected, disk.Read(csv));
  EXPECT_EQ(3u, fs.Count("write"));
}

// Every failing step after the table is open, with and without an older
// CSV in place: the platform's error comes back unchanged (a block write
// wrapped with its record number), the temporary file is removed once made,
// and the old CSV stays as it was; where there was none, nothing appears
// under the CSV's name. A complete file that only failed to be put in place
// is kept while there is no CSV at all, until the next clean-up.
TEST_F(ConvertDBFWrites, FailedStepKeepsOldCSV) {
  const std::string old = "old content\n";
  struct Case {
    const char* op;
    size_t removes;  // of the temporary file
  };
  const Case cases[] = {
      {"create", 0},
      {"write", 1},
      {"sync", 1},
      {"rename", 1},
  };
  for (const Case& c : cases) {
    for (bool withOld : {true, false}) {
      SCOPED_TRACE(std::string(c.op) + (withOld ? ", old CSV" : ", no CSV"));
      disk.RemoveAll("/t/out");
      if (withOld) disk.WriteFile(csv, old);
      Error injected(std::string(c.op) + " injected: Input/output error");
      FaultFileSystem faulty(disk);
      faulty.fail = [&](std::string_view what, const std::string&) {
        return what == c.op ? injected : Error();
      };
      Error e = quessel::ConvertDBF(faulty, console, table, csv, kBlockWrites);
      if (std::string_view(c.op) == "write") {
        EXPECT_EQ("write record 101: " + injected.Text(), e.Text());
        EXPECT_TRUE(e.Cause().Is(injected));
      } else {
        EXPECT_EQ(injected.Text(), e.Text());
        EXPECT_TRUE(e.Is(injected));
      }
      const bool keptWhole = std::string_view(c.op) == "rename" && !withOld;
      EXPECT_EQ(keptWhole ? 0u : c.removes, faulty.Count("remove"));
      if (keptWhole) {
        EXPECT_EQ(expected, disk.Read(faulty.lastTemporary));
        RemoveAbandonedTemporaries(disk, "/t/out");
      }
      ExpectNothingLeft(withOld ? old : "");
    }
  }
}

TEST_F(ConvertDBF, DirectoryFailurePassesUnchanged) {
  Put(DBFBuilder().Field("A", 'C', 2).Record({"1"}));
  Error injected("mkdir injected: Permission denied");
  fs.fail = [&](std::string_view op, const std::string&) {
    return op == "mkdir" ? injected : Error();
  };
  Error e = Convert();
  EXPECT_EQ(injected.Text(), e.Text());
  EXPECT_EQ(0u, fs.Count("create"));
  EXPECT_FALSE(disk.Stat("/t/out").ok());
  EXPECT_EQ(std::vector<std::string>{}, console.lines);
  ExpectFilesClosed();
}

TEST_F(ConvertDBF, MakesMissingDirectories) {
  csv = "/t/a/b/c/t.csv";
  Put(DBFBuilder().Field("A", 'C', 2).Record({"1"}));
  ASSERT_FALSE(Convert());
  EXPECT_EQ("A\n1\n", disk.Read(csv));
}

TEST_F(ConvertDBF, ReplacesALongerCSVWhole) {
  disk.WriteFile(csv, std::string(10000, 'z'));
  Put(DBFBuilder().Field("A", 'C', 2).Record({"1"}).Record({"2"}));
  ASSERT_FALSE(Convert());
  EXPECT_EQ("A\n1\n2\n", disk.Read(csv));
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
  EXPECT_EQ(std::vector<std::string>{"Records: 2, skipped: 0"}, console.lines);
  EXPECT_EQ(1u, fs.Count("create"));
}

TEST_F(ConvertDBF, CSVPathIsADirectory) {
  Put(DBFBuilder().Field("A", 'C', 2).Record({"1"}));
  disk.MakeDirs(csv);
  Error e = Convert();
  EXPECT_EQ(IsDirectoryError("open", csv).Text(), e.Text());
  EXPECT_EQ("open " + csv + ": ", e.Text().substr(0, csv.size() + 7));
  EXPECT_EQ(0u, fs.Count("create"));
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
  EXPECT_EQ(std::vector<std::string>{}, disk.Names(csv));
  EXPECT_EQ(std::vector<std::string>{}, console.lines);
  ExpectFilesClosed();
}

TEST_F(ConvertDBF, OpenErrorPassesUnchanged) {
  Error e = Convert();
  Result<std::unique_ptr<ReadableFile>> direct = disk.OpenForRead(table);
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().Text(), e.Text());
  // Nothing is created for a table that cannot be opened.
  EXPECT_FALSE(disk.Stat("/t/out").ok());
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
    Put(c.builder);
    FaultFileSystem faulty(disk);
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
  Put(DBFBuilder().Field("A", 'C', 2).Records(1));
  Error e = Convert();
  EXPECT_EQ("read record 1: EOF", e.Text());
  EXPECT_TRUE(e.Is(ErrEOF()));
}

constexpr size_t kTextFields = 17;
constexpr size_t kWideRecordSize = 1 + 8 + kTextFields * 250;

// A table whose CSV takes several output blocks and whose records take
// several read windows: an ID and 17 text fields of 250 bytes. Line
// lengths vary, so block boundaries fall at different places within lines;
// every ninth record is deleted; record 50 fills every field, so its line
// is longer than a whole block. Tables of different sizes agree on their
// common records.
struct WideTable {
  explicit WideTable(uint32_t records) {
    std::string header = "ID";
    builder.Field("ID", 'C', 8);
    for (size_t f = 1; f <= kTextFields; ++f) {
      const std::string name = "F" + std::to_string(f);
      builder.Field(name, 'C', 250);
      header += "," + name;
    }
    lines.emplace_back(0, header + "\n");
    uint32_t seed = 12345;
    for (uint32_t r = 1; r <= records; ++r) {
      seed = seed * 1103515245u + 12345u;
      std::vector<std::string> values(1 + kTextFields);
      values[0] = "R" + std::to_string(r);
      values[1].assign((seed >> 16) % 251, static_cast<char>('a' + r % 26));
      if (r == 50) {
        for (size_t f = 1; f <= kTextFields; ++f) values[f].assign(250, 'w');
      }
      const bool deleted = r % 9 == 0;
      builder.Record(values, deleted);
      if (deleted) {
        ++skipped;
        continue;
      }
      std::string line = values[0];
      for (size_t f = 1; f <= kTextFields; ++f) line += "," + values[f];
      lines.emplace_back(r, line + "\n");
      ++written;
    }
    for (const auto& line : lines) csv += line.second;
  }

  std::string Counts() const {
    return "Records: " + std::to_string(written) +
           ", skipped: " + std::to_string(skipped);
  }

  // The error of a conversion whose first failing write is that of output
  // block `block` (from 1), failing with `cause`. A block leaves when it is
  // full and its next byte arrives, so it is written by the line holding
  // byte block * 4096; the header line and the final flush pass the bare
  // error, record lines wrap it with their record number.
  std::string BlockError(size_t block, const std::string& cause) const {
    const size_t offset = block * kOutputBufferSize;
    size_t at = 0;
    for (const auto& [number, line] : lines) {
      if (offset < at + line.size()) {
        if (number == 0) return cause;
        return "write record " + std::to_string(number) + ": " + cause;
      }
      at += line.size();
    }
    return cause;
  }

  DBFBuilder builder;
  // Record number (0 for the header line) and line, for every line.
  std::vector<std::pair<uint32_t, std::string>> lines;
  std::string csv;
  uint32_t written = 0;
  uint32_t skipped = 0;
};

// Faults during conversions of a wide table, in memory, each with its exact
// outcome: the error text, the files left behind, and what the next attempt
// does.
class ConvertFaults : public testing::Test {
 protected:
  void SetUp() override { disk.WriteFile(table, wide.builder.Bytes()); }

  // Puts the old CSV in place, or removes any CSV.
  void PrepareCSV(bool old) {
    disk.MakeDirs("/t/out");
    if (old) {
      disk.WriteFile(csv, kOld);
    } else {
      disk.files.erase(disk.Key(csv));
    }
  }

  // What a failed conversion leaves: the old CSV as it was or none, no
  // temporary file, nothing printed, no file open.
  void ExpectUnchanged(bool old) {
    if (old) {
      EXPECT_EQ(std::vector<std::string>{"t.csv"}, disk.Names("/t/out"));
      EXPECT_EQ(kOld, disk.Read(csv));
    } else {
      EXPECT_EQ(std::vector<std::string>{}, disk.Names("/t/out"));
    }
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
    EXPECT_EQ(0u, disk.openFiles);
  }

  const std::string kOld = "ID\nold CSV of an earlier version\n";
  MemoryFileSystem disk;
  std::string table = "/t/in/t.dbf";
  std::string csv = "/t/out/t.csv";
  CapturingConsole console;
  WideTable wide{300};
};

// Every output block fails in turn, as on a disk that fills up at its first
// or at its last byte, and with an I/O error: nothing is written after the
// failure, and neither a partial CSV nor a temporary file is left.
TEST_F(ConvertFaults, WriteFailsInEveryBlock) {
  const size_t total = wide.csv.size();
  const size_t blocks = (total + kOutputBufferSize - 1) / kOutputBufferSize;
  ASSERT_GE(blocks, 8u);
  const std::string full =
      "write " + csv + ": There is not enough space on the disk.";
  const Error ioError("write " + csv + ": Input/output error");
  for (size_t block = 1; block <= blocks; ++block) {
    const size_t first = (block - 1) * kOutputBufferSize;
    const size_t last = std::min(block * kOutputBufferSize, total) - 1;
    for (bool old : {false, true}) {
      for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE("block " + std::to_string(block) + " of " +
                     std::to_string(blocks) + ", variant " +
                     std::to_string(variant) + (old ? ", old CSV" : ""));
        PrepareCSV(old);
        FaultFileSystem faulty(disk);
        if (variant == 0) faulty.writeLimit = static_cast<long long>(first);
        if (variant == 1) faulty.writeLimit = static_cast<long long>(last);
        size_t writes = 0;
        if (variant == 2) {
          faulty.fail = [&](std::string_view op, const std::string&) {
            return op == "write" && ++writes == block ? ioError : Error();
          };
        }
        Error e =
            quessel::ConvertDBF(faulty, console, table, csv, kBlockWrites);
        EXPECT_EQ(wide.BlockError(block, variant == 2 ? ioError.Text() : full),
                  e.Text());
        if (variant == 2) {
          EXPECT_TRUE(e.Is(ioError));
        }
        EXPECT_EQ(block, faulty.Count("write"));
        EXPECT_EQ(0u, faulty.Count("sync"));
        ExpectUnchanged(old);
      }
    }
  }
}

// When even the temporary file cannot be removed after a failed write, the
// write error is what is reported and the old CSV stays whole; the next
// conversion writes a file of its own, and the leftover goes at the next
// clean-up.
TEST_F(ConvertFaults, TemporaryFileThatCannotBeRemoved) {
  PrepareCSV(true);
  FaultFileSystem faulty(disk);
  faulty.writeLimit = 5000;
  faulty.fail = [](std::string_view op, const std::string& path) {
    return op == "remove" ? Error("remove " + path + ": Permission denied")
                          : Error();
  };
  Error e = quessel::ConvertDBF(faulty, console, table, csv, kBlockWrites);
  EXPECT_EQ(wide.BlockError(
                2, "write " + csv + ": There is not enough space on the disk."),
            e.Text());
  const std::string leftover =
      faulty.lastTemporary.substr(faulty.lastTemporary.rfind('/') + 1);
  EXPECT_EQ((std::vector<std::string>{leftover, "t.csv"}),
            disk.Names("/t/out"));
  EXPECT_EQ(kOld, disk.Read(csv));
  EXPECT_EQ(5000u, disk.Read(faulty.lastTemporary).size());

  ASSERT_FALSE(quessel::ConvertDBF(disk, console, table, csv));
  EXPECT_EQ((std::vector<std::string>{leftover, "t.csv"}),
            disk.Names("/t/out"));
  EXPECT_EQ(wide.csv, disk.Read(csv));
  EXPECT_EQ(std::vector<std::string>{wide.Counts()}, console.lines);
  RemoveAbandonedTemporaries(disk, "/t/out");
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, disk.Names("/t/out"));
}

// The program that writes the table may want it to itself again as soon
// as its last record has been read: the table is closed before the CSV is
// synced and put in place, on success and when that step fails.
TEST_F(ConvertFaults, TableIsClosedAfterItsLastRecord) {
  for (const char* failing : {"", "sync", "rename"}) {
    SCOPED_TRACE(failing);
    FaultFileSystem faulty(disk);
    faulty.fail = [&](std::string_view op, const std::string& path) {
      return op == failing ? Error(std::string(op) + " " + path + ": failed")
                           : Error();
    };
    Error e = quessel::ConvertDBF(faulty, console, table, csv);
    EXPECT_EQ(*failing != '\0', static_cast<bool>(e)) << e.Text();
    console.lines.clear();
    const std::vector<std::string>& log = faulty.log;
    auto close = std::find(log.begin(), log.end(), "close " + table);
    ASSERT_NE(log.end(), close);
    EXPECT_EQ(1, std::count(log.begin(), log.end(), "close " + table));
    // Every read of the table comes before, the sync and rename after.
    EXPECT_EQ(0, std::count(close, log.end(), "read " + table));
    EXPECT_EQ(1, faulty.Count("sync"));
    EXPECT_NE(log.end(),
              std::find_if(close, log.end(), [](const std::string& l) {
                return l.rfind("sync ", 0) == 0;
              }));
    EXPECT_EQ(*failing == 's' ? 0u : 1u, faulty.Count("rename"));
    EXPECT_EQ(*failing == 's' ? 0 : 1,
              std::count(close, log.end(), "rename " + csv));
  }
}

// A read of the table fails in each read window in turn; the error names
// the first record of that window.
TEST_F(ConvertFaults, ReadFailsInEveryWindow) {
  const uint32_t perWindow = static_cast<uint32_t>(
      std::max<size_t>(1, kReadAheadBytes / kWideRecordSize));
  const uint32_t windows = (300 + perWindow - 1) / perWindow;
  ASSERT_GE(windows, 4u);
  const Error injected("read " + table + ": Input/output error");
  for (uint32_t window = 1; window <= windows; ++window) {
    SCOPED_TRACE("window " + std::to_string(window));
    const bool old = window % 2 == 0;
    PrepareCSV(old);
    FaultFileSystem faulty(disk);
    bool writing = false;
    uint32_t reads = 0;
    faulty.fail = [&](std::string_view op, const std::string&) {
      if (op == "create") writing = true;
      return writing && op == "read" && ++reads == window ? injected : Error();
    };
    Error e = quessel::ConvertDBF(faulty, console, table, csv);
    EXPECT_EQ("read record " + std::to_string((window - 1) * perWindow + 1) +
                  ": " + injected.Text(),
              e.Text());
    EXPECT_TRUE(e.Cause().Is(injected));
    EXPECT_EQ(window, reads);
    ExpectUnchanged(old);
  }
}

// Another program grows or cuts the table while it is converted. The
// record count read at open holds for the whole conversion: appended
// records wait for the next conversion; a cut table fails at the record
// that is missing or cut, like a table that was short from the start.
TEST_F(ConvertFaults, TableChangedByAnotherWriterWhileRead) {
  const WideTable grown(340);
  const std::string before = wide.builder.Bytes();
  const std::string after = grown.builder.Bytes();
  // Only the record count in the header and the appended records differ.
  ASSERT_EQ(before.substr(8), after.substr(8, before.size() - 8));
  const size_t headerSize = before.size() - size_t{300} * kWideRecordSize;

  struct Case {
    const char* what;
    size_t cutAt;  // 0: the table grows instead
    std::string error;
  };
  const Case cases[] = {
      {"grown", 0, ""},
      {"cut inside record 150", headerSize + 149 * kWideRecordSize + 100,
       "read record 150: unexpected EOF"},
      {"cut behind record 149", headerSize + 149 * kWideRecordSize,
       "read record 150: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk.WriteFile(table, before);
    PrepareCSV(true);
    console.lines.clear();
    FaultFileSystem faulty(disk);
    bool writing = false;
    bool changed = false;
    faulty.fail = [&](std::string_view op, const std::string&) {
      if (op == "create") writing = true;
      if (writing && op == "read" && !changed) {
        changed = true;
        std::string& bytes = disk.files.at(disk.Key(table));
        if (c.cutAt == 0) {
          // As a writer would: records appended, then the count updated.
          bytes.append(after, before.size(), std::string::npos);
          bytes.replace(4, 4, after, 4, 4);
        } else {
          bytes.resize(c.cutAt);
        }
      }
      return Error();
    };
    Error e = quessel::ConvertDBF(faulty, console, table, csv);
    ASSERT_TRUE(changed);
    if (c.cutAt == 0) {
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(wide.csv, disk.Read(csv));
      EXPECT_EQ(std::vector<std::string>{wide.Counts()}, console.lines);
      EXPECT_EQ(after, disk.Read(table));
      // The next conversion takes the grown table whole.
      console.lines.clear();
      ASSERT_FALSE(quessel::ConvertDBF(disk, console, table, csv));
      EXPECT_EQ(grown.csv, disk.Read(csv));
      EXPECT_EQ(std::vector<std::string>{grown.Counts()}, console.lines);
    } else {
      EXPECT_EQ(c.error, e.Text());
      ExpectUnchanged(true);
    }
  }
}

// Memory must not grow with the table: a conversion of many records makes
// exactly as many allocations as one of a few. On the disk, as a CSV in
// memory would grow a string.
TEST(ConvertDBFOnDisk, AllocationsDoNotGrowWithRecords) {
  ScopedTempDir dir;
  const std::string table = dir.Path("in/t.dbf");
  const std::string csv = dir.Path("out/t.csv");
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

// ---------------------------------------------------------------------------
// Publishing: the CSV beside other writers and other programs' holds.

const bool kWindows = NativePathStyle() == PathStyle::windows;

// Two writers of one CSV, the second one running to its end while the first
// is in the middle of its writing: each publishes its own complete CSV, and
// the later complete one wins; a writer that fails publishes nothing.
TEST_F(ConvertDBF, TwoWritersOfOneCSVNeverMix) {
  DBFBuilder big;
  big.Field("V", 'C', 40);
  std::string bigCSV = "V\n";
  // 17 KB of CSV: five block writes.
  for (int i = 0; i < 1000; ++i) {
    std::string value = "first writer " + std::to_string(i);
    big.Record({value});
    bigCSV += value + "\n";
  }
  Put(big);
  const std::string other = "/t/in/other/t.dbf";
  disk.WriteFile(
      other,
      DBFBuilder().Field("V", 'C', 40).Record({"second writer"}).Bytes());
  const std::string otherCSV = "V\nsecond writer\n";

  for (bool firstFails : {false, true}) {
    SCOPED_TRACE(firstFails ? "the first writer fails" : "both complete");
    FaultFileSystem first(disk);
    if (firstFails) first.writeLimit = 8192;
    size_t writes = 0;
    first.fail = [&](std::string_view op, const std::string&) {
      if (op == "write" && ++writes == 2) {
        CapturingConsole quiet;
        EXPECT_FALSE(quessel::ConvertDBF(disk, quiet, other, csv));
        EXPECT_EQ(otherCSV, disk.Read(csv));
      }
      return Error();
    };
    Error e = quessel::ConvertDBF(first, console, table, csv, kBlockWrites);
    EXPECT_EQ(firstFails, static_cast<bool>(e));
    EXPECT_TRUE((firstFails ? otherCSV : bigCSV) == disk.Read(csv));
    EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
    ExpectFilesClosed();
  }
}

// A CSV that another program holds without sharing writing, a read-only
// CSV and one the account may not write (Windows codes 32, 33 and 5) are
// reported before the table is opened: no conversion work is done for
// nothing, and no 2 seconds are spent waiting.
TEST_F(ConvertDBF, CSVThatCannotBeReplacedIsFoundFirst) {
  Put(DBFBuilder().Field("A", 'C', 2).Record({"1"}));
  disk.WriteFile(csv, "old");
  for (uint32_t code : {32u, 33u, 5u}) {
    SCOPED_TRACE(code);
    fs.log.clear();
    const Error held("open " + csv + ": " + SystemMessage(code), code);
    fs.fail = [&](std::string_view op, const std::string& path) {
      return op == "probe" && path == csv ? held : Error();
    };
    Error e = Convert();
    EXPECT_TRUE(e.Is(held));
    EXPECT_EQ((std::vector<std::string>{"probe " + csv}), fs.log);
    EXPECT_EQ("old", disk.Read(csv));
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
  }
}

// Holds on the files of the final step, as virus scanners, indexers and
// sync agents take them for a moment, with the system's own codes. On
// Windows they are waited out for about 2 seconds in all; a hold that
// stays on the CSV itself (it cannot be opened for deletion) but shares
// writing gets the new content written into the CSV in place; any other
// hold that stays, on the temporary file say, fails the conversion and
// leaves the CSV alone. POSIX renames never wait for other programs, so
// the same codes (other errors there) fail at once.
TEST_F(ConvertDBF, HoldsOnTheFinalStep) {
  Put(DBFBuilder().Field("A", 'C', 2).Record({"1"}));
  const std::string fresh = "A\n1\n";
  auto holdError = [&](uint32_t code) {
    return Error("rename " + csv + ": " + SystemMessage(code), code);
  };
  // Access denied, sharing and lock violations.
  for (uint32_t code : {5u, 32u, 33u}) {
    SCOPED_TRACE(code);
    disk.WriteFile(csv, "old");
    FaultFileSystem faulty(disk);
    int failures = 3;
    faulty.fail = [&](std::string_view op, const std::string&) {
      return op == "rename" && failures-- > 0 ? holdError(code) : Error();
    };
    Error e = quessel::ConvertDBF(faulty, console, table, csv);
    if (kWindows) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(4u, faulty.Count("rename"));
      EXPECT_EQ(fresh, disk.Read(csv));
    } else {
      EXPECT_EQ(holdError(code).Text(), e.Text());
      EXPECT_EQ(1u, faulty.Count("rename"));
      EXPECT_EQ("old", disk.Read(csv));
    }
    EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
  }
  if (!kWindows) return;

  struct Case {
    const char* what;
    bool oldCSV;
    bool csvHeld;  // the CSV cannot be opened for deletion
    bool overwriteFails;
    std::string error;  // empty: the new content is in place
  };
  const Case cases[] = {
      {"held CSV written in place", true, true, false, ""},
      {"held CSV shares no writing", true, true, true, holdError(32).Text()},
      {"hold on the temporary file", true, false, false, holdError(32).Text()},
      {"no CSV", false, false, false, holdError(32).Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    disk.RemoveAll("/t/out");
    if (c.oldCSV) disk.WriteFile(csv, "old content, longer than the new");
    FaultFileSystem faulty(disk);
    faulty.fail = [&](std::string_view op, const std::string&) {
      if (op == "rename") return holdError(32);
      if (op == "replaceable" && c.csvHeld) {
        return Error("open " + csv + ": " + SystemMessage(32), 32);
      }
      if (op == "overwrite" && c.overwriteFails) {
        return Error("open " + csv + ": " + SystemMessage(32), 32);
      }
      return Error();
    };
    // The data's time reaches the CSV written in place too.
    ConvertOptions stamped;
    stamped.modTime = 1000000;
    double seconds = 0;
    Error e = TimedConvert(faulty, console, table, csv, stamped, seconds);
    EXPECT_EQ(c.error, e.Text());
    EXPECT_EQ(9u, faulty.Count("rename"));
    EXPECT_EQ(c.csvHeld ? 1u : 0u, faulty.Count("overwrite"));
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 4.0);
    if (c.oldCSV) {
      EXPECT_EQ(c.error.empty() ? fresh : "old content, longer than the new",
                disk.Read(csv));
      EXPECT_EQ(c.error.empty(), disk.Stat(csv)->modTime == *stamped.modTime);
      EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
    } else {
      // The complete new file is kept while there is no CSV at all.
      EXPECT_EQ(fresh, disk.Read(faulty.lastTemporary));
      RemoveAbandonedTemporaries(disk, "/t/out");
      EXPECT_EQ(std::vector<std::string>{}, OutNames());
    }
    ExpectFilesClosed();
  }
}

// Windows volumes whose rename cannot replace a file that another program
// has open (FAT, exFAT, many shares): a reader that shares deletion, which
// the POSIX rename would pass, still keeps the CSV from being replaced.
// Such a refusal, with the system's own codes, sends the new content into
// the CSV in place at once, with no waiting that the hold would make last
// in every cycle; a holder that shares no writing either leaves the old
// CSV and the rename's error.
TEST_F(ConvertDBF, HeldTargetIsWrittenInPlaceAtOnce) {
  Put(DBFBuilder().Field("A", 'C', 2).Record({"1"}));
  const std::string fresh = "A\n1\n";
  const struct {
    const char* what;
    uint32_t code;
    bool sharesWriting;
  } cases[] = {
      {"classic rename, access denied", kWinErrorAccessDenied, true},
      {"rename by name, sharing violation", kWinErrorSharingViolation, true},
      {"holder shares no writing", kWinErrorAccessDenied, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    disk.WriteFile(csv, "old content, longer than the new");
    FaultFileSystem faulty(disk);
    const Error refused = Error("rename " + csv + ": " + SystemMessage(c.code),
                                ErrorKind::heldTarget, c.code);
    faulty.fail = [&](std::string_view op, const std::string&) {
      if (op == "rename") return refused;
      if (op == "overwrite" && !c.sharesWriting) {
        return test::WinFileError("open", csv, kWinErrorSharingViolation);
      }
      return Error();
    };
    ConvertOptions stamped;
    stamped.modTime = 2000000;
    double seconds = 0;
    Error e = TimedConvert(faulty, console, table, csv, stamped, seconds);
    EXPECT_LT(seconds, 1.0);
    EXPECT_EQ(1u, faulty.Count("rename"));
    EXPECT_EQ(1u, faulty.Count("overwrite"));
    EXPECT_EQ(0u, faulty.Count("replaceable"));
    if (c.sharesWriting) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(fresh, disk.Read(csv));
      EXPECT_EQ(*stamped.modTime, disk.Stat(csv)->modTime);
    } else {
      EXPECT_EQ(refused.Text(), e.Text());
      EXPECT_EQ("old content, longer than the new", disk.Read(csv));
    }
    EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
    ExpectFilesClosed();
  }
}

// The in-place rewrite on a volume whose rename cannot replace the held
// CSV. A full volume fails the reservation with the old CSV whole and no
// note; a copy cut short at its first, middle or last 64 KiB block (the
// share gone, a kill) leaves the CSV noted as damaged and the complete new
// file kept, and the next conversion puts a whole CSV in place and takes
// the note away.
TEST_F(ConvertDBF, AnInPlaceRewriteCutShortIsNotedAndDoneAgain) {
  DBFBuilder builder;
  builder.Field("A", 'C', 100);
  for (int i = 0; i < 2500; ++i) {
    builder.Record({std::string(90, 'r') + std::to_string(i)});
  }
  Put(builder);
  ASSERT_FALSE(quessel::ConvertDBF(disk, console, table, csv));
  const std::string fresh = disk.Read(csv);
  ASSERT_EQ(4u, (fresh.size() + 65535) / 65536);  // blocks of the copy
  const std::string old(150000, 'o');
  const Error refused("rename " + csv + ": " + SystemMessage(5),
                      ErrorKind::heldTarget, 5);
  const Error full("write " + csv + ": There is not enough space on the disk.",
                   112);
  struct Case {
    const char* what;
    int failingWrite;  // of the copy, from 1; 0: the reservation fails
    bool damaged;
  };
  const Case kCases[] = {
      {"no room on the volume", 0, false},
      {"first block", 1, true},
      {"middle block", 2, true},
      {"last block", 4, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    disk.RemoveAll("/t/out");
    disk.WriteFile(csv, old);
    DamagedCSVs notes(disk, "/state/damaged.txt");
    ConvertOptions options;
    options.damaged = &notes;
    FaultFileSystem faulty(disk);
    int copyWrites = -1;  // counting once the CSV is open in place
    faulty.fail = [&](std::string_view op, const std::string&) {
      if (op == "rename") return refused;
      if (op == "overwrite") {
        copyWrites = 0;
        if (c.failingWrite == 0) return full;
      }
      if (op == "write" && copyWrites >= 0 && ++copyWrites == c.failingWrite) {
        return full;
      }
      return Error();
    };
    Error e = quessel::ConvertDBF(faulty, console, table, csv, options);
    EXPECT_EQ(full.Text(), e.Text());
    ExpectFilesClosed();
    if (!c.damaged) {
      EXPECT_EQ(old, disk.Read(csv));
      EXPECT_FALSE(notes.Contains(disk.IdentityOf(csv)));
      EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
      EXPECT_FALSE(disk.Stat("/state/damaged.txt").ok());
      continue;
    }
    // Part new, part old: neither, and never shorter than both.
    const std::string cut = disk.Read(csv);
    EXPECT_EQ(fresh.size(), cut.size());
    const size_t copied = static_cast<size_t>(c.failingWrite - 1) * 65536;
    EXPECT_EQ(fresh.substr(0, copied), cut.substr(0, copied));
    EXPECT_NE(fresh, cut);
    EXPECT_TRUE(notes.Contains(disk.IdentityOf(csv)));
    EXPECT_EQ(fresh, disk.Read(faulty.lastTemporary));
    // Known after a restart too.
    DamagedCSVs restarted(disk, "/state/damaged.txt");
    ASSERT_FALSE(restarted.Load());
    EXPECT_TRUE(restarted.Contains(disk.IdentityOf(csv)));

    // The next conversion, the CSV still held, finishes the rewrite.
    faulty.fail = [&](std::string_view op, const std::string&) {
      return op == "rename" ? refused : Error();
    };
    options.damaged = &restarted;
    e = quessel::ConvertDBF(faulty, console, table, csv, options);
    EXPECT_FALSE(e) << e.Text();
    EXPECT_EQ(fresh, disk.Read(csv));
    EXPECT_FALSE(restarted.Contains(disk.IdentityOf(csv)));
    EXPECT_FALSE(disk.Stat("/state/damaged.txt").ok());
    RemoveAbandonedTemporaries(disk, "/t/out");
    EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
  }
}

// Another service's clean-up may run at any moment: the temporary file is
// open, and so spared, until the rename has put it in place.
TEST_F(ConvertDBF, TemporaryFileStaysOpenUntilItIsInPlace) {
  Put(DBFBuilder().Field("A", 'C', 2).Record({"1"}));
  disk.WriteFile(csv, "old");
  size_t sparedAt = 0;
  fs.fail = [&](std::string_view op, const std::string&) {
    if (op == "rename") {
      RemoveAbandonedTemporaries(disk, "/t/out");
      sparedAt = disk.Names("/t/out").size();
    }
    return Error();
  };
  ASSERT_FALSE(Convert());
  EXPECT_EQ(2u, sparedAt) << "the temporary file beside the old CSV";
  EXPECT_EQ("A\n1\n", disk.Read(csv));
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, OutNames());
  ExpectFilesClosed();
}

// Whatever stands under the name an earlier version used for its temporary
// file is neither followed, nor written, nor in the way.
TEST(ConvertDBFOnDisk, EntriesUnderTheOldTemporaryNameAreLeftAlone) {
  ScopedTempDir dir;
  const std::string table = dir.Path("in/t.dbf");
  const std::string csv = dir.Path("out/t.csv");
  DBFBuilder().Field("A", 'C', 2).Record({"1"}).Write(table);
  const std::string old = csv + ".tmp";
  const std::string outside = dir.Path("outside.txt");
  struct Case {
    const char* what;
    bool (*make)(const std::string& old, const std::string& outside);
  };
  const Case cases[] = {
      {"directory",
       [](const std::string& at, const std::string&) {
         MakeDirs(at + "/inside");
         return true;
       }},
      {"link to a file outside",
       [](const std::string& at, const std::string& target) {
         std::error_code ec;
         std::filesystem::create_symlink(std::filesystem::u8path(target),
                                         std::filesystem::u8path(at), ec);
         return !ec;
       }},
#ifndef _WIN32
      {"FIFO",
       [](const std::string& at, const std::string&) {
         return ::mkfifo(at.c_str(), 0644) == 0;
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(std::filesystem::u8path(dir.Path("out")));
    MakeDirs(dir.Path("out"));
    WriteFileBytes(outside, "not to be touched");
    if (!c.make(old, outside)) {
      // Wine cannot make every kind of entry.
      continue;
    }
    CapturingConsole console;
    ASSERT_FALSE(quessel::ConvertDBF(RealFileSystem(), console, table, csv));
    EXPECT_EQ("A\n1\n", ReadFileBytes(csv));
    EXPECT_EQ((std::vector<std::string>{"t.csv", "t.csv.tmp"}),
              ListNames(dir.Path("out")));
    EXPECT_EQ("not to be touched", ReadFileBytes(outside));
  }
}

// A table name of 251 bytes gives a CSV name of 255, the longest a file
// system takes: the temporary file's name does not grow with it.
TEST(ConvertDBFOnDisk, CSVNamesUpToTheSystemsLimit) {
  ScopedTempDir dir;
  const std::string base(251, 'n');
  const std::string table = dir.Path("in/" + base + ".dbf");
  const std::string csv = OutputName(table, dir.Path("out"));
  ASSERT_EQ(dir.Path("out/" + base + ".csv"), csv);
  DBFBuilder().Field("A", 'C', 2).Record({"1"}).Write(table);
  CapturingConsole console;
  ASSERT_FALSE(quessel::ConvertDBF(RealFileSystem(), console, table, csv));
  EXPECT_EQ("A\n1\n", ReadFileBytes(csv));
  EXPECT_EQ(std::vector<std::string>{base + ".csv"},
            ListNames(dir.Path("out")));
}

// The final step's error names the CSV, never the temporary file: a real
// rename onto a directory that appeared during the conversion.
TEST(ConvertDBFOnDisk, RenameErrorNamesTheCSV) {
  ScopedTempDir dir;
  const std::string table = dir.Path("in/t.dbf");
  const std::string csv = dir.Path("out/t.csv");
  DBFBuilder().Field("A", 'C', 2).Record({"1"}).Write(table);
  FaultFileSystem fs(RealFileSystem());
  fs.fail = [&](std::string_view op, const std::string&) {
    if (op == "rename") MakeDirs(csv + "/inside");
    return Error();
  };
  CapturingConsole console;
  Error e = quessel::ConvertDBF(fs, console, table, csv);
  ASSERT_TRUE(e);
  EXPECT_NE(0u, e.Code());
  EXPECT_EQ("rename " + csv + ": " + SystemMessage(e.Code()), e.Text());
  EXPECT_EQ(std::vector<std::string>{}, console.lines);
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, ListNames(dir.Path("out")));
}

#ifdef _WIN32
// Real holds by another handle: one that shares no writing is found before
// the table is read; one that shares reading and writing but not deletion
// keeps the CSV from being replaced, and the new content is written into it.
TEST(ConvertDBFOnDisk, CSVHeldByAnotherProgram) {
  ScopedTempDir dir;
  const std::string table = dir.Path("in/t.dbf");
  const std::string csv = dir.Path("out/t.csv");
  DBFBuilder().Field("A", 'C', 2).Record({"1"}).Write(table);
  WriteFileBytes(csv, "old content, longer than the new");
  const std::wstring wide = std::filesystem::u8path(csv).wstring();
  CapturingConsole console;
  {
    HANDLE held = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    FaultFileSystem fs(RealFileSystem());
    Error e = quessel::ConvertDBF(fs, console, table, csv);
    ::CloseHandle(held);
    EXPECT_EQ("open " + csv + ": " + SystemMessage(32), e.Text());
    EXPECT_EQ(0u, fs.Count("open"));
  }
  HANDLE held = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  Error e = quessel::ConvertDBF(RealFileSystem(), console, table, csv);
  ::CloseHandle(held);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ("A\n1\n", ReadFileBytes(csv));
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, ListNames(dir.Path("out")));
}

// A read-only CSV is refused before the table is opened, with the system's
// message, and at once; once writable again it is replaced.
TEST(ConvertDBFOnDisk, ReadOnlyCSVIsRefusedAtOnce) {
  ScopedTempDir dir;
  const std::string table = dir.Path("in/t.dbf");
  const std::string csv = dir.Path("out/t.csv");
  DBFBuilder().Field("A", 'C', 2).Record({"1"}).Write(table);
  WriteFileBytes(csv, "old");
  const std::wstring wide = std::filesystem::u8path(csv).wstring();
  ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_READONLY));
  CapturingConsole console;
  FaultFileSystem fs(RealFileSystem());
  double seconds = 0;
  Error e = TimedConvert(fs, console, table, csv, ConvertOptions(), seconds);
  EXPECT_EQ("open " + csv + ": " + SystemMessage(5), e.Text());
  EXPECT_EQ(0u, fs.Count("open"));
  // No temporary file, so no final step whose retries could take time.
  EXPECT_EQ(0u, fs.Count("create"));
  EXPECT_EQ(0u, fs.Count("rename"));
  EXPECT_LT(seconds, 1.0);
  EXPECT_EQ("old", ReadFileBytes(csv));
  ASSERT_TRUE(::SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL));
  e = quessel::ConvertDBF(fs, console, table, csv);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ("A\n1\n", ReadFileBytes(csv));
}
#endif

ConvertOptions MemoOn() {
  ConvertOptions options;
  options.memo = true;
  return options;
}

ConvertOptions UTF8(uint32_t codePage = 0) {
  ConvertOptions options;
  options.utf8 = true;
  options.codePage = codePage;
  return options;
}

// One table of each memo kind: the text replaces the block number, is
// trimmed and quoted like any value, and a text longer than the output
// buffer is written whole.
TEST_F(ConvertDBF, MemoFieldsGiveTheirText) {
  struct Kind {
    const char* name;
    uint8_t version;
    MemoFormat format;
    const char* memoFile;
    bool binary;     // 4-byte references
    char otherType;  // a second memo field type of this version
  };
  const Kind kinds[] = {
      {"dBase III", 0x83, MemoFormat::dBase3, "in/t.dbt", false, 'M'},
      {"dBase IV", 0x8B, MemoFormat::dBase4, "in/t.DBT", false, 'B'},
      {"FoxPro 2", 0xF5, MemoFormat::foxPro, "in/t.fpt", false, 'G'},
      {"Visual FoxPro", 0x30, MemoFormat::foxPro, "in/t.FPT", true, 'W'},
  };
  std::string longText(6000, 'x');
  longText[100] = '"';
  longText[5000] = '"';
  std::string longCSV = longText.substr(0, 101) + "\"" +
                        longText.substr(101, 4900) + "\"" +
                        longText.substr(5001);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    MemoBuilder memo(k.format);
    uint32_t hello = memo.Add("  Hello, world \r\n");
    uint32_t lines = memo.Add("two\nlines");
    uint32_t big = memo.Add(longText);
    uint32_t other = memo.Add("other");
    auto ref = [&](uint32_t block) {
      return k.binary ? Uint32LE(block) : MemoReference(block);
    };
    uint8_t width = k.binary ? 4 : 10;
    Put(DBFBuilder()
            .Version(k.version)
            .Field("NAME", 'C', 6)
            .Field("NOTE", 'M', width)
            .Field("MORE", k.otherType, width)
            .Record({"a", ref(hello), ref(0)})
            .Record({"b", ref(99), ref(99)}, /*deleted=*/true)  // never read
            .Record({"c", k.binary ? std::string(4, '\0') : "", ref(other)})
            .Record({"d", ref(lines), ref(big)}));
    disk.WriteFile(std::string("/t/") + k.memoFile, memo.Bytes());

    ASSERT_FALSE(Convert(MemoOn()));
    EXPECT_EQ(
        "NAME,NOTE,MORE\n"
        "a,\"Hello, world\",\n"
        "c,,other\n"
        "d,\"two\nlines\",\"" +
            longCSV + "\"\n",
        disk.Read(csv));
    EXPECT_EQ(std::vector<std::string>{"Records: 3, skipped: 1"},
              console.lines);
    console.lines.clear();
    disk.RemoveAll(std::string("/t/") + k.memoFile);
  }
}

// Without the key, memo fields keep their stored block numbers and the
// memo file is never opened.
TEST_F(ConvertDBF, MemoOffKeepsBlockNumbers) {
  Put(DBFBuilder()
          .Version(0x83)
          .Field("NOTE", 'M', 10)
          .Record({MemoReference(7)}));
  ASSERT_FALSE(Convert());
  EXPECT_EQ("NOTE\n7\n", disk.Read(csv));
  for (const std::string& call : fs.log) {
    EXPECT_EQ(std::string::npos, call.find("t.dbt")) << call;
  }
}

TEST_F(ConvertDBF, MemoFailuresFailTheTableNamingTheMemoFile) {
  Put(DBFBuilder()
          .Version(0x83)
          .Field("NOTE", 'M', 10)
          .Record({MemoReference(1)})
          .Record({MemoReference(9)}));
  // No memo file: nothing is created.
  EXPECT_EQ("memo /t/in/t.dbt: file not found", Convert(MemoOn()).Text());
  ExpectNoCSV();

  MemoBuilder memo(MemoFormat::dBase3);
  memo.Add("one");
  disk.WriteFile("/t/in/t.dbt", memo.Bytes());
  EXPECT_EQ("read record 2: memo /t/in/t.dbt: block 9 past the end of the file",
            Convert(MemoOn()).Text());
  ExpectNoCSV();
  disk.RemoveAll("/t/in/t.dbt");

  // A table without memo fields needs no memo file.
  Put(DBFBuilder().Field("N", 'C', 1).Record({"x"}));
  ASSERT_FALSE(Convert(MemoOn()));
  EXPECT_EQ("N\nx\n", disk.Read(csv));
}

// Lines with memos go to the buffer field by field, in the options' format
// too (a memo is text: no decimal comma), and a failure while writing one
// is the record's write failure, not a memo's.
TEST_F(ConvertDBF, MemoLinesTakeTheCSVFormat) {
  MemoBuilder memo(MemoFormat::dBase3);
  uint32_t note = memo.Add("a;b\r\nc");
  uint32_t number = memo.Add("1.5");
  Put(DBFBuilder()
          .Version(0x83)
          .Field("NOTE", 'M', 10)
          .Field("PRICE", 'N', 8, 2)
          .Record({MemoReference(note), "    1.50"})
          .Record({MemoReference(number), "   -2.25"}));
  disk.WriteFile("/t/in/t.dbt", memo.Bytes());
  ConvertOptions options = MemoOn();
  options.format = {';', LineEnding::crlf};
  options.decimalComma = true;
  ASSERT_FALSE(Convert(options));
  EXPECT_EQ("NOTE;PRICE\r\n\"a;b\r\nc\";1,50\r\n1.5;-2,25\r\n", disk.Read(csv));

  // The header's 12 bytes fill the first 8-byte block; the second one
  // leaves during the first record.
  FaultFileSystem faulty(disk);
  faulty.writeLimit = 8;
  options.writeBytes = 8;
  EXPECT_EQ("write record 1: write " + csv +
                ": There is not enough space on the disk.",
            quessel::ConvertDBF(faulty, console, table, csv, options).Text());
}

// The code page from the setting, else a .cpg file, else the language
// driver, else 1252; field names and texts converted, the trim applied to
// the converted text.
TEST_F(ConvertDBF, UTF8FromEachSourceOfTheCodePage) {
  struct Case {
    const char* name;
    uint8_t driver;
    const char* cpg;  // nullptr: no .cpg file
    uint32_t setting;
    std::string nameBytes;
    std::string value;
    std::string utf8;
  };
  const Case cases[] = {
      {"1252 by default", 0x00, nullptr, 0, "CAF\xC9", "caf\xE9 \xA0",
       "CAF\u00C9,N\ncaf\u00E9,1\n"},
      {"1252 from byte 29", 0x03, nullptr, 0, "CAF\xC9", "\x80 5",
       "CAF\u00C9,N\n\u20AC 5,1\n"},
      {"1251 from byte 29", 0xC9, nullptr, 0, "\xC8\xCC\xDF",
       "\xCF\xF0\xE8\xE2\xE5\xF2, \x98",
       "\u0418\u041C\u042F,N\n\"\u041F\u0440\u0438\u0432\u0435\u0442, "
       "\uFFFD\",1\n"},
      // 0xFF is the no-break space of 866, trimmed once converted.
      {"866 from byte 29", 0x26, nullptr, 0, "\x88\x8C\x9F",
       "\xFF\x8F\xE0\xA8\xA2\xA5\xE2\xFF",
       "\u0418\u041C\u042F,N\n\u041F\u0440\u0438\u0432\u0435\u0442,1\n"},
      {"437 from byte 29", 0x01, nullptr, 0, "NAME", "\xC9\xCD\xBB",
       "NAME,N\n\u2554\u2550\u2557,1\n"},
      {"866 from a .cpg file", 0xC9, "866\r\n", 0, "NAME", "\x8F\xE0\xA8",
       "NAME,N\n\u041F\u0440\u0438,1\n"},
      {"1251 from the setting", 0x26, "866", 1251, "NAME", "\xCF\xF0\xE8",
       "NAME,N\n\u041F\u0440\u0438,1\n"},
      {"437 from the setting", 0x00, nullptr, 437, "NAME", "\xC9",
       "NAME,N\n\u2554,1\n"},
      // ASCII and white space alone: the bytes as they are.
      {"ASCII", 0x26, nullptr, 0, "NAME", "\tplain \"text\"",
       "NAME,N\n\"plain \"\"text\"\"\",1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(DBFBuilder()
            .LanguageDriver(c.driver)
            .Field(c.nameBytes, 'C', 20)
            .Field("N", 'N', 3)
            .Record({c.value, "1"}));
    disk.RemoveAll("/t/in/t.cpg");
    if (c.cpg != nullptr) disk.WriteFile("/t/in/t.cpg", c.cpg);
    ASSERT_FALSE(Convert(UTF8(c.setting)));
    EXPECT_EQ(c.utf8, disk.Read(csv));
    console.lines.clear();
  }
}

TEST_F(ConvertDBF, ByteOrderMarkStartsTheCSV) {
  Put(DBFBuilder().Field("N", 'C', 3).Record({"\xE9"}));
  ConvertOptions options;
  options.bom = true;
  ASSERT_FALSE(Convert(options));
  // The mark alone does not convert anything.
  EXPECT_EQ("\xEF\xBB\xBFN\n\xE9\n", disk.Read(csv));
  options.utf8 = true;
  ASSERT_FALSE(Convert(options));
  EXPECT_EQ("\xEF\xBB\xBFN\n\u00E9\n", disk.Read(csv));
}

TEST_F(ConvertDBF, UTF8FailsForACodePageWithoutConverter) {
  // Mazovia, named by byte 29 of some Polish tables.
  Put(DBFBuilder().LanguageDriver(0x69).Field("N", 'C', 3).Record({"\xE9"}));
  EXPECT_EQ("code page 620: no converter on this system",
            Convert(UTF8()).Text());
  ExpectNoCSV();
  disk.WriteFile("/t/in/t.cpg", "Latin-9");
  EXPECT_EQ("code page file /t/in/t.cpg: unknown code page",
            Convert(UTF8()).Text());
  ExpectNoCSV();
}

// dbase-rs/cp936.dbf of the public test tables: GBK, named by byte 29.
TEST_F(ConvertDBF, UTF8ReadsDoubleByteCodePages) {
  std::string bytes(
      "\x03\x7c\x0b\x1a\x01\x00\x00\x00\x41\x00\x33\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x4d\x00\x00"
      "\x54\x45\x53\x54\x00\x00\x00\x00\x00\x00\x00\x43\x00\x00\x00\x00"
      "\x32\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x0d\x20\xb2\xe2\xca\xd4\xd6\xd0\xce\xc4",
      74);
  bytes += std::string(42, ' ') + "\x1a";
  disk.WriteFile(table, bytes);
  ASSERT_FALSE(Convert(UTF8()));
  EXPECT_EQ("TEST\n\u6D4B\u8BD5\u4E2D\u6587\n", disk.Read(csv));
}

// Visual FoxPro fields with null and length bits: the bits decide the
// stored text first, the converter then turns it into UTF-8.
TEST_F(ConvertDBF, UTF8AfterVisualFoxProNullAndLengthBits) {
  // Bits: NAME null 0; V length 1, V null 2.
  Put(DBFBuilder()
          .Version(0x30)
          .LanguageDriver(0xC9)
          .RawDescriptor(FoxProDescriptor("NAME", 'C', 6, 0x02))
          .RawDescriptor(FoxProDescriptor("V", 'V', 6, 0x02))
          .RawDescriptor(FoxProDescriptor("_NullFlags", '0', 1, 0x05))
          .FoxProArea()
          .RawRecord(
              std::string(" \xCF\xF0\xE8   \xE2\xE5\xF2\0\0\x03\x02", 14))
          .RawRecord(std::string(" xxxxxx\xE2 \xE5\xF2  \x01", 14)));
  ASSERT_FALSE(Convert(UTF8()));
  EXPECT_EQ(
      "NAME,V\n"
      "\u041F\u0440\u0438,\u0432\u0435\u0442\n"
      ",\u0432 \u0435\u0442\n",
      disk.Read(csv));
}

TEST_F(ConvertDBF, MemoTextIsConvertedToo) {
  MemoBuilder memo(MemoFormat::foxPro);
  uint32_t block = memo.Add("\x8F\xE0\xA8\xA2\xA5\xE2 \xFF");
  Put(DBFBuilder()
          .Version(0x30)
          .LanguageDriver(0x65)
          .Field("NOTE", 'M', 4)
          .Record({Uint32LE(block)}));
  disk.WriteFile("/t/in/t.fpt", memo.Bytes());
  ConvertOptions options = UTF8();
  options.memo = true;
  ASSERT_FALSE(Convert(options));
  EXPECT_EQ("NOTE\n\u041F\u0440\u0438\u0432\u0435\u0442\n", disk.Read(csv));
}

// With every option on, memory still does not grow with the table.
TEST(ConvertDBFOnDisk, AllocationsDoNotGrowWithRecordsWithEveryOption) {
  ScopedTempDir dir;
  const std::string table = dir.Path("in/t.dbf");
  const std::string csv = dir.Path("out/t.csv");
  auto allocationsFor = [&](int records) {
    MemoBuilder memo(MemoFormat::dBase3);
    DBFBuilder builder;
    builder.Version(0x83)
        .LanguageDriver(0x26)
        .Field("NAME", 'C', 20)
        .Field("NOTE", 'M', 10)
        .Field("PRICE", 'N', 12, 2)
        .Field("SECRET", 'C', 12);
    for (int i = 0; i < records; ++i) {
      uint32_t block = memo.Add("\x8F\xE0\xA8 memo " + std::to_string(i % 50));
      builder.Record({"\x8F\xE0\xA8, " + std::to_string(i),
                      MemoReference(block), std::to_string(i) + ".25", "x"},
                     /*deleted=*/i % 7 == 3);
    }
    builder.Write(table);
    WriteFileBytes(dir.Path("in/t.dbt"), memo.Bytes());
    ConvertOptions options = UTF8();
    options.memo = true;
    options.bom = true;
    options.format = {';', LineEnding::crlf};
    options.decimalComma = true;
    options.includeDeleted = true;
    options.deletedColumn = true;
    options.trim = TextTrim::right;
    options.omitFields = {"SEC*"};
    CapturingConsole quiet;
    AllocationCounter counter;
    Error e = quessel::ConvertDBF(RealFileSystem(), quiet, table, csv, options);
    size_t count = counter.Count();
    EXPECT_FALSE(e) << e.Text();
    return count;
  };
  allocationsFor(10);
  size_t few = allocationsFor(10);
  size_t many = allocationsFor(3000);
  EXPECT_EQ(few, many);
}

// A table of more than a few blocks converted by several threads, each
// block's text made on its own: the CSV, the counts line and every error
// text are those of one thread, the record numbers included.
TEST_F(ConvertDBF, BlocksOnSeveralThreadsGiveTheBytesOfOne) {
  MemoBuilder memo(MemoFormat::dBase3);
  std::vector<uint32_t> notes;
  for (uint32_t k = 0; k < 6; ++k) {
    // Texts of every length, one longer than a 4096-byte write.
    notes.push_back(
        memo.Add(k == 3 ? std::string(5000, 'm')
                        : "note, " + std::string(size_t{37} * k, 'n')));
  }
  const std::string memoBytes = memo.Bytes();
  auto makeTable = [&](uint32_t records, std::vector<uint32_t> deleted,
                       uint32_t badMemoAt = UINT32_MAX) {
    DBFBuilder builder;
    builder.Version(0x83)
        .Field("ID", 'N', 6)
        .Field("NAME", 'C', 12)
        .Field("BORN", 'D', 8)
        .Field("NOTE", 'M', 10);
    for (uint32_t i = 0; i < records; ++i) {
      std::string name = "n\xE9" + std::to_string(i) + (i % 4 ? "" : ",q");
      std::string note = i == badMemoAt
                             ? MemoReference(4000)
                             : MemoReference(notes[i % notes.size()]);
      builder.Record(
          {std::to_string(i), name, "20240229", note},
          std::find(deleted.begin(), deleted.end(), i) != deleted.end());
    }
    return builder;
  };
  struct Case {
    const char* name;
    DBFBuilder builder;
    bool memo;
    bool utf8;
    long long writeLimit;  // -1: none
  };
  // Blocks of 3 records; threads take a table of 4 blocks or more.
  const Case cases[] = {
      {"below the blocks for threads", makeTable(11, {}), true, false, -1},
      {"just enough blocks", makeTable(12, {}), true, false, -1},
      {"one past whole blocks", makeTable(13, {}), true, false, -1},
      {"deleted records at block borders",
       makeTable(40, {0, 2, 3, 5, 6, 38, 39}), true, false, -1},
      {"every record of a block deleted", makeTable(30, {9, 10, 11}), false,
       false, -1},
      {"text converted on each thread", makeTable(50, {7}), true, true, -1},
      {"a memo past the end in the second block", makeTable(40, {}, 4), true,
       false, -1},
      {"a memo past the end in the last block", makeTable(40, {}, 38), true,
       false, -1},
      {"more records counted than present", makeTable(40, {}).Records(47), true,
       false, -1},
      {"a disk full in the first block", makeTable(400, {}), true, false, 1000},
      {"a disk full in a later block", makeTable(400, {}), true, false, 9000},
      {"a disk full at the final flush", makeTable(400, {}), false, false,
       12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.builder);
    disk.WriteFile("/t/in/t.dbt", memoBytes);
    ConvertOptions options = kBlockWrites;
    options.memo = c.memo;
    options.utf8 = c.utf8;
    options.codePage = c.utf8 ? 1252 : 0;
    options.blockRecords = 3;
    auto run = [&](SpareWorkers* spare, std::string& bytes,
                   std::vector<std::string>& lines) {
      FaultFileSystem faulty(disk);
      faulty.writeLimit = c.writeLimit;
      options.spare = spare;
      console.lines.clear();
      Error e = quessel::ConvertDBF(faulty, console, table, csv, options);
      bytes = disk.files.count(disk.Key(csv)) ? disk.Read(csv) : "(none)";
      lines = console.lines;
      disk.RemoveAll("/t/out");
      ExpectFilesClosed();
      return e.Text();
    };
    std::string oneBytes;
    std::vector<std::string> oneLines;
    const std::string oneError = run(nullptr, oneBytes, oneLines);
    for (int workers : {2, 4}) {
      SCOPED_TRACE(workers);
      SpareWorkers spare(workers);
      std::string bytes;
      std::vector<std::string> lines;
      EXPECT_EQ(oneError, run(&spare, bytes, lines));
      EXPECT_EQ(oneBytes, bytes);
      EXPECT_EQ(oneLines, lines);
      // Every borrowed worker went back.
      EXPECT_EQ(workers - 1, spare.Borrow(workers));
    }
  }
}

TEST_F(ConvertDBF, StopBeforeTheBlocksOfSeveralThreadsLeavesNothing) {
  DBFBuilder builder;
  builder.Field("A", 'C', 4);
  for (int i = 0; i < 100; ++i) builder.Record({std::to_string(i)});
  Put(builder);
  StopToken stop;
  stop.Request();
  SpareWorkers spare(3);
  ConvertOptions options;
  options.stop = &stop;
  options.spare = &spare;
  options.blockRecords = 5;
  EXPECT_TRUE(Convert(options).Is(ErrStopped()));
  ExpectNothingLeft();
}

// The deleted records' rule decides what is written and what the counts
// line says; their column is named "_deleted" and comes last.
TEST_F(ConvertDBF, DeletedRecordsAreSkippedIncludedOrFlagged) {
  Put(DBFBuilder()
          .Field("NAME", 'C', 8)
          .Field("QTY", 'N', 5)
          .Record({"  a", "    1"})
          .Record({"b", "   -2"}, /*deleted=*/true)
          .Record({"c", ""}, /*deleted=*/true)
          .Record({"d ", "   40"}));
  struct Case {
    bool include;
    bool flag;
    std::string csv;
    std::string counts;
  };
  const Case cases[] = {
      {false, false, "NAME,QTY\na,1\nd,40\n", "Records: 2, skipped: 2"},
      {true, false, "NAME,QTY\na,1\nb,-2\nc,\nd,40\n",
       "Records: 4, skipped: 0"},
      {true, true,
       "NAME,QTY,_deleted\na,1,false\nb,-2,true\nc,,true\nd,40,false\n",
       "Records: 4, skipped: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts + (c.flag ? " flag" : ""));
    ConvertOptions options;
    options.includeDeleted = c.include;
    options.deletedColumn = c.flag;
    console.lines.clear();
    ASSERT_FALSE(Convert(options));
    EXPECT_EQ(c.csv, disk.Read(csv));
    EXPECT_EQ(std::vector<std::string>{c.counts}, console.lines);
  }
  // A deleted record is read as an active one: a layout that reaches past
  // the record fails at it, no longer passed over.
  Put(DBFBuilder()
          .Field("A", 'C', 4)
          .RecordSize(3)
          .RawRecord("*ab")
          .RawRecord("*cd"));
  ASSERT_FALSE(Convert());
  ConvertOptions include;
  include.includeDeleted = true;
  console.lines.clear();
  EXPECT_EQ("read record 1: field A exceeds record boundary",
            Convert(include).Text());
  ExpectFilesClosed();
}

// Fields are left out by their names in the header, converted ones too;
// a left-out memo field's memo is never read, and a table whose memo
// fields are all left out needs no memo file.
TEST_F(ConvertDBF, FieldsLeftOutAndTheirMemos) {
  MemoBuilder memo(MemoFormat::dBase3);
  uint32_t note = memo.Add("  kept  ");
  Put(DBFBuilder()
          .Version(0x83)
          .Field("ID", 'N', 3)
          .Field("NOTE", 'M', 10)
          .Field("PHOTO", 'M', 10)
          .Field("Phone", 'C', 8)
          .Record({"  1", MemoReference(note), MemoReference(99), "555"})
          .Record({"  2", "", MemoReference(98), "556"}, /*deleted=*/true));
  disk.WriteFile("/t/in/t.dbt", memo.Bytes());
  ConvertOptions options = MemoOn();
  options.omitFields = {"photo", "PHONE"};
  ASSERT_FALSE(Convert(options));
  EXPECT_EQ("ID,NOTE\n1,kept\n", disk.Read(csv));
  // Blocks 99 and 98 lie past the end: reading either would fail.
  options.includeDeleted = true;
  options.deletedColumn = true;
  ASSERT_FALSE(Convert(options));
  EXPECT_EQ("ID,NOTE,_deleted\n1,kept,false\n2,,true\n", disk.Read(csv));

  options.omitFields = {"?O*", "*TO"};
  disk.RemoveAll("/t/in/t.dbt");
  fs.log.clear();
  ASSERT_FALSE(Convert(options));
  EXPECT_EQ("ID,Phone,_deleted\n1,555,false\n2,556,true\n", disk.Read(csv));
  for (const std::string& call : fs.log) {
    EXPECT_EQ(std::string::npos, call.find("t.dbt")) << call;
  }
}

// A table left without a field gets no CSV, and an old one stays; a table
// that has no field to begin with converts as before.
TEST_F(ConvertDBF, OmitFieldsLeavingNoFieldFails) {
  Put(DBFBuilder().Field("A", 'C', 2).Field("B", 'C', 2).Record({"x", "y"}));
  ConvertOptions options;
  options.omitFields = {"a", "b"};
  EXPECT_EQ("omit_fields leaves no field of this table",
            Convert(options).Text());
  ExpectNoCSV();
  disk.WriteFile(csv, "old");
  EXPECT_EQ("omit_fields leaves no field of this table",
            Convert(options).Text());
  ExpectNothingLeft("old");

  Put(DBFBuilder().Record({}).Record({}));
  ASSERT_FALSE(Convert(options));
  EXPECT_EQ("\n\n\n", disk.Read(csv));
}

// The trim reaches memo texts and converted texts, after the conversion:
// a code page's no-break space at the end is white space once in UTF-8.
TEST_F(ConvertDBF, TrimOfMemoAndConvertedTexts) {
  MemoBuilder memo(MemoFormat::dBase3);
  uint32_t block = memo.Add("  two\r\nlines \r\n");
  Put(DBFBuilder()
          .Version(0x83)
          .LanguageDriver(0x03)  // code page 1252
          .Field("NAME", 'C', 8)
          .Field("NOTE", 'M', 10)
          .Field("QTY", 'N', 6)
          .Record({" \xE9t\xE9\xA0", MemoReference(block), "   1.5"}));
  disk.WriteFile("/t/in/t.dbt", memo.Bytes());
  struct Case {
    TextTrim trim;
    std::string csv;
  };
  const Case cases[] = {
      {TextTrim::both, "\xC3\xA9t\xC3\xA9,\"two\r\nlines\",1.5\n"},
      {TextTrim::right, "\" \xC3\xA9t\xC3\xA9\",\"  two\r\nlines\",1.5\n"},
      {TextTrim::none,
       "\" \xC3\xA9t\xC3\xA9\xC2\xA0   \",\"  two\r\nlines \r\n\",1.5\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.trim));
    ConvertOptions options = UTF8();
    options.memo = true;
    options.trim = c.trim;
    ASSERT_FALSE(Convert(options));
    EXPECT_EQ("NAME,NOTE,QTY\n" + c.csv, disk.Read(csv));
  }
}

}  // namespace
}  // namespace quessel::test
