// Decimal text of integers, for field texts, error texts and console lines.
#pragma once

#include <cstdint>
#include <string>

namespace quessel {

/// Appends the decimal form of `v` to `out`, with a minus sign when negative.
void AppendDecimal(std::string& out, int64_t v);
/// Appends the decimal form of `v` to `out`.
void AppendDecimalUnsigned(std::string& out, uint64_t v);
/// Writes `v` in decimal at `out`, zero-padded to at least `minDigits`
/// digits; returns the end. `out` needs room for max(20, minDigits) bytes.
char* PutDecimal(char* out, uint64_t v, int minDigits = 1);

}  // namespace quessel
