// POSIX has no service manager that quessel registers with, and no event
// log, and checks no access lists: a systemd unit runs the plain program, and
// the journal takes its standard output.
#include "access_list.h"
#include "event_log.h"
#include "service_manager.h"

namespace quessel {

std::unique_ptr<ServiceManager> SystemServiceManager() { return nullptr; }

std::unique_ptr<AccessLists> SystemAccessLists() { return nullptr; }

std::unique_ptr<EventLog> OpenSystemEventLog(const std::string&) {
  return nullptr;
}

}  // namespace quessel
