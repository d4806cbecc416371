// The path conventions a path text is read in, shared by the pure path
// rules and the platform layer.
#pragma once

namespace quessel {

/// The path conventions of a target: Windows (both separators, volume
/// names, backslash written) or POSIX ('/' only, no volume names).
enum class PathStyle { windows, posix };

}  // namespace quessel
