#include "watch_loop.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "change_state.h"
#include "change_wait.h"
#include "conversion_queue.h"
#include "converter.h"
#include "cycle_report.h"
#include "damaged_csvs.h"
#include "decimal.h"
#include "directories.h"
#include "memo.h"
#include "output_listing.h"
#include "output_paths.h"
#include "output_tree.h"
#include "scanner.h"
#include "settings_memory.h"
#include "status_file.h"
#include "status_heartbeat.h"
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
  // The folders the layout made: a table removed since a run was killed
  // while converting it leads no later cycle there.
  if (cfg.Layout == OutputLayout::tree) {
    RemoveAbandonedTemporariesBelow(fs, cfg.OutputDir);
  }
  console.WriteLine("================================");
  console.WriteLine("quessel");
  console.WriteLine("DBF -> CSV Automation Tool");
  console.WriteLine("================================");
  console.WriteLine("");
  PrintSettings(console, cfg);
  console.WriteLine("");
  return Error();
}

void PrintSettings(Console& console, const Config& cfg) {
  console.WriteLine("Watch: " + cfg.WatchDir);
  console.WriteLine("Output: " + cfg.OutputDir);
  std::string interval = "Interval: ";
  AppendDecimal(interval, cfg.Interval);
  interval += " seconds";
  console.WriteLine(interval);
  if (cfg.Update == UpdateMode::changed) console.WriteLine("Update: changed");
  if (cfg.WatchEvents) console.WriteLine("Watch events: on");
  if (cfg.Layout == OutputLayout::tree) console.WriteLine("Layout: tree");
  if (!cfg.ChangesDir.empty()) console.WriteLine("Changes: " + cfg.ChangesDir);
  if (cfg.SchemaCSVW) console.WriteLine("Schema: csvw");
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
}

// The memo file changes alone when only memo text is edited, so with memo
// text its time counts too.
std::optional<int64_t> DataTime(FileSystem& fs, const std::string& table,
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

WalkLimits CycleWalkLimits(FileSystem& fs, const Config& cfg,
                           const ExcludePatterns& exclude,
                           const StopToken* stop) {
  WalkLimits limits;
  limits.exclude = &exclude;
  limits.stop = stop;
  // Mirrored into itself, the output directory would only be walked for
  // nothing, its folders again in every cycle.
  // Its text finds it when both settings are written alike; its id when
  // one is absolute and the other relative, say (one query per cycle, and
  // one per folder of its name met in the walk).
  if (cfg.Layout == OutputLayout::tree) {
    const PathStyle style = NativePathStyle();
    const std::string clean = CleanPath(cfg.OutputDir, style);
    limits.skipFolder = PathIdentity(clean);
    if (Result<NamedFile> found = fs.Identify(cfg.OutputDir); found.ok()) {
      limits.skipFolderId = found->id;
      const std::string name = BaseName(clean, style);
      // "." or ".." name no folder by itself: every one is asked then.
      if (name != "." && name != "..") limits.skipFolderName = name;
    }
  }
  return limits;
}

namespace {

// Where the change files of each table go and their state is kept: the
// change folder mirrors the CSV's path below the output directory, the state
// lies in the settings memory's folder.
class ChangeTargets {
 public:
  ChangeTargets(const Config& cfg, bool tree, PathStyle style)
      : paths_(cfg.WatchDir, cfg.ChangesDir, tree, style),
        settings_(LineFingerprint(CSVShapingSettings(cfg))) {
    Result<std::string> memory = SettingsMemoryPath(cfg);
    if (memory.ok()) {
      stateFolder_ = dirName(*memory);
    } else {
      unavailable_ = memory.error();
    }
  }

  ChangeTarget For(const std::string& table) {
    ChangeTarget target;
    target.folder = paths_.For(table);
    target.folder.resize(target.folder.size() - 4);  // ".csv"
    target.settings = settings_;
    target.unavailable = unavailable_;
    if (!unavailable_) {
      Result<std::string> state = ChangeStatePath(stateFolder_, target.folder);
      if (state.ok()) {
        target.state = std::move(*state);
      } else {
        target.unavailable = state.error();
      }
    }
    return target;
  }

 private:
  OutputPaths paths_;
  uint64_t settings_;
  std::string stateFolder_;
  Error unavailable_;
};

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

// Says which tables share a CSV path: each later table (`shared`, of the CSV
// identities `identities`) of a set the last cycle did not already report;
// every one without `carry`.
void reportSharedCSVs(
    Console& console, const std::vector<SharedCSV>& shared,
    const std::vector<std::string>& identities,
    const std::map<std::string, std::vector<std::string>>& sharing,
    bool overwrite, const CycleCarry* carry) {
  for (size_t i = 0; i < shared.size(); ++i) {
    if (carry != nullptr) {
      auto known = carry->sharing.find(identities[i]);
      if (known != carry->sharing.end() &&
          known->second == sharing.at(identities[i])) {
        continue;
      }
    }
    console.WriteLine((overwrite ? "Shared: " : "Skipped: ") + shared[i].table +
                      ": its CSV " + shared[i].csv +
                      (overwrite ? " is also that of " : " is that of ") +
                      shared[i].with);
  }
}

}  // namespace

CycleOutcome RunCycle(FileSystem& fs, Console& console, const Config& cfg,
                      const StopToken* stop) {
  PublishedCSVs published;
  return RunCycle(fs, console, cfg, published, stop);
}

CycleOutcome RunCycle(FileSystem& fs, Console& console, const Config& cfg,
                      PublishedCSVs& published, const StopToken* stop,
                      CycleCarry* carry, OutputListing* startListing,
                      DamagedCSVs* damaged, CycleProgress* progress) {
  CycleOutcome outcome;
  ConvertOptions options;
  options.stop = stop;
  options.damaged = damaged;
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
  options.csvw = cfg.SchemaCSVW;
  const bool tree = cfg.Layout == OutputLayout::tree;
  options.mirroredFolder = tree;
  if (tree) options.outputDir = cfg.OutputDir;
  std::optional<ChangeTargets> changeTargets;
  if (!cfg.ChangesDir.empty()) {
    changeTargets.emplace(cfg, tree, NativePathStyle());
  }
  // The cycle meets the tables of one directory one after another.
  DirectoryNames companions;
  const PathStyle style = NativePathStyle();
  const ExcludePatterns exclude(cfg.Exclude, style);
  const WalkLimits limits = CycleWalkLimits(fs, cfg, exclude, stop);
  const ScanResult scan = ScanDBF(fs, cfg.WatchDir, style, &limits);
  outcome.tables = scan.files.size();
  CycleProgress ownProgress;
  CycleProgress& counts = progress != nullptr ? *progress : ownProgress;
  counts.tables = scan.files.size();
  if (scan.rootError) {
    console.WriteLine("ERROR: watch directory: " + scan.rootError.Text());
    return outcome;
  }
  std::set<std::string> unlisted;
  for (const auto& [folder, error] : scan.unlisted) {
    unlisted.insert(folder);
    if (carry == nullptr || carry->unlistedFolders.count(folder) == 0) {
      console.WriteLine("ERROR: list " + folder + ": " + error.Text());
    }
  }
  outcome.walkedAll = scan.unlisted.empty();
  // Only what the whole walk saw counts for the next cycle.
  if (carry != nullptr && !(stop != nullptr && stop->Requested())) {
    carry->unlistedFolders = std::move(unlisted);
  }
  // CSVs are followed by identity only while changed settings still have
  // CSVs to reach.
  const bool tracking =
      carry != nullptr && (carry->reconvertAll || !carry->due.empty());
  if (tracking) carry->met.clear();
  OutputPaths paths(cfg.WatchDir, cfg.OutputDir, tree, style);
  const bool followChanges = cfg.Update == UpdateMode::changed;
  // Every table's CSV path and its identity, so tables that share a CSV
  // are known before the first of them is converted. On Windows, or on an
  // output volume that folds letter case, "T.csv" and "t.csv" are one file.
  std::vector<std::string> outputFor;
  std::vector<std::string> identityOf;
  outputFor.reserve(scan.files.size());
  identityOf.reserve(scan.files.size());
  // The first table of each CSV path owns it; the later ones are left out
  // without overwriting, so they never take turns at it.
  std::map<std::string, size_t> owner;
  std::vector<bool> leftOut(scan.files.size(), false);
  std::map<std::string, std::vector<std::string>> sharing;
  std::vector<std::string> sharedIdentities;
  for (size_t i = 0; i < scan.files.size(); ++i) {
    outputFor.push_back(paths.For(scan.files[i]));
    identityOf.push_back(fs.IdentityOf(outputFor.back()));
    auto [first, isNew] = owner.emplace(identityOf.back(), i);
    if (isNew) continue;
    leftOut[i] = true;
    outcome.shared.push_back(
        {scan.files[i], outputFor[i], scan.files[first->second]});
    sharedIdentities.push_back(identityOf.back());
    std::vector<std::string>& group = sharing[identityOf.back()];
    if (group.empty()) group.push_back(scan.files[first->second]);
    group.push_back(scan.files[i]);
  }
  reportSharedCSVs(console, outcome.shared, sharedIdentities, sharing,
                   cfg.Overwrite, carry);
  if (carry != nullptr && !(stop != nullptr && stop->Requested())) {
    carry->sharing = std::move(sharing);
  }
  OutputListing ownListing;
  OutputListing& outputs = startListing != nullptr ? *startListing : ownListing;
  ConversionQueue conversions(fs, console, static_cast<int>(cfg.Workers));
  // CSVs converted once more for changed settings: a CSV path once only,
  // so tables that share it in the flat layout do not take turns.
  std::set<std::string> reconverted;
  // The output folders whose abandoned temporary files are gone.
  std::set<std::string> cleaned;
  for (size_t index = 0; index < scan.files.size(); counts.done = ++index) {
    if (stop != nullptr && stop->Requested()) break;
    const std::string& file = scan.files[index];
    const std::string& output = outputFor[index];
    const std::string& identity = identityOf[index];
    std::optional<int64_t>& stamp = options.modTime;
    stamp.reset();
    if (tracking) carry->met.insert(identity);
    if (!cfg.Overwrite && leftOut[index]) continue;
    if (followChanges) stamp = DataTime(fs, file, cfg.Memo, companions);
    // Decided once an earlier table of the same CSV path is done, so a CSV
    // it wrote in this cycle counts.
    conversions.WaitForOutput(output);
    // A CSV whose rewrite in place was cut short is no CSV to keep.
    if (!cfg.Overwrite && !(damaged != nullptr && !damaged->Empty() &&
                            damaged->Contains(fs.IdentityOf(output)))) {
      Result<FileStatus> csv = outputs.Status(fs, output, followChanges);
      const bool dueOnceMore =
          tracking &&
          (carry->reconvertAll ? carry->converted.count(identity) == 0
                               : carry->due.count(identity) != 0) &&
          reconverted.insert(identity).second;
      // A folder under the CSV's name is no CSV: the table is converted,
      // and its conversion says in every cycle why it cannot be put there.
      // Nor is a FIFO or a device, which the new CSV replaces.
      if (csv.ok() && !csv->isDirectory && !csv->special && !dueOnceMore) {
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
    if (changeTargets) options.changes = changeTargets->For(file);
    const bool remember = followChanges && !cfg.Overwrite;
    const std::optional<int64_t> dataStamp = claimed ? stamp : std::nullopt;
    conversions.Start(file, output, options,
                      [&, output, identity, remember, dataStamp] {
                        outputs.Written(output);
                        if (tracking) carry->converted.insert(identity);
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
      it = owner.count(it->first) ? std::next(it) : published.erase(it);
    }
  }
  return outcome;
}

namespace {

// The settings memory of a run: read once at the start, written once a
// cycle has decided on every table under the current settings, and when
// the CSVs still due for them change. A memory that cannot be used never
// stops the service, nor lets a change go unapplied: every existing CSV is
// then converted once at each start.
class RunSettings {
 public:
  RunSettings(FileSystem& fs, Console& console, const Config& cfg)
      : fs_(fs), cfg_(cfg), console_(console) {
    remembered_.settings = CSVShapingSettings(cfg);
    Result<std::string> path = SettingsMemoryPath(cfg);
    if (!path.ok()) {
      unusable(path.error());
      return;
    }
    memory_.emplace(fs, *path);
    Result<std::optional<RememberedSettings>> stored = memory_->Read();
    if (!stored.ok()) {
      unusable(stored.error());
      return;
    }
    // A missing memory counts as unchanged: a first run or a copied folder
    // must not convert every table again.
    if (!stored->has_value()) return;
    const RememberedSettings& kept = **stored;
    if (kept.settings != remembered_.settings) {
      carry_.reconvertAll = true;
      return;
    }
    saved_ = true;
    remembered_.due = kept.due;
    carry_.due.insert(kept.due.begin(), kept.due.end());
  }

  // What the next cycle is to convert once more, and where it reports.
  CycleCarry& Carry() { return carry_; }

  void CycleEnded(const CycleOutcome& outcome) {
    if (!outcome.complete) return;
    if (carry_.reconvertAll) {
      // Every CSV there is that the cycle did not convert stays due: those
      // whose table failed, and those of folders the walk could not list.
      carry_.reconvertAll = false;
      carry_.due.clear();
      for (std::string& csv : CSVsOfOutputTree(
               fs_, cfg_.OutputDir, cfg_.Layout == OutputLayout::tree)) {
        carry_.due.insert(std::move(csv));
      }
    }
    for (const std::string& csv : carry_.converted) carry_.due.erase(csv);
    // A table gone leaves nothing due; one in a folder not listed may
    // still be there.
    if (outcome.walkedAll) {
      for (auto it = carry_.due.begin(); it != carry_.due.end();) {
        it = carry_.met.count(*it) ? std::next(it) : carry_.due.erase(it);
      }
    }
    carry_.converted.clear();
    std::vector<std::string> due(carry_.due.begin(), carry_.due.end());
    if (saved_ && due == remembered_.due) return;
    remembered_.due = std::move(due);
    if (!memory_) return;
    if (Error e = memory_->Save(remembered_)) {
      saved_ = false;
      report(e);
    } else {
      saved_ = true;
      reported_ = false;
    }
  }

 private:
  void unusable(const Error& e) {
    carry_.reconvertAll = true;
    report(e);
  }

  void report(const Error& e) {
    if (reported_) return;
    reported_ = true;
    console_.WriteLine("ERROR: settings memory: " + e.Text() +
                       "; every existing CSV is converted once at each "
                       "start until it can be written");
  }

  FileSystem& fs_;
  const Config& cfg_;
  Console& console_;
  RememberedSettings remembered_;
  std::optional<SettingsMemory> memory_;
  CycleCarry carry_;
  // The memory holds `remembered_`.
  bool saved_ = false;
  bool reported_ = false;
};

}  // namespace

int RunService(FileSystem& fs, Console& console, const Config& startCfg,
               const StopToken& stop, const StopWait& sleep,
               const std::function<LocalTime()>& clock,
               const std::function<void()>& started, bool once,
               const OpenChangeSource& openChanges,
               std::chrono::milliseconds statusEvery,
               const ConfigReload& reload) {
  // The running settings: a reload replaces them between cycles.
  Config cfg = startCfg;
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
  std::optional<StatusHeartbeat> heartbeat;
  StatusDocument status;
  status.version = QUESSEL_VERSION;
  status.pid = ProcessId();
  status.started = clock();
  status.once = once;
  auto openStatus = [&] {
    heartbeat.reset();
    statusFile.reset();
    status.interval = cfg.Interval;
    if (cfg.StatusFile.empty()) return;
    statusFile.emplace(fs, tee, cfg.StatusFile);
    heartbeat.emplace(fs, cfg.StatusFile, clock, statusEvery);
  };
  openStatus();
  if (statusFile) {
    // The first cycle begins at once.
    status.nextCycle = status.started;
    statusFile->Write(status);
  }
  std::optional<RunSettings> settings;
  settings.emplace(fs, tee, cfg);
  // Kept for the run alone when the state folder cannot be found.
  std::optional<DamagedCSVs> damaged;
  auto loadDamaged = [&] {
    Result<std::string> notes = DamagedCSVsPath(cfg);
    damaged.emplace(fs, notes.ok() ? *notes : std::string());
    if (Error e = damaged->Load()) {
      tee.WriteLine("ERROR: damaged CSV notes: " + e.Text());
    }
  };
  loadDamaged();
  // Set up before the first cycle, so that nothing saved during it goes
  // unnoticed.
  std::optional<ChangeWait> changes;
  auto openChangeWait = [&] {
    changes.reset();
    changes.emplace(tee, stop, sleep);
    if (!cfg.WatchEvents || once) return;
    const PathStyle style = NativePathStyle();
    auto absolute = [style](const std::string& path) {
      Result<std::string> full = AbsolutePath(path);
      return full.ok() ? full.value() : CleanPath(path, style);
    };
    changes->Open(openChanges, cfg.WatchDir,
                  ChangeFilter(absolute(cfg.WatchDir), absolute(cfg.OutputDir),
                               cfg.Exclude, style),
                  cfg.Interval);
  };
  openChangeWait();
  if (started) started();
  PublishedCSVs published;
  // Takes a new configuration as a start would take it; false, with the
  // running settings kept, when it cannot be loaded or its output
  // directory or log cannot be made.
  auto reloadSettings = [&]() -> bool {
    Result<Config> next = reload();
    if (!next.ok()) {
      tee.WriteLine("ERROR: reload config.json: " + next.error().Text());
      return false;
    }
    if (Error e = MakeDirectories(fs, next->OutputDir)) {
      tee.WriteLine("ERROR: create output directory: " + e.Text());
      return false;
    }
    if (next->LogFile != cfg.LogFile || next->LogMaxMB != cfg.LogMaxMB) {
      if (next->LogFile.empty()) {
        log.Close();
      } else if (Error e =
                     log.Open(next->LogFile, LogMaxBytes(next->LogMaxMB))) {
        tee.WriteLine("ERROR: open log file: " + e.Text());
        return false;
      }
    }
    const bool newOutput = next->OutputDir != cfg.OutputDir;
    cfg = std::move(next).value();
    if (newOutput) RemoveAbandonedTemporaries(fs, cfg.OutputDir);
    tee.WriteLine("Reloaded:");
    PrintSettings(tee, cfg);
    tee.WriteLine("");
    openStatus();
    // What a restart would find: the settings memory decides which CSVs
    // the new settings convert once more.
    settings.emplace(fs, tee, cfg);
    loadDamaged();
    openChangeWait();
    published.clear();
    return true;
  };
  bool failed = false;
  bool first = true;
  // A one-shot run ends as interrupted unless its cycle decided on every
  // table.
  bool interrupted = true;
  while (!stop.Requested()) {
    failed = failed || report.ErrorLines() > 0;
    report.Begin();
    const LocalTime cycleStarted = statusFile ? clock() : LocalTime();
    // A long cycle must not look like a hang: the file shows it running,
    // and how far it is, from its start on.
    CycleProgress progress;
    if (statusFile) {
      status.running = RunningCycle{cycleStarted, cycleStarted, 0, 0};
      statusFile->Write(status);
      heartbeat->Begin(status, progress);
    }
    const CycleOutcome outcome =
        RunCycle(fs, tee, cfg, published, &stop, &settings->Carry(),
                 first ? &startListing : nullptr, &*damaged, &progress);
    if (heartbeat) heartbeat->End();
    status.running.reset();
    if (first) startListing = OutputListing();
    first = false;
    settings->CycleEnded(outcome);
    // A watch directory that cannot be walked ends the cycle too.
    interrupted = !outcome.complete && stop.Requested();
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
      status.sharedCSV = outcome.shared;
      status.failures =
          CarryFailures(status.failures, report.Failures(), cycleStarted);
      statusFile->Write(status);
    }
    failed = failed || report.ErrorLines() > 0;
    if (once) break;
    // A reload made during the cycle or the sleep takes effect before the
    // next cycle, which then begins at once; one that fails leaves the
    // service asleep for another interval.
    bool slept = false;
    while (!stop.Requested()) {
      if (stop.TakeReload() && reload) {
        if (reloadSettings()) break;
        slept = false;
        continue;
      }
      if (slept) break;
      changes->Sleep(cfg.Interval);
      slept = true;
    }
  }
  if (stop.Requested()) {
    if (statusFile) {
      status.nextCycle.reset();
      status.stopped = clock();
      statusFile->Write(status);
    }
    log.Write("Stopped.");
  }
  // A one-shot run tells a script whether everything was converted, and a
  // stop before its cycle ended is neither outcome.
  if (once && interrupted) return 4;
  return once && failed ? 3 : 0;
}

}  // namespace quessel
