#include "platform/winsys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/wtf8.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

namespace quessel {
namespace {

std::wstring W(std::string_view text) {
  return UTF16FromUTF8(text, UTF8Flavor::wtf8);
}
std::string N(const std::wstring& units) { return WTF8FromUTF16(units); }

TEST(WinErrorKind, TellsOnlyLockViolationsApart) {
  EXPECT_EQ(ErrorKind::lockViolation, WinErrorKind(kWinErrorLockViolation));
  // A sharing violation comes from opening, not from a locked region; access
  // refused and the rest are no reason to wait.
  for (uint32_t code :
       {0u, 2u, 3u, kWinErrorAccessDenied, kWinErrorSharingViolation,
        158u /* ERROR_NOT_LOCKED */, 167u /* ERROR_LOCK_FAILED */}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ErrorKind::other, WinErrorKind(code));
  }
}

// Only a missing form of the call sends the rename on to the next form;
// a hold, a refusal or a missing directory must fail the step as it is.
TEST(IsUnsupportedRenameCode, OnlyMissingFormsOfTheCall) {
  for (uint32_t code : {1u, 50u, 87u, 120u}) {
    EXPECT_TRUE(IsUnsupportedRenameCode(code)) << code;
  }
  for (uint32_t code :
       {0u, 2u, 3u, kWinErrorAccessDenied, kWinErrorSharingViolation,
        kWinErrorLockViolation, 17u /* ERROR_NOT_SAME_DEVICE */,
        183u /* ERROR_ALREADY_EXISTS */}) {
    EXPECT_FALSE(IsUnsupportedRenameCode(code)) << code;
  }
}

// A volume without the POSIX rename (FAT, exFAT, many shares) is found
// out once per directory: later renames there begin with the form that
// works, other directories keep trying the best form, and what a directory
// learned never goes back to a form it lacks.
TEST(RenameForms, RememberedPerDirectory) {
  RenameForms forms;
  EXPECT_EQ(RenameForm::posixByHandle, forms.First("E:\\out"));
  forms.Missing("E:\\out", RenameForm::posixByHandle);
  EXPECT_EQ(RenameForm::byHandle, forms.First("E:\\out"));
  EXPECT_EQ(RenameForm::posixByHandle, forms.First("C:\\out"));
  forms.Missing("\\\\server\\share", RenameForm::posixByHandle);
  forms.Missing("\\\\server\\share", RenameForm::byHandle);
  EXPECT_EQ(RenameForm::byName, forms.First("\\\\server\\share"));
  // A late report of the first form changes nothing; the last has no next.
  forms.Missing("\\\\server\\share", RenameForm::posixByHandle);
  forms.Missing("\\\\server\\share", RenameForm::byName);
  EXPECT_EQ(RenameForm::byName, forms.First("\\\\server\\share"));
}

// A rename refused while another program has the target open is a held
// target only where the form cannot replace an open file: the POSIX form
// can (a holder without delete sharing is a brief hold to wait out).
TEST(RenameErrorKind, HeldTargetOnlyForFormsThatCannotReplaceOpenFiles) {
  const struct {
    const char* what;
    uint32_t code;
    RenameForm form;
    bool open;
    ErrorKind kind;
  } cases[] = {
      {"by handle, held with delete sharing", kWinErrorAccessDenied,
       RenameForm::byHandle, true, ErrorKind::heldTarget},
      {"by name, held with delete sharing", kWinErrorAccessDenied,
       RenameForm::byName, true, ErrorKind::heldTarget},
      {"by name, held without delete sharing", kWinErrorSharingViolation,
       RenameForm::byName, true, ErrorKind::heldTarget},
      {"POSIX, held without delete sharing", kWinErrorSharingViolation,
       RenameForm::posixByHandle, true, ErrorKind::other},
      {"access denied, nothing open", kWinErrorAccessDenied, RenameForm::byName,
       false, ErrorKind::other},
      {"lock violation", kWinErrorLockViolation, RenameForm::byName, true,
       ErrorKind::lockViolation},
      {"path not found", 3u, RenameForm::byHandle, true, ErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.kind, RenameErrorKind(c.code, c.form, c.open));
  }
}

// Which access lists go with a replaced CSV: a protected one, and one with
// an entry set on the file itself; not one the folder passes on alone.
TEST(AccessListIsItsOwn, ProtectedOrWithAnEntryOfItsOwn) {
  const uint8_t inherited[] = {0x10, 0x13, 0x10};
  const uint8_t oneOwn[] = {0x10, 0x00, 0x10};
  const uint8_t ownInheritable[] = {0x03};  // container and object inherit
  EXPECT_TRUE(AccessListIsItsOwn(true, inherited, 3));
  EXPECT_TRUE(AccessListIsItsOwn(true, nullptr, 0));
  EXPECT_FALSE(AccessListIsItsOwn(false, inherited, 3));
  EXPECT_FALSE(AccessListIsItsOwn(false, nullptr, 0));
  EXPECT_TRUE(AccessListIsItsOwn(false, oneOwn, 3));
  EXPECT_TRUE(AccessListIsItsOwn(false, ownInheritable, 1));
}

TEST(InputModeWithoutQuickEdit, ClearsQuickEditAndKeepsEverythingElse) {
  struct Case {
    const char* comment;
    uint32_t mode;
    uint32_t expected;
  };
  const Case cases[] = {
      // Processed, line and echo input, insert, QuickEdit, extended flags
      // and auto position: a console window's usual mode.
      {"default console", 0x1F7, 0x1B7},
      {"QuickEdit already off", 0x1B7, 0x1B7},
      // Without the extended flag a change of QuickEdit would be ignored.
      {"no extended flag", 0x47, 0x87},
      {"nothing set", 0x0, 0x80},
      {"virtual terminal input kept", 0x2F7, 0x2B7},
      {"every bit", 0xFFFFFFFF, 0xFFFFFFBF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(c.expected, InputModeWithoutQuickEdit(c.mode));
  }
}

TEST(OneLineMessage, MakesInnerBreaksBlanksAndDropsTrailingOnes) {
  struct Case {
    const char* message;
    const char* line;
  };
  const Case cases[] = {
      {"Access is denied.\r\n", "Access is denied."},
      {"The wrong diskette is in the drive.\r\nInsert %2 (Volume Serial "
       "Number: "
       "%3) into drive %1.\r\n",
       "The wrong diskette is in the drive. Insert %2 (Volume Serial Number: "
       "%3) "
       "into drive %1."},
      {"one\ntwo\rthree\r\n\r\nfour", "one two three  four"},
      {"trailing blanks and tabs \t\r\n \n", "trailing blanks and tabs"},
      {"\r\nleading break", " leading break"},
      {"\r\n \t", ""},
      {"", ""},
      {"no break at all", "no break at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.line, N(OneLineMessage(W(c.message))));
  }
}

TEST(ConsoleModeKeeper, GivesTheFoundModeBackOnceAndOnlyWhenItChangedIt) {
  const uint32_t found = 0x1F7;  // the default of a console, QuickEdit on
  ConsoleModeKeeper keeper;
  EXPECT_FALSE(keeper.Restore());
  EXPECT_EQ(std::optional<uint32_t>(0x1B7), keeper.Prepare(found));
  EXPECT_EQ(std::optional<uint32_t>(found), keeper.Restore());
  // Every end of the service calls it; the mode goes back once.
  EXPECT_FALSE(keeper.Restore());

  // QuickEdit already off: nothing set, nothing to give back.
  ConsoleModeKeeper off;
  EXPECT_FALSE(off.Prepare(0x1B7));
  EXPECT_FALSE(off.Restore());

  // Setting the mode failed: giving the old one back would change nothing
  // but could undo what the user set since.
  ConsoleModeKeeper failed;
  ASSERT_TRUE(failed.Prepare(found));
  failed.Forget();
  EXPECT_FALSE(failed.Restore());
}

TEST(QuoteWindowsArgument, IsReadBackAsTheSameArgument) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case kCases[] = {
      {"quessel", "quessel"},
      {"C:\\data\\", "C:\\data\\"},  // backslashes alone stand for themselves
      {"", "\"\""},
      {"my data", "\"my data\""},
      {"tab\there", "\"tab\there\""},
      // Before the closing quote, backslashes are doubled.
      {"C:\\my data\\", "\"C:\\my data\\\\\""},
      // Before an inner quote, doubled and one more for the quote.
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\\\\server\\share x", "\"\\\\server\\share x\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(c.quoted, QuoteWindowsArgument(c.arg));
#ifdef _WIN32
    // The system's own reading of a command line gives the argument back.
    std::wstring line = W("x.exe " + QuoteWindowsArgument(c.arg));
    int count = 0;
    wchar_t** args = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(nullptr, args);
    EXPECT_EQ(2, count);
    if (count == 2) {
      EXPECT_EQ(c.arg, N(args[1]));
    }
    ::LocalFree(args);
#endif
  }
}

TEST(SplitWindowsCommandLine, ReadsArgumentsAsTheSystemDoes) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"q.exe", {"q.exe"}},
      {"\"C:\\Program Files\\q\\q.exe\" service run",
       {"C:\\Program Files\\q\\q.exe", "service", "run"}},
      // The program's name knows no escapes: its backslash stays.
      {"C:\\q\\ --dir x", {"C:\\q\\", "--dir", "x"}},
      {"q.exe  \t a\tb  ", {"q.exe", "a", "b"}},
      {"q.exe \"\" x", {"q.exe", "", "x"}},
      {"q.exe \"my data\"", {"q.exe", "my data"}},
      {"q.exe a\"b c\"d", {"q.exe", "ab cd"}},
      // Backslashes stand for themselves unless a quote follows them.
      {"q.exe C:\\data\\ \\\\server\\share",
       {"q.exe", "C:\\data\\", "\\\\server\\share"}},
      {"q.exe \"C:\\my data\\\\\"", {"q.exe", "C:\\my data\\"}},
      {"q.exe a\\\"b", {"q.exe", "a\"b"}},
      {"q.exe a\\\\\\\"b", {"q.exe", "a\\\"b"}},
      {"q.exe a\\\\\"b c\"", {"q.exe", "a\\b c"}},
      // A run of quotes: every third is a literal one.
      {"q.exe \"a\"\"b\"", {"q.exe", "a\"b"}},
      {"q.exe \"\"\"a\"", {"q.exe", "\"a"}},
      {"q.exe \"a\"\" b\"", {"q.exe", "a\"", "b"}},
      // An open quote runs to the end.
      {"q.exe \"a b", {"q.exe", "a b"}},
      {"q.exe caf\xc3\xa9 \xe6\x97\xa5",
       {"q.exe", "caf\xc3\xa9", "\xe6\x97\xa5"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args;
    for (const std::wstring& arg : SplitWindowsCommandLine(W(c.line))) {
      args.push_back(N(arg));
    }
    EXPECT_EQ(c.args, args);
#ifdef _WIN32
    // The system's reading, which the service no longer links.
    int count = 0;
    wchar_t** system = ::CommandLineToArgvW(W(c.line).c_str(), &count);
    ASSERT_NE(nullptr, system);
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) expected.push_back(N(system[i]));
    ::LocalFree(system);
    EXPECT_EQ(expected, args);
#endif
  }
}

TEST(SplitWindowsCommandLine, GivesBackWhatQuoteWindowsArgumentWrote) {
  const std::vector<std::string> args = {"C:\\Program Files\\q\\q.exe",
                                         "",
                                         "a b",
                                         "C:\\my data\\",
                                         "say \"hi\"",
                                         "a\\\"b",
                                         "\\\\",
                                         "\"",
                                         "\t",
                                         "\\\\server\\share x\\"};
  std::string line = "\"" + args[0] + "\"";
  for (size_t i = 1; i < args.size(); ++i) {
    line += " " + QuoteWindowsArgument(args[i]);
  }
  std::vector<std::string> read;
  for (const std::wstring& arg : SplitWindowsCommandLine(W(line))) {
    read.push_back(N(arg));
  }
  EXPECT_EQ(args, read);
}

// The manager's codes as a Windows service receives them, to the control
// the service answers (HandleServiceControl).
TEST(ServiceControlOfCode, KnowsTheControlsTheServiceTakes) {
  const std::pair<uint32_t, ServiceControl> cases[] = {
      {1, ServiceControl::stop},     {4, ServiceControl::interrogate},
      {5, ServiceControl::shutdown}, {6, ServiceControl::paramChange},
      {2, ServiceControl::other},    {3, ServiceControl::other},
      {0x0F, ServiceControl::other}, {128, ServiceControl::other},
  };
  for (const auto& [code, control] : cases) {
    EXPECT_EQ(control, ServiceControlOfCode(code)) << code;
  }
}

}  // namespace
}  // namespace quessel
