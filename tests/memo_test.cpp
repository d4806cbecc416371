#include "memo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dbf_builder.h"
#include "support/fault_file_system.h"
#include "support/memo_builder.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace quessel::test {
namespace {

// One memo file of each kind, read back through every kind of reference
// it takes, with a read-ahead that fits everything and one that makes
// every text take several reads.
TEST(MemoFile, ReadsTheTextOfEachFormat) {
  struct Format {
    const char* name;
    MemoFormat format;
    uint8_t version;
    const char* file;
    uint32_t blockSize;
  };
  const Format formats[] = {
      {"dBase III", MemoFormat::dBase3, 0x83, "t.dbt", 512},
      {"dBase IV", MemoFormat::dBase4, 0x8B, "t.dbt", 1024},
      {"FoxPro 2", MemoFormat::foxPro, 0xF5, "t.fpt", 64},
      {"Visual FoxPro", MemoFormat::foxPro, 0x30, "t.fpt", 32},
  };
  // Longer than a block, the read-ahead and the header; with bytes the
  // memo formats give a meaning elsewhere.
  std::string longText;
  for (int i = 0; i < 300; ++i)
    longText += "line " + std::to_string(i) + ",\r\n";
  for (const Format& f : formats) {
    for (size_t readAhead : {size_t{7}, size_t{64 * 1024}}) {
      SCOPED_TRACE(testing::Message()
                   << f.name << ", read-ahead " << readAhead);
      MemoBuilder builder(f.format, f.blockSize);
      uint32_t first = builder.Add("  first memo \xFF\x08 ");
      uint32_t longOne = builder.Add(longText);
      uint32_t empty = builder.Add("");
      uint32_t last = builder.Add("last");
      MemoryFileSystem fs;
      fs.WriteFile("t.dbf", "");
      // The last text ends with the file, unpadded.
      fs.WriteFile(f.file, builder.Bytes(/*padLast=*/false));
      Result<MemoFile> memo =
          OpenMemoFile(fs, "t.dbf", FamilyOfVersion(f.version));
      ASSERT_TRUE(memo.ok()) << memo.error().Text();
      EXPECT_EQ(f.format, memo->Format());
      memo->SetReadAhead(readAhead);

      MemoRef how = f.version == 0x30 ? MemoRef::binaryLE : MemoRef::digits;
      auto read = [&](const std::string& reference) {
        std::string text = "<";
        Error e = memo->Read(reference, how, text);
        EXPECT_FALSE(e) << e.Text();
        return text;
      };
      bool binary = f.version == 0x30;
      auto ref = [&](uint32_t block) {
        return binary ? Uint32LE(block) : MemoReference(block);
      };
      // Texts come as stored: the trim belongs to the conversion.
      EXPECT_EQ("<  first memo \xFF\x08 ", read(ref(first)));
      EXPECT_EQ("<" + longText, read(ref(longOne)));
      EXPECT_EQ("<", read(ref(empty)));
      EXPECT_EQ("<last", read(ref(last)));
      // Back to an earlier block, past the window.
      EXPECT_EQ("<  first memo \xFF\x08 ", read(ref(first)));
      // Block 0 and blank references are no memo.
      EXPECT_EQ("<", read(ref(0)));
      EXPECT_EQ("<", read(binary ? "    " : "          "));
      EXPECT_EQ("<", read(binary ? std::string(4, '\0') : "         0"));
      if (!binary) {
        // Digits anywhere between blanks or NUL bytes.
        std::string padded = std::to_string(last) + "       ";
        EXPECT_EQ("<last", read(padded.substr(0, 10)));
        std::string digits = std::to_string(last);
        EXPECT_EQ("<last",
                  read(std::string(10 - digits.size(), '\0') + digits));
      }
    }
  }
}

TEST(MemoFile, DBase3TextWithoutEndMarkerEndsWithTheFile) {
  MemoBuilder builder(MemoFormat::dBase3);
  uint32_t block = builder.AddRaw("no marker");
  MemoryFileSystem fs;
  fs.WriteFile("t.dbt", builder.Bytes(/*padLast=*/false));
  Result<MemoFile> memo = OpenMemoFile(fs, "t.dbf", FamilyOfVersion(0x83));
  ASSERT_TRUE(memo.ok());
  std::string text;
  EXPECT_FALSE(memo->Read(MemoReference(block), MemoRef::digits, text));
  EXPECT_EQ("no marker", text);
}

// Every broken reference or block fails with a text that names the memo
// file, and nothing is appended.
TEST(MemoFile, BrokenReferencesAndBlocksFail) {
  struct Case {
    const char* name;
    MemoFormat format;
    uint8_t version;
    std::string block;      // raw bytes at block 1 (of 64 or 512 bytes)
    std::string reference;  // as the field stores it
    const char* error;
  };
  const std::string fox = MemoReference(1);
  const Case cases[] = {
      {"past the end", MemoFormat::dBase3, 0x03, "text\x1A", "        17",
       "memo t.dbt: block 17 past the end of the file"},
      {"VFP past the end", MemoFormat::foxPro, 0x30,
       std::string("\0\0\0\1\0\0\0\1x", 9), Uint32LE(40),
       "memo t.fpt: block 40 past the end of the file"},
      {"text longer than the file", MemoFormat::foxPro, 0xF5,
       std::string("\0\0\0\1\0\0\x03\xE8short", 13), fox,
       "memo t.fpt: block 1 runs past the end of the file"},
      {"block header cut", MemoFormat::foxPro, 0xF5, std::string("\0\0\0\1", 4),
       fox, "memo t.fpt: block 1 runs past the end of the file"},
      {"huge length", MemoFormat::foxPro, 0xF5,
       std::string("\0\0\0\1\xFF\xFF\xFF\xFFx", 9), fox,
       "memo t.fpt: block 1 runs past the end of the file"},
      {"dBase IV without its signature", MemoFormat::dBase4, 0x8B,
       std::string("text\x1A and more", 14), fox,
       "memo t.dbt: block 1: invalid block header"},
      {"dBase IV length below its header", MemoFormat::dBase4, 0x8B,
       std::string("\xFF\xFF\x08\0\x04\0\0\0", 8), fox,
       "memo t.dbt: block 1: invalid block header"},
      {"letters", MemoFormat::dBase3, 0x03, "text\x1A", "     12a  ",
       "memo t.dbt: invalid block reference"},
      {"blank inside", MemoFormat::dBase3, 0x03, "text\x1A", "     1 2  ",
       "memo t.dbt: invalid block reference"},
      {"too many digits", MemoFormat::dBase3, 0x03, "text\x1A", "12345678901",
       "memo t.dbt: invalid block reference"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoBuilder builder(c.format, 512);
    ASSERT_EQ(1u, builder.AddRaw(c.block));
    MemoryFileSystem fs;
    fs.WriteFile(c.format == MemoFormat::foxPro ? "t.fpt" : "t.dbt",
                 builder.Bytes(/*padLast=*/false));
    Result<MemoFile> memo =
        OpenMemoFile(fs, "t.dbf", FamilyOfVersion(c.version));
    ASSERT_TRUE(memo.ok()) << memo.error().Text();
    std::string text;
    MemoRef how = c.version == 0x30 ? MemoRef::binaryLE : MemoRef::digits;
    EXPECT_EQ(c.error, memo->Read(c.reference, how, text).Text());
    EXPECT_EQ("", text);
  }
}

TEST(OpenMemoFile, FailsNamingTheMemoFile) {
  MemoryFileSystem fs;
  // Named as the table's extension is written, and by the table's kind.
  EXPECT_EQ("memo t.dbt: file not found",
            OpenMemoFile(fs, "t.dbf", FamilyOfVersion(0x83)).error().Text());
  EXPECT_EQ("memo T.DBT: file not found",
            OpenMemoFile(fs, "T.DBF", FamilyOfVersion(0x83)).error().Text());
  EXPECT_EQ("memo t.fpt: file not found",
            OpenMemoFile(fs, "t.dbf", FamilyOfVersion(0x30)).error().Text());

  std::string header(512, '\0');
  fs.WriteFile("t.fpt", header);  // block size 0
  EXPECT_EQ("memo t.fpt: invalid block size 0",
            OpenMemoFile(fs, "t.dbf", FamilyOfVersion(0x30)).error().Text());
  fs.WriteFile("t.fpt", header.substr(0, 10));
  EXPECT_EQ("memo t.fpt: invalid file header",
            OpenMemoFile(fs, "t.dbf", FamilyOfVersion(0xF5)).error().Text());

  FaultFileSystem faults(fs);
  faults.fail = [](std::string_view op, const std::string& path) {
    return op == "read" && path == "t.fpt" ? Error("read t.fpt: I/O error")
                                           : Error();
  };
  fs.WriteFile("t.fpt", MemoBuilder(MemoFormat::foxPro).Bytes());
  EXPECT_EQ(
      "memo t.fpt: read t.fpt: I/O error",
      OpenMemoFile(faults, "t.dbf", FamilyOfVersion(0x30)).error().Text());
  faults.fail = [](std::string_view op, const std::string& path) {
    return op == "open" && path == "t.fpt"
               ? Error("open t.fpt: Access is denied.")
               : Error();
  };
  EXPECT_EQ(
      "memo t.fpt: open t.fpt: Access is denied.",
      OpenMemoFile(faults, "t.dbf", FamilyOfVersion(0x30)).error().Text());
}

TEST(MemoFile, ReadErrorsNameTheMemoFile) {
  MemoBuilder builder(MemoFormat::dBase3);
  uint32_t block = builder.Add("text");
  MemoryFileSystem fs;
  fs.WriteFile("t.dbt", builder.Bytes());
  FaultFileSystem faults(fs);
  Result<MemoFile> memo = OpenMemoFile(faults, "t.dbf", FamilyOfVersion(0x83));
  ASSERT_TRUE(memo.ok());
  faults.fail = [](std::string_view op, const std::string&) {
    return op == "read" ? Error("read t.dbt: I/O error") : Error();
  };
  std::string text;
  EXPECT_EQ("memo t.dbt: read t.dbt: I/O error",
            memo->Read(MemoReference(block), MemoRef::digits, text).Text());
}

// The memos of neighbouring records come from one read.
TEST(MemoFile, ReadsAheadAndKeepsNoMoreThanTheLargestMemo) {
  MemoBuilder builder(MemoFormat::foxPro, 64);
  std::vector<uint32_t> blocks;
  for (int i = 0; i < 100; ++i)
    blocks.push_back(builder.Add("memo " + std::to_string(i)));
  MemoryFileSystem fs;
  fs.WriteFile("t.fpt", builder.Bytes());
  FaultFileSystem faults(fs);
  Result<MemoFile> memo = OpenMemoFile(faults, "t.dbf", FamilyOfVersion(0xF5));
  ASSERT_TRUE(memo.ok());
  memo->SetReadAhead(1024);
  faults.log.clear();
  for (int i = 0; i < 100; ++i) {
    std::string text;
    ASSERT_FALSE(memo->Read(MemoReference(blocks[static_cast<size_t>(i)]),
                            MemoRef::digits, text));
    EXPECT_EQ("memo " + std::to_string(i), text);
  }
  // 100 blocks of 64 bytes, 16 to a read; one more read finds the end.
  EXPECT_EQ(8u, faults.Count("read"));
}

TEST(FindCompanion, FindsTheExtensionInAnyLetterCase) {
  struct Case {
    const char* table;
    const char* companion;  // "" for none
    bool found;
  };
  const Case cases[] = {
      {"t.dbf", "t.dbt", true},
      {"T.DBF", "T.DBT", true},
      {"t.dbf", "t.DBT", true},
      {"t.DBF", "t.dbt", true},
      {"t.dbf", "t.Dbt", true},
      // Copies of DOS tables often change the case of the base name alone.
      {"agencias.dbf", "AGENCIAS.DBT", true},
      {"t.dbf", "u.dbt", false},
      {"t.dbf", "t.dbt.bak", false},
      {"t.dbf", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.companion);
    ScopedTempDir dir;
    WriteFileBytes(dir.Path(c.table), "table");
    if (*c.companion != '\0') WriteFileBytes(dir.Path(c.companion), "memo");
    std::string found =
        FindCompanion(RealFileSystem(), dir.Path(c.table), "dbt");
    if (c.found) {
      ASSERT_NE("", found);
      EXPECT_EQ("memo", ReadFileBytes(found));
    } else {
      EXPECT_EQ("", found);
    }
  }
  // A directory of that name is no companion.
  ScopedTempDir dir;
  WriteFileBytes(dir.Path("t.dbf"), "table");
  MakeDirs(dir.Path("t.dbt"));
  EXPECT_EQ("", FindCompanion(RealFileSystem(), dir.Path("t.dbf"), "dbt"));
}

}  // namespace
}  // namespace quessel::test
