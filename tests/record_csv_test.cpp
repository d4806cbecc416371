#include "record_csv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "field_rules.h"
#include "field_value.h"
#include "support/alloc_counter.h"
#include "support/dbf_builder.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace quessel {
namespace {

using test::DateTimeBytes;
using test::DBFBuilder;
using test::HexBytes;
using test::Int32LE;
using test::Int64LE;

using test::RecordingFile;

struct Written {
  std::string data;
  std::vector<size_t> writes;
};

// Every active record of the table `bytes` (every record with
// `includeDeleted`) written twice through buffers of `bufferSize`: as the
// texts of ReadRecord written by CSVWriter (the rules, with the options'
// trim, the decimal comma put into the numbers' texts, the fields left out
// taken away and the deleted column's text added), and from the stored
// bytes by RecordCSVWriter with `options` (whose null flags come from the
// table). Records are read with a window of `readAhead`, so that fields lie
// at its very ends too.
struct BothWays {
  Written texts;
  Written stored;
};
BothWays writeBothWays(const std::string& bytes, size_t bufferSize,
                       size_t readAhead,
                       RecordCSVOptions options = RecordCSVOptions(),
                       bool includeDeleted = false) {
  test::MemoryFileSystem fs;
  fs.files["t.dbf"] = bytes;
  DBFOptions dbfOptions;
  dbfOptions.readAheadBytes = readAhead;
  dbfOptions.trim = options.trim;
  dbfOptions.readDeleted = includeDeleted;
  Result<DBF> table = OpenDBF(fs, "t.dbf", dbfOptions);
  EXPECT_TRUE(table.ok()) << table.error().Text();
  if (!table.ok()) return {};
  RecordingFile textFile, storedFile;
  OutputBuffer textOut(textFile, bufferSize), storedOut(storedFile, bufferSize);
  CSVWriter texts(textOut, options.format);
  options.nullFlags = table->NullFlags();
  RecordCSVWriter lines(table->Fields(), storedOut, options);
  DBFRecord record;
  std::vector<std::string> commas(table->Fields().size());
  std::vector<std::string_view> kept;
  for (uint32_t i = 0; i < table->Records(); ++i) {
    Result<StoredRecord> stored = table->ReadRecordBytes(i);
    EXPECT_TRUE(stored.ok()) << stored.error().Text();
    if (stored.ok() && (!stored->deleted || includeDeleted)) {
      EXPECT_FALSE(lines.Write(stored->bytes));
    }
    Error e = table->ReadRecord(i, record);
    EXPECT_FALSE(e) << e.Text();
    if (e || (record.deleted && !includeDeleted)) continue;
    for (size_t f = 0; options.decimalComma && f < commas.size(); ++f) {
      const DBFField& field = table->Fields()[f];
      if (!HoldsNumber(field.Rule, field.Type)) continue;
      commas[f].resize(record.texts[f].size());
      record.texts[f] = WithDecimalComma(record.texts[f], commas[f].data());
    }
    kept.clear();
    for (size_t f = 0; f < record.texts.size(); ++f) {
      if (f < options.omit.size() && options.omit[f]) continue;
      kept.push_back(record.texts[f]);
    }
    if (options.deletedColumn)
      kept.push_back(record.deleted ? "true" : "false");
    EXPECT_FALSE(texts.WriteRecord(kept));
  }
  EXPECT_FALSE(textOut.Flush());
  EXPECT_FALSE(storedOut.Flush());
  return {{textFile.data, textFile.writes},
          {storedFile.data, storedFile.writes}};
}

// Every delimiter and line ending, each with and without the decimal comma
// (also with the comma as delimiter, which the configuration refuses but
// the writers must still agree on).
std::vector<RecordCSVOptions> everyFormat() {
  std::vector<RecordCSVOptions> all;
  for (char delimiter : {',', ';', '\t', '|'}) {
    for (LineEnding ending : {LineEnding::lf, LineEnding::crlf}) {
      for (bool decimalComma : {false, true}) {
        RecordCSVOptions options;
        options.format = {delimiter, ending};
        options.decimalComma = decimalComma;
        all.push_back(options);
      }
    }
  }
  return all;
}

RecordCSVOptions semicolonAndComma() {
  RecordCSVOptions options;
  options.format.delimiter = ';';
  options.decimalComma = true;
  return options;
}

std::string describe(const RecordCSVOptions& options) {
  return testing::PrintToString(std::string(1, options.format.delimiter)) +
         (options.format.lineEnding == LineEnding::crlf ? " crlf" : " lf") +
         (options.decimalComma ? " decimal comma" : "");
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
                                           "+.5e-3",
                                           "1E",
                                           ";",
                                           "|",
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
    // The other formats, through one buffer size each.
    const std::vector<RecordCSVOptions> formats = everyFormat();
    const RecordCSVOptions& options = formats[rng() % formats.size()];
    SCOPED_TRACE(describe(options));
    BothWays written = writeBothWays(bytes, 1 + rng() % 64, 0, options);
    ASSERT_EQ(written.texts.data, written.stored.data);
    ASSERT_EQ(written.texts.writes, written.stored.writes);
    // And the records as the keys shape them: every trim, deleted records
    // with and without their column, fields left out at random.
    for (TextTrim trim : {TextTrim::both, TextTrim::right, TextTrim::none}) {
      RecordCSVOptions shaped = formats[rng() % formats.size()];
      shaped.trim = trim;
      shaped.deletedColumn = rng() % 2 == 0;
      for (size_t f = 0; rng() % 2 == 0 && f < fieldLengths.size(); ++f) {
        shaped.omit.push_back(rng() % 2 == 0);
      }
      const bool include = shaped.deletedColumn || rng() % 2 == 0;
      SCOPED_TRACE(describe(shaped) + " trim " +
                   std::to_string(static_cast<int>(trim)) +
                   (include ? " deleted too" : ""));
      for (size_t bufferSize : {size_t{1} + rng() % 64, kOutputBufferSize}) {
        written = writeBothWays(bytes, bufferSize, rng() % 2 ? 0 : 4096, shaped,
                                include);
        ASSERT_EQ(written.texts.data, written.stored.data);
        ASSERT_EQ(written.texts.writes, written.stored.writes);
      }
    }
  }
}

// One table of every common field type with deleted and active records,
// blanks on both sides of the texts and padded numbers, under each rule for
// deleted records and each trim: only the texts of "C" and "V" fields keep
// their blanks, a kept leading blank calls for quotes, and the deleted
// column tells the records apart.
TEST(RecordCSVWriter, DeletedRecordsAndTrim) {
  const std::string bytes =
      DBFBuilder()
          .Field("CODE", 'C', 6)
          .Field("V", 'V', 5)
          .Field("QTY", 'N', 7, 2)
          .Field("RATE", 'F', 6, 1)
          .Field("BORN", 'D', 8)
          .Field("OK", 'L', 1)
          .Field("NO", 'I', 4)
          .Field("AT", 'T', 8)
          .Field("MEMO", 'M', 10)
          .Field("NOTE", 'C', 20)
          .Record({"   12", " ab", "   1.50", "  2.5", "20240115", "T",
                   Int32LE(7), DateTimeBytes(2460325, 37800500), "        12",
                   "x  y"})
          .Record({"gone", "", "  -3.00", "", "", "?", Int32LE(-1),
                   DateTimeBytes(0, 0), "", "\t,left"},
                  /*deleted=*/true)
          .Record({"\tA b\t",
                   "\xC2\xA0"
                   "c",
                   "", " -.5", " 2024011", " ", Int32LE(0), DateTimeBytes(0, 0),
                   "         3", ""})
          .Bytes();
  // The texts of CODE, V and NOTE by trim; the other fields are the same
  // in all.
  const std::string texts[3][3][3] = {
      {{"12", "ab", "x  y"}, {"gone", "", "\",left\""}, {"A b", "c", ""}},
      {{"\"   12\"", "\" ab\"", "x  y"},
       {"gone", "", "\"\t,left\""},
       {"\"\tA b\"",
        "\"\xC2\xA0"
        "c\"",
        ""}},
      {{"\"   12 \"", "\" ab  \"", "x  y" + std::string(16, ' ')},
       {"gone  ", "\"     \"", "\"\t,left" + std::string(14, ' ') + "\""},
       {"\"\tA b\t \"",
        "\"\xC2\xA0"
        "c  \"",
        "\"" + std::string(20, ' ') + "\""}},
  };
  const std::string rest[3] = {
      "1.50,2.5,2024-01-15,true,7,2024-01-15 10:30:00,12",
      "-3.00,,,?,-1,,",
      ",-.5,2024011,,0,,3",
  };
  const TextTrim trims[] = {TextTrim::both, TextTrim::right, TextTrim::none};
  for (int t = 0; t < 3; ++t) {
    for (int mode = 0; mode < 3; ++mode) {  // skip, include, flag
      SCOPED_TRACE(testing::Message() << "trim " << t << ", deleted " << mode);
      std::string csv;
      for (int r = 0; r < 3; ++r) {
        if (r == 1 && mode == 0) continue;
        const std::string(&text)[3] = texts[t][r];
        csv += text[0] + "," + text[1] + "," + rest[r] + "," + text[2];
        if (mode == 2) csv += r == 1 ? ",true" : ",false";
        csv += "\n";
      }
      RecordCSVOptions options;
      options.trim = trims[t];
      options.deletedColumn = mode == 2;
      for (size_t readAhead : {size_t{0}, kReadAheadBytes}) {
        BothWays written = writeBothWays(bytes, kOutputBufferSize, readAhead,
                                         options, mode > 0);
        EXPECT_EQ(csv, written.texts.data);
        EXPECT_EQ(csv, written.stored.data);
      }
      // Every format, and fields left out around the text fields.
      for (RecordCSVOptions format : everyFormat()) {
        format.trim = options.trim;
        format.deletedColumn = options.deletedColumn;
        format.omit = {true, false, false, true, false, false, true};
        SCOPED_TRACE(describe(format));
        BothWays written = writeBothWays(bytes, 7, 0, format, mode > 0);
        EXPECT_EQ(written.texts.data, written.stored.data);
        EXPECT_EQ(written.texts.writes, written.stored.writes);
      }
    }
  }
}

// Fields left out are gone from every line, wherever they stand; the
// deleted column is quoted by the rule when the delimiter is in its word.
TEST(RecordCSVWriter, FieldsLeftOutAndTheDeletedColumn) {
  const std::string bytes = DBFBuilder()
                                .Field("A", 'C', 3)
                                .Field("B", 'N', 4)
                                .Field("C", 'D', 8)
                                .Field("D", 'L', 1)
                                .Record({"a", "   1", "20240115", "T"})
                                .Record({"b,", "  -2", "", "F"}, true)
                                .Bytes();
  struct Case {
    std::vector<bool> omit;
    bool flag;
    char delimiter;
    std::string csv;
  };
  const Case cases[] = {
      {{}, false, ',', "a,1,2024-01-15,true\n"},
      {{true}, false, ',', "1,2024-01-15,true\n"},
      {{false, true, true}, false, ',', "a,true\n"},
      {{false, false, false, true}, false, ',', "a,1,2024-01-15\n"},
      {{true, true, true}, false, ',', "true\n"},
      {{true, true, true}, true, ',', "true,false\nfalse,true\n"},
      {{false, true, true, true}, true, ',', "a,false\n\"b,\",true\n"},
      {{false, true, true, true}, true, 'e', "ae\"false\"\nb,e\"true\"\n"},
      {{false, true, true, true}, true, 't', "atfalse\nb,t\"true\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.csv);
    RecordCSVOptions options;
    options.omit = c.omit;
    options.deletedColumn = c.flag;
    options.format.delimiter = c.delimiter;
    for (size_t bufferSize : {size_t{3}, kOutputBufferSize}) {
      BothWays written = writeBothWays(bytes, bufferSize, 0, options, c.flag);
      EXPECT_EQ(c.csv, written.texts.data);
      EXPECT_EQ(c.csv, written.stored.data);
      EXPECT_EQ(written.texts.writes, written.stored.writes);
    }
  }
}

// Both paths write the same CSV, which is `csv`, at every read-ahead and
// through small buffers too; and the same as each other in every format.
void expectBothWays(const std::string& bytes, const std::string& csv) {
  for (size_t bufferSize : {size_t{7}, kOutputBufferSize}) {
    for (size_t readAhead : {size_t{0}, kReadAheadBytes}) {
      BothWays written = writeBothWays(bytes, bufferSize, readAhead);
      EXPECT_EQ(csv, written.texts.data);
      EXPECT_EQ(written.texts.data, written.stored.data);
      EXPECT_EQ(written.texts.writes, written.stored.writes);
    }
  }
  for (const RecordCSVOptions& options : everyFormat()) {
    SCOPED_TRACE(describe(options));
    BothWays written = writeBothWays(bytes, 7, 0, options);
    EXPECT_EQ(written.texts.data, written.stored.data);
    EXPECT_EQ(written.texts.writes, written.stored.writes);
  }
}

// The number grammar: only a whole number changes, and only its point.
TEST(WithDecimalComma, ChangesNumbersOnly) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"12.50", "12,50"},
      {"-12.50", "-12,50"},
      {"+3.", "+3,"},
      {".5", ",5"},
      {"-.5", "-,5"},
      {"1.5E+3", "1,5E+3"},
      {"1.5e-300", "1,5e-300"},
      {"0.", "0,"},
      // Numbers without a point stay as they are.
      {"42", "42"},
      {"-7", "-7"},
      {"1e5", "1e5"},
      {"2E-7", "2E-7"},
      // Texts that merely look like numbers.
      {"", ""},
      {".", "."},
      {"-.", "-."},
      {"+", "+"},
      {"1.2.3", "1.2.3"},
      {"1..5", "1..5"},
      {"**********", "**********"},
      {"1.5E", "1.5E"},
      {"1.5e+", "1.5e+"},
      {"1.5E3.5", "1.5E3.5"},
      {"1.5E+-3", "1.5E+-3"},
      {"--1.5", "--1.5"},
      {"+-1.5", "+-1.5"},
      {"12.5x", "12.5x"},
      {" 1.5", " 1.5"},
      {"1.5 ", "1.5 "},
      {"1 . 5", "1 . 5"},
      {"0x1.5", "0x1.5"},
      {"1,5", "1,5"},
      {"E.5", "E.5"},
      {".e5", ".e5"},
      {"inf", "inf"},
      {"nan", "nan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string scratch(c.text.size(), '\0');
    EXPECT_EQ(c.written, WithDecimalComma(c.text, scratch.data()));
  }
  // The sixteen-byte test takes texts of digits, points and a sign in
  // front, and finds the same point, whatever bytes follow the text in its
  // sixteen.
  const char alphabet[] = "0123456789..+-eE ,x";
  std::mt19937 rng(5);
  for (int k = 0; k < 20000; ++k) {
    std::string text(rng() % 17, ' ');
    for (char& c : text) c = alphabet[rng() % (sizeof alphabet - 1)];
    std::string padded = text;
    while (padded.size() < 16) padded += alphabet[rng() % 12];
    const auto* p = reinterpret_cast<const unsigned char*>(padded.data());
    size_t point = 99;
    bool plain =
        text.find_first_not_of("0123456789.") == std::string::npos ||
        (text.find_first_not_of("0123456789.", 1) == std::string::npos &&
         (text[0] == '+' || text[0] == '-'));
    ASSERT_EQ(plain, DigitsAndPoints16(p, text.size(), point)) << text;
    if (plain) {
      ASSERT_EQ(DecimalPointAt(p, text.size()), point) << text;
    }
  }
  // The fields that hold numbers.
  EXPECT_TRUE(HoldsNumber(FieldRule::letter, 'N'));
  EXPECT_TRUE(HoldsNumber(FieldRule::letter, 'F'));
  EXPECT_TRUE(HoldsNumber(FieldRule::doubleLE, 'B'));
  EXPECT_TRUE(HoldsNumber(FieldRule::currencyLE, 'Y'));
  EXPECT_TRUE(HoldsNumber(FieldRule::doubleOrdered, 'O'));
  for (char type : {'C', 'V', 'M', 'B', 'D', 'I', 'T', 'n', 'Y', 'O'}) {
    EXPECT_FALSE(HoldsNumber(FieldRule::letter, static_cast<uint8_t>(type)))
        << type;
  }
  EXPECT_FALSE(HoldsNumber(FieldRule::varchar, 'V'));
  EXPECT_FALSE(HoldsNumber(FieldRule::int32Flipped, 'I'));
  EXPECT_FALSE(HoldsNumber(FieldRule::blockNumberLE, 'M'));
  EXPECT_FALSE(HoldsNumber(FieldRule::timestampBE, '@'));
}

// The CSV keys on one table of every common field type: a delimiter forces
// quotes only where it stands, numbers of every form take the decimal comma
// and texts that look like numbers do not, and every line ends alike.
TEST(RecordCSVWriter, DelimiterDecimalCommaAndLineEnding) {
  DBFBuilder builder;
  builder.Field(" ID", 'C', 6)
      .Field("NAME", 'C', 12)
      .Field("QTY", 'N', 10, 2)
      .Field("RATE", 'F', 12, 3)
      .Field("BORN", 'D', 8)
      .Field("OK", 'L', 1)
      .Field("CODE", 'C', 8)
      .Field("NO", 'I', 4)
      .Field("AT", 'T', 8)
      .Field("MEMO", 'M', 10);
  const std::string noTime = DateTimeBytes(0, 0);
  builder
      .Record({"1", "Smith, J", "    -12.50", "     1.5E+3", "20240115", "T",
               "12.50", Int32LE(-5), DateTimeBytes(2460325, 37800500),
               "        12"})
      .Record({"2", "a;b|c\td", "     +3.", "          .5", "", "F", "1.2.3",
               Int32LE(7), noTime, ""})
      .Record({"gone", "x", "1.5"}, /*deleted=*/true)
      .Record({"3", "say \"hi\"", "**********", "  1.2.3", "", "?", "-0.5",
               Int32LE(0), noTime, ""})
      .Record({"4", "line\r\nbreak", "     1e5", "\t2.25", "", " ", "3.14",
               Int32LE(0), noTime, ""})
      .Record({"5", " lead", "   1.5E", "    -.", "", "", "", Int32LE(0),
               noTime, ""})
      .Record({"6", "x", "   1.5\xC2\xA0", "  12.5x", "", "", "1 . 5",
               Int32LE(0), noTime, ""});
  const std::string bytes = builder.Bytes();

  RecordCSVOptions plain;
  RecordCSVOptions excel;
  excel.format = {';', LineEnding::crlf};
  excel.decimalComma = true;
  const std::string records[][2] = {
      {"1,\"Smith, J\",-12.50,1.5E+3,2024-01-15,true,12.50,-5,"
       "2024-01-15 10:30:00,12",
       "1;Smith, J;-12,50;1,5E+3;2024-01-15;true;12.50;-5;"
       "2024-01-15 10:30:00;12"},
      {"2,a;b|c\td,+3.,.5,,false,1.2.3,7,,",
       "2;\"a;b|c\td\";+3,;,5;;false;1.2.3;7;;"},
      {"3,\"say \"\"hi\"\"\",**********,1.2.3,,?,-0.5,0,,",
       "3;\"say \"\"hi\"\"\";**********;1.2.3;;?;-0.5;0;;"},
      {"4,\"line\r\nbreak\",1e5,2.25,,,3.14,0,,",
       "4;\"line\r\nbreak\";1e5;2,25;;;3.14;0;;"},
      {"5,lead,1.5E,-.,,,,0,,", "5;lead;1.5E;-.;;;;0;;"},
      {"6,x,1.5,12.5x,,,1 . 5,0,,", "6;x;1,5;12.5x;;;1 . 5;0;;"},
  };
  std::string plainCSV, excelCSV;
  for (const auto& record : records) {
    plainCSV += record[0] + "\n";
    excelCSV += record[1] + "\r\n";
  }
  for (size_t readAhead : {size_t{0}, kReadAheadBytes}) {
    BothWays written = writeBothWays(bytes, kOutputBufferSize, readAhead);
    EXPECT_EQ(plainCSV, written.stored.data);
    EXPECT_EQ(plainCSV, written.texts.data);
    written = writeBothWays(bytes, kOutputBufferSize, readAhead, excel);
    EXPECT_EQ(excelCSV, written.stored.data);
    EXPECT_EQ(excelCSV, written.texts.data);
  }
  // With the comma as delimiter too, a number with a decimal comma is
  // quoted; the tab delimiter quotes the text that holds a tab.
  RecordCSVOptions commas;
  commas.decimalComma = true;
  RecordCSVOptions tabs;
  tabs.format.delimiter = '\t';
  const std::string firstLines[][2] = {
      {"1,\"Smith, J\",\"-12,50\",\"1,5E+3\",2024-01-15,true,12.50,-5,"
       "2024-01-15 10:30:00,12\n",
       "1\tSmith, J\t-12.50\t1.5E+3\t2024-01-15\ttrue\t12.50\t-5\t"
       "2024-01-15 10:30:00\t12\n"},
      {"2,a;b|c\td,\"+3,\",\",5\",,false,1.2.3,7,,\n",
       "2\t\"a;b|c\td\"\t+3.\t.5\t\tfalse\t1.2.3\t7\t\t\n"},
  };
  for (int k = 0; k < 2; ++k) {
    BothWays written =
        writeBothWays(bytes, kOutputBufferSize, 0, k == 0 ? commas : tabs);
    EXPECT_EQ(firstLines[0][k] + firstLines[1][k],
              written.stored.data.substr(
                  0, firstLines[0][k].size() + firstLines[1][k].size()));
  }
  // Every other combination, through a buffer that splits the lines, and
  // delimiters that the short paths' texts may hold (the date-time's colon
  // and the date's dash), which the configuration refuses.
  std::vector<RecordCSVOptions> formats = everyFormat();
  for (char delimiter : {':', '-', '1'}) {
    formats.emplace_back();
    formats.back().format.delimiter = delimiter;
  }
  for (const RecordCSVOptions& options : formats) {
    SCOPED_TRACE(describe(options));
    for (size_t bufferSize : {size_t{1}, size_t{13}}) {
      BothWays written = writeBothWays(bytes, bufferSize, 0, options);
      EXPECT_EQ(written.texts.data, written.stored.data);
      EXPECT_EQ(written.texts.writes, written.stored.writes);
    }
  }
}

// Visual FoxPro: the hidden _NullFlags field holds, in field order, a
// length bit for each varchar and varbinary field and then a null bit for
// each field that may be null, from the lowest bit of its first byte.
TEST(RecordCSVWriter, VisualFoxProNullsAndVariableLengths) {
  using test::FoxProDescriptor;
  // Bits: NAME null 0; V length 1, V null 2; Q length 3; PRICE null 4.
  auto table = [](uint8_t version) {
    DBFBuilder builder;
    builder.Version(version)
        .RawDescriptor(FoxProDescriptor("NAME", 'C', 5, 0x02))
        .RawDescriptor(FoxProDescriptor("V", 'V', 6, 0x02))
        .RawDescriptor(FoxProDescriptor("Q", 'Q', 4, 0x00))
        .RawDescriptor(FoxProDescriptor("PRICE", 'Y', 8, 0x02))
        .RawDescriptor(FoxProDescriptor("D", 'B', 8, 0x00))
        .RawDescriptor(FoxProDescriptor("M", 'M', 4, 0x00))
        .RawDescriptor(FoxProDescriptor("_NullFlags", '0', 1, 0x05))
        .FoxProArea();
    double tenth = 0.1, big = 1e300;
    uint64_t tenthBits, bigBits;
    std::memcpy(&tenthBits, &tenth, 8);
    std::memcpy(&bigBits, &big, 8);
    // Lengths stored, nothing null.
    builder.RawRecord(std::string(" Ann  ab\0\0\0\x02", 12) +
                      HexBytes("01020002") +
                      Int64LE(static_cast<uint64_t>(-5000)) +
                      Int64LE(tenthBits) + Int32LE(7) + "\x0A");
    // Nulls; the varbinary takes its full length.
    builder.RawRecord(" Bob  abcdef" + HexBytes("01020002") + Int64LE(123400) +
                      Int64LE(bigBits) + Int32LE(0) + "\x15");
    // A stored length beyond the room for it, and a deleted record.
    builder.RawRecord(" x,y  abcde\x09" + HexBytes("ff000003") + Int64LE(0) +
                      Int64LE(0x8000000000000000u) + Int32LE(-1) + "\x0A");
    builder.RawRecord("*Del  abcdef" + HexBytes("01020304") + Int64LE(1) +
                      Int64LE(0) + Int32LE(1) + std::string(1, '\0'));
    return builder.Bytes();
  };
  expectBothWays(table(0x30),
                 "Ann,ab,0102,-0.5000,0.1,7\n"
                 ",,01020002,,1e+300,\n"
                 "\"x,y\",abcde,FF0000,0.0000,-0,4294967295\n");
  // Currency and doubles are numbers; the block number is not.
  EXPECT_EQ(
      "Ann;ab;0102;-0,5000;0,1;7\n"
      ";;01020002;;1e+300;\n"
      "x,y;abcde;FF0000;0,0000;-0;4294967295\n",
      writeBothWays(table(0x30), kOutputBufferSize, 0, semicolonAndComma())
          .stored.data);
  for (uint8_t version : {uint8_t{0x31}, uint8_t{0x32}}) {
    SCOPED_TRACE(version);
    test::MemoryFileSystem versionFs;
    versionFs.files["t.dbf"] = table(version);
    Result<DBF> opened = OpenDBF(versionFs, "t.dbf");
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(6u, opened->Fields().size());
    EXPECT_EQ(1u, opened->NullFlags().length);
  }
  // Any other version keeps the letters' rules: the bytes as text, and
  // _NullFlags is a column.
  test::MemoryFileSystem fs;
  fs.files["t.dbf"] = table(0x03);
  Result<DBF> plain = OpenDBF(fs, "t.dbf");
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(7u, plain->Fields().size());
  EXPECT_EQ(0u, plain->NullFlags().length);
  DBFRecord record;
  ASSERT_FALSE(plain->ReadRecord(0, record));
  EXPECT_EQ("Ann", record.texts[0]);
  EXPECT_EQ(std::string("ab\0\0\0\x02", 6), record.texts[1]);
  ASSERT_FALSE(plain->ReadRecord(1, record));
  EXPECT_EQ("\x15", record.texts[6]);
}

// dBase 7: 48-byte descriptors with 32-byte names; big-endian integers with
// the sign bit inverted, order-preserving doubles and timestamps.
TEST(RecordCSVWriter, DBase7Fields) {
  const std::string name32 = "A_NAME_THAT_TAKES_ALL_32_BYTES_X";
  const std::vector<test::DBase7Field> fields = {
      {name32, 'C', 6}, {"N", 'I', 4},  {"AUTO", '+', 4},
      {"X", 'O', 8},    {"TS", '@', 8}, {"B", 'B', 10},
  };
  const std::vector<std::string> records = {
      " hello " + HexBytes("80000000") + HexBytes("80000001") +
          HexBytes("bff0000000000000") + HexBytes("42cc418ba99a0000") +
          "0000000587",
      " a\"b   " + HexBytes("7fffffff") + HexBytes("ffffffff") +
          HexBytes("3ffbffffffffffff") + HexBytes("42ccf9bdcaa9d000") +
          "         1",
      "*gone  " + HexBytes("80000005") + HexBytes("80000006") +
          HexBytes("bff0000000000000") + HexBytes("42cc418ba99a0000") +
          "         2",
      " " + std::string(6, ' ') + HexBytes("00000000") + HexBytes("00000001") +
          std::string(8, '\0') + std::string(8, '\0') + "          ",
  };
  const std::string lines =
      "hello,0,1,1,1970-01-01 00:00:00,0000000587\n"
      "\"a\"\"b\",-1,2147483647,-2.5,2020-02-20 20:20:20,1\n"
      ",,-2147483647,,,\n";
  for (uint8_t version : {uint8_t{0x04}, uint8_t{0x8C}}) {
    SCOPED_TRACE(version);
    const std::string bytes = test::DBase7Table(fields, records, version);
    expectBothWays(bytes, lines);
    // Doubles are numbers; integers have no point and "B" is a block.
    EXPECT_EQ(
        "hello;0;1;1;1970-01-01 00:00:00;0000000587\n"
        "\"a\"\"b\";-1;2147483647;-2,5;2020-02-20 20:20:20;1\n"
        ";;-2147483647;;;\n",
        writeBothWays(bytes, kOutputBufferSize, 0, semicolonAndComma())
            .stored.data);
    test::MemoryFileSystem fs;
    fs.files["t.dbf"] = bytes;
    Result<DBF> table = OpenDBF(fs, "t.dbf");
    ASSERT_TRUE(table.ok());
    std::vector<std::string> names;
    std::vector<int64_t> offsets;
    for (const DBFField& f : table->Fields()) {
      names.push_back(f.Name);
      offsets.push_back(f.Offset);
    }
    EXPECT_EQ((std::vector<std::string>{name32, "N", "AUTO", "X", "TS", "B"}),
              names);
    EXPECT_EQ((std::vector<int64_t>{1, 7, 11, 15, 23, 31}), offsets);
  }
}

// Converted to UTF-8, a text field gives the text of its whole stored bytes
// once converted, trimmed as asked, whatever path the writer takes for it.
TEST(RecordCSVWriter, ConvertedTextsFollowTheRules) {
  const std::vector<std::string> pieces = {" ",
                                           "\t",
                                           "\n",
                                           "\"",
                                           ",",
                                           "\\.",
                                           "a",
                                           "Hello",
                                           "1234",
                                           "\xA0",
                                           "\xFF",
                                           "\xE9",
                                           "\x98",
                                           "\x81",
                                           "\xC2\xA0",
                                           "\xB2\xE2",
                                           "\xE3\x80\x80",
                                           std::string(1, '\0'),
                                           std::string(9, 'w')};
  const char types[] = {'C', 'V', 'N', 'D', 'M'};
  const uint8_t lengths[] = {0, 1, 2, 7, 8, 15, 16, 17, 33, 100, 255};
  std::mt19937 rng(17);
  for (uint32_t codePage : {1252u, 866u, 936u, 65001u}) {
    Result<TextDecoder> decoder = TextDecoder::Open(codePage);
    ASSERT_TRUE(decoder.ok()) << decoder.error().Text();
    Result<TextDecoder> reference = TextDecoder::Open(codePage);
    ASSERT_TRUE(reference.ok());
    for (int t = 0; t < 10; ++t) {
      SCOPED_TRACE(testing::Message() << codePage << " table " << t);
      DBFBuilder builder;
      std::vector<uint8_t> fieldLengths(1 + rng() % 6);
      for (size_t f = 0; f < fieldLengths.size(); ++f) {
        fieldLengths[f] = lengths[rng() % sizeof lengths];
        builder.Field("F" + std::to_string(f), types[rng() % sizeof types],
                      fieldLengths[f]);
      }
      for (int r = 0; r < 40; ++r) {
        std::string record(1, ' ');
        for (uint8_t length : fieldLengths) {
          std::string text;
          while (text.size() < length && rng() % 5 != 0) {
            text += pieces[rng() % pieces.size()];
          }
          text.resize(std::min<size_t>(text.size(), length));
          if (rng() % 2 == 0) {
            text.resize(length, ' ');
          } else {
            text.insert(0, length - text.size(), ' ');
          }
          record += text;
        }
        builder.RawRecord(record);
      }
      test::MemoryFileSystem fs;
      fs.files["t.dbf"] = builder.Bytes();
      Result<DBF> table = OpenDBF(fs, "t.dbf");
      ASSERT_TRUE(table.ok());
      const TextTrim trims[] = {TextTrim::both, TextTrim::right,
                                TextTrim::none};
      for (size_t bufferSize : {size_t{1}, kOutputBufferSize}) {
        const TextTrim trim = trims[rng() % 3];
        SCOPED_TRACE(testing::Message() << "trim " << static_cast<int>(trim));
        RecordingFile textFile, storedFile;
        OutputBuffer textOut(textFile, bufferSize),
            storedOut(storedFile, bufferSize);
        CSVWriter texts(textOut);
        RecordCSVOptions options;
        options.decoder = &*decoder;
        options.trim = trim;
        RecordCSVWriter lines(table->Fields(), storedOut, options);
        DBFRecord record;
        std::vector<std::string> converted(table->Fields().size());
        std::vector<std::string_view> views(table->Fields().size());
        for (uint32_t i = 0; i < table->Records(); ++i) {
          Result<StoredRecord> stored = table->ReadRecordBytes(i);
          ASSERT_TRUE(stored.ok());
          ASSERT_FALSE(lines.Write(stored->bytes));
          ASSERT_FALSE(table->ReadRecord(i, record));
          for (size_t f = 0; f < table->Fields().size(); ++f) {
            const DBFField& field = table->Fields()[f];
            views[f] = record.texts[f];
            if (field.Type != 'C' && field.Type != 'V') continue;
            std::string raw(stored->bytes.substr(
                static_cast<size_t>(field.Offset), field.Length));
            converted[f] = std::string(
                TrimText(std::string(reference->Decode(raw)), trim));
            views[f] = converted[f];
          }
          ASSERT_FALSE(texts.WriteRecord(views));
        }
        ASSERT_FALSE(textOut.Flush());
        ASSERT_FALSE(storedOut.Flush());
        ASSERT_EQ(textFile.data, storedFile.data);
        ASSERT_EQ(textFile.writes, storedFile.writes);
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
