// The service's entry point: load the configuration, prepare the output
// directory, then scan, convert and sleep until ended from outside.
#include "config.h"
#include "platform/platform.h"
#include "watch_loop.h"

int main() {
  using namespace quessel;
  PrepareConsole();
  FileSystem& fs = RealFileSystem();
  Console& console = StandardOutput();
  const Config cfg = LoadConfig(fs, "config.json");
  // A start that fails must not look like success to whatever started the
  // service, so this ends with status 1 rather than 0.
  if (StartService(fs, console, cfg)) return 1;
  PublishedCSVs published;
  for (;;) {
    RunCycle(fs, console, cfg, published);
    SleepSeconds(cfg.Interval);
  }
}
