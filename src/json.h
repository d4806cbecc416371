// A strict JSON (RFC 8259) scanner for the configuration file: a syntax
// check with exact error texts, and a reader that walks a checked text.
// Both work in a loop over an explicit stack, so nesting costs no native
// stack depth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"

namespace quessel::json {

/// Objects and arrays may nest this deep, the outermost counting as 1.
inline constexpr size_t kMaxDepth = 10000;

/// Checks that `data` is exactly one JSON value with only JSON white space
/// (space, tab, carriage return, line feed) around it. Returns no error, or
/// the first syntax error: "unexpected end of JSON input", "invalid
/// character <quoted> <place>", "invalid escape sequence <seq> in string"
/// or "exceeded max depth".
Error Validate(std::string_view data);
/// Validate, with the byte offset where the error lies in `errorAt` when
/// there is one (the end of `data` for "unexpected end of JSON input").
Error Validate(std::string_view data, size_t& errorAt);

/// The character that begins `bytes` (which must not be empty) between
/// single quotes: a printable character as itself ('\'' and '\\' escaped),
/// others as \a \b \f \n \r \t \v, \xNN, \uNNNN or \UNNNNNNNN. A byte that
/// does not begin a well-formed UTF-8 sequence is shown as \xNN.
std::string QuoteChar(std::string_view bytes);

/// True for the Unicode general categories L, M, N, P and S, and U+0020.
bool IsPrintable(char32_t c);

/// The kinds of JSON values.
enum class Kind { object, array, string, number, boolean, null };

/// Walks a text that Validate accepted; on any other text the results are
/// unspecified, but it never reads outside `data` and never loops forever.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  /// The kind of the value that begins at the next non-blank byte.
  Kind Peek();
  /// Passes over the next value, however deeply nested.
  void SkipValue();
  /// The next value, a string, with its escapes resolved: a surrogate pair
  /// escape gives one character, a lone surrogate escape U+FFFD, and every
  /// byte that is not part of well-formed UTF-8 the bytes EF BF BD.
  std::string ReadString();
  /// The next value, a number, as written.
  std::string_view ReadNumber();
  /// The next value, true or false.
  bool ReadBool();
  /// Passes over the next value, null.
  void ReadNull();
  /// Passes over the '{' that opens the next value, an object.
  void EnterObject();
  /// Reads the next member name of the current object into `name` and
  /// passes over its colon; returns false and passes over the '}' when the
  /// object has no more members.
  bool NextMember(std::string& name);
  /// Passes over the '[' that opens the next value, an array.
  void EnterArray();
  /// True when the current array has one more element, which the reader
  /// then stands at (past its comma); false, past the ']', when it has none.
  bool NextElement();
  /// The byte offset the reader stands at.
  size_t Position() const { return pos_; }

 private:
  void skipSpace();
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace quessel::json
