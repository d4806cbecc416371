/*
 * Tests the CSVW metadata writer. fieldOf builds a field descriptor and classifies it with the
 * rules of a table family. Each test fills a CSVWTable that points at such fields and checks the
 * JSON text CSVWMetadata returns. The first test searches for one column's datatype per kind of
 * field, the second compares a whole document character for character, and the third maps code
 * page numbers to charset names.
 */
#include "csvw_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "field_value.h"

namespace quessel::test {
namespace {

// Name is the type letter itself, so it carries no meaning beyond the trace. Rule and Memo come
// from ClassifyField with the same family, type and length as the descriptor, so each case tests
// the classification rather than values set by hand.
DBFField fieldOf(TableFamily family, char type, uint8_t length,
                 uint8_t decimals = 0) {
  DBFField field;
  field.Name = std::string(1, type);
  field.Type = static_cast<uint8_t>(type);
  field.Length = length;
  field.Decimals = decimals;
  // The class depends on family and length as well as the letter: below, 'B' of length 8 under
  // visualFoxPro gives a double, while 'B' of length 10 under dBase4 gives a plain string.
  const FieldClass c = ClassifyField(family, field.Type, length);
  field.Rule = c.rule;
  field.Memo = c.memo;
  return field;
}

// The datatype of each kind of field, as the table's family classifies it:
// the same letter can be a number in one family and a memo in another.
TEST(CSVWMetadata, DatatypeOfEveryKindOfField) {
  const TableFamily vfp = TableFamily::visualFoxPro;
  const TableFamily d3 = TableFamily::dBase3;
  const TableFamily d4 = TableFamily::dBase4;
  const TableFamily d7 = TableFamily::dBase7;
  struct Case {
    DBFField field;
    std::string datatype;
  };
  // Both 'C' and 'V' of length 20 expect this, so maxLength follows the field's Length.
  const std::string text20 = R"({"base": "string", "maxLength": 20})";
  const std::string decimal = R"({"base": "decimal"})";
  const std::string dateTime =
      R"({"base": "dateTime", "format": "yyyy-MM-dd HH:mm:ss"})";
  // The integer/decimal split for 'N' without decimals lies between lengths 18 and 19, and any
  // decimals make it decimal; for example 'N' 10,2 expects decimal, while 'F' 8 with none expects
  // integer.
  const Case cases[] = {
      {fieldOf(d3, 'C', 20), text20},
      {fieldOf(vfp, 'V', 20), text20},
      {fieldOf(d3, 'N', 18), R"("integer")"},
      {fieldOf(d3, 'N', 19), decimal},
      {fieldOf(d3, 'N', 10, 2), decimal},
      {fieldOf(d3, 'F', 8), R"("integer")"},
      {fieldOf(d4, 'F', 20, 5), decimal},
      {fieldOf(vfp, 'I', 4), R"("integer")"},
      {fieldOf(d7, 'I', 4), R"("integer")"},
      {fieldOf(d7, '+', 4), R"("integer")"},
      {fieldOf(vfp, 'Y', 8), decimal},
      {fieldOf(vfp, 'B', 8), R"({"base": "double"})"},
      {fieldOf(d7, 'O', 8), R"({"base": "double"})"},
      {fieldOf(d4, 'B', 10), R"("string")"},  // a memo in dBase IV
      {fieldOf(d3, 'D', 8), R"({"base": "date", "format": "yyyy-MM-dd"})"},
      {fieldOf(vfp, 'T', 8), dateTime},
      {fieldOf(d7, '@', 8), dateTime},
      {fieldOf(d3, 'L', 1), R"({"base": "boolean", "format": "true|false"})"},
      {fieldOf(vfp, 'Q', 10), R"("hexBinary")"},
      {fieldOf(d3, 'M', 10), R"("string")"},
      {fieldOf(vfp, 'M', 4), R"("string")"},
      {fieldOf(vfp, 'G', 4), R"("string")"},
      {fieldOf(d3, 'X', 4), R"("string")"},
  };
  for (const Case& c : cases) {
    // Labels each case by letter and length, for example "N18" and "N19", because the letter alone
    // repeats across cases.
    SCOPED_TRACE(std::string(1, static_cast<char>(c.field.Type)) +
                 std::to_string(c.field.Length));
    CSVWTable table;
    table.fileName = "t.csv";
    // The table holds a pointer into cases, which outlives the table built inside this loop body.
    table.fields = {&c.field};
    table.names = {"F"};
    const std::string json = CSVWMetadata(table);
    // The search includes the following ", \"null\"", so only the whole datatype value matches,
    // not a prefix of a longer object.
    EXPECT_NE(std::string::npos,
              json.find("\"datatype\": " + c.datatype + ", \"null\""))
        << json;
  }
}

// The whole document: the dialect as the CSV is written, names escaped
// for JSON, the URL of an odd file name, "?" as a logical's null, and the
// "_deleted" column last.
TEST(CSVWMetadata, WholeDocument) {
  const DBFField name = fieldOf(TableFamily::dBase3, 'C', 5);
  const DBFField ok = fieldOf(TableFamily::dBase3, 'L', 1);
  const DBFField amount = fieldOf(TableFamily::dBase3, 'N', 8, 2);
  CSVWTable table;
  // The space in the file name appears as %20 in "url".
  table.fileName = "Sales 2024.csv";
  table.delimiter = '\t';
  // crlf becomes lineTerminators ["\r\n"].
  table.crlf = true;
  // Code page 866 must come out as "IBM866" in the dialect's encoding.
  table.encoding = CharsetName(866);
  // decimalComma adds a decimalChar "," format to the decimal column only, not to the string or
  // boolean columns.
  table.decimalComma = true;
  table.trimmed = false;
  table.fields = {&name, &ok, &amount};
  // The quote and backslash in the first name must be escaped in both "name" and "titles".
  table.names = {"N\"A\\ME", "OK", "AMOUNT"};
  // The extra "_deleted" column is a boolean whose null list is only "", unlike the logical field
  // OK, which also accepts "?".
  table.deletedColumn = true;
  EXPECT_EQ(
      "{\n"
      "  \"@context\": \"http://www.w3.org/ns/csvw\",\n"
      "  \"url\": \"Sales%202024.csv\",\n"
      "  \"dialect\": {\"delimiter\": \"\\u0009\", \"encoding\": \"IBM866\", "
      "\"header\": true, \"lineTerminators\": [\"\\r\\n\"], \"quoteChar\": "
      "\"\\\"\", \"doubleQuote\": true, \"trim\": false},\n"
      "  \"tableSchema\": {\n"
      "    \"columns\": [\n"
      "      {\"name\": \"N\\\"A\\\\ME\", \"titles\": \"N\\\"A\\\\ME\", "
      "\"datatype\": {\"base\": \"string\", \"maxLength\": 5}, \"null\": "
      "\"\"},\n"
      "      {\"name\": \"OK\", \"titles\": \"OK\", \"datatype\": {\"base\": "
      "\"boolean\", \"format\": \"true|false\"}, \"null\": [\"\", \"?\"]},\n"
      "      {\"name\": \"AMOUNT\", \"titles\": \"AMOUNT\", \"datatype\": "
      "{\"base\": \"decimal\", \"format\": {\"decimalChar\": \",\"}}, "
      "\"null\": \"\"},\n"
      "      {\"name\": \"_deleted\", \"titles\": \"_deleted\", \"datatype\": "
      "{\"base\": \"boolean\", \"format\": \"true|false\"}, \"null\": \"\"}\n"
      "    ]\n"
      "  }\n"
      "}\n",
      CSVWMetadata(table));
}

TEST(CSVWMetadata, RegisteredCharsetNames) {
  // EXPECT_EQ compares exact strings, so letter case matters: "utf-8" is lowercase while
  // "Shift_JIS" and "IBM437" are not.
  const std::pair<uint32_t, const char*> cases[] = {
      {1251, "windows-1251"}, {1252, "windows-1252"}, {866, "IBM866"},
      {437, "IBM437"},        {20866, "KOI8-R"},      {28595, "ISO-8859-5"},
      {28605, "ISO-8859-15"}, {932, "Shift_JIS"},     {874, "windows-874"},
      {65001, "utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, CharsetName(c.first));
}

}  // namespace
}  // namespace quessel::test
