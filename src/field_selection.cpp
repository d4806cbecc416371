#include "field_selection.h"

#include "utf8.h"
#include "utils.h"

namespace quessel {

namespace {

// The length of the character at `at`: its UTF-8 sequence, or one byte
// that begins none.
size_t characterAt(std::string_view text, size_t at) {
  char32_t c = 0;
  size_t n = DecodeUTF8(text.substr(at), c);
  return n == 0 ? 1 : n;
}

}  // namespace

bool MatchesFieldPattern(std::string_view pattern, std::string_view name) {
  // One pass with a return to the latest "*": it is tried with one more
  // character of the name each time what follows it fails. An earlier "*"
  // never needs another try, since the later one can take whatever it
  // would have.
  constexpr size_t kNoStar = std::string_view::npos;
  size_t p = 0, n = 0;
  size_t afterStar = kNoStar, starTakesUpTo = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      if (pattern[p] == '*') {
        afterStar = ++p;
        starTakesUpTo = n;
        continue;
      }
      size_t nameLength = characterAt(name, n);
      if (pattern[p] == '?') {
        ++p;
        n += nameLength;
        continue;
      }
      size_t patternLength = characterAt(pattern, p);
      if (patternLength == nameLength &&
          EqualFoldASCII(pattern.substr(p, patternLength),
                         name.substr(n, nameLength))) {
        p += patternLength;
        n += nameLength;
        continue;
      }
    }
    if (afterStar == kNoStar) return false;
    starTakesUpTo += characterAt(name, starTakesUpTo);
    p = afterStar;
    n = starTakesUpTo;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<bool> FieldsLeftOut(const std::vector<std::string_view>& names,
                                const std::vector<std::string>& patterns) {
  std::vector<bool> out;
  if (patterns.empty()) return out;
  out.resize(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    for (const std::string& pattern : patterns) {
      if (MatchesFieldPattern(pattern, names[i])) {
        out[i] = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace quessel
