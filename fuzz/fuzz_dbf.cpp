// The table reader and the whole conversion on arbitrary table bytes, in
// memory. A successful conversion's CSV equals, byte for byte, CSVWriter
// writing the field names and ReadRecord's texts of the active records (the
// reference path), and parsed back it holds exactly those texts; a failed
// conversion leaves no CSV and no temporary file, and fails as reading the
// table record by record fails. The table is read again twice in step: one
// read per record and windows of a few records (sized by the input), which
// must agree with each other and with the conversion's read-ahead. Each
// input is converted with the default CSV format and once more with a
// delimiter, line ending, decimal comma, rule for deleted records, trim
// and fields left out picked by its size, and once more in blocks of a few
// records on several threads, which must give the bytes, lines and error
// of one.
#include <cstdint>

#include "converter.h"
#include "csv.h"
#include "dbf.h"
#include "decimal.h"
#include "error.h"
#include "field_rules.h"
#include "field_selection.h"
#include "fuzz_check.h"
#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace {

using namespace quessel;

void convertAndCheck(const uint8_t* data, size_t size,
                     const ConvertOptions& options) {
  test::MemoryFileSystem fs;
  fs.directories.insert("out");
  fs.files["t.dbf"].assign(reinterpret_cast<const char*>(data), size);
  test::CapturingConsole console;
  Error err = ConvertDBF(fs, console, "t.dbf", "out/t.csv", options);
  {
    test::MemoryFileSystem threaded;
    threaded.directories.insert("out");
    threaded.files["t.dbf"] = fs.files["t.dbf"];
    test::CapturingConsole threadedConsole;
    SpareWorkers spare(2 + static_cast<int>(size % 3));
    ConvertOptions inBlocks = options;
    inBlocks.spare = &spare;
    inBlocks.blockRecords = 1 + static_cast<uint32_t>(size % 5);
    // Readers of several threads pause for records written late; the
    // wrapper counts their pauses under its lock.
    test::FaultFileSystem shared(threaded);
    Error threadedErr =
        ConvertDBF(shared, threadedConsole, "t.dbf", "out/t.csv", inBlocks);
    FUZZ_CHECK(threadedErr.Text() == err.Text());
    FUZZ_CHECK(threadedConsole.lines == console.lines);
    FUZZ_CHECK(threaded.files.size() == fs.files.size());
    auto csvOf = [](const test::MemoryFileSystem& disk) {
      auto found = disk.files.find("out/t.csv");
      return found == disk.files.end() ? std::string("(none)") : found->second;
    };
    FUZZ_CHECK(csvOf(threaded) == csvOf(fs));
  }
  const char delimiter = options.format.delimiter;
  const bool crlf = options.format.lineEnding == LineEnding::crlf;
  // Nothing but the table and the CSV: no temporary file stays.
  FUZZ_CHECK(fs.files.size() == 1 + fs.files.count("out/t.csv"));

  // The reference reading: one read per record.
  DBFOptions shape;
  shape.trim = options.trim;
  shape.readDeleted = options.includeDeleted;
  Result<DBF> opened = OpenDBF(fs, "t.dbf", shape);
  if (!opened.ok()) {
    FUZZ_CHECK(err && err.Text() == opened.error().Text());
    FUZZ_CHECK(fs.files.count("out/t.csv") == 0 && console.lines.empty());
    return;
  }
  DBF& db = opened.value();
  // A window smaller than one record: one read per record.
  DBFOptions oneByOne = shape;
  oneByOne.readAheadBytes = 0;
  Result<DBF> single = OpenDBF(fs, "t.dbf", oneByOne);
  FUZZ_CHECK(single.ok());
  DBFOptions fewAtATime = shape;
  fewAtATime.readAheadBytes =
      size_t{db.RecordSize()} * (1 + size % 4) + size % 3;
  Result<DBF> windowed = OpenDBF(fs, "t.dbf", fewAtATime);
  FUZZ_CHECK(windowed.ok());

  std::vector<std::string_view> allNames;
  for (const DBFField& f : db.Fields()) allNames.push_back(f.Name);
  const std::vector<bool> omit = FieldsLeftOut(allNames, options.omitFields);
  auto kept = [&omit](size_t field) {
    return field >= omit.size() || !omit[field];
  };
  bool anyKept = allNames.empty();
  for (size_t k = 0; k < allNames.size(); ++k) anyKept = anyKept || kept(k);
  if (!anyKept) {
    FUZZ_CHECK(err.Text() == "omit_fields leaves no field of this table");
    FUZZ_CHECK(fs.files.count("out/t.csv") == 0 && console.lines.empty());
    return;
  }

  // The reference path writes what it reads, through a buffer of odd size.
  test::RecordingFile referenceFile;
  OutputBuffer referenceOut(referenceFile, 1 + size % 97);
  CSVWriter reference(referenceOut, options.format);

  std::vector<std::vector<std::string>> parsed;
  if (!err) {
    FUZZ_CHECK(fs.files.count("out/t.csv") == 1);
    FUZZ_CHECK(fuzz::ParseCSV(fs.files["out/t.csv"], parsed, delimiter, crlf));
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
  for (size_t k = 0; k < allNames.size(); ++k) {
    if (kept(k)) names.push_back(allNames[k]);
  }
  if (options.deletedColumn) names.push_back("_deleted");
  if (!err) FUZZ_CHECK(same(parsed[0], names));
  FUZZ_CHECK(!reference.WriteRecord(names));
  DBFRecord record;
  DBFRecord other;
  DBFRecord windowRecord;
  std::vector<std::string> commas(db.Fields().size());
  std::vector<std::string_view> line;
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
      return;
    }
    if (record.deleted && !options.includeDeleted) {
      ++skipped;
      continue;
    }
    FUZZ_CHECK(record.texts.size() == db.Fields().size());
    // Text fields are trimmed as asked, and nothing else changes.
    for (size_t k = 0; k < record.texts.size(); ++k) {
      const DBFField& field = db.Fields()[k];
      if (options.trim == TextTrim::both || !IsTextType(field.Type)) continue;
      std::string_view both = TrimText(record.texts[k], TextTrim::both);
      FUZZ_CHECK(record.texts[k].find(both) != std::string_view::npos);
    }
    // The numbers' texts with their decimal comma, the rest as they are.
    for (size_t k = 0; options.decimalComma && k < commas.size(); ++k) {
      const DBFField& field = db.Fields()[k];
      if (!HoldsNumber(field.Rule, field.Type)) continue;
      commas[k].resize(record.texts[k].size());
      std::string_view text = record.texts[k];
      record.texts[k] = WithDecimalComma(text, commas[k].data());
      // Only the point of a number changes, and back it reads the same.
      if (record.texts[k] != text) {
        size_t comma = record.texts[k].find(',');
        FUZZ_CHECK(comma != std::string_view::npos && text[comma] == '.');
        FUZZ_CHECK(record.texts[k].substr(comma + 1) == text.substr(comma + 1));
        FUZZ_CHECK(record.texts[k].substr(0, comma) == text.substr(0, comma));
      }
    }
    line.clear();
    for (size_t k = 0; k < record.texts.size(); ++k) {
      if (kept(k)) line.push_back(record.texts[k]);
    }
    if (options.deletedColumn)
      line.push_back(record.deleted ? "true" : "false");
    FUZZ_CHECK(!reference.WriteRecord(line));
    if (!err) FUZZ_CHECK(row < parsed.size() && same(parsed[row], line));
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  convertAndCheck(data, size, ConvertOptions());
  // Every delimiter, also the comma with the decimal comma, which the
  // configuration refuses but the writers must agree on all the same.
  const char delimiters[] = {',', ';', '\t', '|'};
  ConvertOptions options;
  options.format.delimiter = delimiters[size % 4];
  options.format.lineEnding = size / 4 % 2 ? LineEnding::crlf : LineEnding::lf;
  options.decimalComma = size / 8 % 2 == 1;
  if (size % 16 != 0) convertAndCheck(data, size, options);
  // The records as the keys shape them, picked by the size too.
  const std::vector<std::string> patterns[] = {
      {}, {"?"}, {"*1*", "A?"}, {"*"}, {"F*", "*_*", "n?m?"}};
  options.includeDeleted = size / 3 % 2 == 1;
  options.deletedColumn = options.includeDeleted && size / 6 % 2 == 1;
  const TextTrim trims[] = {TextTrim::both, TextTrim::right, TextTrim::none};
  options.trim = trims[size / 5 % 3];
  options.omitFields = patterns[size / 7 % 5];
  convertAndCheck(data, size, options);
  return 0;
}
