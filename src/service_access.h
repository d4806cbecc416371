// Who the Windows service runs as and who may change what it trusts: the
// account chosen for it, the check that nobody but administrators and that
// account may change its executable, its folder, its working folder or its
// configuration, and the grants that give the account what it needs. The
// access lists themselves are the platform's (access_list.h), which tests
// replace.
#pragma once

#include <string>
#include <vector>

#include "platform/access_list.h"
#include "platform/platform.h"

namespace quessel {

/// The account a service runs under.
struct ServiceAccount {
  /// What the service manager registers: "NT SERVICE\<name>",
  /// "NT AUTHORITY\LocalService", a domain account; empty for LocalSystem.
  std::string name;
  /// The domain account's password; empty for every other account.
  std::string password;
  /// The SID's text of a built-in account; empty when only the system
  /// knows it.
  std::string sid;
};

/// The account of the service `service` for `--account account` (empty:
/// none given) and `--password-file passwordFile` (empty: none): its
/// virtual account "NT SERVICE\<service>" by default; "LocalSystem",
/// "LocalService" and "NetworkService" (any case) as the system's built-in
/// accounts; any other name as a domain or local account whose password is
/// the first line of `passwordFile` (UTF-8 with or without a byte-order
/// mark, UTF-16 with one). A managed service account (a name ending in
/// "$") has no password. Fails with "--password-file FILE is needed for
/// the account <name>", "the account <name> has no password; leave out
/// --password-file", "read password file <file>: ...", "the password file
/// <file> is neither UTF-8 nor UTF-16 with a byte-order mark; save it as
/// UTF-8" or "the password file <file> holds no password".
Result<ServiceAccount> ChooseServiceAccount(FileSystem& fs,
                                            const std::string& service,
                                            const std::string& account,
                                            const std::string& passwordFile);

/// The SID's text of the virtual account `account` ("NT SERVICE\<name>",
/// any case), which the system derives from the name alone: "S-1-5-80"
/// and the SHA-1 of the upper-case name in UTF-16LE as five 32-bit parts.
/// Empty for any other account, and for a name beyond ASCII, whose upper
/// case only the system knows.
std::string VirtualAccountSid(const std::string& account);

/// The SID's text of `account` known without asking the system: its own,
/// or that of a virtual account; empty when only the system knows it.
std::string AccountSid(const ServiceAccount& account);

/// The account of a service as the service manager keeps it (its
/// "account" of RegisteredService): "LocalSystem" (also empty or
/// "NT AUTHORITY\SYSTEM") and the other built-in accounts with their SIDs
/// (with or without "NT AUTHORITY\", any case, with or without the
/// blank), a virtual account with its SID, any other name as it is.
ServiceAccount RegisteredAccount(const std::string& registered);

/// True when the service manager starts a service as `account` only once
/// the account holds the right to log on as a service: a domain or local
/// account, or a managed service account. The system's built-in accounts
/// and a virtual account ("NT SERVICE\<name>") hold it by themselves.
bool NeedsServiceLogonRight(const ServiceAccount& account);

/// True when `entry`, on a folder when `folder`, lets its account write,
/// replace, delete or re-permission the object.
bool GrantsChange(const AccessEntry& entry, bool folder);

/// Checks that only SYSTEM, Administrators, TrustedInstaller, `account`
/// (by its SID where AccountSid knows it) and the administrator who
/// installs (the SID `installer`, empty: none) may change `path` (a folder
/// when `folder`): one of them owns it, and none other holds an entry that
/// GrantsChange and that no deny entry before it takes back. Fails with
/// "<path> is owned by <account>, who may change its access list, ...;
/// as an administrator run: icacls "<path>" /setowner *S-1-5-32-544" or
/// "<path> may be changed by <account>, and the service trusts it; as an
/// administrator run: icacls ..." naming the command that takes the right
/// away, or with the seam's error.
Error CheckOnlyTrustedMayChange(AccessLists& lists, const std::string& path,
                                bool folder, const ServiceAccount& account,
                                const std::string& installer = {});

/// Checks every folder from the root of `folder`'s volume down to
/// `folder` (absolute, Windows style) as CheckOnlyTrustedMayChange checks
/// owners, so that nobody else can put another folder in its place:
/// none may be deleted, renamed or re-permissioned (delete, write-DAC or
/// write-owner on it, delete-child on the one above), and where a folder
/// is missing nobody may make it (add-subfolder on the last one there).
/// Fails with "<folder> may be deleted or renamed by <account>, and the
/// service trusts what is inside; as an administrator run: icacls
/// "<folder whose list holds the entry>" ...", the owner's error, or the
/// seam's error.
Error CheckFoldersOnTheWay(AccessLists& lists, const std::string& folder,
                           const ServiceAccount& account,
                           const std::string& installer);

/// One grant that install makes.
struct AccessGrant {
  std::string path;
  AccessRight right;
  /// On a share ("\\server\share..."), whose own list decides: the
  /// grant is the share owner's to make, install only says so.
  bool share = false;
};

/// What the account of a service in `dir` needs, no more: modify on `dir`,
/// `outputDir` and `logDir` (the folder of the log file, where rotation
/// renames and makes files; empty: none of its own), read on `watchDir`
/// (all absolute, in the Windows style, as the service sees them); a
/// folder inside one that gets modify needs nothing more.
std::vector<AccessGrant> ServiceGrants(const std::string& dir,
                                       const std::string& outputDir,
                                       const std::string& watchDir,
                                       const std::string& logDir = {});

/// The line install prints for a grant: "Granted <account> modify on
/// <path>" or "... read on <path>"; for one on a share, what to ask of the
/// share's owner instead.
std::string GrantLine(const std::string& account, const AccessGrant& grant);

}  // namespace quessel
