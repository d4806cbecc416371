// SHA-1 of a byte string, for the identifiers the system derives from
// names (a virtual account's SID); not for anything that must resist an
// attacker.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quessel {

/// The 20-byte SHA-1 digest of `bytes`.
std::array<uint8_t, 20> SHA1(std::string_view bytes);

}  // namespace quessel
