#include "output_listing.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"
#include "utils.h"

namespace quessel {
namespace {

using test::FaultFileSystem;
using test::MemoryFileSystem;
using test::NativePath;
using test::ScopedTempDir;

size_t StatsOf(const FaultFileSystem& fs, const std::string& path) {
  return static_cast<size_t>(
      std::count(fs.log.begin(), fs.log.end(), "stat " + path));
}

// Every answer of the listing is the status query's own, on the real disk
// of each target; only names the listing shows exactly as a plain file or
// a directory go without a status query.
TEST(OutputListing, AnswersAsTheStatusQueryDoes) {
  namespace stdfs = std::filesystem;
  ScopedTempDir dir;
  const bool links = NativePathStyle() == PathStyle::posix;
  test::WriteFileBytes(dir.Path("out/a.csv"), "a");
  test::WriteFileBytes(dir.Path("out/Mixed.csv"), "m");
  test::MakeDirs(dir.Path("out/d.csv"));
  if (links) {
    stdfs::create_symlink(stdfs::u8path(dir.Path("out/a.csv")),
                          stdfs::u8path(dir.Path("out/link.csv")));
    stdfs::create_symlink(stdfs::u8path(dir.Path("out/gone")),
                          stdfs::u8path(dir.Path("out/dangling.csv")));
  }
  struct Case {
    const char* name;
    bool listed;  // answered from the listing alone
  } cases[] = {{"a.csv", true},      {"Mixed.csv", true},
               {"mixed.csv", false}, {"MIXED.CSV", false},
               {"d.csv", true},      {"missing.csv", false},
               {"link.csv", false},  {"dangling.csv", false}};
  FaultFileSystem fs(RealFileSystem());
  OutputListing listing;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!links && (std::string(c.name) == "link.csv" ||
                   std::string(c.name) == "dangling.csv")) {
      continue;
    }
    const std::string path = dir.Path(std::string("out/") + c.name);
    Result<FileStatus> expected = RealFileSystem().Stat(path);
    Result<FileStatus> got = listing.Status(fs, path, false);
    ASSERT_EQ(expected.ok(), got.ok());
    if (expected.ok()) {
      EXPECT_EQ(expected->isDirectory, got->isDirectory);
    } else {
      EXPECT_EQ(expected.error().Text(), got.error().Text());
    }
    EXPECT_EQ(c.listed ? 0u : 1u, StatsOf(fs, path));
  }
  EXPECT_EQ(1u, fs.Count("list"));

  // The time, where the listing carries one (Windows), is the status
  // query's; elsewhere the status query gives it.
  const std::string a = dir.Path("out/a.csv");
  OutputListing timed;
  Result<FileStatus> withTime = timed.Status(fs, a, true);
  ASSERT_TRUE(withTime.ok());
  EXPECT_EQ(RealFileSystem().Stat(a)->modTime, withTime->modTime);
  EXPECT_EQ(NativePathStyle() == PathStyle::windows ? 0u : 1u, StatsOf(fs, a));
}

// What changes during the cycle: a CSV the cycle writes counts at once; one
// removed after the listing counts until the next cycle's listing, which
// is when the service looks again anyway.
TEST(OutputListing, BelongsToOneCycle) {
  MemoryFileSystem disk;
  FaultFileSystem fs(disk);
  const std::string a = NativePath("/out/a.csv");
  const std::string b = NativePath("/out/b.csv");
  disk.WriteFile(a, "a");
  OutputListing cycle;
  EXPECT_FALSE(cycle.Status(fs, b, false).ok());
  disk.WriteFile(b, "b");
  cycle.Written(b);
  fs.log.clear();
  EXPECT_TRUE(cycle.Status(fs, b, false).ok());
  EXPECT_EQ(std::vector<std::string>{}, fs.log);
  // Its time comes from a status query: the listing's copy is gone.
  EXPECT_TRUE(cycle.Status(fs, b, true).ok());
  EXPECT_EQ(1u, StatsOf(fs, b));

  disk.RemoveAll(a);
  EXPECT_TRUE(cycle.Status(fs, a, false).ok());
  OutputListing next;
  EXPECT_FALSE(next.Status(fs, a, false).ok());
}

// An output directory that cannot be listed (gone, no access) is asked
// about name by name, with the status query's own errors.
TEST(OutputListing, UnlistableDirectoryFallsBackToStatusQueries) {
  MemoryFileSystem disk;
  FaultFileSystem fs(disk);
  const std::string a = NativePath("/out/a.csv");
  disk.WriteFile(a, "a");
  fs.fail = [](std::string_view op, const std::string& path) {
    if (op == "list") return Error("open " + path + ": Permission denied");
    return Error();
  };
  OutputListing listing;
  EXPECT_TRUE(listing.Status(fs, a, false).ok());
  EXPECT_TRUE(listing.Status(fs, a, false).ok());
  Result<FileStatus> missing =
      listing.Status(fs, NativePath("/out/b.csv"), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(disk.Stat(NativePath("/out/b.csv")).error().Text(),
            missing.error().Text());
  EXPECT_EQ(1u, fs.Count("list"));
  EXPECT_EQ(3u, fs.Count("stat"));
}

}  // namespace
}  // namespace quessel
