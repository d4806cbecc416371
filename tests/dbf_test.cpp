/*
 * Tests OpenDBF and the record readers of DBF on bytes built with DBFBuilder and stored in a
 * MemoryFileSystem, often through wrappers that fail, lock, pause or shorten reads. Opening is
 * checked for the field count derived from the header size, truncation at each stage of the
 * header, error wrapping, terminators and descriptor decoding. Reading is checked for texts,
 * deleted flags, field bounds, missing records, a single wait for records still being written,
 * read-ahead windows against one read per record, lock retries and allocation. openBytes,
 * describe, readOutcome and allOutcomes turn every result into comparable text.
 */
#include "dbf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/dbf_builder.h"
#include "support/fault_file_system.h"
#include "support/locking_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace quessel {
namespace {

using test::DateTimeBytes;
using test::DBFBuilder;
using test::FoxProDescriptor;
using test::Int32LE;
using test::MemoryFileSystem;

// Opens `bytes` as the table file "t.dbf" in memory, through `fs`.
Result<DBF> openBytes(MemoryFileSystem& disk, const std::string& bytes,
                      FileSystem& fs, size_t readAhead = kReadAheadBytes) {
  // Each call overwrites "t.dbf", so one disk serves every case of a loop.
  disk.WriteFile("t.dbf", bytes);
  DBFOptions options;
  options.readAheadBytes = readAhead;
  // A readAhead of 0 is used below as the reference reader, with a window of one record.
  return OpenDBF(fs, "t.dbf", options);
}
Result<DBF> openBytes(MemoryFileSystem& disk, const std::string& bytes) {
  return openBytes(disk, bytes, disk);
}

// An error's text, marked when it is one of the shared end-of-file values.
std::string describe(const Error& e) {
  if (!e) return "ok";
  std::string text = "error: " + e.Text();
  // Is tests for the shared values, so EOF and unexpected EOF are told apart even where the texts
  // look alike.
  if (e.Is(ErrEOF())) text += " [EOF]";
  if (e.Is(ErrUnexpectedEOF())) text += " [unexpected EOF]";
  return text;
}

// Everything ReadRecord reports for one record, as one comparable text.
std::string readOutcome(DBF& table, uint32_t index, DBFRecord& record) {
  Error e = table.ReadRecord(index, record);
  std::string out = describe(e);
  if (record.deleted) out += " deleted";
  for (std::string_view text : record.texts) {
    out += " |";
    out += text;
  }
  // No expectation contains this mark, so every failed read must leave deleted false and texts
  // empty, whatever an earlier record left there.
  if (e && (record.deleted || !record.texts.empty())) out += " (not cleared)";
  return out;
}

std::vector<std::string> fieldNames(const DBF& table) {
  std::vector<std::string> names;
  for (const DBFField& f : table.Fields()) names.push_back(f.Name);
  return names;
}

// With 32-byte descriptors after a 32-byte header and one terminator byte, the field count is
// (headerSize - 33) / 32: 64 gives 0, 65 gives 1, 96 gives 1, 97 gives 2. A size of 32 leaves no
// room for the terminator and fails.
TEST(OpenDBF, FieldCountFromHeaderSize) {
  struct {
    uint16_t headerSize;
    const char* want;  // field names joined by ",", or the error
  } cases[] = {
      {32, "error: invalid DBF header size"},
      {33, ""},
      {64, ""},
      {65, "A"},
      {96, "A"},
      {97, "A,B"},
  };
  MemoryFileSystem disk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headerSize);
    // Both descriptors are present; the terminator is not where a header
    // size of 33 to 64 puts it, which must not matter.
    std::string bytes = DBFBuilder()
                            .Field("A", 'C', 1)
                            .Field("B", 'C', 1)
                            .HeaderSize(c.headerSize)
                            .Bytes();
    // Padding to 98 bytes means any failure can come only from the header size, never from the
    // file ending.
    bytes.resize(std::max<size_t>(bytes.size(), 98), '\0');
    Result<DBF> table = openBytes(disk, bytes);
    std::string got;
    if (!table.ok()) {
      got = describe(table.error());
    } else {
      for (const std::string& name : fieldNames(*table)) {
        got += (got.empty() ? "" : ",") + name;
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// The pattern: a part that is not begun at all ends with EOF, and a part that is begun but cut
// short ends with unexpected EOF. For example, 20 bytes of the header give unexpected EOF, and 32
// bytes stop before descriptor 1 and give EOF.
TEST(OpenDBF, FailureMessages) {
  const std::string twoFields =
      DBFBuilder().Field("A", 'C', 3).Field("B", 'N', 4).Bytes();
  const std::string dBase7 =
      test::DBase7Table({{"A", 'C', 3}, {"B", 'I', 4}}, {" abc" + Int32LE(1)});
  struct {
    std::string bytes;
    const char* want;
    const char* note;
  } cases[] = {
      {"", "error: invalid DBF header: EOF [EOF]", "empty file"},
      {twoFields.substr(0, 20),
       "error: invalid DBF header: unexpected EOF [unexpected EOF]",
       "20 bytes"},
      {DBFBuilder().HeaderSize(32).RecordSize(0).Bytes(),
       "error: invalid DBF header size", "header size tested first"},
      {DBFBuilder().HeaderSize(0).Bytes(), "error: invalid DBF header size",
       "header size 0"},
      {DBFBuilder().Field("A", 'C', 3).RecordSize(0).Bytes(),
       "error: invalid DBF record size", "record size 0"},
      {twoFields.substr(0, 32), "error: invalid field descriptor 1: EOF [EOF]",
       "ends behind the header"},
      {twoFields.substr(0, 32 + 32 + 10),
       "error: invalid field descriptor 2: unexpected EOF [unexpected EOF]",
       "ends 10 bytes into the second descriptor"},
      {twoFields.substr(0, 32 + 64),
       "error: invalid DBF field terminator: EOF [EOF]",
       "ends behind the last descriptor"},
      // dBase 7: the descriptors start at byte 68 and are 48 bytes long.
      {dBase7.substr(0, 50), "error: invalid field descriptor 1: EOF [EOF]",
       "dBase 7 ends inside its 68-byte header"},
      {dBase7.substr(0, 68 + 48 + 20),
       "error: invalid field descriptor 2: unexpected EOF [unexpected EOF]",
       "dBase 7 ends inside the second descriptor"},
      {dBase7.substr(0, 68 + 96),
       "error: invalid DBF field terminator: EOF [EOF]",
       "dBase 7 ends behind the last descriptor"},
  };
  MemoryFileSystem disk;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    Result<DBF> table = openBytes(disk, c.bytes);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(describe(table.error()), c.want);
  }
}

TEST(OpenDBF, PassesPlatformErrorsOn) {
  MemoryFileSystem disk;
  std::string missing = "missing.dbf";
  Result<DBF> table = OpenDBF(disk, missing);
  ASSERT_FALSE(table.ok());
  // A missing file's error is the file system's own open error, with nothing added.
  EXPECT_EQ(table.error().Text(), disk.OpenForRead(missing).error().Text());

  // A read failure is wrapped at the step where it happens.
  const Error injected("read t.dbf: Input/output error");
  test::FaultFileSystem fs(disk);
  int reads = 0;
  int failFrom = 0;
  fs.fail = [&](std::string_view op, const std::string&) {
    // Reads fail from call number failFrom on. With failFrom 2, the first read (the header)
    // succeeds and the next one (descriptor 1) fails.
    return op == "read" && ++reads >= failFrom ? injected : Error();
  };
  std::string bytes = DBFBuilder().Field("A", 'C', 3).Record({"x"}).Bytes();
  failFrom = 1;
  table = openBytes(disk, bytes, fs);
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().Text(),
            "invalid DBF header: read t.dbf: Input/output error");
  // The wrapped error still matches the injected one, so the cause stays testable under the added
  // step name.
  EXPECT_TRUE(table.error().Is(injected));
  // Resets the counter, because the lambda keeps counting across openBytes calls.
  reads = 0;
  failFrom = 2;
  table = openBytes(disk, bytes, fs);
  ASSERT_FALSE(table.ok());
  EXPECT_EQ(table.error().Text(),
            "invalid field descriptor 1: read t.dbf: Input/output error");
  EXPECT_TRUE(table.error().Is(injected));
}

TEST(OpenDBF, AcceptsAnyTerminatorValue) {
  MemoryFileSystem disk;
  // The byte at the terminator position is not checked here; the field count comes from the header
  // size alone.
  for (int terminator : {0x0D, 0x00, 0x0A, 0x2D, 0x1A, 0xFF}) {
    SCOPED_TRACE(terminator);
    Result<DBF> table =
        openBytes(disk, DBFBuilder()
                            .Field("A", 'C', 2)
                            .Terminator(static_cast<uint8_t>(terminator))
                            .Record({"ab"})
                            .Bytes());
    ASSERT_TRUE(table.ok()) << table.error().Text();
    EXPECT_EQ(fieldNames(*table), std::vector<std::string>{"A"});
    DBFRecord record;
    EXPECT_EQ(readOutcome(*table, 0, record), "ok |ab");
  }
}

TEST(OpenDBF, DescriptorsEndAtTheTerminatorBeforeTheFoxProArea) {
  MemoryFileSystem disk;
  for (const char* backlink : {"", "..\\data\\sales.dbc"}) {
    SCOPED_TRACE(backlink);
    DBFBuilder builder;
    // Version 0x30 with FoxProArea adds a 263-byte area after the terminator. The records start
    // behind it, and the descriptors must stop at the terminator so the area is not read as
    // fields.
    builder.Version(0x30)
        .Field("ID", 'I', 4)
        .Field("NAME", 'C', 5)
        .FoxProArea(backlink)
        .Record({Int32LE(7), "ann"})
        .Record({Int32LE(-1), "bob"}, true)
        .Record({Int32LE(9), "cy"});
    ASSERT_EQ(builder.RecordPosition(0), 32u + 64 + 1 + 263);
    Result<DBF> table = openBytes(disk, builder.Bytes());
    ASSERT_TRUE(table.ok()) << table.error().Text();
    EXPECT_EQ(fieldNames(*table), (std::vector<std::string>{"ID", "NAME"}));
    DBFRecord record;
    EXPECT_EQ(readOutcome(*table, 0, record), "ok |7 |ann");
    // The record written with true is deleted, so it shows only the flag and none of its texts.
    EXPECT_EQ(readOutcome(*table, 1, record), "ok deleted");
    EXPECT_EQ(readOutcome(*table, 2, record), "ok |9 |cy");
    EXPECT_EQ(readOutcome(*table, 3, record), "error: EOF [EOF]");
  }
}

TEST(OpenDBF, TerminatorEndsDescriptorsEvenWhenTheFileEndsSoonAfter) {
  // The header size promises 3 descriptors; the file ends right behind the
  // terminator that follows the first (a table without records).
  MemoryFileSystem disk;
  for (size_t extra : {size_t{0}, size_t{1}, size_t{31}}) {
    SCOPED_TRACE(extra);
    // The header size 32 + 3*32 + 1 = 129 promises 3 descriptors, but the file holds 1 descriptor,
    // its terminator and at most 31 more bytes. Opening must stop at the terminator instead of
    // failing on the short second descriptor.
    std::string bytes = DBFBuilder()
                            .Field("ONLY", 'C', 4)
                            .HeaderSize(32 + 3 * 32 + 1)
                            .Records(0)
                            .Truncate(32 + 32 + 1 + extra)
                            .Bytes();
    Result<DBF> table = openBytes(disk, bytes);
    ASSERT_TRUE(table.ok()) << table.error().Text();
    EXPECT_EQ(fieldNames(*table), std::vector<std::string>{"ONLY"});
  }
}

TEST(OpenDBF, OtherTerminatorBeforeTheAreaReadsTheAreaAsDescriptors) {
  MemoryFileSystem disk;
  // The header size here is 32 + 32 + 1 + 263 = 328, giving (328 - 33) / 32 = 9 descriptors. With
  // 0x00 at the terminator position the reading does not stop, so that byte and the area become
  // eight more fields.
  Result<DBF> table = openBytes(
      disk,
      DBFBuilder().Field("A", 'C', 1).Terminator(0x00).FoxProArea().Bytes());
  ASSERT_TRUE(table.ok()) << table.error().Text();
  ASSERT_EQ(table->Fields().size(), 1u + 8);
  EXPECT_EQ(table->Fields()[1].Name, "");
  EXPECT_EQ(table->Fields()[1].Length, 0);
}

TEST(OpenDBF, DescriptorFields) {
  MemoryFileSystem disk;
  auto descriptor = [](std::string_view name, char type, uint8_t length,
                       uint8_t decimals) {
    std::string d(name);
    d.resize(11, '\0');
    d += type;
    // Each raw descriptor is 11 name bytes, the type, 4 address bytes, length, decimals and 14
    // further bytes, making 32.
    d += "\xFF\xFF\xFF\xFF";  // stored field address: never used
    d += static_cast<char>(length);
    d += static_cast<char>(decimals);
    d += std::string(14, 'x');
    return d;
  };
  Result<DBF> table = openBytes(
      disk,
      DBFBuilder()
          .RawDescriptor(descriptor("NAME", 'C', 10, 0))
          .RawDescriptor(descriptor("ELEVENBYTES", 'N', 12, 2))
          .RawDescriptor(descriptor(std::string("NA\0X", 4), 'D', 8, 0))
          .RawDescriptor(descriptor("  LEAD", 'L', 1, 0))
          .RawDescriptor(descriptor(std::string("AB \0 \0", 6), 'c', 255, 255))
          .Bytes());
  ASSERT_TRUE(table.ok()) << table.error().Text();
  const std::vector<DBFField>& f = table->Fields();
  ASSERT_EQ(f.size(), 5u);
  // Trailing NULs and spaces are cut from a name ("AB \0 \0" gives "AB"), but an inner NUL and
  // leading spaces stay.
  EXPECT_EQ(fieldNames(*table), (std::vector<std::string>{
                                    "NAME", "ELEVENBYTES",
                                    std::string("NA\0X", 4), "  LEAD", "AB"}));
  EXPECT_EQ(f[1].Type, 'N');
  EXPECT_EQ(f[1].Length, 12);
  EXPECT_EQ(f[1].Decimals, 2);
  // A lowercase type letter and decimals of 255 are kept as stored, not normalized.
  EXPECT_EQ(f[4].Type, 'c');
  EXPECT_EQ(f[4].Length, 255);
  EXPECT_EQ(f[4].Decimals, 255);
  std::vector<int64_t> offsets;
  for (const DBFField& field : f) offsets.push_back(field.Offset);
  // Offsets start at 1, behind the deleted flag, and add up the lengths: 1, 1+10, 11+12, 23+8,
  // 31+1.
  EXPECT_EQ(offsets, (std::vector<int64_t>{1, 11, 23, 31, 32}));
  EXPECT_EQ(table->RecordSize(), 1 + 10 + 12 + 8 + 1 + 255);
}

TEST(ReadRecord, TextsAndDeletedFlag) {
  MemoryFileSystem disk;
  DBFBuilder builder;
  builder.Field("NAME", 'C', 6)
      .Field("BORN", 'D', 8)
      .Field("OK", 'L', 1)
      .Field("N", 'I', 4)
      .Field("AT", 'T', 8)
      .Record({" ann", "20240115", "y", Int32LE(-5),
               DateTimeBytes(2460325, 37800500)})
      .Record({"gone", "19990101", "T", Int32LE(1), DateTimeBytes(0, 0)}, true)
      .RawRecord(std::string(1, '\0') + "nul   " + "        " + "?" +
                 Int32LE(0) + DateTimeBytes(0, 0))
      .RawRecord("#x" + std::string(26, ' '));
  Result<DBF> table = openBytes(disk, builder.Bytes());
  ASSERT_TRUE(table.ok()) << table.error().Text();
  EXPECT_EQ(table->Records(), 4u);
  EXPECT_EQ(table->HeaderSize(), 32 + 5 * 32 + 1);
  // The record size is 1 + 6 + 8 + 1 + 4 + 8 = 28.
  EXPECT_EQ(table->RecordSize(), 28);
  DBFRecord record;
  // Character text is trimmed on both sides, dates get dashes, 'y' reads as true, and 37800500
  // shows as 10:30:00, since the expectation drops the trailing 500.
  EXPECT_EQ(readOutcome(*table, 0, record),
            "ok |ann |2024-01-15 |true |-5 |2024-01-15 10:30:00");
  EXPECT_EQ(readOutcome(*table, 1, record), "ok deleted");
  // A first byte of '\0' is not a deletion mark. A blank date gives empty text, '?' stays as it
  // is, and a zero date-time gives empty text.
  EXPECT_EQ(readOutcome(*table, 2, record), "ok |nul | |? |0 |");
  // '#' does not mark a deletion either. Four spaces read as an integer give 0x20202020 =
  // 538976288, and eight spaces as a date-time give a far date.
  EXPECT_EQ(readOutcome(*table, 3, record),
            "ok |x | | |538976288 |1470954-11-14 05:42:56");
  // Any order, and the same record again.
  EXPECT_EQ(readOutcome(*table, 0, record),
            "ok |ann |2024-01-15 |true |-5 |2024-01-15 10:30:00");
  EXPECT_EQ(readOutcome(*table, 4, record), "error: EOF [EOF]");
  // Index 4 equals Records and is EOF; UINT32_MAX must also give EOF, not a wrapped-around offset.
  EXPECT_EQ(readOutcome(*table, UINT32_MAX, record), "error: EOF [EOF]");
  table->Close();
  // A second Close is allowed, and File stays null.
  table->Close();
  EXPECT_EQ(table->File, nullptr);
}

// The check happens when a record is read, not at open: every case opens. For example, size 5 cuts
// LAST (bytes 4 to 5) and size 3 cuts FIRST (bytes 1 to 3), so the error names the first field
// that does not fit.
TEST(ReadRecord, FieldLayoutAgainstRecordSize) {
  MemoryFileSystem disk;
  // Fields end at byte 1 + 3 + 2 = 6 of the record.
  struct {
    uint16_t recordSize;
    const char* active;
  } cases[] = {
      {6, "ok |abc |de"},  // ends exactly at the record size
      {9, "ok |abc |de"},  // bytes behind the last field ignored
      {5, "error: field LAST exceeds record boundary"},
      {3, "error: field FIRST exceeds record boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recordSize);
    std::string bytes =
        DBFBuilder()
            .Field("FIRST", 'C', 3)
            .Field("LAST", 'C', 2)
            .RecordSize(c.recordSize)
            .RawRecord(std::string(" abcdefghij").substr(0, c.recordSize))
            .RawRecord(std::string("*abcdefghij").substr(0, c.recordSize))
            .RawRecord(std::string(" abcdefghij").substr(0, c.recordSize))
            .Bytes();
    Result<DBF> table = openBytes(disk, bytes);
    ASSERT_TRUE(table.ok()) << table.error().Text();
    DBFRecord record;
    EXPECT_EQ(readOutcome(*table, 0, record), c.active);
    // A deleted record's layout is never looked at.
    EXPECT_EQ(readOutcome(*table, 1, record), "ok deleted");
    EXPECT_EQ(readOutcome(*table, 2, record), c.active);
  }

  // Visual FoxPro's hidden null flags are checked too, after the visible
  // fields; the answer stays with the table when it is moved.
  std::string bytes =
      DBFBuilder()
          .Version(0x30)
          .RawDescriptor(FoxProDescriptor("A", 'C', 3, 0x02))
          .RawDescriptor(FoxProDescriptor("_NullFlags", '0', 1, 0x05))
          .FoxProArea()
          .RecordSize(4)
          .RawRecord(" abc")
          .Bytes();
  Result<DBF> table = openBytes(disk, bytes);
  ASSERT_TRUE(table.ok()) << table.error().Text();
  DBFRecord record;
  const char* expected = "error: field _NullFlags exceeds record boundary";
  EXPECT_EQ(readOutcome(*table, 0, record), expected);
  // The result is replaced after the move, so the error still given by moved shows that the check
  // lives in the moved object itself.
  DBF moved = std::move(table.value());
  table = Errorf("gone");
  EXPECT_EQ(readOutcome(moved, 0, record), expected);
}

TEST(ReadRecord, ZeroLengthFields) {
  MemoryFileSystem disk;
  // The last field starts exactly at the record size and is still in bounds.
  Result<DBF> table = openBytes(disk, DBFBuilder()
                                          .Field("A", 'C', 3)
                                          .Field("Z", 'N', 0)
                                          .Field("B", 'C', 2)
                                          .Field("END", 'D', 0)
                                          .Record({"abc", "", "de"})
                                          .Bytes());
  ASSERT_TRUE(table.ok()) << table.error().Text();
  std::vector<int64_t> offsets;
  for (const DBFField& f : table->Fields()) offsets.push_back(f.Offset);
  // Zero-length fields share an offset with the next field: Z at 4 like B, and END at 6, equal to
  // the record size 6.
  EXPECT_EQ(offsets, (std::vector<int64_t>{1, 4, 4, 6}));
  DBFRecord record;
  EXPECT_EQ(readOutcome(*table, 0, record), "ok |abc | |de |");
}

TEST(ReadRecord, RecordsMissingFromTheFile) {
  MemoryFileSystem disk;
  DBFBuilder builder;
  // The header claims 4 records, but only 2 are written before each case's tail.
  builder.Field("A", 'C', 4).Record({"one"}).Record({"two"}).Records(4);
  struct {
    std::string tail;
    const char* third;
    const char* note;
  } cases[] = {
      {"", "error: EOF [EOF]", "file ends behind the last full record"},
      {"\x1A", "error: unexpected EOF [unexpected EOF]", "end marker only"},
      {" thr", "error: unexpected EOF [unexpected EOF]", "4 of 5 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    Result<DBF> table =
        openBytes(disk, DBFBuilder(builder).Tail(c.tail).Bytes());
    ASSERT_TRUE(table.ok()) << table.error().Text();
    DBFRecord record;
    EXPECT_EQ(readOutcome(*table, 0, record), "ok |one");
    EXPECT_EQ(readOutcome(*table, 1, record), "ok |two");
    EXPECT_EQ(readOutcome(*table, 2, record), c.third);
    // Index 3 has no byte in the file in any case, so it gives EOF even where index 2 gave
    // unexpected EOF.
    EXPECT_EQ(readOutcome(*table, 3, record), "error: EOF [EOF]");
    EXPECT_EQ(readOutcome(*table, 1, record), "ok |two");
  }

  // No records at all: index 0 is not below Records, and the file is not
  // touched.
  test::FaultFileSystem fs(disk);
  Result<DBF> empty = openBytes(
      disk, DBFBuilder().Field("A", 'C', 4).Tail("garbage").Bytes(), fs);
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  // Counts the reads done by opening, so the check below shows that reading index 0 of an empty
  // table does no read at all.
  size_t reads = fs.Count("read");
  DBFRecord record;
  EXPECT_EQ(readOutcome(*empty, 0, record), "error: EOF [EOF]");
  EXPECT_EQ(fs.Count("read"), reads);
}

// A writer that puts the record count in the header before the records:
// the missing records are waited for, once per open table, and a table cut
// short for good fails as before, only later.
TEST(ReadRecord, WaitsOnceForRecordsTheHeaderCountsBeforeTheyAreWritten) {
  DBFBuilder builder;
  builder.Field("A", 'C', 9).Records(10);
  for (int i = 0; i < 10; ++i) builder.Record({"rec" + std::to_string(i)});
  const std::string full = builder.Bytes();
  // Records are 10 bytes (flag plus 9), so seven is where record 7 starts, and seven + 10 covers
  // exactly one more record.
  const size_t seven = builder.RecordPosition(7);
  struct Case {
    const char* comment;
    size_t first;                // bytes the file holds when it is opened
    std::vector<size_t> growth;  // its size after each pause
    uint32_t failingRecord;      // 10: none
    const char* error;
    uint32_t pausedMs;
  };
  // The pauses seen here double from 10 ms: one pause is 10, and two pauses are 10 + 20 = 30. A
  // record that never completes spends the whole kReadWaitMs.
  const Case cases[] = {
      {"complete: no wait", full.size(), {}, 10, "", 0},
      {"the rest arrives at once", seven, {full.size()}, 10, "", 10},
      {"half a record, then the rest",
       seven + 3,
       {seven + 5, full.size()},
       10,
       "",
       30},
      {"never comes", seven, {}, 7, "EOF", kReadWaitMs},
      {"cut inside a record for good",
       seven + 4,
       {},
       7,
       "unexpected EOF",
       kReadWaitMs},
      {"one more record, then no more",
       seven,
       {seven + 10},
       8,
       "EOF",
       kReadWaitMs},
  };
  for (const Case& c : cases) {
    for (size_t readAhead : {size_t{0}, kReadAheadBytes}) {
      SCOPED_TRACE(testing::Message()
                   << c.comment << ", read-ahead " << readAhead);
      MemoryFileSystem disk;
      test::FaultFileSystem fs(disk);
      Result<DBF> table =
          openBytes(disk, full.substr(0, c.first), fs, readAhead);
      ASSERT_TRUE(table.ok()) << table.error().Text();
      size_t step = 0;
      // Each pause grows the file to the next size in growth; once growth runs out, the file stays
      // as it is.
      fs.onPause = [&] {
        if (step < c.growth.size()) {
          disk.WriteFile("t.dbf", full.substr(0, c.growth[step++]));
        }
      };
      DBFRecord record;
      uint32_t i = 0;
      Error e;
      for (; i < 10; ++i) {
        e = table->ReadRecord(i, record);
        if (e) break;
        ASSERT_EQ("rec" + std::to_string(i), record.texts.at(0));
      }
      EXPECT_EQ(c.failingRecord, i);
      EXPECT_EQ(c.error, e.Text());
      EXPECT_EQ(c.pausedMs, fs.pausedMs);
      // Once spent, the wait is not repeated for the records behind.
      if (i < 9) {
        EXPECT_TRUE(table->ReadRecord(i + 1, record));
        EXPECT_EQ(c.pausedMs, fs.pausedMs);
      }
    }
  }
}

TEST(ReadRecord, ReadFailurePassesThroughUnchanged) {
  MemoryFileSystem disk;
  const Error injected("read t.dbf: Input/output error");
  test::FaultFileSystem fs(disk);
  bool failing = false;
  fs.fail = [&](std::string_view op, const std::string&) {
    return op == "read" && failing ? injected : Error();
  };
  Result<DBF> table = openBytes(
      disk, DBFBuilder().Field("A", 'C', 2).Record({"a"}).Record({"b"}).Bytes(),
      fs);
  ASSERT_TRUE(table.ok()) << table.error().Text();
  failing = true;
  DBFRecord record;
  // Unlike the errors at open, a read failure here comes back with no step name added.
  EXPECT_EQ(readOutcome(*table, 1, record),
            "error: read t.dbf: Input/output error");
  EXPECT_TRUE(table->ReadRecord(0, record).Is(injected));
  // Nothing is left behind that a later call depends on.
  failing = false;
  EXPECT_EQ(readOutcome(*table, 1, record), "ok |b");
  EXPECT_EQ(readOutcome(*table, 0, record), "ok |a");
}

// A file system whose reads deliver at most `chunk` bytes per call, as a
// pipe-like or network file may.
class ShortReadFileSystem : public test::FaultFileSystem {
 public:
  // Caps each ReadAt at chunk bytes, so a reader that trusts one call to fill its buffer would see
  // short records.
  ShortReadFileSystem(FileSystem& inner, size_t chunk)
      : FaultFileSystem(inner), chunk_(chunk) {}
  Result<std::unique_ptr<ReadableFile>> OpenForRead(
      const std::string& path) override {
    auto file = FaultFileSystem::OpenForRead(path);
    if (!file.ok()) return file.error();
    return std::unique_ptr<ReadableFile>(
        new ShortFile(std::move(file.value()), chunk_));
  }

 private:
  class ShortFile : public ReadableFile {
   public:
    ShortFile(std::unique_ptr<ReadableFile> inner, size_t chunk)
        : inner_(std::move(inner)), chunk_(chunk) {}
    Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) override {
      // Only the size is capped; offset and buffer pass through, so a reader that calls again with
      // the rest still gets the right bytes.
      return inner_->ReadAt(offset, buffer, std::min(size, chunk_));
    }
    void PauseBeforeRetry(uint32_t milliseconds) override {
      // Forwarded so that pauses reach the wrapped file as they would without the cap.
      inner_->PauseBeforeRetry(milliseconds);
    }

   private:
    std::unique_ptr<ReadableFile> inner_;
    size_t chunk_;
  };
  size_t chunk_;
};

// Every outcome of reading `bytes` record by record: in order up to one
// past Records, then in a shuffled order with repeats.
std::vector<std::string> allOutcomes(MemoryFileSystem& disk,
                                     const std::string& bytes, size_t readAhead,
                                     FileSystem& fs) {
  // An open failure gives a single entry, so the reference and the candidate still compare equal
  // as lists.
  Result<DBF> table = openBytes(disk, bytes, fs, readAhead);
  if (!table.ok()) return {describe(table.error())};
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i <= table->Records(); ++i) order.push_back(i);
  std::vector<uint32_t> shuffled = order;
  // A fixed seed keeps the order the same on every run and for every reader compared.
  std::mt19937 random(42);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  order.insert(order.end(), shuffled.begin(), shuffled.end());
  // Each index 0 to Records is read three times: in order, shuffled, then shuffled in reverse,
  // which exercises jumps back into earlier windows.
  order.insert(order.end(), shuffled.rbegin(), shuffled.rend());
  std::vector<std::string> outcomes;
  DBFRecord record;
  for (uint32_t i : order) {
    outcomes.push_back(std::to_string(i) + ": " +
                       readOutcome(*table, i, record));
  }
  return outcomes;
}

// The windowed reader against one read per record (a window of one
// record), on tables cut at every byte of their last records.
TEST(ReadRecord, WindowMatchesOneReadPerRecordOnCutTables) {
  MemoryFileSystem disk;
  DBFBuilder builder;
  builder.Field("NAME", 'C', 5).Field("N", 'I', 4).Records(9);
  for (int i = 0; i < 7; ++i) {
    // Records 1 and 4 are deleted (i % 3 == 1), and the header claims 9 while 7 are written.
    builder.Record({"r" + std::to_string(i), Int32LE(i * 1000)}, i % 3 == 1);
  }
  // The tail of 10 'z' bytes is one more record's worth, so record 7 exists as bytes at the
  // largest cuts.
  const std::string full = builder.Tail(std::string(10, 'z')).Bytes();
  const size_t recordSize = 10;
  const size_t cutFrom = builder.RecordPosition(4);
  ShortReadFileSystem shortReads(disk, 7);
  for (size_t cut = cutFrom; cut <= full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::string bytes = full.substr(0, cut);
    std::vector<std::string> reference = allOutcomes(disk, bytes, 0, disk);
    // A read-ahead of 31 is not a multiple of the 10-byte record, so windows end partway into a
    // record.
    for (size_t readAhead : {2 * recordSize, 3 * recordSize + 1, 4 * recordSize,
                             kReadAheadBytes}) {
      SCOPED_TRACE("read-ahead " + std::to_string(readAhead));
      EXPECT_EQ(allOutcomes(disk, bytes, readAhead, disk), reference);
    }
    EXPECT_EQ(allOutcomes(disk, bytes, kReadAheadBytes, shortReads), reference);
  }
}

// Record sizes around the 64 KiB window: several records per window, one
// record per window, and windows that hold a record and a part.
TEST(ReadRecord, WindowMatchesOneReadPerRecordAroundTheWindowSize) {
  MemoryFileSystem disk;
  // 3 × 21845 = 65535, so three records fit a window; 32767 and 32768 fit two; 32769 gives one
  // record and part of another; and 65535 fits one.
  for (uint16_t recordSize : {uint16_t{21845}, uint16_t{32767}, uint16_t{32768},
                              uint16_t{32769}, uint16_t{65535}}) {
    SCOPED_TRACE(recordSize);
    DBFBuilder builder;
    builder.Field("A", 'C', 3)
        .Field("B", 'C', 3)
        .RecordSize(recordSize)
        .Records(6);
    for (int i = 0; i < 5; ++i) {
      std::string record(recordSize, static_cast<char>('a' + i));
      record[0] = i == 2 ? '*' : ' ';
      builder.RawRecord(record);
    }
    std::string bytes = builder.Tail("tail").Bytes();
    std::vector<std::string> reference = allOutcomes(disk, bytes, 0, disk);
    ASSERT_EQ(reference[0], "0: ok |aaa |aaa");
    // Six records are claimed and five written, so the 4-byte tail is only a partial record 5.
    EXPECT_EQ(reference[5], "5: error: unexpected EOF [unexpected EOF]");
    EXPECT_EQ(allOutcomes(disk, bytes, kReadAheadBytes, disk), reference);
  }
}

// The stored bytes come with every check of ReadRecord: the same errors,
// the same deleted flags, and for an active record its bytes as in the
// file, with readable slack on both sides (which ASan builds check) at
// either end of a window.
TEST(ReadRecordBytes, StoredBytesWithTheChecksOfReadRecord) {
  MemoryFileSystem disk;
  struct Table {
    const char* what;
    std::string bytes;
  };
  DBFBuilder cut;
  // Records are 10 bytes, and record 2 is written deleted.
  cut.Field("NAME", 'C', 5).Field("N", 'I', 4).Records(6);
  for (int i = 0; i < 5; ++i) {
    cut.Record({"r" + std::to_string(i), Int32LE(i)}, i == 2);
  }
  const Table tables[] = {
      {"cut inside the last record",
       cut.Truncate(cut.RecordPosition(4) + 3).Bytes()},
      {"layout beyond the record size", DBFBuilder()
                                            .Field("A", 'C', 3)
                                            .Field("B", 'C', 3)
                                            .RecordSize(5)
                                            .RawRecord(" abcd")
                                            .RawRecord("*abcd")
                                            .Bytes()},
  };
  for (const Table& t : tables) {
    SCOPED_TRACE(t.what);
    // A read-ahead of 20 holds exactly two 10-byte records, so window ends fall between records.
    for (size_t readAhead : {size_t{0}, size_t{20}, kReadAheadBytes}) {
      SCOPED_TRACE(readAhead);
      Result<DBF> table = openBytes(disk, t.bytes, disk, readAhead);
      ASSERT_TRUE(table.ok()) << table.error().Text();
      DBFRecord record;
      for (uint32_t i = 0; i <= table->Records(); ++i) {
        SCOPED_TRACE(i);
        Result<StoredRecord> stored = table->ReadRecordBytes(i);
        bool deleted = stored.ok() && stored->deleted;
        std::string outcome =
            describe(stored.error()) + (deleted ? " deleted" : "");
        Error reference = table->ReadRecord(i, record);
        EXPECT_EQ(describe(reference) + (record.deleted ? " deleted" : ""),
                  outcome);
        if (!stored.ok() || deleted) {
          if (deleted) {
            // A deleted record comes back without its bytes.
            EXPECT_TRUE(stored->bytes.empty());
          }
          continue;
        }
        const char* bytes = stored->bytes.data();
        ASSERT_EQ(table->RecordSize(), stored->bytes.size());
        // size_t{i} keeps the product from being computed in 32 bits.
        size_t at = table->HeaderSize() + size_t{i} * table->RecordSize();
        EXPECT_EQ(t.bytes.substr(at, table->RecordSize()),
                  std::string(bytes, table->RecordSize()));
        // Only an ASan build can tell whether the slack is there to read.
        volatile char sink = 0;
        for (size_t k = 1; k <= kRecordSlack; ++k) {
          sink = static_cast<char>(sink ^ bytes[-static_cast<ptrdiff_t>(k)] ^
                                   bytes[table->RecordSize() - 1 + k]);
        }
      }
    }
  }
}

TEST(ReadRecord, ReadsWholeWindowsOfAtMost64KiB) {
  MemoryFileSystem disk;
  DBFBuilder builder;
  builder.Field("A", 'C', 99);  // records of 100 bytes: 655 per window
  for (int i = 0; i < 1000; ++i) builder.Record({std::to_string(i)});
  test::FaultFileSystem fs(disk);
  Result<DBF> table = openBytes(disk, builder.Bytes(), fs);
  ASSERT_TRUE(table.ok()) << table.error().Text();
  size_t opened = fs.Count("read");
  DBFRecord record;
  for (uint32_t i = 0; i < 1000; ++i) {
    ASSERT_FALSE(table->ReadRecord(i, record)) << i;
    ASSERT_EQ(record.texts.at(0), std::to_string(i));
  }
  // 65536 / 100 = 655 records per window, so 1000 records take 2 reads, 655 and 345, beyond those
  // counted at open.
  EXPECT_EQ(fs.Count("read") - opened, 2u);
}

// xBase programs lock the header or a record for the moment of an update,
// and more than the file holds. A read that meets a lock waits about half
// a second in all for it to go; a lock that stays fails the record it is
// on, not the first record of its read-ahead window.
TEST(ReadRecord, LockedRecordsAreWaitedForAndNamed) {
  DBFBuilder builder;
  builder.Field("A", 'C', 99);  // records of 100 bytes: 655 per window
  for (int i = 0; i < 1000; ++i) builder.Record({std::to_string(i)});
  const std::string bytes = builder.Bytes();
  const std::string locked =
      test::WinFileError("read", "t.dbf", kWinErrorLockViolation).Text();
  struct Case {
    const char* comment;
    // The locked range runs from the start of firstLocked to the start of firstLocked + 2, so it
    // covers two records.
    uint32_t firstLocked;    // record index; the lock ends after the next one
    int releaseAfter;        // failed reads until the lock goes; -1: never
    uint32_t failingRecord;  // index of the record that fails; 1000: none
    uint32_t pausedMs;
  };
  // Record 654 is the last record of the first window (0 to 654), and record 700 lies inside the
  // second window, which starts at 655. The error must name the locked record itself.
  const Case cases[] = {
      {"lock released during the wait", 700, 3, 1000, 70},
      {"lock released at the last try", 700, 6, 1000, 500},
      {"lock inside the second window stays", 700, -1, 700, 500},
      {"lock on the first record stays", 0, -1, 0, 500},
      {"lock on the last record of a window stays", 654, -1, 654, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    MemoryFileSystem disk;
    test::LockingFileSystem fs(disk);
    Result<DBF> table = openBytes(disk, bytes, fs);
    ASSERT_TRUE(table.ok()) << table.error().Text();
    fs.lockFrom = builder.RecordPosition(c.firstLocked);
    fs.lockTo = builder.RecordPosition(c.firstLocked + 2);
    fs.releaseAfter = c.releaseAfter;
    DBFRecord record;
    uint32_t i = 0;
    Error e;
    for (; i < 1000; ++i) {
      e = table->ReadRecord(i, record);
      if (e) break;
      ASSERT_EQ(std::to_string(i), record.texts.at(0));
    }
    EXPECT_EQ(c.failingRecord, i);
    if (c.failingRecord < 1000) {
      EXPECT_EQ(locked, e.Text());
      // The failure keeps the platform's own lock-violation text and is classified as
      // lockViolation.
      EXPECT_EQ(ErrorKind::lockViolation, e.Kind());
    }
    EXPECT_EQ(c.pausedMs, fs.pausedMs);
    // Pauses double from 10 ms and stop at half a second in all.
    std::vector<std::string> pauses;
    for (const std::string& line : fs.log) {
      // rfind with position 0 only matches at the start, so this is a prefix test.
      if (line.rfind("pause ", 0) == 0) pauses.push_back(line.substr(6));
    }
    // 10 + 20 + 40 + 80 + 160 = 310, and the last pause of 190 brings the total to exactly 500.
    const std::vector<std::string> all = {"10", "20", "40", "80", "160", "190"};
    // Whatever number of pauses a case takes must be the start of this schedule.
    EXPECT_EQ(std::vector<std::string>(
                  all.begin(), all.begin() + static_cast<long>(pauses.size())),
              pauses);
  }
}

// Only a lock is waited for: a file that cannot be read for another reason
// fails at once, as before, with the window's first record.
TEST(ReadRecord, OtherReadFailuresAreNotWaitedFor) {
  DBFBuilder builder;
  builder.Field("A", 'C', 99);
  for (int i = 0; i < 1000; ++i) builder.Record({std::to_string(i)});
  for (uint32_t code : {kWinErrorAccessDenied, kWinErrorSharingViolation}) {
    SCOPED_TRACE(code);
    MemoryFileSystem disk;
    test::LockingFileSystem fs(disk);
    Result<DBF> table = openBytes(disk, builder.Bytes(), fs);
    ASSERT_TRUE(table.ok()) << table.error().Text();
    fs.code = code;
    fs.lockFrom = builder.RecordPosition(700);
    fs.lockTo = builder.RecordPosition(701);
    DBFRecord record;
    // Record 0 reads the first window (0 to 654) outside the failing range. Record 655 starts the
    // window that reaches record 700, so that window's read fails once, with no pause.
    ASSERT_FALSE(table->ReadRecord(0, record));
    Error e = table->ReadRecord(655, record);
    EXPECT_EQ(test::WinFileError("read", "t.dbf", code).Text(), e.Text());
    EXPECT_EQ(0u, fs.pausedMs);
    EXPECT_EQ(1, fs.failedReads);
  }
}

// The header and the descriptors are read with the same patience.
TEST(OpenDBF, WaitsForALockedHeader) {
  const std::string bytes =
      DBFBuilder().Field("A", 'C', 3).Record({"x"}).Bytes();
  const std::string locked =
      test::WinFileError("read", "t.dbf", kWinErrorLockViolation).Text();
  struct Case {
    uint64_t from, to;
    int releaseAfter;
    const char* error;  // nullptr: opens
    uint32_t pausedMs;
  };
  const std::string header = "invalid DBF header: " + locked;
  const std::string descriptor = "invalid field descriptor 1: " + locked;
  // Byte 0 lies in the header and byte 40 in descriptor 1 (bytes 32 to 63). Release after 4
  // failures costs 10 + 20 + 40 + 80 = 150 ms. A lock that stays fails with the step name before
  // the lock text.
  const Case cases[] = {
      {0, 1, 1, nullptr, 10},
      {40, 41, 4, nullptr, 150},
      {0, 1, -1, header.c_str(), 500},
      {40, 41, -1, descriptor.c_str(), 500},
      // Far beyond the end, where xBase programs put their lock bytes.
      {0x40000000, 0x7FFFFFFF, -1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    MemoryFileSystem disk;
    test::LockingFileSystem fs(disk);
    fs.lockFrom = c.from;
    fs.lockTo = c.to;
    fs.releaseAfter = c.releaseAfter;
    Result<DBF> table = openBytes(disk, bytes, fs);
    if (c.error == nullptr) {
      ASSERT_TRUE(table.ok()) << table.error().Text();
      DBFRecord record;
      EXPECT_EQ("ok |x", readOutcome(*table, 0, record));
    } else {
      ASSERT_FALSE(table.ok());
      EXPECT_EQ(c.error, table.error().Text());
    }
    EXPECT_EQ(c.pausedMs, fs.pausedMs);
  }
}

TEST(ReadRecord, NoAllocationAfterTheFirstRecord) {
  MemoryFileSystem disk;
  DBFBuilder builder;
  builder.Field("NAME", 'C', 20)
      .Field("D", 'D', 8)
      .Field("L", 'L', 1)
      .Field("I", 'I', 4)
      .Field("T", 'T', 8)
      .Field("N", 'N', 10, 2);
  for (int i = 0; i < 5000; ++i) {
    builder.Record(
        {"  name " + std::to_string(i), "20240115", "T", Int32LE(i),
         DateTimeBytes(2460325, 1000u * static_cast<uint32_t>(i)), "  12.50"},
        i % 100 == 0);
  }
  Result<DBF> table = openBytes(disk, builder.Bytes());
  ASSERT_TRUE(table.ok()) << table.error().Text();
  DBFRecord record;
  // Reads record 1 before counting starts, because record 0 is deleted. An active record first
  // grows the buffers, and after that no read may allocate.
  ASSERT_FALSE(table->ReadRecord(1, record));
  test::AllocationCounter allocations;
  size_t active = 0;
  for (uint32_t i = 0; i < table->Records(); ++i) {
    if (table->ReadRecord(i, record)) break;
    if (!record.deleted) ++active;
  }
  EXPECT_EQ(allocations.Count(), 0u);
  EXPECT_EQ(active, 4950u);
}

}  // namespace
}  // namespace quessel
