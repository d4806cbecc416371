/*
 * Tests CycleReport, which passes every line written to it on to a console and, after Begin,
 * tallies what the lines report: converted tables, table failures as a table name with its error
 * text, a watch-directory error, and a count of error lines. Each case feeds its lines and
 * compares these tallies with the expected ones. It also checks that every line reached the
 * console unchanged and in order, including one written before Begin.
 */
#include "cycle_report.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace quessel {
namespace {

TEST(CycleReport, CountsWhatTheLinesSayAndPassesThemOn) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    size_t converted;
    // Built as "table|error" at the loop below, so failures compare as plain strings.
    std::vector<std::string> failed;  // "table|error"
    // Compared with value_or(""), and together with the has_value check this distinguishes "none"
    // from an empty message.
    std::string watchError;           // empty: none
    size_t errorLines;
  };
  const Case cases[] = {
      {"a good and a failed table",
       {"Convert: a.dbf", "Records: 1, skipped: 0", "OK: out/a.csv", "",
        "Convert: b.dbf", "ERROR: invalid DBF header: EOF"},
       1,
       {"b.dbf|invalid DBF header: EOF"},
       "",
       1},
      {"the watch directory",
       {"ERROR: watch directory: open in: denied"},
       0,
       {},
       "open in: denied",
       1},
      // The log's own failure between a table's lines is not the table's.
      {"a log failure during a table",
       {"Convert: a.dbf", "ERROR: log file: write q.log: full",
        "Records: 1, skipped: 0", "OK: out/a.csv", ""},
       1,
       {},
       "",
       1},
      // Lines of the start or of other files belong to no table.
      {"errors outside a table",
       {"ERROR: status file: rename s.json: denied",
        "ERROR: settings memory: mkdir st: denied"},
       0,
       {},
       "",
       2},
      {"a name that only looks like a line",
       {"Convert: ERROR: x.dbf", "OK: out/ERROR: x.csv"},
       1,
       {},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturingConsole console;
    CycleReport report(console);
    // This line must reach the console but is counted nowhere: the first case writes two ERROR
    // lines in all yet expects only 1 error line.
    report.WriteLine("ERROR: before Begin");
    report.Begin();
    for (const std::string& line : c.lines) report.WriteLine(line);
    EXPECT_EQ(c.converted, report.Converted());
    std::vector<std::string> failed;
    for (const TableFailure& f : report.Failures()) {
      failed.push_back(f.table + "|" + f.error);
    }
    EXPECT_EQ(c.failed, failed);
    EXPECT_EQ(c.watchError, report.WatchError().value_or(""));
    // An empty expectation must mean no value at all, not a present empty string.
    EXPECT_EQ(c.watchError.empty(), !report.WatchError().has_value());
    EXPECT_EQ(c.errorLines, report.ErrorLines());
    // Every line, counted or not, is expected on the console in the order written.
    std::vector<std::string> passed = {"ERROR: before Begin"};
    passed.insert(passed.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(passed, console.lines);
  }
}

}  // namespace
}  // namespace quessel
