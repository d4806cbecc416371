#include "scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"
#include "utils.h"

namespace quessel {
namespace {

using test::FaultFileSystem;
using test::MemoryFileSystem;
using test::ScopedTempDir;
using Names = std::vector<std::string>;

// The walk over a tree in memory; links, which only a disk has, are tested
// on the disk below.
class ScanDBFTest : public ::testing::Test {
 protected:
  // `relative` below the watch directory, '/' written as the native
  // separator: the form the walk gives for an entry below `root`.
  std::string At(std::string_view relative) const {
    std::string out = root;
    out.push_back(sep);
    for (char c : relative) out.push_back(c == '/' ? sep : c);
    return out;
  }
  void Touch(std::string_view relative) { disk.WriteFile(At(relative), "x"); }
  Names AtAll(const Names& relative) const {
    Names out;
    for (const std::string& r : relative) out.push_back(At(r));
    return out;
  }
  static Error Injected(const std::string& path) {
    return Error("injected " + path);
  }
  // How often the log holds exactly `call`, an operation and its path.
  size_t Calls(const std::string& call) const {
    return static_cast<size_t>(std::count(fs.log.begin(), fs.log.end(), call));
  }

  const char sep = NativePathStyle() == PathStyle::windows ? '\\' : '/';
  const std::string root = CleanPath("/watch", NativePathStyle());
  MemoryFileSystem disk;
  FaultFileSystem fs{disk};
};

TEST_F(ScanDBFTest, WalksDepthFirstInByteOrder) {
  // "." < digits < upper case < "_" < lower case < bytes above 0x7F.
  for (const char* name :
       {"a.dbf", "B.dbf", "L.dbf", "M/x.dbf", "M/m.dbf", "M/Y/z.dbf", "N.dbf",
        "_.dbf", "1.dbf", ".dbf", "\xC3\xA9.dbf"}) {
    Touch(name);
  }
  const Names all =
      AtAll({".dbf", "1.dbf", "B.dbf", "L.dbf", "M/Y/z.dbf", "M/m.dbf",
             "M/x.dbf", "N.dbf", "_.dbf", "a.dbf", "\xC3\xA9.dbf"});
  EXPECT_EQ(all, ScanDBF(fs, root).files);
  // One listing per directory, whose kinds spare a status query per entry:
  // only the watch directory's own is made.
  EXPECT_EQ((Names{"lstat " + root, "list " + root, "list " + At("M"),
                   "list " + At("M/Y")}),
            fs.log);

  // Where the listing does not tell the kinds, one status query per entry
  // tells them, and the walk is the same.
  disk.kindsUnknown = true;
  fs.log.clear();
  EXPECT_EQ(all, ScanDBF(fs, root).files);
  EXPECT_EQ(3u, fs.Count("list"));
  EXPECT_EQ(1u + 9u + 3u + 1u, fs.Count("lstat"));
  EXPECT_EQ(fs.Count("list") + fs.Count("lstat"), fs.log.size());
  EXPECT_EQ(fs.log.size(),
            std::set<std::string>(fs.log.begin(), fs.log.end()).size());
  EXPECT_EQ("lstat " + root, fs.log.front());
}

TEST_F(ScanDBFTest, ListsOnlyTableExtensions) {
  Names listed = {"a.dbf", "b.DBF", "c.dBf", ".dbf", "d..dbf", "x.tar.dbf"};
  Names unlisted = {"e.dbf.bak", "f.dbff", "g.db",  "h.",
                    "dbf",       "i.dbf_", "j.dbf "};
  for (const std::string& name : listed) Touch(name);
  for (const std::string& name : unlisted) Touch(name);
  // A directory named like a table is entered, not listed.
  Touch("dir.dbf/in.dbf");
  disk.MakeDirs(At("empty.dbf"));

  Names want = {".dbf",   "a.dbf",          "b.DBF",    "c.dBf",
                "d..dbf", "dir.dbf/in.dbf", "x.tar.dbf"};
  EXPECT_EQ(AtAll(want), ScanDBF(fs, root).files);
}

TEST_F(ScanDBFTest, WatchDirNamingTableFileIsListedAsConfigured) {
  Touch("T.DBF");
  Touch("T.txt");
  // The configured text is neither cleaned nor rewritten.
  const std::string table = root + "/./T.DBF";
  EXPECT_EQ(Names{table}, ScanDBF(fs, table).files);
  EXPECT_EQ(Names{}, ScanDBF(fs, root + "/T.txt").files);
  EXPECT_EQ(Names{}, ScanDBF(fs, root + "/T.DBF/").files);
}

TEST_F(ScanDBFTest, WatchDirTextIsUsedUnchanged) {
  Touch("in/x.dbf");
  const std::string dir = root + "/./in/";
  EXPECT_EQ(AtAll({"in/x.dbf"}), ScanDBF(fs, dir).files);
  EXPECT_EQ((Names{"lstat " + dir, "list " + dir}), fs.log);
}

// A watch directory that names a link or junction to a directory is not
// walked, as no link is, but says why in every cycle; with a trailing
// separator its target is walked. Links to files and tables are as before.
TEST_F(ScanDBFTest, WatchDirNamingALinkSaysSo) {
  Touch("real/x.dbf");
  disk.MakeDirs(At("link"));
  disk.links.insert(disk.Key(At("link")));
  Touch("note.txt");
  ScanResult linked = ScanDBF(fs, At("link"));
  EXPECT_EQ(Names{}, linked.files);
  EXPECT_EQ(At("link") +
                ": is a link; end it with a separator to walk its "
                "target",
            linked.rootError.Text());
  ScanResult walked = ScanDBF(fs, At("link") + "/");
  EXPECT_FALSE(walked.rootError);
  // Inside a walk a link stays a leaf, without an error.
  ScanResult tree = ScanDBF(fs, root);
  EXPECT_FALSE(tree.rootError);
  EXPECT_EQ(AtAll({"real/x.dbf"}), tree.files);
  EXPECT_FALSE(ScanDBF(fs, At("note.txt")).rootError);
}

// A watch directory that cannot be reached must not look like an empty
// one: its error comes back, and only that of the root.
TEST_F(ScanDBFTest, MissingWatchDirGivesItsError) {
  ScanResult missing = ScanDBF(fs, At("missing"));
  EXPECT_EQ(Names{}, missing.files);
  EXPECT_EQ(disk.LStat(At("missing")).error().Text(), missing.rootError.Text());
  EXPECT_EQ(Names{"lstat " + At("missing")}, fs.log);

  // A root that is no directory is no failure, whether a table or not.
  Touch("T.txt");
  EXPECT_FALSE(ScanDBF(fs, At("T.txt")).rootError);
}

TEST_F(ScanDBFTest, UnlistableDirectoryIsSkippedAlone) {
  Touch("A/x.dbf");
  Touch("B/y.dbf");
  Touch("B/sub/w.dbf");
  Touch("C/z.dbf");
  fs.fail = [&](std::string_view op, const std::string& path) {
    return op == "list" && path == At("B") ? Injected(path) : Error();
  };
  ScanResult scan = ScanDBF(fs, root);
  EXPECT_EQ(AtAll({"A/x.dbf", "C/z.dbf"}), scan.files);
  EXPECT_FALSE(scan.rootError) << scan.rootError.Text();
  EXPECT_EQ(1u, Calls("list " + At("B")));
  EXPECT_EQ(0u, Calls("list " + At("B/sub")));
  // Named with its error, so that the loop can say its tables are missed.
  ASSERT_EQ(1u, scan.unlisted.size());
  EXPECT_EQ(At("B"), scan.unlisted[0].first);
  EXPECT_EQ(Injected(At("B")).Text(), scan.unlisted[0].second.Text());
}

TEST_F(ScanDBFTest, UnlistableWatchDirGivesItsError) {
  Touch("a.dbf");
  fs.fail = [&](std::string_view op, const std::string& path) {
    return op == "list" ? Injected(path) : Error();
  };
  ScanResult scan = ScanDBF(fs, root);
  EXPECT_EQ(Names{}, scan.files);
  EXPECT_EQ("injected " + root, scan.rootError.Text());
}

// Where the listing leaves the kind unknown, an entry whose status query
// fails (it vanished, access refused) is skipped.
TEST_F(ScanDBFTest, EntryWhoseStatusFailsIsSkipped) {
  disk.kindsUnknown = true;
  Touch("a.dbf");
  Touch("b.dbf");
  Touch("D/d.dbf");
  Touch("E/e.dbf");
  fs.fail = [&](std::string_view op, const std::string& path) {
    bool failing = path == At("a.dbf") || path == At("D");
    return op == "lstat" && failing ? Injected(path) : Error();
  };
  ScanResult scan = ScanDBF(fs, root);
  EXPECT_EQ(AtAll({"E/e.dbf", "b.dbf"}), scan.files);
  EXPECT_FALSE(scan.rootError) << scan.rootError.Text();
  // A directory that cannot be queried is not even listed.
  EXPECT_EQ(0u, Calls("list " + At("D")));
}

// With the kinds from the listing, an entry that vanishes after it is
// still listed when it was named like a table (its open fails later, as
// for a table that vanishes between the walk and its conversion), and a
// directory that vanishes is skipped when it cannot be listed.
TEST_F(ScanDBFTest, EntriesVanishingAfterTheListing) {
  Touch("A/a.dbf");
  Touch("C/c.dbf");
  Touch("d.dbf");
  Touch("e.dbf");
  fs.fail = [&](std::string_view op, const std::string& path) {
    if (op == "list" && path == At("A")) {
      disk.RemoveAll(At("C"));
      disk.RemoveAll(At("d.dbf"));
    }
    return Error();
  };
  ScanResult scan = ScanDBF(fs, root);
  EXPECT_EQ(AtAll({"A/a.dbf", "d.dbf", "e.dbf"}), scan.files);
  EXPECT_FALSE(scan.rootError) << scan.rootError.Text();
  EXPECT_EQ(1u, Calls("list " + At("C")));
  // The root's, and the gone folder's after its listing failed: a folder
  // removed meanwhile is no folder that could not be listed.
  EXPECT_EQ(2u, fs.Count("lstat"));
  EXPECT_TRUE(scan.unlisted.empty());
}

TEST_F(ScanDBFTest, AStopEndsAWalkOfASlowShareBeforeTheNextListing) {
  // Forty directories whose listings take 100 ms each, as on a share far
  // away: four seconds for the whole walk.
  Names all;
  for (char a = 'a'; a < 'e'; ++a) {
    for (char b = '0'; b <= '9'; ++b) {
      const std::string table = std::string(1, a) + b + "/t.dbf";
      Touch(table);
      all.push_back(At(table));
    }
  }
  fs.fail = [](std::string_view op, const std::string&) {
    if (op == "list")
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return Error();
  };
  StopToken stop;
  std::thread manager([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    stop.Request();
  });
  const auto begun = std::chrono::steady_clock::now();
  WalkLimits stopping;
  stopping.stop = &stop;
  const ScanResult scan = ScanDBF(fs, root, NativePathStyle(), &stopping);
  const auto took = std::chrono::steady_clock::now() - begun;
  manager.join();
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_FALSE(scan.rootError);
  // What was found before the stop, in walk order, and no listing after it.
  ASSERT_LT(scan.files.size(), all.size());
  EXPECT_TRUE(std::equal(scan.files.begin(), scan.files.end(), all.begin()));
  EXPECT_LE(fs.Count("list"), scan.files.size() + 2);

  // Without a stop the same walk finds every table.
  fs.fail = nullptr;
  StopToken none;
  WalkLimits unstopped;
  unstopped.stop = &none;
  EXPECT_EQ(all, ScanDBF(fs, root, NativePathStyle(), &unstopped).files);
}

TEST(ScanDBF, SymbolicLinksAreVisitedNotEntered) {
  if (NativePathStyle() == PathStyle::windows) {
    GTEST_SKIP() << "symbolic links on Windows need a privilege; junctions "
                    "are tested with the Win32 platform layer";
  }
  namespace stdfs = std::filesystem;
  ScopedTempDir tmp;
  const std::string root = CleanPath(tmp.path(), NativePathStyle());
  auto at = [&](std::string_view relative) {
    return root + "/" + std::string(relative);
  };
  auto all = [&](const Names& relative) {
    Names out;
    for (const std::string& r : relative) out.push_back(at(r));
    return out;
  };
  test::WriteFileBytes(at("real/x.dbf"), "x");
  stdfs::create_directory_symlink(stdfs::u8path(at("real")),
                                  stdfs::u8path(at("link")));
  stdfs::create_symlink(stdfs::u8path(at("real/x.dbf")),
                        stdfs::u8path(at("y.dbf")));
  stdfs::create_symlink(stdfs::u8path(at("gone")),
                        stdfs::u8path(at("dangling.dbf")));
  stdfs::create_directory_symlink(stdfs::u8path(at("real")),
                                  stdfs::u8path(at("real/loop")));

  FaultFileSystem fs(RealFileSystem());
  EXPECT_EQ(all({"dangling.dbf", "real/x.dbf", "y.dbf"}),
            ScanDBF(fs, root).files);
  EXPECT_EQ(0u, static_cast<size_t>(std::count(fs.log.begin(), fs.log.end(),
                                               "list " + at("link"))));
  EXPECT_EQ(0u, static_cast<size_t>(std::count(fs.log.begin(), fs.log.end(),
                                               "list " + at("real/loop"))));

  // A watch directory naming a link is walked only when written with a
  // trailing separator.
  ScanResult linked = ScanDBF(fs, at("link"));
  EXPECT_EQ(Names{}, linked.files);
  EXPECT_EQ(at("link") +
                ": is a link; end it with a separator to walk its "
                "target",
            linked.rootError.Text());
  EXPECT_EQ(all({"link/x.dbf"}), ScanDBF(fs, at("link") + "/").files);
  // A link to a table is a table; a dangling link is nothing.
  EXPECT_EQ(Names{at("y.dbf")}, ScanDBF(fs, at("y.dbf")).files);
  ScanResult dangling = ScanDBF(fs, at("dangling.dbf"));
  EXPECT_FALSE(dangling.rootError);
}

}  // namespace
}  // namespace quessel
