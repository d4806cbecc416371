// UTF-8 decoding and encoding shared by the JSON reader and the Windows
// name conversions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quessel {

/// Which byte sequences a UTF-8 decoder accepts.
enum class UTF8Flavor {
  /// Well-formed UTF-8 only (RFC 3629): no overlong forms, no encoded
  /// surrogates, nothing above U+10FFFF.
  strict,
  /// WTF-8: also a surrogate code point encoded in three bytes, which
  /// becomes that lone code unit, so that every UTF-16 name survives the
  /// round trip through bytes.
  wtf8,
};

/// Decodes the sequence at the start of `bytes`. Returns its length, 1 to
/// 4, and sets `c`; returns 0 when `bytes` is empty or does not begin with
/// a complete sequence the flavor accepts.
size_t DecodeUTF8(std::string_view bytes, char32_t& c,
                  UTF8Flavor flavor = UTF8Flavor::strict);

/// Appends the UTF-8 form of `c` (at most U+10FFFF; a surrogate gets its
/// three-byte WTF-8 form).
void AppendUTF8(std::string& out, char32_t c);

}  // namespace quessel
