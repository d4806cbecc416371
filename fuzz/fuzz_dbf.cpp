// The table reader and the whole conversion on arbitrary table bytes, in
// memory. A successful conversion's CSV equals, byte for byte, CSVWriter
// writing the field names and ReadRecord's texts of the active records (the
// reference path), and parsed back it holds exactly those texts; a failed
// conversion leaves no CSV and no temporary file, and fails as reading the
// table record by record fails. The table is read again twice in step: one
// read per record and windows of a few records (sized by the input), which
// must agree with each other and with the conversion's read-ahead.
#include <cstdint>

#include "converter.h"
#include "csv.h"
#include "dbf.h"
#include "decimal.h"
#include "error.h"
#include "fuzz_check.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quessel;
  test::MemoryFileSystem fs;
  fs.directories.insert("out");
  fs.files["t.dbf"].assign(reinterpret_cast<const char*>(data), size);
  test::CapturingConsole console;
  Error err = ConvertDBF(fs, console, "t.dbf", "out/t.csv");
  FUZZ_CHECK(fs.files.count("out/t.csv.tmp") == 0);

  // The reference reading: one read per record.
  Result<DBF> opened = OpenDBF(fs, "t.dbf");
  if (!opened.ok()) {
    FUZZ_CHECK(err && err.Text() == opened.error().Text());
    FUZZ_CHECK(fs.files.count("out/t.csv") == 0 && console.lines.empty());
    return 0;
  }
  DBF& db = opened.value();
  // A window smaller than one record: one read per record.
  DBFOptions oneByOne;
  oneByOne.readAheadBytes = 0;
  Result<DBF> single = OpenDBF(fs, "t.dbf", oneByOne);
  FUZZ_CHECK(single.ok());
  DBFOptions fewAtATime;
  fewAtATime.readAheadBytes =
      size_t{db.RecordSize()} * (1 + size % 4) + size % 3;
  Result<DBF> windowed = OpenDBF(fs, "t.dbf", fewAtATime);
  FUZZ_CHECK(windowed.ok());

  // The reference path writes what it reads, through a buffer of odd size.
  test::RecordingFile referenceFile;
  OutputBuffer referenceOut(referenceFile, 1 + size % 97);
  CSVWriter reference(referenceOut);

  std::vector<std::vector<std::string>> parsed;
  if (!err) {
    FUZZ_CHECK(fs.files.count("out/t.csv") == 1);
    FUZZ_CHECK(fuzz::ParseCSV(fs.files["out/t.csv"], parsed));
    FUZZ_CHECK(!parsed.empty());
  } else {
    FUZZ_CHECK(!err.Text().empty());
    FUZZ_CHECK(fs.files.count("out/t.csv") == 0);
    FUZZ_CHECK(console.lines.empty());
  }
  // A line of one empty field and a line of no fields look the same.
  auto same = [](const std::vector<std::string>& row,
                 const std::vector<std::string_view>& want) {
    if (want.empty()) return row.size() == 1 && row[0].empty();
    if (row.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
      if (row[i] != want[i]) return false;
    return true;
  };
  std::vector<std::string_view> names;
  for (const DBFField& f : db.Fields()) names.push_back(f.Name);
  if (!err) FUZZ_CHECK(same(parsed[0], names));
  FUZZ_CHECK(!reference.WriteRecord(names));
  DBFRecord record;
  DBFRecord other;
  DBFRecord windowRecord;
  size_t row = 1;
  uint64_t written = 0, skipped = 0;
  for (uint32_t i = 0; i < db.Records(); ++i) {
    Error e = single->ReadRecord(i, record);
    Error f = windowed->ReadRecord(i, other);
    Error g = db.ReadRecord(i, windowRecord);
    FUZZ_CHECK(e.Text() == f.Text() && record.deleted == other.deleted &&
               record.texts == other.texts);
    FUZZ_CHECK(e.Text() == g.Text() && record.deleted == windowRecord.deleted &&
               record.texts == windowRecord.texts);
    if (e) {
      // The conversion failed at this record, with its number from 1.
      std::string want = "read record ";
      AppendDecimalUnsigned(want, uint64_t{i} + 1);
      FUZZ_CHECK(err && err.Text() == want + ": " + e.Text());
      return 0;
    }
    if (record.deleted) {
      ++skipped;
      continue;
    }
    FUZZ_CHECK(record.texts.size() == db.Fields().size());
    FUZZ_CHECK(!reference.WriteRecord(record.texts));
    if (!err)
      FUZZ_CHECK(row < parsed.size() && same(parsed[row], record.texts));
    ++row;
    ++written;
  }
  FUZZ_CHECK(!err);
  FUZZ_CHECK(row == parsed.size());
  FUZZ_CHECK(!referenceOut.Flush());
  FUZZ_CHECK(fs.files["out/t.csv"] == referenceFile.data);
  FUZZ_CHECK(db.ReadRecord(db.Records(), record).Is(ErrEOF()));
  std::string counts = "Records: ";
  AppendDecimalUnsigned(counts, written);
  counts += ", skipped: ";
  AppendDecimalUnsigned(counts, skipped);
  FUZZ_CHECK(console.lines.size() == 1 && console.lines[0] == counts);
  db.Close();
  return 0;
}
