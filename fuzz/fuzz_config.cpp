// The configuration decoder on arbitrary bytes.
#include <cstdint>

#include "config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quessel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Config> decoded = DecodeConfig(text);
  if (!decoded.ok()) {
    FUZZ_CHECK(!decoded.error().Text().empty());
    return 0;
  }
  Config cfg = decoded.value();
  // Invalid bytes and lone surrogates become U+FFFD, so decoded texts are
  // always valid UTF-8.
  FUZZ_CHECK(fuzz::IsValidUTF8(cfg.WatchDir));
  FUZZ_CHECK(fuzz::IsValidUTF8(cfg.OutputDir));
  ApplyDefaults(cfg);
  FUZZ_CHECK(!cfg.WatchDir.empty());
  FUZZ_CHECK(!cfg.OutputDir.empty());
  FUZZ_CHECK(cfg.Interval >= 1);
  // Decoding is deterministic.
  Result<Config> again = DecodeConfig(text);
  FUZZ_CHECK(again.ok() && again->WatchDir == decoded->WatchDir &&
             again->Interval == decoded->Interval);
  return 0;
}
