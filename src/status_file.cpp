/*
 * Builds the status document's JSON text by hand and writes it. StatusJSON emits the members in a
 * fixed order, each text through appendString, each time through AppendRFC3339, and the failure
 * and shared-CSV lists through appendObjects. AddSeconds does calendar arithmetic through a round
 * trip to days since 1970. CarryFailures turns one cycle's failures into runs counted across
 * cycles. StatusFile::Write replaces the file with the JSON and keeps a flag so that a run of
 * failed writes is reported only once.
 */
#include "status_file.h"

#include <algorithm>
#include <map>

#include "decimal.h"
#include "replace_file.h"
#include "utf8.h"

namespace quessel {

namespace {

// Writes only the last two decimal digits of a non-negative value, so 2026 / 100 gives "20" and 7
// gives "07".
void appendTwo(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the
// civil-from-days algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so that the leap day falls last. Tracing 1970-01-01: y becomes
  // 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, LocalTime& t) {
  // The inverse of daysFromCivil: the month is found within the March-based year, and January and
  // February then move into the next civil year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
}

// A JSON string of `text`: the escapes JSON requires, every other byte of
// well-formed UTF-8 as it is, and U+FFFD for each byte that is not.
void appendString(std::string& out, std::string_view text) {
  out.push_back('"');
  while (!text.empty()) {
    const unsigned char c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20) {
        static const char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      text.remove_prefix(1);
      continue;
    }
    char32_t decoded = 0;
    const size_t length = DecodeUTF8(text, decoded);
    // A byte that starts no strict sequence is replaced on its own, and the scan goes on at the
    // next byte. So the encoded surrogate ED A0 80 becomes three U+FFFD.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.data(), length);
      text.remove_prefix(length);
    }
  }
  out.push_back('"');
}

void appendTime(std::string& out, const std::optional<LocalTime>& time) {
  if (!time) {
    out += "null";
    return;
  }
  out.push_back('"');
  AppendRFC3339(out, *time);
  out.push_back('"');
}

void appendCount(std::string& out, uint64_t value) {
  AppendDecimalUnsigned(out, value);
}

// A list of objects, one a line, each beginning with its "table" member:
// `appendRest` writes that member's value and the members after it.
template <typename T, typename AppendRest>
void appendObjects(std::string& out, const std::vector<T>& items,
                   AppendRest appendRest) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    // Each object starts a new line indented four spaces; an empty list stays "[]" on the same
    // line.
    out += i == 0 ? "\n    {\"table\": " : ",\n    {\"table\": ";
    appendRest(items[i]);
    out.push_back('}');
  }
  out += items.empty() ? "]" : "\n  ]";
}

}  // namespace

void AppendRFC3339(std::string& out, const LocalTime& time) {
  // RFC 3339 years have four digits.
  appendTwo(out, time.year / 100);
  appendTwo(out, time.year % 100);
  out.push_back('-');
  appendTwo(out, time.month);
  out.push_back('-');
  appendTwo(out, time.day);
  out.push_back('T');
  appendTwo(out, time.hour);
  out.push_back(':');
  appendTwo(out, time.minute);
  out.push_back(':');
  appendTwo(out, time.second);
  // A negative offset prints its sign and then its magnitude, so -90 minutes gives "-01:30".
  int offset = time.utcOffsetMinutes;
  out.push_back(offset < 0 ? '-' : '+');
  if (offset < 0) offset = -offset;
  appendTwo(out, offset / 60);
  out.push_back(':');
  appendTwo(out, offset % 60);
}

LocalTime AddSeconds(const LocalTime& time, int64_t seconds) {
  // An interval of any size is accepted, and sleeps are clamped; a century
  // either way keeps the arithmetic and the four-digit year whole.
  constexpr int64_t kCentury = int64_t{100} * 366 * 86400;
  seconds = std::clamp(seconds, -kCentury, kCentury);
  // A leap second of 60 counts as 59, so the start stays within its day.
  const int64_t start = daysFromCivil(time.year, time.month, time.day) * 86400 +
                        time.hour * 3600 + time.minute * 60 +
                        std::min(time.second, 59);
  const int64_t total = start + seconds;
  int64_t days = total / 86400;
  int64_t rest = total % 86400;
  // Division truncates toward zero, so a negative remainder is moved into the day before. A total
  // of -1 gives day -1 and 86399 seconds, which is 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Copying first keeps the offset, which the calendar fields set below do not touch.
  LocalTime out = time;
  civilFromDays(days, out);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest / 60 % 60);
  out.second = static_cast<int>(rest % 60);
  return out;
}

std::string StatusJSON(const StatusDocument& doc) {
  std::string out = "{\n  \"version\": ";
  appendString(out, doc.version);
  out += ",\n  \"pid\": ";
  appendCount(out, doc.pid);
  out += ",\n  \"started\": ";
  appendTime(out, doc.started);
  out += ",\n  \"cycle\": ";
  AppendDecimal(out, doc.cycle);
  out += ",\n  \"cycle_started\": ";
  appendTime(out, doc.cycleStarted);
  out += ",\n  \"cycle_ended\": ";
  appendTime(out, doc.cycleEnded);
  out += ",\n  \"next_cycle\": ";
  appendTime(out, doc.nextCycle);
  out += ",\n  \"tables\": ";
  appendCount(out, doc.tables);
  out += ",\n  \"converted\": ";
  appendCount(out, doc.converted);
  out += ",\n  \"failed\": ";
  // "failed" is not stored but counted from the list, so the two always agree.
  appendCount(out, doc.failures.size());
  out += ",\n  \"watch_error\": ";
  if (doc.watchError) {
    appendString(out, *doc.watchError);
  } else {
    out += "null";
  }
  out += ",\n  \"failures\": ";
  appendObjects(out, doc.failures, [&out](const FailingTable& failure) {
    appendString(out, failure.table);
    out += ", \"error\": ";
    appendString(out, failure.error);
    out += ", \"since\": ";
    appendTime(out, failure.since);
    out += ", \"cycles\": ";
    AppendDecimal(out, failure.cycles);
  });
  out += ",\n  \"stopped\": ";
  appendTime(out, doc.stopped);
  out += ",\n  \"shared_csv\": ";
  appendObjects(out, doc.sharedCSV, [&out](const SharedCSV& shared) {
    appendString(out, shared.table);
    out += ", \"csv\": ";
    appendString(out, shared.csv);
    out += ", \"with\": ";
    appendString(out, shared.with);
  });
  out += ",\n  \"interval\": ";
  AppendDecimal(out, doc.interval);
  out += ",\n  \"once\": ";
  out += doc.once ? "true" : "false";
  out += ",\n  \"running\": ";
  if (doc.running) {
    out += "{\"since\": ";
    appendTime(out, doc.running->since);
    out += ", \"updated\": ";
    appendTime(out, doc.running->updated);
    out += ", \"tables\": ";
    appendCount(out, doc.running->tables);
    out += ", \"done\": ";
    appendCount(out, doc.running->done);
    out += "}";
  } else {
    out += "null";
  }
  out += "\n}\n";
  return out;
}

std::vector<FailingTable> CarryFailures(const std::vector<FailingTable>& before,
                                        const std::vector<TableFailure>& now,
                                        const LocalTime& cycleStart) {
  // Keys view the strings inside before, which stays alive for the whole call; a table named twice
  // in before keeps its last entry.
  std::map<std::string_view, const FailingTable*> earlier;
  for (const FailingTable& failure : before) earlier[failure.table] = &failure;
  std::vector<FailingTable> carried;
  carried.reserve(now.size());
  for (const TableFailure& failure : now) {
    // A table new to failure starts a run of one cycle at cycleStart. One found in before keeps
    // its since and counts one more cycle, so 3 cycles since T become 4 since T.
    FailingTable next{failure.table, failure.error, cycleStart, 1};
    auto found = earlier.find(failure.table);
    if (found != earlier.end()) {
      next.since = found->second->since;
      next.cycles = found->second->cycles + 1;
    }
    carried.push_back(std::move(next));
  }
  return carried;
}

void StatusFile::Write(const StatusDocument& doc) {
  // Not synced: the document is replaced after every cycle, and what its
  // readers need is the current state, not one that survives a power loss;
  // a sync per cycle would cost the idle cycle more than all the rest.
  Error e = ReplaceFile(fs_, path_, StatusJSON(doc), false);
  if (!e) {
    failing_ = false;
    return;
  }
  // Only the first failure of a run is printed; a success above clears the flag, so the next
  // failure prints again.
  if (failing_) return;
  failing_ = true;
  errors_.WriteLine("ERROR: status file: " + e.Text());
}

}  // namespace quessel
