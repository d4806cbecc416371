#include "watch_loop.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "converter.h"
#include "decimal.h"
#include "directories.h"
#include "memo.h"
#include "scanner.h"
#include "utils.h"

namespace quessel {

Error StartService(FileSystem& fs, Console& console, const Config& cfg) {
  if (Error e = MakeDirectories(fs, cfg.OutputDir)) {
    console.WriteLine("ERROR: create output directory: " + e.Text());
    return e;
  }
  RemoveAbandonedTemporaries(fs, cfg.OutputDir);
  console.WriteLine("================================");
  console.WriteLine("quessel");
  console.WriteLine("DBF -> CSV Automation Tool");
  console.WriteLine("================================");
  console.WriteLine("");
  console.WriteLine("Watch: " + cfg.WatchDir);
  console.WriteLine("Output: " + cfg.OutputDir);
  std::string interval = "Interval: ";
  AppendDecimal(interval, cfg.Interval);
  interval += " seconds";
  console.WriteLine(interval);
  if (cfg.Update == UpdateMode::changed) console.WriteLine("Update: changed");
  // The optional keys show only when they change what the CSV files hold.
  if (cfg.Memo) console.WriteLine("Memo: on");
  if (cfg.Encoding == TextEncoding::utf8) console.WriteLine("Encoding: utf-8");
  if (cfg.CodePage != 0) {
    std::string codePage = "Code page: ";
    AppendDecimal(codePage, cfg.CodePage);
    console.WriteLine(codePage);
  }
  if (cfg.BOM) console.WriteLine("BOM: on");
  if (cfg.Delimiter != ',') {
    console.WriteLine(cfg.Delimiter == '\t'
                          ? std::string("Delimiter: \\t")
                          : "Delimiter: " + std::string(1, cfg.Delimiter));
  }
  if (cfg.Decimal != '.') console.WriteLine("Decimal: ,");
  if (cfg.CRLF) console.WriteLine("Line ending: crlf");
  console.WriteLine("");
  return Error();
}

namespace {

// The time that says which data a CSV holds: the table's own modification
// time, from a status query of the table itself, or with memo text the
// later of that and its memo file's, since the memo file changes alone
// when only memo text is edited. Nothing when the table cannot be
// queried; its conversion then reports why.
std::optional<int64_t> dataTime(FileSystem& fs, const std::string& table,
                                bool memo, DirectoryNames& listed) {
  Result<FileStatus> status = fs.Stat(table);
  if (!status.ok()) return std::nullopt;
  int64_t time = status->modTime;
  if (memo) {
    if (std::optional<int64_t> memoTime = LatestMemoTime(fs, table, listed)) {
      time = std::max(time, *memoTime);
    }
  }
  return time;
}

}  // namespace

void RunCycle(FileSystem& fs, Console& console, const Config& cfg) {
  ConvertOptions options;
  options.memo = cfg.Memo;
  options.utf8 = cfg.Encoding == TextEncoding::utf8;
  options.codePage = static_cast<uint32_t>(cfg.CodePage);
  options.bom = cfg.BOM;
  options.format.delimiter = cfg.Delimiter;
  options.format.lineEnding = cfg.CRLF ? LineEnding::crlf : LineEnding::lf;
  options.decimalComma = cfg.Decimal == ',';
  // The cycle meets the tables of one directory one after another.
  DirectoryNames companions;
  options.companions = &companions;
  const ScanResult scan = ScanDBF(fs, cfg.WatchDir);
  if (scan.rootError) {
    console.WriteLine("ERROR: watch directory: " + scan.rootError.Text());
    return;
  }
  const bool followChanges = cfg.Update == UpdateMode::changed;
  // With changes followed, the first table of a CSV path in walk order owns
  // it for the cycle; later ones would otherwise take turns at it in every
  // cycle.
  std::set<std::string> owned;
  bool cleaned = false;
  for (const std::string& file : scan.files) {
    const std::string output = OutputName(file, cfg.OutputDir);
    std::optional<int64_t>& stamp = options.modTime;
    stamp.reset();
    if (followChanges) {
      if (!cfg.Overwrite && !owned.insert(output).second) continue;
      stamp = dataTime(fs, file, cfg.Memo, companions);
    }
    // Checked just before each conversion, so a CSV written earlier in
    // this cycle by a table of the same name counts.
    if (!cfg.Overwrite) {
      Result<FileStatus> csv = fs.Stat(output);
      if (csv.ok() && (!followChanges || (stamp && csv->modTime == *stamp))) {
        continue;
      }
    }
    if (!cleaned) {
      // Once per cycle that converts anything, so an idle cycle lists
      // nothing more.
      RemoveAbandonedTemporaries(fs, cfg.OutputDir);
      cleaned = true;
    }
    console.WriteLine("Convert: " + file);
    if (Error e = ConvertDBF(fs, console, file, output, options)) {
      console.WriteLine("ERROR: " + e.Text());
      continue;
    }
    console.WriteLine("OK: " + output);
    console.WriteLine("");
  }
}

}  // namespace quessel
