/*
 * Makes and recognizes temporary-file names of one fixed form: the prefix, sixteen lower-case hex
 * digits, then the suffix.
 */
#include "temporary_name.h"

namespace quessel {

namespace {
constexpr std::string_view kPrefix = ".quessel-";
constexpr std::string_view kSuffix = ".tmp";
constexpr size_t kDigits = 16;
}  // namespace

std::string TemporaryName(uint64_t number) {
  static const char kHex[] = "0123456789abcdef";
  std::string name(kPrefix);
  // Digits run from the high nibble down, and all sixteen are always written: 255 gives
  // ".quessel-00000000000000ff.tmp".
  for (int shift = 60; shift >= 0; shift -= 4) {
    name.push_back(kHex[(number >> shift) & 0xF]);
  }
  name.append(kSuffix);
  return name;
}

bool IsTemporaryName(std::string_view name) {
  // Checking the length first makes the substrings below safe to take. Upper-case digits fail, as
  // TemporaryName never writes them.
  if (name.size() != kPrefix.size() + kDigits + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  if (name.substr(kPrefix.size() + kDigits) != kSuffix) return false;
  for (char c : name.substr(kPrefix.size(), kDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quessel
