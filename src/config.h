// The configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "field_value.h"
#include "platform/platform.h"

namespace quessel {

/// How the texts of the tables reach the CSV files.
enum class TextEncoding {
  raw,   ///< the bytes as stored, in the table's code page
  utf8,  ///< converted from the table's code page to UTF-8
};

/// Which tables are converted again while their CSV exists: none
/// ("missing") or those whose modification time differs from their CSV's
/// ("changed").
enum class UpdateMode { missing, changed };

/// What becomes of the records marked deleted ("deleted"): left out
/// ("skip"), written like the others ("include"), or written with a last
/// column "_deleted" that tells them apart ("flag").
enum class DeletedRecords { skip, include, flag };

/// Where the CSV of a table lies: all in the output directory ("flat"), or
/// under the table's own folder relative to the watch directory ("tree").
enum class OutputLayout { flat, tree };

/// Most tables converted at once ("workers").
constexpr int64_t kMaxWorkers = 16;

struct Config {
  std::string WatchDir;
  std::string OutputDir;
  int64_t Interval = 0;
  bool Overwrite = false;
  /// Memo fields give the text from the memo file, not the block number.
  bool Memo = false;
  TextEncoding Encoding = TextEncoding::raw;
  /// The code page of every table; 0: each table's own.
  int64_t CodePage = 0;
  /// Every CSV starts with the UTF-8 byte-order mark.
  bool BOM = false;
  UpdateMode Update = UpdateMode::missing;
  /// Most tables converted at once; defaults to 1, at most kMaxWorkers.
  int64_t Workers = 0;
  /// Every printed line but empty ones also goes to this file, with the
  /// local time in front; empty: no log file.
  std::string LogFile{};
  /// The log's size in MiB at which it rotates; 0 or less: the default.
  int64_t LogMaxMB = 0;
  /// Separates the fields of a CSV line: ',', ';', '\t' or '|'.
  char Delimiter = ',';
  /// The decimal point of numbers in the CSV: '.' or ','.
  char Decimal = '.';
  /// Every CSV line ends with CR LF instead of a line feed alone.
  bool CRLF = false;
  DeletedRecords Deleted = DeletedRecords::skip;
  /// The white space removed from the texts of text fields and memos.
  TextTrim Trim = TextTrim::both;
  /// Fields whose names match one of these (MatchesFieldPattern) are left
  /// out of every CSV; none is empty.
  std::vector<std::string> OmitFields{};
  OutputLayout Layout = OutputLayout::flat;
  /// Patterns of the tables and folders the walk leaves out, in the file's
  /// order (ExcludePatterns).
  std::vector<std::string> Exclude{};
  /// The JSON document of the service's state (StatusFile); empty: none.
  std::string StatusFile{};
  /// The folder of the settings memory; empty: the account's state folder
  /// (StateDirectory).
  std::string StateDir{};
  /// Where each conversion that changed a table writes its change file;
  /// empty: none.
  std::string ChangesDir{};
  /// Beside every CSV, its CSV on the Web metadata ("schema": "csvw").
  bool SchemaCSVW = false;
  /// Between cycles the sleep also ends shortly after the file system
  /// reports a change of a table (ChangeWait).
  bool WatchEvents = false;
};

/// The canonical text of every setting that shapes the bytes of a CSV, one
/// "key=value" line each: a change of it between two runs converts every
/// existing CSV once more. Every key that changes what a CSV holds belongs
/// here; keys that only change which tables are converted, when, or where
/// their CSVs lie (interval, workers, log, exclude, update, output_layout)
/// do not.
std::string CSVShapingSettings(const Config& cfg);

/// The names of the keys that select a setting, as the docs write them.
std::vector<std::string_view> ConfigKeys();
/// Whether member `name` selects a setting (letter case ignored); any other
/// member is passed over.
bool IsConfigKey(std::string_view name);

/// Decodes one JSON text into a Config, without defaults: the members of a
/// top-level object are applied in order, null leaves a field as it was,
/// and null as the whole text gives an empty Config. Fails with the first
/// syntax error of the text (nothing applied), or else with the first type
/// mismatch ("json: cannot unmarshal <kind> into field Config.<name> of type
/// <type>", or "... into value of type quessel.Config" for a text that is
/// not an object), an unknown value ("json: unknown value \"<text>\" for
/// field Config.encoding", "json: unknown code page <n> for field
/// Config.code_page") or an unknown "update" value ("invalid update
/// \"<value>\": want \"missing\" or \"changed\"") or delimiter, decimal or
/// line ending ("invalid delimiter \"<value>\": want \",\", \";\", \"\\t\" or
/// \"|\"", "invalid decimal \"<value>\": want \".\" or \",\"", "invalid
/// line_ending \"<value>\": want \"lf\" or \"crlf\""), deleted records,
/// trim or field pattern ("invalid deleted \"<value>\": want \"skip\",
/// \"include\" or \"flag\"", "invalid trim \"<value>\": want \"both\",
/// \"right\" or \"none\"", "invalid omit_fields pattern \"\""; an element
/// of the list that is not a string is a mismatch "... of type string", a
/// value that is no list one "... of type []string"), an unknown layout
/// ("invalid output_layout \"<value>\": want \"flat\" or \"tree\"") or an
/// exclude pattern that ExcludePatterns::Check refuses, or an unknown schema
/// ("invalid schema \"<value>\": want \"csvw\""), whichever comes first;
/// then with "decimal \",\" needs a delimiter other than \",\"".
/// Any bytes are accepted as input.
Result<Config> DecodeConfig(std::string_view data);

/// Empty texts and a non-positive interval take their defaults; the count
/// of workers is brought into 1 to kMaxWorkers.
void ApplyDefaults(Config& cfg);

/// The text written to standard error when the configuration cannot be
/// loaded: "panic: ", `errorText` with a tab after each line feed, a line
/// feed, an empty line, and the start-up call chain that failed, naming
/// `file`.
std::string PanicReport(std::string_view errorText, std::string_view file);

/// Reads, decodes and completes the configuration file. Fails with the
/// read error or DecodeConfig's, or with "invalid changes_dir \"<value>\":
/// the output directory itself" when the two name one folder.
Result<Config> ReadConfig(FileSystem& fs, const std::string& file);

/// ReadConfig of a text already read.
Result<Config> ConfigFromText(std::string_view data);

/// Reads, decodes and completes the configuration file. On any failure it
/// writes the "panic: " report to standard error and ends the process with
/// status 2; it returns only a complete Config.
Config LoadConfig(FileSystem& fs, const std::string& file);

}  // namespace quessel
