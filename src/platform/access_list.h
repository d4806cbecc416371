// The operating system's side of who may change a file or folder: reading
// a path's access list, adding an entry to it and taking it away, the
// right to log on as a service, and asking whether an account exists.
// access_list_win32.cpp implements it; POSIX has none (its systemd unit chooses
// the account). The decisions above it (which entries are dangerous, which
// grants to make) are in service_access.h, which tests run against fakes of
// this seam.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../error.h"

namespace quessel {

/// Bits of a Windows access mask that change an object or its access list.
constexpr uint32_t kAccessWriteData = 0x2;     ///< a folder: add a file
constexpr uint32_t kAccessAppendData = 0x4;    ///< a folder: add a subfolder
constexpr uint32_t kAccessDeleteChild = 0x40;  ///< a folder: delete inside
constexpr uint32_t kAccessDelete = 0x10000;
constexpr uint32_t kAccessWriteDac = 0x40000;
constexpr uint32_t kAccessWriteOwner = 0x80000;
constexpr uint32_t kAccessGenericAll = 0x10000000;
constexpr uint32_t kAccessGenericWrite = 0x40000000;

/// One entry of an access list.
struct AccessEntry {
  /// "DOMAIN\name" as the system names the account, or the SID's text
  /// when it has no name.
  std::string account;
  /// The SID's text ("S-1-5-32-545").
  std::string sid;
  uint32_t mask = 0;
  bool allow = true;
  /// Taken over from the folder above.
  bool inherited = false;
  /// Applies only to what is made inside the folder, not to it.
  bool inheritOnly = false;
};

/// A path's access list, in its order, and its owner.
struct AccessList {
  std::vector<AccessEntry> entries;
  /// The owner as AccessEntry::account names an account, and its SID's
  /// text; both empty when the system tells none.
  std::string owner = {};
  std::string ownerSid = {};
};

/// What a grant gives.
enum class AccessRight {
  read,    ///< read and list (icacls "RX")
  modify,  ///< read, write, make and delete (icacls "M")
};

/// The system's access lists.
class AccessLists {
 public:
  virtual ~AccessLists() = default;
  /// The access list of `path` with its owner. Fails with "read access
  /// list of <path>: <message>".
  virtual Result<AccessList> Read(const std::string& path) = 0;
  /// Adds an entry that allows `account` (a name, or a SID's text
  /// "S-1-...") `right` on the folder `path` and
  /// everything inside it, made now or later. Fails with "grant <account>
  /// access to <path>: <message>".
  virtual Error Grant(const std::string& path, const std::string& account,
                      AccessRight right) = 0;
  /// Removes the entries that `account` (as Grant takes it) holds in
  /// the folder `path`'s own list and that allow it something; entries
  /// taken over from the folder above, deny entries and every other
  /// account's stay. True when one was there. Fails with "remove <account>
  /// from <path>: <message>" (the error keeps the system's code: a folder
  /// that is gone fails with 2 or 3).
  virtual Result<bool> Revoke(const std::string& path,
                              const std::string& account) = 0;
  /// Gives `account` (a name, or a SID's text) the right to log on as a
  /// service, which a service's account other than the system's own needs
  /// to be started. Fails with "give <account> the right to log on as a
  /// service: <message>".
  virtual Error AllowServiceLogon(const std::string& account) = 0;
  /// The SID's text of `account` (a name). Fails with "look up account
  /// <account>: <message>" (1332 when the system knows no such account).
  virtual Result<std::string> AccountSid(const std::string& account) = 0;
  /// Whether the system knows `account`. Fails with "look up account
  /// <account>: <message>" when it cannot tell.
  virtual Result<bool> AccountExists(const std::string& account) = 0;
  /// The SID's text of the account this process runs as. Fails with
  /// "read the process's account: <message>".
  virtual Result<std::string> ProcessAccount() = 0;
};

/// The access lists of the system; null where quessel checks none (POSIX).
std::unique_ptr<AccessLists> SystemAccessLists();

}  // namespace quessel
