// Windows implementation of the platform layer. Paths arrive as WTF-8 bytes
// and reach the wide API as UTF-16, in their \\?\ form where a device name,
// an element ending in a dot or a blank, or the classic length limit would
// otherwise change what they mean (see winpath.h); error texts always show
// the path as it was passed.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "../decimal.h"
#include "../temporary_name.h"
#include "../utils.h"
#include "platform.h"
#include "stop_wake.h"
#include "winpath.h"
#include "winsys.h"
#include "wtf8.h"

namespace quessel {

namespace {

// Caps one ReadFile or WriteFile; the DWORD count could hold more, but
// nothing gains from bigger single transfers.
constexpr size_t kMaxTransfer = size_t{1} << 30;

Error fileError(std::string_view op, std::string_view path, DWORD code) {
  std::string text;
  text.reserve(op.size() + path.size() + 48);
  text.append(op).append(" ").append(path).append(": ");
  text.append(SystemMessage(code));
  return Error(std::move(text), WinErrorKind(code),
               static_cast<uint32_t>(code));
}

Error notPlainFileError(std::string_view path) {
  std::string text = "open ";
  text.append(path).append(": not a regular file");
  return Error(std::move(text));
}

bool isHoldCode(DWORD code) {
  switch (code) {
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return true;
    default:
      return false;
  }
}

// A number for a temporary file's name. Exclusive creation keeps two
// writers apart whatever the number; mixing the process, the clock and a
// counter only keeps retries rare.
uint64_t randomNumber() {
  static std::atomic<uint64_t> counter{0};
  LARGE_INTEGER ticks;
  ::QueryPerformanceCounter(&ticks);
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  uint64_t x = static_cast<uint64_t>(ticks.QuadPart) ^
               (uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) ^
               (uint64_t{::GetCurrentProcessId()} << 40) ^
               (counter++ * 0x9E3779B97F4A7C15u);
  // splitmix64's finaliser spreads every input bit over the whole number.
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  // Gives up ownership without closing.
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE handle_;
};

class FindHandle {
 public:
  explicit FindHandle(HANDLE handle) : handle_(handle) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() { ::FindClose(handle_); }

 private:
  HANDLE handle_;
};

std::wstring fullPathOf(const std::wstring& path) {
  // Most full paths are short: one call into a local buffer does.
  wchar_t local[MAX_PATH];
  DWORD size = ::GetFullPathNameW(path.c_str(), MAX_PATH, local, nullptr);
  if (size == 0) return {};
  if (size < MAX_PATH) return std::wstring(local, size);
  std::wstring full(size, L'\0');
  DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  // A longer result means the current directory changed in between.
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return full;
}

// The text under which the wide API gets `path`. A NUL byte would cut the
// path short there, so such a path fails as an invalid name instead.
Result<std::wstring> apiPath(
    std::string_view op, std::string_view path,
    std::wstring (*adjust)(std::wstring_view) = nullptr) {
  if (path.find('\0') != std::string_view::npos) {
    return fileError(op, path, ERROR_INVALID_NAME);
  }
  std::wstring wide = UTF16FromUTF8(path, UTF8Flavor::wtf8);
  if (adjust != nullptr) wide = adjust(wide);
  return ApiPathForm(wide, fullPathOf);
}

bool endsInSeparator(std::string_view path) {
  return !path.empty() && IsSeparator(path.back(), PathStyle::windows);
}

bool isExistingDirectory(const std::wstring& apiPath) {
  DWORD attributes = ::GetFileAttributesW(apiPath.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opening a directory as a file fails with "access denied"; name the real
// reason, as the core expects.
Error openError(const std::string& path, const std::wstring& apiPath,
                DWORD code) {
  if (code == ERROR_ACCESS_DENIED && isExistingDirectory(apiPath)) {
    return IsDirectoryError("open", path);
  }
  return fileError("open", path, code);
}

// Opens the plain file `path` (`apiPath` as the API takes it) itself, never
// a link or junction as its last element: the service writes with rights
// that whoever placed one there may lack. A file of a filter (deduplication,
// cloud files) is opened through the filter. Fails with "open <path>: ..."
// or as no plain file.
Result<std::unique_ptr<Handle>> openItself(const std::string& path,
                                           const std::wstring& apiPath,
                                           DWORD access, DWORD share,
                                           DWORD disposition) {
  auto file = std::make_unique<Handle>(::CreateFileW(
      apiPath.c_str(), access, share, nullptr, disposition,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file->valid()) return openError(path, apiPath, ::GetLastError());
  if (::GetFileType(file->get()) != FILE_TYPE_DISK)
    return notPlainFileError(path);
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  const OpenedEntry opened =
      ::GetFileInformationByHandleEx(file->get(), FileAttributeTagInfo, &tag,
                                     sizeof(tag))
          ? ClassifyOpenedEntry(tag.FileAttributes, tag.ReparseTag)
          : OpenedEntry::plain;
  if (opened == OpenedEntry::link) return notPlainFileError(path);
  if (opened == OpenedEntry::filtered) {
    file->Close();
    file = std::make_unique<Handle>(
        ::CreateFileW(apiPath.c_str(), access, share, nullptr, disposition,
                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file->valid()) return openError(path, apiPath, ::GetLastError());
  }
  return file;
}

// FILETIME counts 100 ns from 1601-01-01; FileStatus nanoseconds from 1970.
constexpr int64_t kEpochTicks = 116444736000000000;

int64_t nanosFromFileTime(const FILETIME& time) {
  uint64_t ticks = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return (static_cast<int64_t>(ticks) - kEpochTicks) * 100;
}

FILETIME fileTimeFromNanos(int64_t nanos) {
  // Floor division keeps times before 1970 on the earlier tick.
  int64_t ticks = nanos / 100 - (nanos % 100 < 0 ? 1 : 0) + kEpochTicks;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
  time.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return time;
}

// A listed entry that is neither a directory nor a reparse point of any
// kind is a plain file: devices never show up in a directory's listing.
ListedKind listedKind(EntryKind kind, DWORD attributes) {
  if (kind == EntryKind::directory) return ListedKind::directory;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ListedKind::other;
  return ListedKind::file;
}

FileId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileId id;
  id.volume = info.dwVolumeSerialNumber;
  id.index = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return id;
}

FileStatus statusOf(DWORD attributes, const FILETIME& lastWrite) {
  FileStatus status;
  status.isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.modTime = nanosFromFileTime(lastWrite);
  return status;
}

// Status of whatever `apiPath` finally leads to, following every link.
Result<FileStatus> followedStatus(std::string_view op, std::string_view path,
                                  const std::wstring& apiPath) {
  Handle file(::CreateFileW(
      apiPath.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return fileError(op, path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return fileError(op, path, ::GetLastError());
  }
  return statusOf(info.dwFileAttributes, info.ftLastWriteTime);
}

// Whether the reparse point at `apiPath` is a name surrogate, by the tag its
// directory entry carries; nothing when the entry cannot be found that way
// (a root, a text ending in a separator).
std::optional<bool> isNameSurrogate(const std::wstring& apiPath) {
  WIN32_FIND_DATAW entry;
  HANDLE handle = ::FindFirstFileExW(apiPath.c_str(), FindExInfoBasic, &entry,
                                     FindExSearchNameMatch, nullptr, 0);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  ::FindClose(handle);
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return false;
  }
  return (entry.dwReserved0 & kWinReparseTagNameSurrogate) != 0;
}

class WinReadableFile final : public ReadableFile {
 public:
  WinReadableFile(HANDLE handle, std::string path)
      : file_(handle), path_(std::move(path)) {}

  Result<size_t> ReadAt(uint64_t offset, char* buffer, size_t size) override {
    // Offsets with the top bit set are negative to the system and some of
    // them have special meanings; no file reaches that far.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return size_t{0};
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD want = static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
    DWORD got = 0;
    if (!::ReadFile(file_.get(), buffer, want, &got, &at)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_HANDLE_EOF) return size_t{0};
      return fileError("read", path_, code);
    }
    return static_cast<size_t>(got);
  }

 private:
  Handle file_;
  std::string path_;
};

// Ends the file open as `handle` at `length`, the file position kept; 0
// or the system's code.
DWORD setEnd(HANDLE handle, uint64_t length) {
  LARGE_INTEGER zero = {};
  LARGE_INTEGER at = {};
  LARGE_INTEGER end = {};
  end.QuadPart = static_cast<LONGLONG>(length);
  if (!::SetFilePointerEx(handle, zero, &at, FILE_CURRENT) ||
      !::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(handle) ||
      !::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) {
    return ::GetLastError();
  }
  return 0;
}

// Reserves room on the volume for the file open as `handle`, `old` bytes
// long, to grow to `length`, without changing a byte it holds: the
// clusters first, then the end of file; 0 or the system's code. Where the
// file system takes no allocation (Wine), zeros written past the old end
// take the room instead, so that a full volume still fails here.
DWORD reserve(HANDLE handle, uint64_t old, uint64_t length) {
  FILE_ALLOCATION_INFO allocation = {};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (::SetFileInformationByHandle(handle, FileAllocationInfo, &allocation,
                                   sizeof(allocation))) {
    return setEnd(handle, length);
  }
  const DWORD code = ::GetLastError();
  if (code != ERROR_CALL_NOT_IMPLEMENTED && code != ERROR_NOT_SUPPORTED &&
      code != ERROR_INVALID_PARAMETER) {
    return code;
  }
  static const std::vector<char> zeros(size_t{1} << 16, '\0');
  for (uint64_t at = old; at < length;) {
    const uint64_t left = length - at;
    const DWORD want =
        static_cast<DWORD>(left < zeros.size() ? left : zeros.size());
    OVERLAPPED where = {};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD done = 0;
    if (!::WriteFile(handle, zeros.data(), want, &done, &where)) {
      return ::GetLastError();
    }
    at += done;
  }
  LARGE_INTEGER start = {};
  if (!::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN)) {
    return ::GetLastError();
  }
  return 0;
}

class WinWritableFile final : public WritableFile {
 public:
  WinWritableFile(HANDLE handle, std::string path)
      : file_(handle), path_(std::move(path)) {}

  Error Write(const char* data, size_t size) override {
    while (size > 0) {
      DWORD want =
          static_cast<DWORD>(size < kMaxTransfer ? size : kMaxTransfer);
      DWORD done = 0;
      if (!::WriteFile(file_.get(), data, want, &done, nullptr)) {
        return fileError("write", path_, ::GetLastError());
      }
      data += done;
      size -= done;
    }
    return Error();
  }

  Error Sync() override {
    if (cut_) {
      if (DWORD code = setEnd(file_.get(), cutAt_)) {
        return fileError("write", path_, code);
      }
    }
    if (!::FlushFileBuffers(file_.get())) {
      return fileError("write", path_, ::GetLastError());
    }
    return Error();
  }

  Error SetModTime(int64_t modTime) override {
    FILETIME time = fileTimeFromNanos(modTime);
    if (!::SetFileTime(file_.get(), nullptr, nullptr, &time)) {
      return fileError("write", path_, ::GetLastError());
    }
    return Error();
  }

  void Close() override { file_.Close(); }
  // The open handle; INVALID_HANDLE_VALUE once closed.
  HANDLE Native() const { return file_.get(); }
  // Makes Sync end the file at `length` first.
  void CutAtSync(uint64_t length) {
    cut_ = true;
    cutAt_ = length;
  }

 private:
  Handle file_;
  std::string path_;
  bool cut_ = false;
  uint64_t cutAt_ = 0;
};

// The layout both by-handle renames take: a flags word (for the older form
// a BOOLEAN ReplaceIfExists in its low byte), the root, the name's length
// in bytes, and the name. Declared here because the SDK's declaration
// depends on the targeted Windows version.
struct RenameInformation {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
// FileRenameInfoEx, Windows 10 1607 and later.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames the file open as `handle` to `target`, replacing whatever is
// there in one step; 0 or the system's error code. The extended form with
// POSIX semantics also replaces a target that others have open sharing
// deletion; the classic form is the next choice.
DWORD renameByHandle(HANDLE handle, const std::wstring& target, bool extended) {
  const size_t bytes =
      sizeof(RenameInformation) + target.size() * sizeof(WCHAR);
  std::vector<char> buffer(bytes, 0);
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->flags =
      extended ? kRenameReplaceIfExists | kRenamePosixSemantics : TRUE;
  info->rootDirectory = nullptr;
  info->fileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::memcpy(info->fileName, target.data(), target.size() * sizeof(WCHAR));
  if (::SetFileInformationByHandle(
          handle, extended ? kFileRenameInfoEx : FileRenameInfo, info,
          static_cast<DWORD>(bytes))) {
    return 0;
  }
  return ::GetLastError();
}

// Whether another program has the file at `apiPath` open for its data:
// asking for it with no sharing at all then fails with a sharing violation.
// (An open for attributes alone meets no sharing rule, so it cannot tell.)
bool hasOpenHandle(const std::wstring& apiPath) {
  for (DWORD access : {DWORD{DELETE}, DWORD{FILE_READ_DATA}}) {
    Handle file(::CreateFileW(apiPath.c_str(), access, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr));
    if (file.valid()) return false;
    DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return true;
    if (code != ERROR_ACCESS_DENIED) return false;
  }
  return false;
}

// The failed rename of form `form` onto `to` as an error, of the kind
// ErrorKind::heldTarget when an open handle on the target is what the form
// could not get past.
Error renameError(const std::string& to, DWORD code, RenameForm form) {
  Error e = fileError("rename", to, code);
  auto wide = apiPath("rename", to);
  const bool open =
      (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) &&
      wide.ok() && hasOpenHandle(*wide);
  ErrorKind kind = RenameErrorKind(code, form, open);
  if (kind == e.Kind()) return e;
  return Error(e.Text(), kind, code);
}

// Owns a security descriptor that the system allocated.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
};

// The access list and owner of a file, when the list is the file's own:
// protected from inheritance, or holding entries that were set on the file
// itself. A list made only of what the folder passes on is none.
struct OwnSecurity {
  SecurityDescriptor old;
  PSID owner = nullptr;  // within `old`
  PACL dacl = nullptr;   // within `old`; null: the list is not its own
  bool isProtected = false;
};

// Reads the file at `path`'s own list into `own`; false when it has none
// or cannot be read (then nothing is carried).
bool readOwnSecurity(const std::wstring& path, OwnSecurity& own) {
  if (::GetNamedSecurityInfoW(
          path.c_str(), SE_FILE_OBJECT,
          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &own.owner,
          nullptr, &own.dacl, nullptr, &own.old.descriptor) != ERROR_SUCCESS) {
    own.dacl = nullptr;
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (own.dacl == nullptr || !::GetSecurityDescriptorControl(
                                 own.old.descriptor, &control, &revision)) {
    own.dacl = nullptr;
    return false;
  }
  own.isProtected = (control & SE_DACL_PROTECTED) != 0;
  std::vector<uint8_t> flags;
  flags.reserve(own.dacl->AceCount);
  for (DWORD i = 0; i < own.dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(own.dacl, i, &ace)) {
      flags.push_back(static_cast<ACE_HEADER*>(ace)->AceFlags);
    }
  }
  if (!AccessListIsItsOwn(own.isProtected, flags.data(), flags.size())) {
    own.dacl = nullptr;
    return false;
  }
  return true;
}

// Gives the new file open as `handle` the access list (and, where the
// account may set it, the owner) of the old file at `oldPath` when that
// list is the file's own (readOwnSecurity). Failures leave the new file as
// it was made: with the old list from its creation (CreateTemporary), or
// as its folder made it.
void carrySecurity(HANDLE handle, const std::wstring& oldPath) {
  OwnSecurity own;
  if (!readOwnSecurity(oldPath, own)) return;
  // Opened again for the change alone: the writer's handle asks for no
  // more than it needs.
  Handle dac(
      ::ReOpenFile(handle, WRITE_DAC,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (dac.valid()) {
    ::SetSecurityInfo(
        dac.get(), SE_FILE_OBJECT,
        DACL_SECURITY_INFORMATION |
            (own.isProtected ? PROTECTED_DACL_SECURITY_INFORMATION
                             : UNPROTECTED_DACL_SECURITY_INFORMATION),
        nullptr, nullptr, own.dacl, nullptr);
  }
  Handle owned(
      ::ReOpenFile(handle, WRITE_OWNER,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0));
  if (owned.valid() && own.owner != nullptr) {
    ::SetSecurityInfo(owned.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                      own.owner, nullptr, nullptr, nullptr);
  }
}

// The security a temporary file for the CSV at `csvPath` is made with:
// the CSV's own list (and owner) when it has one, so that nobody whom the
// CSV keeps out reads the new content while it is written; else none, and
// the folder's list applies.
class TemporarySecurity {
 public:
  explicit TemporarySecurity(const std::wstring& csvPath) {
    if (!readOwnSecurity(csvPath, own_)) return;
    if (!::InitializeSecurityDescriptor(&made_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorDacl(&made_, TRUE, own_.dacl, FALSE) ||
        !::SetSecurityDescriptorControl(
            &made_, SE_DACL_PROTECTED,
            own_.isProtected ? SE_DACL_PROTECTED : 0)) {
      return;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &made_;
    attributes_.bInheritHandle = FALSE;
    active_ = true;
  }
  // For CreateFileW: null when the folder's list applies.
  SECURITY_ATTRIBUTES* Attributes() { return active_ ? &attributes_ : nullptr; }
  bool Active() const { return active_; }
  // Asks for the owner too, which only an account allowed to give files
  // to others may set; false when there is none to ask for.
  bool WithOwner() {
    if (!active_ || own_.owner == nullptr) return false;
    return ::SetSecurityDescriptorOwner(&made_, own_.owner, FALSE) != 0;
  }
  void WithoutOwner() {
    if (active_) (void)::SetSecurityDescriptorOwner(&made_, nullptr, FALSE);
  }

 private:
  OwnSecurity own_;
  SECURITY_DESCRIPTOR made_ = {};
  SECURITY_ATTRIBUTES attributes_ = {};
  bool active_ = false;
};

class WinFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadWholeFile(const std::string& path) override {
    auto wide = apiPath("open", path);
    if (!wide.ok()) return wide.error();
    Handle file(::CreateFileW(
        wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) return openError(path, *wide, ::GetLastError());
    if (::GetFileType(file.get()) != FILE_TYPE_DISK)
      return notPlainFileError(path);
    std::string data;
    LARGE_INTEGER size;
    if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0 &&
        static_cast<uint64_t>(size.QuadPart) < kMaxTransfer) {
      data.reserve(static_cast<size_t>(size.QuadPart));
    }
    char chunk[65536];
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr)) {
        return fileError("read", path, ::GetLastError());
      }
      if (got == 0) break;
      data.append(chunk, got);
    }
    return data;
  }

  Result<FileStatus> Stat(const std::string& path) override {
    auto wide = apiPath("stat", path);
    if (!wide.ok()) return wide.error();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
      return fileError("stat", path, ::GetLastError());
    }
    // The attributes describe a link itself; only a name surrogate needs
    // the second, following look. Other reparse points (deduplicated
    // files, cloud placeholders) are what their attributes say, and
    // opening one may make the system fetch its content.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
        !isNameSurrogate(*wide).value_or(true)) {
      return statusOf(data.dwFileAttributes, data.ftLastWriteTime);
    }
    return followedStatus("stat", path, *wide);
  }

  Result<FileStatus> LStat(const std::string& path) override {
    auto wide = apiPath("lstat", path);
    if (!wide.ok()) return wide.error();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
      return fileError("lstat", path, ::GetLastError());
    }
    DWORD attributes = data.dwFileAttributes;
    DWORD tag = 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      Handle entry(::CreateFileW(
          wide->c_str(), FILE_READ_ATTRIBUTES,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
          OPEN_EXISTING,
          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!entry.valid()) return fileError("lstat", path, ::GetLastError());
      FILE_ATTRIBUTE_TAG_INFO info;
      if (!::GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo,
                                          &info, sizeof info)) {
        return fileError("lstat", path, ::GetLastError());
      }
      attributes = info.FileAttributes;
      tag = info.ReparseTag;
    }
    TrailingSeparator trailing =
        endsInSeparator(path) ? TrailingSeparator::yes : TrailingSeparator::no;
    switch (ClassifyEntry(attributes, tag, trailing)) {
      case EntryKind::directory:
        return FileStatus{true};
      case EntryKind::notDirectory:
        return FileStatus{false};
      case EntryKind::resolveTarget:
        break;
    }
    return followedStatus("lstat", path, *wide);
  }

  Result<std::vector<DirEntry>> ListDir(const std::string& path) override {
    auto pattern = apiPath("open", path, ListPattern);
    if (!pattern.ok()) return pattern.error();
    WIN32_FIND_DATAW entry;
    HANDLE handle = ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic,
                                       &entry, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
    std::vector<DirEntry> names;
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      // No match at all only happens in an empty root directory, which
      // has no "." entry; a missing directory gives "path not found".
      if (code == ERROR_FILE_NOT_FOUND) {
        auto dir = apiPath("open", path);
        if (dir.ok() && isExistingDirectory(*dir)) return names;
      }
      return fileError("open", path, code);
    }
    FindHandle search(handle);
    for (;;) {
      const wchar_t* name = entry.cFileName;
      bool dots = name[0] == L'.' &&
                  (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
      if (!dots) {
        // The find data carry what LStat would ask for: the attributes and,
        // for a reparse point, its tag.
        EntryKind kind = ClassifyEntry(
            entry.dwFileAttributes, entry.dwReserved0, TrailingSeparator::no);
        DirEntry listed{WTF8FromUTF16(name, ::wcslen(name)),
                        listedKind(kind, entry.dwFileAttributes)};
        listed.hasModTime = true;
        listed.modTime = nanosFromFileTime(entry.ftLastWriteTime);
        names.push_back(std::move(listed));
      }
      if (!::FindNextFileW(handle, &entry)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) return names;
        return fileError("readdir", path, code);
      }
    }
  }

  Error MakeDir(const std::string& path) override {
    auto wide = apiPath("mkdir", path);
    if (!wide.ok()) return wide.error();
    if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
      return fileError("mkdir", path, ::GetLastError());
    }
    return Error();
  }

  Result<std::unique_ptr<ReadableFile>> OpenForRead(
      const std::string& path) override {
    auto wide = apiPath("open", path);
    if (!wide.ok()) return wide.error();
    // Delete sharing too: the program that owns a table may save it by
    // renaming a new file over it, or delete and make it anew, while it is
    // read; the reading goes on in what was opened.
    HANDLE handle = ::CreateFileW(
        wide->c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
      return openError(path, *wide, ::GetLastError());
    Handle file(handle);
    if (::GetFileType(handle) != FILE_TYPE_DISK) return notPlainFileError(path);
    return std::unique_ptr<ReadableFile>(
        new WinReadableFile(file.Release(), path));
  }

  Result<TemporaryFile> CreateTemporary(const std::string& dir,
                                        const std::string& shownPath) override {
    // CREATE_NEW never opens an existing entry, and with
    // FILE_FLAG_OPEN_REPARSE_POINT a link of the name is never followed.
    // No delete sharing: while the file is open, RemoveAbandoned (and
    // anybody else) cannot remove it.
    DWORD code = ERROR_FILE_EXISTS;
    // The CSV's own list from the first byte on (shownPath is the CSV).
    auto csvPath = apiPath("open", shownPath);
    TemporarySecurity security(csvPath.ok() ? *csvPath : std::wstring());
    bool owner = security.WithOwner();
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string path =
          JoinPath(dir, TemporaryName(randomNumber()), PathStyle::windows);
      auto wide = apiPath("open", path);
      if (!wide.ok()) return fileError("open", shownPath, ERROR_INVALID_NAME);
      // DELETE access lets the file be renamed through this handle.
      HANDLE handle = ::CreateFileW(
          wide->c_str(), GENERIC_WRITE | DELETE,
          FILE_SHARE_READ | FILE_SHARE_WRITE, security.Attributes(), CREATE_NEW,
          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
        // An owner this account may not give keeps the account's own.
        if (owner && code == ERROR_INVALID_OWNER) {
          security.WithoutOwner();
          owner = false;
          --attempt;
          continue;
        }
        // When the file can be made without the CSV's list, the list is
        // what failed: a new CSV under the folder's list would open the
        // old one's content to whom it kept out.
        if (security.Active()) {
          HANDLE plain = ::CreateFileW(
              wide->c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                  FILE_FLAG_DELETE_ON_CLOSE,
              nullptr);
          if (plain != INVALID_HANDLE_VALUE) {
            ::CloseHandle(plain);
            return Error(
                "set access list of " + shownPath + ": " + SystemMessage(code),
                static_cast<uint32_t>(code));
          }
        }
        return fileError("open", shownPath, code);
      }
      TemporaryFile created;
      created.file.reset(new WinWritableFile(handle, shownPath));
      created.path = std::move(path);
      return created;
    }
    return fileError("open", shownPath, code);
  }

  Error RemoveAbandoned(const std::string& path) override {
    // A writer's handle shares no deletion, so this fails while it is open.
    return Remove(path);
  }

  Error CheckNotHeld(const std::string& path) override {
    auto wide = apiPath("open", path);
    if (!wide.ok()) return Error();
    // The attribute is read first: an administrator's account (and Wine's
    // root) may be let through where the attribute still refuses a rename.
    DWORD attributes = ::GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
      return fileError("open", path, ERROR_ACCESS_DENIED);
    }
    // Writing is what a hold must share: asking for it with every sharing
    // offered fails with a sharing violation only when another program
    // shares no writing. Access denied means a read-only file or one the
    // account may not write, which no retry mends; deletion, which a
    // replace needs, is asked for on its own, so that a hold sharing
    // writing alone still leaves the in-place rewrite. Other failures
    // (nothing there, a directory) are left to the steps that meet them.
    for (DWORD access : {DWORD{FILE_WRITE_DATA}, DWORD{DELETE}}) {
      Handle file(::CreateFileW(
          wide->c_str(), access,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file.valid()) continue;
      DWORD code = ::GetLastError();
      if (code == ERROR_ACCESS_DENIED && isExistingDirectory(*wide)) break;
      if (code == ERROR_ACCESS_DENIED ||
          (access == FILE_WRITE_DATA &&
           (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION))) {
        return fileError("open", path, code);
      }
    }
    return Error();
  }

  Error CheckReplaceable(const std::string& path) override {
    auto wide = apiPath("open", path);
    if (!wide.ok()) return Error();
    Handle file(::CreateFileW(
        wide->c_str(), DELETE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.valid()) return Error();
    DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return fileError("open", path, code);
    return Error();
  }

  Result<std::unique_ptr<WritableFile>> OpenForOverwrite(
      const std::string& path, uint64_t length) override {
    auto wide = apiPath("open", path);
    if (!wide.ok()) return wide.error();
    // The last element is opened itself, as the log file is: a link or
    // junction put there would have the service write where it points.
    Result<std::unique_ptr<Handle>> opened =
        openItself(path, *wide, GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                   FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (!opened.ok()) return opened.error();
    Handle& handle = **opened;
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle.get(), &size))
      return fileError("open", path, ::GetLastError());
    const auto old = static_cast<uint64_t>(size.QuadPart);
    if (length > old) {
      if (DWORD code = reserve(handle.get(), old, length)) {
        // What was added is taken back; the old bytes were never touched.
        (void)setEnd(handle.get(), old);
        return fileError("write", path, code);
      }
    }
    auto writer = std::make_unique<WinWritableFile>(handle.Release(), path);
    writer->CutAtSync(length);
    return std::unique_ptr<WritableFile>(std::move(writer));
  }

  Error Replace(TemporaryFile& from, const std::string& to) override {
    auto wideTo = apiPath("rename", to);
    if (!wideTo.ok()) return fileError("rename", to, ERROR_INVALID_NAME);
    auto* file = dynamic_cast<WinWritableFile*>(from.file.get());
    if (file == nullptr) return fileError("rename", to, ERROR_INVALID_HANDLE);
    HANDLE handle = file->Native();
    DWORD old = ::GetFileAttributesW(wideTo->c_str());
    const bool oldFile =
        old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_DIRECTORY) == 0;
    DWORD carried = 0;
    if (oldFile) {
      carried = old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
      if (handle != INVALID_HANDLE_VALUE) carrySecurity(handle, *wideTo);
    }
    const std::string dir = dirName(to, PathStyle::windows);
    RenameForm form = renameForms_.First(dir);
    // One step, so there is never a moment without a CSV and never a copy
    // of the old or the new content under a name that clean-up removes.
    DWORD code = ERROR_NOT_SUPPORTED;
    if (handle != INVALID_HANDLE_VALUE) {
      if (carried != 0) {
        FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
        basic.FileAttributes = FILE_ATTRIBUTE_ARCHIVE | carried;
        ::SetFileInformationByHandle(handle, FileBasicInfo, &basic,
                                     sizeof basic);
      }
      for (; form != RenameForm::byName;
           form = static_cast<RenameForm>(static_cast<uint8_t>(form) + 1)) {
        code =
            renameByHandle(handle, *wideTo, form == RenameForm::posixByHandle);
        if (!IsUnsupportedRenameCode(code)) break;
        renameForms_.Missing(dir, form);
      }
      if (code == 0) {
        if (from.durable) ::FlushFileBuffers(handle);
        return Error();
      }
      if (form != RenameForm::byName) return renameError(to, code, form);
      // Some file systems and shares have no rename by handle; the rename
      // by name needs the handle closed, as it shares no deletion.
      file->Close();
    }
    auto wideFrom = apiPath("rename", from.path);
    if (!wideFrom.ok()) return fileError("rename", to, ERROR_INVALID_NAME);
    if (carried != 0) {
      ::SetFileAttributesW(wideFrom->c_str(), FILE_ATTRIBUTE_ARCHIVE | carried);
    }
    if (!::MoveFileExW(
            wideFrom->c_str(), wideTo->c_str(),
            MOVEFILE_REPLACE_EXISTING |
                (from.durable ? MOVEFILE_WRITE_THROUGH : DWORD{0}))) {
      return renameError(to, ::GetLastError(), RenameForm::byName);
    }
    return Error();
  }

  int64_t CurrentTime() override {
    FILETIME now;
    ::GetSystemTimePreciseAsFileTime(&now);
    return nanosFromFileTime(now);
  }

  Error Remove(const std::string& path) override {
    auto wide = apiPath("remove", path);
    if (!wide.ok()) return wide.error();
    if (!::DeleteFileW(wide->c_str()))
      return fileError("remove", path, ::GetLastError());
    return Error();
  }

  Result<AppendFile> OpenForAppend(const std::string& path) override {
    auto wide = apiPath("open", path);
    if (!wide.ok()) return wide.error();
    // Append access alone makes every write land at the current end in one
    // piece. Sharing everything keeps followers (Get-Content -Wait) and
    // rotation tools, which rename or delete the file, from being refused.
    // The last element is opened itself, never followed: a service writes
    // its log with rights that whoever placed a link or junction there may
    // lack, and would append to (and rotate) what it points to.
    Result<std::unique_ptr<Handle>> opened = openItself(
        path, *wide, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
    if (!opened.ok()) return opened.error();
    Handle& handle = **opened;
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle.get(), &size))
      return fileError("open", path, ::GetLastError());
    AppendFile appending;
    appending.size = static_cast<uint64_t>(size.QuadPart);
    BY_HANDLE_FILE_INFORMATION info;
    if (::GetFileInformationByHandle(handle.get(), &info)) {
      appending.id = idOf(info);
    }
    appending.file.reset(new WinWritableFile(handle.Release(), path));
    return appending;
  }

  Result<NamedFile> Identify(const std::string& path) override {
    auto wide = apiPath("stat", path);
    if (!wide.ok()) return wide.error();
    // Attribute access alone meets no sharing rule, so no holder refuses it.
    Handle file(::CreateFileW(
        wide->c_str(), FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) return fileError("stat", path, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file.get(), &info)) {
      return fileError("stat", path, ::GetLastError());
    }
    NamedFile named;
    named.id = idOf(info);
    named.size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    return named;
  }

  Error Rename(const std::string& from, const std::string& to) override {
    auto wideFrom = apiPath("rename", from);
    if (!wideFrom.ok()) return wideFrom.error();
    auto wideTo = apiPath("rename", to);
    if (!wideTo.ok()) return fileError("rename", from, ERROR_INVALID_NAME);
    if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                       MOVEFILE_REPLACE_EXISTING)) {
      return fileError("rename", from, ::GetLastError());
    }
    return Error();
  }

 private:
  // The rename forms each output directory's volume offers, for the run.
  RenameForms renameForms_;
};

// A console shows UTF-16 text, so it gets the bytes decoded; a file or pipe
// gets them unchanged through the raw handle, with no CRLF translation.
void writeToStandardHandle(DWORD which, std::string_view bytes,
                           std::wstring& wide) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (::GetConsoleMode(handle, &mode)) {
    wide.clear();
    AppendUTF16(wide, bytes, UTF8Flavor::strict);
    DWORD written = 0;
    ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()),
                    &written, nullptr);
    return;
  }
  while (!bytes.empty()) {
    DWORD want = static_cast<DWORD>(bytes.size() < kMaxTransfer ? bytes.size()
                                                                : kMaxTransfer);
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), want, &written, nullptr) ||
        written == 0)
      return;
    bytes.remove_prefix(written);
  }
}

class WinConsole final : public Console {
 public:
  void WriteLine(std::string_view line) override {
    line_.assign(line);
    line_.push_back('\n');
    writeToStandardHandle(STD_OUTPUT_HANDLE, line_, wide_);
  }

 private:
  std::string line_;
  std::wstring wide_;
};

// Owns a buffer that FormatMessageW allocated.
class LocalBuffer {
 public:
  LocalBuffer() = default;
  LocalBuffer(const LocalBuffer&) = delete;
  LocalBuffer& operator=(const LocalBuffer&) = delete;
  ~LocalBuffer() {
    if (text != nullptr) ::LocalFree(text);
  }
  wchar_t* text = nullptr;
};

}  // namespace

PathStyle NativePathStyle() { return PathStyle::windows; }

FileSystem& RealFileSystem() {
  static WinFileSystem fs;
  return fs;
}

Console& StandardOutput() {
  static WinConsole console;
  return console;
}

namespace {

// The console input mode as the service found it, to give back at the end.
ConsoleModeKeeper consoleMode;

// QuickEdit belongs to the console's input buffer, which standard input
// need not be: it may be redirected while the output goes to the window.
Handle openConsoleInput() {
  return Handle(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
}

}  // namespace

void PrepareConsole() {
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode;
  if (output == nullptr || output == INVALID_HANDLE_VALUE ||
      !::GetConsoleMode(output, &mode)) {
    return;
  }
  Handle input = openConsoleInput();
  if (!input.valid() || !::GetConsoleMode(input.get(), &mode)) return;
  if (std::optional<uint32_t> wanted = consoleMode.Prepare(mode)) {
    if (!::SetConsoleMode(input.get(), *wanted)) consoleMode.Forget();
  }
}

void RestoreConsole() {
  std::optional<uint32_t> found = consoleMode.Restore();
  if (!found) return;
  Handle input = openConsoleInput();
  if (input.valid()) ::SetConsoleMode(input.get(), *found);
}

namespace {

// A manual-reset event: once set, every wait for the stop ends at once.
HANDLE stopEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

// Manual-reset too: the waits reset it before they read the request.
HANDLE reloadEvent() {
  static HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI onConsoleControl(DWORD type) {
  RequestStop();
  switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The system ends the process as soon as this returns (and after
      // 5 seconds anyway): the main thread ends it first, by ExitProcess,
      // once the conversion is given up and the log closed.
      ::Sleep(4500);
      return TRUE;
    default:
      return TRUE;
  }
}

}  // namespace

StopToken& ProcessStop() {
  static StopToken stop;
  return stop;
}

void InstallStopHandlers() {
  stopEvent();
  reloadEvent();
  ProcessStop();
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void* StopWakeEvent() { return stopEvent(); }

void* ReloadWakeEvent() { return reloadEvent(); }

void RequestStop() {
  ProcessStop().Request();
  ::SetEvent(stopEvent());
}

void RequestReload() {
  ProcessStop().RequestReload();
  ::SetEvent(reloadEvent());
}

void WaitForStop(int64_t seconds) {
  // A day at a time keeps each wait far below the all-ones DWORD, which
  // would mean forever.
  constexpr int64_t kDay = 24 * 60 * 60;
  HANDLE events[2] = {stopEvent(), reloadEvent()};
  // A reload taken since the event was set must not end this wait; one
  // requested after the reset sets it again.
  ::ResetEvent(events[1]);
  while (seconds > 0 && !ProcessStop().WakeRequested()) {
    int64_t part = seconds < kDay ? seconds : kDay;
    const DWORD woke = ::WaitForMultipleObjects(
        2, events, FALSE, static_cast<DWORD>(part * 1000));
    if (woke == WAIT_OBJECT_0 || woke == WAIT_OBJECT_0 + 1) return;
    seconds -= part;
  }
}

LocalTime CurrentLocalTime() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  LocalTime time;
  time.year = now.wYear;
  time.month = now.wMonth;
  time.day = now.wDay;
  time.hour = now.wHour;
  time.minute = now.wMinute;
  time.second = now.wSecond;
  // The offset of this very moment: the local time that the system makes
  // of the UTC time, minus that UTC time.
  SYSTEMTIME utc;
  ::GetSystemTime(&utc);
  SYSTEMTIME local;
  FILETIME utcFile;
  FILETIME localFile;
  if (::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) &&
      ::SystemTimeToFileTime(&utc, &utcFile) &&
      ::SystemTimeToFileTime(&local, &localFile)) {
    auto ticks = [](const FILETIME& t) {
      return static_cast<int64_t>(
          (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    const int64_t minute = 600000000;  // in 100 ns
    const int64_t diff = ticks(localFile) - ticks(utcFile);
    time.utcOffsetMinutes = static_cast<int>(
        (diff + (diff < 0 ? -minute / 2 : minute / 2)) / minute);
  }
  return time;
}

uint32_t ProcessId() { return ::GetCurrentProcessId(); }

Result<std::string> StateDirectory() {
  wchar_t buffer[32768];
  const DWORD length =
      ::GetEnvironmentVariableW(L"LOCALAPPDATA", buffer, 32768);
  if (length == 0 || length >= 32768) {
    return Error("state folder: LOCALAPPDATA is not set");
  }
  return JoinPath(WTF8FromUTF16(buffer, length), "quessel", PathStyle::windows);
}

std::vector<std::string> ProgramArguments(int, char**) {
  // The narrow arguments are in the ANSI code page, which cannot hold
  // every name; the wide command line can. Split by our own reading of the
  // rules: the system's lives in SHELL32, which brings USER32 along, and
  // Windows then sends the process no logoff or shutdown event.
  std::vector<std::wstring> wide = SplitWindowsCommandLine(::GetCommandLineW());
  std::vector<std::string> args;
  for (size_t i = 1; i < wide.size(); ++i) {
    args.push_back(WTF8FromUTF16(wide[i].data(), wide[i].size()));
  }
  return args;
}

Error ChangeDirectory(const std::string& dir) {
  std::wstring wide = UTF16FromUTF8(dir, UTF8Flavor::wtf8);
  if (dir.find('\0') != std::string::npos) {
    return fileError("chdir", dir, ERROR_INVALID_NAME);
  }
  if (!::SetCurrentDirectoryW(wide.c_str())) {
    return fileError("chdir", dir, ::GetLastError());
  }
  return Error();
}

Result<std::string> AbsolutePath(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return fileError("abs", path, ERROR_INVALID_NAME);
  }
  std::wstring full = fullPathOf(UTF16FromUTF8(path, UTF8Flavor::wtf8));
  if (full.empty()) return fileError("abs", path, ::GetLastError());
  return WTF8FromUTF16(full.data(), full.size());
}

Result<std::string> ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = ::GetModuleFileNameW(nullptr, path.data(),
                                        static_cast<DWORD>(path.size()));
    if (length == 0) return fileError("exe", "", ::GetLastError());
    if (length < path.size()) {
      path.resize(length);
      return WTF8FromUTF16(path.data(), path.size());
    }
    path.resize(path.size() * 2);
  }
}

void WriteStandardError(std::string_view bytes) {
  std::wstring wide;
  writeToStandardHandle(STD_ERROR_HANDLE, bytes, wide);
}

bool IsTransientHold(const Error& e) { return isHoldCode(e.Code()); }

void SleepSeconds(int64_t seconds) {
  // Sleep counts milliseconds in a DWORD whose all-ones value means
  // forever; a day at a time stays far below both limits for any count.
  constexpr int64_t kDay = 24 * 60 * 60;
  while (seconds > 0) {
    int64_t part = seconds < kDay ? seconds : kDay;
    ::Sleep(static_cast<DWORD>(part * 1000));
    seconds -= part;
  }
}

void SleepMilliseconds(uint32_t milliseconds) {
  // The all-ones count would mean forever.
  ::Sleep(milliseconds == INFINITE ? INFINITE - 1 : milliseconds);
}

std::string SystemMessage(uint32_t code) {
  const DWORD languages[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  for (DWORD language : languages) {
    LocalBuffer buffer;
    // Insert markers such as %1 stay as they are: there is nothing to put
    // in their place, and expanding them without arguments is undefined.
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer.text), 0,
        nullptr);
    if (length == 0 || buffer.text == nullptr) continue;
    // Every error is printed as one line of the log.
    std::wstring line = OneLineMessage(std::wstring_view(buffer.text, length));
    if (!line.empty()) return WTF8FromUTF16(line.data(), line.size());
  }
  std::string text = "winapi error #";
  AppendDecimalUnsigned(text, code);
  return text;
}

Error PathNotFoundError(std::string_view op, std::string_view path) {
  return fileError(op, path, ERROR_PATH_NOT_FOUND);
}

// Windows has no code of its own for this case (opening a directory fails
// with "access denied"), so the text is ours.
Error IsDirectoryError(std::string_view op, std::string_view path) {
  std::string text;
  text.append(op).append(" ").append(path).append(": is a directory");
  return Error(std::move(text));
}

std::string PathIdentity(std::string_view path) {
  std::wstring wide = UTF16FromUTF8(path, UTF8Flavor::wtf8);
  if (wide.empty()) return std::string(path);
  // One upper-case unit per unit, as the file system's own table has it;
  // a mapping that fails leaves the text as it is, which can only make two
  // names of one file count as two.
  std::wstring upper(wide.size(), L'\0');
  int units =
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                      static_cast<int>(wide.size()), upper.data(),
                      static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (units != static_cast<int>(wide.size())) return std::string(path);
  return WTF8FromUTF16(upper.data(), upper.size());
}

void ExitProcess(int status) {
  RestoreConsole();
  ::ExitProcess(static_cast<UINT>(status));
}

namespace {

class WindowsDecoder final : public CodePageDecoder {
 public:
  WindowsDecoder(UINT codePage, bool singleByte)
      : codePage_(codePage), singleByte_(singleByte) {}

  size_t ToUTF8(std::string_view bytes, char* out) override {
    if (bytes.empty()) return 0;
    // No byte of these code pages becomes more than one UTF-16 unit.
    if (wide_.size() < bytes.size()) wide_.resize(bytes.size());
    int count = static_cast<int>(bytes.size());
    int units = ::MultiByteToWideChar(codePage_, MB_ERR_INVALID_CHARS,
                                      bytes.data(), count, wide_.data(),
                                      static_cast<int>(wide_.size()));
    if (units <= 0) units = byCharacter(bytes);
    if (singleByte_ && !isoCodePage()) replaceUnassigned(units);
    int written = ::WideCharToMultiByte(
        CP_UTF8, 0, wide_.data(), units, out,
        static_cast<int>(kUTF8BytesPerByte * bytes.size()), nullptr, nullptr);
    return written > 0 ? static_cast<size_t>(written) : 0;
  }

 private:
  // The text holds a byte sequence the code page does not define: each
  // character is converted on its own, and each byte that begins none
  // becomes U+FFFD, as the C library's converters do it.
  int byCharacter(std::string_view bytes) {
    size_t units = 0;
    for (size_t i = 0; i < bytes.size();) {
      size_t length =
          !singleByte_ && i + 1 < bytes.size() &&
                  ::IsDBCSLeadByteEx(codePage_, static_cast<BYTE>(bytes[i]))
              ? 2
              : 1;
      int got = ::MultiByteToWideChar(
          codePage_, MB_ERR_INVALID_CHARS, bytes.data() + i,
          static_cast<int>(length), wide_.data() + units,
          static_cast<int>(wide_.size() - units));
      if (got <= 0) {
        wide_[units++] = 0xFFFD;
        ++i;
        continue;
      }
      units += static_cast<size_t>(got);
      i += length;
    }
    return static_cast<int>(units);
  }

  bool isoCodePage() const { return codePage_ > 28590 && codePage_ < 28606; }

  // Windows gives the bytes its single-byte code pages leave undefined a
  // control character (U+0080 to U+009F) or a private-use character of
  // their own; they map to no character, so they become U+FFFD, as the C
  // library's converters have them. (In the ISO 8859 code pages the
  // control characters are defined.)
  void replaceUnassigned(int units) {
    for (int k = 0; k < units; ++k) {
      wchar_t c = wide_[static_cast<size_t>(k)];
      if ((c >= 0x80 && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF)) {
        wide_[static_cast<size_t>(k)] = 0xFFFD;
      }
    }
  }

  UINT codePage_;
  bool singleByte_;
  std::vector<wchar_t> wide_;
};

}  // namespace

SystemCodePages SystemTextCodePages() {
  return SystemCodePages{::GetOEMCP(), ::GetACP()};
}

Result<std::unique_ptr<CodePageDecoder>> OpenCodePageDecoder(
    uint32_t codePage) {
  CPINFO info;
  if (codePage == CP_UTF8 || !::IsValidCodePage(codePage) ||
      !::GetCPInfo(codePage, &info)) {
    return Errorf("code page %d: no converter on this system", codePage);
  }
  return std::unique_ptr<CodePageDecoder>(
      new WindowsDecoder(codePage, info.MaxCharSize == 1));
}

}  // namespace quessel
