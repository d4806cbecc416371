#include "json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "config.h"

namespace quessel::json {
namespace {

// Opens `levels` arrays, optionally closes them, around `inner`.
std::string nested(size_t levels, std::string_view inner, bool close) {
  std::string text(levels, '[');
  text += inner;
  if (close) text.append(levels, ']');
  return text;
}

TEST(JSONValidate, AcceptsWellFormedTexts) {
  const char* const kTexts[] = {
      "{}",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "-12.5e+3",
      "1E-2",
      "0.0e0",
      "\"\"",
      "[]",
      " \t\r\n{ \"a\" \n:\t[1, {\"b\": [null, true]}, \"c\"] } \r\n",
      // Every escape, upper- and lower-case hex digits, a lone surrogate.
      R"("\" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83d")",
      // Bytes that are not UTF-8, DEL and non-ASCII pass the syntax check.
      "\"\xE9\xFF\x7F\xC3\xA9\"",
      "{\"a\":1,\"a\":2}",
  };
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    Error err = Validate(text);
    EXPECT_FALSE(err) << err.Text();
  }
}

TEST(JSONValidate, SyntaxErrorTexts) {
  struct Case {
    std::string_view input;
    const char* error;
  };
  const Case kCases[] = {
      // The text ends before the value is complete.
      {"", "unexpected end of JSON input"},
      {" \n \r\n\t ", "unexpected end of JSON input"},
      {"{\"interval\": 5", "unexpected end of JSON input"},
      {"[[]", "unexpected end of JSON input"},
      // Where a value should begin.
      {"\xEF\xBB\xBF{}",
       "invalid character '\\ufeff' looking for beginning of value"},
      {"\xFF\xFE{\x00",
       "invalid character '\\xff' looking for beginning of value"},
      {"// note\n{}", "invalid character '/' looking for beginning of value"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[}", "invalid character '}' looking for beginning of value"},
      {"{\"a\":+1}", "invalid character '+' looking for beginning of value"},
      {"{\"a\":.5}", "invalid character '.' looking for beginning of value"},
      {"{\"a\":True}", "invalid character 'T' looking for beginning of value"},
      {"{\"a\":'x'}", "invalid character '\\'' looking for beginning of value"},
      // Where a member name should begin.
      {"{\"interval\": 5,}",
       "invalid character '}' looking for beginning of object key string"},
      {"{]",
       "invalid character ']' looking for beginning of object key string"},
      {"{watch_dir: 1}",
       "invalid character 'w' looking for beginning of object key string"},
      {"{'a': 1}",
       "invalid character '\\'' looking for beginning of object key string"},
      // After a name, after a member, after an element.
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\"=1}", "invalid character '=' after object key"},
      {"{\"a\":1 \"b\":2}",
       "invalid character '\"' after object key:value pair"},
      {"{\"a\":1]", "invalid character ']' after object key:value pair"},
      // A leading zero ends the number; the next digit stands after it.
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      // Inside a number.
      {"{\"a\":-x}", "invalid character 'x' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"[1.]", "invalid character ']' in numeric literal"},
      {"[1.e5]", "invalid character 'e' in numeric literal"},
      {"[1e]", "invalid character ']' in numeric literal"},
      {"[1e+-2]", "invalid character '-' in numeric literal"},
      // Control characters written into a string.
      {"[\"a\tb\"]", "invalid character '\\t' in string"},
      {"[\"a\nb\"]", "invalid character '\\n' in string"},
      {std::string_view("[\"\x00\"]", 5),
       "invalid character '\\x00' in string"},
      {"[\"\x1F\"]", "invalid character '\\x1f' in string"},
      // Misspelt literals name the literal the first letter began.
      {"{\"a\":tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"[trUe]", "invalid character 'U' in literal true (expecting 'u')"},
      {"[fals]", "invalid character ']' in literal false (expecting 'e')"},
      {"[nul1]", "invalid character '1' in literal null (expecting 'l')"},
      {"[nil]", "invalid character 'i' in literal null (expecting 'u')"},
      // After the complete value.
      {"{\"interval\": 5}{\"interval\": 6}",
       "invalid character '{' after top-level value"},
      {"null x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"{}\v", "invalid character '\\v' after top-level value"},
      {"{}\xC2\xA0", "invalid character '\\u00a0' after top-level value"},
      {"{},", "invalid character ',' after top-level value"},
      // Escapes that JSON does not have.
      {R"({"watch_dir": "C:\data"})",
       "invalid escape sequence `\\d` in string"},
      {R"(["\x41"])", "invalid escape sequence `\\x` in string"},
      {R"(["\'"])", "invalid escape sequence `\\'` in string"},
      {R"(["\U0041"])", "invalid escape sequence `\\U` in string"},
      {"[\"\\\xC3\xA9\"]", "invalid escape sequence `\\\xC3\xA9` in string"},
      // White space, non-printable characters, stray bytes and a backquote
      // after the backslash switch to double quotes.
      {"[\"\\ \"]", "invalid escape sequence \"\\\\ \" in string"},
      {"[\"\\\t\"]", "invalid escape sequence \"\\\\\\t\" in string"},
      {"[\"\\\xE9\"]", "invalid escape sequence \"\\\\\\xe9\" in string"},
      {"[\"\\\xC2\xA0\"]", "invalid escape sequence \"\\\\\\u00a0\" in string"},
      {"[\"\\`\"]", "invalid escape sequence \"\\\\`\" in string"},
      // A \u escape needs four hex digits; the sequence shown is the six
      // bytes it should have taken.
      {R"(["\u12G4"])", "invalid escape sequence `\\u12G4` in string"},
      {R"(["\u12"])", "invalid escape sequence `\\u12\"]` in string"},
      {R"(["\u 123"])", "invalid escape sequence \"\\\\u 123\" in string"},
      // The first error wins, even inside a member that would be skipped.
      {"{\"x\": tru, \"interval\": \"a\"}",
       "invalid character ',' in literal true (expecting 'e')"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    EXPECT_EQ(Validate(c.input).Text(), c.error);
  }
}

TEST(JSONValidate, EveryTruncationIsUnexpectedEnd) {
  // A text that passes through every state of the scanner: each proper
  // prefix ends inside a value.
  const std::string text =
      "{ \"watch_dir\" : \"a\\\\b\\u00e9\\ud83d\\ude00\xC3\xA9\", "
      "\"x\": [true, false, null, -0.5e+10, 12E-1, 0, {}, [], {\"y\": \"\"}],"
      "\"interval\":10 }";
  ASSERT_FALSE(Validate(text));
  for (size_t n = 0; n < text.size(); ++n) {
    SCOPED_TRACE(text.substr(0, n));
    EXPECT_EQ(Validate(text.substr(0, n)).Text(),
              "unexpected end of JSON input");
  }
}

// Where each kind of error lies, as a byte offset: at the character that
// is out of place, at the backslash of an escape that is none, and at the
// end of a text that ends early; a text without error leaves it alone.
TEST(JSONValidate, ErrorOffsets) {
  const struct {
    std::string input;
    size_t at;
  } cases[] = {
      {"{\"a\": 1 x}", 8},    // after a member
      {"[1, 2 3]", 6},        // after an element
      {"{1: 2}", 1},          // where a key begins
      {"{\"a\" 1}", 5},       // after a key
      {"1 2", 2},             // after the top-level value
      {"\"ab\ncd\"", 3},      // a control character in a string
      {"[\"a\\qb\"]", 3},     // an escape that is none
      {"[\"\\u12G4\"]", 2},   // a bad hexadecimal escape
      {"[-x]", 2},            // a number without its digit
      {"[1.e5]", 3},          // a fraction without its digit
      {"[trve]", 3},          // a literal misspelt
      {"{\"a\": [1, 2", 11},  // the end, too early
      {"[\"abc", 5},          // the end, inside a string
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    size_t at = 99;
    EXPECT_TRUE(Validate(c.input, at));
    EXPECT_EQ(c.at, at);
  }
  size_t untouched = 99;
  EXPECT_FALSE(Validate("{\"a\": [1]}", untouched));
  EXPECT_EQ(99u, untouched);
}

TEST(JSONValidate, NestingDepth) {
  EXPECT_FALSE(Validate(nested(kMaxDepth, "", true)));
  EXPECT_EQ(Validate(nested(kMaxDepth + 1, "", true)).Text(),
            "exceeded max depth");
  // Objects count as levels like arrays do.
  std::string objects;
  for (size_t i = 1; i < kMaxDepth; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Validate(objects + "[]" + std::string(kMaxDepth - 1, '}')));
  EXPECT_EQ(Validate(objects + "[[]]" + std::string(kMaxDepth - 1, '}')).Text(),
            "exceeded max depth");
  // The depth is reported where it is exceeded, before the text ends.
  EXPECT_EQ(Validate(nested(kMaxDepth + 1, "", false)).Text(),
            "exceeded max depth");
  // A deep text that is left again and re-entered never accumulates depth.
  std::string wide = "[";
  for (int i = 0; i < 3; ++i) wide += nested(kMaxDepth - 1, "", true) + ",";
  wide += "0]";
  EXPECT_FALSE(Validate(wide));
  // Far beyond the limit costs no native stack.
  EXPECT_EQ(Validate(std::string(1000000, '[')).Text(), "exceeded max depth");
}

TEST(JSONQuoteChar, QuotesOneCharacter) {
  struct Case {
    std::string_view bytes;
    const char* quoted;
  };
  const Case kCases[] = {
      {"a", "'a'"},
      {" ", "' '"},
      {"\"", "'\"'"},
      {"'", "'\\''"},
      {"\\", "'\\\\'"},
      {"ab", "'a'"},  // only the first character
      {"\a", "'\\a'"},
      {"\b", "'\\b'"},
      {"\f", "'\\f'"},
      {"\n", "'\\n'"},
      {"\r", "'\\r'"},
      {"\t", "'\\t'"},
      {"\v", "'\\v'"},
      {std::string_view("\0", 1), "'\\x00'"},
      {"\x1B", "'\\x1b'"},
      {"\x7F", "'\\x7f'"},
      // Printable beyond ASCII: letters, marks, symbols, U+FFFD itself.
      {"\xC3\xA9", "'\xC3\xA9'"},
      {"\xCC\x81", "'\xCC\x81'"},
      {"\xE2\x82\xAC", "'\xE2\x82\xAC'"},
      {"\xEF\xBF\xBD", "'\xEF\xBF\xBD'"},
      {"\xF0\x9F\x98\x80", "'\xF0\x9F\x98\x80'"},
      // Not printable: C1 controls, spaces, format characters, private use,
      // unassigned code points and noncharacters.
      {"\xC2\x85", "'\\u0085'"},
      {"\xC2\xA0", "'\\u00a0'"},
      {"\xC2\xAD", "'\\u00ad'"},
      {"\xE2\x80\xA8", "'\\u2028'"},
      {"\xE3\x80\x80", "'\\u3000'"},
      {"\xEF\xBB\xBF", "'\\ufeff'"},
      {"\xEE\x80\x80", "'\\ue000'"},
      {"\xCD\xB8", "'\\u0378'"},
      {"\xF3\xA0\x80\x81", "'\\U000e0001'"},
      {"\xF4\x8F\xBF\xBF", "'\\U0010ffff'"},
      // Bytes that begin no well-formed UTF-8 sequence: a continuation byte,
      // overlong forms, an encoded surrogate, beyond U+10FFFF, a truncated
      // sequence, bytes that never occur.
      {"\x80", "'\\x80'"},
      {"\xC0\x80", "'\\xc0'"},
      {"\xC1\xBF", "'\\xc1'"},
      {"\xE0\x80\xAF", "'\\xe0'"},
      {"\xF0\x8F\xBF\xBF", "'\\xf0'"},
      {"\xED\xA0\x80", "'\\xed'"},
      {"\xF4\x90\x80\x80", "'\\xf4'"},
      {"\xF5\x80\x80\x80", "'\\xf5'"},
      {"\xE2\x82", "'\\xe2'"},
      {"\xE2\x82"
       "a",
       "'\\xe2'"},
      {"\xFE", "'\\xfe'"},
      {"\xFF", "'\\xff'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.bytes));
    EXPECT_EQ(QuoteChar(c.bytes), c.quoted);
  }
}

TEST(JSONIsPrintable, FollowsUnicodeCategories) {
  struct Case {
    char32_t c;
    bool printable;
  };
  const Case kCases[] = {
      {0x1F, false},    {0x20, true},      {0x7E, true},      {0x7F, false},
      {0x9F, false},    {0xA0, false},                       // Zs
      {0xA1, true},     {0xAD, false},     {0xAE, true},     // Cf between
      {0x0300, true},   {0x0378, false},   {0x0488, true},   // Mn, Cn, Me
      {0x0660, true},   {0x16EE, true},    {0x2028, false},  // Nd, Nl, Zl
      {0x2029, false},  {0x3000, false},   {0xD800, false},  // Zp, Zs, Cs
      {0xE000, false},  {0xFFFC, true},    {0xFFFD, true},   // Co, So
      {0xFFFE, false},  {0xFFFF, false},   {0x10000, true},  // Cn, Lo
      {0x1F600, true},  {0x20000, true},   {0xE0001, false},  {0xE0100, true},
      {0xF0000, false}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    EXPECT_EQ(IsPrintable(c.c), c.printable);
  }
}

// Robustness: mutated and random texts give a Config or one error, and a
// text the scanner accepts fails, if at all, only with a type mismatch.
TEST(JSONValidate, SurvivesMutatedInput) {
  const std::string seeds[] = {
      "{\"watch_dir\": \"C:\\\\in\", \"output_dir\": \"out\\u00e9\", "
      "\"interval\": 30, \"overwrite\": true, \"x\": [1, {\"y\": null}]}",
      "[\"\\ud83d\\ude00\", -1.5e3, false]",
  };
  const char kAlphabet[] = "{}[]\":,\\ u0123456789.eE+-tfnrl\xC3\xA9\xFF\x00\t";
  std::mt19937 random(12345);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[pick(2)];
    if (round % 10 == 0) {
      text.resize(pick(64));
      for (char& c : text) c = static_cast<char>(random());
    }
    for (size_t edits = 1 + pick(4); edits > 0; --edits) {
      size_t at = pick(text.size() + 1);
      char c = kAlphabet[pick(sizeof kAlphabet - 1)];
      switch (pick(3)) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    Error syntax = Validate(text);
    Result<Config> cfg = DecodeConfig(text);
    if (syntax) {
      ASSERT_FALSE(cfg.ok()) << text;
      ASSERT_EQ(cfg.error().Text(), syntax.Text()) << text;
    } else if (!cfg.ok()) {
      ASSERT_EQ(cfg.error().Text().rfind("json: cannot unmarshal ", 0), 0u)
          << text << "\n"
          << cfg.error().Text();
    }
  }
}

}  // namespace
}  // namespace quessel::json
