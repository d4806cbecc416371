/*
 * Builds the CSV on the Web metadata of one written table as JSON text. CSVWMetadata writes the
 * dialect from the CSVWTable's delimiter, encoding, line ending and trim flag, then one column per
 * field through appendColumn, with an optional "_deleted" column last. Each column's datatype
 * comes from datatypeOf, which looks at the field's read rule first and its type letter only when
 * the rule leaves it open. appendString escapes every JSON string written, and urlOf
 * percent-encodes the file name before it becomes the "url". CharsetName names a code page's
 * encoding, and CSVWMetadataPath names the metadata file.
 */
#include "csvw_metadata.h"

#include "decimal.h"

namespace quessel {

namespace {

// A JSON string of UTF-8 text: quotes, backslashes and control characters
// escaped.
void appendString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

// The name as a relative URL: every byte but the unreserved ones
// percent-encoded.
std::string urlOf(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string url;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      url += c;
    } else {
      // Every other byte, each byte of a multi-byte UTF-8 character included, becomes %XX with
      // uppercase digits: a space gives %20, so "my table.csv" becomes "my%20table.csv".
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 15];
    }
  }
  return url;
}

// The datatype of one field's cells, as a JSON value.
std::string datatypeOf(const DBFField& field, bool decimalComma) {
  // The decimal-comma format is only ever appended to double and decimal datatypes; integers,
  // dates and strings never carry it.
  const std::string decimalFormat =
      decimalComma ? R"(, "format": {"decimalChar": ","})" : "";
  // This check comes before both switches, so a memo field is a string whatever its rule or type
  // letter says.
  if (field.Memo != MemoRef::none) return R"("string")";
  // The read rule decides first; blockNumberLE and letter break out so that the type letter
  // decides in the second switch.
  switch (field.Rule) {
    case FieldRule::doubleLE:
    case FieldRule::doubleOrdered:
      return R"({"base": "double")" + decimalFormat + "}";
    case FieldRule::currencyLE:
      return R"({"base": "decimal")" + decimalFormat + "}";
    case FieldRule::int32Flipped:
      return R"("integer")";
    case FieldRule::timestampBE:
      return R"({"base": "dateTime", "format": "yyyy-MM-dd HH:mm:ss"})";
    case FieldRule::varbinary:
      return R"("hexBinary")";
    case FieldRule::varchar: {
      std::string type = R"({"base": "string", "maxLength": )";
      AppendDecimal(type, field.Length);
      return type + "}";
    }
    case FieldRule::blockNumberLE:
    case FieldRule::letter:
      break;
  }
  switch (field.Type) {
    case 'C': {
      std::string type = R"({"base": "string", "maxLength": )";
      AppendDecimal(type, field.Length);
      return type + "}";
    }
    case 'I':
    case '+':
      return R"("integer")";
    case 'N':
    case 'F':
      // A numeric field with no decimals is an integer only up to 18 digits: N(10,0) gives
      // "integer", while N(19,0) or N(10,2) gives decimal.
      if (field.Decimals == 0 && field.Length <= 18) return R"("integer")";
      return R"({"base": "decimal")" + decimalFormat + "}";
    case 'Y':
      return R"({"base": "decimal")" + decimalFormat + "}";
    case 'D':
      return R"({"base": "date", "format": "yyyy-MM-dd"})";
    case 'T':
    case '@':
      return R"({"base": "dateTime", "format": "yyyy-MM-dd HH:mm:ss"})";
    case 'L':
      return R"({"base": "boolean", "format": "true|false"})";
    default:
      return R"("string")";
  }
}

void appendColumn(std::string& out, std::string_view name,
                  const std::string& datatype, bool last,
                  bool unknownLogical = false) {
  out += "      {\"name\": ";
  appendString(out, name);
  out += ", \"titles\": ";
  appendString(out, name);
  out += ", \"datatype\": ";
  out += datatype;
  // A logical field never set holds "?": no value, as the empty cell.
  out += unknownLogical ? ", \"null\": [\"\", \"?\"]}" : ", \"null\": \"\"}";
  // The last column takes no trailing comma, so the JSON array stays valid.
  out += last ? "\n" : ",\n";
}

}  // namespace

std::string CSVWMetadata(const CSVWTable& table) {
  std::string out = "{\n  \"@context\": \"http://www.w3.org/ns/csvw\",\n";
  out += "  \"url\": ";
  appendString(out, urlOf(table.fileName));
  out += ",\n  \"dialect\": {\"delimiter\": ";
  appendString(out, std::string_view(&table.delimiter, 1));
  out += ", \"encoding\": ";
  appendString(out, table.encoding);
  out += ", \"header\": true, \"lineTerminators\": [";
  out += table.crlf ? "\"\\r\\n\"" : "\"\\n\"";
  out += "], \"quoteChar\": \"\\\"\", \"doubleQuote\": true, \"trim\": ";
  out += table.trimmed ? "true" : "false";
  out += "},\n  \"tableSchema\": {\n    \"columns\": [\n";
  for (size_t i = 0; i < table.fields.size(); ++i) {
    // A field's column is last only when no "_deleted" column follows it, and only logical fields
    // also count "?" as no value.
    appendColumn(out, table.names[i],
                 datatypeOf(*table.fields[i], table.decimalComma),
                 i + 1 == table.fields.size() && !table.deletedColumn,
                 table.fields[i]->Type == 'L');
  }
  if (table.deletedColumn) {
    // When present, "_deleted" always closes the column list, so it is passed as the last column.
    appendColumn(out, "_deleted",
                 R"({"base": "boolean", "format": "true|false"})", true);
  }
  out += "    ]\n  }\n}\n";
  return out;
}

std::string CharsetName(uint32_t codePage) {
  struct Name {
    uint32_t codePage;
    const char* name;
  };
  static const Name kNames[] = {
      {437, "IBM437"},        {775, "IBM775"},       {850, "IBM850"},
      {852, "IBM852"},        {855, "IBM855"},       {857, "IBM857"},
      {860, "IBM860"},        {861, "IBM861"},       {862, "IBM862"},
      {863, "IBM863"},        {865, "IBM865"},       {866, "IBM866"},
      {869, "IBM869"},        {932, "Shift_JIS"},    {936, "GBK"},
      {949, "EUC-KR"},        {950, "Big5"},         {10000, "macintosh"},
      {20866, "KOI8-R"},      {21866, "KOI8-U"},     {28591, "ISO-8859-1"},
      {28592, "ISO-8859-2"},  {28593, "ISO-8859-3"}, {28594, "ISO-8859-4"},
      {28595, "ISO-8859-5"},  {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
      {28598, "ISO-8859-8"},  {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"},
      {28605, "ISO-8859-15"}, {65001, "utf-8"},
  };
  // The first entry with the code page wins.
  for (const Name& name : kNames) {
    if (name.codePage == codePage) return name.name;
  }
  // The Windows code pages and the rest, which have no registered name of
  // their own, by the name the encoding standard gives them.
  std::string name = "windows-";
  // Any code page missing from the table, Windows or not, gets this form: 1251 gives
  // "windows-1251".
  AppendDecimalUnsigned(name, codePage);
  return name;
}

std::string CSVWMetadataPath(std::string_view csvPath) {
  // The suffix is appended to the whole path, extension and all: "out/t.csv" gives
  // "out/t.csv-metadata.json".
  return std::string(csvPath) + "-metadata.json";
}

}  // namespace quessel
