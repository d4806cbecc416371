#include "encoding.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(43, known);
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
  const std::pair<const char*, uint32_t> cases[] = {
      {"1251", 1251},
      {" 1251\r\n", 1251},
      {"CP866", 866},
      {"cp1252", 1252},
      {"ANSI 1251", 1251},
      {"OEM 866", 866},
      {"windows-1250", 1250},
      {"IBM437", 437},
      {"UTF-8", 65001},
      {"utf8", 65001},
      {"ISO-8859-1", 28591},
      {"iso8859-5", 28595},
      {"ISO-8859-15", 28605},
      {"KOI8-R", 20866},
      {"65001", 65001},
      {"1234", 0},
      {"620", 0},
      {"latin", 0},
      {"", 0},
      {"CP 1251 1", 0},
      {"ISO-8859-10", 0},
  };
  for (const auto& [text, codePage] : cases) {
    EXPECT_EQ(codePage, ParseCodePageFile(text)) << text;
  }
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
