#include "wtf8.h"

#include <cstdint>

namespace quessel {

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the sequence that starts at `bytes[i]`. Returns its length, or 0
// when the lead byte does not start a complete sequence the flavor accepts;
// the caller then replaces that one byte and goes on with the next, so a
// cut-off sequence gives one U+FFFD per byte.
size_t DecodeAt(std::string_view bytes, size_t i, Utf8Flavor flavor,
                uint32_t& codePoint) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = at(i);
  size_t left = bytes.size() - i;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  // The allowed range of the second byte narrows for E0, ED, F0 and F4;
  // that excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  size_t length;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED && flavor == Utf8Flavor::strict) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (left < length) return 0;
  unsigned char second = at(i + 1);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (!IsContinuation(at(i + k))) return 0;
  }
  uint32_t value = lead & (0xFFu >> (length + 1));
  for (size_t k = 1; k < length; ++k) value = (value << 6) | (at(i + k) & 0x3Fu);
  codePoint = value;
  return length;
}

void AppendUnit(std::wstring& out, uint32_t unit) {
  out.push_back(static_cast<wchar_t>(unit));
}

void AppendEncoded(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out.push_back(static_cast<char>(codePoint));
  } else if (codePoint < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else if (codePoint < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
  }
}

}  // namespace

void AppendUtf16(std::wstring& out, std::string_view bytes, Utf8Flavor flavor) {
  out.reserve(out.size() + bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t codePoint = 0;
    size_t length = DecodeAt(bytes, i, flavor, codePoint);
    if (length == 0) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    i += length;
    if (codePoint < 0x10000) {
      AppendUnit(out, codePoint);
    } else {
      codePoint -= 0x10000;
      AppendUnit(out, 0xD800 | (codePoint >> 10));
      AppendUnit(out, 0xDC00 | (codePoint & 0x3FF));
    }
  }
}

std::wstring Utf16FromUtf8(std::string_view bytes, Utf8Flavor flavor) {
  std::wstring out;
  AppendUtf16(out, bytes, flavor);
  return out;
}

std::string Wtf8FromUtf16(const wchar_t* units, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t unit = static_cast<uint32_t>(units[i]) & 0xFFFF;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      uint32_t next = static_cast<uint32_t>(units[i + 1]) & 0xFFFF;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        AppendEncoded(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // Lone surrogates take the same 3-byte form as any other BMP unit.
    AppendEncoded(out, unit);
  }
  return out;
}

}  // namespace quessel
