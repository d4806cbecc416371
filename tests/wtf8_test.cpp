/*
 * Checks the UTF-8 to UTF-16 decoder in both flavors and the WTF-8 encoder against tables of
 * inputs and expected units. Each decode case carries two expected outputs, so the tables show
 * that strict and WTF-8 decoding part ways only on encoded surrogates. The encoder tests then
 * confirm that the WTF-8 decoder returns any unit sequence, paired or lone, unchanged.
 */
#include "platform/wtf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace quessel {
namespace {

// UTF-16 units spelled out one by one: a wide literal would hold whole code
// points where wchar_t is 32 bits wide.
std::wstring Units(std::initializer_list<uint32_t> units) {
  // Each value is narrowed to wchar_t, so callers pass UTF-16 units of at most 0xFFFF; a
  // supplementary character must be given as its two surrogates.
  std::wstring out;
  for (uint32_t unit : units) out.push_back(static_cast<wchar_t>(unit));
  return out;
}

// The unit expected for each byte a decoder rejects.
constexpr uint32_t R = 0xFFFD;

// One input with the units the strict flavor and the WTF-8 flavor must produce.
struct DecodeCase {
  const char* comment;
  std::string bytes;
  std::wstring strict;
  std::wstring wtf8;
};

// Each case sits at the edge of a length class or of the surrogate gap, and both flavors must
// agree; U+10000, the smallest four-byte value, comes out as the pair 0xD800 0xDC00.
TEST(UTF16FromUTF8, DecodesWellFormedSequencesAtTheirBoundaries) {
  const DecodeCase cases[] = {
      {"empty", "", Units({}), Units({})},
      {"ASCII and NUL", std::string("a\0~", 3), Units({'a', 0, '~'}),
       Units({'a', 0, '~'})},
      {"smallest two-byte", "\xC2\x80", Units({0x80}), Units({0x80})},
      {"largest two-byte", "\xDF\xBF", Units({0x7FF}), Units({0x7FF})},
      {"smallest three-byte", "\xE0\xA0\x80", Units({0x800}), Units({0x800})},
      {"last before surrogates", "\xED\x9F\xBF", Units({0xD7FF}),
       Units({0xD7FF})},
      {"first after surrogates", "\xEE\x80\x80", Units({0xE000}),
       Units({0xE000})},
      {"largest three-byte", "\xEF\xBF\xBF", Units({0xFFFF}), Units({0xFFFF})},
      {"smallest four-byte", "\xF0\x90\x80\x80", Units({0xD800, 0xDC00}),
       Units({0xD800, 0xDC00})},
      {"emoji", "\xF0\x9F\x98\x80", Units({0xD83D, 0xDE00}),
       Units({0xD83D, 0xDE00})},
      {"largest code point", "\xF4\x8F\xBF\xBF", Units({0xDBFF, 0xDFFF}),
       Units({0xDBFF, 0xDFFF})},
      {"mixed", "T\xC3\xA9st\xE2\x82\xAC", Units({'T', 0xE9, 's', 't', 0x20AC}),
       Units({'T', 0xE9, 's', 't', 0x20AC})},
  };
  for (const DecodeCase& c : cases) {
    // Labels a failure with the row's comment, which the expectations alone would not name.
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(c.strict, UTF16FromUTF8(c.bytes, UTF8Flavor::strict));
    EXPECT_EQ(c.wtf8, UTF16FromUTF8(c.bytes, UTF8Flavor::wtf8));
  }
}

// The rule is one replacement per rejected byte, not per sequence: E2 82 yields two, while E2 C3
// A9 yields one and then U+00E9, because decoding resumes at the byte that broke the sequence.
TEST(UTF16FromUTF8, ReplacesEachInvalidByteWithOneReplacementCharacter) {
  const DecodeCase cases[] = {
      {"lone continuation byte", "\x80", Units({R}), Units({R})},
      {"continuation then ASCII",
       "\xBF"
       "A",
       Units({R, 'A'}), Units({R, 'A'})},
      {"overlong two-byte slash", "\xC0\xAF", Units({R, R}), Units({R, R})},
      {"overlong C1 lead", "\xC1\xBF", Units({R, R}), Units({R, R})},
      {"overlong three-byte", "\xE0\x80\xAF", Units({R, R, R}),
       Units({R, R, R})},
      {"overlong four-byte", "\xF0\x80\x80\xAF", Units({R, R, R, R}),
       Units({R, R, R, R})},
      {"past U+10FFFF", "\xF4\x90\x80\x80", Units({R, R, R, R}),
       Units({R, R, R, R})},
      {"F5 lead", "\xF5\x80\x80\x80", Units({R, R, R, R}), Units({R, R, R, R})},
      {"FE and FF", "\xFE\xFF", Units({R, R}), Units({R, R})},
      {"cut off at the end", "\xE2\x82", Units({R, R}), Units({R, R})},
      {"cut off before ASCII",
       "\xE2\x82"
       "A",
       Units({R, R, 'A'}), Units({R, R, 'A'})},
      {"cut off before a valid sequence", "\xE2\xC3\xA9", Units({R, 0xE9}),
       Units({R, 0xE9})},
      {"four-byte cut off", "\xF0\x9F\x98", Units({R, R, R}), Units({R, R, R})},
      {"code-page byte", "caf\xE9", Units({'c', 'a', 'f', R}),
       Units({'c', 'a', 'f', R})},
      // Encoded surrogates are what only WTF-8 allows.
      {"encoded high surrogate", "\xED\xA0\x80", Units({R, R, R}),
       Units({0xD800})},
      {"encoded low surrogate", "\xED\xBF\xBF", Units({R, R, R}),
       Units({0xDFFF})},
      {"surrogate between text", "a\xED\xB0\x80z", Units({'a', R, R, R, 'z'}),
       Units({'a', 0xDC00, 'z'})},
      {"encoded surrogate cut off", "\xED\xA0", Units({R, R}), Units({R, R})},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(c.strict, UTF16FromUTF8(c.bytes, UTF8Flavor::strict));
    EXPECT_EQ(c.wtf8, UTF16FromUTF8(c.bytes, UTF8Flavor::wtf8));
  }
}

// Appending must keep the string's earlier content, so 'x' stays first.
TEST(UTF16FromUTF8, AppendKeepsWhatIsThere) {
  std::wstring out = Units({'x'});
  AppendUTF16(out, "\xC3\xA9", UTF8Flavor::strict);
  EXPECT_EQ(Units({'x', 0xE9}), out);
}

// Lone surrogates become three-byte sequences, and a high unit directly followed by a low one
// becomes four bytes; the last two cases show that pairing looks only at the next unit, and only
// in high-then-low order.
TEST(WTF8FromUTF16, EncodesPairsAndLoneSurrogates) {
  struct Case {
    const char* comment;
    std::wstring units;
    std::string bytes;
  };
  const Case cases[] = {
      {"ASCII with NUL", Units({'A', 0, 'z'}), std::string("A\0z", 3)},
      {"two-byte", Units({0xE9}), "\xC3\xA9"},
      {"three-byte", Units({0x20AC}), "\xE2\x82\xAC"},
      {"largest unit", Units({0xFFFF}), "\xEF\xBF\xBF"},
      {"pair", Units({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},
      {"lone high at the end", Units({'A', 0xD800}), "A\xED\xA0\x80"},
      {"lone low", Units({0xDC00, 'b'}),
       "\xED\xB0\x80"
       "b"},
      {"high before a pair", Units({0xD800, 0xD800, 0xDC00}),
       "\xED\xA0\x80\xF0\x90\x80\x80"},
      {"low before high is no pair", Units({0xDC00, 0xD800}),
       "\xED\xB0\x80\xED\xA0\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(c.bytes, WTF8FromUTF16(c.units));
  }
}

TEST(WTF8FromUTF16, EveryUnitSequenceRoundTrips) {
  // Every single unit, and every non-surrogate unit also through the strict
  // decoder: their bytes are plain UTF-8.
  for (uint32_t unit = 0; unit <= 0xFFFF; ++unit) {
    std::wstring units = Units({unit});
    std::string bytes = WTF8FromUTF16(units);
    // ASSERT stops at the first failing unit instead of reporting up to 65536 failures.
    ASSERT_EQ(units, UTF16FromUTF8(bytes, UTF8Flavor::wtf8)) << "unit " << unit;
    if (unit < 0xD800 || unit > 0xDFFF) {
      ASSERT_EQ(units, UTF16FromUTF8(bytes, UTF8Flavor::strict))
          << "unit " << unit;
    }
  }
  // Sequences of units around the surrogate ranges, in every order.
  const uint32_t edges[] = {'a',    0xD7FF, 0xD800, 0xDBFF,
                            0xDC00, 0xDFFF, 0xE000};
  // Seven edge units taken three at a time give 343 sequences, mixing lone, paired and adjacent
  // unpaired surrogates.
  for (uint32_t a : edges) {
    for (uint32_t b : edges) {
      for (uint32_t c : edges) {
        std::wstring units = Units({a, b, c});
        ASSERT_EQ(units, UTF16FromUTF8(WTF8FromUTF16(units), UTF8Flavor::wtf8))
            << a << " " << b << " " << c;
      }
    }
  }
}

}  // namespace
}  // namespace quessel
