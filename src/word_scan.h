// Scanning bytes a word (8 bytes) or a vector (16 bytes) at a time, for the
// field trim and the record writer. The only place that uses compiler
// builtins and vector extensions (GCC and Clang: SSE2 instructions on
// x86-64, plain words elsewhere).
#pragma once

#include <cstddef>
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

/// Blanks that begin the eight bytes of `word` (in memory order), 0 to 8.
inline size_t BlanksAtStart(uint64_t word) {
  uint64_t other = word ^ kEightBlanks;
  return other == 0 ? 8 : static_cast<size_t>(__builtin_ctzll(other)) / 8;
}

/// Blanks that end the eight bytes of `word` (in memory order), 0 to 8.
inline size_t BlanksAtEnd(uint64_t word) {
  uint64_t other = word ^ kEightBlanks;
  return other == 0 ? 8 : static_cast<size_t>(__builtin_clzll(other)) / 8;
}

// The blank runs: fields are padded with blanks (text on the right, numbers
// on the left), so the padding goes a word at a time, with no branch per
// byte. A blank is always a character of its own, whatever surrounds it, so
// a run of them can be dropped without decoding.

/// Where a blank scan may read.
enum class Reach {
  /// Only within [begin, end): from 8 bytes on, the last word overlaps the
  /// one before it instead of a loop over single bytes.
  inside,
  /// Whole words past the range: up to 7 bytes behind `end` going forward,
  /// and up to 15 before `begin` going back, which then also needs a byte
  /// other than a blank in [begin, end). The record writer has that room
  /// around every record, and saves the tests of the ends.
  slack,
};

/// The first byte in [begin, end) that is not a blank, or `end`.
template <Reach reach = Reach::inside>
inline const unsigned char* SkipBlanks(const unsigned char* begin,
                                       const unsigned char* end) {
  if constexpr (reach == Reach::slack) {
    for (; begin < end; begin += 8) {
      size_t k = BlanksAtStart(Load64(begin));
      if (k < 8) return begin + k < end ? begin + k : end;
    }
    return end;
  } else {
    if (end - begin < 8) {
      while (begin < end && *begin == ' ') ++begin;
      return begin;
    }
    for (; end - begin > 8; begin += 8) {
      size_t k = BlanksAtStart(Load64(begin));
      if (k < 8) return begin + k;
    }
    // The bytes of the last word before `begin` are blanks already seen.
    return end - 8 + BlanksAtStart(Load64(end - 8));
  }
}

/// One past the last byte in [begin, end) that is not a blank, or `begin`.
template <Reach reach = Reach::inside>
inline const unsigned char* SkipBlanksBack(const unsigned char* begin,
                                           const unsigned char* end) {
  if (reach == Reach::inside && end - begin < 8) {
    while (begin < end && end[-1] == ' ') --end;
    return end;
  }
  // Text is padded on the right, often by more than a word: two words a
  // step.
  for (; reach == Reach::slack || end - begin >= 16; end -= 16) {
    size_t k = BlanksAtEnd(Load64(end - 8));
    if (k < 8) return end - k;
    k = BlanksAtEnd(Load64(end - 16));
    if (k < 8) return end - 8 - k;
  }
  if (end - begin > 8) {
    size_t k = BlanksAtEnd(Load64(end - 8));
    if (k < 8) return end - k;
    end -= 8;
  }
  // The bytes of the first word behind `end` are blanks already seen.
  return begin + 8 - BlanksAtEnd(Load64(begin));
}

/// Sixteen bytes as one vector; comparisons yield a Mask16, one lane per
/// byte, all ones where they hold.
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Mask16 = signed char __attribute__((vector_size(16)));

/// The sixteen bytes at `p`, whatever their alignment.
inline Bytes16 Load16(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

/// True when some lane of `mask` is set.
inline bool AnyLane(Mask16 mask) {
  uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

/// True when exactly one lane of `mask` is set.
inline bool OneLane(Mask16 mask) {
  uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  // One half holds it; a half of one set lane is its lowest bit times 0xFF.
  uint64_t half = halves[0] != 0 ? halves[0] : halves[1];
  return (halves[0] == 0) != (halves[1] == 0) &&
         half == (half & (0 - half)) * 0xFF;
}

/// The first set lane of `mask`, which has one.
inline size_t FirstSetLane(Mask16 mask) {
  uint64_t halves[2];
  std::memcpy(halves, &mask, sizeof halves);
  return halves[0] != 0
             ? static_cast<size_t>(__builtin_ctzll(halves[0])) / 8
             : 8 + static_cast<size_t>(__builtin_ctzll(halves[1])) / 8;
}

/// The first `n` lanes (at most 16) set, the others clear.
inline Mask16 FirstLanes(size_t n) {
  // Sixteen set lanes, then sixteen clear ones: the 16 bytes from
  // kLaneBytes + 16 - n set the first n lanes.
  static constexpr signed char kLaneBytes[32] = {
      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  Mask16 mask;
  std::memcpy(&mask, kLaneBytes + 16 - n, sizeof mask);
  return mask;
}

/// True when one of the `n` bytes at `p` is 0x80 or above: text that is
/// not ASCII. Reads whole words, up to 7 bytes past `p + n`.
inline bool HasHighByte(const unsigned char* p, size_t n) {
  uint64_t any = 0;
  size_t k = 0;
  for (; k + 8 <= n; k += 8) any |= Load64(p + k);
  if (k < n) any |= Load64(p + k) & ((uint64_t{1} << (8 * (n - k))) - 1);
  return (any & 0x8080808080808080u) != 0;
}

}  // namespace quessel
