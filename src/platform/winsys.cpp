/*
 * Maps Windows error and service control codes to the core's kinds, remembers per directory which
 * rename form to try first, and holds the pure rules for console input mode, access-list
 * ownership, command-line quoting and splitting, and one-line messages. RenameForms is fed by
 * Missing after a form fails with an IsUnsupportedRenameCode code, and read by First before the
 * next rename there. ConsoleModeKeeper expects Prepare first, then Forget if setting the mode
 * failed, and Restore at the end.
 */
#include "winsys.h"

namespace quessel {

ErrorKind WinErrorKind(uint32_t code) {
  return code == kWinErrorLockViolation ? ErrorKind::lockViolation
                                        : ErrorKind::other;
}

bool IsUnsupportedRenameCode(uint32_t code) {
  switch (code) {
    case 1:    // ERROR_INVALID_FUNCTION
    case 50:   // ERROR_NOT_SUPPORTED
    case 87:   // ERROR_INVALID_PARAMETER
    case 120:  // ERROR_CALL_NOT_IMPLEMENTED
      return true;
    default:
      return false;
  }
}

RenameForm RenameForms::First(const std::string& dir) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A directory never seen starts with the best form, posixByHandle.
  auto known = first_.find(dir);
  return known == first_.end() ? RenameForm::posixByHandle : known->second;
}

void RenameForms::Missing(const std::string& dir, RenameForm form) {
  // byName is the last form, so its failure moves nothing.
  if (form == RenameForm::byName) return;
  const auto next = static_cast<RenameForm>(static_cast<uint8_t>(form) + 1);
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace keeps an existing entry, and the comparison only moves it forward: with byHandle
  // already known, a late report that posixByHandle is missing (next = byHandle) changes nothing.
  RenameForm& first = first_.emplace(dir, next).first->second;
  if (first < next) first = next;
}

ErrorKind RenameErrorKind(uint32_t code, RenameForm form, bool targetOpen) {
  const bool refused =
      code == kWinErrorAccessDenied || code == kWinErrorSharingViolation;
  // The POSIX form replaces targets open with deletion shared, so its refusal is not put down to
  // the held target.
  if (refused && targetOpen && form != RenameForm::posixByHandle) {
    return ErrorKind::heldTarget;
  }
  return WinErrorKind(code);
}

bool AccessListIsItsOwn(bool isProtected, const uint8_t* aceFlags,
                        size_t count) {
  constexpr uint8_t kInherited = 0x10;  // INHERITED_ACE
  if (isProtected) return true;
  // Any entry without INHERITED_ACE makes the list the file's own; an unprotected empty list
  // (count 0) is not.
  for (size_t i = 0; i < count; ++i) {
    if ((aceFlags[i] & kInherited) == 0) return true;
  }
  return false;
}

uint32_t InputModeWithoutQuickEdit(uint32_t mode) {
  return (mode | kWinConsoleExtendedFlags) & ~kWinConsoleQuickEdit;
}

std::optional<uint32_t> ConsoleModeKeeper::Prepare(uint32_t found) {
  uint32_t wanted = InputModeWithoutQuickEdit(found);
  // Nothing is stored when QuickEdit is already off and the extended flag set, so Restore then
  // gives nothing.
  if (wanted == found) return std::nullopt;
  found_ = found;
  changed_.store(true);
  return wanted;
}

std::optional<uint32_t> ConsoleModeKeeper::Restore() {
  // exchange lets only the first caller, from whichever thread, get the mode back.
  if (!changed_.exchange(false)) return std::nullopt;
  return found_;
}

std::string QuoteWindowsArgument(std::string_view arg) {
  // An empty argument is quoted, since bare it would leave no trace on the line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes stand for themselves unless a quote follows them.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // The closing quote follows, so a trailing run doubles: `a b\` becomes `"a b\\"`.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::vector<std::wstring> SplitWindowsCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  // The program's name: a path, which holds no quotes, so none are escaped.
  std::wstring name;
  // A quoted name ends at the next quote; an unclosed one takes the rest of the line.
  if (i < n && line[i] == L'"') {
    for (++i; i < n && line[i] != L'"'; ++i) name.push_back(line[i]);
    if (i < n) ++i;
  } else {
    for (; i < n && !blank(line[i]); ++i) name.push_back(line[i]);
  }
  args.push_back(std::move(name));
  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::wstring arg;
    // 1 inside a quoted part; the count of a run of quotes follows the
    // system: every third quote of a run is a literal one.
    int quotes = 0;
    size_t backslashes = 0;
    // A blank or tab ends the argument only outside a quoted part.
    while (i < n && (quotes != 0 || !blank(line[i]))) {
      const wchar_t c = line[i++];
      if (c == L'\\') {
        arg.push_back(c);
        ++backslashes;
        continue;
      }
      if (c != L'"') {
        arg.push_back(c);
        backslashes = 0;
        continue;
      }
      // An even run keeps half its backslashes and the quote toggles grouping; an odd run keeps
      // half and the quote is literal: `a\\\"` trims to `a\` and appends a quote.
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg.push_back(L'"');
      }
      backslashes = 0;
      // Following quotes count on: a third pushes a literal quote and resets the count, so `"""`
      // gives one quote.
      for (; i < n && line[i] == L'"'; ++i) {
        if (++quotes == 3) {
          arg.push_back(L'"');
          quotes = 0;
        }
      }
      // An opening and a closing quote end the group.
      if (quotes == 2) quotes = 0;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::wstring OneLineMessage(std::wstring_view message) {
  size_t length = message.size();
  // Trailing breaks and blanks go first, so no inner break becomes a trailing blank.
  while (length > 0) {
    wchar_t last = message[length - 1];
    if (last != L'\r' && last != L'\n' && last != L' ' && last != L'\t') break;
    --length;
  }
  std::wstring line;
  line.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    wchar_t c = message[i];
    // The LF of a CR LF pair alone becomes the blank.
    if (c == L'\r' && i + 1 < length && message[i + 1] == L'\n') continue;
    line.push_back(c == L'\r' || c == L'\n' ? L' ' : c);
  }
  return line;
}

ServiceControl ServiceControlOfCode(uint32_t code) {
  // SERVICE_CONTROL_STOP, _INTERROGATE, _SHUTDOWN and _PARAMCHANGE.
  switch (code) {
    case 1:
      return ServiceControl::stop;
    case 4:
      return ServiceControl::interrogate;
    case 5:
      return ServiceControl::shutdown;
    case 6:
      return ServiceControl::paramChange;
    default:
      return ServiceControl::other;
  }
}

}  // namespace quessel
