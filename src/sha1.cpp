/*
 * Computes the SHA-1 digest. SHA1 feeds each whole 64-byte block of the input to compress, which
 * folds it into the five-word state h. It then builds the padded tail of one or two blocks and
 * folds those in too. The digest is the final state written out big-endian.
 */
#include "sha1.h"

#include <cstring>

namespace quessel {

namespace {

// Called only with n of 1, 5 or 30; n of 0 would shift by 32, which C++ leaves undefined.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void compress(uint32_t h[5], const uint8_t block[64]) {
  uint32_t w[80];
  // Each block is read as sixteen big-endian words; the other 64 words are derived from them.
  for (int i = 0; i < 16; ++i) {
    w[i] = uint32_t{block[4 * i]} << 24 | uint32_t{block[4 * i + 1]} << 16 |
           uint32_t{block[4 * i + 2]} << 8 | uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) {
    w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    const uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

std::array<uint8_t, 20> SHA1(std::string_view bytes) {
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t left = bytes.size();
  for (; left >= 64; left -= 64, data += 64) compress(h, data);
  // The padding: a one bit, zeros, then the length in bits, big-endian,
  // in one block or two.
  uint8_t tail[128] = {};
  std::memcpy(tail, data, left);
  tail[left] = 0x80;
  // The length needs the last 8 bytes of a block after the 0x80 marker. With 55 bytes left, the
  // marker lands at 55 and the length at 56 to 63, so one block is enough. With 56 left there is
  // no room, so two blocks are used; empty input gives one block.
  const size_t tailSize = left < 56 ? 64 : 128;
  const uint64_t bits = uint64_t{bytes.size()} * 8;
  for (int i = 0; i < 8; ++i) {
    tail[tailSize - 1 - static_cast<size_t>(i)] =
        static_cast<uint8_t>(bits >> (8 * i));
  }
  compress(h, tail);
  if (tailSize == 128) compress(h, tail + 64);
  std::array<uint8_t, 20> digest;
  for (size_t i = 0; i < 20; ++i) {
    digest[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  }
  return digest;
}

}  // namespace quessel
