// Invariant checks for the fuzz targets: a broken invariant aborts, so
// libFuzzer (and the corpus replay in the normal tests) reports it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                    \
  do {                                                                      \
    if (!(cond)) {                                                          \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                  \
      std::abort();                                                         \
    }                                                                       \
  } while (false)

namespace quessel::fuzz {

/// Parses CSV text as written by the service (fields separated by
/// `delimiter`, lines ended by a line feed or, with `crlf`, by CR LF, double
/// quotes doubled inside quoted fields) back into records of fields.
/// Returns false when the text is not well-formed.
inline bool ParseCSV(std::string_view text,
                     std::vector<std::vector<std::string>>& records,
                     char delimiter = ',', bool crlf = false) {
  records.clear();
  std::vector<std::string> record;
  std::string field;
  // The length of the line end at `i`, or 0.
  auto lineEnd = [&](size_t i) -> size_t {
    if (crlf) {
      return i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n' ? 2
                                                                           : 0;
    }
    return text[i] == '\n' ? 1 : 0;
  };
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return false;
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field.push_back(text[i++]);
      }
      if (i >= text.size() || (text[i] != delimiter && lineEnd(i) == 0)) {
        return false;
      }
    } else {
      while (i < text.size() && text[i] != delimiter && lineEnd(i) == 0) {
        if (text[i] == '"' || text[i] == '\r' || text[i] == '\n') {
          return false;
        }
        field.push_back(text[i++]);
      }
      if (i >= text.size()) return false;  // every line ends in a line end
    }
    record.push_back(std::move(field));
    field.clear();
    if (size_t end = lineEnd(i)) {
      records.push_back(std::move(record));
      record.clear();
      i += end;
    } else {
      ++i;
    }
  }
  return record.empty();
}

inline bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07u;
    } else
      return false;
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace quessel::fuzz
