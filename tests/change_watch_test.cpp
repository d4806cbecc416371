#include "platform/change_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/test_util.h"

namespace quessel {
namespace {

using test::ScopedTempDir;
using test::WriteFileBytes;

const bool kWindows = NativePathStyle() == PathStyle::windows;

// These sources do not end their waits at the process's stop, which
// another test of this binary requests for good; the stop's own test
// (WaitForStop) shows a source that does.

// The relative paths `source` reports until every one of `expected` has
// come or a few seconds passed.
std::set<std::string> Collect(ChangeSource& source,
                              const std::set<std::string>& expected) {
  std::set<std::string> seen;
  const int64_t end = MonotonicMilliseconds() + 5000;
  while (MonotonicMilliseconds() < end &&
         !std::includes(seen.begin(), seen.end(), expected.begin(),
                        expected.end())) {
    std::vector<ChangeNotice> notices;
    Error e = source.Wait(200, notices);
    EXPECT_FALSE(e) << e.Text();
    if (e) break;
    for (const ChangeNotice& notice : notices) {
      EXPECT_FALSE(notice.overflow);
      seen.insert(notice.relative);
    }
  }
  return seen;
}

TEST(ChangeWatch, ReportsFilesBelowTheRootAndInFoldersThatArrive) {
  ScopedTempDir dir;
  test::MakeDirs(dir.Path("tree/old"));
  test::MakeDirs(dir.Path("tree/skipped"));
  test::MakeDirs(dir.Path("elsewhere/moved/deep"));
  WriteFileBytes(dir.Path("elsewhere/moved/deep/m.dbf"), "m");
  std::vector<std::string> asked;
  Result<std::unique_ptr<ChangeSource>> source = WatchTree(
      dir.Path("tree"),
      [&](const std::string& relative) {
        asked.push_back(relative);
        return relative != "skipped";
      },
      /*endAtStop=*/false);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  if (!kWindows) {
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ((std::vector<std::string>{"old", "skipped"}), asked);
  }

  // Wine watches the folders below the root only once something has
  // opened them, as the service's walk does in every cycle.
  if (test::RunningUnderWine()) {
    (void)RealFileSystem().ListDir(dir.Path("tree/old"));
  }
  WriteFileBytes(dir.Path("tree/a.dbf"), "a");
  WriteFileBytes(dir.Path("tree/old/b.fpt"), "b");
  // A new folder and a file in it at once: the file may come before the
  // folder is watched, and is reported all the same.
  WriteFileBytes(dir.Path("tree/new/deeper/c.dbf"), "c");
  std::filesystem::rename(dir.Path("elsewhere/moved"), dir.Path("tree/moved"));
  std::set<std::string> expected = {"a.dbf", "old/b.fpt", "new/deeper/c.dbf"};
  // A folder moved in is watched from then on, and what it holds is
  // reported.
  if (!kWindows) expected.insert("moved/deep/m.dbf");
  std::set<std::string> seen = Collect(**source, expected);
  for (const std::string& relative : expected) {
    EXPECT_EQ(1u, seen.count(relative))
        << relative << " of " << ::testing::PrintToString(seen);
  }
  if (!kWindows) {
    // A folder the filter refuses is not watched.
    WriteFileBytes(dir.Path("tree/skipped/s.dbf"), "s");
    WriteFileBytes(dir.Path("tree/moved/deep/n.dbf"), "n");
    seen = Collect(**source, {"moved/deep/n.dbf"});
    EXPECT_EQ(1u, seen.count("moved/deep/n.dbf"));
    EXPECT_EQ(0u, seen.count("skipped/s.dbf"));
  }
}

TEST(ChangeWatch, AQuietTreeWaitsTheTimeAndAMissingRootFails) {
  ScopedTempDir dir;
  Result<std::unique_ptr<ChangeSource>> source = WatchTree(
      dir.path(), [](const std::string&) { return true; }, false);
  ASSERT_TRUE(source.ok()) << source.error().Text();
  std::vector<ChangeNotice> notices;
  const int64_t start = MonotonicMilliseconds();
  EXPECT_FALSE((*source)->Wait(300, notices));
  EXPECT_GE(MonotonicMilliseconds() - start, 250);
  EXPECT_TRUE(notices.empty());

  const std::string missing = dir.Path("missing");
  Result<std::unique_ptr<ChangeSource>> none = WatchTree(
      missing, [](const std::string&) { return true; }, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ("watch " + missing + ": " + SystemMessage(2), none.error().Text());
}

}  // namespace
}  // namespace quessel
