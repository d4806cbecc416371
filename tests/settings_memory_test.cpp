#include "settings_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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
  // Two services that share an output directory, each with a
  // configuration of its own (another working directory), keep apart.
  test::ScopedTempDir work;
  Result<std::string> saved = AbsolutePath(".");
  ASSERT_TRUE(saved.ok());
  Config shared = a;
  shared.OutputDir = work.Path("out");
  std::vector<std::string> paths;
  for (const char* service : {"one", "two", "one"}) {
    test::MakeDirs(work.Path(service));
    ASSERT_FALSE(ChangeDirectory(work.Path(service)));
    paths.push_back(*SettingsMemoryPath(shared));
  }
  ASSERT_FALSE(ChangeDirectory(*saved));
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(paths[0], paths[2]);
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

TEST_F(SettingsRuns, AMissingMemoryConvertsNothingAndIsWritten) {
  EXPECT_EQ((std::vector<int>{2}), Run(1));
  cfg.Delimiter = ';';
  disk.RemoveAll(At("state"));
  EXPECT_EQ((std::vector<int>{0}), Run(1));
  EXPECT_TRUE(errors.empty());
  // It was written: a change now converts.
  cfg.Delimiter = '|';
  EXPECT_EQ((std::vector<int>{2}), Run(1));
  cfg.Delimiter = ';';
  EXPECT_EQ((std::vector<int>{2}), Run(1));
}

// A memory that cannot be found, read, parsed or written must not pass
// for one that says nothing changed: every existing CSV is converted once
// at each start, and that is said once.
TEST_F(SettingsRuns, AMemoryThatCannotBeUsedConvertsEveryCSVOnceAtEachStart) {
  const std::string path = *SettingsMemoryPath(cfg);
  const std::string whole = FormatSettingsMemory({CSVShapingSettings(cfg), {}});
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<std::string()> error;  // after "ERROR: settings memory: "
    bool mendedBySave;  // the first run's memory is whole again
  };
  const Case cases[] = {
      {"a folder in its place", [&] { disk.MakeDirs(path); },
       [&] { return disk.ReadWholeFile(path).error().Text(); }, false},
      {"its folder below a plain file",
       [&] { disk.WriteFile(At("state"), "a file"); },
       [&] { return PathNotFoundError("mkdir", At("state")).Text(); }, false},
      {"damaged", [&] { disk.WriteFile(path, "delimiter=;\n"); },
       [&] { return path + ": not a settings memory"; }, true},
      {"cut short",
       [&] { disk.WriteFile(path, whole.substr(0, whole.size() - 1)); },
       [&] { return path + ": not a settings memory"; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk.RemoveAll(At("state"));
    disk.RemoveAll(At("out"));
    EXPECT_EQ((std::vector<int>{2}), Run(1));
    disk.RemoveAll(At("state"));
    c.spoil();
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      const bool mended = start > 0 && c.mendedBySave;
      EXPECT_EQ((std::vector<int>{mended ? 0 : 2, 0}), Run(2));
      if (mended) {
        EXPECT_TRUE(errors.empty());
        continue;
      }
      EXPECT_EQ(
          std::vector<std::string>{"ERROR: settings memory: " + c.error() +
                                   "; every existing CSV is converted "
                                   "once at each start until it can be "
                                   "written"},
          errors);
    }
  }
}

TEST(SettingsMemoryText, ReadsBackWhatItWroteAndNothingCutShort) {
  Config cfg;
  ApplyDefaults(cfg);
  // Field patterns may hold line breaks and the words of the file.
  cfg.OmitFields = {"A\nend\n", "due 3\n"};
  const RememberedSettings remembered{CSVShapingSettings(cfg),
                                      {"/out/a.csv", "/out/x\ny.csv", ""}};
  const std::string text = FormatSettingsMemory(remembered);
  std::optional<RememberedSettings> back = ParseSettingsMemory(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(remembered.settings, back->settings);
  EXPECT_EQ(remembered.due, back->due);
  for (size_t size = 0; size < text.size(); ++size) {
    EXPECT_FALSE(ParseSettingsMemory(text.substr(0, size)).has_value()) << size;
  }
  EXPECT_FALSE(ParseSettingsMemory(text + "x").has_value());
  // A memory of the format before the CSVs still due counts as damaged.
  EXPECT_FALSE(
      ParseSettingsMemory("# quessel: the settings that shaped the CSVs of one "
                          "output directory\n" +
                          remembered.settings)
          .has_value());
}

// What a killed run left in the memory's folder goes at the next start;
// other files there stay.
TEST_F(SettingsRuns, TheMemorysFolderIsSweptAtTheStart) {
  disk.WriteFile(At("state/.quessel-0123456789abcdef.tmp"), "left");
  disk.WriteFile(At("state/damaged.txt"), "another unit's");
  EXPECT_EQ((std::vector<int>{2}), Run(1));
  const std::vector<std::string> names = disk.Names(At("state"));
  EXPECT_EQ(2u, names.size());
  EXPECT_EQ(names.end(), std::find(names.begin(), names.end(),
                                   ".quessel-0123456789abcdef.tmp"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "damaged.txt"));
}

// The CSVs that a change did not reach in its first cycle stay due, in the
// memory too, until each is converted or its table is gone: those of a
// folder that could not be listed, and those whose table failed.
TEST_F(SettingsRuns, CSVsTheChangeDidNotReachStayDueUntilConverted) {
  cfg.Layout = OutputLayout::tree;
  for (UpdateMode mode : {UpdateMode::missing, UpdateMode::changed}) {
    SCOPED_TRACE(mode == UpdateMode::missing ? "missing" : "changed");
    cfg.Update = mode;
    cfg.Decimal = '.';
    disk.RemoveAll(At("out"));
    disk.RemoveAll(At("state"));
    EXPECT_EQ((std::vector<int>{3}), Run(1));
    cfg.Decimal = ',';
    // The folder cannot be listed, and a's conversion fails.
    bool locked = true;
    bool failing = true;
    fs.fail = [&](std::string_view op, const std::string& path) {
      if (locked && op == "list" && path == At("in/sub")) {
        return Error("open " + path + ": Permission denied");
      }
      if (failing && op == "open" && path == At("in/a.dbf")) {
        return Error("open " + path + ": Permission denied");
      }
      return Error();
    };
    EXPECT_EQ((std::vector<int>{1, 0, 0}), Run(3));
    // The folder's error once, a's in every cycle.
    EXPECT_EQ(4u, errors.size());
    // A restart meanwhile keeps them due.
    EXPECT_EQ((std::vector<int>{0, 0}), Run(2));
    locked = false;
    EXPECT_EQ((std::vector<int>{1, 0}), Run(2));
    EXPECT_EQ("A\n\"1,50\"\n", disk.Read(At("out/sub/a.csv")));
    failing = false;
    EXPECT_EQ((std::vector<int>{1, 0}), Run(2));
    EXPECT_EQ("A\n\"1,50\"\n", disk.Read(At("out/a.csv")));
    EXPECT_EQ((std::vector<int>{0}), Run(1));
    EXPECT_TRUE(errors.empty());
    // A table gone while its CSV is due leaves nothing due behind.
    cfg.Delimiter = '|';
    failing = true;
    EXPECT_EQ((std::vector<int>{2}), Run(1));
    disk.RemoveAll(At("in/a.dbf"));
    failing = false;
    EXPECT_EQ((std::vector<int>{0}), Run(1));
    // Back, it is a new table: only its own change makes it due.
    disk.WriteFile(At("in/a.dbf"), disk.Read(At("in/b.dbf")));
    EXPECT_EQ((std::vector<int>{mode == UpdateMode::missing ? 0 : 1}), Run(1));
    fs.fail = nullptr;
    cfg.Delimiter = ',';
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
