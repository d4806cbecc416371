#include "platform/winsys.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/wtf8.h"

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

}  // namespace
}  // namespace quessel
