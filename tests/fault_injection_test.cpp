// Faults of the file system during conversions and cycles, each with its
// exact outcome: the error text, the files left behind, and what the next
// attempt does. The faults are injected through the platform seam over the
// real file system, or made real (files removed, grown or cut) at the
// moment the service touches them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "converter.h"
#include "csv.h"
#include "dbf.h"
#include "support/dbf_builder.h"
#include "support/test_util.h"
#include "watch_loop.h"

namespace quessel::test {
namespace {

namespace stdfs = std::filesystem;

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

class ConvertFaults : public testing::Test {
 protected:
  void SetUp() override { wide.builder.Write(table); }

  // Puts the old CSV in place, or removes any CSV.
  void PrepareCSV(bool old) {
    if (old) {
      WriteFileBytes(csv, kOld);
    } else if (FileExists(csv)) {
      ASSERT_FALSE(RealFileSystem().Remove(csv));
    }
  }

  // What a failed conversion leaves: the old CSV as it was or none, no
  // temporary file, nothing printed.
  void ExpectUnchanged(bool old) {
    if (old) {
      EXPECT_EQ(std::vector<std::string>{"t.csv"}, ListNames(dir.Path("out")));
      EXPECT_EQ(kOld, ReadFileBytes(csv));
    } else {
      EXPECT_EQ(std::vector<std::string>{}, ListNames(dir.Path("out")));
    }
    EXPECT_EQ(std::vector<std::string>{}, console.lines);
  }

  const std::string kOld = "ID\nold CSV of an earlier version\n";
  ScopedTempDir dir;
  std::string table = dir.Path("in/t.dbf");
  std::string csv = dir.Path("out/t.csv");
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
      "write " + csv + ".tmp: There is not enough space on the disk.";
  const Error ioError("write " + csv + ".tmp: Input/output error");
  MakeDirs(dir.Path("out"));
  for (size_t block = 1; block <= blocks; ++block) {
    const size_t first = (block - 1) * kOutputBufferSize;
    const size_t last = std::min(block * kOutputBufferSize, total) - 1;
    for (bool old : {false, true}) {
      for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE("block " + std::to_string(block) + " of " +
                     std::to_string(blocks) + ", variant " +
                     std::to_string(variant) + (old ? ", old CSV" : ""));
        PrepareCSV(old);
        FaultFileSystem faulty(RealFileSystem());
        if (variant == 0) faulty.writeLimit = static_cast<long long>(first);
        if (variant == 1) faulty.writeLimit = static_cast<long long>(last);
        size_t writes = 0;
        if (variant == 2) {
          faulty.fail = [&](std::string_view op, const std::string&) {
            return op == "write" && ++writes == block ? ioError : Error();
          };
        }
        Error e = ConvertDBF(faulty, console, table, csv);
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

// The last steps fail where no CSV exists yet: nothing appears under the
// CSV's name.
TEST_F(ConvertFaults, SyncOrRenameFailsWithoutOldCSV) {
  for (const char* step : {"sync", "rename"}) {
    SCOPED_TRACE(step);
    const Error injected(std::string(step) + " " + csv +
                         ": Input/output error");
    FaultFileSystem faulty(RealFileSystem());
    faulty.fail = [&](std::string_view op, const std::string&) {
      return op == step ? injected : Error();
    };
    Error e = ConvertDBF(faulty, console, table, csv);
    EXPECT_EQ(injected.Text(), e.Text());
    EXPECT_EQ(1u, faulty.Count("remove"));
    ExpectUnchanged(false);
  }
}

// When even the temporary file cannot be removed after a failed write, the
// write error is what is reported, the old CSV stays whole, and the next
// conversion reuses the leftover instead of adding another.
TEST_F(ConvertFaults, TemporaryFileThatCannotBeRemoved) {
  PrepareCSV(true);
  FaultFileSystem faulty(RealFileSystem());
  faulty.writeLimit = 5000;
  faulty.fail = [](std::string_view op, const std::string& path) {
    return op == "remove" ? Error("remove " + path + ": Permission denied")
                          : Error();
  };
  Error e = ConvertDBF(faulty, console, table, csv);
  EXPECT_EQ(
      wide.BlockError(
          2, "write " + csv + ".tmp: There is not enough space on the disk."),
      e.Text());
  EXPECT_EQ((std::vector<std::string>{"t.csv", "t.csv.tmp"}),
            ListNames(dir.Path("out")));
  EXPECT_EQ(kOld, ReadFileBytes(csv));
  EXPECT_EQ(5000u, ReadFileBytes(csv + ".tmp").size());

  ASSERT_FALSE(ConvertDBF(RealFileSystem(), console, table, csv));
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, ListNames(dir.Path("out")));
  EXPECT_EQ(wide.csv, ReadFileBytes(csv));
  EXPECT_EQ(std::vector<std::string>{wide.Counts()}, console.lines);
}

// The program that writes the table may want it to itself again as soon
// as its last record has been read: the table is closed before the CSV is
// synced and put in place, on success and when that step fails.
TEST_F(ConvertFaults, TableIsClosedAfterItsLastRecord) {
  for (const char* failing : {"", "sync", "rename"}) {
    SCOPED_TRACE(failing);
    FaultFileSystem faulty(RealFileSystem());
    faulty.fail = [&](std::string_view op, const std::string& path) {
      return op == failing ? Error(std::string(op) + " " + path + ": failed")
                           : Error();
    };
    Error e = ConvertDBF(faulty, console, table, csv);
    EXPECT_EQ(*failing != '\0', static_cast<bool>(e)) << e.Text();
    console.lines.clear();
    const std::vector<std::string>& log = faulty.log;
    auto close = std::find(log.begin(), log.end(), "close " + table);
    ASSERT_NE(log.end(), close);
    EXPECT_EQ(1, std::count(log.begin(), log.end(), "close " + table));
    // Every read of the table comes before, the sync and rename after.
    EXPECT_EQ(0, std::count(close, log.end(), "read " + table));
    EXPECT_EQ(1, std::count(close, log.end(), "sync " + csv + ".tmp"));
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
  MakeDirs(dir.Path("out"));
  for (uint32_t window = 1; window <= windows; ++window) {
    SCOPED_TRACE("window " + std::to_string(window));
    const bool old = window % 2 == 0;
    PrepareCSV(old);
    FaultFileSystem faulty(RealFileSystem());
    bool writing = false;
    uint32_t reads = 0;
    faulty.fail = [&](std::string_view op, const std::string&) {
      if (op == "create") writing = true;
      return writing && op == "read" && ++reads == window ? injected : Error();
    };
    Error e = ConvertDBF(faulty, console, table, csv);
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
    WriteFileBytes(table, before);
    PrepareCSV(true);
    console.lines.clear();
    FaultFileSystem faulty(RealFileSystem());
    bool writing = false;
    bool changed = false;
    faulty.fail = [&](std::string_view op, const std::string&) {
      if (op == "create") writing = true;
      if (writing && op == "read" && !changed) {
        changed = true;
        if (c.cutAt == 0) {
          // As a writer would: records appended, then the count updated.
          std::fstream f(stdfs::u8path(table),
                         std::ios::in | std::ios::out | std::ios::binary);
          f.seekp(0, std::ios::end);
          f.write(after.data() + before.size(),
                  static_cast<std::streamsize>(after.size() - before.size()));
          f.seekp(4);
          f.write(after.data() + 4, 4);
          EXPECT_TRUE(f.good());
        } else {
          stdfs::resize_file(stdfs::u8path(table), c.cutAt);
        }
      }
      return Error();
    };
    Error e = ConvertDBF(faulty, console, table, csv);
    ASSERT_TRUE(changed);
    if (c.cutAt == 0) {
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(wide.csv, ReadFileBytes(csv));
      EXPECT_EQ(std::vector<std::string>{wide.Counts()}, console.lines);
      EXPECT_EQ(after, ReadFileBytes(table));
      // The next conversion takes the grown table whole.
      console.lines.clear();
      ASSERT_FALSE(ConvertDBF(RealFileSystem(), console, table, csv));
      EXPECT_EQ(grown.csv, ReadFileBytes(csv));
      EXPECT_EQ(std::vector<std::string>{grown.Counts()}, console.lines);
    } else {
      EXPECT_EQ(c.error, e.Text());
      ExpectUnchanged(true);
    }
  }
}

// A table of one C field and one active record holding `value`.
std::string OneRecordTable(const std::string& value) {
  return DBFBuilder().Field("A", 'C', 8).Record({value}).Bytes();
}

class CycleFaults : public testing::Test {
 protected:
  std::vector<std::string> Converted(const std::string& table,
                                     const std::string& csvName) {
    return {"Convert: " + tmp.Path(table), "Records: 1, skipped: 0",
            "OK: " + tmp.Path("out/" + csvName), ""};
  }

  ScopedTempDir tmp;
  Config cfg{tmp.Path("in"), tmp.Path("out"), 1, false};
  FaultFileSystem fs{RealFileSystem()};
  CapturingConsole console;
};

// The tree changes under the walk and the conversions: a directory cannot
// be listed, a directory and a table vanish between the listing and their
// status query, a listed table vanishes before it is opened. The cycle
// goes on with everything else, and the next cycle picks up what became
// readable.
TEST_F(CycleFaults, UnlistableAndVanishingEntries) {
  for (const char* name :
       {"A/a.dbf", "B/b.dbf", "C/c.dbf", "d.dbf", "e.dbf", "f.dbf"}) {
    WriteFileBytes(tmp.Path(std::string("in/") + name), OneRecordTable(name));
  }
  bool locked = true;
  fs.fail = [&](std::string_view op, const std::string& path) {
    if (op == "list" && path == tmp.Path("in/B") && locked) {
      return Error("open " + path + ": Permission denied");
    }
    // Removed just before the service asks, so the real call fails.
    if ((op == "lstat" &&
         (path == tmp.Path("in/C") || path == tmp.Path("in/d.dbf"))) ||
        (op == "open" && path == tmp.Path("in/e.dbf"))) {
      stdfs::remove_all(stdfs::u8path(path));
    }
    return Error();
  };
  RunCycle(fs, console, cfg);
  Result<std::unique_ptr<ReadableFile>> gone =
      RealFileSystem().OpenForRead(tmp.Path("in/e.dbf"));
  ASSERT_FALSE(gone.ok());
  std::vector<std::string> expected = Converted("in/A/a.dbf", "a.csv");
  expected.push_back("Convert: " + tmp.Path("in/e.dbf"));
  expected.push_back("ERROR: " + gone.error().Text());
  for (const std::string& line : Converted("in/f.dbf", "f.csv")) {
    expected.push_back(line);
  }
  EXPECT_EQ(expected, console.lines);
  EXPECT_EQ((std::vector<std::string>{"a.csv", "f.csv"}),
            ListNames(tmp.Path("out")));
  EXPECT_EQ("A\nA/a.dbf\n", ReadFileBytes(tmp.Path("out/a.csv")));

  locked = false;
  console.lines.clear();
  RunCycle(fs, console, cfg);
  EXPECT_EQ(Converted("in/B/b.dbf", "b.csv"), console.lines);
  EXPECT_EQ("A\nB/b.dbf\n", ReadFileBytes(tmp.Path("out/b.csv")));
}

// The output directory is removed while the service runs, and later
// replaced by a plain file: every cycle makes it again when it can, reports
// each table when it cannot, and goes on.
TEST_F(CycleFaults, OutputDirectoryRemovedWhileRunning) {
  WriteFileBytes(tmp.Path("in/a.dbf"), OneRecordTable("1"));
  WriteFileBytes(tmp.Path("in/b.dbf"), OneRecordTable("2"));
  CapturingConsole banner;
  ASSERT_FALSE(StartService(fs, banner, cfg));
  std::vector<std::string> both = Converted("in/a.dbf", "a.csv");
  for (const std::string& line : Converted("in/b.dbf", "b.csv")) {
    both.push_back(line);
  }
  RunCycle(fs, console, cfg);
  EXPECT_EQ(both, console.lines);

  stdfs::remove_all(stdfs::u8path(cfg.OutputDir));
  console.lines.clear();
  RunCycle(fs, console, cfg);
  EXPECT_EQ(both, console.lines);
  EXPECT_EQ((std::vector<std::string>{"a.csv", "b.csv"}),
            ListNames(cfg.OutputDir));
  EXPECT_EQ("A\n2\n", ReadFileBytes(tmp.Path("out/b.csv")));

  stdfs::remove_all(stdfs::u8path(cfg.OutputDir));
  WriteFileBytes(cfg.OutputDir, "a plain file");
  console.lines.clear();
  RunCycle(fs, console, cfg);
  const std::string error =
      "ERROR: " + PathNotFoundError("mkdir", cfg.OutputDir).Text();
  EXPECT_EQ(
      (std::vector<std::string>{"Convert: " + tmp.Path("in/a.dbf"), error,
                                "Convert: " + tmp.Path("in/b.dbf"), error}),
      console.lines);
  EXPECT_EQ("a plain file", ReadFileBytes(cfg.OutputDir));

  ASSERT_FALSE(RealFileSystem().Remove(cfg.OutputDir));
  console.lines.clear();
  RunCycle(fs, console, cfg);
  EXPECT_EQ(both, console.lines);
}

// Other programs at work on a Windows machine: a table opened by a
// program that shares no reading (sharing violation, 32), a table with a
// region locked for longer than the service waits (lock violation, 33),
// and a watch directory the service may not list (access denied, 5). Each
// is reported with Windows' own error, the cycle goes on, and the next
// cycle converts what was released.
TEST_F(CycleFaults, TablesAndWatchDirectoryHeldByOtherPrograms) {
  WriteFileBytes(tmp.Path("in/a.dbf"), OneRecordTable("1"));
  WriteFileBytes(tmp.Path("in/b.dbf"), OneRecordTable("2"));
  WriteFileBytes(tmp.Path("in/c.dbf"), OneRecordTable("3"));
  bool held = true;
  bool listable = true;
  fs.fail = [&](std::string_view op, const std::string& path) {
    if (held && op == "open" && path == tmp.Path("in/a.dbf")) {
      return WinFileError(op, path, kWinErrorSharingViolation);
    }
    if (held && op == "read" && path == tmp.Path("in/b.dbf")) {
      return WinFileError(op, path, kWinErrorLockViolation);
    }
    if (!listable && op == "list")
      return WinFileError("open", path, kWinErrorAccessDenied);
    return Error();
  };
  RunCycle(fs, console, cfg);
  std::vector<std::string> expected = {
      "Convert: " + tmp.Path("in/a.dbf"),
      "ERROR: " +
          WinFileError("open", tmp.Path("in/a.dbf"), kWinErrorSharingViolation)
              .Text(),
      "Convert: " + tmp.Path("in/b.dbf"),
      "ERROR: invalid DBF header: " +
          WinFileError("read", tmp.Path("in/b.dbf"), kWinErrorLockViolation)
              .Text(),
  };
  for (const std::string& line : Converted("in/c.dbf", "c.csv"))
    expected.push_back(line);
  EXPECT_EQ(expected, console.lines);
  // The locked header was waited for half a second, and then given up.
  EXPECT_EQ(500u, fs.pausedMs);
  EXPECT_EQ(std::vector<std::string>{"c.csv"}, ListNames(tmp.Path("out")));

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
  for (const std::string& line : Converted("in/b.dbf", "b.csv"))
    expected.push_back(line);
  EXPECT_EQ(expected, console.lines);
}

// A watch directory that is missing (a drive letter an elevated program
// does not see, a share that is down, a typo) is reported in every cycle,
// and walked as usual once it is there. Only the watch directory itself
// is reported: subdirectories that cannot be listed stay silent.
TEST_F(CycleFaults, WatchDirectoryThatCannotBeReached) {
  const std::string missing =
      "ERROR: watch directory: " +
      RealFileSystem().LStat(cfg.WatchDir).error().Text();
  ASSERT_NE("ERROR: watch directory: ", missing);
  for (int cycle = 0; cycle < 2; ++cycle) {
    RunCycle(fs, console, cfg);
    EXPECT_EQ(std::vector<std::string>{missing}, console.lines);
    console.lines.clear();
  }
  WriteFileBytes(tmp.Path("in/a.dbf"), OneRecordTable("1"));
  WriteFileBytes(tmp.Path("in/sub/b.dbf"), OneRecordTable("2"));
  fs.fail = [&](std::string_view op, const std::string& path) {
    return op == "list" && path == tmp.Path("in/sub")
               ? WinFileError("open", path, kWinErrorAccessDenied)
               : Error();
  };
  RunCycle(fs, console, cfg);
  EXPECT_EQ(Converted("in/a.dbf", "a.csv"), console.lines);
}

}  // namespace
}  // namespace quessel::test
