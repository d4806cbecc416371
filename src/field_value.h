// The text of one stored field value: the white-space trim and the rewrites
// by type letter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quessel {

/// Bytes of scratch storage one field's text may need.
constexpr size_t kFieldScratchSize = 32;

/// The text of one field value. `scratch` holds kFieldScratchSize bytes.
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
