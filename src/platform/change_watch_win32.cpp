// Change notifications through ReadDirectoryChangesW over the whole tree.
#include <windows.h>

#include <utility>

#include "../utils.h"
#include "change_watch.h"
#include "platform.h"
#include "stop_wake.h"
#include "winpath.h"
#include "wtf8.h"

namespace quessel {

namespace {

// Names, sizes and last-write times; a change of attributes alone is not reported.
constexpr DWORD kChanges =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
    FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

Error watchError(const std::string& root, DWORD code) {
  return Error("watch " + root + ": " + SystemMessage(code));
}

// The first call, with no buffer, returns the size needed, counting the terminating null. The
// second returns the length without that null, so a zero length, or one not below size, yields an
// empty string.
std::wstring fullPath(const std::wstring& path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  DWORD length = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return full;
}

// Holds one folder handle opened for overlapped reads and a manual-reset event. At most one read
// is outstanding at a time, tracked by pending_, and its records land in buffer_.
class DirectoryChangeSource : public ChangeSource {
 public:
  DirectoryChangeSource(HANDLE folder, HANDLE event, std::string root,
                        bool endAtStop)
      : folder_(folder),
        event_(event),
        root_(std::move(root)),
        endAtStop_(endAtStop) {}

  // A read still outstanding writes into buffer_ and overlapped_, so it is cancelled and waited
  // for before the handles close.
  ~DirectoryChangeSource() override {
    if (pending_ && ::CancelIoEx(folder_, &overlapped_)) {
      DWORD ignored = 0;
      ::GetOverlappedResult(folder_, &overlapped_, &ignored, TRUE);
    }
    ::CloseHandle(folder_);
    ::CloseHandle(event_);
  }

  // Asks for the next notifications; the system keeps those that come
  // meanwhile for this read.
  Error Issue() {
    // Each read gets a cleared OVERLAPPED that carries event_, which is signalled when the read
    // completes.
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_;
    // TRUE covers the whole subtree. There is no completion routine, so completion is seen only
    // through event_.
    if (!::ReadDirectoryChangesW(folder_, buffer_, sizeof buffer_, TRUE,
                                 kChanges, nullptr, &overlapped_, nullptr)) {
      return watchError(root_, ::GetLastError());
    }
    pending_ = true;
    return Error();
  }

  Error Wait(uint32_t milliseconds,
             std::vector<ChangeNotice>& notices) override {
    if (!pending_) {
      if (Error e = Issue()) return e;
    }
    HANDLE handles[3] = {event_, nullptr, nullptr};
    if (endAtStop_) {
      handles[1] = static_cast<HANDLE>(StopWakeEvent());
      handles[2] = static_cast<HANDLE>(ReloadWakeEvent());
      // Reset before the request is read, so that a reload made after it
      // is seen by the wait.
      ::ResetEvent(handles[2]);
      if (ProcessStop().WakeRequested()) return Error();
    }
    const DWORD woke = ::WaitForMultipleObjects(endAtStop_ ? 3 : 1, handles,
                                                FALSE, milliseconds);
    // A timeout, a failure, or a wake by stop (index 1) or reload (index 2) returns nothing and
    // leaves pending_ true, so the next Wait keeps the same read.
    if (woke != WAIT_OBJECT_0) return Error();
    DWORD size = 0;
    // Cleared first: once the event has fired no read is outstanding, even on the error return
    // below.
    pending_ = false;
    if (!::GetOverlappedResult(folder_, &overlapped_, &size, FALSE)) {
      const DWORD code = ::GetLastError();
      // ERROR_NOTIFY_ENUM_DIR is treated like an empty result, so it becomes an overflow notice.
      if (code != ERROR_NOTIFY_ENUM_DIR) return watchError(root_, code);
      size = 0;
    }
    // No bytes: more changed than the buffer held.
    if (size == 0) {
      notices.push_back(ChangeNotice{std::string(), true});
    } else {
      take(size, notices);
    }
    // The next read starts at once, so changes made between waits are kept for it. If it fails,
    // the notices just appended stay in `notices`.
    return Issue();
  }

 private:
  void take(DWORD size, std::vector<ChangeNotice>& notices) {
    // Records are chained by NextEntryOffset from the start of the buffer, and the last one holds
    // 0. For example, offsets 40 and then 0 visit the records at 0 and 40 and stop. FileNameLength
    // counts bytes, so halving it gives the UTF-16 units of a name that has no terminating null.
    for (DWORD at = 0; at < size;) {
      const auto* info =
          reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + at);
      std::string relative =
          WTF8FromUTF16(info->FileName, info->FileNameLength / sizeof(wchar_t));
      for (char& c : relative) {
        if (c == '\\') c = '/';
      }
      notices.push_back(ChangeNotice{std::move(relative), false});
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }

  const HANDLE folder_;
  const HANDLE event_;
  const std::string root_;
  const bool endAtStop_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  // 64 KiB: a larger buffer fails over the network.
  alignas(DWORD) char buffer_[64 * 1024];
};

}  // namespace

Result<std::unique_ptr<ChangeSource>> WatchTree(const std::string& root,
                                                const FolderFilter&,
                                                bool endAtStop) {
  // A root with an embedded null would be cut short as a wide C string, so it is refused.
  if (root.find('\0') != std::string::npos) {
    return watchError(root, ERROR_INVALID_NAME);
  }
  const std::wstring path =
      ApiPathForm(UTF16FromUTF8(root, UTF8Flavor::wtf8), fullPath);
  // BACKUP_SEMANTICS lets CreateFileW open a folder, and OVERLAPPED lets Wait time out. The share
  // flags leave others free to write, rename and delete inside the tree.
  HANDLE folder =
      ::CreateFileW(path.c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    return watchError(root, ::GetLastError());
  }
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    // The code is saved before CloseHandle can change the last error.
    const DWORD code = ::GetLastError();
    ::CloseHandle(folder);
    return watchError(root, code);
  }
  auto source =
      std::make_unique<DirectoryChangeSource>(folder, event, root, endAtStop);
  // The first read makes the system keep notifications from now on, and
  // a volume that offers none refuses it here.
  if (Error e = source->Issue()) return e;
  return std::unique_ptr<ChangeSource>(std::move(source));
}

// GetTickCount64 counts milliseconds since the system started and does not wrap as GetTickCount
// does.
int64_t MonotonicMilliseconds() {
  return static_cast<int64_t>(::GetTickCount64());
}

}  // namespace quessel
