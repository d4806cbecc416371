/*
 * Table-driven checks of the lexical path helpers, with rows run under both Windows and POSIX
 * rules so one build tests both. Each case is traced by SCOPED_TRACE with its style and input, so
 * a failure names its row. JoinPath is also checked against CleanPath over thousands of generated
 * directory and name pairs. The overloads without a style are checked to equal the calls given
 * NativePathStyle().
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace quessel {
namespace {

// Short aliases keep each table row on one line; the style decides the separators, the volume
// forms and whether a backslash is an ordinary byte.
constexpr PathStyle kWin = PathStyle::windows;
constexpr PathStyle kPosix = PathStyle::posix;

// One input, one expected output, in one style. Backslashes in the tables
// are single 0x5C bytes.
struct PathCase {
  PathStyle style;
  std::string in;
  std::string want;
};

// Label for SCOPED_TRACE: the style name and the input in brackets, so an empty input still shows
// as [].
std::string Describe(const PathCase& c) {
  return std::string(c.style == kWin ? "windows" : "posix") + " [" + c.in + "]";
}

// Counts the leading volume bytes. For example \\srv\share\x gives 11: two backslashes, srv, one
// backslash and share, stopping before the separator of x. \\.\UNC\srv\share\x gives 17 the same
// way. Under POSIX no form has a volume.
TEST(VolumeNameLength, FollowsDriveShareAndDeviceForms) {
  struct Case {
    PathStyle style;
    std::string path;
    size_t want;
  };
  const std::vector<Case> cases = {
      {kWin, "", 0},
      {kWin, "C:", 2},
      {kWin, "C:\\in\\T.dbf", 2},
      {kWin, "C:T.dbf", 2},
      {kWin, "/:x", 2},  // any first byte makes a drive
      {kWin, "a\\b", 0},
      {kWin, "\\a\\b", 0},
      {kWin, "\\\\srv\\share\\x", 11},
      {kWin, "//srv/share/x", 11},
      {kWin, "\\\\srv", 5},
      {kWin, "\\\\srv\\", 6},
      {kWin, "\\\\.x\\s\\y", 6},  // not a device prefix: a share
      {kWin, "\\\\.", 3},
      {kWin, "\\\\.\\", 4},
      {kWin, "\\\\.\\C:\\x", 6},
      {kWin, "\\\\?\\C:\\x", 6},
      {kWin, "\\??\\C:\\x", 6},
      {kWin, "//./pipe/x", 8},
      {kWin, "\\??x", 0},
      {kWin, "\\\\.\\UNC\\srv\\share\\x", 17},
      {kWin, "\\\\?\\unc\\srv\\share", 17},
      {kWin, "\\\\.\\UNC", 7},
      {kWin, "\\\\.\\UNCx\\y", 8},  // "UNCx" is an ordinary device name
      // A ".." element in a share or device name voids the volume.
      {kWin, "\\\\..\\share\\x", 0},
      {kWin, "\\\\srv\\..\\x", 0},
      {kWin, "\\\\.\\..\\x", 0},
      {kWin, "\\\\.\\UNC\\..\\share", 0},
      {kWin, "\\\\...\\share", 11},
      {kPosix, "C:\\in", 0},
      {kPosix, "//srv/share", 0},
      {kPosix, "/a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.want, VolumeNameLength(c.path, c.style));
  }
}

// Lexical cleaning drops repeated and trailing separators and . elements. A .. removes the element
// before it, is dropped at a root and kept at the start of a relative path. For example
// a/b/../../../c climbs past both elements and keeps one .., giving ..\c under Windows. An empty
// input gives .
TEST(CleanPath, GivesShortestLexicalForm) {
  const std::vector<PathCase> cases = {
      {kWin, "", "."},
      {kWin, "C:", "C:."},
      {kWin, "//srv/share", "\\\\srv\\share"},
      {kWin, "//srv/", "\\\\srv\\"},
      {kWin, "a/../..", ".."},
      {kWin, "out/sub/../x", "out\\x"},
      {kWin, ".", "."},
      {kWin, "./", "."},
      {kWin, "a\\.\\b\\\\c\\", "a\\b\\c"},
      {kWin, "/", "\\"},
      {kWin, "///", "\\\\\\"},  // a share with an empty host
      {kWin, "\\..\\a", "\\a"},
      {kWin, "../../a/..", "..\\.."},
      {kWin, "a/b/../../../c", "..\\c"},
      {kWin, "C:/data/", "C:\\data"},
      {kWin, "C:\\..\\x", "C:\\x"},
      {kWin, "C:..\\x", "C:..\\x"},
      {kWin, "C:a/..", "C:."},
      {kWin, "//./C:/x/../y", "\\\\.\\C:\\y"},
      {kWin, "\\\\srv\\share\\..\\x", "\\\\srv\\share\\x"},
      {kWin, "\\\\..\\share\\x", "\\share\\x"},
      // A relative result that cleaning rewrote must not read as a drive.
      {kWin, "a/../c:x", ".\\c:x"},
      {kWin, "./a:b", ".\\a:b"},
      {kWin, "ab:c/./d", ".\\ab:c\\d"},
      // ... but text that cleaning left as it was stays as it was.
      {kWin, "ab:c", "ab:c"},
      {kWin, "ab:c\\", "ab:c"},
      {kWin, "x\\ab:c", "x\\ab:c"},
      // Nor may it read as a device path.
      {kWin, "\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},
      {kWin, "\\??\\c:\\x", "\\??\\c:\\x"},
      {kPosix, "", "."},
      {kPosix, ".", "."},
      {kPosix, "./", "."},
      {kPosix, "a/../..", ".."},
      {kPosix, "out/sub/../x", "out/x"},
      {kPosix, "//srv/share", "/srv/share"},
      {kPosix, "///", "/"},
      {kPosix, "/../a", "/a"},
      {kPosix, "../../a/..", "../.."},
      {kPosix, "a\\b/../c", "c"},  // a backslash is an ordinary byte
      {kPosix, "in\\x", "in\\x"},
      {kPosix, "C:", "C:"},
      {kPosix, "a/../c:x", "c:x"},
      {kPosix,
       "/a/../?"
       "?/x",
       "/?"
       "?/x"},  // split: no trigraph
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(Describe(c));
    EXPECT_EQ(c.want, CleanPath(c.in, c.style));
  }
}

// Joining is cleaning the text of both parts with a separator between, also
// where a clean directory and a plain name are put together without it.
TEST(JoinPath, EqualsCleaningTheJoinedText) {
  // The pools cover empty, dot, dot-dot, names with dots or blanks and a lone backslash, which
  // POSIX treats as an ordinary byte.
  const char* elements[] = {"", ".", "..", "a", "b.c", "x y", "...", "\\"};
  // Names with leading or trailing slashes and dot forms check that joining neither loses nor adds
  // separators.
  const char* names[] = {"t.csv", "..", ".",  "a/b", ".hidden",
                         "..x",   "/t", "t/", "\\t"};
  // A fixed seed makes the 20000 generated cases the same on every run, so a failure traced here
  // can be reproduced.
  uint32_t seed = 7;
  // A linear congruential step; the bits above the low sixteen are reduced modulo n, giving a
  // value in [0, n).
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int i = 0; i < 20000; ++i) {
    // About one directory in three is absolute.
    std::string dir = next(3) == 0 ? "/" : "";
    const uint32_t count = 1 + next(4);
    for (uint32_t e = 0; e < count; ++e) {
      // A slash goes before every element but the first. For an absolute directory a coin flip
      // adds a second slash before the first element, giving a // start that POSIX cleaning
      // reduces to one.
      if (e > 0 || (!dir.empty() && next(2) == 0)) dir += "/";
      dir += elements[next(8)];
    }
    // A single empty element leaves dir empty, so it becomes . and every case has a directory.
    if (dir.empty()) dir = ".";
    const std::string name = names[next(9)];
    SCOPED_TRACE(dir + " + " + name);
    // Checked on the raw directory: for example /.. joined with t.csv must equal CleanPath of
    // /../t.csv, which is /t.csv.
    ASSERT_EQ(CleanPath(dir + "/" + name, PathStyle::posix),
              JoinPath(dir, name, PathStyle::posix));
    // Checked again on the cleaned directory, the case where a clean directory and a plain name
    // are put together.
    const std::string clean = CleanPath(dir, PathStyle::posix);
    ASSERT_EQ(CleanPath(clean + "/" + name, PathStyle::posix),
              JoinPath(clean, name, PathStyle::posix));
  }
}

TEST(JoinPath, JoinsWithOneSeparatorAndCleans) {
  struct Case {
    PathStyle style;
    std::string dir;
    std::string name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kWin, ".", "a.dbf", "a.dbf"},
      {kWin, "./in", "x.dbf", "in\\x.dbf"},
      {kWin, "in/", "x.dbf", "in\\x.dbf"},
      {kWin, "../in", "x.dbf", "..\\in\\x.dbf"},
      {kWin, "C:/data", "x.dbf", "C:\\data\\x.dbf"},
      {kWin, "C:", "x.dbf", "C:x.dbf"},
      {kWin, "C:", "\\x.dbf", "C:\\x.dbf"},
      {kWin, "\\\\srv\\share\\dbf", "x.dbf", "\\\\srv\\share\\dbf\\x.dbf"},
      {kWin, "\\\\srv", "share", "\\\\srv\\share"},
      {kWin, "", "", ""},
      {kWin, "", "x.dbf", "x.dbf"},
      {kWin, "", "a/./b", "a\\b"},
      {kWin, "in", "", "in"},
      {kWin, "a", "/b", "a\\b"},
      // Leading separators of the name never make a share out of a root.
      {kWin, "/", "/x", "\\x"},
      {kWin, "\\", "\\\\srv\\share", "\\srv\\share"},
      // Nor do a root and "??" make a device prefix.
      {kWin, "\\", "??", "\\.\\??"},
      {kWin, "\\", "??\\x", "\\.\\??\\x"},
      {kWin, "x", "..\\c:y", ".\\c:y"},
      {kPosix, ".", "a.dbf", "a.dbf"},
      {kPosix, "./in", "x.dbf", "in/x.dbf"},
      {kPosix, "in/", "x.dbf", "in/x.dbf"},
      {kPosix, "../in", "x.dbf", "../in/x.dbf"},
      {kPosix, "/", "x", "/x"},
      {kPosix, "/", "/x", "/x"},
      {kPosix, "C:", "x.dbf", "C:/x.dbf"},
      {kPosix, "in\\", "x", "in\\/x"},
      {kPosix, "/", "??", "/??"},
      {kPosix, "", "", ""},
      {kPosix, "", "x", "x"},
      {kPosix, "in", "", "in"},
      {kPosix, "x", "../c:y", "c:y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.style == kWin ? "windows" : "posix") + " [" +
                 c.dir + "] + [" + c.name + "]");
    EXPECT_EQ(c.want, JoinPath(c.dir, c.name, c.style));
  }
}

// Trailing separators are ignored before the last element is taken. An empty path gives . and a
// Windows root gives one backslash, as a bare C: does.
TEST(BaseName, GivesLastElement) {
  const std::vector<PathCase> cases = {
      {kWin, "", "."},
      {kWin, "C:\\in\\sub\\T.DBF", "T.DBF"},
      {kWin, "a/b/", "b"},
      {kWin, "a\\b/c", "c"},
      {kWin, "C:x.dbf", "x.dbf"},
      {kWin, "C:\\", "\\"},
      {kWin, "C:", "\\"},
      {kWin, "\\\\srv\\share\\", "\\"},
      {kWin, "\\\\srv\\share\\x", "x"},
      {kWin, "///", "\\"},
      {kPosix, "", "."},
      {kPosix, "/in/sub/T.DBF", "T.DBF"},
      {kPosix, "a/b/", "b"},
      {kPosix, "/", "/"},
      {kPosix, "a\\b", "a\\b"},
      {kPosix, "C:x", "C:x"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(Describe(c));
    EXPECT_EQ(c.want, BaseName(c.in, c.style));
  }
}

// Where a clean path's last element begins: the lookups of output names
// compare what follows it byte for byte and key their folder by what
// precedes it.
TEST(NameStart, FollowsTheLastSeparatorOrTheVolume) {
  struct Case {
    PathStyle style;
    const char* in;
    size_t want;
  };
  // Offsets into clean paths: C:\out\T.csv gives 7, the index of T after C:\out\. A path with no
  // separator and no volume gives 0. Under POSIX a backslash or drive prefix is an ordinary byte.
  const Case cases[] = {
      {kWin, "C:\\out\\T.csv", 7},
      {kWin, "C:T.csv", 2},
      {kWin, "\\\\srv\\share\\T.csv", 12},
      {kWin, "out/sub\\T.csv", 8},
      {kWin, "T.csv", 0},
      {kPosix, "/out/T.csv", 5},
      {kPosix, "out\\T.csv", 0},
      {kPosix, "C:T.csv", 0},
      {kPosix, "T.csv", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, NameStart(c.in, c.style));
  }
}

// The extension is the text from the last dot of the last element, dot included. A trailing
// separator leaves an empty last element and so no extension. Under POSIX in.d\a is a single
// element, so its extension is .d\a.
TEST(Extension, RunsFromLastDotOfLastElement) {
  const std::vector<PathCase> cases = {
      {kWin, "a.dbf", ".dbf"},
      {kWin, "x.tar.dbf", ".dbf"},
      {kWin, ".dbf", ".dbf"},
      {kWin, "a..dbf", ".dbf"},
      {kWin, "a.", "."},
      {kWin, "a", ""},
      {kWin, "", ""},
      {kWin, "in.d/a", ""},
      {kWin, "in.d\\a", ""},
      {kWin, "a.dbf\\", ""},
      {kWin, "C:.dbf", ".dbf"},  // the volume is not set apart
      {kPosix, "a.dbf", ".dbf"},
      {kPosix, "in.d/a", ""},
      {kPosix, "in.d\\a", ".d\\a"},
      {kPosix, "a.dbf/", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(Describe(c));
    EXPECT_EQ(c.want, Extension(c.in, c.style));
  }
}

// dirName gives the cleaned parent: a bare name gives . and a drive-relative name gives C:. A file
// directly in a root keeps the root's separator.
TEST(DirName, GivesCleanedParent) {
  const std::vector<PathCase> cases = {
      {kWin, "output\\T.csv", "output"},
      {kWin, "T.csv", "."},
      {kWin, "C:T.csv", "C:."},
      {kWin, "..\\csv\\T.csv", "..\\csv"},
      {kWin, "\\\\srv\\share\\csv\\T.csv", "\\\\srv\\share\\csv"},
      // A file directly in a root gives the root with its one backslash.
      {kWin, "C:\\T.csv", "C:\\"},
      {kWin, "\\\\srv\\share\\T.csv", "\\\\srv\\share\\"},
      {kWin, "//srv/share/a/T.csv", "\\\\srv\\share\\a"},
      {kWin, "\\\\srv\\share", "\\\\srv\\share"},
      {kWin, "./output/T.csv", "output"},
      {kWin, "a/b/", "a\\b"},
      {kWin, "", "."},
      {kPosix, "output/T.csv", "output"},
      {kPosix, "T.csv", "."},
      {kPosix, "/T.csv", "/"},
      {kPosix, "./output/T.csv", "output"},
      {kPosix, "../csv/T.csv", "../csv"},
      {kPosix, "a/b/", "a/b"},
      {kPosix, "out\\T.csv", "."},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(Describe(c));
    EXPECT_EQ(c.want, dirName(c.in, c.style));
  }
}

// The base name's last extension becomes .csv, and the result is joined under the cleaned output
// directory, so the table's own folders never reach the path. Thus in\x\T.dbf and in\y\T.DBF both
// give output\T.csv. Under POSIX a Windows path is a single name, so its backslashes stay.
TEST(OutputName, DropsLastExtensionAndJoinsOutputDir) {
  struct Case {
    PathStyle style;
    std::string file;
    std::string dir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kWin, "C:\\in\\sub\\T.DBF", "./output", "output\\T.csv"},
      {kWin, "x.tar.dbf", "./output", "output\\x.tar.csv"},
      {kWin, ".dbf", "./output", "output\\.csv"},
      {kWin, "a..dbf", "out", "out\\a..csv"},
      {kWin, "./data/T.DBF", "./output", "output\\T.csv"},
      {kWin, "C:\\data\\T.dbf", ".", "T.csv"},
      {kWin, "C:\\data\\T.dbf", "C:", "C:T.csv"},
      {kWin, "C:\\data\\T.dbf", "D:/csv", "D:\\csv\\T.csv"},
      {kWin, "C:\\data\\T.dbf", "//srv/share/csv/",
       "\\\\srv\\share\\csv\\T.csv"},
      // Tables of one name share a CSV path, wherever they are.
      {kWin, "in\\x\\T.dbf", "./output", "output\\T.csv"},
      {kWin, "in\\y\\T.DBF", "./output", "output\\T.csv"},
      {kWin, "in\\T", "out", "out\\T.csv"},
      {kPosix, "/in/sub/T.DBF", "./output", "output/T.csv"},
      {kPosix, "x.tar.dbf", "./output", "output/x.tar.csv"},
      {kPosix, ".dbf", "./output", "output/.csv"},
      {kPosix, "a..dbf", "out", "out/a..csv"},
      {kPosix, "in/x/T.dbf", ".", "T.csv"},
      {kPosix, "in/T.dbf", "/", "/T.csv"},
      {kPosix, "C:\\data\\T.dbf", "out/", "out/C:\\data\\T.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.style == kWin ? "windows" : "posix") + " [" +
                 c.file + "] in [" + c.dir + "]");
    EXPECT_EQ(c.want, OutputName(c.file, c.dir, c.style));
  }
}

// The overloads without a style must act as if given NativePathStyle(), whichever platform builds
// the test.
TEST(OutputName, NativeFormsUseBuildStyle) {
  const PathStyle native = NativePathStyle();
  EXPECT_EQ(OutputName("in/sub/T.dbf", "./output", native),
            OutputName("in/sub/T.dbf", "./output"));
  EXPECT_EQ(dirName("./output/sub/T.csv", native),
            dirName("./output/sub/T.csv"));
}

}  // namespace
}  // namespace quessel
