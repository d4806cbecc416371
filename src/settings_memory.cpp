#include "settings_memory.h"

#include "replace_file.h"
#include "utils.h"

namespace quessel {

namespace {

constexpr char kHeader[] =
    "# quessel: the settings that shaped the CSVs of one output directory";

// FNV-1a, 64 bits: a short, stable name for a path of any length.
uint64_t hashOf(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

}  // namespace

Result<std::string> SettingsMemoryPath(const Config& cfg) {
  std::string folder = cfg.StateDir;
  if (folder.empty()) {
    Result<std::string> state = StateDirectory();
    if (!state.ok()) return state.error();
    folder = std::move(*state);
  }
  Result<std::string> output = AbsolutePath(cfg.OutputDir);
  if (!output.ok()) return output.error();
  // Cleaned: "out" and "out\" are one directory.
  const uint64_t hash =
      hashOf(PathIdentity(CleanPath(*output, NativePathStyle())));
  std::string name = "settings-";
  static const char kHex[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) {
    name.push_back(kHex[(hash >> shift) & 15]);
  }
  name += ".txt";
  return JoinPath(folder, name, NativePathStyle());
}

std::string SettingsMemory::content(const std::string& settings) const {
  // The first line names the output directory for whoever opens the file;
  // the rest is what is compared.
  return std::string(kHeader) + "\n" + settings;
}

bool SettingsMemory::Differs(const std::string& settings) {
  Result<std::string> stored = fs_.ReadWholeFile(path_);
  if (!stored.ok()) {
    needsSave_ = true;
    return false;
  }
  const size_t body = stored->find('\n');
  const std::string_view kept =
      body == std::string::npos ? std::string_view()
                                : std::string_view(*stored).substr(body + 1);
  needsSave_ = kept != settings;
  return needsSave_;
}

Error SettingsMemory::Save(const std::string& settings) {
  // Synced: a memory lost to a power cut would let the next run take the
  // CSVs of the old settings for current ones.
  QUESSEL_TRY(ReplaceFile(fs_, path_, content(settings), true));
  needsSave_ = false;
  return Error();
}

}  // namespace quessel
