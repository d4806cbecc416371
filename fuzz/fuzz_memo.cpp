// A table and its memo file, both arbitrary bytes, in memory. Input: two
// bytes giving the table's length (big-endian), the table, then the memo
// file (as both .dbt and .fpt). Every field is classified once, as the one
// classification says; memo text on and off agree on every column that is
// no reference; a null reference is empty; no memo text is longer than the
// memo file, and the memo reader's memory stays within the file's size and
// its read-ahead whatever lengths the file claims.
#include <cstdint>
#include <string>
#include <vector>

#include "converter.h"
#include "dbf.h"
#include "fuzz_check.h"
#include "memo.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace {

using namespace quessel;

// The CSV of the table with memo text `on`, parsed; false when the
// conversion failed.
bool convert(test::MemoryFileSystem& fs, bool on,
             std::vector<std::vector<std::string>>& rows) {
  test::CapturingConsole console;
  ConvertOptions options;
  options.memo = on;
  if (ConvertDBF(fs, console, "t.dbf", "out/t.csv", options)) return false;
  FUZZ_CHECK(fuzz::ParseCSV(fs.files["out/t.csv"], rows));
  fs.files.erase("out/t.csv");
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t tableSize = size_t{data[0]} << 8 | data[1];
  if (tableSize > size - 2) tableSize = size - 2;
  const char* bytes = reinterpret_cast<const char*>(data) + 2;
  const std::string table(bytes, tableSize);
  const std::string memo(bytes + tableSize, size - 2 - tableSize);

  test::MemoryFileSystem fs;
  fs.directories.insert("out");
  fs.files["t.dbf"] = table;
  fs.files["t.dbt"] = memo;
  fs.files["t.fpt"] = memo;

  Result<DBF> opened = OpenDBF(fs, "t.dbf");
  if (!opened.ok()) return 0;
  DBF& db = opened.value();
  const TableFamily family = db.Family();
  FUZZ_CHECK(family == FamilyOfVersion(db.Version()));
  std::vector<bool> references;
  for (const DBFField& field : db.Fields()) {
    FieldClass c = ClassifyField(family, field.Type, field.Length);
    FUZZ_CHECK(field.Memo == c.memo && field.Rule == c.rule);
    // Binary references are Visual FoxPro's 4-byte fields, and their text
    // is the block number; every other reference is digits.
    if (field.Memo == MemoRef::binaryLE) {
      FUZZ_CHECK(family == TableFamily::visualFoxPro && field.Length == 4);
      FUZZ_CHECK(field.Rule == FieldRule::blockNumberLE);
    }
    if (field.Memo == MemoRef::digits) {
      FUZZ_CHECK(field.Rule == FieldRule::letter);
    }
    references.push_back(field.Memo != MemoRef::none);
  }

  // The memo reader on its own: every reference of every active record.
  Result<MemoFile> memoFile = OpenMemoFile(fs, "t.dbf", family);
  if (memoFile.ok()) {
    memoFile->SetReadAhead(1 + size % 700);
    const size_t readAhead = 1 + size % 700;
    std::string text;
    for (uint32_t i = 0; i < db.Records() && i < 64; ++i) {
      Result<StoredRecord> stored = db.ReadRecordBytes(i);
      if (!stored.ok()) break;
      if (stored->deleted) continue;
      const char* record = stored->bytes.data();
      for (size_t f = 0; f < db.Fields().size(); ++f) {
        if (!references[f]) continue;
        text.clear();
        if (memoFile->ReadField(db.Fields()[f], record, db.NullFlags(), text)) {
          continue;
        }
        FUZZ_CHECK(text.size() <= memo.size());
        if (FieldIsNull(db.Fields()[f], record, db.NullFlags())) {
          FUZZ_CHECK(text.empty());
        }
      }
      FUZZ_CHECK(memoFile->WindowCapacity() <= 2 * memo.size() + readAhead);
    }
  }

  // Memo text changes the reference columns only.
  std::vector<std::vector<std::string>> off;
  std::vector<std::vector<std::string>> on;
  if (convert(fs, false, off) && convert(fs, true, on)) {
    FUZZ_CHECK(off.size() == on.size());
    for (size_t r = 0; r < off.size(); ++r) {
      FUZZ_CHECK(off[r].size() == on[r].size());
      for (size_t f = 0; f < off[r].size() && f < references.size(); ++f) {
        if (!references[f] || r == 0) FUZZ_CHECK(off[r][f] == on[r][f]);
      }
    }
  }
  return 0;
}
