#include "memo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "converter.h"
#include "support/dbf_builder.h"
#include "support/fault_file_system.h"
#include "support/locking_file_system.h"
#include "support/memo_builder.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace quessel::test {
namespace {

// What a field of each family and type is, read end to end: the CSV of a
// one-record table whose field refers to block 1, with memo text off and
// on. Digits and binary references read alike with memo text off but for
// Visual FoxPro's binary bytes, which only a reference decodes.
TEST(FieldClassification, ReferencesFollowTheTableFamily) {
  struct Case {
    uint8_t version;
    char type;
    uint8_t length;
    MemoRef memo;
  };
  const MemoRef none = MemoRef::none;
  const MemoRef digits = MemoRef::digits;
  const MemoRef binary = MemoRef::binaryLE;
  const Case cases[] = {
      // dBase III: only M, in digits whatever its length.
      {0x83, 'M', 10, digits},
      {0x83, 'M', 4, digits},
      {0x83, 'G', 10, none},
      {0x83, 'P', 10, none},
      {0x83, 'B', 10, none},
      {0x83, 'W', 10, none},
      // dBase IV and 7: B, G and P too.
      {0x8B, 'M', 10, digits},
      {0x8B, 'B', 10, digits},
      {0x8B, 'G', 10, digits},
      {0x8B, 'P', 10, digits},
      {0x8B, 'M', 4, digits},
      {0x8B, 'W', 10, none},
      {0x8C, 'M', 10, digits},
      {0x8C, 'B', 10, digits},
      {0x8C, 'P', 10, digits},
      {0x8C, 'W', 10, none},
      // FoxPro 2: M, G and P, in digits.
      {0xF5, 'M', 10, digits},
      {0xF5, 'G', 10, digits},
      {0xF5, 'P', 10, digits},
      {0xF5, 'M', 4, digits},
      {0xF5, 'W', 10, none},
      {0xF5, 'B', 10, none},
      // Visual FoxPro: W too, binary in 4 bytes; B is a number.
      {0x30, 'M', 4, binary},
      {0x30, 'G', 4, binary},
      {0x30, 'P', 4, binary},
      {0x30, 'W', 4, binary},
      {0x30, 'M', 10, digits},
      {0x30, 'B', 4, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int{c.version} << " "
                                    << c.type << std::dec << int{c.length});
    const TableFamily family = FamilyOfVersion(c.version);
    EXPECT_EQ(
        c.memo,
        ClassifyField(family, static_cast<uint8_t>(c.type), c.length).memo);
    const bool fpt =
        family == TableFamily::foxPro || family == TableFamily::visualFoxPro;
    MemoFormat format = fpt                             ? MemoFormat::foxPro
                        : family == TableFamily::dBase3 ? MemoFormat::dBase3
                                                        : MemoFormat::dBase4;
    MemoBuilder memo(format);
    const uint32_t block = memo.Add("memo text");
    const std::string number = std::to_string(block);
    const bool binaryBytes =
        family == TableFamily::visualFoxPro && c.length == 4;
    std::string reference =
        binaryBytes ? Uint32LE(block)
                    : std::string(c.length - number.size(), ' ') + number;
    std::string table;
    if (family == TableFamily::dBase7) {
      table =
          DBase7Table({{"F", c.type, c.length}}, {" " + reference}, c.version);
    } else {
      table = DBFBuilder()
                  .Version(c.version)
                  .Field("F", c.type, c.length)
                  .RawRecord(" " + reference)
                  .Bytes();
    }
    MemoryFileSystem fs;
    fs.directories.insert("out");
    fs.WriteFile("t.dbf", table);
    fs.WriteFile(fpt ? "t.fpt" : "t.dbt", memo.Bytes());
    auto convert = [&](bool memoText) {
      test::CapturingConsole console;
      ConvertOptions options;
      options.memo = memoText;
      Error e = ConvertDBF(fs, console, "t.dbf", "out/t.csv", options);
      EXPECT_FALSE(e) << e.Text();
      return fs.files["out/t.csv"];
    };
    // With memo text off a reference gives its block number; anything else
    // its bytes, trimmed.
    const std::string stored =
        c.memo == none && binaryBytes ? reference : number;
    EXPECT_EQ("F\n" + stored + "\n", convert(false));
    EXPECT_EQ(c.memo == none ? "F\n" + stored + "\n" : "F\nmemo text\n",
              convert(true));
  }
}

// A null memo field is empty, with memo text on or off, and its reference,
// stale or past the end of the file, is never followed.
TEST(FieldClassification, NullMemoFieldsAreEmptyAndNotLookedUp) {
  MemoBuilder memo(MemoFormat::foxPro);
  const uint32_t live = memo.Add("live");
  const uint32_t stale = memo.Add("stale txt");
  const std::string table =
      DBFBuilder()
          .Version(0x30)
          .RawDescriptor(FoxProDescriptor("N", 'M', 4, 0x02))
          .RawDescriptor(FoxProDescriptor("_NullFlags", '0', 1, 0x05))
          .RawRecord(" " + Uint32LE(live) + std::string(1, '\0'))
          .RawRecord(" " + Uint32LE(stale) + "\x01")
          .RawRecord(" " + Uint32LE(999) + "\x01")
          .Bytes();
  MemoryFileSystem fs;
  fs.directories.insert("out");
  fs.WriteFile("t.dbf", table);
  fs.WriteFile("t.fpt", memo.Bytes());
  FaultFileSystem faults(fs);
  for (bool memoText : {false, true}) {
    SCOPED_TRACE(memoText);
    test::CapturingConsole console;
    ConvertOptions options;
    options.memo = memoText;
    Error e = ConvertDBF(faults, console, "t.dbf", "out/t.csv", options);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(
        memoText ? "N\nlive\n\n\n" : "N\n" + std::to_string(live) + "\n\n\n",
        fs.files["out/t.csv"]);
  }
  // Past the end, block 999 would have been waited for.
  EXPECT_EQ(0u, faults.pausedMs);
}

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

// A length or block that reaches past the end of the memo file fails with
// the file's name before memory is taken for it, in every memo kind; a
// real long memo is read whole.
TEST(MemoFile, CorruptLengthsCostNoMemory) {
  struct Case {
    const char* name;
    MemoFormat format;
    uint8_t version;
    std::string block;
    const char* error;
  };
  const Case cases[] = {
      {"FoxPro length", MemoFormat::foxPro, 0x30,
       std::string("\0\0\0\1\xFF\xFF\xFF\xFF", 8),
       "memo t.fpt: block 1 runs past the end of the file"},
      {"dBase IV length", MemoFormat::dBase4, 0x8B,
       std::string("\xFF\xFF\x08\0\xFF\xFF\xFF\xFF", 8),
       "memo t.dbt: block 1 runs past the end of the file"},
      {"just one byte too long", MemoFormat::foxPro, 0x30,
       std::string("\0\0\0\1\0\x10\0\x01", 8),
       "memo t.fpt: block 1 runs past the end of the file"},
  };
  const std::string filler(1 << 20, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoBuilder builder(c.format, 512);
    ASSERT_EQ(1u, builder.AddRaw(c.block + filler));
    MemoryFileSystem fs;
    const char* file = c.format == MemoFormat::foxPro ? "t.fpt" : "t.dbt";
    fs.WriteFile(file, builder.Bytes(/*padLast=*/false));
    Result<MemoFile> memo =
        OpenMemoFile(fs, "t.dbf", FamilyOfVersion(c.version));
    ASSERT_TRUE(memo.ok()) << memo.error().Text();
    MemoRef how = c.version == 0x30 ? MemoRef::binaryLE : MemoRef::digits;
    std::string ref = how == MemoRef::binaryLE ? Uint32LE(1) : MemoReference(1);
    std::string text;
    EXPECT_EQ(c.error, memo->Read(ref, how, text).Text());
    EXPECT_EQ("", text);
    EXPECT_LE(memo->WindowCapacity(), size_t{64 * 1024});
    // A memo file that ends short is not being written: the check did not
    // wait for it, as it could not know; it waits once, in all.
    EXPECT_LE(fs.pausedMs, kReadWaitMs);
  }
  // A length the file really holds, far beyond the read-ahead.
  MemoBuilder builder(MemoFormat::foxPro, 64);
  uint32_t block = builder.Add(filler);
  MemoryFileSystem fs;
  fs.WriteFile("t.fpt", builder.Bytes());
  Result<MemoFile> memo = OpenMemoFile(fs, "t.dbf", TableFamily::foxPro);
  ASSERT_TRUE(memo.ok());
  std::string text;
  ASSERT_FALSE(memo->Read(MemoReference(block), MemoRef::digits, text));
  EXPECT_EQ(filler, text);
  EXPECT_LE(memo->WindowCapacity(), filler.size() + 64 * 1024);
  EXPECT_EQ(0u, fs.pausedMs);
}

// dBase III texts end at 0x1A: the search goes on in the window held, so
// the file is read about once in all, however the texts fall across the
// windows, and memory follows the longest text.
TEST(MemoFile, DBase3FileIsReadAboutOnce) {
  MemoBuilder builder(MemoFormat::dBase3);
  std::vector<std::pair<uint32_t, std::string>> memos;
  for (int i = 0; i < 2000; ++i) {
    // Texts of 1 to 3 blocks, and now and then one of 40 KiB.
    std::string text(static_cast<size_t>(100 + (i * 397) % 1200), 'a');
    if (i % 250 == 7) text.assign(40 * 1024, 'b');
    text += std::to_string(i);
    memos.emplace_back(builder.Add(text), text);
  }
  const std::string bytes = builder.Bytes();
  MemoryFileSystem fs;
  fs.WriteFile("t.dbt", bytes);
  for (size_t readAhead : {size_t{4096}, size_t{64 * 1024}}) {
    SCOPED_TRACE(readAhead);
    FaultFileSystem faults(fs);
    Result<MemoFile> memo = OpenMemoFile(faults, "t.dbf", TableFamily::dBase3);
    ASSERT_TRUE(memo.ok());
    memo->SetReadAhead(readAhead);
    for (const auto& [block, want] : memos) {
      std::string text;
      ASSERT_FALSE(memo->Read(MemoReference(block), MemoRef::digits, text));
      ASSERT_EQ(want, text);
    }
    // Every window read once, and one read that finds the end.
    EXPECT_LE(faults.Count("read"), bytes.size() / readAhead + 2);
    EXPECT_LE(memo->WindowCapacity(), 2 * (40 * 1024 + 8) + readAhead);
  }
}

// A reference written before its block: the block is waited for, once per
// memo file, in every memo kind; a block that never comes fails as before.
TEST(MemoFile, WaitsOnceForABlockBeingWritten) {
  struct Kind {
    MemoFormat format;
    TableFamily family;
    const char* file;
  };
  const Kind kinds[] = {
      {MemoFormat::dBase3, TableFamily::dBase3, "t.dbt"},
      {MemoFormat::dBase4, TableFamily::dBase4, "t.dbt"},
      {MemoFormat::foxPro, TableFamily::foxPro, "t.fpt"},
  };
  for (const Kind& k : kinds) {
    // The block missing whole, or (where a length says where the text
    // ends) its header written and its text still coming.
    for (bool cutInside : {false, true}) {
      if (cutInside && k.format == MemoFormat::dBase3) continue;
      for (int arrivesAfter : {1, 3, -1}) {  // pauses; -1: never
        SCOPED_TRACE(testing::Message() << k.file << " " << int(k.format) << " "
                                        << cutInside << " " << arrivesAfter);
        MemoBuilder builder(k.format, 512);
        builder.Add("first");
        const std::string whole = builder.Bytes();
        const uint32_t late = builder.Add("late text");
        const uint32_t never = late + 5;
        const std::string after = builder.Bytes();
        const std::string before =
            cutInside ? after.substr(0, size_t{late} * 512 + 12) : whole;
        MemoryFileSystem fs;
        fs.WriteFile(k.file, before);
        FaultFileSystem faults(fs);
        int pauses = 0;
        faults.onPause = [&] {
          if (++pauses == arrivesAfter) fs.WriteFile(k.file, after);
        };
        Result<MemoFile> memo = OpenMemoFile(faults, "t.dbf", k.family);
        ASSERT_TRUE(memo.ok());
        std::string text;
        Error e = memo->Read(MemoReference(late), MemoRef::digits, text);
        const std::string name = "memo " + std::string(k.file) + ": block ";
        if (arrivesAfter > 0) {
          ASSERT_FALSE(e) << e.Text();
          EXPECT_EQ("late text", text);
          EXPECT_EQ(arrivesAfter, pauses);
        } else {
          EXPECT_EQ(name + std::to_string(late) +
                        (cutInside ? " runs past the end of the file"
                                   : " past the end of the file"),
                    e.Text());
          EXPECT_EQ(kReadWaitMs, faults.pausedMs);
        }
        // A block that never comes waits for what is left of the half
        // second, and then no more: the file waits once in all.
        for (int i = 0; i < 2; ++i) {
          EXPECT_EQ(
              name + std::to_string(never) + " past the end of the file",
              memo->Read(MemoReference(never), MemoRef::digits, text).Text());
          EXPECT_EQ(kReadWaitMs, faults.pausedMs);
        }
      }
    }
  }
}

// Memo reads wait for a locked region as table reads do: released during
// the wait, the text comes; held, the lock's error after half a second.
TEST(MemoFile, WaitsForLockedRegions) {
  MemoBuilder builder(MemoFormat::foxPro, 64);
  const uint32_t block = builder.Add("locked text");
  MemoryFileSystem fs;
  fs.WriteFile("t.fpt", builder.Bytes());
  const Error locked = WinFileError("read", "t.fpt", kWinErrorLockViolation);
  for (int lockedReads : {2, 1000}) {
    SCOPED_TRACE(lockedReads);
    FaultFileSystem faults(fs);
    Result<MemoFile> memo = OpenMemoFile(faults, "t.dbf", TableFamily::foxPro);
    ASSERT_TRUE(memo.ok());
    memo->SetReadAhead(16);  // the header's window does not hold the block
    int failed = 0;
    faults.fail = [&](std::string_view op, const std::string&) {
      return op == "read" && failed++ < lockedReads ? locked : Error();
    };
    std::string text;
    Error e = memo->Read(MemoReference(block), MemoRef::digits, text);
    if (lockedReads == 2) {
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ("locked text", text);
      EXPECT_EQ(30u, faults.pausedMs);
    } else {
      EXPECT_EQ("memo t.fpt: " + locked.Text(), e.Text());
      EXPECT_EQ(ErrorKind::lockViolation, e.Cause().Kind());
      EXPECT_EQ(kReadWaitMs, faults.pausedMs);
    }
  }
}

// A memo locked for good in the window of others: the window is waited for
// once, then each memo is read on its own, so the memos around the locked
// one are served and the error comes at the locked one, as for records.
TEST(MemoFile, AWindowThatStaysLockedIsReadMemoByMemo) {
  struct Kind {
    MemoFormat format;
    TableFamily family;
    const char* file;
    uint32_t blockSize;
    size_t readAhead;
  };
  const Kind kinds[] = {
      {MemoFormat::dBase3, TableFamily::dBase3, "t.dbt", 512, 4096},
      {MemoFormat::foxPro, TableFamily::foxPro, "t.fpt", 64, 1024},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.file);
    MemoBuilder builder(k.format, k.blockSize);
    std::vector<uint32_t> blocks;
    for (int i = 0; i < 60; ++i) {
      blocks.push_back(builder.Add("memo " + std::to_string(i)));
    }
    MemoryFileSystem disk;
    disk.WriteFile(k.file, builder.Bytes());
    test::LockingFileSystem fs(disk);
    Result<MemoFile> memo = OpenMemoFile(fs, "t.dbf", k.family);
    ASSERT_TRUE(memo.ok());
    memo->SetReadAhead(k.readAhead);
    // Memo 30's first bytes are locked.
    fs.lockFrom = uint64_t{blocks[30]} * k.blockSize + 2;
    fs.lockTo = fs.lockFrom + 4;
    const std::string locked =
        WinFileError("read", k.file, kWinErrorLockViolation).Text();
    for (int i = 0; i < 60; ++i) {
      std::string text;
      Error e = memo->Read(MemoReference(blocks[static_cast<size_t>(i)]),
                           MemoRef::digits, text);
      if (i == 30) {
        EXPECT_EQ("memo " + std::string(k.file) + ": " + locked, e.Text());
      } else {
        ASSERT_FALSE(e) << i << ": " << e.Text();
        EXPECT_EQ("memo " + std::to_string(i), text);
      }
    }
    // Half a second for the window, and no more.
    EXPECT_EQ(kReadWaitMs, fs.pausedMs);
  }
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
