#include "exclude.h"

#include <gtest/gtest.h>

#include <chrono>

#include "scanner.h"
#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace quessel {
namespace {

TEST(ExcludePatterns, MatchesPathsBelowTheWatchDirectory) {
  struct Case {
    const char* pattern;
    const char* path;
    bool isDirectory;
    bool excluded;
  };
  const Case cases[] = {
      // A bare name matches at any depth, files and folders alike.
      {"BACKUP", "BACKUP", true, true},
      {"BACKUP", "comp1/backup", true, true},
      {"backup", "comp1/Backup/x.dbf", false, false},
      {"*.bak.dbf", "a/b/t.bak.dbf", false, true},
      {"*.bak.dbf", "a/b/t.dbf", false, false},
      {"old*", "2019/OLDER", true, true},
      {"old*", "2019/xold", true, false},
      // '*' and '?' stay within one name.
      {"a*b", "a/b", false, false},
      {"t?.dbf", "T1.DBF", false, true},
      {"t?.dbf", "T12.DBF", false, false},
      {"t?.dbf", "t.dbf", false, false},
      // '?' takes one character, not one byte.
      {"t?.dbf", "t\xC3\xA4.dbf", false, true},
      {"*x*y", "axxbxy", false, true},
      {"*x*y", "axxbx", false, false},
      // A trailing separator matches folders only.
      {"archiv/", "ARCHIV", true, true},
      {"archiv/", "archiv", false, false},
      {"archiv/", "data/archiv", true, true},
      // Anchored at the watch directory by a separator elsewhere.
      {"archive/2019", "archive/2019", true, true},
      {"archive/2019", "x/archive/2019", true, false},
      {"archive/2019", "archive/2019/t.dbf", false, false},
      {"/stock.dbf", "stock.dbf", false, true},
      {"/stock.dbf", "sub/stock.dbf", false, false},
      {"comp*/tmp/", "comp1/tmp", true, true},
      {"comp*/tmp/", "comp1/tmp", false, false},
      // "**" as a whole element: any number of folders, none included.
      {"**/tmp.dbf", "tmp.dbf", false, true},
      {"**/tmp.dbf", "a/b/c/tmp.dbf", false, true},
      {"data/**/old", "data/old", true, true},
      {"data/**/old", "data/x/y/old", true, true},
      {"data/**/old", "other/x/old", true, false},
      {"data/**", "data/a/b.dbf", false, true},
      {"a/**/**/b", "a/b", true, true},
      {"a/**/**/b", "a/x/b/y/b", true, true},
      {"a/**/b/**", "a/x/c", false, false},
      // Repeated separators and "." elements name nothing.
      {"a//./b", "a/b", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " against " + c.path);
    const ExcludePatterns patterns({c.pattern}, PathStyle::posix);
    EXPECT_EQ(c.excluded, patterns.Excludes(c.path, c.isDirectory));
  }
}

// Matching stays linear in the path and the pattern: with a try of every
// way to spread 60 folders over eight "**", the path that does not match
// would take years.
TEST(ExcludePatterns, ManyDoubleStarsCostLinearTime) {
  const ExcludePatterns patterns({"**/**/**/**/**/**/**/**/x"},
                                 PathStyle::posix);
  std::string folders;
  for (int i = 0; i < 60; ++i) folders += "f" + std::to_string(i) + "/";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(patterns.Excludes(folders + "x", false));
  EXPECT_FALSE(patterns.Excludes(folders + "y", false));
  EXPECT_FALSE(patterns.Excludes(folders + "x/y", false));
  const auto spent = std::chrono::steady_clock::now() - start;
  // Well under a millisecond when built for speed; the bound leaves room
  // for the sanitizers and the emulator, far below the exponential cost.
  EXPECT_LT(spent, std::chrono::milliseconds(250));
}

TEST(ExcludePatterns, BackslashSeparatesInTheWindowsStyleOnly) {
  const ExcludePatterns windows({"archive\\2019\\"}, PathStyle::windows);
  EXPECT_TRUE(windows.Excludes("archive/2019", true));
  EXPECT_FALSE(windows.Excludes("x/archive/2019", true));
  // On POSIX a backslash is a byte of a name like any other.
  const ExcludePatterns posix({"a\\b"}, PathStyle::posix);
  EXPECT_TRUE(posix.Excludes("x/a\\b", false));
  EXPECT_FALSE(posix.Excludes("a/b", false));
}

TEST(ExcludePatterns, AnyOfSeveral) {
  const ExcludePatterns patterns({"old/", "*.tmp.dbf"}, PathStyle::posix);
  EXPECT_TRUE(patterns.Excludes("a/old", true));
  EXPECT_TRUE(patterns.Excludes("a/x.tmp.dbf", false));
  EXPECT_FALSE(patterns.Excludes("a/x.dbf", false));
  EXPECT_TRUE(ExcludePatterns().empty());
}

TEST(ExcludePatterns, CheckRefusesPatternsThatNameNoPlaceBelow) {
  for (PathStyle style : {PathStyle::posix, PathStyle::windows}) {
    for (const char* bad : {"", "/", "//", "./", "..", "a/../b", "../x",
                            "C:", "c:/data", "\\\\server\\share", "//srv/s"}) {
      SCOPED_TRACE(bad);
      Error e = ExcludePatterns::Check(bad, style);
      ASSERT_TRUE(e);
      EXPECT_EQ("invalid exclude pattern \"" + std::string(bad) + "\"",
                e.Text());
    }
    for (const char* good : {"x", "/x.dbf", "a/b/", "**/old", "a..b", ".x"}) {
      SCOPED_TRACE(good);
      EXPECT_FALSE(ExcludePatterns::Check(good, style));
    }
  }
  // Only in the Windows style does a backslash make a ".." element.
  EXPECT_TRUE(ExcludePatterns::Check("a\\..", PathStyle::windows));
  EXPECT_FALSE(ExcludePatterns::Check("a\\..", PathStyle::posix));
}

// The walk leaves excluded entries out, and never lists an excluded folder,
// so an unreadable one costs nothing and says nothing.
TEST(ExcludePatterns, TheWalkNeverListsAnExcludedFolder) {
  test::MemoryFileSystem disk;
  test::FaultFileSystem fs(disk);
  auto at = [](const std::string& relative) {
    return test::NativePath("/w/" + relative);
  };
  disk.WriteFile(at("a.dbf"), "");
  disk.WriteFile(at("Backup/a.dbf"), "");
  disk.WriteFile(at("comp1/OLD/b.dbf"), "");
  disk.WriteFile(at("comp1/sales.dbf"), "");
  disk.WriteFile(at("comp1/sales.tmp.dbf"), "");
  disk.WriteFile(at("comp2/old.dbf"), "");
  fs.fail = [&](std::string_view op, const std::string& path) {
    return op == "list" && path == at("Backup")
               ? Error("open " + path + ": access denied")
               : Error();
  };
  const ExcludePatterns patterns({"backup/", "old/", "*.tmp.dbf"},
                                 NativePathStyle());
  WalkLimits limits;
  limits.exclude = &patterns;
  ScanResult scan =
      ScanDBF(fs, test::NativePath("/w"), NativePathStyle(), &limits);
  EXPECT_FALSE(scan.rootError);
  const std::vector<std::string> expected = {at("a.dbf"), at("comp1/sales.dbf"),
                                             at("comp2/old.dbf")};
  EXPECT_EQ(expected, scan.files);
  for (const std::string& entry : fs.log) {
    EXPECT_EQ(std::string::npos, entry.find("ackup")) << entry;
    EXPECT_EQ(std::string::npos, entry.find("OLD")) << entry;
  }
}

}  // namespace
}  // namespace quessel
