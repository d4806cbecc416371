// The Windows service manager behind ServiceManager: registration through
// CreateServiceW and ChangeServiceConfig2W, removal, and the dispatcher
// that runs the service and passes the manager's controls on.
#include <windows.h>

#include <mutex>

#include "../service.h"
#include "platform.h"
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

// Reports to the manager from the service's thread and the control
// handler's, one report at a time.
class WinServiceStatus final : public ServiceStatus {
 public:
  explicit WinServiceStatus(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

  void Report(ServiceState state, uint32_t exitCode) override {
    std::lock_guard<std::mutex> lock(mutex_);
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (state) {
      case ServiceState::startPending:
        status.dwCurrentState = SERVICE_START_PENDING;
        break;
      case ServiceState::running:
        status.dwCurrentState = SERVICE_RUNNING;
        status.dwControlsAccepted =
            SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
        break;
      case ServiceState::stopPending:
        status.dwCurrentState = SERVICE_STOP_PENDING;
        break;
      case ServiceState::stopped:
        status.dwCurrentState = SERVICE_STOPPED;
        break;
    }
    if (state == ServiceState::startPending ||
        state == ServiceState::stopPending) {
      // The manager takes a service that reports no progress within the
      // hint for hung; a start or a stop takes one block of work.
      status.dwCheckPoint = ++checkPoint_;
      status.dwWaitHint = 30000;
    }
    if (exitCode != 0) {
      // A failed end makes the manager apply the failure actions.
      status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
      status.dwServiceSpecificExitCode = exitCode;
    }
    ::SetServiceStatus(handle_, &status);
  }

 private:
  SERVICE_STATUS_HANDLE handle_;
  std::mutex mutex_;
  DWORD checkPoint_ = 0;
};

// The dispatcher calls back through plain functions, so what they need
// lives here, for the one service of the process.
const std::function<void(ServiceStatus&)>* serviceRun = nullptr;
std::wstring serviceName;
WinServiceStatus* serviceStatus = nullptr;

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
  ServiceControl kind = ServiceControl::other;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      kind = ServiceControl::stop;
      break;
    case SERVICE_CONTROL_SHUTDOWN:
      kind = ServiceControl::shutdown;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      kind = ServiceControl::interrogate;
      break;
    default:
      break;
  }
  if (serviceStatus == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  return HandleServiceControl(kind, *serviceStatus, RequestStop)
             ? NO_ERROR
             : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(
      serviceName.c_str(), onServiceControl, nullptr);
  if (handle == nullptr) return;
  WinServiceStatus status(handle);
  serviceStatus = &status;
  (*serviceRun)(status);
  // The manager may still send a control after the stopped report; it
  // finds no status to report to.
  serviceStatus = nullptr;
}

class WinServiceManager final : public ServiceManager {
 public:
  Error Create(const ServiceDefinition& service) override {
    ScHandle manager(
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) return systemError("open service manager", ::GetLastError());
    const std::wstring name = wide(service.name);
    ScHandle created(::CreateServiceW(
        manager.get(), name.c_str(), wide(service.displayName).c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
        SERVICE_ERROR_NORMAL, wide(service.commandLine).c_str(), nullptr,
        nullptr, nullptr, nullptr, nullptr));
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
    if (::QueryServiceStatus(service.get(), &status) &&
        status.dwCurrentState != SERVICE_STOPPED) {
      if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
          ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        return systemError("stop service " + name, ::GetLastError());
      }
      // A stop takes one block of work; a minute covers a slow disk.
      for (int waited = 0; waited < 60000; waited += 200) {
        if (!::QueryServiceStatus(service.get(), &status) ||
            status.dwCurrentState == SERVICE_STOPPED) {
          break;
        }
        ::Sleep(200);
      }
    }
    if (!::DeleteService(service.get())) {
      return systemError("delete service " + name, ::GetLastError());
    }
    return Error();
  }

  Error Dispatch(const std::string& name,
                 const std::function<void(ServiceStatus&)>& run) override {
    serviceName = wide(name);
    serviceRun = &run;
    SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain},
                                    {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        return ErrNotFromServiceManager();
      }
      return systemError("start service dispatcher", code);
    }
    return Error();
  }
};

}  // namespace

std::unique_ptr<ServiceManager> SystemServiceManager() {
  return std::make_unique<WinServiceManager>();
}

}  // namespace quessel
