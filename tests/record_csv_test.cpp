#include "record_csv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/dbf_builder.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace quessel {
namespace {

using test::DateTimeBytes;
using test::DBFBuilder;
using test::Int32LE;

using test::RecordingFile;

struct Written {
  std::string data;
  std::vector<size_t> writes;
};

// Every active record of the table `bytes` written twice through buffers of
// `bufferSize`: as the texts of ReadRecord written by CSVWriter (the rules),
// and from the stored bytes by RecordCSVWriter. Records are read with a
// window of `readAhead`, so that fields lie at its very ends too.
struct BothWays {
  Written texts;
  Written stored;
};
BothWays writeBothWays(const std::string& bytes, size_t bufferSize,
                       size_t readAhead) {
  test::MemoryFileSystem fs;
  fs.files["t.dbf"] = bytes;
  DBFOptions options;
  options.readAheadBytes = readAhead;
  Result<DBF> table = OpenDBF(fs, "t.dbf", options);
  EXPECT_TRUE(table.ok()) << table.error().Text();
  if (!table.ok()) return {};
  RecordingFile textFile, storedFile;
  OutputBuffer textOut(textFile, bufferSize), storedOut(storedFile, bufferSize);
  CSVWriter texts(textOut);
  RecordCSVWriter lines(table->Fields(), storedOut);
  DBFRecord record;
  for (uint32_t i = 0; i < table->Records(); ++i) {
    Result<StoredRecord> stored = table->ReadRecordBytes(i);
    EXPECT_TRUE(stored.ok()) << stored.error().Text();
    if (stored.ok() && !stored->deleted) {
      EXPECT_FALSE(lines.Write(stored->bytes));
    }
    Error e = table->ReadRecord(i, record);
    EXPECT_FALSE(e) << e.Text();
    if (!e && !record.deleted) {
      EXPECT_FALSE(texts.WriteRecord(record.texts));
    }
  }
  EXPECT_FALSE(textOut.Flush());
  EXPECT_FALSE(storedOut.Flush());
  return {{textFile.data, textFile.writes},
          {storedFile.data, storedFile.writes}};
}

// The short paths at their edges, with the field first in the record (its
// scans reach into the slack before the record) and last (into the slack
// behind it), and next to a field full of commas that a scan past the text
// must not take for the text's own.
TEST(RecordCSVWriter, ShortPathEdges) {
  struct Case {
    char type;
    uint8_t length;
    std::string raw;
    std::string written;
  };
  const std::string blank(20, ' ');
  const Case cases[] = {
      {'C', 5, "ab   ", "ab"},
      {'C', 5, "abcde", "abcde"},
      {'C', 1, "a", "a"},
      {'C', 16, "0123456789abcdef", "0123456789abcdef"},
      {'C', 17, "0123456789abcdefg", "0123456789abcdefg"},
      {'C', 40, "a" + std::string(38, ' ') + "b",
       "a" + std::string(38, ' ') + "b"},
      {'C', 40, std::string(39, ' ') + "z", "z"},
      {'N', 8, "   -1.50", "-1.50"},
      {'C', 20, "  two  words  ", "two  words"},
      {'C', 10, "a,b", "\"a,b\""},
      {'C', 20, "line\r\nbreak", "\"line\r\nbreak\""},
      {'C', 20, "0123456789abcde,", "\"0123456789abcde,\""},
      {'C', 20, "0123456789abcdef,", "\"0123456789abcdef,\""},
      {'C', 10, "say \"hi\"", "\"say \"\"hi\"\"\""},
      {'C', 10, "\\.", "\"\\.\""},
      {'C', 10, "\\.x", "\\.x"},
      {'C', 10, "\tx\t", "x"},
      {'C', 10, "x\v", "x"},
      {'C', 10, "\rx\r", "x"},
      {'C', 10, "\xC2\xA0x\xC2\xA0", "x"},
      {'C', 10, "x\xE3\x80\x80", "x"},
      {'C', 10, "\xA0x\xA0", "\xA0x\xA0"},
      {'C', 10, "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {'C', 10, std::string("a\0", 2), std::string("a\0", 2)},
      {'C', 10, "", ""},
      {'C', 10, "\t\n", ""},
      {'C', 0, "", ""},
      {'c', 8, "20240115", "20240115"},
      {'D', 8, "20240115", "2024-01-15"},
      {'D', 8, "", ""},
      {'D', 8, " 2024011", "2024011"},
      {'D', 8, "2024011\t", "2024011"},
      {'D', 8, "2024,115", "\"2024-,1-15\""},
      {'D', 8, "\"0240115", "\"\"\"024-01-15\""},
      {'D', 10, " 20240115", "2024-01-15"},
      {'L', 1, "T", "true"},
      {'L', 1, "y", "true"},
      {'L', 1, "n", "false"},
      {'L', 1, "F", "false"},
      {'L', 1, "?", "?"},
      {'L', 1, " ", ""},
      {'L', 1, "\r", ""},
      {'L', 1, ",", "\",\""},
      {'L', 1, "\"", "\"\"\"\""},
      {'L', 1, "\xA0", "\xA0"},
      {'L', 3, " Y ", "true"},
      {'I', 4, Int32LE(-5), "-5"},
      {'I', 4, Int32LE(INT32_MIN), "-2147483648"},
      {'I', 2, " 7", "7"},
      {'T', 8, DateTimeBytes(2460325, 37800500), "2024-01-15 10:30:00"},
      {'T', 8, DateTimeBytes(0, 5), ""},
      {'T', 8, DateTimeBytes(2440587, 5), ""},
      {'T', 4, " ab ", "ab"},
  };
  const std::string commas(17, ',');
  const std::string commasWritten = "\"" + commas + "\"";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(
        std::string(1, c.type) + " " + std::to_string(c.length) + " " + c.raw));
    std::string raw = c.raw;
    raw.resize(c.length, ' ');
    for (size_t readAhead : {size_t{0}, kReadAheadBytes}) {
      std::string first = DBFBuilder()
                              .Field("F", c.type, c.length)
                              .Field("NEXT", 'C', 17)
                              .RawRecord(" " + raw + commas)
                              .RawRecord(" " + raw + commas)
                              .Bytes();
      std::string line = c.written + "," + commasWritten + "\n";
      BothWays written = writeBothWays(first, kOutputBufferSize, readAhead);
      EXPECT_EQ(line + line, written.stored.data);
      EXPECT_EQ(line + line, written.texts.data);
      std::string last = DBFBuilder()
                             .Field("PREV", 'C', 17)
                             .Field("F", c.type, c.length)
                             .RawRecord(" " + commas + raw)
                             .RawRecord(" " + commas + raw)
                             .Bytes();
      line = commasWritten + "," + c.written + "\n";
      written = writeBothWays(last, kOutputBufferSize, readAhead);
      EXPECT_EQ(line + line, written.stored.data);
      EXPECT_EQ(line + line, written.texts.data);
    }
  }
}

// Random tables over the bytes that matter, through buffers of many sizes:
// the bytes and every write match those of the texts written by CSVWriter.
TEST(RecordCSVWriter, MatchesTheTextsWrittenByCSVWriter) {
  const std::vector<std::string> pieces = {" ",
                                           "   ",
                                           "\t",
                                           "\r",
                                           "\n",
                                           "\v",
                                           "\f",
                                           "\"",
                                           ",",
                                           "\\.",
                                           "\\",
                                           ".",
                                           "a",
                                           "Hello",
                                           "x y",
                                           "1234",
                                           "-12.50",
                                           "20240115",
                                           "T",
                                           "f",
                                           "?",
                                           "\xC2\xA0",
                                           "\xC2\x85",
                                           "\xE3\x80\x80",
                                           "\xE2\x80\x8A",
                                           "\xE2\x80\xAF",
                                           "\xE1\x9A\x80",
                                           "\xA0",
                                           "\x85",
                                           "\xC2",
                                           "\xE2\x80",
                                           "\xC3\xA9",
                                           std::string(1, '\0'),
                                           "\xFF",
                                           std::string(9, 'w')};
  const char types[] = {'C', 'N', 'F', 'D', 'L', 'I', 'T', 'M', 'c', 'X'};
  const uint8_t lengths[] = {0,  1,  2,  3,  4,  7,  8,  9,   10, 15,
                             16, 17, 23, 31, 32, 33, 58, 100, 255};
  std::mt19937 rng(2024);
  for (int t = 0; t < 40; ++t) {
    SCOPED_TRACE("table " + std::to_string(t));
    DBFBuilder builder;
    std::vector<uint8_t> fieldLengths(rng() % 8);
    for (size_t f = 0; f < fieldLengths.size(); ++f) {
      fieldLengths[f] = lengths[rng() % sizeof lengths];
      builder.Field("F" + std::to_string(f), types[rng() % sizeof types],
                    fieldLengths[f]);
    }
    for (int r = 0; r < 60; ++r) {
      std::string record(1, rng() % 10 == 0 ? '*' : ' ');
      for (uint8_t length : fieldLengths) {
        std::string text;
        while (text.size() < length && rng() % 4 != 0) {
          text += pieces[rng() % pieces.size()];
        }
        text.resize(std::min<size_t>(text.size(), length));
        // Padded on the right, on the left, or not at all.
        switch (rng() % 3) {
          case 0:
            text.resize(length, ' ');
            break;
          case 1:
            text.insert(0, length - text.size(), ' ');
            break;
          default:
            while (text.size() < length) {
              text += static_cast<char>(rng() % 256);
            }
        }
        record += text;
      }
      builder.RawRecord(record);
    }
    const std::string bytes = builder.Bytes();
    for (size_t bufferSize : {size_t{1}, size_t{7}, kOutputBufferSize}) {
      SCOPED_TRACE("buffer " + std::to_string(bufferSize));
      for (size_t readAhead : {size_t{0}, kReadAheadBytes}) {
        BothWays written = writeBothWays(bytes, bufferSize, readAhead);
        ASSERT_EQ(written.texts.data, written.stored.data);
        ASSERT_EQ(written.texts.writes, written.stored.writes);
      }
    }
  }
}

TEST(RecordCSVWriter, AllocatesNothingPerRecord) {
  RecordingFile file;
  file.data.reserve(1 << 20);
  file.writes.reserve(1000);
  OutputBuffer out(file);
  std::vector<DBFField> fields(3);
  fields[0] = {"NAME", 'C', 20, 0, 1};
  fields[1] = {"BORN", 'D', 8, 0, 21};
  fields[2] = {"NOTE", 'C', 30, 0, 29};
  RecordCSVWriter lines(fields, out);
  auto padded = [](std::string text, size_t length) {
    text.resize(length, ' ');
    return text;
  };
  // The record between the slack that the reader keeps around it.
  const std::string slack(kRecordSlack, ' ');
  std::string record = slack + " " + padded("Smith, J", 20) + "19700101" +
                       padded("say \"hi\"", 30) + slack;
  test::AllocationCounter counter;
  for (int i = 0; i < 10000; ++i) {
    ASSERT_FALSE(lines.Write(std::string_view(record).substr(
        kRecordSlack, record.size() - 2 * kRecordSlack)));
  }
  ASSERT_FALSE(out.Flush());
  EXPECT_EQ(0u, counter.Count());
  EXPECT_EQ("\"Smith, J\",1970-01-01,\"say \"\"hi\"\"\"\n",
            file.data.substr(0, file.data.find('\n') + 1));
}

}  // namespace
}  // namespace quessel
