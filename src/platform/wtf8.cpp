/*
 * Converts byte strings to UTF-16 through DecodeUTF8, and UTF-16 back to WTF-8 through AppendUTF8,
 * both from utf8.h.
 */
#include "wtf8.h"

#include <cstdint>

namespace quessel {

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

void appendUnit(std::wstring& out, char32_t unit) {
  out.push_back(static_cast<wchar_t>(unit));
}

}  // namespace

void AppendUTF16(std::wstring& out, std::string_view bytes, UTF8Flavor flavor) {
  // Each byte yields at most one unit, so the input size bounds the growth.
  out.reserve(out.size() + bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t codePoint = 0;
    size_t length = DecodeUTF8(bytes.substr(i), codePoint, flavor);
    // No accepted sequence starts here: one U+FFFD, and decoding resumes at the next byte.
    if (length == 0) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    i += length;
    if (codePoint < 0x10000) {
      appendUnit(out, codePoint);
    } else {
      // U+1F600 less 0x10000 is 0xF600, giving 0xD83D and 0xDE00.
      codePoint -= 0x10000;
      appendUnit(out, 0xD800 | (codePoint >> 10));
      appendUnit(out, 0xDC00 | (codePoint & 0x3FF));
    }
  }
}

std::wstring UTF16FromUTF8(std::string_view bytes, UTF8Flavor flavor) {
  std::wstring out;
  AppendUTF16(out, bytes, flavor);
  return out;
}

std::string WTF8FromUTF16(const wchar_t* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Only the low 16 bits count where wchar_t is wider.
    uint32_t unit = static_cast<uint32_t>(units[i]) & 0xFFFF;
    // A high surrogate pairs only with a low one right after it; the last unit has no partner.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      uint32_t next = static_cast<uint32_t>(units[i + 1]) & 0xFFFF;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // Lone surrogates take the same 3-byte form as any other BMP unit.
    AppendUTF8(out, unit);
  }
  return out;
}

}  // namespace quessel
