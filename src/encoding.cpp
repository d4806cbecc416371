#include "encoding.h"

#include <algorithm>
#include <cstring>

#include "field_rules.h"
#include "memo.h"
#include "utf8.h"
#include "utils.h"

namespace quessel {

namespace {

// Code pages that both the C library's iconv and Windows convert.
constexpr uint32_t kKnownCodePages[] = {
    437,   737,   775,   850,   852,   855,   857,   860,   861,   862,   863,
    865,   866,   869,   874,   932,   936,   949,   950,   1250,  1251,  1252,
    1253,  1254,  1255,  1256,  1257,  1258,  10000, 10007, 20866, 21866, 28591,
    28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28603, 28605, 65001,
};

// Bytes on which the C library's converter and Windows disagree, each
// given one character on both targets: where one side has a character and
// the other none, that character; where both have one, Windows's, since
// the tables come from Windows programs.
struct ByteOverride {
  uint16_t codePage;
  uint8_t byte;
  char16_t character;
};
constexpr ByteOverride kByteOverrides[] = {
    {1255, 0xCA, 0x05BA},   // Hebrew point holam haser for vav
    {10000, 0xBD, 0x2126},  // ohm sign, not capital omega
    {10000, 0xC6, 0x2206},  // increment, not capital delta
    {10007, 0xB6, 0x2202},  // partial differential, not ghe with upturn
    {21866, 0xAE, 0x045E},  // short u, not a box-drawing character
    {21866, 0xBE, 0x040E},  // capital short u
    {28597, 0xA1, 0x02BD},  // reversed comma above
    {28597, 0xA2, 0x02BC},  // apostrophe
    {28597, 0xA4, 0x20AC},  // euro sign (ISO 8859-7:2003)
    {28597, 0xA5, 0x20AF},  // drachma sign
    {28597, 0xAA, 0x037A},  // ypogegrammeni
    {28598, 0xAF, 0x203E},  // overline, not macron
    {28598, 0xFD, 0x200E},  // left-to-right mark
    {28598, 0xFE, 0x200F},  // right-to-left mark
};

// Characters that stand for no character: the C1 controls, which Windows
// gives the bytes a code page leaves undefined (ISO 8859 defines them),
// and the private-use area, where both sides put vendor logos.
bool unassigned(char32_t c, uint32_t codePage) {
  bool iso = codePage > 28590 && codePage < 28606;
  return (!iso && c >= 0x80 && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF);
}

// Writes the UTF-8 form of `c`, a character of the Basic Multilingual
// Plane, and returns its length.
size_t putBMP(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | c >> 6);
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | c >> 12);
  out[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
  out[2] = static_cast<char>(0x80 | (c & 0x3F));
  return 3;
}

// The code pages of two bytes per character; every other one but UTF-8
// has one byte per character.
bool doubleByte(uint32_t codePage) {
  return codePage == 932 || codePage == 936 || codePage == 949 ||
         codePage == 950;
}

// True for the bytes that begin a character of two bytes.
bool leadByte(uint32_t codePage, unsigned char b) {
  if (codePage == 932) return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0);
  return b >= 0x81 && b <= 0xFE;
}

// True when the UTF-8 text `out` of `bytes` may hold a character that
// stands for none (unassigned) or a NUL the bytes do not have, which the
// converters give for sequences a code page leaves undefined.
bool mayHoldUndefined(std::string_view bytes, std::string_view out) {
  size_t nuls = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c == 0) ++nuls;
    if (c == 0xEE) return true;  // U+E000..U+EFFF
    if (i + 1 < out.size()) {
      auto d = static_cast<unsigned char>(out[i + 1]);
      // U+FFFD: which bytes an invalid sequence takes differs too.
      if (c == 0xEF && d == 0xBF && i + 2 < out.size() &&
          static_cast<unsigned char>(out[i + 2]) == 0xBD) {
        return true;
      }
      if (c == 0xC2 && d >= 0x80 && d <= 0x9F) return true;  // C1 controls
      if (c == 0xEF && d >= 0x80 && d <= 0xA3) return true;  // to U+F8FF
    }
  }
  return nuls != static_cast<size_t>(std::count(bytes.begin(), bytes.end(), 0));
}

struct LanguageDriver {
  uint8_t id;
  uint16_t codePage;
};

// The language drivers of dBase, FoxPro and Visual FoxPro tables.
constexpr LanguageDriver kLanguageDrivers[] = {
    {0x01, 437},   {0x02, 850},   {0x03, 1252}, {0x04, 10000}, {0x08, 865},
    {0x09, 437},   {0x0A, 850},   {0x0B, 437},  {0x0D, 437},   {0x0E, 850},
    {0x0F, 437},   {0x10, 850},   {0x11, 437},  {0x12, 850},   {0x13, 932},
    {0x14, 850},   {0x15, 437},   {0x16, 850},  {0x17, 865},   {0x18, 437},
    {0x19, 437},   {0x1A, 850},   {0x1B, 437},  {0x1C, 863},   {0x1D, 850},
    {0x1F, 852},   {0x22, 852},   {0x23, 852},  {0x24, 860},   {0x25, 850},
    {0x26, 866},   {0x37, 850},   {0x40, 852},  {0x4D, 936},   {0x4E, 949},
    {0x4F, 950},   {0x50, 874},   {0x57, 1252}, {0x58, 1252},  {0x59, 1252},
    {0x64, 852},   {0x65, 866},   {0x66, 865},  {0x67, 861},   {0x68, 895},
    {0x69, 620},   {0x6A, 737},   {0x6B, 857},  {0x6C, 863},   {0x78, 950},
    {0x79, 949},   {0x7A, 936},   {0x7B, 932},  {0x7C, 874},   {0x7D, 1255},
    {0x7E, 1256},  {0x86, 737},   {0x87, 852},  {0x88, 857},   {0x96, 10007},
    {0x97, 10029}, {0x98, 10006}, {0xC8, 1250}, {0xC9, 1251},  {0xCA, 1254},
    {0xCB, 1253},  {0xCC, 1257},
};

bool consumePrefix(std::string_view& text, std::string_view prefix) {
  if (text.substr(0, prefix.size()) != prefix) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Up to five decimal digits and nothing else; 0 otherwise.
uint32_t parseNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return 0;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return n;
}

// The code page of ISO 8859 part `part`, or 0.
uint32_t iso8859(uint32_t part) {
  if (part >= 1 && part <= 9) return 28590 + part;
  if (part == 13) return 28603;
  if (part == 15) return 28605;
  return 0;
}

}  // namespace

bool KnownCodePage(int64_t codePage) {
  return std::find(std::begin(kKnownCodePages), std::end(kKnownCodePages),
                   codePage) != std::end(kKnownCodePages);
}

uint32_t CodePageOfLanguageDriver(uint8_t driver) {
  for (const LanguageDriver& d : kLanguageDrivers) {
    if (d.id == driver) return d.codePage;
  }
  return 0;
}

uint32_t ParseCodePageFile(std::string_view text) {
  // Programs that write the file as UTF-8 may put the byte-order mark
  // before it.
  consumePrefix(text, "\xEF\xBB\xBF");
  auto space = [](char c) {
    return IsASCIISpace(static_cast<unsigned char>(c));
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string lower(text);
  for (char& c : lower) c = LowerASCII(c);
  std::string_view name = lower;

  uint32_t codePage = 0;
  if (name == "utf-8" || name == "utf8") {
    codePage = kCodePageUTF8;
  } else if (name == "oem") {
    codePage = SystemTextCodePages().oem;
  } else if (name == "ansi") {
    codePage = SystemTextCodePages().ansi;
  } else if (name == "koi8-r") {
    codePage = 20866;
  } else if (name == "koi8-u") {
    codePage = 21866;
  } else if (consumePrefix(name, "iso-8859-") ||
             consumePrefix(name, "iso8859-") ||
             consumePrefix(name, "iso 8859-") ||
             consumePrefix(name, "iso_8859-") || consumePrefix(name, "8859-")) {
    codePage = iso8859(parseNumber(name));
  } else if (name.size() > 4 && consumePrefix(name, "8859")) {
    // GIS programs write the part right behind the number: 88591, 885915.
    codePage = iso8859(parseNumber(name));
  } else {
    // "1251", "CP1251", "windows-1251", "ANSI 1251", "OEM 866", "IBM866".
    if (!consumePrefix(name, "windows-") && !consumePrefix(name, "cp") &&
        !consumePrefix(name, "ibm") && !consumePrefix(name, "ansi") &&
        !consumePrefix(name, "oem")) {
      consumePrefix(name, "win");
    }
    while (!name.empty() && (name.front() == ' ' || name.front() == '_' ||
                             name.front() == '-')) {
      name.remove_prefix(1);
    }
    codePage = parseNumber(name);
  }
  return KnownCodePage(codePage) ? codePage : 0;
}

Result<uint32_t> TableCodePage(FileSystem& fs, const std::string& tablePath,
                               uint32_t setting, uint8_t languageDriver,
                               DirectoryNames* listed) {
  if (setting != 0) return setting;
  std::string cpg = FindCompanion(fs, tablePath, "cpg", listed);
  if (!cpg.empty()) {
    Result<std::string> text = fs.ReadWholeFile(cpg);
    if (!text.ok()) return text.error();
    uint32_t codePage = ParseCodePageFile(*text);
    if (codePage == 0) {
      return Errorf("code page file %s: unknown code page", cpg);
    }
    return codePage;
  }
  uint32_t codePage = CodePageOfLanguageDriver(languageDriver);
  return codePage != 0 ? codePage : kDefaultCodePage;
}

Result<TextDecoder> TextDecoder::Open(uint32_t codePage) {
  TextDecoder decoder;
  decoder.codePage_ = codePage;
  if (codePage != kCodePageUTF8) {
    Result<std::unique_ptr<CodePageDecoder>> system =
        OpenCodePageDecoder(codePage);
    if (!system.ok()) return system.error();
    decoder.system_ = std::move(system.value());
  }
  if (decoder.system_ != nullptr && !doubleByte(codePage)) {
    // Each byte asked of the converter on its own: a lookup per byte is
    // far cheaper than the converter, and no byte can be composed with
    // the next, as the C library's converters do with the accents of
    // Hebrew and Vietnamese and Windows does not.
    decoder.table_.resize(256);
    for (int b = 0; b < 256; ++b) {
      char byte = static_cast<char>(b);
      char out[kUTF8BytesPerByte];
      size_t n = decoder.system_->ToUTF8(std::string_view(&byte, 1), out);
      char32_t c = 0;
      if (n == 0 || DecodeUTF8(std::string_view(out, n), c) != n ||
          unassigned(c, codePage)) {
        n = putBMP(0xFFFD, out);
      }
      for (const ByteOverride& o : kByteOverrides) {
        if (o.codePage == codePage && o.byte == b) {
          n = putBMP(o.character, out);
        }
      }
      ByteText& text = decoder.table_[static_cast<size_t>(b)];
      std::memcpy(text.bytes, out, n);
      text.size = static_cast<uint8_t>(n);
    }
    decoder.system_.reset();
  }
  // Asked of the converter itself rather than assumed of the code page.
  char ascii[0x80];
  for (int c = 0; c < 0x80; ++c) ascii[c] = static_cast<char>(c);
  std::string_view asciiText(ascii, sizeof ascii);
  decoder.asciiTransparent_ = decoder.Decode(asciiText) == asciiText;
  return decoder;
}

char* TextDecoder::Put(std::string_view bytes, char* out) {
  if (!table_.empty()) {
    const ByteText* table = table_.data();
    for (char c : bytes) {
      const ByteText& text = table[static_cast<unsigned char>(c)];
      // Three bytes always fit: each byte has room for three.
      std::memcpy(out, text.bytes, sizeof text.bytes);
      out += text.size;
    }
    return out;
  }
  if (system_ != nullptr) {
    size_t n = system_->ToUTF8(bytes, out);
    if (!mayHoldUndefined(bytes, std::string_view(out, n))) return out + n;
    return putByCharacter(bytes, out);
  }
  // UTF-8 tables: well-formed sequences stay, every other byte becomes
  // U+FFFD.
  while (!bytes.empty()) {
    char32_t c = 0;
    size_t length =
        static_cast<unsigned char>(bytes[0]) < 0x80 ? 1 : DecodeUTF8(bytes, c);
    if (length == 0) {
      std::memcpy(out, "\xEF\xBF\xBD", 3);
      out += 3;
      bytes.remove_prefix(1);
      continue;
    }
    std::memcpy(out, bytes.data(), length);
    out += length;
    bytes.remove_prefix(length);
  }
  return out;
}

char* TextDecoder::putByCharacter(std::string_view bytes, char* out) {
  // The converters differ on the sequences a double-byte code page leaves
  // undefined (private-use characters, controls, even NULs), so each such
  // one is taken as the C library's converters take an invalid one: its
  // lead byte becomes U+FFFD and the next byte is read on its own.
  char one[2 * kUTF8BytesPerByte];
  for (size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    size_t length = leadByte(codePage_, b) && i + 1 < bytes.size() ? 2 : 1;
    size_t n = system_->ToUTF8(bytes.substr(i, length), one);
    char32_t c = 0;
    std::string_view text(one, n);
    if (n == 0 || DecodeUTF8(text, c) != n || unassigned(c, codePage_) ||
        c == 0xFFFD || (c == 0 && b != 0)) {
      out += putBMP(0xFFFD, out);
      ++i;
      continue;
    }
    std::memcpy(out, one, n);
    out += n;
    i += length;
  }
  return out;
}

std::string_view TextDecoder::Decode(std::string_view bytes) {
  size_t room = kUTF8BytesPerByte * bytes.size();
  if (buffer_.size() < room) buffer_.resize(room);
  char* end = Put(bytes, buffer_.data());
  return std::string_view(buffer_.data(),
                          static_cast<size_t>(end - buffer_.data()));
}

}  // namespace quessel
