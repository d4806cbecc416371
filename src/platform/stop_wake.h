// What RequestStop makes ready, for the waits of the platform's own files
// that must end at a stop as WaitForStop does. Each target implements its
// own one, in its platform file.
#pragma once

namespace quessel {

/// POSIX: the descriptor that becomes readable at RequestStop and
/// RequestReload; -1 when none could be made. Its bytes are the waits' to
/// drain (a stop's may stay).
int StopWakeDescriptor();

/// Windows: the manual-reset event that RequestStop sets.
void* StopWakeEvent();

/// Windows: the manual-reset event that RequestReload sets. A wait resets
/// it before it looks at ProcessStop's reload request, then waits on it.
void* ReloadWakeEvent();

}  // namespace quessel
