// Which fields of a table are left out of its CSV ("omit_fields").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quessel {

/// True when the field name `name` matches `pattern`: ASCII letters in
/// either case match each other, "*" matches any run of characters (none
/// too) and "?" exactly one; every other character matches itself. A
/// character is a well-formed UTF-8 sequence or else a single byte, so "?"
/// takes a letter of a UTF-8 name whole and a byte of a code-page name.
bool MatchesFieldPattern(std::string_view pattern, std::string_view name);

/// One entry per name of `names`, true for a name that matches one of
/// `patterns`. No patterns: an empty list (nothing left out).
std::vector<bool> FieldsLeftOut(const std::vector<std::string_view>& names,
                                const std::vector<std::string>& patterns);

}  // namespace quessel
