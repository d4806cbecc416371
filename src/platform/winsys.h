// The Windows rules of the platform layer, beyond paths, that need no
// Windows API: which system errors the core tells apart, the console input
// mode the service runs with, and the one-line form of system messages.
// Pure code, built and tested on every target; a std::wstring here holds
// UTF-16 code units.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../error.h"
#include "service_manager.h"

namespace quessel {

/// Windows system error codes the rules below and their tests name.
constexpr uint32_t kWinErrorFileNotFound = 2;
constexpr uint32_t kWinErrorPathNotFound = 3;
constexpr uint32_t kWinErrorAccessDenied = 5;
constexpr uint32_t kWinErrorSharingViolation = 32;
constexpr uint32_t kWinErrorLockViolation = 33;

/// The kind of a file error with the Windows system error `code`: a lock
/// violation (a read of a region another program has locked) is told
/// apart; every other code is `other`.
ErrorKind WinErrorKind(uint32_t code);

/// True when a rename through a file handle failed with `code` because
/// the system, the file system or the share lacks that form of the call
/// (invalid function or parameter, not supported, not implemented), so
/// that the next form is worth trying; 0 and real failures say false.
bool IsUnsupportedRenameCode(uint32_t code);

/// The ways of putting a file in place of another, best first: by handle
/// with POSIX semantics (replaces a target that others have open sharing
/// deletion), by handle, and by name (which needs the handle closed).
enum class RenameForm : uint8_t { posixByHandle, byHandle, byName };

/// Which rename forms the volume of each directory offers, learned from
/// the failures that say a form is missing there (IsUnsupportedRenameCode),
/// so that later renames in that directory begin with the first form that
/// works instead of paying for the missing ones each time. Kept for the
/// life of the process; safe to use from several threads.
class RenameForms {
 public:
  /// The form to try first in directory `dir`.
  RenameForm First(const std::string& dir) const;
  /// Form `form` is missing in `dir`: the next one is tried first from now
  /// on (never past byName).
  void Missing(const std::string& dir, RenameForm form);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, RenameForm> first_;
};

/// What a rename that failed with `code` in form `form` tells when the
/// target is open by another program (`targetOpen`): a target the form
/// cannot replace while it is open (access denied or a sharing violation
/// from a form other than the POSIX one, which replaces open files that
/// share deletion) is ErrorKind::heldTarget; anything else is the kind of
/// the code (WinErrorKind).
ErrorKind RenameErrorKind(uint32_t code, RenameForm form, bool targetOpen);

/// Whether an access list is a file's own, to be kept when the file is
/// replaced: protected from inheritance (`isProtected`), or holding an
/// entry whose flags (`aceFlags`, one byte per entry) lack the inherited
/// flag (0x10). A list made only of what the folder passes on is not.
bool AccessListIsItsOwn(bool isProtected, const uint8_t* aceFlags,
                        size_t count);

/// Console input mode bits: QuickEdit (a click starts a selection, which
/// holds every write to the console until it ends), and the flag without
/// which a change of QuickEdit is ignored.
constexpr uint32_t kWinConsoleQuickEdit = 0x40;
constexpr uint32_t kWinConsoleExtendedFlags = 0x80;

/// The console input mode `mode` with QuickEdit off and every other
/// setting as it was.
uint32_t InputModeWithoutQuickEdit(uint32_t mode);

/// The console input mode the service found, kept so that it goes back
/// once, at whichever end of the service comes first: the console belongs
/// to the shell that started the service as well.
class ConsoleModeKeeper {
 public:
  /// Takes the input mode found at start; returns the mode to set (that
  /// mode without QuickEdit), or nothing when it needs no change.
  std::optional<uint32_t> Prepare(uint32_t found);
  /// Setting the mode failed: there is nothing to give back.
  void Forget() { changed_.store(false); }
  /// The mode to set back, the first time only; nothing when Prepare set
  /// none.
  std::optional<uint32_t> Restore();

 private:
  std::atomic<bool> changed_{false};
  uint32_t found_ = 0;
};

/// `arg` written so that the Windows command-line rules
/// (CommandLineToArgvW) read it back as exactly `arg`: as it is when it
/// holds no blank, tab or quote and is not empty, else between quotes,
/// with the backslashes before a quote (or before the closing quote)
/// doubled and each quote escaped.
std::string QuoteWindowsArgument(std::string_view arg);

/// The arguments of the Windows command line `line`, as the documented
/// rules of CommandLineToArgvW read it (QuoteWindowsArgument inverts
/// them): the program's name first, up to its closing quote when it begins
/// with one, else up to a blank or tab, with no escapes; then arguments
/// separated by blanks and tabs, where quotes group, 2n backslashes before
/// a quote stand for n and the quote groups, 2n+1 stand for n and a
/// literal quote, other backslashes for themselves, and in a run of quotes
/// every third one is a literal quote. Own code rather than the system's, whose
/// library would make the process a GUI process.
std::vector<std::wstring> SplitWindowsCommandLine(std::wstring_view line);

/// `message` as one line: trailing line breaks, blanks and tabs removed,
/// and every inner line break (CR LF, or a lone CR or LF) made one blank.
std::wstring OneLineMessage(std::wstring_view message);

/// The control a service manager's control code stands for: the codes of
/// stop (1), interrogate (4), shutdown (5) and parameter change (6); any
/// other is `other`.
ServiceControl ServiceControlOfCode(uint32_t code);

}  // namespace quessel
