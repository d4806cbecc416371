#include "service_access.h"

#include <map>

#include "sha1.h"
#include "utf8.h"
#include "utils.h"

namespace quessel {

namespace {

constexpr char kSystemSid[] = "S-1-5-18";
constexpr char kLocalServiceSid[] = "S-1-5-19";
constexpr char kNetworkServiceSid[] = "S-1-5-20";
constexpr char kAdministratorsSid[] = "S-1-5-32-544";
constexpr char kTrustedInstallerSid[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

constexpr char kVirtualAccounts[] = "NT SERVICE\\";

bool trusted(const std::string& name, const std::string& sid,
             const ServiceAccount& account, const std::string& installer) {
  if (sid == kSystemSid || sid == kAdministratorsSid ||
      sid == kTrustedInstallerSid) {
    return true;
  }
  // Only an administrator installs a service, and the files an
  // administrator unpacked list that administrator's own account.
  if (!installer.empty() && sid == installer) return true;
  const std::string own = AccountSid(account);
  if (!own.empty()) return sid == own;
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

// The rights that change an object or its list: on a folder also the
// deletion of what is inside.
uint32_t changeRights(bool folder) {
  uint32_t change = kAccessWriteData | kAccessAppendData | kAccessDelete |
                    kAccessWriteDac | kAccessWriteOwner | kAccessGenericWrite;
  if (folder) change |= kAccessDeleteChild;
  return change;
}

// The first entry of `list` that lets an account other than the trusted
// ones do any of `rights`, once the deny entries before it took theirs
// back; null when none does.
const AccessEntry* firstUntrusted(const AccessList& list, uint32_t rights,
                                  const ServiceAccount& account,
                                  const std::string& installer) {
  // The system reads the list in order: a deny entry takes its rights away
  // from the allow entries after it, never from those before.
  std::map<std::string, uint32_t> denied;
  for (const AccessEntry& entry : list.entries) {
    if (entry.inheritOnly) continue;
    const std::string key = entry.sid.empty() ? entry.account : entry.sid;
    if (!entry.allow) {
      denied[key] |= entry.mask;
      continue;
    }
    uint32_t mask = entry.mask;
    auto taken = denied.find(key);
    if (taken != denied.end()) {
      // Denied generic rights take the specific ones they stand for.
      uint32_t off = taken->second;
      if (off & kAccessGenericAll) off = ~0u;
      if (off & kAccessGenericWrite) {
        off |= kAccessWriteData | kAccessAppendData | kAccessGenericWrite;
      }
      mask &= ~off;
    }
    // Full control holds every right there is.
    if ((mask & kAccessGenericAll) != 0) mask = ~0u;
    if ((mask & rights) != 0 &&
        !trusted(entry.account, entry.sid, account, installer)) {
      return &entry;
    }
  }
  return nullptr;
}

// The refusal of `entry` on `listed`'s list: "<what> by <account>, and the
// service trusts <trusts>; as an administrator run: icacls ...". An
// inherited entry stays while the folder passes its own on: the command
// copies those first, then takes the account's away.
Error refusal(const std::string& what, const std::string& trusts,
              const std::string& listed, const AccessEntry& entry) {
  return Errorf(
      "%s by %s, and the service trusts %s; as an administrator run: icacls "
      "\"%s\"%s /remove:g %s",
      what, shown(entry.account, entry.sid), trusts, listed,
      entry.inherited ? " /inheritance:d" : "",
      icaclsAccount(entry.account, entry.sid));
}

// The owner may change the list whatever it says, so an owner the service
// does not trust is refused as an entry would be.
Error checkOwner(const std::string& path, const AccessList& list,
                 const ServiceAccount& account, const std::string& installer) {
  if (list.ownerSid.empty() ||
      trusted(list.owner, list.ownerSid, account, installer)) {
    return Error();
  }
  return Errorf(
      "%s is owned by %s, who may change its access list, and the service "
      "trusts it; as an administrator run: icacls \"%s\" /setowner %s",
      path, shown(list.owner, list.ownerSid), path,
      std::string("*") + kAdministratorsSid);
}

// True for the system's codes of a path that is not there.
bool missing(const Error& e) { return e.Code() == 2 || e.Code() == 3; }

// Bytes of a password file as UTF-8: UTF-16 with its byte-order mark
// (what PowerShell 5.1 writes), UTF-8 with or without one; empty when the
// bytes are none of these.
bool passwordText(const std::string& bytes, std::string& text) {
  auto starts = [&](const char* mark) {
    return bytes.compare(0, std::char_traits<char>::length(mark), mark) == 0;
  };
  if (starts("\xff\xfe") || starts("\xfe\xff")) {
    const bool little = bytes[0] == '\xff';
    if (bytes.size() % 2 != 0) return false;
    text.clear();
    for (size_t i = 2; i < bytes.size(); i += 2) {
      auto unit = [&](size_t at) -> char32_t {
        const auto lo = static_cast<uint8_t>(bytes[at + (little ? 0 : 1)]);
        const auto hi = static_cast<uint8_t>(bytes[at + (little ? 1 : 0)]);
        return char32_t{lo} | char32_t{hi} << 8;
      };
      char32_t c = unit(i);
      if (c >= 0xdc00 && c <= 0xdfff) return false;
      if (c >= 0xd800 && c <= 0xdbff) {
        if (i + 2 >= bytes.size()) return false;
        const char32_t low = unit(i + 2);
        if (low < 0xdc00 || low > 0xdfff) return false;
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      }
      if (c == 0) return false;
      AppendUTF8(text, c);
    }
    return true;
  }
  text = starts("\xef\xbb\xbf") ? bytes.substr(3) : bytes;
  // A NUL is in no password, and in every UTF-16 text without a mark.
  char32_t c = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t length = DecodeUTF8(std::string_view(text).substr(at), c);
    if (length == 0 || c == 0) return false;
    at += length;
  }
  return true;
}

}  // namespace

std::string VirtualAccountSid(const std::string& account) {
  const size_t prefix = std::char_traits<char>::length(kVirtualAccounts);
  if (account.size() <= prefix ||
      !EqualFoldASCII(account.substr(0, prefix), kVirtualAccounts)) {
    return std::string();
  }
  // The system upper-cases the name by its own table; for a name beyond
  // ASCII that is its to tell.
  std::string utf16;
  for (size_t i = prefix; i < account.size(); ++i) {
    const auto c = static_cast<unsigned char>(account[i]);
    if (c >= 0x80) return std::string();
    utf16 += UpperASCII(static_cast<char>(c));
    utf16 += '\0';
  }
  const std::array<uint8_t, 20> digest = SHA1(utf16);
  std::string sid = "S-1-5-80";
  for (size_t part = 0; part < 5; ++part) {
    uint32_t value = 0;
    for (size_t b = 0; b < 4; ++b) {
      value |= uint32_t{digest[4 * part + b]} << (8 * b);
    }
    sid += '-';
    sid += std::to_string(value);
  }
  return sid;
}

std::string AccountSid(const ServiceAccount& account) {
  return account.sid.empty() ? VirtualAccountSid(account.name) : account.sid;
}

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
  Result<std::string> bytes = fs.ReadWholeFile(passwordFile);
  if (!bytes.ok()) {
    return Errorf("read password file %s: %w", passwordFile, bytes.error());
  }
  std::string text;
  if (!passwordText(*bytes, text)) {
    return Errorf(
        "the password file %s is neither UTF-8 nor UTF-16 with a "
        "byte-order mark; save it as UTF-8",
        passwordFile);
  }
  chosen.password = text.substr(0, text.find_first_of("\r\n"));
  if (chosen.password.empty()) {
    return Errorf("the password file %s holds no password", passwordFile);
  }
  return chosen;
}

bool GrantsChange(const AccessEntry& entry, bool folder) {
  return entry.allow && !entry.inheritOnly &&
         (entry.mask & (changeRights(folder) | kAccessGenericAll)) != 0;
}

Error CheckOnlyTrustedMayChange(AccessLists& lists, const std::string& path,
                                bool folder, const ServiceAccount& account,
                                const std::string& installer) {
  Result<AccessList> list = lists.Read(path);
  if (!list.ok()) return list.error();
  QUESSEL_TRY(checkOwner(path, *list, account, installer));
  if (const AccessEntry* entry =
          firstUntrusted(*list, changeRights(folder), account, installer)) {
    return refusal(path + " may be changed", "it", path, *entry);
  }
  return Error();
}

Error CheckFoldersOnTheWay(AccessLists& lists, const std::string& folder,
                           const ServiceAccount& account,
                           const std::string& installer) {
  const std::string clean = CleanPath(folder, PathStyle::windows);
  const size_t volume = VolumeNameLength(clean, PathStyle::windows);
  // The folders from the volume's root down, each with the list of the
  // one above it, which decides who may delete or rename it.
  std::vector<std::string> way = {clean.substr(0, volume) + "\\"};
  for (size_t at = volume + 1; at <= clean.size(); ++at) {
    if (at == clean.size() || clean[at] == '\\') {
      if (at > volume + 1) way.push_back(clean.substr(0, at));
    }
  }
  Result<AccessList> above = AccessList{};
  for (size_t i = 0; i < way.size(); ++i) {
    const std::string& path = way[i];
    Result<AccessList> list = lists.Read(path);
    if (!list.ok() && missing(list.error()) && i > 0) {
      // Whoever may add a folder in the last one there makes this one.
      if (const AccessEntry* entry =
              firstUntrusted(*above, kAccessAppendData, account, installer)) {
        return refusal(path + " is missing, and may be made", "what is inside",
                       way[i - 1], *entry);
      }
      return Error();
    }
    if (!list.ok()) return list.error();
    QUESSEL_TRY(checkOwner(path, *list, account, installer));
    if (const AccessEntry* entry = firstUntrusted(
            *list, kAccessDelete | kAccessWriteDac | kAccessWriteOwner, account,
            installer)) {
      return refusal(path + " may be deleted, renamed or re-permissioned",
                     "what is inside", path, *entry);
    }
    if (i > 0) {
      if (const AccessEntry* entry =
              firstUntrusted(*above, kAccessDeleteChild, account, installer)) {
        return refusal(path + " may be deleted or renamed", "what is inside",
                       way[i - 1], *entry);
      }
    }
    above = std::move(list);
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
  return ServiceAccount{registered, "", VirtualAccountSid(registered)};
}

bool NeedsServiceLogonRight(const ServiceAccount& account) {
  const std::string virtualAccounts = kVirtualAccounts;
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
