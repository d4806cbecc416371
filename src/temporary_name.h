// Names of the temporary files that CSV files are written to before they
// are put in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quessel {

/// The name of a temporary file made from `number`: ".quessel-", 16
/// lower-case hexadecimal digits and ".tmp" (29 bytes), short enough for any
/// directory whatever the CSV names in it.
std::string TemporaryName(uint64_t number);

/// True when `name` has the form that TemporaryName gives.
bool IsTemporaryName(std::string_view name);

}  // namespace quessel
