// Code pages: which one a table is written in, and its text as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

/// The code page that the text of a .cpg file names ("1251", "CP866",
/// "ANSI 1252", "OEM 866", "windows-1251", "UTF-8", "ISO-8859-1", any
/// letter case, white space around), or 0 when it names no known one.
uint32_t ParseCodePageFile(std::string_view text);

/// The code page of the table at `tablePath`: `setting` when it is not 0,
/// else the one a .cpg file beside the table names, else the one its
/// language-driver byte `languageDriver` names, else 1252. Fails with
/// "code page file <path>: unknown code page" or the platform's read error
/// for a .cpg file. `listed` as for FindCompanion.
Result<uint32_t> TableCodePage(FileSystem& fs, const std::string& tablePath,
                               uint32_t setting, uint8_t languageDriver,
                               DirectoryNames* listed = nullptr);

/// Text in one code page turned into UTF-8, through the system's converter
/// and, for UTF-8 tables, by checking the bytes.
class TextDecoder {
 public:
  /// A decoder for `codePage`. Fails with "code page %d: %w" when the
  /// system has no converter for it.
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
  uint32_t codePage_ = 0;
  std::unique_ptr<CodePageDecoder> system_;
  bool asciiTransparent_ = false;
  std::string buffer_;
};

}  // namespace quessel
