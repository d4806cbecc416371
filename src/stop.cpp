/*
 * Returns one shared Error for stopped work, built on its first call.
 */
#include "stop.h"

namespace quessel {

const Error& ErrStopped() {
  static const Error stopped("stopped");
  return stopped;
}

}  // namespace quessel
