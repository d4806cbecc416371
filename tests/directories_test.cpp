#include "directories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fault_file_system.h"
#include "support/memory_file_system.h"

namespace quessel {
namespace {

using test::FaultFileSystem;
using test::MemoryFileSystem;
using Names = std::vector<std::string>;

class MakeDirectoriesTest : public ::testing::Test {
 protected:
  bool IsDirectory(const std::string& path) {
    Result<FileStatus> status = disk.Stat(path);
    return status.ok() && status->isDirectory;
  }
  void SetUp() override { disk.MakeDirs(root); }

  MemoryFileSystem disk;
  // Written with '/' on both targets: parts of the path in errors must keep
  // the text as given.
  const std::string root = "/tmp/t";
  FaultFileSystem fs{disk};
};

TEST_F(MakeDirectoriesTest, CreatesMissingLevelsOutermostFirst) {
  const std::string path = root + "/a/b";
  EXPECT_FALSE(MakeDirectories(fs, path));
  EXPECT_TRUE(IsDirectory(path));
  EXPECT_EQ((Names{"stat " + path, "stat " + root + "/a", "stat " + root,
                   "mkdir " + root + "/a", "mkdir " + path}),
            fs.log);
}

TEST_F(MakeDirectoriesTest, ExistingDirectoryIsSuccess) {
  for (const std::string& path : {root, root + "/", root + "/."}) {
    SCOPED_TRACE(path);
    fs.log.clear();
    EXPECT_FALSE(MakeDirectories(fs, path));
    EXPECT_EQ(Names{"stat " + path}, fs.log);
  }
}

TEST_F(MakeDirectoriesTest, FileInTheWayIsPathNotFound) {
  disk.WriteFile(root + "/file", "x");
  struct Case {
    std::string path;
    std::string part;  // the leading part named in the error
  };
  const std::vector<Case> cases = {
      {root + "/file", root + "/file"},
      {root + "/file/sub", root + "/file"},
      {root + "/file/sub//deeper/", root + "/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs.log.clear();
    Error err = MakeDirectories(fs, c.path);
    EXPECT_EQ(PathNotFoundError("mkdir", c.part).Text(), err.Text());
    EXPECT_EQ(0u, fs.Count("mkdir"));
  }
}

TEST_F(MakeDirectoriesTest, FailedCreationIsReportedForItsPart) {
  const std::string path = root + "/a/b";
  const Error denied("mkdir " + root + "/a: Access denied");
  fs.fail = [&](std::string_view op, const std::string&) {
    return op == "mkdir" ? denied : Error();
  };
  Error err = MakeDirectories(fs, path);
  EXPECT_TRUE(err.Is(denied));
  EXPECT_EQ(denied.Text(), err.Text());
  // Nothing stood there afterwards, and the inner level was not tried.
  EXPECT_EQ((Names{"stat " + path, "stat " + root + "/a", "stat " + root,
                   "mkdir " + root + "/a", "stat " + root + "/a"}),
            fs.log);
}

TEST_F(MakeDirectoriesTest, CreationErrorIsTheFileSystems) {
  // With the status of a plain file hidden, the walk takes it for missing
  // and tries to make it: the file system's own error for that part comes
  // back.
  disk.WriteFile(root + "/f", "x");
  fs.fail = [&](std::string_view op, const std::string& p) {
    return op == "stat" && p == root + "/f" ? Error("hidden") : Error();
  };
  Error err = MakeDirectories(fs, root + "/f/sub");
  Error made = disk.MakeDir(root + "/f");
  ASSERT_TRUE(made);
  EXPECT_EQ(made.Text(), err.Text());
}

TEST_F(MakeDirectoriesTest, DirectoryMadeMeanwhileIsSuccess) {
  const std::string path = root + "/a/b";
  // Another process wins the race for each level just before we make it.
  fs.fail = [&](std::string_view op, const std::string& p) {
    if (op != "mkdir") return Error();
    (void)disk.MakeDir(p);
    return Error("mkdir " + p + ": File exists");
  };
  EXPECT_FALSE(MakeDirectories(fs, path));
  EXPECT_TRUE(IsDirectory(path));
}

// Which leading part is made first depends on the style's separators and
// volume names; every call fails here, so nothing is made.
TEST(MakeDirectories, StopsAtVolumeName) {
  struct Case {
    PathStyle style;
    std::string path;
    Names want;  // the log up to the first (failing) creation
  };
  const PathStyle win = PathStyle::windows;
  const PathStyle posix = PathStyle::posix;
  const std::vector<Case> cases = {
      {win, "C:\\a\\b", {"stat C:\\a\\b", "stat C:\\a", "mkdir C:\\a"}},
      {win, "C:a", {"stat C:a", "mkdir C:a"}},
      {win,
       "\\\\srv\\share\\a\\b",
       {"stat \\\\srv\\share\\a\\b", "stat \\\\srv\\share\\a",
        "mkdir \\\\srv\\share\\a"}},
      {win, "a/b\\c", {"stat a/b\\c", "stat a/b", "stat a", "mkdir a"}},
      {win, "out\\\\", {"stat out\\\\", "mkdir out\\\\"}},
      {posix, "/a/b", {"stat /a/b", "stat /a", "mkdir /a"}},
      {posix, "a\\b/c", {"stat a\\b/c", "stat a\\b", "mkdir a\\b"}},
      {posix, "C:/a", {"stat C:/a", "stat C:", "mkdir C:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    MemoryFileSystem disk(c.style);
    FaultFileSystem fs(disk);
    fs.fail = [](std::string_view, const std::string&) {
      return Error("injected");
    };
    Error err = MakeDirectories(fs, c.path, c.style);
    EXPECT_EQ("injected", err.Text());
    ASSERT_FALSE(fs.log.empty());
    fs.log.pop_back();  // the status test after the failed creation
    EXPECT_EQ(c.want, fs.log);
  }
}

}  // namespace
}  // namespace quessel
