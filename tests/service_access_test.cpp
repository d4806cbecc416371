/*
 * Tests the Windows access checks through a fake list reader, so no real access list is read. Each
 * test walks a table of cases: an access list per path, the folder or file checked, the service
 * account, and the exact error text expected, where an empty text means the check accepted.
 * CheckOnlyTrustedMayChange judges one object's entries and owner. CheckFoldersOnTheWay judges
 * every folder above a path, including missing ones. The remaining tests cover how a service
 * account is chosen, read back from its registered name, given its SID, and granted folders.
 */
#include "service_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/memory_file_system.h"

namespace quessel {
namespace {

using test::MemoryFileSystem;

// The full, modify and read masks reused across the cases; the packaged-folder test also checks
// that the service's entry holds every bit of kModify.
constexpr uint32_t kFull = 0x1f01ff;    // icacls "F"
constexpr uint32_t kModify = 0x1301bf;  // icacls "M"
constexpr uint32_t kRead = 0x1200a9;    // icacls "RX"

// The SID that VirtualAccountSid gives for "NT SERVICE\quessel" (see its test), so an entry with
// this SID counts as the service's own account even when the entry names no account.
constexpr char kQuesselSid[] =
    "S-1-5-80-644681346-3184954951-924503544-810515638-2112424741";

// Entries for accounts that the cases expect to be accepted. In the "administrators alone" case
// these three sit next to read-only Users and no error comes back.
const AccessEntry kSystem{"NT AUTHORITY\\SYSTEM", "S-1-5-18", kFull};
const AccessEntry kAdmins{"BUILTIN\\Administrators", "S-1-5-32-544", kFull};
const AccessEntry kInstaller{
    "NT SERVICE\\TrustedInstaller",
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", kFull};

// Builds an entry for the Users group. Its arguments follow AccessEntry's field order after
// account and SID, so users(kModify, true, true, true) is an inherited, inherit-only allow entry.
AccessEntry users(uint32_t mask, bool allow = true, bool inherited = false,
                  bool inheritOnly = false) {
  return {"BUILTIN\\Users", "S-1-5-32-545", mask, allow,
          inherited,        inheritOnly};
}

// Reads the lists it was given, nothing else.
class ListsOf : public AccessLists {
 public:
  // Paths match only by exact text, so a case must key each list the way the check under test
  // spells the path.
  Result<AccessList> Read(const std::string& path) override {
    auto found = lists.find(path);
    // A path with no list answers with `missing`, which by default carries code 2. The folder
    // checks below treat that as a folder that is not there.
    if (found == lists.end()) return missing;
    return found->second;
  }
  Error Grant(const std::string&, const std::string&, AccessRight) override {
    return Error("not granted here");
  }
  Result<bool> Revoke(const std::string&, const std::string&) override {
    return Error("not revoked here");
  }
  Error AllowServiceLogon(const std::string&) override {
    return Error("not allowed here");
  }
  Result<std::string> AccountSid(const std::string&) override {
    return Error("not looked up here");
  }
  Result<bool> AccountExists(const std::string&) override { return false; }
  Result<std::string> ProcessAccount() override { return std::string(); }
  std::map<std::string, AccessList> lists;
  /// What Read answers for a path without a list: as Windows answers for
  /// a path that is not there.
  Error missing{"read access list: The system cannot find the file specified.",
                2};
};

// Each case gives the one path "C:\p" its own list and compares the whole error text. The text
// also includes the icacls command that would remove the offending grant.
TEST(CheckOnlyTrustedMayChange, RefusesWhatAnotherAccountMayChange) {
  // The account carries only its name. The own-account cases are still accepted, so its SID has to
  // be derived from that name.
  const ServiceAccount virtualAccount{"NT SERVICE\\quessel", "", ""};
  const ServiceAccount localService{"NT AUTHORITY\\LocalService", "",
                                    "S-1-5-19"};
  // An inherited allow entry. Its expected error adds "/inheritance:d" to the command, which the
  // explicit Users entries in other cases do not.
  const AccessEntry authenticated{"NT AUTHORITY\\Authenticated Users",
                                  "S-1-5-11", kModify, true, true};
  const AccessEntry ownAccount{"NT SERVICE\\quessel", kQuesselSid, kModify};
  // An entry whose account name is empty. Its error shows the SID in both the message and the
  // command.
  const AccessEntry unnamed{"", "S-1-5-21-1-2-3-1001", 0x2};
  struct Case {
    const char* what;
    std::vector<AccessEntry> entries;
    bool folder;
    ServiceAccount account;
    // An empty text stands for acceptance: an Error whose Text() is empty.
    const char* error;  // empty: accepted
  };
  const Case kCases[] = {
      {"administrators alone",
       {kSystem, kAdmins, kInstaller, users(kRead)},
       true,
       virtualAccount,
       ""},
      {"users may add files to the folder",
       {kSystem, kAdmins, users(kRead), users(kAccessWriteData)},
       true,
       virtualAccount,
       "C:\\p may be changed by BUILTIN\\Users, and the service trusts it; "
       "as an administrator run: icacls \"C:\\p\" /remove:g *S-1-5-32-545"},
      {"authenticated users may modify, inherited from C:\\",
       {kSystem, kAdmins, authenticated},
       false,
       virtualAccount,
       "C:\\p may be changed by NT AUTHORITY\\Authenticated Users, and the "
       "service trusts it; as an administrator run: icacls \"C:\\p\" "
       "/inheritance:d /remove:g *S-1-5-11"},
      {"the service's own account",
       {kSystem, kAdmins, ownAccount},
       true,
       virtualAccount,
       ""},
      // After "sc delete" or the package's uninstall the system no longer
      // names the account: its entry shows the SID alone.
      {"the service's own account, its service gone",
       {kSystem, kAdmins, {kQuesselSid, kQuesselSid, kModify}},
       true,
       virtualAccount,
       ""},
      {"another service's virtual account",
       {kSystem, kAdmins, ownAccount},
       true,
       ServiceAccount{"NT SERVICE\\other", "", ""},
       "C:\\p may be changed by NT SERVICE\\quessel, and the service trusts "
       "it; as an administrator run: icacls \"C:\\p\" /remove:g "
       "*S-1-5-80-644681346-3184954951-924503544-810515638-2112424741"},
      {"a built-in account is known by its SID",
       {kSystem, {"NT AUTHORITY\\LOCAL SERVICE", "S-1-5-19", kModify}},
       true,
       localService,
       ""},
      {"delete child matters on a folder",
       {users(kAccessDeleteChild)},
       true,
       virtualAccount,
       "C:\\p may be changed by BUILTIN\\Users, and the service trusts it; "
       "as an administrator run: icacls \"C:\\p\" /remove:g *S-1-5-32-545"},
      {"delete child means nothing on a file",
       {users(kAccessDeleteChild)},
       false,
       virtualAccount,
       ""},
      {"each right that changes the object",
       {users(kRead | kAccessWriteDac)},
       false,
       virtualAccount,
       "C:\\p may be changed by BUILTIN\\Users, and the service trusts it; "
       "as an administrator run: icacls \"C:\\p\" /remove:g *S-1-5-32-545"},
      {"generic write",
       {users(kAccessGenericWrite)},
       false,
       virtualAccount,
       "C:\\p may be changed by BUILTIN\\Users, and the service trusts it; "
       "as an administrator run: icacls \"C:\\p\" /remove:g *S-1-5-32-545"},
      {"a deny entry before the allow takes the write back",
       {users(kAccessWriteData | kAccessAppendData, false),
        users(kRead | kAccessWriteData | kAccessAppendData)},
       true,
       virtualAccount,
       ""},
      {"a denied generic write takes the specific rights back",
       {users(kAccessGenericWrite, false), users(kAccessWriteData, true)},
       false,
       virtualAccount,
       ""},
      {"a deny entry after the allow comes too late",
       {users(kModify), users(kModify, false)},
       true,
       virtualAccount,
       "C:\\p may be changed by BUILTIN\\Users, and the service trusts it; "
       "as an administrator run: icacls \"C:\\p\" /remove:g *S-1-5-32-545"},
      {"a deny entry alone grants nothing",
       {users(kFull, false)},
       true,
       virtualAccount,
       ""},
      {"an inherit-only entry is for what is made inside",
       {users(kModify, true, true, true)},
       true,
       virtualAccount,
       ""},
      {"an account without a name is shown by its SID",
       {unnamed},
       false,
       virtualAccount,
       "C:\\p may be changed by S-1-5-21-1-2-3-1001, and the service trusts "
       "it; as an administrator run: icacls \"C:\\p\" /remove:g "
       "*S-1-5-21-1-2-3-1001"},
  };
  // Each case gets a fresh reader that holds only this case's list, so no case sees another's
  // entries.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ListsOf lists;
    lists.lists["C:\\p"] = AccessList{c.entries};
    // No installing user is given here, so only the trusted accounts and the service's own account
    // are accepted.
    Error e = CheckOnlyTrustedMayChange(lists, "C:\\p", c.folder, c.account);
    EXPECT_EQ(c.error, e.Text());
  }
  // The owner may change the list whatever it says.
  const struct {
    const char* owner;
    const char* ownerSid;
    const char* error;  // empty: accepted
  } kOwners[] = {
      {"BUILTIN\\Administrators", "S-1-5-32-544", ""},
      {"NT SERVICE\\TrustedInstaller",
       "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", ""},
      {"NT AUTHORITY\\SYSTEM", "S-1-5-18", ""},
      {kQuesselSid, kQuesselSid, ""},
      {"PC\\admin", "S-1-5-21-7-7-7-500", ""},  // the one who installs
      {"", "", ""},                             // none told
      {"PC\\alice", "S-1-5-21-7-7-7-1001",
       "C:\\p is owned by PC\\alice, who may change its access list, and the "
       "service trusts it; as an administrator run: icacls \"C:\\p\" "
       "/setowner *S-1-5-32-544"},
      {"S-1-5-21-9-9-9-1001", "S-1-5-21-9-9-9-1001",
       "C:\\p is owned by S-1-5-21-9-9-9-1001, who may change its access list, "
       "and the service trusts it; as an administrator run: icacls \"C:\\p\" "
       "/setowner *S-1-5-32-544"},
  };
  // The installer's SID is passed as "S-1-5-21-7-7-7-500", so the "PC\admin" owner row is accepted
  // while another user in the same domain is refused.
  for (const auto& c : kOwners) {
    SCOPED_TRACE(c.owner);
    ListsOf lists;
    lists.lists["C:\\p"] =
        AccessList{{kSystem, kAdmins, users(kRead)}, c.owner, c.ownerSid};
    EXPECT_EQ(c.error,
              CheckOnlyTrustedMayChange(lists, "C:\\p", false, virtualAccount,
                                        "S-1-5-21-7-7-7-500")
                  .Text());
  }

  // The administrator who installs may change what it installed; another
  // user of the same domain may not.
  ListsOf lists;
  // Full control for one domain user is accepted when that user is the installer, and refused
  // otherwise with the same remove command used for any other account.
  lists.lists["C:\\p"] =
      AccessList{{kSystem, {"PC\\alice", "S-1-5-21-7-7-7-1001", kFull}}};
  EXPECT_FALSE(CheckOnlyTrustedMayChange(lists, "C:\\p", false, virtualAccount,
                                         "S-1-5-21-7-7-7-1001"));
  EXPECT_EQ(
      "C:\\p may be changed by PC\\alice, and the service trusts it; as an "
      "administrator run: icacls \"C:\\p\" /remove:g *S-1-5-21-7-7-7-1001",
      CheckOnlyTrustedMayChange(lists, "C:\\p", false, virtualAccount,
                                "S-1-5-21-7-7-7-500")
          .Text());
  // With no lists at all and a code-5 error from Read, the check returns the read error's text
  // unchanged instead of judging anything.
  ListsOf none;
  none.missing = Error("read access list of C:\\p: Access is denied.", 5);
  EXPECT_EQ(
      "read access list of C:\\p: Access is denied.",
      CheckOnlyTrustedMayChange(none, "C:\\p", true, virtualAccount).Text());
}

// What icacls makes of "ACCOUNT:(OI)(CI)PERM" for a folder: an entry on
// the folder itself and, for what is inside, the same entry inherited.
AccessEntry icaclsEntry(const std::string& item, bool inherited) {
  // Splits "WHO:(OI)(CI)PERM" at the first ":(" and after the last ")". For example,
  // "*S-1-5-18:(OI)(CI)F" gives who "*S-1-5-18" and perm "F".
  const size_t flags = item.find(":(");
  const std::string who = item.substr(0, flags);
  const std::string perm = item.substr(item.rfind(')') + 1);
  const std::map<std::string, uint32_t> kMasks = {
      {"F", kFull}, {"M", kModify}, {"RX", kRead}};
  AccessEntry entry;
  // A leading '*' marks a SID, which also serves as the account name. The only named account in
  // kCommand is the service's, so a name gets kQuesselSid.
  if (who[0] == '*') {
    entry.sid = who.substr(1);
    entry.account = entry.sid;
  } else {
    entry.account = who;
    entry.sid = kQuesselSid;
  }
  // at() throws for a permission outside the three listed, which turns a typo in kCommand into a
  // failure.
  entry.mask = kMasks.at(perm);
  entry.inherited = inherited;
  return entry;
}

// The Windows installer gives its data folder a list of its own with this
// command (the package check reads it back from the built package): it
// must leave a folder and a config.json that install's own check accepts
// for the package's service, with modify for that service's account.
TEST(CheckOnlyTrustedMayChange, AcceptsTheDataFolderAsThePackageLeavesIt) {
  const std::vector<std::string> kCommand = {"/inheritance:r",
                                             "/grant:r",
                                             "*S-1-5-18:(OI)(CI)F",
                                             "*S-1-5-32-544:(OI)(CI)F",
                                             "NT SERVICE\\quessel:(OI)(CI)M",
                                             "*S-1-5-32-545:(OI)(CI)RX"};
  // With no account and no password file, the service gets its virtual account, named after
  // "quessel" (compare "NT SERVICE\branch" in the ChooseServiceAccount test).
  MemoryFileSystem disk{PathStyle::windows};
  Result<ServiceAccount> packaged =
      ChooseServiceAccount(disk, "quessel", "", "");
  ASSERT_TRUE(packaged.ok());
  // What a folder made in ProgramData inherits: Users may add files and
  // folders, which install refuses.
  std::vector<AccessEntry> folder = {
      {"NT AUTHORITY\\SYSTEM", "S-1-5-18", kFull, true, true},
      {"BUILTIN\\Administrators", "S-1-5-32-544", kFull, true, true},
      {"CREATOR OWNER", "S-1-3-0", kFull, true, true, true},
      users(kRead, true, true),
      users(kAccessWriteData | kAccessAppendData | 0x110, true, true)};
  // Before the command runs, the inherited Users entries that allow adding data make the check
  // refuse. Because those entries are inherited, the suggested command breaks inheritance first.
  ListsOf lists;
  lists.lists["C:\\ProgramData\\quessel"] = AccessList{folder};
  EXPECT_EQ(
      "C:\\ProgramData\\quessel may be changed by BUILTIN\\Users, and the "
      "service trusts it; as an administrator run: icacls "
      "\"C:\\ProgramData\\quessel\" /inheritance:d /remove:g *S-1-5-32-545",
      CheckOnlyTrustedMayChange(lists, "C:\\ProgramData\\quessel", true,
                                *packaged)
          .Text());

  // /inheritance:r drops what was inherited; /grant:r puts each account's
  // entry in place of its explicit ones; the folder passes its entries on.
  std::vector<AccessEntry> file;
  // Replays the icacls arguments in order on `folder` and builds the file's list as the inherited
  // copies of each grant. The ASSERT ensures every grant comes after "/grant:r".
  bool granting = false;
  for (const std::string& arg : kCommand) {
    if (arg == "/inheritance:r") {
      folder.erase(
          std::remove_if(folder.begin(), folder.end(),
                         [](const AccessEntry& e) { return e.inherited; }),
          folder.end());
    } else if (arg == "/grant:r") {
      granting = true;
    } else {
      ASSERT_TRUE(granting) << arg;
      const AccessEntry entry = icaclsEntry(arg, false);
      // "/grant:r" replaces any entry with the same SID, so the grant is appended only after those
      // are erased.
      folder.erase(std::remove_if(folder.begin(), folder.end(),
                                  [&](const AccessEntry& e) {
                                    return e.sid == entry.sid;
                                  }),
                   folder.end());
      folder.push_back(entry);
      file.push_back(icaclsEntry(arg, true));
    }
  }
  lists.lists["C:\\ProgramData\\quessel"] = AccessList{folder};
  lists.lists["C:\\ProgramData\\quessel\\config.json"] = AccessList{file};
  // After the command, both the folder and config.json are accepted for the packaged account.
  EXPECT_FALSE(CheckOnlyTrustedMayChange(lists, "C:\\ProgramData\\quessel",
                                         true, *packaged));
  EXPECT_FALSE(CheckOnlyTrustedMayChange(
      lists, "C:\\ProgramData\\quessel\\config.json", false, *packaged));
  // The account may write in it, which no other service's account may.
  bool modify = false;
  // Only the service's entry carries its account name, because icaclsEntry names only that one. It
  // must hold all of kModify and, judged as a folder, grant change.
  for (const AccessEntry& entry : folder) {
    if (entry.account == packaged->name) {
      modify = (entry.mask & kModify) == kModify && GrantsChange(entry, true);
    }
  }
  EXPECT_TRUE(modify);
  const ServiceAccount other{"NT SERVICE\\other", "", ""};
  // For another service the error text starts at position 0 with the packaged account named as the
  // one that may change the folder.
  EXPECT_EQ(0u, CheckOnlyTrustedMayChange(lists, "C:\\ProgramData\\quessel",
                                          true, other)
                    .Text()
                    .find("C:\\ProgramData\\quessel may be changed by NT "
                          "SERVICE\\quessel"));
}

TEST(CheckFoldersOnTheWay, RefusesAFolderAnotherAccountCouldReplace) {
  const ServiceAccount virtualAccount{"NT SERVICE\\quessel", "", ""};
  // C:\ as Windows installs it: Authenticated Users may make folders in
  // it and get modify on what is made below, but may not delete anything.
  const AccessEntry authenticatedAppend{"NT AUTHORITY\\Authenticated Users",
                                        "S-1-5-11", kAccessAppendData};
  // An inherit-only allow entry for what is made below the root. It is not expected to count
  // against the root itself.
  const AccessEntry authenticatedBelow{"NT AUTHORITY\\Authenticated Users",
                                       "S-1-5-11",
                                       0xffff0000,
                                       true,
                                       false,
                                       true};
  // The root as the cases expect it: Authenticated Users may add, but the "Program Files" case is
  // accepted through it.
  const AccessList kRoot{
      {kSystem, kAdmins, users(kRead), authenticatedAppend, authenticatedBelow},
      "NT SERVICE\\TrustedInstaller",
      "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
  // A folder an administrator made in C:\: modify for Authenticated
  // Users, inherited.
  const AccessList kMadeInRoot{
      {kSystem,
       kAdmins,
       {"NT AUTHORITY\\Authenticated Users", "S-1-5-11", kModify, true, true}},
      "BUILTIN\\Administrators",
      "S-1-5-32-544"};
  const AccessList kAdminsOnly{{kSystem, kAdmins, users(kRead)},
                               "BUILTIN\\Administrators",
                               "S-1-5-32-544"};
  struct Case {
    const char* what;
    std::map<std::string, AccessList> lists;
    const char* folder;
    const char* error;  // empty: accepted
  };
  // Each case keys lists by folder text, with a drive root written with its trailing separator. A
  // folder with no list reads as missing (code 2), and the check then judges whether its parent
  // lets anyone make it.
  const Case kCases[] = {
      {"Program Files, as installed",
       {{"C:\\", kRoot},
        {"C:\\Program Files", kAdminsOnly},
        {"C:\\Program Files\\quessel", kAdminsOnly}},
       "C:\\Program Files\\quessel",
       ""},
      {"a folder made in C:\\ passes its modify on",
       {{"C:\\", kRoot},
        {"C:\\apps", kMadeInRoot},
        {"C:\\apps\\quessel", kAdminsOnly}},
       "C:\\apps\\quessel",
       "C:\\apps may be deleted, renamed or re-permissioned by NT "
       "AUTHORITY\\Authenticated Users, and the service trusts what is "
       "inside; as an administrator run: icacls \"C:\\apps\" "
       "/inheritance:d /remove:g *S-1-5-11"},
      {"delete-child on the folder above",
       {{"D:\\", {{kSystem, kAdmins, users(kAccessDeleteChild)}}},
        {"D:\\q", kAdminsOnly}},
       "D:\\q",
       "D:\\q may be deleted or renamed by BUILTIN\\Users, and the service "
       "trusts what is inside; as an administrator run: icacls \"D:\\\" "
       "/remove:g *S-1-5-32-545"},
      {"full control on the folder above",
       {{"D:\\", {{kSystem, kAdmins, users(kAccessGenericAll)}}},
        {"D:\\q", kAdminsOnly}},
       "D:\\q",
       "D:\\ may be deleted, renamed or re-permissioned by BUILTIN\\Users, "
       "and the service trusts what is inside; as an administrator run: "
       "icacls \"D:\\\" /remove:g *S-1-5-32-545"},
      {"write-DAC on a folder on the way",
       {{"D:\\", kAdminsOnly},
        {"D:\\a", {{kSystem, users(kAccessWriteDac)}}},
        {"D:\\a\\q", kAdminsOnly}},
       "D:\\a\\q\\",
       "D:\\a may be deleted, renamed or re-permissioned by BUILTIN\\Users, "
       "and the service trusts what is inside; as an administrator run: "
       "icacls \"D:\\a\" /remove:g *S-1-5-32-545"},
      {"a deny entry first keeps the delete",
       {{"D:\\", kAdminsOnly},
        {"D:\\a", {{users(kAccessDelete, false), users(kModify)}}},
        {"D:\\a\\q", kAdminsOnly}},
       "D:\\a\\q",
       ""},
      {"an owner on the way",
       {{"D:\\", kAdminsOnly},
        {"D:\\a", {{kSystem}, "PC\\alice", "S-1-5-21-7-7-7-1001"}},
        {"D:\\a\\q", kAdminsOnly}},
       "D:\\a\\q",
       "D:\\a is owned by PC\\alice, who may change its access list, and the "
       "service trusts it; as an administrator run: icacls \"D:\\a\" "
       "/setowner *S-1-5-32-544"},
      {"the service's own account may delete",
       {{"D:\\", kAdminsOnly},
        {"D:\\q", {{kSystem, {kQuesselSid, kQuesselSid, kModify}}}}},
       "D:\\q",
       ""},
      {"a missing folder, which only administrators may make",
       {{"C:\\", kRoot}, {"C:\\Program Files", kAdminsOnly}},
       "C:\\Program Files\\quessel\\bin",
       ""},
      {"a missing folder that anyone may make",
       {{"C:\\", kRoot}},
       "C:\\quessel\\bin",
       "C:\\quessel is missing, and may be made by NT AUTHORITY\\Authenticated "
       "Users, and the service trusts what is inside; as an administrator "
       "run: icacls \"C:\\\" /remove:g *S-1-5-11"},
      {"a share's folders",
       {{"\\\\srv\\tools\\", kAdminsOnly},
        {"\\\\srv\\tools\\q", {{kSystem, users(kModify)}}}},
       "\\\\srv\\tools\\q",
       "\\\\srv\\tools\\q may be deleted, renamed or re-permissioned by "
       "BUILTIN\\Users, and the service trusts what is inside; as an "
       "administrator run: icacls \"\\\\srv\\tools\\q\" /remove:g "
       "*S-1-5-32-545"},
  };
  // Each case passes the same installer SID. The owner case shows that an owner who is not the
  // installer is refused on a folder above the target too.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ListsOf lists;
    lists.lists = c.lists;
    EXPECT_EQ(c.error, CheckFoldersOnTheWay(lists, c.folder, virtualAccount,
                                            "S-1-5-21-7-7-7-500")
                           .Text());
  }
  // A list that cannot be read is the install's failure.
  ListsOf lists;
  // A read error with code 5 for "C:\q" is returned as the failure itself, unlike the code-2
  // answer that means missing.
  lists.lists["C:\\"] = kRoot;
  lists.missing = Error("read access list of C:\\q: Access is denied.", 5);
  EXPECT_EQ("read access list of C:\\q: Access is denied.",
            CheckFoldersOnTheWay(lists, "C:\\q", virtualAccount, "").Text());
}

// The name is matched without regard to ASCII case. An empty service name, a name outside "NT
// SERVICE", or one with upper-case letters beyond ASCII gives an empty SID.
TEST(VirtualAccountSid, DerivesTheSIDFromTheName) {
  struct Case {
    const char* account;
    const char* sid;  // empty: not derived
  };
  // What Windows shows for these accounts ("sc showsid <name>").
  const Case kCases[] = {
      {"NT SERVICE\\TrustedInstaller",
       "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
      {"nt service\\trustedinstaller",
       "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"},
      {"NT SERVICE\\MSSQLSERVER",
       "S-1-5-80-3880718306-3832830129-1677859214-2598158968-1052248003"},
      {"NT SERVICE\\WinDefend",
       "S-1-5-80-1913148863-3492339771-4165695881-2087618961-4109116736"},
      {"NT SERVICE\\quessel", kQuesselSid},
      {"NT SERVICE\\", ""},
      {"NT AUTHORITY\\LocalService", ""},
      {"OFFICE\\dbfsvc", ""},
      // Upper case beyond ASCII is the system's own table.
      {"NT SERVICE\\d\xc3\xa9p\xc3\xb4t", ""},
  };
  // The expected SIDs are compared as plain strings, so every digit group must match.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(c.sid, VirtualAccountSid(c.account));
  }
}

// Every case uses the service name "branch". An empty account gives "NT SERVICE\branch", while the
// built-in accounts get fixed SIDs and, except LocalSystem, a fixed name.
TEST(ChooseServiceAccount, TakesTheVirtualAccountUnlessToldOtherwise) {
  MemoryFileSystem disk{PathStyle::windows};
  // Only the first line, without its line end, becomes the password: "s3cret pass".
  disk.WriteFile("C:\\secret\\pw.txt", "s3cret pass\r\nsecond line\r\n");
  // A file with just a line end counts as holding no password.
  disk.WriteFile("C:\\secret\\empty.txt", "\r\n");
  // What PowerShell 5.1 writes with ">" and Out-File, UTF-16BE, and UTF-8
  // with its mark (Notepad, Set-Content -Encoding UTF8).
  using namespace std::string_literals;
  disk.WriteFile("C:\\secret\\le.txt",
                 "\xff\xfep\0\xe4\0\x3d\xd8\x11\xdc\r\0\n\0"s);
  disk.WriteFile("C:\\secret\\be.txt", "\xfe\xff\0p\0\xe4\0\r\0\n\0x"s);
  disk.WriteFile("C:\\secret\\bom.txt", "\xef\xbb\xbfp\xc3\xa4\r\n");
  disk.WriteFile("C:\\secret\\odd.txt", "\xff\xfep\0q"s);
  disk.WriteFile("C:\\secret\\lone.txt", "\xff\xfe\x3d\xd8p\0"s);
  disk.WriteFile("C:\\secret\\nomark.txt", "p\0w\0"s);
  disk.WriteFile("C:\\secret\\latin1.txt", "p\xe4\r\n");
  // The file's name is the case's own; "%s" stands for it.
  const char* kNotText =
      "the password file %s is neither UTF-8 nor UTF-16 with a byte-order "
      "mark; save it as UTF-8";
  struct Case {
    const char* account;
    const char* passwordFile;
    ServiceAccount chosen;
    const char* error;  // empty: chosen
  };
  const Case kCases[] = {
      {"", "", {"NT SERVICE\\branch", "", ""}, ""},
      {"LocalSystem", "", {"", "", "S-1-5-18"}, ""},
      {"localservice", "", {"NT AUTHORITY\\LocalService", "", "S-1-5-19"}, ""},
      {"NetworkService",
       "",
       {"NT AUTHORITY\\NetworkService", "", "S-1-5-20"},
       ""},
      {"OFFICE\\dbfsvc",
       "C:\\secret\\pw.txt",
       {"OFFICE\\dbfsvc", "s3cret pass", ""},
       ""},
      {"OFFICE\\export$", "", {"OFFICE\\export$", "", ""}, ""},
      {"OFFICE\\dbfsvc",
       "C:\\secret\\le.txt",
       {"OFFICE\\dbfsvc", "p\xc3\xa4\xf0\x9f\x90\x91", ""},
       ""},
      {"OFFICE\\dbfsvc",
       "C:\\secret\\be.txt",
       {"OFFICE\\dbfsvc", "p\xc3\xa4", ""},
       ""},
      {"OFFICE\\dbfsvc",
       "C:\\secret\\bom.txt",
       {"OFFICE\\dbfsvc", "p\xc3\xa4", ""},
       ""},
      {"OFFICE\\dbfsvc", "C:\\secret\\odd.txt", {}, kNotText},
      {"OFFICE\\dbfsvc", "C:\\secret\\lone.txt", {}, kNotText},
      {"OFFICE\\dbfsvc", "C:\\secret\\nomark.txt", {}, kNotText},
      {"OFFICE\\dbfsvc", "C:\\secret\\latin1.txt", {}, kNotText},
      {"OFFICE\\dbfsvc",
       "",
       {},
       "--password-file FILE is needed for the account OFFICE\\dbfsvc"},
      {"OFFICE\\dbfsvc",
       "C:\\secret\\missing.txt",
       {},
       "read password file C:\\secret\\missing.txt: open "
       "C:\\secret\\missing.txt: no such file or directory"},
      {"OFFICE\\dbfsvc",
       "C:\\secret\\empty.txt",
       {},
       "the password file C:\\secret\\empty.txt holds no password"},
      {"LocalService",
       "C:\\secret\\pw.txt",
       {},
       "the account LocalService has no password; leave out "
       "--password-file"},
      {"",
       "C:\\secret\\pw.txt",
       {},
       "the account NT SERVICE\\branch has no password; leave out "
       "--password-file"},
  };
  // The trace shows both the account and the file path, because several cases share the same
  // account.
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.account) + " " + c.passwordFile);
    Result<ServiceAccount> chosen =
        ChooseServiceAccount(disk, "branch", c.account, c.passwordFile);
    // Failing cases compare only the error text; the rest compare name, password and SID in turn.
    if (*c.error != '\0') {
      ASSERT_FALSE(chosen.ok());
      std::string error = c.error;
      const size_t name = error.find("%s");
      // Only the first "%s" is replaced, and only kNotText contains one.
      if (name != std::string::npos) error.replace(name, 2, c.passwordFile);
      EXPECT_EQ(error, chosen.error().Text());
      continue;
    }
    ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
    EXPECT_EQ(c.chosen.name, chosen->name);
    EXPECT_EQ(c.chosen.password, chosen->password);
    EXPECT_EQ(c.chosen.sid, chosen->sid);
  }
}

// The install folder "C:\q" is always granted modify first. Folders compare without regard to case
// and by whole path components. A folder already inside a modify grant gets nothing more, so a
// watch directory inside the output or log folder adds no read grant.
TEST(ServiceGrants, ModifyWhereItWritesReadWhereItReadsNothingTwice) {
  struct Case {
    const char* output;
    const char* watch;
    std::vector<std::string> grants;  // "M path", "RX path", "share ..."
    const char* log = "";             // the log file's folder
  };
  // "C:\qq" beside "C:\q" shows that a shared text prefix is not containment. A path on a share
  // becomes a "share" grant.
  const Case kCases[] = {
      {"C:\\q\\out", "C:\\q\\in", {"M C:\\q"}},
      // The log's folder: modify, as rotation renames and makes files.
      {"D:\\csv",
       "E:\\dbf",
       {"M C:\\q", "M D:\\csv", "M F:\\logs", "RX E:\\dbf"},
       "F:\\logs"},
      {"D:\\csv",
       "E:\\dbf",
       {"M C:\\q", "M D:\\csv", "RX E:\\dbf"},
       "C:\\Q\\logs"},
      {"D:\\csv", "E:\\dbf", {"M C:\\q", "M D:\\csv", "RX E:\\dbf"}, "D:\\csv"},
      // A watch directory inside the log's folder is read through it.
      {"C:\\q\\out", "F:\\logs\\dbf", {"M C:\\q", "M F:\\logs"}, "F:\\logs"},
      {"C:\\q\\out",
       "E:\\dbf",
       {"M C:\\q", "share M \\\\server\\logs", "RX E:\\dbf"},
       "\\\\server\\logs"},
      {"D:\\csv", "E:\\dbf", {"M C:\\q", "M D:\\csv", "RX E:\\dbf"}},
      {"C:\\Q\\OUT", "C:\\q\\in", {"M C:\\q"}},
      {"D:\\csv", "D:\\CSV\\dbf", {"M C:\\q", "M D:\\csv"}},
      // "C:\qq" is beside "C:\q", not in it.
      {"C:\\qq", "C:\\q", {"M C:\\q", "M C:\\qq"}},
      {"C:\\q\\out",
       "\\\\server\\dbf",
       {"M C:\\q", "share RX \\\\server\\dbf"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.output) + " " + c.watch + " " + c.log);
    std::vector<std::string> made;
    for (const AccessGrant& grant :
         ServiceGrants("C:\\q", c.output, c.watch, c.log)) {
      made.push_back(std::string(grant.share ? "share " : "") +
                     (grant.right == AccessRight::modify ? "M " : "RX ") +
                     grant.path);
    }
    EXPECT_EQ(c.grants, made);
  }
}

// An empty name, "LocalSystem" and "NT AUTHORITY\SYSTEM" all read as the local system with no
// name. Spellings of LocalService with a space or in lower case get the canonical name, while a
// virtual account keeps its text as given but gets its SID.
TEST(RegisteredAccount, ReadsTheAccountAsTheManagerKeepsIt) {
  struct Case {
    const char* registered;
    ServiceAccount account;
    bool logonRight;  // needs the right to log on as a service
  };
  const Case kCases[] = {
      {"LocalSystem", {"", "", "S-1-5-18"}, false},
      {"", {"", "", "S-1-5-18"}, false},
      {"NT AUTHORITY\\SYSTEM", {"", "", "S-1-5-18"}, false},
      {"NT AUTHORITY\\LocalService",
       {"NT AUTHORITY\\LocalService", "", "S-1-5-19"},
       false},
      {"nt authority\\Local Service",
       {"NT AUTHORITY\\LocalService", "", "S-1-5-19"},
       false},
      {"NT AUTHORITY\\NetworkService",
       {"NT AUTHORITY\\NetworkService", "", "S-1-5-20"},
       false},
      // The virtual account's SID is known without its service.
      {"NT SERVICE\\quessel", {"NT SERVICE\\quessel", "", kQuesselSid}, false},
      {"nt service\\quessel", {"nt service\\quessel", "", kQuesselSid}, false},
      {"OFFICE\\dbfsvc", {"OFFICE\\dbfsvc", "", ""}, true},
      {".\\dbfsvc", {".\\dbfsvc", "", ""}, true},
      {"OFFICE\\export$", {"OFFICE\\export$", "", ""}, true},
      // Only the authority's own accounts are built in.
      {"OFFICE\\LocalService", {"OFFICE\\LocalService", "", ""}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.registered);
    const ServiceAccount account = RegisteredAccount(c.registered);
    EXPECT_EQ(c.account.name, account.name);
    EXPECT_EQ(c.account.sid, account.sid);
    // In these cases the logon right is needed exactly where no SID is known.
    EXPECT_EQ(c.logonRight, NeedsServiceLogonRight(account));
  }
}

}  // namespace
}  // namespace quessel
