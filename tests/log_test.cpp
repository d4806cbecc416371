#include "log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quessel {
namespace {

using test::CapturingConsole;
using test::FaultFileSystem;
using test::MemoryFileSystem;
using test::NativePath;

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(AppendLogTime, WritesEveryPartWithItsLeadingZeros) {
  struct Case {
    LocalTime time;
    const char* text;
  };
  const Case cases[] = {
      {{2026, 12, 14, 15, 4, 5}, "2026-12-14 15:04:05"},
      {{2027, 1, 2, 0, 0, 0}, "2027-01-02 00:00:00"},
      // A leap second is shown as the system gives it.
      {{2016, 12, 31, 23, 59, 60}, "2016-12-31 23:59:60"},
      {{987, 6, 5, 4, 3, 2}, "0987-06-05 04:03:02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = "x";
    AppendLogTime(out, c.time);
    EXPECT_EQ(std::string("x") + c.text, out);
  }
}

TEST(LogMaxBytes, DefaultsForNonPositiveCountsAndNeverOverflows) {
  EXPECT_EQ(10 * kMiB, LogMaxBytes(0));
  EXPECT_EQ(10 * kMiB, LogMaxBytes(-4));
  EXPECT_EQ(kMiB, LogMaxBytes(1));
  EXPECT_EQ(uint64_t{(INT64_MAX >> 20)} << 20, LogMaxBytes(INT64_MAX));
}

// A log of at most `max` bytes at /t/q.log in memory, every line stamped
// 2026-12-14 15:04:05.
class Log : public ::testing::Test {
 protected:
  static LocalTime Stamp() { return LocalTime{2026, 12, 14, 15, 4, 5}; }
  static std::string Line(const std::string& text) {
    return "2026-12-14 15:04:05 " + text + "\n";
  }
  static std::string Name(const std::string& suffix = "") {
    return NativePath("/t/q.log" + suffix);
  }
  Log() { disk.MakeDirs("/t"); }

  MemoryFileSystem disk;
  FaultFileSystem fs{disk};
  CapturingConsole console;
  LogFile log{fs, console, Stamp};
};

TEST_F(Log, AppendsStampedLinesWithOneWriteEachAndLeavesOutEmptyLines) {
  disk.WriteFile(Name(), Line("from before"));
  ASSERT_FALSE(log.Open(Name(), kMiB));
  TeeConsole tee(console, log);
  tee.WriteLine("Convert: in\\T.DBF");
  tee.WriteLine("");
  tee.WriteLine("OK: out\\T.csv");
  EXPECT_EQ(
      Line("from before") + Line("Convert: in\\T.DBF") + Line("OK: out\\T.csv"),
      disk.Read(Name()));
  // The console gets every line as it is, the empty one too.
  EXPECT_EQ(
      (std::vector<std::string>{"Convert: in\\T.DBF", "", "OK: out\\T.csv"}),
      console.lines);
  EXPECT_EQ(2u, fs.Count("write"));
}

TEST_F(Log, ALogDeletedOrMovedAwayIsBegunAnew) {
  ASSERT_FALSE(log.Open(Name(), kMiB));
  log.Write("one");
  ASSERT_FALSE(disk.Rename(Name(), Name(".old")));
  log.Write("two");
  disk.RemoveAll(Name());
  log.Write("three");
  EXPECT_EQ(Line("one"), disk.Read(Name(".old")));
  EXPECT_EQ(Line("three"), disk.Read(Name()));
  EXPECT_EQ(3u, fs.Count("append"));
  EXPECT_TRUE(console.lines.empty());
}

TEST_F(Log, OpenFailsWithTheSystemsErrorAndLogsNothing) {
  disk.MakeDirs(Name());  // a directory where the file should be
  Error e = log.Open(Name(), kMiB);
  ASSERT_TRUE(e);
  EXPECT_EQ(IsDirectoryError("open", Name()).Text(), e.Text());
  EXPECT_FALSE(log.IsOpen());
  log.Write("nothing");
  EXPECT_EQ(1u, fs.Count("append"));
  EXPECT_TRUE(console.lines.empty());
}

TEST_F(Log, RotatesBeforeALineWouldPassTheSizeAndKeepsFiveOlderFiles) {
  const std::string full(kMiB - Line("fits").size(), 'x');
  disk.WriteFile(Name(), full);
  for (int k = 1; k <= 5; ++k) {
    disk.WriteFile(Name("." + std::to_string(k)),
                   "generation " + std::to_string(k));
  }
  ASSERT_FALSE(log.Open(Name(), kMiB));
  log.Write("fits");  // exactly up to the size
  EXPECT_EQ(full + Line("fits"), disk.Read(Name()));
  log.Write("next");
  EXPECT_EQ(Line("next"), disk.Read(Name()));
  EXPECT_EQ(full + Line("fits"), disk.Read(Name(".1")));
  for (int k = 2; k <= 5; ++k) {
    EXPECT_EQ("generation " + std::to_string(k - 1),
              disk.Read(Name("." + std::to_string(k))));
  }
  EXPECT_EQ(6u, disk.Names("/t").size());
  EXPECT_TRUE(console.lines.empty());
}

TEST_F(Log, ALineLongerThanTheSizeGoesIntoAFileOfItsOwn) {
  ASSERT_FALSE(log.Open(Name(), 64));
  const std::string longLine(100, 'y');
  log.Write(longLine);
  EXPECT_EQ(Line(longLine), disk.Read(Name()));
  EXPECT_EQ(0u, fs.Count("move"));
  log.Write("short");
  EXPECT_EQ(Line(longLine), disk.Read(Name(".1")));
  EXPECT_EQ(Line("short"), disk.Read(Name()));
}

TEST_F(Log, ARenameThatFailsIsTriedAtTheNextLineWithoutLosingOlderFiles) {
  disk.WriteFile(Name(".1"), "one");
  disk.WriteFile(Name(".2"), "two");
  ASSERT_FALSE(log.Open(Name(), 64));
  log.Write(std::string(40, 'a'));
  // A reader holds the log without sharing deletion for two lines.
  int held = 2;
  fs.fail = [&](std::string_view op, const std::string& path) {
    if (op == "move" && path == Name() && held > 0) {
      --held;
      return test::WinFileError("rename", path, kWinErrorSharingViolation);
    }
    return Error();
  };
  log.Write(std::string(40, 'b'));
  log.Write(std::string(40, 'c'));
  // Both lines went to the log as it was, past its size, silently.
  EXPECT_EQ(Line(std::string(40, 'a')) + Line(std::string(40, 'b')) +
                Line(std::string(40, 'c')),
            disk.Read(Name()));
  EXPECT_TRUE(console.lines.empty());
  log.Write("d");
  EXPECT_EQ(Line("d"), disk.Read(Name()));
  EXPECT_EQ(Line(std::string(40, 'a')) + Line(std::string(40, 'b')) +
                Line(std::string(40, 'c')),
            disk.Read(Name(".1")));
  // The older files moved on once, not once per try.
  EXPECT_EQ("one", disk.Read(Name(".2")));
  EXPECT_EQ("two", disk.Read(Name(".3")));
  EXPECT_EQ(4u, disk.Names("/t").size());
}

TEST_F(Log, AWriteFailureIsReportedOnceAndWritingResumesWhenItCan) {
  ASSERT_FALSE(log.Open(Name(), kMiB));
  log.Write("before");
  bool full = true;
  fs.fail = [&](std::string_view op, const std::string& path) {
    if (op == "write" && full) {
      return Error("write " + path +
                   ": There is not enough space on the disk.");
    }
    return Error();
  };
  log.Write("lost 1");
  log.Write("lost 2");
  const std::string error = "ERROR: log file: write " + Name() +
                            ": There is not enough space on the disk.";
  EXPECT_EQ(std::vector<std::string>{error}, console.lines);
  full = false;
  log.Write("after");
  EXPECT_EQ(Line("before") + Line("after"), disk.Read(Name()));
  // The file is opened anew for the line after a failure: a handle on a
  // share that went away stays broken.
  EXPECT_EQ(3u, fs.Count("append"));

  // A later failure is reported again.
  full = true;
  log.Write("lost 3");
  EXPECT_EQ((std::vector<std::string>{error, error}), console.lines);
}

// A full volume takes part of a line, or none of it, and then nothing:
// the line after the space is back starts on a line of its own, and no
// empty line is made where nothing was cut.
TEST_F(Log, ALineCutByAFullVolumeIsNotGluedToTheNext) {
  for (long long taken : {0LL, 10LL}) {
    SCOPED_TRACE(std::to_string(taken) + " bytes of the cut line taken");
    disk.RemoveAll(Name());
    console.lines.clear();
    FaultFileSystem full(disk);
    LogFile cut(full, console, Stamp);
    ASSERT_FALSE(cut.Open(Name(), kMiB));
    cut.Write("before");
    full.writeLimit = static_cast<long long>(Line("before").size()) + taken;
    cut.Write("cut short");
    cut.Write("lost");
    full.writeLimit = -1;
    cut.Write("after");
    cut.Write("next");
    std::string expected = Line("before");
    if (taken > 0) {
      expected += Line("cut short").substr(0, static_cast<size_t>(taken));
      expected += "\n";
    }
    expected += Line("after") + Line("next");
    EXPECT_EQ(expected, disk.Read(Name()));
    EXPECT_EQ(1u, console.lines.size());
  }
}

TEST_F(Log, AFileThatCannotBeOpenedAgainIsReportedOnceAndTriedPerLine) {
  ASSERT_FALSE(log.Open(Name(), kMiB));
  bool gone = true;
  fs.fail = [&](std::string_view op, const std::string& path) {
    if ((op == "write" || op == "append") && gone) {
      return Error(std::string(op == "write" ? "write " : "open ") + path +
                   ": The network path was not found.");
    }
    return Error();
  };
  log.Write("lost 1");
  log.Write("lost 2");
  log.Write("lost 3");
  EXPECT_EQ(std::vector<std::string>{"ERROR: log file: write " + Name() +
                                     ": The network path was not found."},
            console.lines);
  gone = false;
  log.Write("back");
  EXPECT_EQ(Line("back"), disk.Read(Name()));
}

// The real file: followers read it while it grows, and rotation meets the
// system's own sharing rules.
TEST(LogOnDisk, IsReadableWhileOpenAndRotatesPastAHolder) {
  test::ScopedTempDir dir;
  const std::string path = dir.Path("q.log");
  CapturingConsole console;
  LogFile log(RealFileSystem(), console,
              [] { return LocalTime{2026, 12, 14, 15, 4, 5}; });
  ASSERT_FALSE(log.Open(path, 64));
  log.Write(std::string(30, 'a'));
  EXPECT_EQ("2026-12-14 15:04:05 " + std::string(30, 'a') + "\n",
            test::ReadFileBytes(path));
#ifdef _WIN32
  // A reader that shares no deletion keeps the log from being renamed.
  HANDLE reader = ::CreateFileA(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, reader);
  log.Write(std::string(30, 'b'));
  EXPECT_FALSE(test::FileExists(path + ".1"));
  ::CloseHandle(reader);
#else
  log.Write(std::string(30, 'b'));
  EXPECT_TRUE(test::FileExists(path + ".1"));
#endif
  log.Write("c");
  EXPECT_EQ("2026-12-14 15:04:05 c\n", test::ReadFileBytes(path));
  EXPECT_TRUE(test::FileExists(path + ".1"));
  EXPECT_TRUE(console.lines.empty());
  // Shared for deletion: another program may move the open log away or
  // delete it, and the next line begins a new one.
  const std::string moved = dir.Path("moved.log");
  ASSERT_FALSE(RealFileSystem().Rename(path, moved));
  log.Write("d");
  EXPECT_EQ("2026-12-14 15:04:05 c\n", test::ReadFileBytes(moved));
  EXPECT_EQ("2026-12-14 15:04:05 d\n", test::ReadFileBytes(path));
  // Wine keeps the name of a file deleted while open until its last handle
  // closes; Windows (and POSIX) take it away at once.
  if (!test::RunningUnderWine()) {
    ASSERT_FALSE(RealFileSystem().Remove(path));
    log.Write("e");
    EXPECT_EQ("2026-12-14 15:04:05 e\n", test::ReadFileBytes(path));
  }
  EXPECT_TRUE(console.lines.empty());
}

// The log replaced at its path by other programs, as rotation tools do
// it: renamed and a new file made (the lines go to the new one, and the
// renamed one gets no more), cut to nothing (the lines go on at its start),
// and removed (a new one is begun).
TEST(LogOnDisk, FollowsTheFileAtItsPath) {
  test::ScopedTempDir dir;
  const std::string path = dir.Path("q.log");
  auto line = [](const std::string& text) {
    return "2026-12-14 15:04:05 " + text + "\n";
  };
  CapturingConsole console;
  LogFile log(RealFileSystem(), console,
              [] { return LocalTime{2026, 12, 14, 15, 4, 5}; });
  ASSERT_FALSE(log.Open(path, kMiB));
  log.Write("one");

  const std::string rotated = dir.Path("q.log.1");
  ASSERT_FALSE(RealFileSystem().Rename(path, rotated));
  test::WriteFileBytes(path, "");
  log.Write("two");
  EXPECT_EQ(line("one"), test::ReadFileBytes(rotated));
  EXPECT_EQ(line("two"), test::ReadFileBytes(path));

  std::filesystem::resize_file(std::filesystem::u8path(path), 0);
  log.Write("three");
  EXPECT_EQ(line("three"), test::ReadFileBytes(path));

  // The renamed file compressed and deleted: nothing more goes there.
  ASSERT_FALSE(RealFileSystem().Remove(rotated));
  log.Write("four");
  EXPECT_EQ(line("three") + line("four"), test::ReadFileBytes(path));
  // Wine keeps the name of a file deleted while open until its last
  // handle closes; Windows (and POSIX) take it away at once.
  if (!test::RunningUnderWine()) {
    ASSERT_FALSE(RealFileSystem().Remove(path));
    log.Write("five");
    EXPECT_EQ(line("five"), test::ReadFileBytes(path));
  }
  EXPECT_TRUE(console.lines.empty());
}

#ifndef _WIN32
// A real volume that fills up: a small tmpfs, mounted for the test when it
// runs as root. The log's last block takes part of a long line; once a
// file beside it is removed, the next line starts on a line of its own.
TEST(LogOnDisk, AFullVolumeCutsALineAndTheNextStartsOnItsOwn) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to mount a volume";
  test::ScopedTempDir dir;
  const std::string mount = dir.Path("volume");
  test::MakeDirs(mount);
  const std::string command =
      "mount -t tmpfs -o size=8k tmpfs '" + mount + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { (void)std::system(("umount '" + path + "'").c_str()); }
  } unmount{mount};
  const std::string path = mount + "/q.log";
  const std::string filler = mount + "/filler";
  CapturingConsole console;
  LogFile log(RealFileSystem(), console,
              [] { return LocalTime{2026, 12, 14, 15, 4, 5}; });
  ASSERT_FALSE(log.Open(path, kMiB));
  log.Write("before");
  // The volume's other block.
  test::WriteFileBytes(filler, std::string(4096, 'f'));
  const std::string longLine(8000, 'x');
  log.Write(longLine);
  ASSERT_EQ(1u, console.lines.size());
  EXPECT_EQ(0u, console.lines[0].rfind("ERROR: log file: write " + path, 0))
      << console.lines[0];
  ASSERT_FALSE(RealFileSystem().Remove(filler));
  log.Write("after");
  const std::string before = "2026-12-14 15:04:05 before\n";
  const std::string after = "\n2026-12-14 15:04:05 after\n";
  const std::string text = test::ReadFileBytes(path);
  ASSERT_GT(text.size(), before.size() + after.size());
  EXPECT_EQ(before, text.substr(0, before.size()));
  EXPECT_EQ(after, text.substr(text.size() - after.size()));
  const std::string cut =
      text.substr(before.size(), text.size() - before.size() - after.size());
  EXPECT_EQ(("2026-12-14 15:04:05 " + longLine).substr(0, cut.size()), cut);
}
#endif

}  // namespace
}  // namespace quessel
