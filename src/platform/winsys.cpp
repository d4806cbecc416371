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

uint32_t InputModeWithoutQuickEdit(uint32_t mode) {
  return (mode | kWinConsoleExtendedFlags) & ~kWinConsoleQuickEdit;
}

std::optional<uint32_t> ConsoleModeKeeper::Prepare(uint32_t found) {
  uint32_t wanted = InputModeWithoutQuickEdit(found);
  if (wanted == found) return std::nullopt;
  found_ = found;
  changed_.store(true);
  return wanted;
}

std::optional<uint32_t> ConsoleModeKeeper::Restore() {
  if (!changed_.exchange(false)) return std::nullopt;
  return found_;
}

std::string QuoteWindowsArgument(std::string_view arg) {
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
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::wstring OneLineMessage(std::wstring_view message) {
  size_t length = message.size();
  while (length > 0) {
    wchar_t last = message[length - 1];
    if (last != L'\r' && last != L'\n' && last != L' ' && last != L'\t') break;
    --length;
  }
  std::wstring line;
  line.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    wchar_t c = message[i];
    if (c == L'\r' && i + 1 < length && message[i + 1] == L'\n') continue;
    line.push_back(c == L'\r' || c == L'\n' ? L' ' : c);
  }
  return line;
}

}  // namespace quessel
