#include "watch_loop.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "change_wait.h"
#include "conversion_queue.h"
#include "converter.h"
#include "cycle_report.h"
#include "decimal.h"
#include "directories.h"
#include "memo.h"
#include "output_listing.h"
#include "output_paths.h"
#include "scanner.h"
#include "settings_memory.h"
#include "status_file.h"
#include "utils.h"

namespace quessel {

Error StartService(FileSystem& fs, Console& console, const Config& cfg,
                   LogFile* log, OutputListing* outputs) {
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
  if (outputs != nullptr) {
    outputs->RemoveAbandonedTemporaries(fs, cfg.OutputDir, /*list=*/true);
  } else {
    RemoveAbandonedTemporaries(fs, cfg.OutputDir);
  }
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
  if (cfg.WatchEvents) console.WriteLine("Watch events: on");
  if (cfg.Layout == OutputLayout::tree) console.WriteLine("Layout: tree");
  for (const std::string& pattern : cfg.Exclude) {
    console.WriteLine("Exclude: " + pattern);
  }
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
  if (cfg.Deleted == DeletedRecords::include) {
    console.WriteLine("Deleted: include");
  } else if (cfg.Deleted == DeletedRecords::flag) {
    console.WriteLine("Deleted: flag");
  }
  if (cfg.Trim == TextTrim::right) {
    console.WriteLine("Trim: right");
  } else if (cfg.Trim == TextTrim::none) {
    console.WriteLine("Trim: none");
  }
  for (const std::string& pattern : cfg.OmitFields) {
    console.WriteLine("Omit: " + pattern);
  }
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
  if (!cfg.StatusFile.empty()) console.WriteLine("Status: " + cfg.StatusFile);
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

// Whether the CSV at `output`, of status `csv` as the cycle's listing
// gave it, holds data time `stamp`.
bool holds(FileSystem& fs, const std::string& output, const FileStatus& csv,
           std::optional<int64_t> stamp, const PublishedCSV* published) {
  if (!stamp) return false;
  if (published == nullptr) return csv.modTime == *stamp;
  if (published->dataTime != stamp) return false;
  if (csv.modTime == published->storedTime) return true;
  // While another program keeps a CSV open that was written in place, the
  // listing's copy of its time lags (NTFS updates it when the last handle
  // closes): when the file's own time is still the one read back, only
  // the hold explains the difference.
  Result<FileStatus> own = fs.Stat(output);
  return own.ok() && own->modTime == published->storedTime;
}

}  // namespace

CycleOutcome RunCycle(FileSystem& fs, Console& console, const Config& cfg,
                      const StopToken* stop) {
  PublishedCSVs published;
  return RunCycle(fs, console, cfg, published, stop);
}

CycleOutcome RunCycle(FileSystem& fs, Console& console, const Config& cfg,
                      PublishedCSVs& published, const StopToken* stop,
                      bool reconvert, OutputListing* startListing) {
  CycleOutcome outcome;
  ConvertOptions options;
  options.stop = stop;
  options.memo = cfg.Memo;
  options.utf8 = cfg.Encoding == TextEncoding::utf8;
  options.codePage = static_cast<uint32_t>(cfg.CodePage);
  options.bom = cfg.BOM;
  options.format.delimiter = cfg.Delimiter;
  options.format.lineEnding = cfg.CRLF ? LineEnding::crlf : LineEnding::lf;
  options.decimalComma = cfg.Decimal == ',';
  options.includeDeleted = cfg.Deleted != DeletedRecords::skip;
  options.deletedColumn = cfg.Deleted == DeletedRecords::flag;
  options.trim = cfg.Trim;
  options.omitFields = cfg.OmitFields;
  const bool tree = cfg.Layout == OutputLayout::tree;
  options.mirroredFolder = tree;
  // The cycle meets the tables of one directory one after another.
  DirectoryNames companions;
  const PathStyle style = NativePathStyle();
  const ExcludePatterns exclude(cfg.Exclude, style);
  WalkLimits limits;
  limits.exclude = &exclude;
  limits.stop = stop;
  // Mirrored into itself, the output directory would only be walked for
  // nothing, its folders again in every cycle.
  if (tree) limits.skipFolder = PathIdentity(CleanPath(cfg.OutputDir, style));
  const ScanResult scan = ScanDBF(fs, cfg.WatchDir, style, &limits);
  outcome.tables = scan.files.size();
  if (scan.rootError) {
    console.WriteLine("ERROR: watch directory: " + scan.rootError.Text());
    return outcome;
  }
  OutputPaths paths(cfg.WatchDir, cfg.OutputDir, tree, style);
  const bool followChanges = cfg.Update == UpdateMode::changed;
  OutputListing ownListing;
  OutputListing& outputs = startListing != nullptr ? *startListing : ownListing;
  ConversionQueue conversions(fs, console, static_cast<int>(cfg.Workers));
  // With changes followed, the first table of a CSV path in walk order owns
  // it for the cycle; later ones would otherwise take turns at it in every
  // cycle. On Windows "T.csv" and "t.csv" are one file.
  std::set<std::string> owned;
  // CSVs converted once more for changed settings: a CSV path once only,
  // so tables that share it in the flat layout do not take turns.
  std::set<std::string> reconverted;
  // The output folders whose abandoned temporary files are gone.
  std::set<std::string> cleaned;
  for (const std::string& file : scan.files) {
    if (stop != nullptr && stop->Requested()) break;
    const std::string output = paths.For(file);
    std::string identity;
    std::optional<int64_t>& stamp = options.modTime;
    stamp.reset();
    if (followChanges) {
      identity = fs.IdentityOf(output);
      if (!cfg.Overwrite && !owned.insert(identity).second) continue;
      stamp = dataTime(fs, file, cfg.Memo, companions);
    }
    // Decided once an earlier table of the same CSV path is done, so a CSV
    // it wrote in this cycle counts.
    conversions.WaitForOutput(output);
    if (!cfg.Overwrite) {
      Result<FileStatus> csv = outputs.Status(fs, output, followChanges);
      if (csv.ok() &&
          !(reconvert && reconverted.insert(fs.IdentityOf(output)).second)) {
        if (!followChanges) continue;
        auto known = published.find(identity);
        if (holds(fs, output, *csv, stamp,
                  known == published.end() ? nullptr : &known->second)) {
          continue;
        }
      }
    }
    // Once per cycle and output folder that a conversion goes to, from the
    // listing the cycle made of it.
    std::string folder = tree ? dirName(output, style) : cfg.OutputDir;
    if (cleaned.insert(folder).second) {
      outputs.RemoveAbandonedTemporaries(fs, folder);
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
  if (stop != nullptr && stop->Requested()) return outcome;
  outcome.complete = true;
  // Tables gone from the walk leave nothing behind.
  if (followChanges && !cfg.Overwrite) {
    for (auto it = published.begin(); it != published.end();) {
      it = owned.count(it->first) ? std::next(it) : published.erase(it);
    }
  }
  return outcome;
}

namespace {

// The settings memory of a run: read once at the start, written once a
// cycle has decided on every table under the current settings. A failure to
// find or write it is reported once and never stops the service.
class RunSettings {
 public:
  RunSettings(FileSystem& fs, Console& console, const Config& cfg)
      : console_(console), settings_(CSVShapingSettings(cfg)) {
    Result<std::string> path = SettingsMemoryPath(cfg);
    if (!path.ok()) {
      report(path.error());
      return;
    }
    memory_.emplace(fs, *path);
    reconvert_ = memory_->Differs(settings_);
  }

  // Whether the next cycle converts every existing CSV once more.
  bool Reconvert() const { return reconvert_; }

  void CycleEnded(const CycleOutcome& outcome) {
    if (!outcome.complete || !memory_) return;
    reconvert_ = false;
    if (!memory_->NeedsSave()) return;
    if (Error e = memory_->Save(settings_)) {
      report(e);
    } else {
      reported_ = false;
    }
  }

 private:
  void report(const Error& e) {
    if (reported_) return;
    reported_ = true;
    console_.WriteLine("ERROR: settings memory: " + e.Text());
  }

  Console& console_;
  const std::string settings_;
  std::optional<SettingsMemory> memory_;
  bool reconvert_ = false;
  bool reported_ = false;
};

}  // namespace

int RunService(FileSystem& fs, Console& console, const Config& cfg,
               const StopToken& stop, const StopWait& sleep,
               const std::function<LocalTime()>& clock,
               const std::function<void()>& started, bool once,
               const OpenChangeSource& openChanges) {
  // Every line passes the report, the log's own errors included, so a run
  // knows what its cycle printed.
  CycleReport report(console);
  LogFile log(fs, report, clock);
  TeeConsole tee(report, log);
  // A failed start must not look like success to whatever started the
  // service, so it ends with status 1 rather than 0.
  // The start lists the output directory for its clean-up; the first
  // cycle asks that listing rather than making its own a moment later.
  OutputListing startListing;
  if (StartService(fs, tee, cfg, &log, &startListing)) return 1;
  report.Begin();
  std::optional<StatusFile> statusFile;
  StatusDocument status;
  if (!cfg.StatusFile.empty()) {
    statusFile.emplace(fs, tee, cfg.StatusFile);
    status.version = QUESSEL_VERSION;
    status.pid = ProcessId();
    status.started = clock();
    // The first cycle begins at once.
    status.nextCycle = status.started;
    statusFile->Write(status);
  }
  RunSettings settings(fs, tee, cfg);
  // Set up before the first cycle, so that nothing saved during it goes
  // unnoticed.
  ChangeWait changes(tee, stop, sleep);
  if (cfg.WatchEvents && !once) {
    const PathStyle style = NativePathStyle();
    auto absolute = [style](const std::string& path) {
      Result<std::string> full = AbsolutePath(path);
      return full.ok() ? full.value() : CleanPath(path, style);
    };
    changes.Open(openChanges, cfg.WatchDir,
                 ChangeFilter(absolute(cfg.WatchDir), absolute(cfg.OutputDir),
                              cfg.Exclude, style),
                 cfg.Interval);
  }
  if (started) started();
  PublishedCSVs published;
  bool failed = false;
  bool first = true;
  while (!stop.Requested()) {
    failed = failed || report.ErrorLines() > 0;
    report.Begin();
    const LocalTime cycleStarted = statusFile ? clock() : LocalTime();
    const CycleOutcome outcome =
        RunCycle(fs, tee, cfg, published, &stop, settings.Reconvert(),
                 first ? &startListing : nullptr);
    if (first) startListing = OutputListing();
    first = false;
    settings.CycleEnded(outcome);
    if (stop.Requested()) {
      failed = failed || report.ErrorLines() > 0;
      break;
    }
    if (statusFile) {
      status.cycle += 1;
      status.cycleStarted = cycleStarted;
      status.cycleEnded = clock();
      // A one-shot run has no next cycle.
      status.nextCycle.reset();
      if (!once) {
        status.nextCycle = AddSeconds(*status.cycleEnded, cfg.Interval);
      }
      status.tables = outcome.tables;
      status.converted = report.Converted();
      status.watchError = report.WatchError();
      status.failures =
          CarryFailures(status.failures, report.Failures(), cycleStarted);
      statusFile->Write(status);
    }
    failed = failed || report.ErrorLines() > 0;
    if (once) break;
    changes.Sleep(cfg.Interval);
  }
  if (stop.Requested()) {
    if (statusFile) {
      status.nextCycle.reset();
      status.stopped = clock();
      statusFile->Write(status);
    }
    log.Write("Stopped.");
  }
  // A one-shot run tells a script whether everything was converted.
  return once && failed ? 3 : 0;
}

}  // namespace quessel
