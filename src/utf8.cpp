/*
 * Decodes one UTF-8 sequence at a time, checking lead and continuation bytes against the RFC 3629
 * ranges, and encodes a code point into one to four bytes.
 */
#include "utf8.h"

namespace quessel {

size_t DecodeUTF8(std::string_view bytes, char32_t& c, UTF8Flavor flavor) {
  if (bytes.empty()) return 0;
  const auto at = [&](size_t k) {
    return static_cast<unsigned char>(bytes[k]);
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  // The allowed range of the second byte narrows for E0, ED, F0 and F4;
  // that rules out overlong forms, surrogates (unless WTF-8 is asked for)
  // and values past U+10FFFF (RFC 3629, section 4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  size_t length;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED && flavor == UTF8Flavor::strict) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, lone continuation bytes, and F5 or above begin no sequence.
    return 0;
  }
  // A sequence cut short returns 0 and leaves c as it was.
  if (bytes.size() < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const unsigned char b = at(k);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    // Each continuation byte adds six bits: C3 A9 starts from 0x03 and gives (0x03 << 6) | 0x29,
    // which is U+00E9.
    value = (value << 6) | (b & 0x3Fu);
  }
  c = value;
  return length;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC gives E2 82 AC; a surrogate also takes this branch.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Four bytes are used for U+10000 and up; a value past U+10FFFF is outside this function's
    // range.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace quessel
