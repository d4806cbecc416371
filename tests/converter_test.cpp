#include "converter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/dbf_builder.h"
#include "support/memo_builder.h"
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
  Error Convert(const ConvertOptions& options = ConvertOptions()) {
    return quessel::ConvertDBF(fs, console, table, csv, options);
  }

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

  // A failure before anything was written: no CSV, no temporary file,
  // nothing printed, the table closed.
  void ExpectNoCSV() {
    EXPECT_FALSE(FileExists(csv));
    EXPECT_FALSE(FileExists(csv + ".tmp"));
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

ConvertOptions MemoOn() {
  ConvertOptions options;
  options.memo = true;
  return options;
}

ConvertOptions Utf8(uint32_t codePage = 0) {
  ConvertOptions options;
  options.utf8 = true;
  options.codePage = codePage;
  return options;
}

// A 4-byte Visual FoxPro reference.
std::string BlockLE(uint32_t block) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i)
    s[static_cast<size_t>(i)] = static_cast<char>(block >> (8 * i));
  return s;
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
  std::string longCsv = longText.substr(0, 101) + "\"" +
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
      return k.binary ? BlockLE(block) : MemoReference(block);
    };
    uint8_t width = k.binary ? 4 : 10;
    DBFBuilder()
        .Version(k.version)
        .Field("NAME", 'C', 6)
        .Field("NOTE", 'M', width)
        .Field("MORE", k.otherType, width)
        .Record({"a", ref(hello), ref(0)})
        .Record({"b", ref(99), ref(99)}, /*deleted=*/true)  // never read
        .Record({"c", k.binary ? std::string(4, '\0') : "", ref(other)})
        .Record({"d", ref(lines), ref(big)})
        .Write(table);
    WriteFileBytes(dir.Path(k.memoFile), memo.Bytes());

    ASSERT_FALSE(Convert(MemoOn()));
    EXPECT_EQ(
        "NAME,NOTE,MORE\n"
        "a,\"Hello, world\",\n"
        "c,,other\n"
        "d,\"two\nlines\",\"" +
            longCsv + "\"\n",
        ReadFileBytes(csv));
    EXPECT_EQ(std::vector<std::string>{"Records: 3, skipped: 1"},
              console.lines);
    console.lines.clear();
    (void)RealFileSystem().Remove(dir.Path(k.memoFile));
  }
}

// Without the key, memo fields keep their stored block numbers and the
// memo file is never opened.
TEST_F(ConvertDBF, MemoOffKeepsBlockNumbers) {
  DBFBuilder()
      .Version(0x83)
      .Field("NOTE", 'M', 10)
      .Record({MemoReference(7)})
      .Write(table);
  ASSERT_FALSE(Convert());
  EXPECT_EQ("NOTE\n7\n", ReadFileBytes(csv));
  for (const std::string& call : fs.log) {
    EXPECT_EQ(std::string::npos, call.find("t.dbt")) << call;
  }
}

TEST_F(ConvertDBF, MemoFailuresFailTheTableNamingTheMemoFile) {
  DBFBuilder()
      .Version(0x83)
      .Field("NOTE", 'M', 10)
      .Record({MemoReference(1)})
      .Record({MemoReference(9)})
      .Write(table);
  // No memo file: nothing is created.
  EXPECT_EQ("memo " + dir.Path("in/t.dbt") + ": file not found",
            Convert(MemoOn()).Text());
  ExpectNoCSV();

  MemoBuilder memo(MemoFormat::dBase3);
  memo.Add("one");
  WriteFileBytes(dir.Path("in/t.dbt"), memo.Bytes());
  EXPECT_EQ("read record 2: memo " + dir.Path("in/t.dbt") +
                ": block 9 past the end of the file",
            Convert(MemoOn()).Text());
  ExpectNoCSV();
  // Closed too: Windows would refuse to remove it otherwise.
  EXPECT_FALSE(RealFileSystem().Remove(dir.Path("in/t.dbt")));

  // A table without memo fields needs no memo file.
  DBFBuilder().Field("N", 'C', 1).Record({"x"}).Write(table);
  ASSERT_FALSE(Convert(MemoOn()));
  EXPECT_EQ("N\nx\n", ReadFileBytes(csv));
}

// The code page from the setting, else a .cpg file, else the language
// driver, else 1252; field names and texts converted, the trim applied to
// the converted text.
TEST_F(ConvertDBF, Utf8FromEachSourceOfTheCodePage) {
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
    DBFBuilder()
        .LanguageDriver(c.driver)
        .Field(c.nameBytes, 'C', 20)
        .Field("N", 'N', 3)
        .Record({c.value, "1"})
        .Write(table);
    (void)RealFileSystem().Remove(dir.Path("in/t.cpg"));
    if (c.cpg != nullptr) WriteFileBytes(dir.Path("in/t.cpg"), c.cpg);
    ASSERT_FALSE(Convert(Utf8(c.setting)));
    EXPECT_EQ(c.utf8, ReadFileBytes(csv));
    console.lines.clear();
  }
}

TEST_F(ConvertDBF, ByteOrderMarkStartsTheCSV) {
  DBFBuilder().Field("N", 'C', 3).Record({"\xE9"}).Write(table);
  ConvertOptions options;
  options.bom = true;
  ASSERT_FALSE(Convert(options));
  // The mark alone does not convert anything.
  EXPECT_EQ("\xEF\xBB\xBFN\n\xE9\n", ReadFileBytes(csv));
  options.utf8 = true;
  ASSERT_FALSE(Convert(options));
  EXPECT_EQ("\xEF\xBB\xBFN\n\u00E9\n", ReadFileBytes(csv));
}

TEST_F(ConvertDBF, Utf8FailsForACodePageWithoutConverter) {
  // Mazovia, named by byte 29 of some Polish tables.
  DBFBuilder()
      .LanguageDriver(0x69)
      .Field("N", 'C', 3)
      .Record({"\xE9"})
      .Write(table);
  EXPECT_EQ("code page 620: no converter on this system",
            Convert(Utf8()).Text());
  ExpectNoCSV();
  WriteFileBytes(dir.Path("in/t.cpg"), "Latin-9");
  EXPECT_EQ("code page file " + dir.Path("in/t.cpg") + ": unknown code page",
            Convert(Utf8()).Text());
  ExpectNoCSV();
}

// dbase-rs/cp936.dbf of the public test tables: GBK, named by byte 29.
TEST_F(ConvertDBF, Utf8ReadsDoubleByteCodePages) {
  std::string bytes(
      "\x03\x7c\x0b\x1a\x01\x00\x00\x00\x41\x00\x33\x00\x00\x00\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x4d\x00\x00"
      "\x54\x45\x53\x54\x00\x00\x00\x00\x00\x00\x00\x43\x00\x00\x00\x00"
      "\x32\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x0d\x20\xb2\xe2\xca\xd4\xd6\xd0\xce\xc4",
      74);
  bytes += std::string(42, ' ') + "\x1a";
  WriteFileBytes(table, bytes);
  ASSERT_FALSE(Convert(Utf8()));
  EXPECT_EQ("TEST\n\u6D4B\u8BD5\u4E2D\u6587\n", ReadFileBytes(csv));
}

TEST_F(ConvertDBF, MemoTextIsConvertedToo) {
  MemoBuilder memo(MemoFormat::foxPro);
  uint32_t block = memo.Add("\x8F\xE0\xA8\xA2\xA5\xE2 \xFF");
  DBFBuilder()
      .Version(0x30)
      .LanguageDriver(0x65)
      .Field("NOTE", 'M', 4)
      .Record({BlockLE(block)})
      .Write(table);
  WriteFileBytes(dir.Path("in/t.fpt"), memo.Bytes());
  ConvertOptions options = Utf8();
  options.memo = true;
  ASSERT_FALSE(Convert(options));
  EXPECT_EQ("NOTE\n\u041F\u0440\u0438\u0432\u0435\u0442\n", ReadFileBytes(csv));
}

// With every option on, memory still does not grow with the table.
TEST_F(ConvertDBF, AllocationsDoNotGrowWithRecordsWithEveryOption) {
  auto allocationsFor = [&](int records) {
    MemoBuilder memo(MemoFormat::dBase3);
    DBFBuilder builder;
    builder.Version(0x83)
        .LanguageDriver(0x26)
        .Field("NAME", 'C', 20)
        .Field("NOTE", 'M', 10);
    for (int i = 0; i < records; ++i) {
      uint32_t block = memo.Add("\x8F\xE0\xA8 memo " + std::to_string(i % 50));
      builder.Record(
          {"\x8F\xE0\xA8, " + std::to_string(i), MemoReference(block)});
    }
    builder.Write(table);
    WriteFileBytes(dir.Path("in/t.dbt"), memo.Bytes());
    ConvertOptions options = Utf8();
    options.memo = true;
    options.bom = true;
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

}  // namespace
}  // namespace quessel::test
