// Windows implementation of the platform layer. Paths arrive as WTF-8 bytes
// and reach the wide API as UTF-16, in their \\?\ form where a device name
// or the classic length limit would otherwise change what they mean (see
// winpath.h); error texts always show the path as it was passed.
#include <windows.h>

#include "decimal.h"
#include "platform.h"
#include "winpath.h"
#include "wtf8.h"

namespace quessel {

namespace {

// Caps one ReadFile or WriteFile; the DWORD count could hold more, but
// nothing gains from bigger single transfers.
constexpr size_t kMaxTransfer = size_t{1} << 30;

Error FileError(std::string_view op, std::string_view path, DWORD code) {
  std::string text;
  text.reserve(op.size() + path.size() + 48);
  text.append(op).append(" ").append(path).append(": ");
  text.append(SystemMessage(code));
  return Error(std::move(text));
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

std::wstring FullPathOf(const std::wstring& path) {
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
Result<std::wstring> ApiPath(
    std::string_view op, std::string_view path,
    std::wstring (*adjust)(std::wstring_view) = nullptr) {
  if (path.find('\0') != std::string_view::npos) {
    return FileError(op, path, ERROR_INVALID_NAME);
  }
  std::wstring wide = Utf16FromUtf8(path, Utf8Flavor::wtf8);
  if (adjust != nullptr) wide = adjust(wide);
  return ApiPathForm(wide, FullPathOf);
}

bool EndsInSeparator(std::string_view path) {
  return !path.empty() && (path.back() == '\\' || path.back() == '/');
}

bool IsExistingDirectory(const std::wstring& apiPath) {
  DWORD attributes = ::GetFileAttributesW(apiPath.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opening a directory as a file fails with "access denied"; name the real
// reason, as the core expects.
Error OpenError(const std::string& path, const std::wstring& apiPath,
                DWORD code) {
  if (code == ERROR_ACCESS_DENIED && IsExistingDirectory(apiPath)) {
    return IsDirectoryError("open", path);
  }
  return FileError("open", path, code);
}

// Status of whatever `apiPath` finally leads to, following every link.
Result<FileStatus> FollowedStatus(std::string_view op, std::string_view path,
                                  const std::wstring& apiPath) {
  Handle file(::CreateFileW(
      apiPath.c_str(), FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return FileError(op, path, ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    return FileError(op, path, ::GetLastError());
  }
  return FileStatus{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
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
      return FileError("read", path_, code);
    }
    return static_cast<size_t>(got);
  }

 private:
  Handle file_;
  std::string path_;
};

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
        return FileError("write", path_, ::GetLastError());
      }
      data += done;
      size -= done;
    }
    return Error();
  }

  Error Sync() override {
    if (!::FlushFileBuffers(file_.get())) {
      return FileError("write", path_, ::GetLastError());
    }
    return Error();
  }

  void Close() override { file_.Close(); }

 private:
  Handle file_;
  std::string path_;
};

class WinFileSystem final : public FileSystem {
 public:
  Result<std::string> ReadWholeFile(const std::string& path) override {
    auto wide = ApiPath("open", path);
    if (!wide.ok()) return wide.error();
    Handle file(::CreateFileW(
        wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file.valid()) return OpenError(path, *wide, ::GetLastError());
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
        return FileError("read", path, ::GetLastError());
      }
      if (got == 0) break;
      data.append(chunk, got);
    }
    return data;
  }

  Result<FileStatus> Stat(const std::string& path) override {
    auto wide = ApiPath("stat", path);
    if (!wide.ok()) return wide.error();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
      return FileError("stat", path, ::GetLastError());
    }
    // The attributes describe a link itself; only a reparse point needs
    // the second, following look.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return FileStatus{(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) !=
                        0};
    }
    return FollowedStatus("stat", path, *wide);
  }

  Result<FileStatus> LStat(const std::string& path) override {
    auto wide = ApiPath("lstat", path);
    if (!wide.ok()) return wide.error();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(wide->c_str(), GetFileExInfoStandard, &data)) {
      return FileError("lstat", path, ::GetLastError());
    }
    DWORD attributes = data.dwFileAttributes;
    DWORD tag = 0;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      Handle entry(::CreateFileW(
          wide->c_str(), FILE_READ_ATTRIBUTES,
          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
          OPEN_EXISTING,
          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (!entry.valid()) return FileError("lstat", path, ::GetLastError());
      FILE_ATTRIBUTE_TAG_INFO info;
      if (!::GetFileInformationByHandleEx(entry.get(), FileAttributeTagInfo,
                                          &info, sizeof info)) {
        return FileError("lstat", path, ::GetLastError());
      }
      attributes = info.FileAttributes;
      tag = info.ReparseTag;
    }
    TrailingSeparator trailing =
        EndsInSeparator(path) ? TrailingSeparator::yes : TrailingSeparator::no;
    switch (ClassifyEntry(attributes, tag, trailing)) {
      case EntryKind::directory:
        return FileStatus{true};
      case EntryKind::notDirectory:
        return FileStatus{false};
      case EntryKind::resolveTarget:
        break;
    }
    return FollowedStatus("lstat", path, *wide);
  }

  Result<std::vector<std::string>> ListDir(const std::string& path) override {
    auto pattern = ApiPath("open", path, ListPattern);
    if (!pattern.ok()) return pattern.error();
    WIN32_FIND_DATAW entry;
    HANDLE handle = ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic,
                                       &entry, FindExSearchNameMatch, nullptr,
                                       FIND_FIRST_EX_LARGE_FETCH);
    std::vector<std::string> names;
    if (handle == INVALID_HANDLE_VALUE) {
      DWORD code = ::GetLastError();
      // No match at all only happens in an empty root directory, which
      // has no "." entry; a missing directory gives "path not found".
      if (code == ERROR_FILE_NOT_FOUND) {
        auto dir = ApiPath("open", path);
        if (dir.ok() && IsExistingDirectory(*dir)) return names;
      }
      return FileError("open", path, code);
    }
    FindHandle search(handle);
    for (;;) {
      const wchar_t* name = entry.cFileName;
      bool dots = name[0] == L'.' &&
                  (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
      if (!dots) names.push_back(Wtf8FromUtf16(name, ::wcslen(name)));
      if (!::FindNextFileW(handle, &entry)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) return names;
        return FileError("readdir", path, code);
      }
    }
  }

  Error MakeDir(const std::string& path) override {
    auto wide = ApiPath("mkdir", path);
    if (!wide.ok()) return wide.error();
    if (!::CreateDirectoryW(wide->c_str(), nullptr)) {
      return FileError("mkdir", path, ::GetLastError());
    }
    return Error();
  }

  Result<std::unique_ptr<ReadableFile>> OpenForRead(
      const std::string& path) override {
    auto wide = ApiPath("open", path);
    if (!wide.ok()) return wide.error();
    // No delete sharing: the table cannot be deleted or renamed under us.
    HANDLE handle = ::CreateFileW(
        wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
      return OpenError(path, *wide, ::GetLastError());
    return std::unique_ptr<ReadableFile>(new WinReadableFile(handle, path));
  }

  Result<std::unique_ptr<WritableFile>> CreateForWrite(
      const std::string& path) override {
    auto wide = ApiPath("open", path);
    if (!wide.ok()) return wide.error();
    // CREATE_ALWAYS would refuse an existing hidden or system file and
    // replace the attributes of others; opening and cutting the file keeps
    // it the same file. Read access as well as write access means that a
    // program holding the file without sharing reading makes this fail.
    Handle file(::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return OpenError(path, *wide, ::GetLastError());
    if (::GetLastError() == ERROR_ALREADY_EXISTS &&
        !::SetEndOfFile(file.get())) {
      return FileError("open", path, ::GetLastError());
    }
    return std::unique_ptr<WritableFile>(
        new WinWritableFile(file.Release(), path));
  }

  Error Replace(const std::string& from, const std::string& to) override {
    std::string both = from + " " + to;
    auto wideFrom = ApiPath("rename", from);
    if (!wideFrom.ok()) return FileError("rename", both, ERROR_INVALID_NAME);
    auto wideTo = ApiPath("rename", to);
    if (!wideTo.ok()) return FileError("rename", both, ERROR_INVALID_NAME);
    DWORD old = ::GetFileAttributesW(wideTo->c_str());
    if (old != INVALID_FILE_ATTRIBUTES &&
        (old & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // ReplaceFileW carries these over itself, but not every
      // implementation of it does, and the rename below never does.
      DWORD carried = old & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
      if (carried != 0) {
        ::SetFileAttributesW(wideFrom->c_str(),
                             FILE_ATTRIBUTE_ARCHIVE | carried);
      }
      if (::ReplaceFileW(
              wideTo->c_str(), wideFrom->c_str(), nullptr,
              REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS,
              nullptr, nullptr)) {
        return Error();
      }
      // Without a backup name every failure of ReplaceFileW leaves `from`
      // under its own name and `to` untouched or already removed, so the
      // plain rename is always a safe second try. It also serves file
      // systems and network shares that lack ReplaceFileW.
    }
    if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return FileError("rename", both, ::GetLastError());
    }
    return Error();
  }

  Error Remove(const std::string& path) override {
    auto wide = ApiPath("remove", path);
    if (!wide.ok()) return wide.error();
    if (!::DeleteFileW(wide->c_str()))
      return FileError("remove", path, ::GetLastError());
    return Error();
  }
};

// A console shows UTF-16 text, so it gets the bytes decoded; a file or pipe
// gets them unchanged through the raw handle, with no CRLF translation.
void WriteToStandardHandle(DWORD which, std::string_view bytes,
                           std::wstring& wide) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (::GetConsoleMode(handle, &mode)) {
    wide.clear();
    AppendUtf16(wide, bytes, Utf8Flavor::strict);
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
    WriteToStandardHandle(STD_OUTPUT_HANDLE, line_, wide_);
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

void WriteStandardError(std::string_view bytes) {
  std::wstring wide;
  WriteToStandardHandle(STD_ERROR_HANDLE, bytes, wide);
}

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

std::string SystemMessage(uint32_t code) {
  const DWORD languages[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
  for (DWORD language : languages) {
    LocalBuffer buffer;
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer.text), 0,
        nullptr);
    if (length == 0 || buffer.text == nullptr) continue;
    while (length > 0) {
      wchar_t last = buffer.text[length - 1];
      if (last != L'\r' && last != L'\n' && last != L' ' && last != L'\t')
        break;
      --length;
    }
    if (length > 0) return Wtf8FromUtf16(buffer.text, length);
  }
  std::string text = "winapi error #";
  AppendDecimalUnsigned(text, code);
  return text;
}

Error PathNotFoundError(std::string_view op, std::string_view path) {
  return FileError(op, path, ERROR_PATH_NOT_FOUND);
}

// Windows has no code of its own for this case (opening a directory fails
// with "access denied"), so the text is ours.
Error IsDirectoryError(std::string_view op, std::string_view path) {
  std::string text;
  text.append(op).append(" ").append(path).append(": is a directory");
  return Error(std::move(text));
}

void ExitProcess(int status) { ::ExitProcess(static_cast<UINT>(status)); }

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
