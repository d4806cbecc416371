// Helpers for scanning bytes eight at a time, shared by the field trim and
// the record writer.
#pragma once

#include <cstdint>
#include <cstring>

namespace quessel {

/// Eight blanks (0x20) in one word.
inline constexpr uint64_t kEightBlanks = 0x2020202020202020u;

// Both targets are little-endian: the byte first in memory is the lowest of
// a loaded word, so zero bits counted from the low end count bytes from the
// start, and from the high end bytes from the end.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "word-at-a-time scans assume little-endian loads");

/// The eight bytes at `p`, whatever their alignment.
inline uint64_t Load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace quessel
