// The Windows access lists behind AccessLists: a path's DACL read with
// GetNamedSecurityInfoW, an inheritable allow entry added or an account's
// allow entries taken away with SetEntriesInAclW, the right to log on as a
// service added through the local security policy, accounts looked up by
// name.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <ntsecapi.h>
#include <sddl.h>

#include <vector>

#include "access_list.h"
#include "platform.h"
#include "wtf8.h"

namespace quessel {

namespace {

Error systemError(const std::string& what, DWORD code) {
  return Error(what + ": " + SystemMessage(code), static_cast<uint32_t>(code));
}

std::wstring wide(const std::string& text) {
  return UTF16FromUTF8(text, UTF8Flavor::wtf8);
}

std::string narrow(const std::wstring& text) {
  return WTF8FromUTF16(text.data(), text.size());
}

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::string();
  std::string out = narrow(text);
  ::LocalFree(text);
  return out;
}

// "DOMAIN\name", or "name" for accounts of no domain ("Everyone"); empty
// when the SID names no account this system knows.
std::string accountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize,
                           &use)) {
    return std::string();
  }
  std::wstring full = domain[0] == L'\0' ? std::wstring(name)
                                         : std::wstring(domain) + L"\\" + name;
  return narrow(full);
}

// The SID of `account` (a name or a SID's text), in `buffer`; the
// system's code on failure.
DWORD lookUp(const std::string& account, std::vector<BYTE>& buffer) {
  buffer.assign(SECURITY_MAX_SID_SIZE, 0);
  if (account.compare(0, 4, "S-1-") == 0) {
    // Built-in accounts by SID: their names differ by the system's language.
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(wide(account).c_str(), &sid)) {
      return ::GetLastError();
    }
    const BOOL copied =
        ::CopySid(static_cast<DWORD>(buffer.size()), buffer.data(), sid);
    const DWORD code = copied ? ERROR_SUCCESS : ::GetLastError();
    ::LocalFree(sid);
    return code;
  }
  DWORD size = SECURITY_MAX_SID_SIZE;
  wchar_t domain[256];
  DWORD domainSize = 256;
  SID_NAME_USE use;
  if (!::LookupAccountNameW(nullptr, wide(account).c_str(), buffer.data(),
                            &size, domain, &domainSize, &use)) {
    return ::GetLastError();
  }
  return ERROR_SUCCESS;
}

// Sets `entries` into `path`'s list, which `dacl` and `descriptor` hold as
// read, keeping whether the folder takes entries from the one above: a
// list of its own (as the Windows installer leaves its data folder) stays
// one.
DWORD setEntries(const std::wstring& path, PACL dacl,
                 PSECURITY_DESCRIPTOR descriptor, EXPLICIT_ACCESS_W& entry) {
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    return ::GetLastError();
  }
  const SECURITY_INFORMATION protection =
      (control & SE_DACL_PROTECTED) != 0
          ? PROTECTED_DACL_SECURITY_INFORMATION
          : UNPROTECTED_DACL_SECURITY_INFORMATION;
  PACL updated = nullptr;
  DWORD code = ::SetEntriesInAclW(1, &entry, dacl, &updated);
  if (code == ERROR_SUCCESS) {
    code = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()),
                                   SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | protection,
                                   nullptr, nullptr, updated, nullptr);
    ::LocalFree(updated);
  }
  return code;
}

// An account's SID and a folder's access list, read to change the list.
struct ListToChange {
  std::vector<BYTE> sid;
  std::wstring name;
  PACL dacl = nullptr;  // within `descriptor`
  PSECURITY_DESCRIPTOR descriptor = nullptr;

  ListToChange() = default;
  ListToChange(const ListToChange&) = delete;
  ListToChange& operator=(const ListToChange&) = delete;
  ~ListToChange() { ::LocalFree(descriptor); }

  // An entry for the account, to be set with `mode`; what it allows is
  // the caller's.
  EXPLICIT_ACCESS_W Entry(ACCESS_MODE mode) {
    EXPLICIT_ACCESS_W access = {};
    access.grfAccessMode = mode;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    access.Trustee.ptstrName = reinterpret_cast<wchar_t*>(sid.data());
    return access;
  }

  // Looks `account` up and reads the list of `path`: 0 or the system's
  // code.
  DWORD Read(const std::string& path, const std::string& account) {
    if (DWORD code = lookUp(account, sid)) return code;
    name = wide(path);
    return ::GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   &dacl, nullptr, &descriptor);
  }
};

class WinAccessLists final : public AccessLists {
 public:
  Result<AccessList> Read(const std::string& path) override {
    PACL dacl = nullptr;
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The owner may always change the list, whatever the list says.
    DWORD code = ::GetNamedSecurityInfoW(
        wide(path).c_str(), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &owner, nullptr,
        &dacl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) {
      return systemError("read access list of " + path, code);
    }
    AccessList list;
    if (owner != nullptr) {
      list.ownerSid = sidText(owner);
      list.owner = accountName(owner);
      if (list.owner.empty()) list.owner = list.ownerSid;
    }
    if (dacl == nullptr) {
      // No list at all lets everyone do everything.
      list.entries.push_back(
          {"Everyone", "S-1-1-0", GENERIC_ALL, true, false, false});
    } else {
      for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        auto* header = static_cast<ACE_HEADER*>(ace);
        // The allowed and denied entries share one layout; object and
        // audit entries do not apply to files.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_DENIED_ACE_TYPE) {
          continue;
        }
        auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &entry->SidStart;
        AccessEntry read;
        read.sid = sidText(sid);
        read.account = accountName(sid);
        if (read.account.empty()) read.account = read.sid;
        read.mask = entry->Mask;
        read.allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        read.inherited = (header->AceFlags & INHERITED_ACE) != 0;
        read.inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
        list.entries.push_back(std::move(read));
      }
    }
    ::LocalFree(descriptor);
    return list;
  }

  Error Grant(const std::string& path, const std::string& account,
              AccessRight right) override {
    const std::string what = "grant " + account + " access to " + path;
    ListToChange list;
    if (DWORD code = list.Read(path, account)) return systemError(what, code);
    EXPLICIT_ACCESS_W access = list.Entry(GRANT_ACCESS);
    // What icacls calls "M" and "RX".
    access.grfAccessPermissions =
        right == AccessRight::modify ? FILE_GENERIC_READ | FILE_GENERIC_WRITE |
                                           FILE_GENERIC_EXECUTE | DELETE
                                     : FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    DWORD code = setEntries(list.name, list.dacl, list.descriptor, access);
    if (code != ERROR_SUCCESS) return systemError(what, code);
    return Error();
  }

  Result<bool> Revoke(const std::string& path,
                      const std::string& account) override {
    const std::string what = "remove " + account + " from " + path;
    ListToChange list;
    if (DWORD code = list.Read(path, account)) return systemError(what, code);
    // Only the folder's own allow entries are the install's to take; the
    // list is written only when one is there.
    bool found = false;
    for (DWORD i = 0; list.dacl != nullptr && i < list.dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(list.dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE &&
          (header->AceFlags & INHERITED_ACE) == 0 &&
          ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                     list.sid.data())) {
        found = true;
      }
    }
    if (found) {
      EXPLICIT_ACCESS_W access = list.Entry(REVOKE_ACCESS);
      DWORD code = setEntries(list.name, list.dacl, list.descriptor, access);
      if (code != ERROR_SUCCESS) return systemError(what, code);
    }
    return found;
  }

  Error AllowServiceLogon(const std::string& account) override {
    const std::string what =
        "give " + account + " the right to log on as a service";
    std::vector<BYTE> sid;
    if (DWORD code = lookUp(account, sid)) return systemError(what, code);
    LSA_OBJECT_ATTRIBUTES attributes = {};
    LSA_HANDLE policy = nullptr;
    NTSTATUS status =
        ::LsaOpenPolicy(nullptr, &attributes,
                        POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy);
    if (status != 0) return systemError(what, ::LsaNtStatusToWinError(status));
    wchar_t right[] = L"SeServiceLogonRight";
    LSA_UNICODE_STRING rights;
    rights.Buffer = right;
    rights.Length = static_cast<USHORT>(wcslen(right) * sizeof(wchar_t));
    rights.MaximumLength = static_cast<USHORT>(sizeof(right));
    status = ::LsaAddAccountRights(policy, sid.data(), &rights, 1);
    ::LsaClose(policy);
    if (status != 0) return systemError(what, ::LsaNtStatusToWinError(status));
    return Error();
  }

  Result<std::string> AccountSid(const std::string& account) override {
    std::vector<BYTE> sid;
    if (DWORD code = lookUp(account, sid)) {
      return systemError("look up account " + account, code);
    }
    std::string text = sidText(sid.data());
    if (text.empty()) {
      return systemError("look up account " + account, ::GetLastError());
    }
    return text;
  }

  Result<bool> AccountExists(const std::string& account) override {
    std::vector<BYTE> sid;
    DWORD code = lookUp(account, sid);
    if (code == ERROR_SUCCESS) return true;
    if (code == ERROR_NONE_MAPPED) return false;
    return systemError("look up account " + account, code);
  }

  Result<std::string> ProcessAccount() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return systemError("read the process's account", ::GetLastError());
    }
    std::vector<BYTE> buffer(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(buffer.size());
    const BOOL read =
        ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    const DWORD code = ::GetLastError();
    ::CloseHandle(token);
    if (!read) return systemError("read the process's account", code);
    return sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  }
};

}  // namespace

std::unique_ptr<AccessLists> SystemAccessLists() {
  return std::make_unique<WinAccessLists>();
}

}  // namespace quessel
