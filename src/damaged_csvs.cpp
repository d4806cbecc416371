/*
 * Holds the noted CSV identities in a set and mirrors the set to a text file. Load fills the set
 * from the file, while Mark and Clear change it and rewrite the file only when the set actually
 * changed, all under one mutex. save writes a header line and then one identity a line, or removes
 * the file once the set is empty.
 */
#include "damaged_csvs.h"

#include "replace_file.h"
#include "settings_memory.h"
#include "utils.h"

namespace quessel {

namespace {

constexpr char kHeader[] =
    "# quessel: CSVs whose rewrite in place did not finish, one a line";
constexpr char kSettingsPrefix[] = "settings-";

}  // namespace

Result<std::string> DamagedCSVsPath(const Config& cfg) {
  Result<std::string> settings = SettingsMemoryPath(cfg);
  if (!settings.ok()) return settings.error();
  const PathStyle style = NativePathStyle();
  std::string name = BaseName(*settings, style);
  const std::string prefix = kSettingsPrefix;
  // A settings file named "settings-abc" gives "damaged-abc" in the same folder; a name without
  // the prefix just gets "damaged-" in front.
  if (name.compare(0, prefix.size(), prefix) == 0) {
    name.erase(0, prefix.size());
  }
  return JoinPath(dirName(*settings, style), "damaged-" + name, style);
}

Error DamagedCSVs::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  csvs_.clear();
  if (path_.empty()) return Error();
  Result<FileStatus> there = fs_.Stat(path_);
  // Any Stat failure counts as a missing file: no notes and no error.
  if (!there.ok()) return Error();
  Result<std::string> text = fs_.ReadWholeFile(path_);
  if (!text.ok()) return text.error();
  size_t at = 0;
  while (at < text->size()) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(at, end - at);
    // Empty lines and lines starting with '#', the header among them, are skipped; a last line
    // with no line feed still counts.
    if (!line.empty() && line[0] != '#') csvs_.insert(line);
    at = end + 1;
  }
  return Error();
}

bool DamagedCSVs::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return csvs_.empty();
}

bool DamagedCSVs::Contains(const std::string& csv) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return csvs_.count(csv) != 0;
}

Error DamagedCSVs::Mark(const std::string& csv) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A CSV already noted leaves the file untouched and reports no error.
  if (!csvs_.insert(csv).second) return Error();
  return save();
}

Error DamagedCSVs::Clear(const std::string& csv) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (csvs_.erase(csv) == 0) return Error();
  return save();
}

Error DamagedCSVs::save() {
  if (path_.empty()) return Error();
  if (csvs_.empty()) {
    // A failed remove is reported only when Stat still finds the file afterwards.
    Error e = fs_.Remove(path_);
    // Nothing there is what was wanted.
    if (e && fs_.Stat(path_).ok()) return e;
    return Error();
  }
  std::string text = std::string(kHeader) + "\n";
  for (const std::string& csv : csvs_) text += csv + "\n";
  // The whole file is written anew on each change through ReplaceFile.
  return ReplaceFile(fs_, path_, text, true);
}

}  // namespace quessel
