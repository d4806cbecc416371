// The text of one stored field value: the white-space trim and the rewrites
// by type letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quessel {

/// The kinds of table, told apart by the version byte (header byte 0).
/// Everything a field's bytes mean beyond its type letter follows from the
/// family: the binary types, which fields refer to memo blocks and how a
/// reference is stored.
enum class TableFamily : uint8_t {
  dBase3,        ///< 0x03, 0x83 and every version byte no other family takes
  dBase4,        ///< dBase IV: the low three bits 3 with bit 3 set (0x8B)
  dBase7,        ///< the low three bits 4 (0x04, 0x8C)
  foxPro,        ///< FoxPro 2 (0xF5, 0xFB)
  visualFoxPro,  ///< 0x30, 0x31, 0x32
};

/// The family of a table whose version byte is `version`.
TableFamily FamilyOfVersion(uint8_t version);

/// How a field refers to a block of the memo file, if it does.
enum class MemoRef : uint8_t {
  none,      ///< holds its value itself
  digits,    ///< the block number in decimal digits between blanks or NULs
  binaryLE,  ///< the block number as 4 little-endian bytes
};

/// Which white space is removed from the texts of the text fields ("C" and
/// "V") and from memo texts. Every other field keeps the trim of both ends.
enum class TextTrim : uint8_t {
  both,   ///< leading and trailing
  right,  ///< trailing only: leading blanks are part of many codes
  none,   ///< the value as stored, padding included
};

/// True for the type letters whose text TextTrim shapes.
constexpr bool IsTextType(uint8_t type) { return type == 'C' || type == 'V'; }

/// `raw` with the white space that `trim` names removed: the white space
/// of ParseDBFValue's trim, from both ends, the end alone or neither.
std::string_view TrimText(std::string_view raw, TextTrim trim);

/// Bytes a rewritten text (a date, a number, a date-time) takes at most.
constexpr size_t kRewrittenTextSize = 32;

/// Bytes of scratch storage one field's text may need: a rewritten text, or
/// the hexadecimal form of 255 bytes.
constexpr size_t kFieldScratchSize = 2 * 255 + 2;

/// How a field's stored bytes become its text. The table's format decides
/// it when the table is opened; every rule but `letter` decodes bytes that
/// the type letter alone does not tell apart (a dBase IV "B" field holds a
/// block number as text, a Visual FoxPro one a binary double).
enum class FieldRule : uint8_t {
  letter,         ///< ParseDBFValue's rules by type letter
  doubleLE,       ///< 8-byte little-endian double (Visual FoxPro "B")
  currencyLE,     ///< 8-byte little-endian ten-thousandths ("Y")
  blockNumberLE,  ///< 4-byte little-endian memo block number; 0 is empty
  varchar,        ///< text with the usual trim (Visual FoxPro "V")
  varbinary,      ///< bytes as upper-case hexadecimal ("Q")
  int32Flipped,   ///< 4-byte big-endian, sign bit inverted (dBase 7 "I", "+")
  doubleOrdered,  ///< 8-byte big-endian order-preserving double ("O")
  timestampBE,    ///< 8-byte big-endian double of milliseconds ("@")
};

/// What a field is in a table of one family: the rule that makes its text
/// and whether (and how) it refers to a memo block.
struct FieldClass {
  FieldRule rule = FieldRule::letter;
  MemoRef memo = MemoRef::none;
};

/// The one classification of a field by its table's family, type letter and
/// length, which the table reader, the record writer and the memo reader
/// all use. Memo references: "M" in every family; "G" and "P" in FoxPro,
/// Visual FoxPro, dBase IV and dBase 7; "W" in Visual FoxPro; "B" in dBase
/// IV and 7. They are 4 binary bytes in a Visual FoxPro field of 4 bytes,
/// and digits everywhere else. A binary reference's text, with memo text
/// off, is its block number (empty for block 0).
FieldClass ClassifyField(TableFamily family, uint8_t type, uint8_t length);

/// Bytes the text of a field of `length` bytes under `rule` takes at most.
constexpr size_t FieldTextBound(FieldRule rule, size_t length) {
  if (rule == FieldRule::varbinary) return 2 * length;
  return length > kRewrittenTextSize ? length : kRewrittenTextSize;
}

/// The text of one field value under `rule`; for FieldRule::letter that of
/// ParseDBFValue. `scratch` holds kFieldScratchSize bytes. A field too short
/// for its rule's decoding, and an 8-byte double or 4-byte integer of zero
/// bytes only (dBase 7's empty value), give the trimmed bytes and empty
/// text respectively. Never fails, allocates nothing.
std::string_view FieldValueText(FieldRule rule, uint8_t fieldType,
                                std::string_view raw, uint8_t decimals,
                                char* scratch);

/// The text of one field value by its type letter. `scratch` holds
/// kRewrittenTextSize bytes.
/// The result points into `raw` (trimmed text), into `scratch` (rewritten
/// dates, integers and date-times) or at a static text ("true", "false");
/// nothing is allocated. Never fails.
std::string_view ParseDBFValue(uint8_t fieldType, std::string_view raw,
                               uint8_t decimals, char* scratch);
/// The same, as an owned text.
std::string ParseDBFValue(uint8_t fieldType, std::string_view raw,
                          uint8_t decimals);

/// "YYYY-MM-DD hh:mm:ss" in UTC of a Julian day and milliseconds into it;
/// empty before 1970-01-01.
std::string parseJulianDateTime(uint32_t julian, uint32_t millis);

}  // namespace quessel
