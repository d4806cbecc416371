#include "config.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decimal.h"
#include "encoding.h"
#include "exclude.h"
#include "json.h"
#include "utils.h"

namespace quessel {

namespace {

enum class Field {
  none,
  watchDir,
  outputDir,
  interval,
  overwrite,
  memo,
  encoding,
  codePage,
  bom,
  update,
  workers,
  logFile,
  logMaxMB,
  delimiter,
  decimal,
  lineEnding,
  deleted,
  trim,
  omitFields,
  outputLayout,
  exclude,
  statusFile,
  stateDir,
  changesDir,
  schema,
  watchEvents,
};

// A name selects a key when the two are equal ignoring letter case. For
// these ASCII keys, ASCII folding is exactly Unicode simple case folding:
// the only non-ASCII characters that fold to ASCII letters are U+212A KELVIN
// SIGN (k) and U+017F LATIN SMALL LETTER LONG S (s), and no key holds a k
// or an s. A byte-for-byte match is one case of this test.
constexpr std::pair<std::string_view, Field> kFields[] = {
    {"watch_dir", Field::watchDir},
    {"output_dir", Field::outputDir},
    {"interval", Field::interval},
    {"overwrite", Field::overwrite},
    {"memo", Field::memo},
    {"encoding", Field::encoding},
    {"code_page", Field::codePage},
    {"bom", Field::bom},
    {"update", Field::update},
    {"workers", Field::workers},
    {"log_file", Field::logFile},
    {"log_max_mb", Field::logMaxMB},
    {"delimiter", Field::delimiter},
    {"decimal", Field::decimal},
    {"line_ending", Field::lineEnding},
    {"deleted", Field::deleted},
    {"trim", Field::trim},
    {"omit_fields", Field::omitFields},
    {"output_layout", Field::outputLayout},
    {"exclude", Field::exclude},
    {"status_file", Field::statusFile},
    {"state_dir", Field::stateDir},
    {"changes_dir", Field::changesDir},
    {"schema", Field::schema},
    {"watch_events", Field::watchEvents},
};

Field fieldFor(std::string_view name) {
  for (const auto& [key, field] : kFields) {
    if (EqualFoldASCII(name, key)) return field;
  }
  return Field::none;
}

const char* kindWord(json::Kind kind) {
  switch (kind) {
    case json::Kind::object:
      return "object";
    case json::Kind::array:
      return "array";
    case json::Kind::string:
      return "string";
    case json::Kind::number:
      return "number";
    case json::Kind::boolean:
      return "bool";
    case json::Kind::null:
      break;
  }
  return "null";
}

// A JSON number written as an integer in the int64 range; a fraction, an
// exponent or too many digits fail.
bool parseInt64(std::string_view text, int64_t& out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return false;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    auto digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // Negating in unsigned arithmetic keeps -2^63 from overflowing.
  out = negative ? static_cast<int64_t>(0 - magnitude)
                 : static_cast<int64_t>(magnitude);
  return true;
}

Error fieldMismatch(std::string_view kind, std::string_view name,
                    std::string_view type) {
  return Errorf("json: cannot unmarshal %s into field Config.%s of type %s",
                kind, name, type);
}

Error applyUpdate(const std::string& value, Config& cfg) {
  if (value == "missing") {
    cfg.Update = UpdateMode::missing;
  } else if (value == "changed") {
    cfg.Update = UpdateMode::changed;
  } else {
    return Errorf("invalid update \"%s\": want \"missing\" or \"changed\"",
                  value);
  }
  return Error();
}

// The CSV keys: a delimiter or decimal point is one of a few bytes, and a
// line ending a word in any letter case.
Error applyCSVKey(Field field, const std::string& value, Config& cfg) {
  switch (field) {
    case Field::delimiter:
      if (value.size() == 1 &&
          std::string_view(",;\t|").find(value[0]) != std::string_view::npos) {
        cfg.Delimiter = value[0];
        return Error();
      }
      return Errorf(
          "invalid delimiter \"%s\": want \",\", \";\", \"\\t\" or \"|\"",
          value);
    case Field::decimal:
      if (value == "." || value == ",") {
        cfg.Decimal = value[0];
        return Error();
      }
      return Errorf("invalid decimal \"%s\": want \".\" or \",\"", value);
    default:
      if (EqualFoldASCII(value, "lf") || EqualFoldASCII(value, "crlf")) {
        cfg.CRLF = value.size() == 4;
        return Error();
      }
      return Errorf("invalid line_ending \"%s\": want \"lf\" or \"crlf\"",
                    value);
  }
}

// The keys that shape the records: a word each for the deleted records and
// the trim.
Error applyRecordKey(Field field, const std::string& value, Config& cfg) {
  if (field == Field::deleted) {
    if (value == "skip") {
      cfg.Deleted = DeletedRecords::skip;
    } else if (value == "include") {
      cfg.Deleted = DeletedRecords::include;
    } else if (value == "flag") {
      cfg.Deleted = DeletedRecords::flag;
    } else {
      return Errorf(
          "invalid deleted \"%s\": want \"skip\", \"include\" or \"flag\"",
          value);
    }
    return Error();
  }
  if (value == "both") {
    cfg.Trim = TextTrim::both;
  } else if (value == "right") {
    cfg.Trim = TextTrim::right;
  } else if (value == "none") {
    cfg.Trim = TextTrim::none;
  } else {
    return Errorf("invalid trim \"%s\": want \"both\", \"right\" or \"none\"",
                  value);
  }
  return Error();
}

Error applyLayout(const std::string& value, Config& cfg) {
  if (value == "flat") {
    cfg.Layout = OutputLayout::flat;
  } else if (value == "tree") {
    cfg.Layout = OutputLayout::tree;
  } else {
    return Errorf("invalid output_layout \"%s\": want \"flat\" or \"tree\"",
                  value);
  }
  return Error();
}

// The list of field name patterns that the reader stands at. Every element
// is read, so that the reader ends past the list whatever it holds; the
// first element that is not a string, or is empty, is the error. A null
// element is taken as the empty text, as for any list of strings.
Error applyPatterns(json::Reader& reader, std::string_view name, Config& cfg) {
  Error first;
  std::vector<std::string> patterns;
  reader.EnterArray();
  while (reader.NextElement()) {
    json::Kind kind = reader.Peek();
    std::string pattern;
    if (kind == json::Kind::string) {
      pattern = reader.ReadString();
    } else if (kind == json::Kind::null) {
      reader.ReadNull();
    } else {
      reader.SkipValue();
      if (!first) first = fieldMismatch(kindWord(kind), name, "string");
      continue;
    }
    if (pattern.empty() && !first) {
      first = Errorf("invalid omit_fields pattern \"\"");
    }
    patterns.push_back(std::move(pattern));
  }
  cfg.OmitFields = std::move(patterns);
  return first;
}

// A list of patterns replaces an earlier one, as a repeated key's value
// does. An element that is not a text is a mismatch of its own; the other
// elements are still taken.
Error applyExclude(json::Reader& reader, std::string_view name, Config& cfg) {
  cfg.Exclude.clear();
  Error first;
  reader.EnterArray();
  while (reader.NextElement()) {
    const json::Kind kind = reader.Peek();
    Error e;
    if (kind == json::Kind::string) {
      std::string pattern = reader.ReadString();
      e = ExcludePatterns::Check(pattern, NativePathStyle());
      cfg.Exclude.push_back(std::move(pattern));
    } else if (kind == json::Kind::null) {
      reader.ReadNull();
      e = ExcludePatterns::Check("", NativePathStyle());
    } else {
      reader.SkipValue();
      e = fieldMismatch(kindWord(kind), name, "string");
    }
    if (e && !first) first = e;
  }
  return first;
}

// Applies the value that the reader stands at to `field`, or passes over it
// and returns the type mismatch.
Error applyMember(json::Reader& reader, Field field, std::string_view name,
                  Config& cfg) {
  json::Kind kind = reader.Peek();
  if (kind == json::Kind::null) {
    reader.ReadNull();
    return Error();
  }
  switch (field) {
    case Field::watchDir:
    case Field::outputDir:
      if (kind != json::Kind::string) break;
      (field == Field::watchDir ? cfg.WatchDir : cfg.OutputDir) =
          reader.ReadString();
      return Error();
    case Field::interval:
    case Field::workers:
    case Field::logMaxMB:
      if (kind == json::Kind::number) {
        int64_t& value = field == Field::interval  ? cfg.Interval
                         : field == Field::workers ? cfg.Workers
                                                   : cfg.LogMaxMB;
        std::string_view number = reader.ReadNumber();
        if (parseInt64(number, value)) return Error();
        std::string word = "number ";
        word += number;
        return fieldMismatch(word, name, "int");
      }
      break;
    case Field::overwrite:
    case Field::memo:
    case Field::bom:
    case Field::watchEvents:
      if (kind != json::Kind::boolean) break;
      (field == Field::overwrite ? cfg.Overwrite
       : field == Field::memo    ? cfg.Memo
       : field == Field::bom     ? cfg.BOM
                                 : cfg.WatchEvents) = reader.ReadBool();
      return Error();
    case Field::encoding: {
      if (kind != json::Kind::string) break;
      std::string value = reader.ReadString();
      if (EqualFoldASCII(value, "raw")) {
        cfg.Encoding = TextEncoding::raw;
      } else if (EqualFoldASCII(value, "utf-8")) {
        cfg.Encoding = TextEncoding::utf8;
      } else {
        return Errorf("json: unknown value \"%s\" for field Config.%s", value,
                      name);
      }
      return Error();
    }
    case Field::codePage:
      if (kind == json::Kind::number) {
        std::string_view number = reader.ReadNumber();
        int64_t codePage = 0;
        if (!parseInt64(number, codePage)) {
          std::string word = "number ";
          word += number;
          return fieldMismatch(word, name, "int");
        }
        if (!KnownCodePage(codePage)) {
          return Errorf("json: unknown code page %s for field Config.%s",
                        number, name);
        }
        cfg.CodePage = codePage;
        return Error();
      }
      break;
    case Field::update:
      if (kind != json::Kind::string) break;
      return applyUpdate(reader.ReadString(), cfg);
    case Field::logFile:
    case Field::statusFile:
    case Field::stateDir:
      if (kind != json::Kind::string) break;
      (field == Field::logFile      ? cfg.LogFile
       : field == Field::statusFile ? cfg.StatusFile
                                    : cfg.StateDir) = reader.ReadString();
      return Error();
    case Field::changesDir:
      if (kind != json::Kind::string) break;
      cfg.ChangesDir = reader.ReadString();
      return Error();
    case Field::schema: {
      if (kind != json::Kind::string) break;
      std::string value = reader.ReadString();
      if (value != "csvw") {
        return Errorf("invalid schema \"%s\": want \"csvw\"", value);
      }
      cfg.SchemaCSVW = true;
      return Error();
    }
    case Field::outputLayout:
      if (kind != json::Kind::string) break;
      return applyLayout(reader.ReadString(), cfg);
    case Field::exclude:
      if (kind != json::Kind::array) break;
      return applyExclude(reader, name, cfg);
    case Field::delimiter:
    case Field::decimal:
    case Field::lineEnding:
      if (kind != json::Kind::string) break;
      return applyCSVKey(field, reader.ReadString(), cfg);
    case Field::deleted:
    case Field::trim:
      if (kind != json::Kind::string) break;
      return applyRecordKey(field, reader.ReadString(), cfg);
    case Field::omitFields:
      if (kind != json::Kind::array) break;
      return applyPatterns(reader, name, cfg);
    case Field::none:
      break;
  }
  reader.SkipValue();
  const char* type =
      field == Field::interval || field == Field::codePage ||
              field == Field::workers || field == Field::logMaxMB
          ? "int"
      : field == Field::overwrite || field == Field::memo || field == Field::bom
          ? "bool"
      : field == Field::omitFields || field == Field::exclude ? "[]string"
                                                              : "string";
  if (field == Field::watchEvents) type = "bool";
  return fieldMismatch(kindWord(kind), name, type);
}

}  // namespace

Result<Config> DecodeConfig(std::string_view data) {
  QUESSEL_TRY(json::Validate(data));
  json::Reader reader(data);
  Config cfg;
  json::Kind kind = reader.Peek();
  if (kind == json::Kind::null) return cfg;
  if (kind != json::Kind::object) {
    return Errorf("json: cannot unmarshal %s into value of type quessel.Config",
                  kindWord(kind));
  }
  reader.EnterObject();
  Error firstMismatch;
  std::string name;
  while (reader.NextMember(name)) {
    Field field = fieldFor(name);
    if (field == Field::none) {
      reader.SkipValue();
      continue;
    }
    Error mismatch = applyMember(reader, field, name, cfg);
    if (mismatch && !firstMismatch) firstMismatch = mismatch;
  }
  if (firstMismatch) return firstMismatch;
  // Checked once every member is in, whatever their order.
  if (cfg.Decimal == ',' && cfg.Delimiter == ',') {
    return Errorf("decimal \",\" needs a delimiter other than \",\"");
  }
  return cfg;
}

std::vector<std::string_view> ConfigKeys() {
  std::vector<std::string_view> keys;
  for (const auto& entry : kFields) keys.push_back(entry.first);
  return keys;
}

bool IsConfigKey(std::string_view name) {
  return fieldFor(name) != Field::none;
}

std::string CSVShapingSettings(const Config& cfg) {
  std::string text;
  auto line = [&text](std::string_view key, std::string_view value) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  };
  line("memo", cfg.Memo ? "true" : "false");
  line("encoding", cfg.Encoding == TextEncoding::utf8 ? "utf-8" : "raw");
  std::string codePage;
  AppendDecimal(codePage, cfg.CodePage);
  line("code_page", codePage);
  line("bom", cfg.BOM ? "true" : "false");
  line("delimiter", cfg.Delimiter == '\t'
                        ? std::string_view("\\t")
                        : std::string_view(&cfg.Delimiter, 1));
  line("decimal", std::string_view(&cfg.Decimal, 1));
  line("line_ending", cfg.CRLF ? "crlf" : "lf");
  line("deleted", cfg.Deleted == DeletedRecords::include ? "include"
                  : cfg.Deleted == DeletedRecords::flag  ? "flag"
                                                         : "skip");
  line("trim", cfg.Trim == TextTrim::right  ? "right"
               : cfg.Trim == TextTrim::none ? "none"
                                            : "both");
  // Each pattern with its length before it, so that no pattern, whatever
  // it holds, reads as two or as the next key.
  std::string patterns;
  for (const std::string& pattern : cfg.OmitFields) {
    AppendDecimal(patterns, static_cast<int64_t>(pattern.size()));
    patterns += ':';
    patterns += pattern;
  }
  line("omit_fields", patterns);
  return text;
}

void ApplyDefaults(Config& cfg) {
  if (cfg.Interval <= 0) cfg.Interval = 10;
  cfg.Workers = std::clamp<int64_t>(cfg.Workers, 1, kMaxWorkers);
  if (cfg.WatchDir.empty()) cfg.WatchDir = ".";
  if (cfg.OutputDir.empty()) cfg.OutputDir = "./output";
}

std::string PanicReport(std::string_view errorText, std::string_view file) {
  std::string report = "panic: ";
  for (char c : errorText) {
    report.push_back(c);
    if (c == '\n') report.push_back('\t');
  }
  report += "\n\n";
  // The configuration is loaded by main at start-up, before anything else
  // runs, so the chain that failed is always this one.
  report += "quessel::LoadConfig(\"";
  report += file;
  report += "\")\nmain()\n";
  return report;
}

Result<Config> ReadConfig(FileSystem& fs, const std::string& file) {
  Result<std::string> data = fs.ReadWholeFile(file);
  if (!data.ok()) return data.error();
  return ConfigFromText(*data);
}

Result<Config> ConfigFromText(std::string_view data) {
  Result<Config> cfg = DecodeConfig(data);
  if (!cfg.ok()) return cfg;
  ApplyDefaults(*cfg);
  // Change files among the CSVs would be taken for CSVs by whoever reads
  // that folder, and the clean-up of the output directory would meet them.
  if (!cfg->ChangesDir.empty()) {
    const PathStyle style = NativePathStyle();
    if (PathIdentity(CleanPath(cfg->ChangesDir, style)) ==
        PathIdentity(CleanPath(cfg->OutputDir, style))) {
      return Errorf("invalid changes_dir \"%s\": the output directory itself",
                    cfg->ChangesDir);
    }
  }
  return cfg;
}

Config LoadConfig(FileSystem& fs, const std::string& file) {
  Result<Config> cfg = ReadConfig(fs, file);
  if (cfg.ok()) return std::move(cfg).value();
  WriteStandardError(PanicReport(cfg.error().Text(), file));
  ExitProcess(2);
}

}  // namespace quessel
