#include "settings_memory.h"

#include "decimal.h"
#include "directories.h"
#include "replace_file.h"
#include "temporary_name.h"
#include "utils.h"

namespace quessel {

namespace {

constexpr std::string_view kHeader =
    "# quessel: the settings that shaped the CSVs of one output directory\n";
constexpr std::string_view kEnd = "end\n";

// FNV-1a, 64 bits: a short, stable name for paths of any length.
uint64_t hashOf(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

// "<word> <length>\n<bytes>\n": a text of any bytes that no later part of
// the file can be read into.
void appendCounted(std::string& out, std::string_view word,
                   std::string_view text) {
  out += word;
  out += ' ';
  AppendDecimalUnsigned(out, text.size());
  out += '\n';
  out += text;
  out += '\n';
}

// Reads what appendCounted wrote from the front of `text`.
bool takeCounted(std::string_view& text, std::string_view word,
                 std::string_view& value) {
  if (text.substr(0, word.size() + 1) != std::string(word) + ' ') return false;
  text.remove_prefix(word.size() + 1);
  uint64_t length = 0;
  size_t digits = 0;
  while (digits < text.size() && digits < 12 && text[digits] >= '0' &&
         text[digits] <= '9') {
    length = length * 10 + static_cast<uint64_t>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits >= text.size() || text[digits] != '\n') {
    return false;
  }
  text.remove_prefix(digits + 1);
  if (length >= text.size() || text[length] != '\n') return false;
  value = text.substr(0, length);
  text.remove_prefix(length + 1);
  return true;
}

}  // namespace

Result<std::string> SettingsMemoryPath(const Config& cfg) {
  std::string folder = cfg.StateDir;
  if (folder.empty()) {
    Result<std::string> state = StateDirectory();
    if (!state.ok()) return state.error();
    folder = std::move(*state);
  }
  const PathStyle style = NativePathStyle();
  Result<std::string> output = AbsolutePath(cfg.OutputDir);
  if (!output.ok()) return output.error();
  // The service reads config.json from its working directory.
  Result<std::string> config = AbsolutePath("config.json");
  if (!config.ok()) return config.error();
  // Cleaned: "out" and "out\" are one directory. A NUL byte ends the first
  // path, as no path holds one.
  std::string key = PathIdentity(CleanPath(*output, style));
  key.push_back('\0');
  key += PathIdentity(CleanPath(*config, style));
  const uint64_t hash = hashOf(key);
  std::string name = "settings-";
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) {
    name.push_back(kHex[(hash >> shift) & 15]);
  }
  name += ".txt";
  return JoinPath(folder, name, style);
}

std::string FormatSettingsMemory(const RememberedSettings& remembered) {
  std::string text(kHeader);
  appendCounted(text, "settings", remembered.settings);
  for (const std::string& csv : remembered.due) appendCounted(text, "due", csv);
  text += kEnd;
  return text;
}

std::optional<RememberedSettings> ParseSettingsMemory(std::string_view text) {
  if (text.substr(0, kHeader.size()) != kHeader) return std::nullopt;
  text.remove_prefix(kHeader.size());
  RememberedSettings remembered;
  std::string_view value;
  if (!takeCounted(text, "settings", value)) return std::nullopt;
  remembered.settings.assign(value);
  while (takeCounted(text, "due", value)) remembered.due.emplace_back(value);
  if (text != kEnd) return std::nullopt;
  return remembered;
}

Result<std::optional<RememberedSettings>> SettingsMemory::Read() {
  const PathStyle style = NativePathStyle();
  const std::string folder = dirName(path_, style);
  QUESSEL_TRY(MakeDirectories(fs_, folder));
  // One listing tells whether the memory is there at all, which a failed
  // read cannot tell apart from a folder that cannot be used, and finds
  // what a killed run left behind.
  Result<std::vector<DirEntry>> entries = fs_.ListDir(folder);
  if (!entries.ok()) return entries.error();
  const std::string name = BaseName(path_, style);
  bool found = false;
  for (const DirEntry& entry : *entries) {
    if (IsTemporaryName(entry.name)) {
      (void)fs_.RemoveAbandoned(JoinPath(folder, entry.name, style));
    } else if (entry.name == name) {
      found = true;
    }
  }
  if (!found) return std::optional<RememberedSettings>();
  Result<std::string> stored = fs_.ReadWholeFile(path_);
  if (!stored.ok()) return stored.error();
  std::optional<RememberedSettings> remembered = ParseSettingsMemory(*stored);
  if (!remembered) return Errorf("%s: not a settings memory", path_);
  return remembered;
}

Error SettingsMemory::Save(const RememberedSettings& remembered) {
  // Synced: a memory lost to a power cut would let the next run take the
  // CSVs of the old settings for current ones.
  return ReplaceFile(fs_, path_, FormatSettingsMemory(remembered), true);
}

}  // namespace quessel
