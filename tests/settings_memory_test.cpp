#include "settings_memory.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/dbf_builder.h"
#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"
#include "utils.h"
#include "watch_loop.h"

namespace quessel {
namespace {

using test::CapturingConsole;
using test::MemoryFileSystem;
using test::NativePath;

TEST(CSVShapingSettings, EveryKeyThatShapesTheBytesChangesTheText) {
  Config base;
  ApplyDefaults(base);
  const std::string text = CSVShapingSettings(base);
  struct Case {
    const char* key;
    std::function<void(Config&)> change;
  };
  const Case shaping[] = {
      {"memo", [](Config& c) { c.Memo = true; }},
      {"encoding", [](Config& c) { c.Encoding = TextEncoding::utf8; }},
      {"code_page", [](Config& c) { c.CodePage = 1251; }},
      {"bom", [](Config& c) { c.BOM = true; }},
      {"delimiter", [](Config& c) { c.Delimiter = ';'; }},
      {"delimiter tab", [](Config& c) { c.Delimiter = '\t'; }},
      {"decimal", [](Config& c) { c.Decimal = ','; }},
      {"line_ending", [](Config& c) { c.CRLF = true; }},
      {"deleted include",
       [](Config& c) { c.Deleted = DeletedRecords::include; }},
      {"deleted flag", [](Config& c) { c.Deleted = DeletedRecords::flag; }},
      {"trim right", [](Config& c) { c.Trim = TextTrim::right; }},
      {"trim none", [](Config& c) { c.Trim = TextTrim::none; }},
      {"omit_fields", [](Config& c) { c.OmitFields = {"NAME"}; }},
  };
  for (const Case& c : shaping) {
    SCOPED_TRACE(c.key);
    Config changed = base;
    c.change(changed);
    EXPECT_NE(text, CSVShapingSettings(changed));
  }
  // Patterns are told apart however their texts split: one pattern holding
  // what would join two others is not those two.
  Config one = base;
  one.OmitFields = {"1:A"};
  Config two = base;
  two.OmitFields = {"", "A"};
  Config joined = base;
  joined.OmitFields = {"A", "B"};
  Config split = base;
  split.OmitFields = {"A1:B"};
  EXPECT_NE(CSVShapingSettings(one), CSVShapingSettings(two));
  EXPECT_NE(CSVShapingSettings(joined), CSVShapingSettings(split));
  const Case other[] = {
      {"interval", [](Config& c) { c.Interval = 99; }},
      {"workers", [](Config& c) { c.Workers = 4; }},
      {"log_file", [](Config& c) { c.LogFile = "q.log"; }},
      {"log_max_mb", [](Config& c) { c.LogMaxMB = 3; }},
      {"exclude", [](Config& c) { c.Exclude = {"old/"}; }},
      {"update", [](Config& c) { c.Update = UpdateMode::changed; }},
      {"output_layout", [](Config& c) { c.Layout = OutputLayout::tree; }},
      {"status_file", [](Config& c) { c.StatusFile = "s.json"; }},
      {"overwrite", [](Config& c) { c.Overwrite = true; }},
  };
  for (const Case& c : other) {
    SCOPED_TRACE(c.key);
    Config changed = base;
    c.change(changed);
    EXPECT_EQ(text, CSVShapingSettings(changed));
  }
}

TEST(SettingsMemoryPath, OneFileForEachOutputDirectoryInTheStateFolder) {
  Config a;
  a.OutputDir = "out";
  a.StateDir = NativePath("/state");
  Config b = a;
  b.OutputDir = "other";
  Result<std::string> pathA = SettingsMemoryPath(a);
  Result<std::string> pathB = SettingsMemoryPath(b);
  ASSERT_TRUE(pathA.ok());
  ASSERT_TRUE(pathB.ok());
  EXPECT_NE(*pathA, *pathB);
  EXPECT_EQ(NativePath("/state"), dirName(*pathA));
  // The same directory written another way is the same memory.
  Config same = a;
  same.OutputDir = "./out/";
  EXPECT_EQ(*pathA, *SettingsMemoryPath(same));
  // Without a folder of its own, the account's.
  Config own = a;
  own.StateDir.clear();
  Result<std::string> state = StateDirectory();
  if (state.ok()) {
    EXPECT_EQ(*state, dirName(*SettingsMemoryPath(own)));
  }
}

// Runs of the service over one tree in memory, each of `cycles` cycles,
// counting the conversions of each cycle.
class SettingsRuns : public ::testing::Test {
 protected:
  static std::string At(std::string_view relative) {
    return NativePath("/t/" + std::string(relative));
  }
  std::vector<int> Run(int cycles) {
    std::vector<int> converted;
    StopToken stop;
    CapturingConsole console;
    size_t counted = 0;
    auto count = [&] {
      converted.push_back(static_cast<int>(std::count_if(
          console.lines.begin() + static_cast<std::ptrdiff_t>(counted),
          console.lines.end(),
          [](const std::string& l) { return l.rfind("OK: ", 0) == 0; })));
      counted = console.lines.size();
    };
    RunService(fs, console, cfg, stop, [&](int64_t) {
      count();
      if (static_cast<int>(converted.size()) == cycles) stop.Request();
    });
    errors.clear();
    for (const std::string& line : console.lines) {
      if (line.rfind("ERROR: ", 0) == 0) errors.push_back(line);
    }
    return converted;
  }

  MemoryFileSystem disk;
  test::FaultFileSystem fs{disk};
  Config cfg{At("in"), At("out"), 1, false};
  std::vector<std::string> errors;

  void SetUp() override {
    cfg.StateDir = At("state");
    const std::string table =
        test::DBFBuilder().Field("A", 'N', 6, 2).Record({"1.50"}).Bytes();
    disk.WriteFile(At("in/a.dbf"), table);
    disk.WriteFile(At("in/b.dbf"), table);
    // Two tables of one CSV name: converted once more as one CSV.
    disk.WriteFile(At("in/sub/a.dbf"), table);
  }
};

TEST_F(SettingsRuns, AChangeConvertsEveryCSVOnceInBothModes) {
  for (UpdateMode mode : {UpdateMode::missing, UpdateMode::changed}) {
    SCOPED_TRACE(mode == UpdateMode::missing ? "missing" : "changed");
    disk.RemoveAll(At("out"));
    disk.RemoveAll(At("state"));
    cfg = Config{At("in"), At("out"), 1, false};
    cfg.StateDir = At("state");
    cfg.Update = mode;
    EXPECT_EQ((std::vector<int>{2, 0}), Run(2));
    EXPECT_EQ("A\n1.50\n", disk.Read(At("out/a.csv")));
    // A key that shapes the bytes: every CSV once, in the first cycle.
    cfg.Delimiter = ';';
    cfg.Decimal = ',';
    EXPECT_EQ((std::vector<int>{2, 0}), Run(2));
    EXPECT_EQ("A\n1,50\n", disk.Read(At("out/a.csv")));
    EXPECT_EQ("A\n1,50\n", disk.Read(At("out/b.csv")));
    // The same settings again: nothing.
    EXPECT_EQ((std::vector<int>{0}), Run(1));
    // Keys that only say when, how fast or what is logged: nothing.
    cfg.Interval = 7;
    cfg.Workers = 3;
    cfg.LogFile = At("q.log");
    cfg.Exclude = {"nothing"};
    EXPECT_EQ((std::vector<int>{0}), Run(1));
    EXPECT_TRUE(errors.empty()) << errors.front();
  }
}

TEST_F(SettingsRuns, AMissingOrUnreadableMemoryConvertsNothingAndIsWritten) {
  EXPECT_EQ((std::vector<int>{2}), Run(1));
  cfg.Delimiter = ';';
  for (const char* how : {"missing", "unreadable"}) {
    SCOPED_TRACE(how);
    disk.RemoveAll(At("state"));
    if (std::string(how) == "unreadable") {
      Result<std::string> path = SettingsMemoryPath(cfg);
      ASSERT_TRUE(path.ok());
      disk.MakeDirs(*path);  // a directory cannot be read as a file
      EXPECT_EQ((std::vector<int>{0}), Run(1));
      EXPECT_EQ(1u, errors.size());
      disk.RemoveAll(*path);
      continue;
    }
    EXPECT_EQ((std::vector<int>{0}), Run(1));
    EXPECT_TRUE(errors.empty());
    // It was written: a change now converts.
    cfg.Delimiter = '|';
    EXPECT_EQ((std::vector<int>{2}), Run(1));
    cfg.Delimiter = ';';
    EXPECT_EQ((std::vector<int>{2}), Run(1));
  }
}

TEST_F(SettingsRuns, AMemoryThatCannotBeWrittenIsOneErrorLineNeverAStop) {
  disk.WriteFile(At("state"), "a file where the folder must be");
  EXPECT_EQ((std::vector<int>{2, 0, 0}), Run(3));
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u, errors[0].rfind("ERROR: settings memory: mkdir ", 0))
      << errors[0];
  // Nothing was written beside the CSVs or into the watch tree.
  EXPECT_EQ((std::vector<std::string>{"a.csv", "b.csv"}),
            disk.Names(At("out")));
  EXPECT_EQ((std::vector<std::string>{"a.dbf", "b.dbf", "sub"}),
            disk.Names(At("in")));
}

TEST_F(SettingsRuns, AStopBeforeTheCycleEndsKeepsTheChangeForTheNextRun) {
  EXPECT_EQ((std::vector<int>{2}), Run(1));
  cfg.Delimiter = ';';
  // The stop comes as the first CSV is put in place.
  StopToken stop;
  CapturingConsole console;
  fs.fail = [&](std::string_view op, const std::string&) {
    if (op == "rename") stop.Request();
    return Error();
  };
  RunService(fs, console, cfg, stop, [](int64_t) {});
  fs.fail = nullptr;
  EXPECT_EQ((std::vector<int>{2}), Run(1));
}

}  // namespace
}  // namespace quessel
