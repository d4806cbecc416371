// The "CSV on the Web" metadata of a CSV: its dialect and the datatype of
// each column, from the fields of the table it comes from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf.h"

namespace quessel {

/// What the metadata describes.
struct CSVWTable {
  /// The CSV's file name, which the metadata lies beside.
  std::string fileName;
  char delimiter = ',';
  bool crlf = false;
  /// The CSV's encoding as registered ("utf-8", "windows-1251", "IBM866").
  std::string encoding = "utf-8";
  bool decimalComma = false;
  /// The CSV's cells keep no blanks at either end ("trim": "both").
  bool trimmed = true;
  /// The fields written, with their names as the header shows them, in
  /// UTF-8.
  std::vector<const DBFField*> fields;
  std::vector<std::string> names;
  /// The last column is "_deleted".
  bool deletedColumn = false;
};

/// The JSON document, ending with a line feed.
std::string CSVWMetadata(const CSVWTable& table);

/// The registered name of a code page's character set ("windows-1251",
/// "IBM866", "ISO-8859-5"); "windows-<n>" for one without.
std::string CharsetName(uint32_t codePage);

/// The metadata's path beside `csvPath`: "<csvPath>-metadata.json".
std::string CSVWMetadataPath(std::string_view csvPath);

}  // namespace quessel
