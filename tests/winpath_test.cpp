#include "platform/winpath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wtf8.h"

namespace quessel {
namespace {

// Test texts are ASCII apart from explicit units, so a plain conversion
// keeps them readable here and exact on both targets.
std::wstring W(std::string_view text) {
  return UTF16FromUTF8(text, UTF8Flavor::wtf8);
}
std::string N(const std::wstring& units) { return WTF8FromUTF16(units); }

TEST(ClassifyEntry, NameSurrogatesAreDirectoriesOnlyThroughATrailingSeparator) {
  constexpr uint32_t kFile = 0x20;      // FILE_ATTRIBUTE_ARCHIVE
  constexpr uint32_t kDir = 0x10;       // FILE_ATTRIBUTE_DIRECTORY
  constexpr uint32_t kReparse = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
  constexpr uint32_t kSymlink = 0xA000000C;
  constexpr uint32_t kJunction = 0xA0000003;
  constexpr uint32_t kCloudFiles = 0x9000601A;  // no name surrogate
  constexpr uint32_t kDedup = 0x80000013;       // no name surrogate
  struct Case {
    const char* comment;
    uint32_t attributes;
    uint32_t tag;
    TrailingSeparator trailing;
    EntryKind expected;
  };
  const auto no = TrailingSeparator::no;
  const auto yes = TrailingSeparator::yes;
  const Case cases[] = {
      {"plain file", kFile, 0, no, EntryKind::notDirectory},
      {"plain directory", kDir, 0, no, EntryKind::directory},
      {"plain directory, trailing separator", kDir, 0, yes,
       EntryKind::directory},
      {"tag without the reparse attribute is stale", kDir, kSymlink, no,
       EntryKind::directory},
      {"directory symlink", kDir | kReparse, kSymlink, no,
       EntryKind::notDirectory},
      {"directory symlink, trailing separator", kDir | kReparse, kSymlink, yes,
       EntryKind::resolveTarget},
      {"junction", kDir | kReparse, kJunction, no, EntryKind::notDirectory},
      {"junction, trailing separator", kDir | kReparse, kJunction, yes,
       EntryKind::resolveTarget},
      {"file symlink", kFile | kReparse, kSymlink, no, EntryKind::notDirectory},
      {"file symlink, trailing separator", kFile | kReparse, kSymlink, yes,
       EntryKind::resolveTarget},
      {"cloud placeholder directory", kDir | kReparse, kCloudFiles, no,
       EntryKind::directory},
      {"cloud placeholder directory, trailing separator", kDir | kReparse,
       kCloudFiles, yes, EntryKind::directory},
      {"deduplicated file", kFile | kReparse, kDedup, no,
       EntryKind::notDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(c.expected, ClassifyEntry(c.attributes, c.tag, c.trailing));
  }
}

// A log file is opened without following its last element: a link placed
// there would have the service append to, and rotate, the file it names.
TEST(ClassifyOpenedEntry, LinksAreRefusedAndFilteredFilesReopened) {
  constexpr uint32_t kFile = 0x20;      // FILE_ATTRIBUTE_ARCHIVE
  constexpr uint32_t kDir = 0x10;       // FILE_ATTRIBUTE_DIRECTORY
  constexpr uint32_t kReparse = 0x400;  // FILE_ATTRIBUTE_REPARSE_POINT
  struct Case {
    const char* comment;
    uint32_t attributes;
    uint32_t tag;
    OpenedEntry expected;
  };
  const Case cases[] = {
      {"plain file", kFile, 0, OpenedEntry::plain},
      {"a stale tag without the reparse attribute", kFile, 0xA000000C,
       OpenedEntry::plain},
      {"file symbolic link", kFile | kReparse, 0xA000000C, OpenedEntry::link},
      {"junction", kDir | kReparse, 0xA0000003, OpenedEntry::link},
      {"WSL symbolic link", kFile | kReparse, 0xA000001D, OpenedEntry::link},
      {"deduplicated file", kFile | kReparse, 0x80000013,
       OpenedEntry::filtered},
      {"cloud file", kFile | kReparse, 0x9000601A, OpenedEntry::filtered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(c.expected, ClassifyOpenedEntry(c.attributes, c.tag));
  }
}

TEST(IsReservedDeviceName, MatchesDeviceNamesAsWindowsDoes) {
  struct Case {
    const char* element;
    bool reserved;
  };
  const Case cases[] = {
      {"CON", true},        {"con", true},
      {"Con.dbf", true},    {"NUL.tar.gz", true},
      {"aux.", true},       {"PRN ", true},  // trailing blanks are ignored
      {"con .csv", true},    // so are blanks before the extension
      {"AUX:stream", true},  // a stream of a device is the device
      {"COM1", true},       {"com9.csv", true},
      {"LPT1", true},       {"lpt0.txt", true},
      {"CONIN$", true},     {"conout$.log", true},
      {"", false},          {"CONX", false},
      {"CO", false},        {"xCON", false},
      {" CON", false},  // leading blanks are part of the name
      {"COM", false},       {"COM10", false},
      {"LPTX", false},      {"CON_1.dbf", false},
      {"a.CON", false},  // only the part before the first dot counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    EXPECT_EQ(c.reserved, IsReservedDeviceName(W(c.element)));
  }
  // The superscript digits one to three also make COM and LPT devices.
  EXPECT_TRUE(IsReservedDeviceName(
      W("COM") + std::wstring(1, static_cast<wchar_t>(0xB9))));
  EXPECT_TRUE(IsReservedDeviceName(
      W("lpt") + std::wstring(1, static_cast<wchar_t>(0xB3))));
  EXPECT_FALSE(IsReservedDeviceName(
      W("COM") + std::wstring(1, static_cast<wchar_t>(0xB4))));
}

TEST(FirstVerbatimElement, FindsTheFirstElementTheUsualRulesWouldChange) {
  struct Case {
    const char* path;
    size_t position;  // npos: every element keeps its text
  };
  constexpr size_t none = std::wstring_view::npos;
  const Case cases[] = {
      {"C:\\data\\CON.dbf", 8},
      {"out/aux/T.csv", 4},
      {"C:nul", 2},  // drive-relative: the drive is no element
      {"\\\\srv\\share\\com1\\x", 12},
      {"lpt1\\", 0},
      {"data.", 0},
      {"in\\data.\\T.dbf", 3},
      {"in\\data \\T.dbf", 3},
      {"C:\\out ", 3},
      {"C:\\...\\x", 3},             // three dots are a name like any other
      {"a.\\CON", 0},                // the first one counts
      {"\\\\srv\\share.\\x", none},  // host and share are no elements
      {"C:\\data\\T.dbf", none},
      {"..\\.\\x\\..", none},
      {"dir\\", none},
      {"C:", none},
      {"", none},
      {"\\\\srv\\CONTRACTS\\a.dbf", none},
      {".a\\b.c", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.position, FirstVerbatimElement(W(c.path)));
  }
}

// A stand-in for GetFullPathNameW with a settable current directory; it
// records what it was asked.
std::wstring currentDirectory;
std::vector<std::string> fullPathCalls;
bool fullPathFails = false;

std::wstring FakeFullPath(const std::wstring& path) {
  fullPathCalls.push_back(N(path));
  if (fullPathFails) return {};
  std::wstring full;
  bool drive = path.size() >= 2 && path[1] == L':';
  bool qualified =
      (drive && path.size() >= 3 && (path[2] == L'\\' || path[2] == L'/')) ||
      (path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') &&
       (path[1] == L'\\' || path[1] == L'/'));
  if (qualified) {
    full = path;
  } else if (path == L"." || path == L"C:") {
    full = currentDirectory;
  } else {
    full = currentDirectory + L"\\" + path.substr(drive ? 2 : 0);
  }
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  return full;
}

class ApiPathFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    currentDirectory = L"C:\\work";
    fullPathCalls.clear();
    fullPathFails = false;
  }
  std::string Form(const std::string& path) {
    return N(ApiPathForm(W(path), FakeFullPath));
  }
};

TEST_F(ApiPathFormTest, LeavesShortPlainPathsAlone) {
  const char* paths[] = {"out\\T.csv", "./output", "C:T.csv",
                         "\\data\\x",  "T.csv",    "..\\csv"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path, Form(path));
  }
  // A fully qualified short path needs no look at the current directory.
  EXPECT_EQ("C:\\data\\T.dbf", Form("C:\\data\\T.dbf"));
  EXPECT_EQ("\\\\srv\\share\\T.csv", Form("\\\\srv\\share\\T.csv"));
  EXPECT_EQ(std::vector<std::string>({"out\\T.csv", "./output", "C:T.csv",
                                      "\\data\\x", "T.csv", "..\\csv"}),
            fullPathCalls);
}

TEST_F(ApiPathFormTest, KeepsDeviceNamesAsFileNames) {
  struct Case {
    const char* path;
    const char* expected;
    const char* fullPathOf;  // the one text given to GetFullPathNameW
  };
  const Case cases[] = {
      {"C:\\data\\CON.dbf", "\\\\?\\C:\\data\\CON.dbf", "C:\\data\\"},
      {"out/con", "\\\\?\\C:\\work\\out\\con", "out/"},
      {"NUL", "\\\\?\\C:\\work\\NUL", "."},
      {"C:aux.dbf", "\\\\?\\C:\\work\\aux.dbf", "C:"},
      {"out\\COM1\\T.csv", "\\\\?\\C:\\work\\out\\COM1\\T.csv", "out\\"},
      {"out\\LPT1\\", "\\\\?\\C:\\work\\out\\LPT1\\", "out\\"},
      {"\\\\srv\\share\\PRN.csv", "\\\\?\\UNC\\srv\\share\\PRN.csv",
       "\\\\srv\\share\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fullPathCalls.clear();
    EXPECT_EQ(c.expected, Form(c.path));
    EXPECT_EQ(std::vector<std::string>({c.fullPathOf}), fullPathCalls);
  }
}

// Listed names and settings that end in a dot or a blank name other
// entries than the usual rules would make of them ("data." is not "data").
TEST_F(ApiPathFormTest, KeepsTrailingDotsAndBlanksOfEveryElement) {
  struct Case {
    const char* path;
    const char* expected;
    const char* fullPathOf;
  };
  const Case cases[] = {
      {"in\\data.\\T.dbf", "\\\\?\\C:\\work\\in\\data.\\T.dbf", "in\\"},
      {"data.", "\\\\?\\C:\\work\\data.", "."},
      {"C:\\out ", "\\\\?\\C:\\out ", "C:\\"},
      {"C:\\out \\", "\\\\?\\C:\\out \\", "C:\\"},
      {"out\\CON.csv. . ", "\\\\?\\C:\\work\\out\\CON.csv. . ", "out\\"},
      {"\\\\srv\\share\\a \\b.\\*", "\\\\?\\UNC\\srv\\share\\a \\b.\\*",
       "\\\\srv\\share\\"},
      // "." and ".." behind such an element are resolved, never above the root.
      {"x.\\.\\y\\..\\z", "\\\\?\\C:\\work\\x.\\z", "."},
      {"C:\\a.\\..\\..\\..\\b", "\\\\?\\C:\\b", "C:\\"},
      {"\\\\srv\\share\\a.\\..\\..\\b", "\\\\?\\UNC\\srv\\share\\b",
       "\\\\srv\\share\\"},
      {"C:dir\\sub.\\/x", "\\\\?\\C:\\work\\dir\\sub.\\x", "C:dir\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fullPathCalls.clear();
    EXPECT_EQ(c.expected, Form(c.path));
    EXPECT_EQ(std::vector<std::string>({c.fullPathOf}), fullPathCalls);
  }
}

TEST_F(ApiPathFormTest, UsesTheFullFormFromTheLengthLimitOn) {
  std::string justShort = "C:\\" + std::string(kWinShortPathLimit - 4, 'a');
  ASSERT_EQ(kWinShortPathLimit - 1, justShort.size());
  EXPECT_EQ(justShort, Form(justShort));
  std::string atLimit = justShort + "b";
  EXPECT_EQ("\\\\?\\" + atLimit, Form(atLimit));
  std::string share = "\\\\srv\\share\\" + std::string(300, 'x');
  EXPECT_EQ("\\\\?\\UNC\\srv\\share\\" + std::string(300, 'x'), Form(share));
  // Separators are normalised by the full form, never left as slashes.
  EXPECT_EQ("\\\\?\\C:\\" + std::string(300, 'y') + "\\z",
            Form("C:/" + std::string(300, 'y') + "/z"));
}

TEST_F(ApiPathFormTest, CountsTheCurrentDirectoryOfRelativePaths) {
  currentDirectory = L"C:\\" + std::wstring(240, L'd');
  EXPECT_EQ("\\\\?\\" + N(currentDirectory) + "\\out\\T.csv",
            Form("out\\T.csv"));
  EXPECT_EQ("C:\\x", Form("C:\\x"));
}

TEST_F(ApiPathFormTest, LeavesDeviceAndVerbatimPathsAlone) {
  const std::string paths[] = {"\\\\?\\C:\\CON", "\\\\.\\COM1", "\\??\\C:\\nul",
                               "//?/C:/x",
                               "\\\\?\\C:\\" + std::string(400, 'a')};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(path, Form(path));
  }
  EXPECT_TRUE(fullPathCalls.empty());
}

TEST_F(ApiPathFormTest, PassesThePathOnWhenTheFullFormFails) {
  fullPathFails = true;
  EXPECT_EQ("C:\\data\\CON", Form("C:\\data\\CON"));
  std::string longPath = "C:\\" + std::string(300, 'a');
  EXPECT_EQ(longPath, Form(longPath));
}

TEST(ListPattern, AppendsTheWildcardWithoutDoublingSeparators) {
  struct Case {
    const char* directory;
    const char* pattern;
  };
  const Case cases[] = {
      {"C:\\dir", "C:\\dir\\*"},
      {"C:\\dir\\", "C:\\dir\\*"},
      {"dir/", "dir/*"},
      {"C:\\", "C:\\*"},
      {"C:", "C:*"},
      {".", ".\\*"},
      {"\\\\srv\\share", "\\\\srv\\share\\*"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(c.pattern, N(ListPattern(W(c.directory))));
  }
}

}  // namespace
}  // namespace quessel
