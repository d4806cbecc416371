/*
 * Tests reading config.json into a Config. DecodeConfig turns JSON text into fields: names match
 * in any ASCII letter case, the last member wins, null leaves a field as it was, and errors follow
 * a fixed wording. ApplyDefaults then fills empty or non-positive values and clamps the worker
 * count. ReadConfig reads through a file system and checks keys against each other, and LoadConfig
 * ends the process with status 2 and a panic report when anything fails. Most tests are tables of
 * cases run in a loop under SCOPED_TRACE.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace quessel {
namespace {

// The edges of the signed 64-bit range, which the interval key accepts in full.
constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

// Compares only the five leading fields. Cases written as {dir, dir, interval, overwrite} leave
// the other fields at their defaults, and those are not checked here.
void ExpectConfig(const Config& got, const Config& want) {
  EXPECT_EQ(got.WatchDir, want.WatchDir);
  EXPECT_EQ(got.OutputDir, want.OutputDir);
  EXPECT_EQ(got.Interval, want.Interval);
  EXPECT_EQ(got.Overwrite, want.Overwrite);
  EXPECT_EQ(got.Update, want.Update);
}

TEST(DecodeConfig, AppliesMembers) {
  struct Case {
    std::string_view input;
    Config want;
  };
  // Keys match only after escapes are resolved and ASCII letters are folded. Spelling variants
  // ("watchDir", "watch-dir", a trailing space) and non-ASCII letters do not match and are
  // ignored, as are unknown keys such as "Config". "-0" decodes to 0.
  const Case kCases[] = {
      {"{}", {}},
      {"null", {}},
      {" \r\n null \t", {}},
      {R"({"watch_dir": "in", "output_dir": "out", "interval": 7, "overwrite": true})",
       {"in", "out", 7, true}},
      {" \t\r\n{ \"interval\" \n: \t 2 \r\n} \n", {"", "", 2, false}},
      // Letter case is ignored in names, nothing else is.
      {R"({"WATCH_DIR": "a", "Output_Dir": "b", "InTeRvAl": 3, "OVERWRITE": true})",
       {"a", "b", 3, true}},
      {R"({"watchDir": "a", "watchdir": "b", "watch-dir": "c", "watch_dir ": "d", "Config": 1})",
       {}},
      // Dotted and dotless i have no simple case folding to i.
      {R"({"\u0130nterval": 4, "\u0131nterval": 5, "INTERVA\u212a": 6})", {}},
      // Names are compared after their escapes are resolved.
      {R"({"w\u0061tch_dir": "x", "\u0049NTERVAL": 8})", {"x", "", 8, false}},
      // The last member wins, in file order, whatever its letter case.
      {R"({"WATCH_DIR": "a", "watch_dir": "b"})", {"b", "", 0, false}},
      {R"({"watch_dir": "b", "WATCH_DIR": "a"})", {"a", "", 0, false}},
      {R"({"overwrite": true, "Overwrite": false})", {}},
      // Null leaves the field as it was.
      {R"({"interval": 4, "interval": null, "overwrite": null})",
       {"", "", 4, false}},
      {R"({"watch_dir": "a", "watch_dir": null, "output_dir": null})",
       {"a", "", 0, false}},
      // Texts are kept as written: no trimming, no defaults here.
      {R"({"watch_dir": " ", "output_dir": ""})", {" ", "", 0, false}},
      // Integers over the whole signed 64-bit range.
      {R"({"interval": -5})", {"", "", -5, false}},
      {R"({"interval": -0})", {}},
      {R"({"interval": 9223372036854775807})", {"", "", kMaxInt64, false}},
      {R"({"interval": -9223372036854775808})", {"", "", kMinInt64, false}},
      // Other members are passed over, however they are built, and nested
      // keys are not fields.
      {R"({"x": [{"a": [1, {"b": "}]\"{["}]}], "interval": 3})",
       {"", "", 3, false}},
      {R"({"interval": 3, "x": {"interval": 99, "watch_dir": "no"}})",
       {"", "", 3, false}},
      {R"({"x": 1.5e300, "y": -0.0, "z": true, "w": null, "interval": 1})",
       {"", "", 1, false}},
      // "update": its name in any letter case, its two values exactly.
      {R"({"update": "changed"})",
       {"", "", 0, false, false, TextEncoding::raw, 0, false,
        UpdateMode::changed}},
      {R"({"UPDATE": "changed", "overwrite": true})",
       {"", "", 0, true, false, TextEncoding::raw, 0, false,
        UpdateMode::changed}},
      {R"({"update": "changed", "Update": "missing"})", {}},
      {R"({"update": "changed", "update": null})",
       {"", "", 0, false, false, TextEncoding::raw, 0, false,
        UpdateMode::changed}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    // Every case here must decode; the error text is shown if one does not.
    Result<Config> cfg = DecodeConfig(c.input);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    ExpectConfig(*cfg, c.want);
  }
}

TEST(DecodeConfig, DecodesStringValues) {
  struct Case {
    std::string_view literal;  // the JSON string, quotes included
    std::string_view want;
  };
  // A surrogate pair combines into one four-byte character, while each lone half becomes U+FFFD.
  // Raw bytes that are not well-formed UTF-8 become one EF BF BD each: a refused three-byte run
  // gives three, and a refused lead byte before valid bytes gives one.
  const Case kCases[] = {
      {R"("C:\\data")", "C:\\data"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string_view("\0", 1)},
      // A surrogate pair escape is one character; a lone half is U+FFFD.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\\ude00")", "\xEF\xBF\xBD\\ude00"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Well-formed UTF-8 is copied; every other byte becomes EF BF BD.
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD \x7F\"",
       "caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD \x7F"},
      {"\"\xE9\"", "\xEF\xBF\xBD"},
      {"\"\xE2\x82x\"", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xFF\xC3\xA9\"", "\xEF\xBF\xBD\xC3\xA9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.literal));
    // Each literal is decoded as the watch_dir value, the field that keeps a string exactly as
    // decoded.
    std::string text = "{\"watch_dir\": ";
    text += c.literal;
    text += "}";
    Result<Config> cfg = DecodeConfig(text);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(cfg->WatchDir, c.want);
  }
}

TEST(DecodeConfig, ErrorTexts) {
  struct Case {
    std::string_view input;
    const char* error;
  };
  // A number that is not an integer in range is echoed as written, for example "10.0" or "1e1",
  // while other kinds name only their kind. Syntax errors anywhere win over type mismatches. Among
  // mismatches and unknown values, the first in file order is reported.
  const Case kCases[] = {
      // Numbers for the interval must be integers in range; the kind word
      // then carries the number as written.
      {R"({"interval": 10.0})",
       "json: cannot unmarshal number 10.0 into field Config.interval of type "
       "int"},
      {R"({"interval": 1e1})",
       "json: cannot unmarshal number 1e1 into field Config.interval of type "
       "int"},
      {R"({"interval": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field "
       "Config.interval of type int"},
      {R"({"interval": -9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field "
       "Config.interval of type int"},
      {R"({"interval": 100000000000000000000})",
       "json: cannot unmarshal number 100000000000000000000 into field "
       "Config.interval of type int"},
      {R"({"Interval": -1.5E+2})",
       "json: cannot unmarshal number -1.5E+2 into field Config.Interval of "
       "type int"},
      // Other kinds name the kind only.
      {R"({"interval": "10"})",
       "json: cannot unmarshal string into field Config.interval of type int"},
      {R"({"interval": true})",
       "json: cannot unmarshal bool into field Config.interval of type int"},
      {R"({"interval": [1]})",
       "json: cannot unmarshal array into field Config.interval of type int"},
      {R"({"interval": {}})",
       "json: cannot unmarshal object into field Config.interval of type int"},
      {R"({"overwrite": "true"})",
       "json: cannot unmarshal string into field Config.overwrite of type "
       "bool"},
      {R"({"overwrite": 1})",
       "json: cannot unmarshal number into field Config.overwrite of type "
       "bool"},
      {R"({"overwrite": 0})",
       "json: cannot unmarshal number into field Config.overwrite of type "
       "bool"},
      {R"({"watch_dir": 5})",
       "json: cannot unmarshal number into field Config.watch_dir of type "
       "string"},
      {R"({"watch_dir": false})",
       "json: cannot unmarshal bool into field Config.watch_dir of type "
       "string"},
      {R"({"OUTPUT_DIR": ["a"]})",
       "json: cannot unmarshal array into field Config.OUTPUT_DIR of type "
       "string"},
      {R"({"output_dir": {"a": "b"}})",
       "json: cannot unmarshal object into field Config.output_dir of type "
       "string"},
      {R"({"update": true})",
       "json: cannot unmarshal bool into field Config.update of type "
       "string"},
      {R"({"Update": 1})",
       "json: cannot unmarshal number into field Config.Update of type "
       "string"},
      {R"({"update": "Changed"})",
       R"(invalid update "Changed": want "missing" or "changed")"},
      {R"({"update": ""})",
       R"(invalid update "": want "missing" or "changed")"},
      // An unknown value is reported where it stands among the mismatches.
      {R"({"update": "always", "interval": "x"})",
       R"(invalid update "always": want "missing" or "changed")"},
      {R"({"interval": "x", "update": "always"})",
       "json: cannot unmarshal string into field Config.interval of type int"},
      // The member's name as written, after its escapes.
      {R"({"w\u0041tch_dir": 1})",
       "json: cannot unmarshal number into field Config.wAtch_dir of type "
       "string"},
      // The first mismatch is reported; later members are still decoded.
      {R"({"interval": "x", "overwrite": 1, "interval": 5})",
       "json: cannot unmarshal string into field Config.interval of type int"},
      {R"({"watch_dir": "ok", "overwrite": 1, "interval": "x"})",
       "json: cannot unmarshal number into field Config.overwrite of type "
       "bool"},
      // A text that is not an object or null.
      {"[]", "json: cannot unmarshal array into value of type quessel.Config"},
      {R"("config")",
       "json: cannot unmarshal string into value of type quessel.Config"},
      {"10", "json: cannot unmarshal number into value of type quessel.Config"},
      {" 1.5 ",
       "json: cannot unmarshal number into value of type quessel.Config"},
      {"true", "json: cannot unmarshal bool into value of type quessel.Config"},
      // Syntax errors come first, wherever they are.
      {"", "unexpected end of JSON input"},
      {" \n\n ", "unexpected end of JSON input"},
      {R"({"interval": "x", "other": tru})",
       "invalid character '}' in literal true (expecting 'e')"},
      {R"({"interval": 5,})",
       "invalid character '}' looking for beginning of object key string"},
      {R"({"interval": 5} {"interval": 6})",
       "invalid character '{' after top-level value"},
      {"\xEF\xBB\xBF{}",
       "invalid character '\\ufeff' looking for beginning of value"},
      {R"({"watch_dir": "C:\data"})",
       "invalid escape sequence `\\d` in string"},
      // The optional keys: the same mismatches, and values they do not know.
      {R"({"memo": "true"})",
       "json: cannot unmarshal string into field Config.memo of type bool"},
      {R"({"BOM": 1})",
       "json: cannot unmarshal number into field Config.BOM of type bool"},
      {R"({"Watch_Events": "true"})",
       "json: cannot unmarshal string into field Config.Watch_Events of type "
       "bool"},
      {R"({"encoding": true})",
       "json: cannot unmarshal bool into field Config.encoding of type string"},
      {R"({"code_page": "1251"})",
       "json: cannot unmarshal string into field Config.code_page of type int"},
      {R"({"code_page": 1251.0})",
       "json: cannot unmarshal number 1251.0 into field Config.code_page of "
       "type int"},
      {R"({"encoding": "utf-16"})",
       "json: unknown value \"utf-16\" for field Config.encoding"},
      {R"({"Encoding": "utf8"})",
       "json: unknown value \"utf8\" for field Config.Encoding"},
      {R"({"encoding": ""})",
       "json: unknown value \"\" for field Config.encoding"},
      {R"({"code_page": 620})",
       "json: unknown code page 620 for field Config.code_page"},
      {R"({"code_page": 0})",
       "json: unknown code page 0 for field Config.code_page"},
      {R"({"code_page": -1251})",
       "json: unknown code page -1251 for field Config.code_page"},
      {R"({"encoding": "x", "memo": 1})",
       "json: unknown value \"x\" for field Config.encoding"},
      {R"({"memo": 1, "code_page": 1})",
       "json: cannot unmarshal number into field Config.memo of type bool"},
      {R"({"workers": "4"})",
       "json: cannot unmarshal string into field Config.workers of type int"},
      {R"({"Workers": 2.5})",
       "json: cannot unmarshal number 2.5 into field Config.Workers of type "
       "int"},
      // The log keys.
      {R"({"log_file": true})",
       "json: cannot unmarshal bool into field Config.log_file of type "
       "string"},
      {R"({"Log_File": ["a.log"]})",
       "json: cannot unmarshal array into field Config.Log_File of type "
       "string"},
      {R"({"log_max_mb": "10"})",
       "json: cannot unmarshal string into field Config.log_max_mb of type "
       "int"},
      {R"({"LOG_MAX_MB": 1.5})",
       "json: cannot unmarshal number 1.5 into field Config.LOG_MAX_MB of "
       "type int"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    Result<Config> cfg = DecodeConfig(c.input);
    // Each case must fail, with exactly the listed text.
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
}

TEST(DecodeConfig, OptionalKeys) {
  struct Case {
    std::string_view input;
    bool memo;
    TextEncoding encoding;
    int64_t codePage;
    bool bom;
  };
  // Keys match in any letter case, and "encoding" accepts "UTF-8" in upper case. "codepage" and
  // "code-page" are not keys. The error table shows code pages 620, 0 and -1251 refused, while
  // 866, 1251 and 936 are accepted.
  const Case kCases[] = {
      {"{}", false, TextEncoding::raw, 0, false},
      {R"({"memo": true, "encoding": "utf-8", "code_page": 866, "bom": true})",
       true, TextEncoding::utf8, 866, true},
      {R"({"MEMO": true, "Encoding": "UTF-8", "CODE_PAGE": 1251, "Bom": true})",
       true, TextEncoding::utf8, 1251, true},
      {R"({"encoding": "utf-8", "encoding": "raw", "bom": false})", false,
       TextEncoding::raw, 0, false},
      {R"({"memo": null, "encoding": null, "code_page": null, "bom": null})",
       false, TextEncoding::raw, 0, false},
      {R"({"code_page": 936, "codepage": 1, "code-page": 2})", false,
       TextEncoding::raw, 936, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    Result<Config> cfg = DecodeConfig(c.input);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(c.memo, cfg->Memo);
    EXPECT_EQ(c.encoding, cfg->Encoding);
    EXPECT_EQ(c.codePage, cfg->CodePage);
    EXPECT_EQ(c.bom, cfg->BOM);
  }
}

TEST(DecodeConfig, WatchEvents) {
  // Null after true keeps true, and only a later false turns it off.
  const std::pair<std::string_view, bool> kCases[] = {
      {"{}", false},
      {R"({"watch_events": true})", true},
      {R"({"WATCH_EVENTS": true, "watch_events": null})", true},
      {R"({"watch_events": true, "watch_events": false})", false},
  };
  for (const auto& [input, on] : kCases) {
    SCOPED_TRACE(std::string(input));
    Result<Config> cfg = DecodeConfig(input);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(on, cfg->WatchEvents);
  }
}

TEST(DecodeConfig, LogKeys) {
  struct Case {
    std::string_view input;
    const char* logFile;
    int64_t logMaxMB;
  };
  // log_max_mb values 0 and -3 stay as written even after ApplyDefaults; the default size is
  // chosen elsewhere. "logfile" is not a key, and null keeps the earlier "a.log".
  const Case kCases[] = {
      {"{}", "", 0},
      {R"({"log_file": "C:\\q\\quessel.log", "log_max_mb": 1})",
       "C:\\q\\quessel.log", 1},
      {R"({"LOG_FILE": "a.log", "Log_Max_MB": 200})", "a.log", 200},
      // Kept as written; the log takes its default size for these.
      {R"({"log_max_mb": 0})", "", 0},
      {R"({"log_max_mb": -3})", "", -3},
      {R"({"log_file": "a.log", "log_file": null, "logfile": "b"})", "a.log",
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    Result<Config> cfg = DecodeConfig(c.input);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    // Called to show that ApplyDefaults leaves both log fields untouched.
    ApplyDefaults(*cfg);
    EXPECT_EQ(c.logFile, cfg->LogFile);
    EXPECT_EQ(c.logMaxMB, cfg->LogMaxMB);
  }
}

TEST(DecodeConfig, CSVKeys) {
  struct Case {
    std::string_view input;
    char delimiter;
    char decimal;
    bool crlf;
  };
  // Defaults are ',' for the delimiter, '.' for the decimal and LF line endings. The line_ending
  // value matches in any case ("CRLF", "Lf"), and "\t" in JSON is a real tab, which is an allowed
  // delimiter.
  const Case kCases[] = {
      {"{}", ',', '.', false},
      {R"({"delimiter": ";", "decimal": ",", "line_ending": "crlf"})", ';', ',',
       true},
      {R"({"DELIMITER": "\t", "Decimal": ".", "Line_Ending": "CRLF"})", '\t',
       '.', true},
      {R"({"delimiter": "|", "decimal": ",", "line_ending": "Lf"})", '|', ',',
       false},
      {R"({"delimiter": ",", "line_ending": "crlf", "line_ending": "lf"})", ',',
       '.', false},
      // The decimal comma may come before the delimiter that allows it.
      {R"({"decimal": ",", "delimiter": ";"})", ';', ',', false},
      {R"({"delimiter": null, "decimal": null, "line_ending": null})", ',', '.',
       false},
      {R"({"line-ending": 1, "lineending": 2, "separator": 3})", ',', '.',
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    Result<Config> cfg = DecodeConfig(c.input);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(c.delimiter, cfg->Delimiter);
    EXPECT_EQ(c.decimal, cfg->Decimal);
    EXPECT_EQ(c.crlf, cfg->CRLF);
  }
}

TEST(DecodeConfig, CSVKeyErrors) {
  struct Case {
    std::string_view input;
    const char* error;
  };
  // The decimal-comma rule is checked after all members, against the final delimiter. Setting ";"
  // and then "," again fails, and the default "," fails too. A type mismatch or an invalid value
  // elsewhere is reported instead.
  const Case kCases[] = {
      {R"({"delimiter": ";;"})",
       R"(invalid delimiter ";;": want ",", ";", "\t" or "|")"},
      {R"({"delimiter": ""})",
       R"(invalid delimiter "": want ",", ";", "\t" or "|")"},
      // A backslash and a t, not a tab.
      {R"({"delimiter": "\\t"})",
       R"(invalid delimiter "\t": want ",", ";", "\t" or "|")"},
      {R"({"delimiter": " "})",
       R"(invalid delimiter " ": want ",", ";", "\t" or "|")"},
      {R"({"decimal": ";", "delimiter": ";"})",
       R"(invalid decimal ";": want "." or ",")"},
      {R"({"decimal": ". "})", R"(invalid decimal ". ": want "." or ",")"},
      {R"({"line_ending": "cr"})",
       R"(invalid line_ending "cr": want "lf" or "crlf")"},
      {R"({"line_ending": "\r\n"})",
       "invalid line_ending \"\r\n\": want \"lf\" or \"crlf\""},
      {R"({"delimiter": 59})",
       "json: cannot unmarshal number into field Config.delimiter of type "
       "string"},
      {R"({"Line_Ending": true})",
       "json: cannot unmarshal bool into field Config.Line_Ending of type "
       "string"},
      // A decimal comma needs another delimiter, the default included,
      // whatever the order; other errors come first.
      {R"({"decimal": ","})",
       R"(decimal "," needs a delimiter other than ",")"},
      {R"({"delimiter": ";", "decimal": ",", "delimiter": ","})",
       R"(decimal "," needs a delimiter other than ",")"},
      {R"({"decimal": ",", "interval": "x"})",
       "json: cannot unmarshal string into field Config.interval of type int"},
      {R"({"decimal": ",", "line_ending": "x"})",
       R"(invalid line_ending "x": want "lf" or "crlf")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    Result<Config> cfg = DecodeConfig(c.input);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
}

TEST(DecodeConfig, RecordKeys) {
  struct Case {
    std::string_view input;
    DeletedRecords deleted;
    TextTrim trim;
    std::vector<std::string> omit;
  };
  // Defaults are skip, both and no omitted fields. Values must match exactly, unlike line_ending.
  // A later omit_fields list replaces the earlier one whole.
  const Case kCases[] = {
      {"{}", DeletedRecords::skip, TextTrim::both, {}},
      {R"({"deleted": "include", "trim": "right"})",
       DeletedRecords::include,
       TextTrim::right,
       {}},
      {R"({"Deleted": "flag", "TRIM": "none", "Omit_Fields": ["NAME", "*phone*"]})",
       DeletedRecords::flag,
       TextTrim::none,
       {"NAME", "*phone*"}},
      {R"({"deleted": "flag", "deleted": "skip", "trim": "none", "trim": "both"})",
       DeletedRecords::skip,
       TextTrim::both,
       {}},
      // The last list decides, an empty one too; null leaves the key as it
      // was.
      {R"({"omit_fields": ["A"], "omit_fields": ["B", "C?"]})",
       DeletedRecords::skip,
       TextTrim::both,
       {"B", "C?"}},
      {R"({"omit_fields": ["A"], "omit_fields": []})",
       DeletedRecords::skip,
       TextTrim::both,
       {}},
      {R"({"omit_fields": ["A"], "omit_fields": null, "deleted": null})",
       DeletedRecords::skip,
       TextTrim::both,
       {"A"}},
      // Patterns are texts as written: blanks and escapes kept.
      {R"({"omit_fields": [" A ", "\u00e9*", "a\"b"], "trim": "right"})",
       DeletedRecords::skip,
       TextTrim::right,
       {" A ", "\xC3\xA9*", "a\"b"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    Result<Config> cfg = DecodeConfig(c.input);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(c.deleted, cfg->Deleted);
    EXPECT_EQ(c.trim, cfg->Trim);
    EXPECT_EQ(c.omit, cfg->OmitFields);
  }
}

TEST(DecodeConfig, RecordKeyErrors) {
  struct Case {
    std::string_view input;
    const char* error;
  };
  // A non-string element is reported "of type string", while a non-list value is "of type
  // []string". A null element counts as an empty pattern and is refused. Values such as "Flag"
  // fail because case matters here.
  const Case kCases[] = {
      {R"({"deleted": "yes"})",
       R"(invalid deleted "yes": want "skip", "include" or "flag")"},
      {R"({"deleted": "Flag"})",
       R"(invalid deleted "Flag": want "skip", "include" or "flag")"},
      {R"({"deleted": ""})",
       R"(invalid deleted "": want "skip", "include" or "flag")"},
      {R"({"deleted": true})",
       "json: cannot unmarshal bool into field Config.deleted of type string"},
      {R"({"trim": "left"})",
       R"(invalid trim "left": want "both", "right" or "none")"},
      {R"({"Trim": 0})",
       "json: cannot unmarshal number into field Config.Trim of type string"},
      {R"({"omit_fields": "NAME"})",
       "json: cannot unmarshal string into field Config.omit_fields of type "
       "[]string"},
      {R"({"omit_fields": {"a": 1}})",
       "json: cannot unmarshal object into field Config.omit_fields of type "
       "[]string"},
      {R"({"omit_fields": ["A", 5, ""]})",
       "json: cannot unmarshal number into field Config.omit_fields of type "
       "string"},
      {R"({"omit_fields": ["A", ["B"]]})",
       "json: cannot unmarshal array into field Config.omit_fields of type "
       "string"},
      {R"({"omit_fields": ["A", ""]})", R"(invalid omit_fields pattern "")"},
      {R"({"omit_fields": [null]})", R"(invalid omit_fields pattern "")"},
      // The first error in the file's order; the list is read to its end,
      // so the members after it are still applied.
      {R"({"omit_fields": ["", true], "interval": "x"})",
       R"(invalid omit_fields pattern "")"},
      {R"({"omit_fields": ["A", "B"], "interval": "x"})",
       "json: cannot unmarshal string into field Config.interval of type int"},
      {R"({"trim": "all", "deleted": "none"})",
       R"(invalid trim "all": want "both", "right" or "none")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    Result<Config> cfg = DecodeConfig(c.input);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Text(), c.error);
  }
}

TEST(DecodeConfig, LayoutExcludeAndStatusKeys) {
  // Keys match in any case; the layout, exclude, status and state values are kept as written.
  Result<Config> cfg = DecodeConfig(
      R"({"Output_Layout": "tree", "exclude": ["backup/", "*.tmp.dbf"],
          "status_file": "s.json", "state_dir": "st"})");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(OutputLayout::tree, cfg->Layout);
  EXPECT_EQ((std::vector<std::string>{"backup/", "*.tmp.dbf"}), cfg->Exclude);
  EXPECT_EQ("s.json", cfg->StatusFile);
  EXPECT_EQ("st", cfg->StateDir);
  // A later list replaces an earlier one; null leaves it.
  cfg = DecodeConfig(
      R"({"exclude": ["a"], "exclude": ["b"], "exclude": null,
          "output_layout": "flat"})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(std::vector<std::string>{"b"}, cfg->Exclude);
  EXPECT_EQ(OutputLayout::flat, cfg->Layout);
  cfg = DecodeConfig(R"({"exclude": []})");
  ASSERT_TRUE(cfg.ok());
  EXPECT_TRUE(cfg->Exclude.empty());
}

TEST(DecodeConfig, LayoutAndExcludeErrors) {
  struct Case {
    std::string_view input;
    const char* error;
  };
  // Exclude patterns are refused when empty, when they contain "..", when they are a drive such as
  // "C:", or when they begin with "//". The first such error wins over later mismatches.
  const Case kCases[] = {
      {R"({"output_layout": "Tree"})",
       R"(invalid output_layout "Tree": want "flat" or "tree")"},
      {R"({"output_layout": ""})",
       R"(invalid output_layout "": want "flat" or "tree")"},
      {R"({"output_layout": true})",
       "json: cannot unmarshal bool into field Config.output_layout of type "
       "string"},
      {R"({"exclude": "backup"})",
       "json: cannot unmarshal string into field Config.exclude of type "
       "[]string"},
      {R"({"Exclude": {}})",
       "json: cannot unmarshal object into field Config.Exclude of type "
       "[]string"},
      {R"({"exclude": ["a", 5]})",
       "json: cannot unmarshal number into field Config.exclude of type "
       "string"},
      {R"({"exclude": [["a"]]})",
       "json: cannot unmarshal array into field Config.exclude of type "
       "string"},
      {R"({"exclude": [""]})", R"(invalid exclude pattern "")"},
      {R"({"exclude": ["ok", "a/../b"]})",
       R"(invalid exclude pattern "a/../b")"},
      {R"({"exclude": ["C:"]})", R"(invalid exclude pattern "C:")"},
      {R"({"exclude": ["//server/share"]})",
       R"(invalid exclude pattern "//server/share")"},
      // The first error wins, whatever kind it is.
      {R"({"exclude": [".."], "interval": "x"})",
       R"(invalid exclude pattern "..")"},
      {R"({"status_file": 1})",
       "json: cannot unmarshal number into field Config.status_file of type "
       "string"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.input));
    Result<Config> cfg = DecodeConfig(c.input);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(c.error, cfg.error().Text());
  }
}

TEST(DecodeConfig, DeepMembersArePassedOver) {
  // The outermost object is level 1, so a member value may open 9999 more.
  std::string deep(9999, '[');
  deep += std::string(9999, ']');
  Result<Config> cfg = DecodeConfig("{\"x\": " + deep + ", \"interval\": 3}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Interval, 3);

  Result<Config> tooDeep =
      DecodeConfig("{\"x\": [" + deep + "], \"interval\": 3}");
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().Text(), "exceeded max depth");
}

TEST(ApplyDefaults, FillsEmptyAndNonPositive) {
  struct Case {
    Config in;
    Config want;
  };
  // Empty directories become "." and "./output", and an interval of zero or less becomes 10. A
  // blank " " is not empty, so it is kept, and positive intervals, including the largest, are
  // kept.
  const Case kCases[] = {
      {{}, {".", "./output", 10, false}},
      {{"", "", -5, true}, {".", "./output", 10, true}},
      {{"", "", kMinInt64, false}, {".", "./output", 10, false}},
      {{" ", "out", 1, false}, {" ", "out", 1, false}},
      {{"in", "", kMaxInt64, true}, {"in", "./output", kMaxInt64, true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in.WatchDir + "|" + c.in.OutputDir + "|" +
                 std::to_string(c.in.Interval));
    Config cfg = c.in;
    ApplyDefaults(cfg);
    ExpectConfig(cfg, c.want);
  }
}

// "workers": 0 or less is one at a time, more than the most is the most.
TEST(ApplyDefaults, BringsWorkersIntoRange) {
  // Zero or less becomes 1, and anything above kMaxWorkers becomes kMaxWorkers. The case for 17
  // therefore requires kMaxWorkers to be at most 17.
  const std::pair<int64_t, int64_t> kCases[] = {{0, 1},
                                                {-3, 1},
                                                {1, 1},
                                                {4, 4},
                                                {kMaxWorkers, kMaxWorkers},
                                                {17, kMaxWorkers},
                                                {kMaxInt64, kMaxWorkers},
                                                {kMinInt64, 1}};
  for (const auto& [given, want] : kCases) {
    // The upper-case key also checks that names match in any case. std::to_string of kMinInt64
    // gives a literal the decoder accepts.
    Result<Config> cfg =
        DecodeConfig("{\"WORKERS\": " + std::to_string(given) + "}");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    ApplyDefaults(*cfg);
    EXPECT_EQ(want, cfg->Workers) << given;
  }
}

TEST(PanicReport, Layout) {
  // The report is "panic: " plus the text, where each line feed in the text is followed by a tab.
  // After it come a blank line, the LoadConfig line naming the path, and "main()". So
  // "first\nsecond\n" gives "first\n\tsecond\n\t\n".
  EXPECT_EQ(PanicReport("unexpected end of JSON input", "config.json"),
            "panic: unexpected end of JSON input\n"
            "\n"
            "quessel::LoadConfig(\"config.json\")\n"
            "main()\n");
  // A line feed inside the text is followed by a tab.
  EXPECT_EQ(PanicReport("first\nsecond\n", "c.json"),
            "panic: first\n\tsecond\n\t\n"
            "\n"
            "quessel::LoadConfig(\"c.json\")\n"
            "main()\n");
}

// The keys of change files and metadata: a schema other than "csvw" is
// refused, and so is a change folder that is the output directory itself,
// however it is spelt.
TEST(ReadConfig, ChangesAndSchemaKeys) {
  // One disk serves all cases; each case overwrites the same file.
  test::MemoryFileSystem disk;
  struct Case {
    const char* json;
    const char* error;  // empty: none
  };
  // ReadConfig compares changes_dir with the output directory after defaults apply, however the
  // path is spelt. "./out/" is the same as "out", and "output" with no output_dir is the same as
  // the default "./output". A subfolder such as "out/changes" is allowed, and "schema" accepts
  // only lower-case "csvw".
  const Case kCases[] = {
      {R"({"changes_dir": "chg", "Schema": "csvw"})", ""},
      {R"({"schema": "CSVW"})", R"(invalid schema "CSVW": want "csvw")"},
      {R"({"schema": ""})", R"(invalid schema "": want "csvw")"},
      {R"({"schema": true})",
       "json: cannot unmarshal bool into field Config.schema of type string"},
      {R"({"changes_dir": 1})",
       "json: cannot unmarshal number into field Config.changes_dir of type "
       "string"},
      {R"({"output_dir": "out", "changes_dir": "./out/"})",
       R"(invalid changes_dir "./out/": the output directory itself)"},
      {R"({"changes_dir": "output"})",
       R"(invalid changes_dir "output": the output directory itself)"},
      {R"({"output_dir": "out", "changes_dir": "out/changes"})", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    disk.WriteFile("/c/config.json", c.json);
    Result<Config> cfg = ReadConfig(disk, "/c/config.json");
    // An empty error text marks a case that must succeed.
    if (*c.error != '\0') {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(c.error, cfg.error().Text());
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_FALSE(cfg->ChangesDir.empty());
  }
  disk.WriteFile("/c/config.json",
                 R"({"changes_dir": "chg", "schema": "csvw"})");
  Result<Config> cfg = ReadConfig(disk, "/c/config.json");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ("chg", cfg->ChangesDir);
  EXPECT_TRUE(cfg->SchemaCSVW);
  // Neither key shapes the CSV's bytes: setting them converts nothing again.
  EXPECT_EQ(CSVShapingSettings(Config()), CSVShapingSettings(*cfg));
}

TEST(LoadConfig, ReadsFileAndAppliesDefaults) {
  // The real file system and a temporary directory, so LoadConfig reads actual bytes.
  test::ScopedTempDir dir;
  const std::string path = dir.Path("config.json");
  // In the C++ source, "C:\\\\data" puts C:\\data into the file, which decodes to C:\data. The
  // interval 0 then becomes 10 through the defaults.
  test::WriteFileBytes(
      path,
      "{\n  \"watch_dir\": \"C:\\\\data\",\n  \"interval\": 0,\n"
      "  \"overwrite\": true\n}\n");
  Config cfg = LoadConfig(RealFileSystem(), path);
  ExpectConfig(cfg, {"C:\\data", "./output", 10, true});

  // A top-level null sets nothing, so every checked field takes its default.
  test::WriteFileBytes(path, "null");
  ExpectConfig(LoadConfig(RealFileSystem(), path),
               {".", "./output", 10, false});
}

// A regular expression that matches exactly `text`, in both GoogleTest
// regex dialects (POSIX extended and its own simple one).
std::string ExactRegex(std::string_view text) {
  // Escapes every character that is special in either GoogleTest dialect and anchors both ends, so
  // the death test's standard error must equal the report exactly.
  std::string re = "^";
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      re.push_back('\\');
    }
    re.push_back(c);
  }
  re.push_back('$');
  return re;
}

// The failing start-up ends the process with status 2 and the report on
// standard error; standard output is the test's, checked end to end.
TEST(LoadConfigDeathTest, MissingFileAborts) {
  // The path is relative and its directory does not exist, so the real open fails. Its error text
  // is taken from the file system rather than written out, and must begin with "open " and the
  // path.
  const std::string path = "no-such-directory/config.json";
  Result<std::string> missing = RealFileSystem().ReadWholeFile(path);
  ASSERT_FALSE(missing.ok());
  const std::string& text = missing.error().Text();
  ASSERT_EQ(text.rfind("open " + path + ": ", 0), 0u) << text;
  // LoadConfig is expected to exit with status 2, printing only the panic report.
  EXPECT_EXIT(LoadConfig(RealFileSystem(), path), testing::ExitedWithCode(2),
              ExactRegex(PanicReport(text, path)));
}

// Serves fixed bytes for every whole-file read.
class BytesFileSystem : public test::FaultFileSystem {
 public:
  // Built over RealFileSystem, but the override below answers every whole-file read with `bytes_`,
  // so no disk is read for config.json.
  explicit BytesFileSystem(std::string bytes)
      : FaultFileSystem(RealFileSystem()), bytes_(std::move(bytes)) {}
  Result<std::string> ReadWholeFile(const std::string& path) override {
    // Logs the read in the "readfile" form, matching the op name the fault hook tests for.
    log.push_back("readfile " + path);
    return bytes_;
  }

 private:
  std::string bytes_;
};

TEST(LoadConfigDeathTest, UnreadableFileAborts) {
  test::FaultFileSystem fs(RealFileSystem());
  // The injected error contains a line feed, so the expected report shows a tab after it.
  fs.fail = [](std::string_view op, const std::string& path) {
    return op == "readfile" ? Error("read " + path + ": injected\nsecond line")
                            : Error();
  };
  EXPECT_EXIT(LoadConfig(fs, "config.json"), testing::ExitedWithCode(2),
              ExactRegex("panic: read config.json: injected\n\tsecond line\n"
                         "\n"
                         "quessel::LoadConfig(\"config.json\")\n"
                         "main()\n"));
}

TEST(LoadConfigDeathTest, BrokenFileAborts) {
  struct Case {
    const char* bytes;
    const char* error;
  };
  // A syntax error, a type mismatch and a cross-key rule each end the start the same way, with
  // status 2 and the panic report.
  const Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"interval\": \"10\"}",
       "json: cannot unmarshal string into field Config.interval of type int"},
      {"{\"decimal\": \",\"}",
       "decimal \",\" needs a delimiter other than \",\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    BytesFileSystem fs(c.bytes);
    EXPECT_EXIT(LoadConfig(fs, "config.json"), testing::ExitedWithCode(2),
                ExactRegex(PanicReport(c.error, "config.json")));
  }
}

}  // namespace
}  // namespace quessel
