// Field value text and the CSV writer on arbitrary bytes: the texts written
// as CSV in every format and parsed back are the texts, trimming is
// idempotent, and the decimal comma changes a number's point alone.
#include <cstdint>

#include "csv.h"
#include "field_rules.h"
#include "field_value.h"
#include "fuzz_check.h"
#include "support/test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quessel;
  if (size < 2) return 0;
  const uint8_t type = data[0];
  const uint8_t decimals = data[1];
  std::string_view raw(reinterpret_cast<const char*>(data + 2), size - 2);
  if (raw.size() > 255)
    raw = raw.substr(0, 255);  // a field's length is one byte

  char scratch[kFieldScratchSize];
  const std::string_view text = ParseDBFValue(type, raw, decimals, scratch);
  FUZZ_CHECK(text == ParseDBFValue(type, raw, decimals));
  // Decimals never change a text.
  FUZZ_CHECK(text ==
             ParseDBFValue(type, raw, static_cast<uint8_t>(decimals + 1)));
  // Trimming is idempotent: a C text trims to itself.
  const std::string trimmed = ParseDBFValue('C', raw, 0);
  FUZZ_CHECK(ParseDBFValue('C', trimmed, 0) == trimmed);
  FUZZ_CHECK(trimmed.size() <= raw.size());

  // The rules of dBase 7 and Visual FoxPro fields, picked by the decimal
  // count (which no rule reads): within their bound, and the letter rule is
  // ParseDBFValue's.
  const auto rule =
      static_cast<FieldRule>(decimals % (int(FieldRule::timestampBE) + 1));
  char ruleScratch[kFieldScratchSize];
  const std::string ruled(
      FieldValueText(rule, type, raw, decimals, ruleScratch));
  FUZZ_CHECK(ruled.size() <= FieldTextBound(rule, raw.size()));
  FUZZ_CHECK(FieldValueText(FieldRule::letter, type, raw, decimals,
                            ruleScratch) == text);

  // The decimal comma: a number keeps its length and every byte but its
  // point; a text that is no number stays whole, and so does the result
  // made a second time.
  std::string commaScratch(ruled.size(), '\0');
  const std::string_view comma = WithDecimalComma(ruled, commaScratch.data());
  FUZZ_CHECK(comma.size() == ruled.size());
  size_t changed = 0;
  for (size_t i = 0; i < ruled.size(); ++i) {
    if (comma[i] == ruled[i]) continue;
    FUZZ_CHECK(ruled[i] == '.' && comma[i] == ',');
    ++changed;
  }
  FUZZ_CHECK(changed <= 1);
  std::string again(comma.size(), '\0');
  FUZZ_CHECK(WithDecimalComma(comma, again.data()) == comma);
  // The sixteen-byte test of short texts agrees, whatever follows them.
  for (size_t n = 0; n <= 16 && n <= raw.size(); ++n) {
    std::string sixteen(raw.substr(0, n));
    sixteen.resize(16, raw.empty() ? '0' : raw.back());
    const auto* p = reinterpret_cast<const unsigned char*>(sixteen.data());
    size_t point = n + 1;
    if (DigitsAndPoints16(p, n, point)) {
      FUZZ_CHECK(point == DecimalPointAt(p, n));
      for (size_t i = 0; i < n; ++i) {
        FUZZ_CHECK((p[i] >= '0' && p[i] <= '9') || p[i] == '.' ||
                   (i == 0 && (p[i] == '+' || p[i] == '-')));
      }
    }
  }

  // Round trip through the writer in every format, with a tiny buffer so
  // every block boundary is crossed.
  const CSVFormat formats[] = {{',', LineEnding::lf},
                               {';', LineEnding::crlf},
                               {'\t', LineEnding::lf},
                               {'|', LineEnding::crlf}};
  for (const CSVFormat& format : formats) {
    for (size_t bufferSize : {size_t{1}, size_t{7}, kOutputBufferSize}) {
      test::RecordingFile file;
      OutputBuffer out(file, bufferSize);
      CSVWriter writer(out, format);
      const std::string_view fields[] = {text, raw, trimmed, ruled};
      FUZZ_CHECK(!writer.WriteRecord(fields, 4));
      FUZZ_CHECK(!writer.WriteRecord(fields, 1));
      FUZZ_CHECK(!out.Flush());
      std::vector<std::vector<std::string>> parsed;
      FUZZ_CHECK(fuzz::ParseCSV(file.data, parsed, format.delimiter,
                                format.lineEnding == LineEnding::crlf));
      FUZZ_CHECK(parsed.size() == 2);
      FUZZ_CHECK(parsed[0].size() == 4);
      FUZZ_CHECK(parsed[0][0] == text && parsed[0][1] == raw &&
                 parsed[0][2] == trimmed && parsed[0][3] == ruled);
      FUZZ_CHECK(parsed[1].size() == 1 && parsed[1][0] == text);
    }
  }
  return 0;
}
