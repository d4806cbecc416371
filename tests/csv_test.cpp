/*
 * Tests CSVWriter and OutputBuffer together by writing into a RecordingFile, which keeps every
 * byte and the size of each write call. The field cases check which bytes force quotes, how a
 * leading white space character decoded as UTF-8 is handled, and the delimiter and line ending set
 * by CSVFormat. ReferenceCSV restates those rules so that random records can be compared at many
 * buffer sizes. The OutputBuffer cases check that a block leaves only when the buffer is full and
 * more bytes arrive, that Flush sends the rest, and that the first write error is returned from
 * then on without touching the file.
 */
#include "csv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/alloc_counter.h"
#include "support/test_util.h"

namespace quessel {
namespace {

using test::RecordingFile;

// Writes one record with the default format and buffer and fails the test on any returned error.
// It returns the bytes as written, line end included; Flush is needed because a short record stays
// in the buffer.
std::string CSV(const std::vector<std::string_view>& record) {
  RecordingFile file;
  OutputBuffer out(file);
  CSVWriter writer(out);
  EXPECT_FALSE(writer.WriteRecord(record));
  EXPECT_FALSE(out.Flush());
  return file.data;
}

// Each int is cut to a single char, so 0xC2 becomes that one byte, and cases can hold NUL and
// bytes above 0x7F.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// A comma, double quote, CR or LF anywhere forces quotes, as do a field that is exactly
// backslash-period and white space as the first character. Trailing or inner blanks, and longer
// fields that merely start with backslash-period, stay plain. A lone 0xA0 is not valid UTF-8 and
// stays plain, while C2 A0 decodes to U+00A0 and is quoted.
TEST(CSVWriter, FieldBytes) {
  struct Case {
    const char* what;
    std::string field;
    std::string written;  // without the line feed
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"comma", "A,B", "\"A,B\""},
      {"quote doubled", "A\"B", "\"A\"\"B\""},
      {"only quotes", "\"\"", "\"\"\"\"\"\""},
      {"CR LF copied raw", "A\r\nB", "\"A\r\nB\""},
      {"lone CR", "\r", "\"\r\""},
      {"backslash period", "\\.", "\"\\.\""},
      {"backslash period prefix", "\\.A", "\\.A"},
      {"period backslash", ".\\", ".\\"},
      {"leading blank", " A", "\" A\""},
      {"trailing blank", "A ", "A "},
      {"inner blank", "A B", "A B"},
      {"leading tab", "\tA", "\"\tA\""},
      {"leading VT", "\vA", "\"\vA\""},
      {"leading FF", "\fA", "\"\fA\""},
      {"trailing tab", "A\t", "A\t"},
      {"NBSP in UTF-8", Bytes({0xC2, 0xA0, 'A'}),
       Bytes({'"', 0xC2, 0xA0, 'A', '"'})},
      {"NBSP in a code page", Bytes({0xA0, 'A'}), Bytes({0xA0, 'A'})},
      {"NUL and high bytes", Bytes({0, 0xFF, 0x80, 'A'}),
       Bytes({0, 0xFF, 0x80, 'A'})},
      {"comma after long plain run", "abcdefghijklmnopq,",
       "\"abcdefghijklmnopq,\""},
      {"quote at word end", "abcdefg\"", "\"abcdefg\"\"\""},
      {"long plain", "abcdefghijklmnopqrstuvwxyz0123456789",
       "abcdefghijklmnopqrstuvwxyz0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each field is written as a one-field record, so the expected bytes end with the default line
    // feed.
    EXPECT_EQ(c.written + "\n", CSV({c.field}));
  }
}

TEST(CSVWriter, FirstCharacterWhiteSpace) {
  // Leading sequences that are Unicode white space, and near misses that
  // must stay unquoted.
  struct Case {
    std::string lead;
    bool quoted;
  };
  const Case cases[] = {
      {Bytes({0xC2, 0x85}), true},         // U+0085
      {Bytes({0xE1, 0x9A, 0x80}), true},   // U+1680
      {Bytes({0xE2, 0x80, 0x80}), true},   // U+2000
      {Bytes({0xE2, 0x80, 0x8A}), true},   // U+200A
      {Bytes({0xE2, 0x80, 0xA8}), true},   // U+2028
      {Bytes({0xE2, 0x80, 0xA9}), true},   // U+2029
      {Bytes({0xE2, 0x80, 0xAF}), true},   // U+202F
      {Bytes({0xE2, 0x81, 0x9F}), true},   // U+205F
      {Bytes({0xE3, 0x80, 0x80}), true},   // U+3000
      {Bytes({0xE2, 0x80, 0x8B}), false},  // U+200B is not white space
      {Bytes({0xC2, 0xA1}), false},        // U+00A1
      {Bytes({0xE1, 0x9A}), false},        // cut-off U+1680
      {Bytes({0xE3, 0x80}), false},        // cut-off U+3000
      {Bytes({0x85}), false},              // stray continuation byte
      {Bytes({0xC2}), false},              // lone lead byte
      {Bytes({0x1F}), false},              // unit separator
      {Bytes({0x00}), false},
  };
  for (const Case& c : cases) {
    // Each lead is tried alone and followed by "x". A cut-off sequence therefore stays unquoted
    // both at the field's end and before an ASCII byte.
    for (const std::string& field : {c.lead, c.lead + "x"}) {
      SCOPED_TRACE(testing::PrintToString(field));
      std::string expected = c.quoted ? "\"" + field + "\"\n" : field + "\n";
      EXPECT_EQ(expected, CSV({field}));
    }
  }
  // White space later in the field does not count.
  std::string inner = "x" + Bytes({0xE3, 0x80, 0x80});
  EXPECT_EQ(inner + "\n", CSV({inner}));
}

// An empty record and a record of one empty field both give only the line end; two empty fields
// need the delimiter between them.
TEST(CSVWriter, Records) {
  struct Case {
    const char* what;
    std::vector<std::string_view> record;
    std::string written;
  };
  const Case cases[] = {
      {"two fields", {"A", "B"}, "A,B\n"},
      {"empty between", {"A", "", "B"}, "A,,B\n"},
      {"no fields", {}, "\n"},
      {"one empty field", {""}, "\n"},
      {"two empty fields", {"", ""}, ",\n"},
      {"spans lines", {"1", "a\nb", "c\r"}, "1,\"a\nb\",\"c\r\"\n"},
      // Field names obey the same rules as values.
      {"header names",
       {" ID", "NAME\t", "\\.", "A,B", "\tX"},
       "\" ID\",NAME\t,\"\\.\",\"A,B\",\"\tX\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.written, CSV(c.record));
  }
}

// The CSV rules restated plainly: decode the first character, then look for
// the special bytes.
std::string ReferenceCSV(const std::vector<std::string>& record,
                         CSVFormat format = CSVFormat()) {
  // These bytes force quotes anywhere in the field. The delimiter joins LF, CR and the double
  // quote, so with ';' a comma no longer counts.
  const std::string special = std::string("\n\r\"") + format.delimiter;
  std::string out;
  for (size_t i = 0; i < record.size(); ++i) {
    if (i > 0) out += format.delimiter;
    const std::string& f = record[i];
    bool quote = false;
    // An empty field is never quoted, not even when it is the only field, so a one-empty-field
    // record is a bare line end.
    if (!f.empty()) {
      quote = f == "\\." || f.find_first_of(special) != std::string::npos;
      // Past the end of the field b returns 0x100. Since 0x100 & 0xC0 is 0, a cut-off sequence
      // fails the continuation test and the first character stays 0xFFFD.
      auto b = [&](size_t k) {
        return k < f.size() ? static_cast<unsigned char>(f[k]) : 0x100u;
      };
      uint32_t cp = 0xFFFD;
      if (b(0) < 0x80) {
        cp = b(0);
      } else if (b(0) >= 0xC2 && b(0) <= 0xDF && (b(1) & 0xC0) == 0x80) {
        // For C2 A0: (0x02 << 6) | 0x20 gives 0xA0, which is in spaces.
        cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
      } else if ((b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 &&
                 (b(2) & 0xC0) == 0x80) {
        // For E3 80 80: (0x3 << 12) | 0 | 0 gives 0x3000. Forms below 0x800 count as no character,
        // and four-byte sequences are not decoded, so they stay 0xFFFD.
        cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        if (cp < 0x800) cp = 0xFFFD;
      }
      const uint32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,
                                 0x20,   0x85,   0xA0,   0x1680, 0x2028,
                                 0x2029, 0x202F, 0x205F, 0x3000};
      // U+2000 through U+200A form a range; U+200B lies just past it and is not white space.
      bool space = (cp >= 0x2000 && cp <= 0x200A) ||
                   std::find(std::begin(spaces), std::end(spaces), cp) !=
                       std::end(spaces);
      quote = quote || space;
    }
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    // Quoted output doubles every double quote and copies everything else raw, CR and LF included.
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += format.lineEnding == LineEnding::crlf ? "\r\n" : "\n";
  return out;
}

// Each delimiter takes the comma's place in the rule: it alone forces
// quotes, and the comma no longer does; the line end follows every line,
// while line breaks inside fields stay as they are.
TEST(CSVWriter, DelimitersAndLineEndings) {
  struct Case {
    CSVFormat format;
    std::string written;
  };
  const std::vector<std::string_view> record = {
      "a,b", "a;b", "a\tb", "a|b", "\tlead", "x\r\ny", "", "end"};
  const Case cases[] = {
      {{',', LineEnding::lf},
       "\"a,b\",a;b,a\tb,a|b,\"\tlead\",\"x\r\ny\",,end\n"},
      {{';', LineEnding::lf},
       "a,b;\"a;b\";a\tb;a|b;\"\tlead\";\"x\r\ny\";;end\n"},
      {{'\t', LineEnding::crlf},
       "a,b\ta;b\t\"a\tb\"\ta|b\t\"\tlead\"\t\"x\r\ny\"\t\tend\r\n"},
      {{'|', LineEnding::crlf},
       "a,b|a;b|a\tb|\"a|b\"|\"\tlead\"|\"x\r\ny\"||end\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.delimiter);
    RecordingFile file;
    OutputBuffer out(file);
    CSVWriter writer(out, c.format);
    ASSERT_FALSE(writer.WriteRecord(record));
    // A record of no fields is a line end alone.
    ASSERT_FALSE(writer.WriteRecord(nullptr, 0));
    ASSERT_FALSE(out.Flush());
    // The empty record written after the main one adds one more line end to the expected bytes.
    EXPECT_EQ(c.written + std::string(c.format.LineEnd()), file.data);
  }
}

// Random records over the bytes that matter, written through buffers of many
// sizes: the bytes match the plain rules, and every write before the flush is
// one whole buffer.
TEST(CSVWriter, MatchesReferenceAtEveryBufferSize) {
  // The alphabet holds every delimiter, the quote, line breaks, blanks, backslash and period, and
  // the lead and continuation bytes of the white space sequences, so random fields reach each
  // quoting case.
  const unsigned char alphabet[] = {
      'a',  'Z',  ',',  ';',  '|',  '"',  '\n', '\r', ' ',  '\t', '\\', '.',
      0x00, 0x80, 0x85, 0x8A, 0x9A, 0xA0, 0xC2, 0xE1, 0xE2, 0xE3, 0xFF};
  const CSVFormat formats[] = {{',', LineEnding::lf},
                               {';', LineEnding::crlf},
                               {'\t', LineEnding::lf},
                               {'|', LineEnding::crlf}};
  // A fixed seed gives the same records on every run.
  std::mt19937 rng(12345);
  std::vector<std::vector<std::string>> records(300);
  for (auto& record : records) {
    // Records have 0 to 4 fields. A third of the fields are up to 39 bytes long, the rest up to 3.
    record.resize(rng() % 5);
    for (std::string& field : record) {
      size_t length = rng() % 3 == 0 ? rng() % 40 : rng() % 4;
      for (size_t k = 0; k < length; ++k) {
        // Mostly plain letters, so the eight-byte scan sees long clean runs.
        field.push_back(static_cast<char>(
            rng() % 2 ? 'p' : alphabet[rng() % sizeof alphabet]));
      }
    }
  }
  for (const CSVFormat& format : formats) {
    for (size_t size :
         {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{64},
          size_t{100}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << format.delimiter << " " << size);
      std::string expected;
      for (const auto& record : records) {
        expected += ReferenceCSV(record, format);
      }
      RecordingFile file;
      OutputBuffer out(file, size);
      CSVWriter writer(out, format);
      std::vector<std::string_view> views;
      for (const auto& record : records) {
        views.assign(record.begin(), record.end());
        ASSERT_FALSE(writer.WriteRecord(views));
      }
      // Before Flush every write is exactly the buffer size, even at 1 byte, so no partial block
      // leaves early.
      for (size_t w : file.writes) ASSERT_EQ(size, w);
      size_t before = file.writes.size();
      ASSERT_FALSE(out.Flush());
      ASSERT_EQ(expected, file.data);
      ASSERT_EQ(before + 1, file.writes.size());
      // The flush write carries what remains: the total minus the full blocks already written.
      EXPECT_EQ(expected.size() - before * size, file.writes.back());
    }
  }
}

TEST(CSVWriter, AllocatesNothingPerRecord) {
  RecordingFile file;
  // Reserving data and writes up front keeps RecordingFile's own growth out of the count. Each
  // record is 37 bytes, so 10000 records give 370000 bytes, under 1 << 20, in about 90 writes of
  // 4096, under 1000.
  file.data.reserve(1 << 20);
  file.writes.reserve(1000);
  OutputBuffer out(file);
  CSVWriter writer(out);
  const std::vector<std::string_view> record = {"plain", "with, comma", "\"q\"",
                                                " lead", ""};
  // Counting starts after setup, so only WriteRecord and Flush are measured.
  test::AllocationCounter counter;
  for (int i = 0; i < 10000; ++i) ASSERT_FALSE(writer.WriteRecord(record));
  ASSERT_FALSE(out.Flush());
  EXPECT_EQ(0u, counter.Count());
}

// Writes lines of 'x' fields until exactly `total` bytes are buffered,
// noting after each line how many bytes and writes there were.
struct Progress {
  size_t bytes;
  size_t writes;
};
// Each line is a field of 'x' plus LF, at most 101 bytes, and the last line is shortened so that
// bytes reaches total exactly. For example, total 4097 gives 40 lines of 101 and one of 57. A
// remainder of 1 writes an empty field, which comes out as a bare LF.
std::vector<Progress> WriteLines(CSVWriter& writer, RecordingFile& file,
                                 size_t total, std::string& expected) {
  std::vector<Progress> progress;
  // x holds 200 bytes, more than the 100 that any field takes.
  const std::string x(200, 'x');
  size_t bytes = 0;
  while (bytes < total) {
    size_t line = std::min<size_t>(total - bytes, 101);
    std::string_view field(x.data(), line - 1);
    EXPECT_FALSE(writer.WriteRecord(&field, 1));
    expected.append(field).append("\n");
    bytes += line;
    progress.push_back({bytes, file.writes.size()});
  }
  return progress;
}

TEST(OutputBuffer, BlocksAtBufferBoundaries) {
  struct Case {
    size_t total;
    std::vector<size_t> beforeFlush;  // sizes of the writes before Flush
    size_t atFlush;                   // size of the flush write
  };
  // The cases sit on either side of one and two 4096-byte buffers, the default size. 4096 bytes
  // stay buffered until Flush, while 4097 sends one full block and leaves 1.
  const Case cases[] = {
      {4095, {}, 4095},     {4096, {}, 4096},        {4097, {4096}, 1},
      {8192, {4096}, 4096}, {8193, {4096, 4096}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    RecordingFile file;
    OutputBuffer out(file);
    CSVWriter writer(out);
    std::string expected;
    std::vector<Progress> progress =
        WriteLines(writer, file, c.total, expected);
    EXPECT_EQ(c.beforeFlush, file.writes);
    // A block leaves only with the line whose bytes overflow a full buffer.
    for (const Progress& p : progress) {
      // After exactly 4096 bytes no write has happened yet; after 4097 one has, since (4097 - 1) /
      // 4096 = 1.
      EXPECT_EQ((p.bytes - 1) / 4096, p.writes)
          << "after " << p.bytes << " bytes";
    }
    EXPECT_FALSE(out.Flush());
    std::vector<size_t> all = c.beforeFlush;
    all.push_back(c.atFlush);
    EXPECT_EQ(all, file.writes);
    EXPECT_EQ(expected, file.data);
  }
}

TEST(OutputBuffer, FlushOfEmptyBufferWritesNothing) {
  RecordingFile file;
  OutputBuffer out(file);
  EXPECT_FALSE(out.Flush());
  EXPECT_TRUE(file.writes.empty());
}

TEST(OutputBuffer, FailedWriteIsSticky) {
  RecordingFile file;
  // As the checks below show, the second write fails after the file takes 1000 of its bytes.
  file.failAt = 1;
  file.acceptOnFailure = 1000;
  OutputBuffer out(file);
  CSVWriter writer(out);
  std::string field(99, 'y');
  std::string_view view(field);
  Error first;
  int failedRecord = -1;
  for (int i = 0; i < 100 && !first; ++i) {
    first = writer.WriteRecord(&view, 1);
    if (first) failedRecord = i;
  }
  ASSERT_TRUE(first);
  EXPECT_EQ("write out.csv: No space left on device", first.Text());
  // The second block overflows with the 82nd line of 100 bytes.
  EXPECT_EQ(81, failedRecord);
  // The data is the full first block plus the 1000 bytes accepted from the failing second one.
  EXPECT_EQ(4096u + 1000u, file.data.size());
  EXPECT_EQ(first.Text(), out.Failure().Text());
  EXPECT_TRUE(out.Failure().Is(first));

  // From now on nothing touches the file, and the same error comes back.
  const std::vector<size_t> writes = file.writes;
  const std::string data = file.data;
  for (int i = 0; i < 50; ++i) {
    Error again = writer.WriteRecord(&view, 1);
    ASSERT_TRUE(again.Is(first));
  }
  EXPECT_TRUE(out.Write("z", 1).Is(first));
  EXPECT_TRUE(out.Flush().Is(first));
  EXPECT_TRUE(out.Flush().Is(first));
  // After a failure Reserve gives nullptr, so callers writing into reserved space must check it.
  EXPECT_EQ(nullptr, out.Reserve(1));
  EXPECT_EQ(writes, file.writes);
  EXPECT_EQ(data, file.data);
}

TEST(OutputBuffer, FailedFlushIsSticky) {
  RecordingFile file;
  // Here the first write fails; 3 of its 7 bytes land, and writes records the 7 bytes asked for.
  file.failAt = 0;
  file.acceptOnFailure = 3;
  OutputBuffer out(file);
  // The header's 7 bytes are below the buffer size, so they stay buffered and the error first
  // shows at Flush.
  ASSERT_FALSE(out.Write("header\n", 7));
  Error e = out.Flush();
  ASSERT_TRUE(e);
  EXPECT_EQ("write out.csv: No space left on device", e.Text());
  EXPECT_EQ("hea", file.data);
  EXPECT_TRUE(out.Write("more", 4).Is(e));
  EXPECT_TRUE(out.Flush().Is(e));
  EXPECT_EQ(std::vector<size_t>{7}, file.writes);
}

// A failure inside a field longer than the buffer stops the field at once.
TEST(OutputBuffer, FailureInsideLongQuotedField) {
  RecordingFile file;
  file.failAt = 1;
  // With a 4-byte buffer the quoted field is 15 bytes plus LF. The first block is written, the
  // second fails with none of it landing, and the writer stops without a third write.
  OutputBuffer out(file, 4);
  CSVWriter writer(out);
  std::string_view field = "a\"b\"c\"d\"e";
  Error e = writer.WriteRecord(&field, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ("\"a\"\"", file.data);
  EXPECT_EQ((std::vector<size_t>{4, 4}), file.writes);
  // Writing again returns the same error and makes no further write.
  EXPECT_TRUE(writer.WriteRecord(&field, 1).Is(e));
  EXPECT_EQ(2u, file.writes.size());
}

}  // namespace
}  // namespace quessel
