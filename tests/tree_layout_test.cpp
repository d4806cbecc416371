// The tree layout and the walk's limits, through the watch loop's cycles.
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

std::string Table(const std::string& value) {
  return test::DBFBuilder().Field("A", 'C', 8).Record({value}).Bytes();
}

class TreeLayout : public ::testing::Test {
 protected:
  static std::string At(std::string_view relative) {
    return NativePath("/t/" + std::string(relative));
  }
  // The lines of one cycle.
  std::vector<std::string> Cycle() {
    CapturingConsole console;
    RunCycle(fs, console, cfg, published);
    return console.lines;
  }
  // The "OK:" paths of `lines`, relative to /t.
  static std::vector<std::string> Written(
      const std::vector<std::string>& lines) {
    std::vector<std::string> written;
    for (const std::string& line : lines) {
      if (line.rfind("OK: ", 0) == 0) {
        written.push_back(line.substr(4 + At("").size()));
      }
    }
    return written;
  }

  MemoryFileSystem disk;
  test::FaultFileSystem fs{disk};
  Config cfg{At("data"), At("csv"), 1, false};
  PublishedCSVs published;

  void SetUp() override { cfg.Layout = OutputLayout::tree; }
};

TEST_F(TreeLayout, MirroredFoldersKeepTablesOfOneNameApart) {
  struct Case {
    const char* name;
    std::vector<std::string> tables;  // below /t
    std::string watch;
    std::string output;
    std::vector<std::string> csvs;  // below /t, in walk order
  };
  const std::string s(1, NativePathStyle() == PathStyle::windows ? '\\' : '/');
  const Case cases[] = {
      {"root and nested",
       {"data/SALES.DBF", "data/COMP1/SALES.DBF", "data/COMP2/SALES.DBF",
        "data/COMP2/2019/roads.dbf"},
       "data",
       "csv",
       {"csv" + s + "COMP1" + s + "SALES.csv",
        "csv" + s + "COMP2" + s + "2019" + s + "roads.csv",
        "csv" + s + "COMP2" + s + "SALES.csv", "csv" + s + "SALES.csv"}},
      {"one table as the watch directory",
       {"data/COMP1/SALES.DBF"},
       "data/COMP1/SALES.DBF",
       "csv",
       {"csv" + s + "SALES.csv"}},
      // The output directory inside the watch directory is not walked, so
      // a table kept there by mistake is not mirrored into itself.
      {"output inside the watch directory",
       {"data/a.dbf", "data/csv/b.dbf", "data/x/a.dbf"},
       "data",
       "data/csv",
       {"data" + s + "csv" + s + "a.csv",
        "data" + s + "csv" + s + "x" + s + "a.csv"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk.RemoveAll(At(""));
    for (const std::string& table : c.tables) {
      disk.WriteFile(At(table), Table(table.substr(0, 8)));
    }
    cfg.WatchDir = At(c.watch);
    cfg.OutputDir = At(c.output);
    for (UpdateMode mode : {UpdateMode::missing, UpdateMode::changed}) {
      SCOPED_TRACE(mode == UpdateMode::missing ? "missing" : "changed");
      disk.RemoveAll(At(c.output));
      published.clear();
      cfg.Update = mode;
      std::vector<std::string> csvs = Written(Cycle());
      std::sort(csvs.begin(), csvs.end());
      std::vector<std::string> expected = c.csvs;
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(expected, csvs);
      // Then all are done, in either mode.
      EXPECT_TRUE(Written(Cycle()).empty());
    }
  }
}

TEST_F(TreeLayout, ChangedTablesInMirroredFoldersAreConvertedOnce) {
  cfg.Update = UpdateMode::changed;
  disk.WriteFile(At("data/c1/t.dbf"), Table("one"));
  disk.WriteFile(At("data/c2/t.dbf"), Table("two"));
  EXPECT_EQ(2u, Written(Cycle()).size());
  disk.WriteFile(At("data/c2/t.dbf"), Table("two-b"));
  const std::vector<std::string> again = Written(Cycle());
  ASSERT_EQ(1u, again.size());
  EXPECT_EQ(NativePath("csv/c2/t.csv"), again[0]);
  EXPECT_EQ("A\none\n", disk.Read(At("csv/c1/t.csv")));
  EXPECT_EQ("A\ntwo-b\n", disk.Read(At("csv/c2/t.csv")));
  EXPECT_TRUE(Written(Cycle()).empty());
}

TEST_F(TreeLayout, NamesThatDifferInLetterCaseAlone) {
  // On Linux the folders and tables are apart, and so are their CSVs; on
  // Windows they are one folder and one file.
  if (NativePathStyle() == PathStyle::windows) GTEST_SKIP();
  cfg.Update = UpdateMode::changed;
  disk.WriteFile(At("data/Comp/t.dbf"), Table("upper"));
  disk.WriteFile(At("data/comp/t.dbf"), Table("lower"));
  disk.WriteFile(At("data/comp/T.dbf"), Table("lower-T"));
  EXPECT_EQ(3u, Written(Cycle()).size());
  EXPECT_EQ("A\nupper\n", disk.Read(At("csv/Comp/t.csv")));
  EXPECT_EQ("A\nlower\n", disk.Read(At("csv/comp/t.csv")));
  EXPECT_EQ("A\nlower-T\n", disk.Read(At("csv/comp/T.csv")));
  EXPECT_TRUE(Written(Cycle()).empty());
}

TEST_F(TreeLayout, AFolderThatCannotBeMadeFailsItsTablesAloneEachCycle) {
  const bool windows = NativePathStyle() == PathStyle::windows;
  struct Case {
    const char* name;
    std::string folder;              // of the middle table, below data
    std::function<void()> inTheWay;  // what keeps its CSV folder away
    std::function<void()> clear;     // and how it goes
    std::string error;               // after "create output directory: "
    bool byName = false;             // the folder's own name: it stays
  };
  const Case cases[] = {
      {"a file", "b", [&] { disk.WriteFile(At("csv/b"), "in the way"); },
       [&] { disk.RemoveAll(At("csv/b")); },
       PathNotFoundError("mkdir", At("csv/b")).Text()},
      // Folders are made and entered without following links, so that
      // whoever may write the output tree cannot send the CSVs elsewhere.
      {"a link", "b",
       [&] {
         disk.MakeDirs(At("csv/b"));
         disk.links.insert(disk.Key(At("csv/b")));
       },
       [&] {
         disk.links.clear();
         disk.RemoveAll(At("csv/b"));
       },
       At("csv/b") + ": is a link"},
      {"a link further in", "b/x/y",
       [&] {
         disk.MakeDirs(At("csv/b/x"));
         disk.links.insert(disk.Key(At("csv/b/x")));
       },
       [&] {
         disk.links.clear();
         disk.RemoveAll(At("csv/b"));
       },
       At("csv/b/x") + ": is a link"},
      // Names that Windows programs cannot open fail there alone.
      {"a name ending in a dot", "b/DATA./x", [] {}, [] {},
       windows ? At("csv/b/DATA.") + ": a name Windows programs cannot open"
               : "",
       true},
      {"a name ending in a blank", "b ", [] {}, [] {},
       windows ? At("csv/b ") + ": a name Windows programs cannot open" : "",
       true},
      {"a device name", "b/x/Aux.old", [] {}, [] {},
       windows ? At("csv/b/x/Aux.old") + ": a name Windows programs cannot open"
               : "",
       true},
      {"a device name with a digit", "b/com1", [] {}, [] {},
       windows ? At("csv/b/com1") + ": a name Windows programs cannot open"
               : "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk.RemoveAll(At(""));
    disk.WriteFile(At("data/a/t.dbf"), Table("a"));
    disk.WriteFile(At("data/" + c.folder + "/t.dbf"), Table("b"));
    disk.WriteFile(At("data/c/t.dbf"), Table("c"));
    c.inTheWay();
    const std::string middle = NativePath("csv/" + c.folder + "/t.csv");
    if (c.error.empty()) {
      // Other systems take these names as they are.
      std::vector<std::string> written = Written(Cycle());
      EXPECT_NE(written.end(),
                std::find(written.begin(), written.end(), middle));
      EXPECT_EQ(3u, written.size());
      continue;
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
      SCOPED_TRACE(cycle);
      const std::vector<std::string> lines = Cycle();
      const std::vector<std::string> failed = {
          "Convert: " + At("data/" + c.folder + "/t.dbf"),
          "ERROR: create output directory: " + c.error};
      auto at =
          std::search(lines.begin(), lines.end(), failed.begin(), failed.end());
      EXPECT_NE(lines.end(), at) << ::testing::PrintToString(lines);
      EXPECT_EQ(cycle == 0 ? 2u : 0u, Written(lines).size());
    }
    EXPECT_EQ(0u, disk.files.count(disk.Key(At(middle))));
    // Once the way is clear, the next cycle makes it.
    c.clear();
    if (c.byName) continue;
    EXPECT_EQ(std::vector<std::string>{middle}, Written(Cycle()));
  }
}

// A folder under a CSV's name is no CSV: its table is converted, and fails,
// in every cycle and both update modes, in either layout.
TEST_F(TreeLayout, AFolderUnderTheCSVsNameFailsItsTableInEveryCycle) {
  struct Case {
    const char* name;
    OutputLayout layout;
    std::vector<std::string> tables;  // below data, in walk order
    std::string folder;               // made below csv before the first cycle
    std::string csv;  // below csv: the CSV path that is a folder
    size_t written;   // CSVs in the first cycle
  };
  const Case cases[] = {
      // Converting x.dbf makes the folder csv/A/t.csv before t.dbf's turn.
      {"tree",
       OutputLayout::tree,
       {"A/t.csv/x.dbf", "A/t.dbf"},
       "",
       "A/t.csv",
       1},
      {"flat", OutputLayout::flat, {"t.dbf"}, "t.csv", "t.csv", 0},
  };
  for (const Case& c : cases) {
    for (UpdateMode mode : {UpdateMode::missing, UpdateMode::changed}) {
      SCOPED_TRACE(std::string(c.name) +
                   (mode == UpdateMode::missing ? ", missing" : ", changed"));
      disk.RemoveAll(At(""));
      published.clear();
      cfg.Layout = c.layout;
      cfg.Update = mode;
      for (const std::string& table : c.tables) {
        disk.WriteFile(At("data/" + table), Table("v"));
      }
      if (!c.folder.empty()) disk.MakeDirs(At("csv/" + c.folder));
      const std::string csv = At(NativePath("csv/" + c.csv));
      for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        const std::vector<std::string> lines = Cycle();
        const std::vector<std::string> failed = {
            "Convert: " + At(NativePath("data/" + c.tables.back())),
            "ERROR: " + IsDirectoryError("open", csv).Text()};
        EXPECT_NE(lines.end(), std::search(lines.begin(), lines.end(),
                                           failed.begin(), failed.end()))
            << ::testing::PrintToString(lines);
        EXPECT_EQ(cycle == 0 ? c.written : 0u, Written(lines).size());
      }
    }
  }
  cfg.Layout = OutputLayout::tree;
}

TEST_F(TreeLayout, AbandonedTemporariesOfEachFolderGoWhenItIsFirstMet) {
  disk.WriteFile(At("data/a/t.dbf"), Table("a"));
  disk.WriteFile(At("data/b/t.dbf"), Table("b"));
  disk.WriteFile(At("csv/a/.quessel-0123456789abcdef.tmp"), "left");
  disk.WriteFile(At("csv/b/.quessel-fedcba9876543210.tmp"), "left");
  disk.WriteFile(At("csv/b/t.csv"), "A\nold\n");
  // b is not converted, so its folder is left alone in this cycle.
  EXPECT_EQ(std::vector<std::string>{NativePath("csv/a/t.csv")},
            Written(Cycle()));
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, disk.Names(At("csv/a")));
  EXPECT_EQ(2u, disk.Names(At("csv/b")).size());
  disk.RemoveAll(At("csv/b/t.csv"));
  EXPECT_EQ(std::vector<std::string>{NativePath("csv/b/t.csv")},
            Written(Cycle()));
  EXPECT_EQ(std::vector<std::string>{"t.csv"}, disk.Names(At("csv/b")));
}

// A run killed while converting into a mirrored folder leaves its
// temporary file there, where no later cycle may lead once the table is
// gone: the start sweeps every folder of the tree, never through a link,
// and never a file still being written.
TEST_F(TreeLayout, TheStartSweepsEveryFolderOfTheOutputTree) {
  const std::string left = ".quessel-0123456789abcdef.tmp";
  for (OutputLayout layout : {OutputLayout::tree, OutputLayout::flat}) {
    SCOPED_TRACE(layout == OutputLayout::tree ? "tree" : "flat");
    disk.RemoveAll(At(""));
    cfg.Layout = layout;
    disk.WriteFile(At("csv/" + left), "left");
    disk.WriteFile(At("csv/gone/" + left), "left");
    disk.WriteFile(At("csv/a/b/" + left), "left");
    disk.WriteFile(At("csv/a/b/t.csv"), "A\nkept\n");
    disk.WriteFile(At("csv/elsewhere/" + left), "through a link");
    disk.links.insert(disk.Key(At("csv/elsewhere")));
    Result<TemporaryFile> live = disk.CreateTemporary(At("csv/a"), "t.csv");
    ASSERT_TRUE(live.ok());
    CapturingConsole console;
    ASSERT_FALSE(StartService(fs, console, cfg));
    const bool tree = layout == OutputLayout::tree;
    EXPECT_EQ(0u, disk.files.count(disk.Key(At("csv/" + left))));
    EXPECT_EQ(tree ? 0u : 1u,
              disk.files.count(disk.Key(At("csv/gone/" + left))));
    EXPECT_EQ(tree ? 0u : 1u,
              disk.files.count(disk.Key(At("csv/a/b/" + left))));
    EXPECT_EQ(1u, disk.files.count(disk.Key(At("csv/a/b/t.csv"))));
    EXPECT_EQ(1u, disk.files.count(disk.Key(At("csv/elsewhere/" + left))));
    EXPECT_EQ(1u, disk.files.count(disk.Key(live->path)));
    live->file->Close();
    disk.links.clear();
  }
  cfg.Layout = OutputLayout::tree;
}

// Conversions in flight on threads of their own need a file system that
// threads may share: the real disk.
TEST(TreeLayoutOnDisk, WorkersGiveTheLinesOfOne) {
  test::ScopedTempDir dir;
  for (int i = 0; i < 6; ++i) {
    const std::string folder = "data/c" + std::to_string(i % 3);
    test::WriteFileBytes(dir.Path(folder + "/t" + std::to_string(i) + ".dbf"),
                         Table("v" + std::to_string(i)));
  }
  test::WriteFileBytes(dir.Path("data/c1/broken.dbf"), "broken");
  Config cfg{dir.Path("data"), dir.Path("csv1"), 1, false};
  cfg.Layout = OutputLayout::tree;
  CapturingConsole one;
  RunCycle(RealFileSystem(), one, cfg);
  cfg.OutputDir = dir.Path("csv4");
  cfg.Workers = 4;
  CapturingConsole four;
  RunCycle(RealFileSystem(), four, cfg);
  for (std::string& line : four.lines) {
    const size_t at = line.find(cfg.OutputDir);
    if (at != std::string::npos) {
      line.replace(at, cfg.OutputDir.size(), dir.Path("csv1"));
    }
  }
  EXPECT_EQ(one.lines, four.lines);
  EXPECT_EQ(6, std::count_if(one.lines.begin(), one.lines.end(),
                             [](const std::string& l) {
                               return l.rfind("OK: ", 0) == 0;
                             }));
  EXPECT_EQ("A\nv4\n", test::ReadFileBytes(dir.Path("csv4/c1/t4.csv")));
}

// The output directory inside the watch directory is not walked however
// the two settings are written: one absolute and the other relative, say.
TEST(TreeLayoutOnDisk, OutputInsideTheWatchDirectoryWrittenAnotherWay) {
  test::ScopedTempDir dir;
  test::WriteFileBytes(dir.Path("data/a.dbf"), Table("a"));
  // A table kept in the output directory by mistake.
  test::WriteFileBytes(dir.Path("data/csv/b.dbf"), Table("b"));
  Result<std::string> saved = AbsolutePath(".");
  ASSERT_TRUE(saved.ok());
  ASSERT_FALSE(ChangeDirectory(dir.Path("")));
  const std::string s(1, NativePathStyle() == PathStyle::windows ? '\\' : '/');
  struct Case {
    std::string watch;
    std::string output;
  };
  const Case cases[] = {
      {dir.Path("data"), "data" + s + "csv"},
      {"data", dir.Path("data/csv")},
      {"." + s + "data", "data" + s + "." + s + "csv" + s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watch + " and " + c.output);
    Config cfg{c.watch, c.output, 1, false};
    cfg.Layout = OutputLayout::tree;
    CapturingConsole console;
    RunCycle(RealFileSystem(), console, cfg);
    EXPECT_EQ(std::vector<std::string>({"a.csv", "b.dbf"}),
              test::ListNames(dir.Path("data/csv")));
    ASSERT_FALSE(RealFileSystem().Remove(dir.Path("data/csv/a.csv")));
  }
  ASSERT_FALSE(ChangeDirectory(*saved));
}

TEST_F(TreeLayout, BannerShowsLayoutAndExcludePatterns) {
  cfg.Exclude = {"backup/", "*.tmp.dbf"};
  CapturingConsole console;
  cfg.Update = UpdateMode::changed;
  ASSERT_FALSE(StartService(fs, console, cfg));
  auto at =
      std::find(console.lines.begin(), console.lines.end(), "Update: changed");
  ASSERT_NE(console.lines.end(), at);
  const std::vector<std::string> expected = {"Update: changed", "Layout: tree",
                                             "Exclude: backup/",
                                             "Exclude: *.tmp.dbf"};
  EXPECT_EQ(expected, std::vector<std::string>(at, at + 4));
}

TEST_F(TreeLayout, ExcludedTablesAndFoldersGetNoLine) {
  cfg.Exclude = {"BACKUP/", "/old.dbf"};
  disk.WriteFile(At("data/old.dbf"), Table("x"));
  disk.WriteFile(At("data/sub/old.dbf"), Table("x"));
  disk.WriteFile(At("data/backup/t.dbf"), "broken");
  disk.WriteFile(At("data/c/Backup/t.dbf"), "broken");
  const std::vector<std::string> lines = Cycle();
  EXPECT_EQ(std::vector<std::string>{NativePath("csv/sub/old.csv")},
            Written(lines));
  EXPECT_EQ(4u, lines.size());
}

}  // namespace
}  // namespace quessel
