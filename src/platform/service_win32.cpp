// The Windows service manager behind ServiceManager: registration through
// CreateServiceW and ChangeServiceConfig2W, removal, the event source's
// registration, what drive letters stand for, and the dispatcher that runs
// the service and passes the manager's controls on.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform.h"
#include "service_manager.h"
#include "winsys.h"
#include "wtf8.h"

namespace quessel {

namespace {

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

Error systemError(const std::string& what, DWORD code) {
  return Error(what + ": " + SystemMessage(code), static_cast<uint32_t>(code));
}

std::wstring wide(const std::string& text) {
  return UTF16FromUTF8(text, UTF8Flavor::wtf8);
}

// Where the event sources of the Application log are registered.
std::wstring eventSourceKey(const std::string& source) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" +
         wide(source);
}

// Reports to the manager from the service's thread and the control
// handler's, one report at a time. While a stop is pending, a thread of its
// own reports progress every second, so the manager never takes a cycle
// that winds down (a conversion's last block, a slow share) for a hung
// service.
class WinServiceStatus final : public ServiceStatus {
 public:
  WinServiceStatus() = default;
  WinServiceStatus(const WinServiceStatus&) = delete;
  WinServiceStatus& operator=(const WinServiceStatus&) = delete;
  ~WinServiceStatus() override { endTicker(); }

  void SetHandle(SERVICE_STATUS_HANDLE handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    handle_ = handle;
  }

  void Report(ServiceState state, uint32_t exitCode) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state != ServiceState::stopPending) stopping_ = false;
      report(state, exitCode);
      if (state == ServiceState::stopPending && !stopping_) {
        stopping_ = true;
        if (!ticker_.joinable()) ticker_ = std::thread([this] { tick(); });
      }
    }
    wake_.notify_all();
    if (state == ServiceState::stopped) endTicker();
  }

 private:
  // Called with mutex_ held.
  void report(ServiceState state, uint32_t exitCode) {
    if (handle_ == nullptr) return;
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (state) {
      case ServiceState::startPending:
        status.dwCurrentState = SERVICE_START_PENDING;
        break;
      case ServiceState::running:
        status.dwCurrentState = SERVICE_RUNNING;
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP |
                                    SERVICE_ACCEPT_SHUTDOWN |
                                    SERVICE_ACCEPT_PARAMCHANGE;
        break;
      case ServiceState::stopPending:
        status.dwCurrentState = SERVICE_STOP_PENDING;
        break;
      case ServiceState::stopped:
        status.dwCurrentState = SERVICE_STOPPED;
        break;
    }
    if (state == ServiceState::startPending) {
      // The start reads the configuration and makes the output directory,
      // one step that reports no progress.
      status.dwCheckPoint = ++checkPoint_;
      status.dwWaitHint = 30000;
    } else if (state == ServiceState::stopPending) {
      status.dwCheckPoint = ++checkPoint_;
      status.dwWaitHint = 5000;
    }
    if (exitCode != 0) {
      // A failed end makes the manager apply the failure actions.
      status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.dwServiceSpecificExitCode = exitCode;
    }
    ::SetServiceStatus(handle_, &status);
  }

  void tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (stopping_) {
      if (wake_.wait_for(lock, std::chrono::seconds(1)) ==
              std::cv_status::timeout &&
          stopping_) {
        report(ServiceState::stopPending, 0);
      }
    }
  }

  void endTicker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = false;
    }
    wake_.notify_all();
    if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) {
      ticker_.join();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  DWORD checkPoint_ = 0;
  bool stopping_ = false;
  std::thread ticker_;
};

// The dispatcher calls back through plain functions, so what they need
// lives here, for the one service of the process. The status object
// belongs to Dispatch, whose frame outlives every control the dispatcher
// passes on.
const std::function<void(ServiceStatus&)>* serviceRun = nullptr;
const std::function<bool(ServiceControl, ServiceStatus&)>* serviceControl =
    nullptr;
std::wstring serviceName;
std::atomic<WinServiceStatus*> serviceStatus{nullptr};

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
  static_assert(SERVICE_CONTROL_STOP == 1 && SERVICE_CONTROL_INTERROGATE == 4 &&
                    SERVICE_CONTROL_SHUTDOWN == 5 &&
                    SERVICE_CONTROL_PARAMCHANGE == 6,
                "the codes ServiceControlOfCode knows");
  const ServiceControl kind = ServiceControlOfCode(control);
  WinServiceStatus* status = serviceStatus.load();
  if (status == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  return (*serviceControl)(kind, *status) ? NO_ERROR
                                          : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(
      serviceName.c_str(), onServiceControl, nullptr);
  if (handle == nullptr) return;
  WinServiceStatus* status = serviceStatus.load();
  status->SetHandle(handle);
  (*serviceRun)(*status);
}

// Waits up to a minute while the service is in `state`; false when its
// status cannot be read.
bool waitWhile(SC_HANDLE service, DWORD state, SERVICE_STATUS& status) {
  for (int waited = 0; waited < 60000; waited += 200) {
    if (!::QueryServiceStatus(service, &status)) return false;
    if (status.dwCurrentState != state) return true;
    ::Sleep(200);
  }
  return true;
}

class WinServiceManager final : public ServiceManager {
 public:
  Error Create(const ServiceDefinition& service) override {
    ScHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) return systemError("open service manager", ::GetLastError());
    const std::wstring name = wide(service.name);
    const std::wstring account = wide(service.account);
    std::wstring password = wide(service.password);
    ScHandle created(::CreateServiceW(
        manager.get(), name.c_str(), wide(service.displayName).c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
        SERVICE_ERROR_NORMAL, wide(service.commandLine).c_str(), nullptr,
        nullptr, nullptr, account.empty() ? nullptr : account.c_str(),
        password.empty() ? nullptr : password.c_str()));
    // The password lives no longer than the call needs it.
    ::SecureZeroMemory(password.data(), password.size() * sizeof(wchar_t));
    if (!created) {
      return systemError("create service " + service.name, ::GetLastError());
    }
    std::wstring description = wide(service.description);
    SERVICE_DESCRIPTIONW text = {description.data()};
    SC_ACTION restart[3] = {{SC_ACTION_RESTART, 60000},
                            {SC_ACTION_RESTART, 60000},
                            {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW actions = {};
    actions.dwResetPeriod = 24 * 60 * 60;
    actions.cActions = 3;
    actions.lpsaActions = restart;
    // Without the flag only a crash counts as a failure, not a stop
    // reported with an exit code.
    SERVICE_FAILURE_ACTIONS_FLAG onExitCode = {TRUE};
    // Systems that do not know the flag (Wine) restart after crashes only.
    bool configured =
        ::ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_DESCRIPTION,
                                &text) &&
        ::ChangeServiceConfig2W(created.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                &actions) &&
        (::ChangeServiceConfig2W(
             created.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &onExitCode) ||
         ::GetLastError() == ERROR_INVALID_LEVEL);
    if (!configured) {
      DWORD code = ::GetLastError();
      // Half a registration would start without restarts; none is better.
      ::DeleteService(created.get());
      return systemError("create service " + service.name, code);
    }
    return Error();
  }

  Error Delete(const std::string& name) override {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return systemError("open service manager", ::GetLastError());
    ScHandle service(
        ::OpenServiceW(manager.get(), wide(name).c_str(),
                       SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    if (!service) return systemError("open service " + name, ::GetLastError());
    SERVICE_STATUS status = {};
    // A service that is still starting takes no stop yet (code 1061):
    // its start ends first, in success or failure.
    if (waitWhile(service.get(), SERVICE_START_PENDING, status) &&
        status.dwCurrentState != SERVICE_STOPPED &&
        status.dwCurrentState != SERVICE_STOP_PENDING) {
      if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
          ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        return systemError("stop service " + name, ::GetLastError());
      }
    }
    // The service reports progress while it winds down; a minute covers a
    // conversion's last block on a slow disk.
    waitWhile(service.get(), SERVICE_STOP_PENDING, status);
    if (!::DeleteService(service.get())) {
      return systemError("delete service " + name, ::GetLastError());
    }
    return Error();
  }

  Result<RegisteredService> Query(const std::string& name) override {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return systemError("open service manager", ::GetLastError());
    ScHandle service(::OpenServiceW(manager.get(), wide(name).c_str(),
                                    SERVICE_QUERY_CONFIG));
    if (!service) return systemError("open service " + name, ::GetLastError());
    // The first call tells the size the strings after the structure take.
    DWORD size = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &size);
    std::vector<BYTE> buffer(size + sizeof(QUERY_SERVICE_CONFIGW));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service.get(), config,
                               static_cast<DWORD>(buffer.size()), &size)) {
      return systemError("read service " + name, ::GetLastError());
    }
    RegisteredService registered;
    if (config->lpBinaryPathName != nullptr) {
      registered.commandLine = WTF8FromUTF16(config->lpBinaryPathName);
    }
    if (config->lpServiceStartName != nullptr) {
      registered.account = WTF8FromUTF16(config->lpServiceStartName);
    }
    return registered;
  }

  Error Dispatch(const std::string& name,
                 const std::function<void(ServiceStatus&)>& run,
                 const std::function<bool(ServiceControl, ServiceStatus&)>&
                     control) override {
    WinServiceStatus status;
    serviceName = wide(name);
    serviceRun = &run;
    serviceControl = &control;
    serviceStatus.store(&status);
    SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain},
                                    {nullptr, nullptr}};
    const BOOL dispatched = ::StartServiceCtrlDispatcherW(table);
    const DWORD code = ::GetLastError();
    serviceStatus.store(nullptr);
    if (!dispatched) {
      if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        return ErrNotFromServiceManager();
      }
      return systemError("start service dispatcher", code);
    }
    return Error();
  }

  Error AddEventSource(const std::string& source,
                       const std::string& messageFile) override {
    HKEY key = nullptr;
    LSTATUS code =
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str(), 0,
                          nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (code == ERROR_SUCCESS) {
      const std::wstring file = wide(messageFile);
      const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE |
                          EVENTLOG_INFORMATION_TYPE;
      code = ::RegSetValueExW(
          key, L"EventMessageFile", 0, REG_EXPAND_SZ,
          reinterpret_cast<const BYTE*>(file.c_str()),
          static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
      if (code == ERROR_SUCCESS) {
        code = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&types),
                                sizeof(types));
      }
      ::RegCloseKey(key);
    }
    if (code != ERROR_SUCCESS) {
      return systemError("register event source " + source,
                         static_cast<DWORD>(code));
    }
    return Error();
  }

  Result<std::optional<std::string>> EventSourceFile(
      const std::string& source) override {
    const std::wstring key = eventSourceKey(source);
    DWORD size = 0;
    LSTATUS code =
        ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                       RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                       nullptr, nullptr, &size);
    std::wstring file;
    if (code == ERROR_SUCCESS) {
      file.resize(size / sizeof(wchar_t) + 1);
      size = static_cast<DWORD>(file.size() * sizeof(wchar_t));
      code =
          ::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile",
                         RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                         nullptr, file.data(), &size);
    }
    // A source without a message file of its own is still a source.
    if (code == ERROR_FILE_NOT_FOUND) {
      HKEY opened = nullptr;
      if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ,
                          &opened) != ERROR_SUCCESS) {
        return std::optional<std::string>();
      }
      ::RegCloseKey(opened);
      return std::optional<std::string>(std::string());
    }
    if (code != ERROR_SUCCESS) {
      return systemError("read event source " + source,
                         static_cast<DWORD>(code));
    }
    file.resize(::wcslen(file.c_str()));
    return std::optional<std::string>(WTF8FromUTF16(file.data(), file.size()));
  }

  Error RemoveEventSource(const std::string& source) override {
    LSTATUS code =
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(source).c_str());
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) {
      return systemError("remove event source " + source,
                         static_cast<DWORD>(code));
    }
    return Error();
  }

  Result<DriveTarget> Drive(char letter) override {
    const std::wstring device = {static_cast<wchar_t>(letter), L':'};
    DriveTarget drive;
    // A mapped drive: the share it stands for in this session. The network
    // library is loaded for this question alone: it brings USER32 along,
    // and a process with USER32 gets no logoff or shutdown event.
    using GetConnection = DWORD(WINAPI*)(const wchar_t*, wchar_t*, DWORD*);
    HMODULE mpr =
        ::LoadLibraryExW(L"mpr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (mpr == nullptr) mpr = ::LoadLibraryW(L"mpr.dll");
    auto getConnection =
        mpr == nullptr
            ? nullptr
            : reinterpret_cast<GetConnection>(reinterpret_cast<void*>(
                  ::GetProcAddress(mpr, "WNetGetConnectionW")));
    std::wstring remote(MAX_PATH, L'\0');
    DWORD size = static_cast<DWORD>(remote.size());
    DWORD code = ERROR_NOT_CONNECTED;
    if (getConnection != nullptr) {
      code = getConnection(device.c_str(), remote.data(), &size);
      if (code == ERROR_MORE_DATA) {
        remote.resize(size);
        code = getConnection(device.c_str(), remote.data(), &size);
      }
    }
    if (mpr != nullptr) ::FreeLibrary(mpr);
    if (code == NO_ERROR) {
      remote.resize(::wcslen(remote.c_str()));
      drive.kind = DriveTarget::network;
      drive.target = WTF8FromUTF16(remote.data(), remote.size());
      return drive;
    }
    // A subst letter: its DOS device names "\??\<folder>".
    std::wstring target(1024, L'\0');
    DWORD length = ::QueryDosDeviceW(device.c_str(), target.data(),
                                     static_cast<DWORD>(target.size()));
    if (length == 0) {
      DWORD error = ::GetLastError();
      // No such letter: nothing to translate; the service's own start
      // reports the folder it cannot enter.
      if (error == ERROR_FILE_NOT_FOUND) return drive;
      return systemError(std::string("drive ") + letter + ":", error);
    }
    target.resize(::wcslen(target.c_str()));
    const std::wstring prefix = L"\\??\\";
    if (target.compare(0, prefix.size(), prefix) == 0) {
      std::wstring folder = target.substr(prefix.size());
      // "\??\UNC\server\share" is a subst of a share.
      if (folder.compare(0, 4, L"UNC\\") == 0)
        folder = L"\\" + folder.substr(3);
      drive.kind = DriveTarget::substituted;
      drive.target = WTF8FromUTF16(folder.data(), folder.size());
    }
    return drive;
  }
};

}  // namespace

std::unique_ptr<ServiceManager> SystemServiceManager() {
  return std::make_unique<WinServiceManager>();
}

}  // namespace quessel
