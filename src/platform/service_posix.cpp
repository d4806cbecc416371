// POSIX has no service manager that quessel registers with: a systemd unit
// runs the plain program.
#include "../service.h"

namespace quessel {

std::unique_ptr<ServiceManager> SystemServiceManager() { return nullptr; }

}  // namespace quessel
