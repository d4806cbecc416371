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
/// the first line of `passwordFile`. A managed service account (a name
/// ending in "$") has no password. Fails with "--password-file FILE is
/// needed for the account <name>", "the account <name> has no password;
/// leave out --password-file", "read password file <file>: ..." or "the
/// password file <file> holds no password".
Result<ServiceAccount> ChooseServiceAccount(FileSystem& fs,
                                            const std::string& service,
                                            const std::string& account,
                                            const std::string& passwordFile);

/// The account of a service as the service manager keeps it (its
/// "account" of RegisteredService): "LocalSystem" (also empty or
/// "NT AUTHORITY\SYSTEM") and the other built-in accounts with their SIDs
/// (with or without "NT AUTHORITY\", any case, with or without the
/// blank), any other name as it is.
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
/// and the administrator who installs (the SID `installer`, empty: none)
/// may change `path` (a folder when `folder`): none other holds an entry
/// that GrantsChange and that no deny entry before it takes back. Fails
/// with "<path> may be changed by <account>, and the service trusts it; as
/// an administrator run: icacls ..." naming the command that takes the right
/// away, or with the seam's error.
Error CheckOnlyTrustedMayChange(AccessLists& lists, const std::string& path,
                                bool folder, const ServiceAccount& account,
                                const std::string& installer = {});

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
