/*
 * Turns integers into decimal text: PutDecimal writes digits into a caller's buffer, and the
 * Append functions build on it, the signed one writing the minus sign first.
 */
#include "decimal.h"

namespace quessel {

char* PutDecimal(char* out, uint64_t v, int minDigits) {
  // Twenty digits hold any uint64_t; they are gathered least significant first, then copied out
  // reversed.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  // Zeros go before the digits: v 7 with minDigits 3 gives 007.
  for (int i = n; i < minDigits; ++i) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

void AppendDecimalUnsigned(std::string& out, uint64_t v) {
  char digits[20];
  out.append(digits, static_cast<size_t>(PutDecimal(digits, v) - digits));
}

void AppendDecimal(std::string& out, int64_t v) {
  if (v < 0) {
    out.push_back('-');
    // Negate in unsigned arithmetic so INT64_MIN does not overflow.
    AppendDecimalUnsigned(out, 0 - static_cast<uint64_t>(v));
  } else {
    AppendDecimalUnsigned(out, static_cast<uint64_t>(v));
  }
}

}  // namespace quessel
