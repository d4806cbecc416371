// The configuration file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace quessel {

struct Config {
  std::string WatchDir;
  std::string OutputDir;
  int64_t Interval = 0;
  bool Overwrite = false;
};

/// Decodes one JSON text into a Config, without defaults. Fails with the
/// JSON syntax error texts or the first type mismatch.
Result<Config> DecodeConfig(std::string_view data);

/// Empty texts and a non-positive interval take their defaults.
void ApplyDefaults(Config& cfg);

/// Reads, decodes and completes the configuration file. On any failure it
/// writes the "panic: " report to standard error and ends the process with
/// status 2; it returns only a complete Config.
Config LoadConfig(FileSystem& fs, const std::string& file);

}  // namespace quessel
