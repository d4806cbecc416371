// The Application event log through ReportEventW. Each event's text is the
// one insertion string of its message (packaging/messages.mc), so the
// Event Viewer shows it without the message file too.
#include <windows.h>

#include "event_log.h"
#include "wtf8.h"

namespace quessel {

namespace {

class WinEventLog final : public EventLog {
 public:
  explicit WinEventLog(HANDLE handle) : handle_(handle) {}
  WinEventLog(const WinEventLog&) = delete;
  WinEventLog& operator=(const WinEventLog&) = delete;
  ~WinEventLog() override { ::DeregisterEventSource(handle_); }

  void Report(EventType type, EventId id, std::string_view text) override {
    // The Event Viewer breaks lines at CR LF only.
    std::string lines;
    lines.reserve(text.size());
    for (char c : text) {
      if (c == '\n') lines.push_back('\r');
      lines.push_back(c);
    }
    std::wstring message = UTF16FromUTF8(lines, UTF8Flavor::strict);
    const wchar_t* strings[] = {message.c_str()};
    ::ReportEventW(handle_,
                   type == EventType::error ? EVENTLOG_ERROR_TYPE
                                            : EVENTLOG_INFORMATION_TYPE,
                   0, static_cast<DWORD>(id), nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<EventLog> OpenSystemEventLog(const std::string& source) {
  HANDLE handle = ::RegisterEventSourceW(
      nullptr, UTF16FromUTF8(source, UTF8Flavor::wtf8).c_str());
  if (handle == nullptr) return nullptr;
  return std::make_unique<WinEventLog>(handle);
}

}  // namespace quessel
