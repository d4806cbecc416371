// The table reader and the whole conversion on arbitrary table bytes, in
// memory. A successful conversion's CSV, parsed back, holds exactly the
// field names and the texts of the active records; a failed one leaves no
// CSV and no temporary file.
#include <cstdint>

#include "converter.h"
#include "dbf.h"
#include "error.h"
#include "fuzz_check.h"
#include "support/memory_file_system.h"

namespace {

class LineConsole : public quessel::Console {
 public:
  void WriteLine(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quessel;
  test::MemoryFileSystem fs;
  fs.directories.insert("out");
  fs.files["t.dbf"].assign(reinterpret_cast<const char*>(data), size);
  LineConsole console;
  Error err = ConvertDBF(fs, console, "t.dbf", "out/t.csv");
  FUZZ_CHECK(fs.files.count("out/t.csv.tmp") == 0);
  if (err) {
    FUZZ_CHECK(!err.Text().empty());
    FUZZ_CHECK(fs.files.count("out/t.csv") == 0);
    FUZZ_CHECK(console.lines.empty());
    return 0;
  }
  FUZZ_CHECK(fs.files.count("out/t.csv") == 1);
  std::vector<std::vector<std::string>> parsed;
  FUZZ_CHECK(fuzz::ParseCSV(fs.files["out/t.csv"], parsed));

  // Read the table again, record by record, and compare.
  Result<DBF> opened = OpenDBF(fs, "t.dbf");
  FUZZ_CHECK(opened.ok());
  DBF& db = opened.value();
  FUZZ_CHECK(!parsed.empty());
  // A line of one empty field and a line of no fields look the same.
  auto same = [](const std::vector<std::string>& row, const std::vector<std::string_view>& want) {
    if (want.empty()) return row.size() == 1 && row[0].empty();
    if (row.size() != want.size()) return false;
    for (size_t i = 0; i < want.size(); ++i)
      if (row[i] != want[i]) return false;
    return true;
  };
  std::vector<std::string_view> names;
  for (const DBFField& f : db.Fields) names.push_back(f.Name);
  FUZZ_CHECK(same(parsed[0], names));
  DBFRecord record;
  size_t row = 1;
  uint64_t written = 0, skipped = 0;
  for (uint32_t i = 0; i < db.Records; ++i) {
    FUZZ_CHECK(!db.ReadRecord(i, record));
    if (record.deleted) {
      ++skipped;
      continue;
    }
    FUZZ_CHECK(record.texts.size() == db.Fields.size());
    FUZZ_CHECK(row < parsed.size() && same(parsed[row], record.texts));
    ++row;
    ++written;
  }
  FUZZ_CHECK(row == parsed.size());
  FUZZ_CHECK(db.ReadRecord(db.Records, record).Is(ErrEOF()));
  std::string counts = "Records: ";
  AppendDecimalUnsigned(counts, written);
  counts += ", skipped: ";
  AppendDecimalUnsigned(counts, skipped);
  FUZZ_CHECK(console.lines.size() == 1 && console.lines[0] == counts);
  db.Close();
  return 0;
}
