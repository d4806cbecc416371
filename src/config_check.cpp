/*
 * Loads a configuration text the way the start does and, without writing anything, tells what a
 * run would do with it. RunCheck first reads and decodes the file; on failure reportLoadError adds
 * where the error lies and returns 2. On success it lists unknown keys with EditDistance
 * suggestions, then probes the output and state folders with directoryCouldBeMade. It then walks
 * the watch directory and sorts each table into convert, up to date, sharing a CSV or unreadable.
 * The tallies give the summary line and the exit status, 0 or 3.
 */
#include "config_check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "config.h"
#include "dbf.h"
#include "decimal.h"
#include "directories.h"
#include "json.h"
#include "output_paths.h"
#include "settings_memory.h"
#include "utils.h"
#include "watch_loop.h"

namespace quessel {

namespace {

// Only A to Z are folded, so bytes outside ASCII compare exactly as stored.
char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The line (from 1) of byte `at`, and its column counted in characters
// (bytes that do not continue a UTF-8 sequence), from 1.
std::pair<size_t, size_t> lineAndColumn(std::string_view text, size_t at) {
  size_t line = 1;
  size_t column = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++line;
      column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// The key a decoding error is about, as its text names it.
std::string keyOfError(const std::string& text) {
  // "field Config." is tried before "invalid ", and the key runs to the next space. For example,
  // "...into field Config.interval of type int64" gives "interval", and "invalid update \"x\":
  // ..." gives "update".
  for (std::string_view marker : {"field Config.", "invalid "}) {
    size_t at = text.find(marker);
    if (at == std::string::npos) continue;
    at += marker.size();
    size_t end = at;
    while (end < text.size() && text[end] != ' ') ++end;
    return text.substr(at, end - at);
  }
  // The delimiter and decimal clash error carries neither marker, so it is tied to the "decimal"
  // member by its opening word.
  if (text.rfind("decimal ", 0) == 0) return "decimal";
  return std::string();
}

// The byte offset of the first top-level member named `key` (letter case
// ignored) of a JSON text that is an object.
std::optional<size_t> memberOffset(std::string_view text,
                                   const std::string& key) {
  json::Reader reader(text);
  if (reader.Peek() != json::Kind::object) return std::nullopt;
  reader.EnterObject();
  std::string name;
  while (reader.NextMember(name)) {
    // The first member with that name wins, so a key that appears twice is located at its first
    // occurrence.
    if (EqualFoldASCII(name, key)) return reader.Position();
    reader.SkipValue();
  }
  return std::nullopt;
}

void reportLoadError(const std::function<void(std::string_view)>& errors,
                     const std::string& file, std::string_view text,
                     const Error& e) {
  errors(PanicReport(e.Text(), file));
  size_t at = 0;
  // A true result is taken as a syntax error at byte `at`, which is reported with line and column.
  // Otherwise the error concerns a member's value, and only that member's line is given.
  if (json::Validate(text, at)) {
    const auto [line, column] = lineAndColumn(text, at);
    std::string where = file + ":";
    AppendDecimal(where, static_cast<int64_t>(line));
    where += ":";
    AppendDecimal(where, static_cast<int64_t>(column));
    errors(where + ": " + e.Text() + "\n");
  } else if (std::optional<size_t> member =
                 memberOffset(text, keyOfError(e.Text()))) {
    std::string where = file + ":";
    AppendDecimal(where,
                  static_cast<int64_t>(lineAndColumn(text, *member).first));
    errors(where + ": " + e.Text() + "\n");
  }
  // The byte-order mark is reported whatever the error was, after any location line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    errors(file +
           " begins with a UTF-8 byte-order mark: save it as UTF-8 without "
           "one (Notepad: \"UTF-8\", not \"UTF-8 with BOM\")\n");
  }
}

// Says each member that selects no setting, with the nearest key when one
// is within two edits.
void reportUnknownKeys(Console& out, std::string_view text) {
  json::Reader reader(text);
  if (reader.Peek() != json::Kind::object) return;
  reader.EnterObject();
  std::string name;
  const std::vector<std::string_view> keys = ConfigKeys();
  while (reader.NextMember(name)) {
    reader.SkipValue();
    if (IsConfigKey(name)) continue;
    std::string line = "unknown key \"" + name + "\"";
    std::string_view nearest;
    // Starting at 3 means only keys within two edits are suggested. Because the comparison is
    // strict, a tie keeps the earlier key in ConfigKeys order.
    size_t best = 3;
    for (std::string_view key : keys) {
      const size_t distance = EditDistance(name, key);
      if (distance < best) {
        best = distance;
        nearest = key;
      }
    }
    if (!nearest.empty()) {
      line += " (did you mean \"" + std::string(nearest) + "\"?)";
    }
    out.WriteLine(line);
  }
}

// Whether a directory could be made at `path` (or is there), by the test
// MakeDirectories makes before it makes anything: the nearest part that
// can be queried must be a directory. Queries only.
Error directoryCouldBeMade(FileSystem& fs, const std::string& path) {
  // Climbs through parent folders until one can be queried. A file there is refused with a "mkdir"
  // error, while a directory, or reaching the top without any answer, counts as makeable.
  const PathStyle style = NativePathStyle();
  std::string part = CleanPath(path, style);
  for (;;) {
    Result<FileStatus> status = fs.Stat(part);
    if (status.ok()) {
      if (status->isDirectory) return Error();
      return PathNotFoundError("mkdir", part);
    }
    std::string parent = dirName(part, style);
    if (parent == part || parent.empty()) return Error();
    part = std::move(parent);
  }
}

}  // namespace

// Keeps one row of the distance table; `diagonal` holds the previous row's value at j-1. For
// example, "Memo" to "memo" gives 0 because letter case is ignored, and "trims" to "trim" gives 1.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = lowerASCII(a[i - 1]) == lowerASCII(b[j - 1]);
      row[j] =
          std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

int RunCheck(FileSystem& fs, Console& out,
             const std::function<void(std::string_view)>& errors,
             const std::string& file) {
  Result<std::string> text = fs.ReadWholeFile(file);
  if (!text.ok()) {
    // A file that cannot be read gets the panic report alone, because there is no text to locate
    // an error in.
    errors(PanicReport(text.error().Text(), file));
    return 2;
  }
  Result<Config> loaded = ConfigFromText(*text);
  if (!loaded.ok()) {
    reportLoadError(errors, file, *text, loaded.error());
    return 2;
  }
  const Config& cfg = *loaded;
  reportUnknownKeys(out, *text);
  PrintSettings(out, cfg);
  out.WriteLine("");

  size_t failures = 0;
  if (Error e = directoryCouldBeMade(fs, cfg.OutputDir)) {
    out.WriteLine("ERROR: create output directory: " + e.Text());
    ++failures;
  }
  // If the settings memory path cannot be worked out, that counts as a failure too, just like a
  // folder that cannot be made.
  Result<std::string> memory = SettingsMemoryPath(cfg);
  Error state =
      memory.ok() ? directoryCouldBeMade(fs, dirName(*memory)) : memory.error();
  if (state) {
    out.WriteLine("ERROR: settings memory: " + state.Text());
    ++failures;
  }

  const PathStyle style = NativePathStyle();
  const ExcludePatterns exclude(cfg.Exclude, style);
  const WalkLimits limits = CycleWalkLimits(fs, cfg, exclude, nullptr);
  const ScanResult scan = ScanDBF(fs, cfg.WatchDir, style, &limits);
  if (scan.rootError) {
    out.WriteLine("ERROR: watch directory: " + scan.rootError.Text());
    ++failures;
  }
  for (const auto& [folder, error] : scan.unlisted) {
    out.WriteLine("ERROR: list " + folder + ": " + error.Text());
    ++failures;
  }
  OutputPaths paths(cfg.WatchDir, cfg.OutputDir,
                    cfg.Layout == OutputLayout::tree, style);
  // The platform's rule alone: asking an output volume how it compares
  // letter case could mean a probe file there.
  std::map<std::string, std::string> owner;
  DirectoryNames companions;
  DBFOptions tableOptions;
  tableOptions.readDeleted = cfg.Deleted != DeletedRecords::skip;
  tableOptions.trim = cfg.Trim;
  size_t toConvert = 0;
  size_t upToDate = 0;
  size_t sharing = 0;
  for (const std::string& table : scan.files) {
    const std::string output = paths.For(table);
    // The first table in scan order whose CSV path has a given identity owns that CSV. Later
    // tables with the same identity are counted as sharing and are not examined further.
    auto [first, isNew] = owner.emplace(PathIdentity(output), table);
    if (!isNew) {
      out.WriteLine(table + ": shares " + output + " with " + first->second);
      ++sharing;
      continue;
    }
    // With Overwrite set, no CSV counts as current, so every readable table is reported to
    // convert.
    if (!cfg.Overwrite) {
      Result<FileStatus> csv = fs.Stat(output);
      if (csv.ok() && !csv->isDirectory && !csv->special) {
        // With "missing", any existing regular CSV is enough. With "changed", the table's data
        // time must equal the CSV's modification time exactly, and a missing time means the table
        // is converted.
        bool current = cfg.Update == UpdateMode::missing;
        if (!current) {
          std::optional<int64_t> stamp =
              DataTime(fs, table, cfg.Memo, companions);
          current = stamp && *stamp == csv->modTime;
        }
        if (current) {
          out.WriteLine(table + ": up to date");
          ++upToDate;
          continue;
        }
      }
    }
    Result<DBF> opened = OpenDBF(fs, table, tableOptions);
    if (!opened.ok()) {
      out.WriteLine(table + ": cannot be read: " + opened.error().Text());
      ++failures;
      continue;
    }
    // The table is only opened, so its header errors show, and then closed again without reading
    // any records.
    opened->Close();
    out.WriteLine(table + ": convert");
    ++toConvert;
  }
  std::string summary = "Tables: ";
  AppendDecimalUnsigned(summary, scan.files.size());
  summary += "; to convert: ";
  AppendDecimalUnsigned(summary, toConvert);
  summary += "; up to date: ";
  AppendDecimalUnsigned(summary, upToDate);
  summary += "; sharing a CSV: ";
  AppendDecimalUnsigned(summary, sharing);
  summary += "; errors: ";
  AppendDecimalUnsigned(summary, failures);
  out.WriteLine(summary);
  // Tables that are up to date do not affect the status; only errors or shared CSVs give 3.
  return failures > 0 || sharing > 0 ? 3 : 0;
}

}  // namespace quessel
