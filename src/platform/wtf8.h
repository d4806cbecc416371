// Conversions between the byte strings the core carries and the UTF-16 that
// the Windows API speaks. Pure code, built and tested on every target; a
// std::wstring here holds one UTF-16 code unit per element (wchar_t is
// 16 bits wide on Windows and merely wide enough elsewhere).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "../utf8.h"

namespace quessel {

/// Appends the UTF-16 form of `bytes` to `out`. Each byte that does not
/// belong to a sequence the flavor accepts becomes one U+FFFD.
void AppendUTF16(std::wstring& out, std::string_view bytes, UTF8Flavor flavor);

/// The UTF-16 form of `bytes`, as AppendUTF16 makes it.
std::wstring UTF16FromUTF8(std::string_view bytes, UTF8Flavor flavor);

/// The WTF-8 form of `count` UTF-16 code units: pairs become one 4-byte
/// sequence, unpaired surrogates a 3-byte sequence each. Only the low 16
/// bits of each element count. Converting the result back with the wtf8
/// flavor gives the same units.
std::string WTF8FromUTF16(const wchar_t* units, size_t count);

inline std::string WTF8FromUTF16(std::wstring_view units) {
  return WTF8FromUTF16(units.data(), units.size());
}

}  // namespace quessel
