#include "encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "support/memory_file_system.h"

namespace quessel::test {
namespace {

// The same bytes on both targets, whichever converter the system has.
TEST(TextDecoder, ConvertsThroughTheSystemConverter) {
  struct Case {
    uint32_t codePage;
    std::string bytes;
    std::string utf8;
  };
  const Case cases[] = {
      {1252, "caf\xE9 \x80 \xA0", "caf\u00E9 \u20AC \u00A0"},
      // Bytes the code page leaves undefined map to no character.
      {1252,
       "a\x81"
       "b\x8D",
       "a\uFFFDb\uFFFD"},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2",
       "\u041F\u0440\u0438\u0432\u0435\u0442"},
      {1251, "\x98", "\uFFFD"},
      {866, "\x8F\xE0\xA8\xA2\xA5\xE2 \xFF",
       "\u041F\u0440\u0438\u0432\u0435\u0442 \u00A0"},
      {437, "\x82\x9A\xB0\xC9", "\u00E9\u00DC\u2591\u2554"},
      {936, "\xB2\xE2\xCA\xD4\xD6\xD0\xCE\xC4", "\u6D4B\u8BD5\u4E2D\u6587"},
      // A lead byte without its trail byte, at the end and before a blank.
      {936, "\xB2\xE2\xCA", "\u6D4B\uFFFD"},
      {936, "\xB2 x", "\uFFFD x"},
      {932, "\x93\xFA\x96{\x8C\xEA", "\u65E5\u672C\u8A9E"},
      // UTF-8 tables: well-formed sequences stay, every other byte is
      // replaced on its own.
      {65001, "ok \xC3\xA9 \xC3 \xE2\x82 \xFF",
       "ok \u00E9 \uFFFD \uFFFD\uFFFD \uFFFD"},
      // ISO 8859-1 defines its control characters.
      {28591, "\xE9\x81", "\u00E9\u0081"},
      {28603, "\xE0\xFF", "\u0105\u2019"},
      // Each byte gives its own character, never one composed with the
      // next: a Vietnamese letter and its accent, a Hebrew letter and its
      // point.
      {1258, "a\xEC", "a\u0301"},
      {1258, "\xEC", "\u0301"},
      {1255, "\xF9\xD1", "\u05E9\u05C1"},
      // Bytes the two converters disagree on get one character on both.
      {1255, "\xCA", "\u05BA"},
      {10000, "\xBD\xC6\xF0", "\u2126\u2206\uFFFD"},
      {28597, "\xA4\xA1", "\u20AC\u02BD"},
      {21866, "\xAE", "\u045E"},
      // Double-byte sequences a code page leaves undefined: the lead byte
      // is U+FFFD, the next byte is read on its own.
      {932, "\xF0\x40x", "\uFFFD@x"},
      {936, "\xA1\x40", "\uFFFD@"},
      {949, "\xA2\xE8", "\uFFFD\uFFFD"},
      {950, "\x80\x81\x80", "\uFFFD\uFFFD\uFFFD"},
      {1252, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.codePage << " " << testing::PrintToString(c.bytes));
    Result<TextDecoder> decoder = TextDecoder::Open(c.codePage);
    ASSERT_TRUE(decoder.ok()) << decoder.error().Text();
    EXPECT_EQ(c.utf8, decoder->Decode(c.bytes));
    std::string out(kUTF8BytesPerByte * c.bytes.size() + 1, '#');
    char* end = decoder->Put(c.bytes, out.data());
    EXPECT_EQ(c.utf8, out.substr(0, static_cast<size_t>(end - out.data())));
    EXPECT_EQ(c.codePage, decoder->CodePage());
  }
}

// What the configuration accepts, both targets convert.
TEST(TextDecoder, EveryKnownCodePageOpensAndKeepsASCII) {
  int known = 0;
  for (int64_t codePage = 0; codePage < 70000; ++codePage) {
    if (!KnownCodePage(codePage)) continue;
    ++known;
    SCOPED_TRACE(codePage);
    Result<TextDecoder> decoder =
        TextDecoder::Open(static_cast<uint32_t>(codePage));
    ASSERT_TRUE(decoder.ok()) << decoder.error().Text();
    EXPECT_TRUE(decoder->AsciiTransparent());
  }
  EXPECT_EQ(44, known);
}

// Every byte of every code page, and every pair of bytes of the double-byte
// ones, decoded alone; then the 256 bytes as one text. The digest of what
// each code page gives is the same on both targets.
TEST(TextDecoder, SameBytesOnBothTargets) {
  struct Case {
    uint32_t codePage;
    uint64_t digest;
  };
  const Case cases[] = {
      {437, 0x6ef3dc9ae4289b9eu},   {737, 0xf0b0986d4a75bca6u},
      {775, 0xcd4ea166dd7e50a6u},   {850, 0xfe7134c16f1ac490u},
      {852, 0xfffbe18538d6b90eu},   {855, 0x75f4febdfcf8010u},
      {857, 0x48d77933757fb820u},   {860, 0x76117d669be5e446u},
      {861, 0xac121de0942d08cu},    {862, 0x7051d0c78d212a7eu},
      {863, 0x62a6a91347dc8b4eu},   {865, 0xadfad7925e419d66u},
      {866, 0x36a08b1b74faf32au},   {869, 0x1a2d197db68753c8u},
      {874, 0xa4f61685a7d22274u},   {932, 0xfa36f8d9592e3bb3u},
      {936, 0xf3e18a7ef10e604eu},   {949, 0x3be40c33462adc6eu},
      {950, 0xceace4087561515cu},   {1250, 0x7002ad6862971342u},
      {1251, 0x4f6f00679a18840au},  {1252, 0x2b9f0dd2f8b8054cu},
      {1253, 0x414a8e9b6e9380fcu},  {1254, 0xc35d7672351b179eu},
      {1255, 0x2e1f1860ea45398u},   {1256, 0x460b57911ad37f22u},
      {1257, 0x8796d840692c0458u},  {1258, 0xcf7e05aab9457038u},
      {10000, 0x6f8cffe5ea89912cu}, {10007, 0x20025eb608fd2e98u},
      {20866, 0xfa4c34b8ad2cad60u}, {21866, 0x47ad259114fd6e7cu},
      {28591, 0x88cf7f28f52341eeu}, {28592, 0x9d1346be0bd4ebd8u},
      {28593, 0xea39a6eb83674b9eu}, {28594, 0x5ae1f9be731fadf8u},
      {28595, 0xaff8f9c95d8c3fd4u}, {28596, 0xd5a3385cb5132410u},
      {28597, 0xb0e878174b4be672u}, {28598, 0x5c8c7b9235ece7bcu},
      {28599, 0x927a3599276d938cu}, {28603, 0x89be934eb30a2570u},
      {28605, 0x4e6c544e1200610au},
  };
  size_t checked = 0;
  for (int64_t codePage = 0; codePage < 70000; ++codePage) {
    if (!KnownCodePage(codePage) || codePage == kCodePageUTF8) continue;
    SCOPED_TRACE(codePage);
    Result<TextDecoder> decoder =
        TextDecoder::Open(static_cast<uint32_t>(codePage));
    ASSERT_TRUE(decoder.ok()) << decoder.error().Text();
    uint64_t digest = 14695981039346656037u;  // FNV-1a
    auto add = [&](std::string_view bytes) {
      for (char c : decoder->Decode(bytes)) {
        digest = (digest ^ static_cast<unsigned char>(c)) * 1099511628211u;
      }
      digest = (digest ^ 0xFF) * 1099511628211u;  // 0xFF is no UTF-8 byte
    };
    std::string all;
    for (int b = 0; b < 256; ++b) {
      all += static_cast<char>(b);
      add(all.substr(all.size() - 1));
    }
    add(all);
    if (codePage == 932 || codePage == 936 || codePage == 949 ||
        codePage == 950) {
      for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
          const char pair[] = {static_cast<char>(lead),
                               static_cast<char>(trail)};
          add(std::string_view(pair, 2));
        }
      }
    }
    auto found =
        std::find_if(std::begin(cases), std::end(cases),
                     [&](const Case& c) { return c.codePage == codePage; });
    ASSERT_NE(std::end(cases), found) << "digest 0x" << std::hex << digest;
    EXPECT_EQ(found->digest, digest) << "digest 0x" << std::hex << digest;
    ++checked;
  }
  EXPECT_EQ(std::size(cases), checked);
}

TEST(TextDecoder, UnsupportedCodePageFails) {
  // Mazovia, which some Polish tables name, has no converter anywhere.
  EXPECT_EQ("code page 620: no converter on this system",
            TextDecoder::Open(620).error().Text());
  EXPECT_EQ("code page 12345: no converter on this system",
            TextDecoder::Open(12345).error().Text());
}

TEST(CodePageOfLanguageDriver, NamesTheCodePage) {
  const std::pair<uint8_t, uint32_t> cases[] = {
      {0x01, 437}, {0x1B, 437}, {0x02, 850}, {0x03, 1252}, {0x57, 1252},
      {0x26, 866}, {0x65, 866}, {0x64, 852}, {0xC8, 1250}, {0xC9, 1251},
      {0x4D, 936}, {0x7A, 936}, {0x13, 932}, {0x7B, 932},  {0x69, 620},
      {0x00, 0},   {0xF0, 0},   {0xFF, 0},
  };
  for (const auto& [driver, codePage] : cases) {
    EXPECT_EQ(codePage, CodePageOfLanguageDriver(driver)) << int{driver};
  }
}

TEST(ParseCodePageFile, ReadsTheUsualSpellings) {
  const SystemCodePages system = SystemTextCodePages();
  const std::pair<std::string, uint32_t> cases[] = {
      {"1251", 1251},
      {" 1251\r\n", 1251},
      {"866", 866},
      {"CP866", 866},
      {"cp1252", 1252},
      {"ANSI 1251", 1251},
      {"OEM 866", 866},
      {"windows-1250", 1250},
      {"WINDOWS-1251", 1251},
      {"IBM437", 437},
      {"UTF-8", 65001},
      {"utf8", 65001},
      {"\xEF\xBB\xBFUTF-8", 65001},  // behind a byte-order mark
      {"\xEF\xBB\xBF 1251 \n", 1251},
      {"65001", 65001},
      // ISO 8859 part N, as GIS programs write it.
      {"88591", 28591},
      {"88595", 28595},
      {"885913", 28603},
      {"885915", 28605},
      {"ISO 8859-1", 28591},
      {"iso 8859-9", 28599},
      {"ISO-8859-1", 28591},
      {"iso8859-5", 28595},
      {"ISO-8859-13", 28603},
      {"ISO-8859-15", 28605},
      {"KOI8-R", 20866},
      // The system's own code pages.
      {"OEM", system.oem},
      {"ansi", system.ansi},
      {" Ansi\r\n", system.ansi},
      // Anything else names no code page.
      {"1234", 0},
      {"620", 0},
      {"latin", 0},
      {"", 0},
      {"\xEF\xBB\xBF", 0},
      {"CP 1251 1", 0},
      {"ISO-8859-10", 0},
      {"885910", 0},
      {"88590", 0},
      {"8859", 0},
      {"ISO 8859", 0},
      {"OEM ANSI", 0},
      {"\xEF\xBB 1251", 0},
  };
  for (const auto& [text, codePage] : cases) {
    EXPECT_EQ(codePage, ParseCodePageFile(text)) << text;
  }
  // Windows names its own; elsewhere those of a Windows in the United
  // States.
  EXPECT_TRUE(KnownCodePage(system.oem)) << system.oem;
  EXPECT_TRUE(KnownCodePage(system.ansi)) << system.ansi;
}

TEST(TableCodePage, SettingThenCpgFileThenLanguageDriverThen1252) {
  MemoryFileSystem fs;
  auto codePage = [&](const char* table, uint32_t setting, uint8_t driver) {
    Result<uint32_t> result = TableCodePage(fs, table, setting, driver);
    EXPECT_TRUE(result.ok()) << result.error().Text();
    return result.ok() ? *result : 0;
  };
  EXPECT_EQ(1252u, codePage("t.dbf", 0, 0x00));
  EXPECT_EQ(1252u, codePage("t.dbf", 0, 0xF0));  // names nothing
  EXPECT_EQ(866u, codePage("t.dbf", 0, 0x26));
  EXPECT_EQ(620u, codePage("t.dbf", 0, 0x69));  // resolved, not converted
  fs.WriteFile("t.cpg", "1251\n");
  EXPECT_EQ(1251u, codePage("t.dbf", 0, 0x26));
  EXPECT_EQ(437u, codePage("t.dbf", 437, 0x26));
  fs.WriteFile("T.CPG", "OEM 866");
  EXPECT_EQ(866u, codePage("T.DBF", 0, 0x03));

  fs.WriteFile("t.cpg", "Latin-9");
  EXPECT_EQ("code page file t.cpg: unknown code page",
            TableCodePage(fs, "t.dbf", 0, 0).error().Text());
  // The setting wins without the file being read.
  EXPECT_EQ(1250u, codePage("t.dbf", 1250, 0));
}

}  // namespace
}  // namespace quessel::test
