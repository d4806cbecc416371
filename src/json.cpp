/*
 * Checks JSON text and reads it piece by piece. Validate runs a single-pass state machine over the
 * bytes, with a stack of open brackets; string, number and literal scanners report each error
 * together with the byte position where it lies. Error messages quote characters through
 * appendQuotedChar, which escapes anything the range tables mark as not printable. Reader does no
 * checking of its own. It moves a position through the text: Peek names the next value's kind, and
 * the matching Read, Skip, Enter or Next call then consumes it.
 */
#include "json.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "utf8.h"

namespace quessel::json {

namespace {

#include "printable_table.inc"

// Only the four JSON white-space bytes count; other Unicode spaces are not skipped.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, and each caller treats that as a failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned char byteAt(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// Expects `ranges` to be sorted by start, with inclusive [start, end] pairs. For example, with
// {{0x20,0x7E},{0xA1,0xAC}} and c = 0xA5, lo ends at 2 and 0xA5 <= 0xAC holds; with c = 0x80, lo
// ends at 1 and 0x80 > 0x7E fails.
template <typename T, size_t N>
bool inRanges(const T (&ranges)[N][2], char32_t c) {
  // The last range whose start is not above c is the only candidate.
  size_t lo = 0;
  size_t hi = N;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (ranges[mid][0] <= c) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo > 0 && c <= ranges[lo - 1][1];
}

// Writes exactly `digits` lower-case digits, high first, so v = 0x7F with 2 digits gives "7f".
// Bits above those digits are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kDigits[(v >> shift) & 0xF]);
  }
}

// Appends the character that begins `bytes` in the backslash notation of
// quoted texts, `quote` being the quotation mark that must be escaped, and
// returns how many bytes it took.
size_t appendQuotedChar(std::string& out, std::string_view bytes, char quote) {
  char32_t c = 0;
  size_t len = DecodeUTF8(bytes, c);
  // A byte that begins no UTF-8 sequence is shown by its own value and consumes one byte, so every
  // caller's loop still advances.
  if (len == 0) {
    out += "\\x";
    appendHex(out, byteAt(bytes, 0), 2);
    return 1;
  }
  // This test comes before IsPrintable, because the quote and the backslash are both printable and
  // would otherwise pass through unescaped.
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
  } else if (IsPrintable(c)) {
    out.append(bytes.substr(0, len));
  } else {
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (c < 0x10000) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
  }
  return len;
}

// Builds messages such as "invalid character 'x' in string", with the character quoted by
// QuoteChar.
Error invalidCharacter(std::string_view data, size_t pos,
                       std::string_view place) {
  std::string text = "invalid character ";
  text += QuoteChar(data.substr(pos));
  text.push_back(' ');
  text += place;
  return Error(std::move(text));
}

// A backslash and what follows it in a string, where they form no escape.
// Backquotes frame the sequence unless it holds white space, a backquote
// (which would end the frame) or a character that is not printable; then it
// is shown as a double-quoted text with backslash escapes.
Error invalidEscape(std::string_view sequence) {
  // The check stops at the first character that would need escaping; from then on the escaped form
  // is used.
  bool plain = true;
  for (size_t i = 0; i < sequence.size() && plain;) {
    char32_t c = 0;
    size_t len = DecodeUTF8(sequence.substr(i), c);
    plain = len != 0 && c != ' ' && c != '`' && IsPrintable(c);
    i += len;
  }
  std::string text = "invalid escape sequence ";
  if (plain) {
    text.push_back('`');
    text += sequence;
    text.push_back('`');
  } else {
    text.push_back('"');
    for (size_t i = 0; i < sequence.size();) {
      i += appendQuotedChar(text, sequence.substr(i), '"');
    }
    text.push_back('"');
  }
  text += " in string";
  return Error(std::move(text));
}

// One shared error object, returned by reference so that callers copy it.
const Error& unexpectedEnd() {
  static const Error end("unexpected end of JSON input");
  return end;
}

// A scanner's error, with its position left where the error lies.
Error failAt(size_t& pos, size_t at, Error e) {
  pos = at;
  return e;
}

// The scanners below take the position of a value's first byte in `pos` and
// leave it just past the value, or return the error that stops them.

Error scanString(std::string_view d, size_t& pos) {
  // `pos` is at the opening quote. Bytes of 0x80 and above are taken without any UTF-8 check.
  size_t i = pos + 1;
  for (;;) {
    if (i >= d.size()) return failAt(pos, d.size(), unexpectedEnd());
    char c = d[i];
    if (c == '"') break;
    // JSON requires raw control bytes below 0x20 to be escaped inside strings.
    if (byteAt(d, i) < 0x20) {
      return failAt(pos, i, invalidCharacter(d, i, "in string"));
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= d.size()) return failAt(pos, d.size(), unexpectedEnd());
    char e = d[i + 1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
        e == 'r' || e == 't') {
      i += 2;
    } else if (e == 'u') {
      std::string_view sequence = d.substr(i, 6);
      for (size_t k = 2; k < sequence.size(); ++k) {
        if (hexValue(sequence[k]) < 0) {
          return failAt(pos, i, invalidEscape(sequence));
        }
      }
      if (sequence.size() < 6) return failAt(pos, d.size(), unexpectedEnd());
      i += 6;
    } else {
      char32_t ignored = 0;
      // The whole UTF-8 character after the backslash goes into the message, not just its first
      // byte.
      size_t len = DecodeUTF8(d.substr(i + 1), ignored);
      return failAt(pos, i,
                    invalidEscape(d.substr(i, 1 + (len == 0 ? 1 : len))));
    }
  }
  pos = i + 1;
  return Error();
}

Error scanNumber(std::string_view d, size_t& pos) {
  size_t i = pos;
  auto needDigit = [&]() -> Error {
    if (i >= d.size()) return failAt(pos, d.size(), unexpectedEnd());
    if (!isDigit(d[i])) {
      return failAt(pos, i, invalidCharacter(d, i, "in numeric literal"));
    }
    return Error();
  };
  auto skipDigits = [&] {
    while (i < d.size() && isDigit(d[i])) ++i;
  };
  // Entered only on '-' or a digit. After '-', needDigit makes sure d[i] exists before the '0'
  // test reads it.
  if (d[i] == '-') {
    ++i;
    QUESSEL_TRY(needDigit());
  }
  // A leading zero stands alone; a digit after it is reported by the caller
  // as a character after the value.
  if (d[i] == '0') {
    // For "012" the scan stops after "0", and validateAt then rejects '1' as a character after the
    // top-level value.
    ++i;
  } else {
    skipDigits();
  }
  if (i < d.size() && d[i] == '.') {
    ++i;
    QUESSEL_TRY(needDigit());
    skipDigits();
  }
  if (i < d.size() && (d[i] == 'e' || d[i] == 'E')) {
    ++i;
    // The exponent sign is optional but a digit is required: "1e" at the end gives an unexpected
    // end, and "1e+x" reports 'x'.
    if (i < d.size() && (d[i] == '+' || d[i] == '-')) ++i;
    QUESSEL_TRY(needDigit());
    skipDigits();
  }
  pos = i;
  return Error();
}

Error scanLiteral(std::string_view d, size_t& pos) {
  // The caller dispatches here only on 't', 'f' or 'n', so the first byte already matches. For
  // "trux", the error lies at 'x', expecting 'e'.
  std::string_view word = d[pos] == 't'   ? "true"
                          : d[pos] == 'f' ? "false"
                                          : "null";
  for (size_t k = 1; k < word.size(); ++k) {
    size_t i = pos + k;
    if (i >= d.size()) return failAt(pos, d.size(), unexpectedEnd());
    if (d[i] != word[k]) {
      std::string place = "in literal ";
      place += word;
      place += " (expecting ";
      place += QuoteChar(word.substr(k));
      place.push_back(')');
      return failAt(pos, i, invalidCharacter(d, i, place));
    }
  }
  pos += word.size();
  return Error();
}

}  // namespace

// Characters in the Basic Multilingual Plane use the 16-bit table; all others use the 32-bit one.
bool IsPrintable(char32_t c) {
  if (c <= 0xFFFF) return inRanges(kPrintable16, c);
  return inRanges(kPrintable32, c);
}

// Quotes only the first character of `bytes`.
std::string QuoteChar(std::string_view bytes) {
  std::string out = "'";
  appendQuotedChar(out, bytes, '\'');
  out.push_back('\'');
  return out;
}

namespace {

// Validate, leaving `i` where the error lies.
Error validateAt(std::string_view d, size_t& i) {
  // What the next non-blank byte may be.
  enum class Expect {
    value,       // after ':' or ',' in an array, or at the start
    valueOrEnd,  // after '['
    key,         // after ',' in an object
    keyOrEnd,    // after '{'
    colon,       // after a member name
    afterValue,  // after a complete value
  };
  // The open containers, innermost last: '{' or '['.
  std::string open;
  // The document starts with one value expected and nothing open.
  Expect expect = Expect::value;
  for (;;) {
    while (i < d.size() && isSpace(d[i])) ++i;
    if (i >= d.size()) {
      // The end of input is accepted only after a complete top-level value with every container
      // closed. For example, "" and "[1" both report an unexpected end, with the position at the
      // end of the data.
      if (expect == Expect::afterValue && open.empty()) return Error();
      i = d.size();
      return unexpectedEnd();
    }
    char c = d[i];
    switch (expect) {
      case Expect::valueOrEnd:
      case Expect::keyOrEnd:
        // An empty container closes at once, as in "[]" or "{}".
        if (c == (expect == Expect::valueOrEnd ? ']' : '}')) {
          open.pop_back();
          ++i;
          expect = Expect::afterValue;
          continue;
        }
        break;
      case Expect::colon:
        if (c != ':') return invalidCharacter(d, i, "after object key");
        ++i;
        expect = Expect::value;
        continue;
      case Expect::afterValue:
        // A second top-level value, as in "1 2", fails here.
        if (open.empty()) {
          return invalidCharacter(d, i, "after top-level value");
        }
        if (open.back() == '{') {
          if (c == ',') {
            expect = Expect::key;
          } else if (c == '}') {
            open.pop_back();
          } else {
            return invalidCharacter(d, i, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            expect = Expect::value;
          } else if (c == ']') {
            open.pop_back();
          } else {
            return invalidCharacter(d, i, "after array element");
          }
        }
        // A comma or a closing bracket each take one byte. After a close, `expect` stays
        // afterValue, because the closed container is itself a complete value.
        ++i;
        continue;
      case Expect::value:
      case Expect::key:
        break;
    }

    // Keys must be strings; keyOrEnd reaches this point whenever the byte is not '}'.
    if (expect == Expect::key || expect == Expect::keyOrEnd) {
      if (c != '"') {
        return invalidCharacter(d, i,
                                "looking for beginning of object key string");
      }
      QUESSEL_TRY(scanString(d, i));
      expect = Expect::colon;
      continue;
    }

    switch (c) {
      case '{':
      case '[':
        // Nesting deeper than kMaxDepth open containers fails at the bracket that would exceed it.
        if (open.size() >= kMaxDepth) return Error("exceeded max depth");
        open.push_back(c);
        ++i;
        expect = c == '{' ? Expect::keyOrEnd : Expect::valueOrEnd;
        continue;
      case '"':
        QUESSEL_TRY(scanString(d, i));
        break;
      case 't':
      case 'f':
      case 'n':
        QUESSEL_TRY(scanLiteral(d, i));
        break;
      default:
        // Any other byte must start a number, and scanNumber checks the rest of it.
        if (c != '-' && !isDigit(c)) {
          return invalidCharacter(d, i, "looking for beginning of value");
        }
        QUESSEL_TRY(scanNumber(d, i));
    }
    expect = Expect::afterValue;
  }
}

}  // namespace

Error Validate(std::string_view d) {
  size_t at = 0;
  return validateAt(d, at);
}

Error Validate(std::string_view d, size_t& errorAt) {
  size_t at = 0;
  Error e = validateAt(d, at);
  // errorAt is written only on failure; the min keeps it within the data.
  if (e) errorAt = std::min(at, d.size());
  return e;
}

void Reader::skipSpace() {
  // Fixed-size steps past a value can overshoot on a text that was not
  // validated; clamping keeps every later read inside the data.
  if (pos_ > data_.size()) pos_ = data_.size();
  while (pos_ < data_.size() && isSpace(data_[pos_])) ++pos_;
}

// Classifies by the first byte only. At the end of the data it reports null, and any unrecognised
// byte is reported as a number.
Kind Reader::Peek() {
  skipSpace();
  if (pos_ >= data_.size()) return Kind::null;
  switch (data_[pos_]) {
    case '{':
      return Kind::object;
    case '[':
      return Kind::array;
    case '"':
      return Kind::string;
    case 't':
    case 'f':
      return Kind::boolean;
    case 'n':
      return Kind::null;
    default:
      return Kind::number;
  }
}

// Tracks bracket depth, so one call skips a scalar or a whole container. The do-while runs once
// for a scalar, because depth stays 0.
void Reader::SkipValue() {
  skipSpace();
  size_t depth = 0;
  do {
    if (pos_ >= data_.size()) return;
    char c = data_[pos_];
    if (c == '"') {
      for (++pos_; pos_ < data_.size() && data_[pos_] != '"'; ++pos_) {
        // The byte after a backslash is skipped, so an escaped quote does not end the string.
        if (data_[pos_] == '\\') ++pos_;
      }
      ++pos_;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos_;
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      ++pos_;
    } else if (c == ',' || c == ':' || isSpace(c)) {
      ++pos_;
    } else {
      // A number or a literal: everything up to the next delimiter.
      while (pos_ < data_.size() && !isSpace(data_[pos_]) &&
             data_[pos_] != ',' && data_[pos_] != '}' && data_[pos_] != ']') {
        ++pos_;
      }
    }
  } while (depth > 0);
}

// Starts at the opening quote, decodes escapes, and appends each byte that is not valid UTF-8 as
// U+FFFD.
std::string Reader::ReadString() {
  skipSpace();
  std::string out;
  size_t i = pos_ + 1;
  while (i < data_.size() && data_[i] != '"') {
    char c = data_[i];
    if (c == '\\' && i + 1 < data_.size()) {
      char e = data_[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto hex4 = [&](size_t at) -> int32_t {
            if (at + 4 > data_.size()) return -1;
            int32_t v = 0;
            for (size_t k = 0; k < 4; ++k) {
              int h = hexValue(data_[at + k]);
              if (h < 0) return -1;
              v = v * 16 + h;
            }
            return v;
          };
          int32_t unit = hex4(i);
          if (unit < 0) return out;
          i += 4;
          char32_t r = static_cast<char32_t>(unit);
          if (r >= 0xD800 && r <= 0xDFFF) {
            int32_t low = -1;
            if (r < 0xDC00 && i + 1 < data_.size() && data_[i] == '\\' &&
                data_[i + 1] == 'u') {
              low = hex4(i + 2);
            }
            if (low >= 0xDC00 && low <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) +
                  (static_cast<char32_t>(low) - 0xDC00);
              i += 6;
            } else {
              r = 0xFFFD;
            }
          }
          AppendUTF8(out, r);
          break;
        }
        default:
          // Any other byte after a backslash is also copied as it is.
          out.push_back(e);
          break;  // '"', '\\' and '/'
      }
      continue;
    }
    char32_t ignored = 0;
    size_t len = DecodeUTF8(data_.substr(i), ignored);
    if (len == 0) {
      // The UTF-8 bytes of U+FFFD, the replacement character.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(data_.substr(i, len));
      i += len;
    }
  }
  // If the data ended before a closing quote, pos_ becomes one past the end; skipSpace clamps that
  // on the next call.
  pos_ = i + 1;
  return out;
}

// Returns the raw text up to the next delimiter, as a view into the data, with no conversion.
std::string_view Reader::ReadNumber() {
  skipSpace();
  size_t start = pos_;
  while (pos_ < data_.size() && !isSpace(data_[pos_]) && data_[pos_] != ',' &&
         data_[pos_] != '}' && data_[pos_] != ']') {
    ++pos_;
  }
  return data_.substr(start, pos_ - start);
}

bool Reader::ReadBool() {
  skipSpace();
  bool value = pos_ < data_.size() && data_[pos_] == 't';
  // Steps by the literal's length without checking its bytes: 4 after 't', 5 otherwise.
  pos_ += value ? 4 : 5;
  return value;
}

void Reader::ReadNull() {
  skipSpace();
  pos_ += 4;
}

void Reader::EnterObject() {
  skipSpace();
  ++pos_;
}

// The comma before a member is optional. Any byte other than a quote is taken as the closing '}'.
// After a true result, the caller reads the member's value.
bool Reader::NextMember(std::string& name) {
  skipSpace();
  if (pos_ < data_.size() && data_[pos_] == ',') {
    ++pos_;
    skipSpace();
  }
  if (pos_ >= data_.size() || data_[pos_] != '"') {
    ++pos_;  // the closing '}'
    return false;
  }
  name = ReadString();
  skipSpace();
  ++pos_;  // the colon
  return true;
}

void Reader::EnterArray() {
  skipSpace();
  ++pos_;
}

// The element itself is not consumed; the caller reads it next.
bool Reader::NextElement() {
  skipSpace();
  if (pos_ < data_.size() && data_[pos_] == ',') {
    ++pos_;
    skipSpace();
  }
  if (pos_ >= data_.size() || data_[pos_] == ']') {
    ++pos_;  // the closing ']'
    return false;
  }
  return true;
}

}  // namespace quessel::json
