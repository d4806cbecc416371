// Code pages: which one a table is written in, and its text as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "memo.h"
#include "platform/platform.h"

namespace quessel {

/// The code page of UTF-8 itself.
constexpr uint32_t kCodePageUTF8 = 65001;
/// The code page of a table that names none.
constexpr uint32_t kDefaultCodePage = 1252;

/// True for the code pages that the "code_page" setting and .cpg files may
/// name: the Windows and DOS code pages of the tables' language drivers,
/// KOI8-R and -U, ISO 8859 and UTF-8.
bool KnownCodePage(int64_t codePage);

/// The code page that a table's language-driver byte (header byte 29)
/// names, or 0 when it names none.
uint32_t CodePageOfLanguageDriver(uint8_t driver);

/// The code page that the text of a .cpg file names, or 0 when it names no
/// known one. Letter case and white space around are ignored, and so is a
/// UTF-8 byte-order mark before the text. Spellings: a number ("1251");
/// "CP1251", "ANSI 1251", "WINDOWS-1251", "OEM 866", "IBM437"; "UTF-8",
/// "UTF8"; ISO 8859 part N as "8859N" ("88591", "885915"), "ISO 8859-N",
/// "ISO-8859-N", "ISO8859-N", "ISO_8859-N" or "8859-N" (code pages 28591 to
/// 28599, 28603 and 28605); "KOI8-R", "KOI8-U"; "OEM" and "ANSI" alone, the
/// system's (SystemCodePages).
uint32_t ParseCodePageFile(std::string_view text);

/// The code page of the table at `tablePath`: `setting` when it is not 0,
/// else the one a .cpg file beside the table names, else the one its
/// language-driver byte `languageDriver` names, else 1252. Fails with
/// "code page file <path>: unknown code page" or the platform's read error
/// for a .cpg file. `listed` as for FindCompanion.
Result<uint32_t> TableCodePage(FileSystem& fs, const std::string& tablePath,
                               uint32_t setting, uint8_t languageDriver,
                               DirectoryNames* listed = nullptr);

/// Text in one code page turned into UTF-8: for a code page of one byte per
/// character, by a table of the 256 results that the system's converter
/// gives each byte on its own; for the double-byte ones, through the
/// converter; for UTF-8, by checking the bytes. Each byte or double-byte
/// character gives its own character, in order, never one composed with
/// the next, so both targets give the same bytes.
class TextDecoder {
 public:
  /// A decoder for `codePage`. Fails with "code page %d: no converter on
  /// this system" when the system has no converter for it, or when the
  /// targets' converters disagree on it.
  static Result<TextDecoder> Open(uint32_t codePage);

  /// Writes the UTF-8 form of `bytes` at `out`, which has room for
  /// kUTF8BytesPerByte * bytes.size() bytes, and returns the end. Bytes
  /// that form no character become U+FFFD.
  char* Put(std::string_view bytes, char* out);
  /// The UTF-8 form of `bytes`, in storage of the decoder that stays valid
  /// until the next call of Decode.
  std::string_view Decode(std::string_view bytes);

  /// True when each byte below 0x80 stands for the same character in
  /// UTF-8, so that ASCII text needs no conversion.
  bool AsciiTransparent() const { return asciiTransparent_; }
  uint32_t CodePage() const { return codePage_; }

 private:
  // Put for a double-byte code page, one character at a time.
  char* putByCharacter(std::string_view bytes, char* out);

  // One byte's UTF-8 form: its bytes and their count.
  struct ByteText {
    char bytes[3];
    uint8_t size;
  };

  uint32_t codePage_ = 0;
  std::unique_ptr<CodePageDecoder> system_;
  // The 256 byte texts of a single-byte code page; empty otherwise.
  std::vector<ByteText> table_;
  bool asciiTransparent_ = false;
  std::string buffer_;
};

}  // namespace quessel
