#include "watch_loop.h"

#include <string>

#include "converter.h"
#include "decimal.h"
#include "directories.h"
#include "scanner.h"
#include "utils.h"

namespace quessel {

Error StartService(FileSystem& fs, Console& console, const Config& cfg) {
  if (Error e = MakeDirectories(fs, cfg.OutputDir)) {
    console.WriteLine("ERROR: create output directory: " + e.Text());
    return e;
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
  // The optional keys show only when they change what the CSV files hold.
  if (cfg.Memo) console.WriteLine("Memo: on");
  if (cfg.Encoding == TextEncoding::utf8) console.WriteLine("Encoding: utf-8");
  if (cfg.CodePage != 0) {
    std::string codePage = "Code page: ";
    AppendDecimal(codePage, cfg.CodePage);
    console.WriteLine(codePage);
  }
  if (cfg.BOM) console.WriteLine("BOM: on");
  console.WriteLine("");
  return Error();
}

void RunCycle(FileSystem& fs, Console& console, const Config& cfg) {
  ConvertOptions options;
  options.memo = cfg.Memo;
  options.utf8 = cfg.Encoding == TextEncoding::utf8;
  options.codePage = static_cast<uint32_t>(cfg.CodePage);
  options.bom = cfg.BOM;
  const std::vector<std::string> files = ScanDBF(fs, cfg.WatchDir);
  for (const std::string& file : files) {
    const std::string output = OutputName(file, cfg.OutputDir);
    // Checked just before each conversion, so a CSV written earlier in
    // this cycle by a table of the same name counts.
    if (!cfg.Overwrite && fs.Stat(output).ok()) continue;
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
