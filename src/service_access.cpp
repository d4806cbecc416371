#include "service_access.h"

#include <map>

#include "utils.h"

namespace quessel {

namespace {

constexpr char kSystemSid[] = "S-1-5-18";
constexpr char kLocalServiceSid[] = "S-1-5-19";
constexpr char kNetworkServiceSid[] = "S-1-5-20";
constexpr char kAdministratorsSid[] = "S-1-5-32-544";
constexpr char kTrustedInstallerSid[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool trusted(const std::string& name, const std::string& sid,
             const ServiceAccount& account) {
  if (sid == kSystemSid || sid == kAdministratorsSid ||
      sid == kTrustedInstallerSid) {
    return true;
  }
  if (!account.sid.empty()) return sid == account.sid;
  return !account.name.empty() && EqualFoldASCII(name, account.name);
}

// How icacls names the account: by SID, which holds in every language of
// the system, else by name.
std::string icaclsAccount(const std::string& name, const std::string& sid) {
  return sid.empty() ? "\"" + name + "\"" : "*" + sid;
}

std::string shown(const std::string& name, const std::string& sid) {
  return name.empty() ? sid : name;
}

// True when `inner` is `outer` or a path inside it, by the letters' case.
bool inside(const std::string& inner, const std::string& outer) {
  const std::string a = CleanPath(inner, PathStyle::windows);
  const std::string b = CleanPath(outer, PathStyle::windows);
  if (a.size() < b.size() || !EqualFoldASCII(a.substr(0, b.size()), b)) {
    return false;
  }
  return a.size() == b.size() || a[b.size()] == '\\' || b.back() == '\\';
}

}  // namespace

Result<ServiceAccount> ChooseServiceAccount(FileSystem& fs,
                                            const std::string& service,
                                            const std::string& account,
                                            const std::string& passwordFile) {
  ServiceAccount chosen;
  const struct {
    const char* given;
    const char* name;
    const char* sid;
  } kBuiltIn[] = {
      {"LocalSystem", "", kSystemSid},
      {"LocalService", "NT AUTHORITY\\LocalService", kLocalServiceSid},
      {"NetworkService", "NT AUTHORITY\\NetworkService", kNetworkServiceSid},
  };
  bool builtIn = account.empty();
  if (account.empty()) chosen.name = "NT SERVICE\\" + service;
  for (const auto& known : kBuiltIn) {
    if (EqualFoldASCII(account, known.given)) {
      chosen.name = known.name;
      chosen.sid = known.sid;
      builtIn = true;
    }
  }
  // A managed service account's password is the system's own.
  const bool managed = !account.empty() && account.back() == '$';
  if (builtIn || managed) {
    if (!passwordFile.empty()) {
      return Errorf("the account %s has no password; leave out --password-file",
                    account.empty() ? chosen.name : account);
    }
    if (managed) chosen.name = account;
    return chosen;
  }
  chosen.name = account;
  if (passwordFile.empty()) {
    return Errorf("--password-file FILE is needed for the account %s", account);
  }
  Result<std::string> text = fs.ReadWholeFile(passwordFile);
  if (!text.ok()) {
    return Errorf("read password file %s: %w", passwordFile, text.error());
  }
  const size_t end = text->find_first_of("\r\n");
  chosen.password = text->substr(0, end);
  if (chosen.password.empty()) {
    return Errorf("the password file %s holds no password", passwordFile);
  }
  return chosen;
}

bool GrantsChange(const AccessEntry& entry, bool folder) {
  uint32_t change = kAccessWriteData | kAccessAppendData | kAccessDelete |
                    kAccessWriteDac | kAccessWriteOwner | kAccessGenericAll |
                    kAccessGenericWrite;
  if (folder) change |= kAccessDeleteChild;
  return entry.allow && !entry.inheritOnly && (entry.mask & change) != 0;
}

Error CheckOnlyTrustedMayChange(AccessLists& lists, const std::string& path,
                                bool folder, const ServiceAccount& account,
                                const std::string& installer) {
  Result<AccessList> list = lists.Read(path);
  if (!list.ok()) return list.error();
  // The system reads the list in order: a deny entry takes its rights away
  // from the allow entries after it, never from those before.
  std::map<std::string, uint32_t> denied;
  for (const AccessEntry& entry : list->entries) {
    if (entry.inheritOnly) continue;
    const std::string key = entry.sid.empty() ? entry.account : entry.sid;
    if (!entry.allow) {
      denied[key] |= entry.mask;
      continue;
    }
    AccessEntry effective = entry;
    auto taken = denied.find(key);
    if (taken != denied.end()) {
      // Denied generic rights take the specific ones they stand for.
      uint32_t off = taken->second;
      if (off & kAccessGenericAll) off = ~0u;
      if (off & kAccessGenericWrite) {
        off |= kAccessWriteData | kAccessAppendData | kAccessGenericWrite;
      }
      effective.mask &= ~off;
    }
    // Only an administrator installs a service, and the files an
    // administrator unpacked list that administrator's own account.
    if (!GrantsChange(effective, folder) ||
        trusted(entry.account, entry.sid, account) ||
        (!installer.empty() && entry.sid == installer)) {
      continue;
    }
    // An inherited entry stays while the folder passes its own on: the
    // command copies those first, then takes the account's away.
    return Errorf(
        "%s may be changed by %s, and the service trusts it; as an "
        "administrator run: icacls \"%s\"%s /remove:g %s",
        path, shown(entry.account, entry.sid), path,
        entry.inherited ? " /inheritance:d" : "",
        icaclsAccount(entry.account, entry.sid));
  }
  return Error();
}

ServiceAccount RegisteredAccount(const std::string& registered) {
  std::string bare = registered;
  const std::string authority = "NT AUTHORITY\\";
  if (EqualFoldASCII(bare.substr(0, authority.size()), authority)) {
    bare = bare.substr(authority.size());
  }
  const struct {
    const char* name;
    ServiceAccount account;
  } kBuiltIn[] = {
      {"", {"", "", kSystemSid}},
      {"LocalSystem", {"", "", kSystemSid}},
      {"SYSTEM", {"", "", kSystemSid}},
      {"LocalService", {"NT AUTHORITY\\LocalService", "", kLocalServiceSid}},
      {"Local Service", {"NT AUTHORITY\\LocalService", "", kLocalServiceSid}},
      {"NetworkService",
       {"NT AUTHORITY\\NetworkService", "", kNetworkServiceSid}},
      {"Network Service",
       {"NT AUTHORITY\\NetworkService", "", kNetworkServiceSid}},
  };
  for (const auto& known : kBuiltIn) {
    if (EqualFoldASCII(bare, known.name)) return known.account;
  }
  return ServiceAccount{registered, "", ""};
}

bool NeedsServiceLogonRight(const ServiceAccount& account) {
  const std::string virtualAccounts = "NT SERVICE\\";
  return account.sid.empty() && !account.name.empty() &&
         !EqualFoldASCII(account.name.substr(0, virtualAccounts.size()),
                         virtualAccounts);
}

std::vector<AccessGrant> ServiceGrants(const std::string& dir,
                                       const std::string& outputDir,
                                       const std::string& watchDir,
                                       const std::string& logDir) {
  std::vector<AccessGrant> grants = {{dir, AccessRight::modify}};
  for (const std::string* written : {&outputDir, &logDir}) {
    bool covered = written->empty();
    for (const AccessGrant& grant : grants) {
      covered = covered || inside(*written, grant.path);
    }
    if (!covered) grants.push_back({*written, AccessRight::modify});
  }
  bool covered = false;
  for (const AccessGrant& grant : grants) {
    covered = covered || inside(watchDir, grant.path);
  }
  if (!covered) grants.push_back({watchDir, AccessRight::read});
  for (AccessGrant& grant : grants) {
    grant.share = grant.path.size() >= 2 &&
                  IsSeparator(grant.path[0], PathStyle::windows) &&
                  IsSeparator(grant.path[1], PathStyle::windows);
  }
  return grants;
}

std::string GrantLine(const std::string& account, const AccessGrant& grant) {
  const char* right = grant.right == AccessRight::modify ? "modify" : "read";
  if (grant.share) {
    // A virtual account and NetworkService reach a share as the computer
    // ("DOMAIN\COMPUTER$"), LocalService as nobody at all.
    return std::string(grant.path) +
           " is on a share, whose owner grants access: the service needs " +
           right + " there as " + account +
           " (for a virtual account or NetworkService: this computer's "
           "account, DOMAIN\\COMPUTER$)";
  }
  return "Granted " + account + " " + right + " on " + grant.path;
}

}  // namespace quessel
