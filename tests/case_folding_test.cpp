#include "case_folding.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"
#include "utils.h"

namespace quessel {
namespace {

using test::FaultFileSystem;
using test::MemoryFileSystem;
using test::NativePath;

// What a directory tells of letter case, by what it holds: an entry whose
// other spelling it finds (or not), only names without letters or with
// both spellings listed (a probe file decides), nothing at all (a probe),
// or no listing (nothing to tell, so nothing is kept).
TEST(FoldsLetterCase, LearnsItFromTheListingOrAProbe) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    bool listable;
    bool probed;
  } cases[] = {
      {"an entry with letters", {"a.csv"}, true, false},
      {"no letters to swap", {"1.2"}, true, true},
      {"both spellings listed", {"a.csv", "A.CSV"}, true, true},
      {"empty", {}, true, true},
      {"not listable", {}, false, false},
  };
  for (const auto& c : cases) {
    for (bool folds : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (folds ? ", folding" : ""));
      // Both spellings of one name exist only where case counts.
      if (folds && c.files.size() == 2) continue;
      MemoryFileSystem disk;
      disk.foldsCase = folds;
      FaultFileSystem fs(disk);
      const std::string dir = NativePath("/out");
      if (c.listable) disk.MakeDirs(dir);
      for (const std::string& name : c.files) {
        disk.WriteFile(NativePath("/out/" + name), "x");
      }
      std::optional<bool> learned = FoldsLetterCase(fs, dir);
      if (!c.listable) {
        EXPECT_FALSE(learned.has_value());
        continue;
      }
      EXPECT_EQ(std::optional<bool>(folds), learned);
      EXPECT_EQ(c.probed ? 1u : 0u, fs.Count("create"));
      // The probe is gone again.
      std::vector<std::string> names = c.files;
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, disk.Names(dir));
    }
  }
}

// The identity folds the whole path, folders too, in a directory that
// folds, and asks the directory once; a folder not made yet answers as the
// nearest one above it.
TEST(CaseFoldingDirectories, FoldsThePathsOfFoldingDirectoriesOnce) {
  const struct {
    const char* name;
    const char* a;
    const char* b;
  } cases[] = {
      {"the name", "/Out/Comp/T.csv", "/Out/Comp/t.csv"},
      {"the folder", "/Out/Comp/T.csv", "/Out/comp/T.csv"},
      {"a folder not made yet", "/Out/New/x/T.csv", "/Out/new/X/t.csv"},
  };
  for (const auto& c : cases) {
    for (bool folds : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (folds ? ", folding" : ""));
      MemoryFileSystem disk;
      disk.foldsCase = folds;
      FaultFileSystem fs(disk);
      disk.WriteFile(NativePath("/Out/Comp/Data.csv"), "x");
      disk.WriteFile(NativePath("/Out/Data.csv"), "x");
      CaseFoldingDirectories identities;
      const std::string a = NativePath(c.a);
      const std::string b = NativePath(c.b);
      EXPECT_EQ(folds || NativePathStyle() == PathStyle::windows,
                identities.IdentityOf(fs, a) == identities.IdentityOf(fs, b));
      if (folds) {
        EXPECT_EQ(PathIdentity(FoldLetterCase(b)),
                  identities.IdentityOf(fs, b));
      }
      const size_t lists = fs.Count("list");
      (void)identities.IdentityOf(fs, a);
      EXPECT_EQ(lists, fs.Count("list")) << "learned once";
    }
  }
}

// The disks the tests run on tell names apart by letter case on POSIX
// (where a probe is the only way to know), and not on Windows.
TEST(FoldsLetterCase, OnTheRealDisk) {
  test::ScopedTempDir dir;
  std::optional<bool> learned = FoldsLetterCase(RealFileSystem(), dir.path());
  EXPECT_EQ(std::optional<bool>(NativePathStyle() == PathStyle::windows),
            learned);
  EXPECT_TRUE(test::ListNames(dir.path()).empty());
  test::WriteFileBytes(dir.Path("Data.csv"), "x");
  EXPECT_EQ(learned, FoldsLetterCase(RealFileSystem(), dir.path()));
}

}  // namespace
}  // namespace quessel
