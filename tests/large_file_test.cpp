// Tables and memo files past 2 GiB and 4 GiB, as sparse files on the real
// disk: only the bytes read are written, the rest are holes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "dbf.h"
#include "memo.h"
#include "support/dbf_builder.h"
#include "support/memo_builder.h"
#include "support/test_util.h"

namespace quessel {
namespace {

using test::DBFBuilder;
using test::MemoBuilder;
using test::ScopedTempDir;

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Makes `path` `size` bytes long (a hole where nothing was written) and
// writes `bytes` at `offset`.
void WriteAt(const std::string& path, uint64_t size, uint64_t offset,
             const std::string& bytes) {
  if (!std::filesystem::exists(path)) std::ofstream(path, std::ios::binary);
  if (std::filesystem::file_size(path) < size) {
    std::filesystem::resize_file(path, size);
  }
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path << " at " << offset;
}

TEST(LargeTable, RecordsPastTwoAndFourGiBAreReadWhereTheyLie) {
  struct Case {
    uint32_t records;
    uint8_t length;  // of the one field; the record is one byte more
  };
  const Case kCases[] = {
      {25'000'000, 99},    // 2.5 GB
      {100'000'000, 49},   // 5 GB
      {4'294'967'295, 1},  // the most records a header counts: 8.6 GB
  };
  ScopedTempDir dir;
  const std::string path = dir.Path("t.dbf");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.records);
    std::filesystem::remove(path);
    const std::string header =
        DBFBuilder().Field("F", 'C', c.length).Records(c.records).Bytes();
    const uint64_t recordSize = c.length + 1u;
    const uint64_t end = header.size() + uint64_t{c.records} * recordSize;
    // The records on either side of 2 GiB and 4 GiB, and the last one.
    std::vector<uint32_t> marked;
    for (uint64_t boundary : {2 * kGiB, 4 * kGiB}) {
      if (boundary >= end) continue;
      const uint64_t at = (boundary - header.size()) / recordSize;
      marked.push_back(static_cast<uint32_t>(at));
      marked.push_back(static_cast<uint32_t>(at + 1));
    }
    marked.push_back(c.records - 1);
    WriteAt(path, end, 0, header);
    for (uint32_t index : marked) {
      std::string record(recordSize, ' ');
      const std::string mark = std::to_string(index);
      record.replace(1, std::min<size_t>(mark.size(), c.length), mark);
      WriteAt(path, end, header.size() + uint64_t{index} * recordSize, record);
    }
    Result<DBF> table = OpenDBF(RealFileSystem(), path);
    ASSERT_TRUE(table.ok()) << table.error().Text();
    EXPECT_EQ(c.records, table->Records());
    for (uint32_t index : marked) {
      SCOPED_TRACE(index);
      Result<StoredRecord> stored = table->ReadRecordBytes(index);
      ASSERT_TRUE(stored.ok()) << stored.error().Text();
      const std::string mark = std::to_string(index);
      EXPECT_EQ(mark.substr(0, c.length),
                std::string(stored->bytes.substr(
                    1, std::min<size_t>(mark.size(), c.length))));
    }
    // A file that ends inside the last record fails as a short one does.
    std::filesystem::resize_file(path, end - 1);
    Result<DBF> cut = OpenDBF(RealFileSystem(), path);
    ASSERT_TRUE(cut.ok()) << cut.error().Text();
    Result<StoredRecord> last = cut->ReadRecordBytes(c.records - 1);
    ASSERT_FALSE(last.ok());
    EXPECT_TRUE(last.error().Is(ErrUnexpectedEOF())) << last.error().Text();
  }
}

TEST(LargeMemoFile, BlocksPastTwoAndFourGiBInEveryFormat) {
  struct Case {
    const char* name;
    uint8_t version;  // of the table
    MemoFormat format;
    const char* extension;
    uint32_t blockSize;
    MemoRef how;
  };
  const Case kCases[] = {
      {"dBase III", 0x83, MemoFormat::dBase3, "t.dbt", 512, MemoRef::digits},
      {"dBase IV", 0x8B, MemoFormat::dBase4, "t.dbt", 512, MemoRef::digits},
      {"FoxPro 2", 0xF5, MemoFormat::foxPro, "t.fpt", 64, MemoRef::digits},
      {"Visual FoxPro", 0x30, MemoFormat::foxPro, "t.fpt", 64,
       MemoRef::binaryLE},
  };
  ScopedTempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string memoPath = dir.Path(c.extension);
    std::filesystem::remove(memoPath);
    // The header block and one memo as the format frames it; the memo's
    // block is then copied far out.
    MemoBuilder builder(c.format, c.blockSize);
    const uint32_t first = builder.Add("far text");
    const std::string bytes = builder.Bytes();
    const std::string header = bytes.substr(0, first * c.blockSize);
    const std::string memo = bytes.substr(first * c.blockSize);
    const uint64_t blocks[] = {(2 * kGiB + 7 * c.blockSize) / c.blockSize,
                               (4 * kGiB + 3 * c.blockSize) / c.blockSize};
    const uint64_t end = blocks[1] * c.blockSize + memo.size();
    WriteAt(memoPath, end, 0, header);
    for (uint64_t block : blocks) {
      WriteAt(memoPath, end, block * c.blockSize, memo);
    }
    Result<MemoFile> file = OpenMemoFile(RealFileSystem(), dir.Path("t.dbf"),
                                         FamilyOfVersion(c.version));
    ASSERT_TRUE(file.ok()) << file.error().Text();
    for (uint64_t block : blocks) {
      SCOPED_TRACE(block);
      std::string reference;
      if (c.how == MemoRef::binaryLE) {
        for (int i = 0; i < 4; ++i) {
          reference.push_back(static_cast<char>((block >> (8 * i)) & 0xFF));
        }
      } else {
        reference = test::MemoReference(static_cast<uint32_t>(block));
      }
      std::string text;
      Error e = file->Read(reference, c.how, text);
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ("far text", text);
    }
  }
}

}  // namespace
}  // namespace quessel
