// What RequestStop makes ready, for the waits of the platform's own files
// that must end at a stop as WaitForStop does. Each target implements its
// own one, in its platform file.
#pragma once

namespace quessel {

/// POSIX: the descriptor that becomes readable at RequestStop; -1 when
/// none could be made. Its bytes are WaitForStop's to drain.
int StopWakeDescriptor();

/// Windows: the manual-reset event that RequestStop sets.
void* StopWakeEvent();

}  // namespace quessel
