#include "watch_loop.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "conversion_queue.h"
#include "converter.h"
#include "decimal.h"
#include "directories.h"
#include "memo.h"
#include "output_listing.h"
#include "scanner.h"
#include "utils.h"

namespace quessel {

Error StartService(FileSystem& fs, Console& console, const Config& cfg,
                   LogFile* log) {
  if (Error e = MakeDirectories(fs, cfg.OutputDir)) {
    console.WriteLine("ERROR: create output directory: " + e.Text());
    return e;
  }
  if (log != nullptr && !cfg.LogFile.empty()) {
    if (Error e = log->Open(cfg.LogFile, LogMaxBytes(cfg.LogMaxMB))) {
      console.WriteLine("ERROR: open log file: " + e.Text());
      return e;
    }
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
  if (cfg.Workers > 1) {
    std::string workers = "Workers: ";
    AppendDecimal(workers, cfg.Workers);
    console.WriteLine(workers);
  }
  if (!cfg.LogFile.empty()) {
    console.WriteLine("Log: " + cfg.LogFile);
    if (cfg.LogMaxMB > 0) {
      std::string size = "Log size: ";
      AppendDecimal(size, cfg.LogMaxMB);
      size += " MiB";
      console.WriteLine(size);
    }
  }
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

int64_t ClockTick(int64_t time) {
  constexpr int64_t kSecond = 1000000000;
  if (time % (2 * kSecond) == 0) return 2 * kSecond;
  if (time % kSecond == 0) return kSecond;
  if (time % 10000000 == 0) return 10000000;
  return 0;
}

namespace {

// Whether the CSV with status `csv` holds data time `stamp`.
bool holds(const FileStatus& csv, std::optional<int64_t> stamp,
           const PublishedCSV* published) {
  if (!stamp) return false;
  if (published == nullptr) return csv.modTime == *stamp;
  return published->dataTime == stamp && csv.modTime == published->storedTime;
}

}  // namespace

void RunCycle(FileSystem& fs, Console& console, const Config& cfg,
              const StopToken* stop) {
  PublishedCSVs published;
  RunCycle(fs, console, cfg, published, stop);
}

void RunCycle(FileSystem& fs, Console& console, const Config& cfg,
              PublishedCSVs& published, const StopToken* stop) {
  ConvertOptions options;
  options.stop = stop;
  options.memo = cfg.Memo;
  options.utf8 = cfg.Encoding == TextEncoding::utf8;
  options.codePage = static_cast<uint32_t>(cfg.CodePage);
  options.bom = cfg.BOM;
  options.format.delimiter = cfg.Delimiter;
  options.format.lineEnding = cfg.CRLF ? LineEnding::crlf : LineEnding::lf;
  options.decimalComma = cfg.Decimal == ',';
  // The cycle meets the tables of one directory one after another.
  DirectoryNames companions;
  const ScanResult scan = ScanDBF(fs, cfg.WatchDir, NativePathStyle(), stop);
  if (scan.rootError) {
    console.WriteLine("ERROR: watch directory: " + scan.rootError.Text());
    return;
  }
  const bool followChanges = cfg.Update == UpdateMode::changed;
  OutputListing outputs;
  ConversionQueue conversions(fs, console, static_cast<int>(cfg.Workers));
  // With changes followed, the first table of a CSV path in walk order owns
  // it for the cycle; later ones would otherwise take turns at it in every
  // cycle. On Windows "T.csv" and "t.csv" are one file.
  std::set<std::string> owned;
  bool cleaned = false;
  for (const std::string& file : scan.files) {
    if (stop != nullptr && stop->Requested()) break;
    const std::string output = OutputName(file, cfg.OutputDir);
    std::string identity;
    std::optional<int64_t>& stamp = options.modTime;
    stamp.reset();
    if (followChanges) {
      identity = PathIdentity(output);
      if (!cfg.Overwrite && !owned.insert(identity).second) continue;
      stamp = dataTime(fs, file, cfg.Memo, companions);
    }
    // Decided once an earlier table of the same CSV path is done, so a CSV
    // it wrote in this cycle counts.
    conversions.WaitForOutput(output);
    if (!cfg.Overwrite) {
      Result<FileStatus> csv = outputs.Status(fs, output, followChanges);
      if (csv.ok()) {
        if (!followChanges) continue;
        auto known = published.find(identity);
        if (holds(*csv, stamp,
                  known == published.end() ? nullptr : &known->second)) {
          continue;
        }
      }
    }
    if (!cleaned) {
      // Once per cycle that converts anything, from the listing the cycle
      // made of the output directory.
      outputs.RemoveAbandonedTemporaries(fs, cfg.OutputDir);
      cleaned = true;
    }
    // A table written during its conversion keeps its time when the watch
    // file system's clock has not moved a tick since that time: the CSV may
    // then hold older data than its time would claim.
    bool claimed = true;
    if (stamp) {
      const int64_t tick = ClockTick(*stamp);
      const int64_t now = tick > 0 ? fs.CurrentTime() : 0;
      // A time further ahead than a tick is a clock set apart, not a
      // write of this moment; claiming it keeps such a table from being
      // converted in every cycle. (Compared so that no table time, however
      // odd, makes the arithmetic overflow.)
      if (tick > 0 && *stamp > now - tick && *stamp < now + tick) {
        claimed = false;
        *stamp -= tick;
      }
    }
    const bool remember = followChanges && !cfg.Overwrite;
    const std::optional<int64_t> dataStamp = claimed ? stamp : std::nullopt;
    conversions.Start(file, output, options,
                      [&, output, identity, remember, dataStamp] {
                        outputs.Written(output);
                        if (!remember) return;
                        Result<FileStatus> written = fs.Stat(output);
                        if (written.ok()) {
                          PublishedCSV& entry = published[identity];
                          entry.storedTime = written->modTime;
                          entry.dataTime = dataStamp;
                        } else {
                          published.erase(identity);
                        }
                      });
  }
  conversions.Finish();
  if (stop != nullptr && stop->Requested()) return;
  // Tables gone from the walk leave nothing behind.
  if (followChanges && !cfg.Overwrite) {
    for (auto it = published.begin(); it != published.end();) {
      it = owned.count(it->first) ? std::next(it) : published.erase(it);
    }
  }
}

int RunService(FileSystem& fs, Console& console, const Config& cfg,
               const StopToken& stop, const StopWait& sleep,
               const std::function<LocalTime()>& clock,
               const std::function<void()>& started) {
  LogFile log(fs, console, clock);
  TeeConsole tee(console, log);
  // A failed start must not look like success to whatever started the
  // service, so it ends with status 1 rather than 0.
  if (StartService(fs, tee, cfg, &log)) return 1;
  if (started) started();
  PublishedCSVs published;
  while (!stop.Requested()) {
    RunCycle(fs, tee, cfg, published, &stop);
    if (stop.Requested()) break;
    sleep(cfg.Interval);
  }
  log.Write("Stopped.");
  return 0;
}

}  // namespace quessel
