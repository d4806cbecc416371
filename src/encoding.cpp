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
    28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28605, 65001,
};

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
  } else if (name == "koi8-r") {
    codePage = 20866;
  } else if (name == "koi8-u") {
    codePage = 21866;
  } else if (consumePrefix(name, "iso-8859-") ||
             consumePrefix(name, "iso8859-") ||
             consumePrefix(name, "iso_8859-") || consumePrefix(name, "8859-")) {
    uint32_t part = parseNumber(name);
    codePage = part == 15 ? 28605 : part >= 1 && part <= 9 ? 28590 + part : 0;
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
  // Asked of the converter itself rather than assumed of the code page.
  char ascii[0x80];
  for (int c = 0; c < 0x80; ++c) ascii[c] = static_cast<char>(c);
  std::string_view asciiText(ascii, sizeof ascii);
  decoder.asciiTransparent_ = decoder.Decode(asciiText) == asciiText;
  return decoder;
}

char* TextDecoder::Put(std::string_view bytes, char* out) {
  if (system_ != nullptr) return out + system_->ToUTF8(bytes, out);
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

std::string_view TextDecoder::Decode(std::string_view bytes) {
  size_t room = kUTF8BytesPerByte * bytes.size();
  if (buffer_.size() < room) buffer_.resize(room);
  char* end = Put(bytes, buffer_.data());
  return std::string_view(buffer_.data(),
                          static_cast<size_t>(end - buffer_.data()));
}

}  // namespace quessel
