#include "event_console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_event_log.h"
#include "support/test_util.h"

namespace quessel {
namespace {

using Lines = std::vector<std::string>;

class EventConsoleTest : public ::testing::Test {
 protected:
  void Print(const Lines& lines) {
    for (const std::string& line : lines) console.WriteLine(line);
  }
  void Banner() {
    Print({"================================", "quessel",
           "DBF -> CSV Automation Tool", "================================", "",
           "Watch: in", "Output: out", "Interval: 10 seconds", "Log: q.log",
           ""});
  }

  test::CapturingConsole next;
  test::RecordingEventLog log;
  int64_t now = 1000;
  EventConsole console{next, log, [this] { return now; }};
};

TEST_F(EventConsoleTest, PassesEveryLineOnAndReportsTheStartWithItsSettings) {
  Banner();
  console.Started();
  EXPECT_EQ(10u, next.lines.size());
  EXPECT_EQ(Lines{"information 1 Watch: in\nOutput: out\nInterval: 10 "
                  "seconds\nLog: q.log"},
            log.events);
  // Lines of a good cycle are no events.
  Print({"Convert: in/a.dbf", "Records: 3, skipped: 0", "OK: out/a.csv", ""});
  EXPECT_EQ(1u, log.events.size());
  EXPECT_EQ(14u, next.lines.size());
}

TEST_F(EventConsoleTest, AnErrorBeforeTheStartIsAStartFailure) {
  Print({"ERROR: create output directory: mkdir out: Access is denied."});
  EXPECT_EQ(Lines{"error 3 create output directory: mkdir out: Access is "
                  "denied."},
            log.events);
  EXPECT_EQ("create output directory: mkdir out: Access is denied.",
            console.StartError());
  EXPECT_EQ(Lines{"ERROR: create output directory: mkdir out: Access is "
                  "denied."},
            next.lines);
}

TEST_F(EventConsoleTest, RepeatedFailuresAreReportedAtMostHourly) {
  Banner();
  console.Started();
  log.events.clear();
  // One cycle's lines, with `b` failing as it says.
  auto cycle = [&](const std::string& bError) {
    Print({"Convert: in/a.dbf", "ERROR: read in/a.dbf: locked",
           "Convert: in/b.dbf"});
    if (bError.empty()) {
      Print({"Records: 1, skipped: 0", "OK: out/b.csv", ""});
    } else {
      Print({"ERROR: " + bError});
    }
    Print({"ERROR: watch directory: lstat in: gone"});
  };
  struct Step {
    int64_t advance;  // seconds since the step before
    const char* bError;
    Lines events;
  };
  const std::string a =
      "error 4 Convert: in/a.dbf\nERROR: read in/a.dbf: locked";
  const std::string watch = "error 4 ERROR: watch directory: lstat in: gone";
  const Step kSteps[] = {
      // Every failure when it begins.
      {0,
       "bad header",
       {a, "error 4 Convert: in/b.dbf\nERROR: bad header", watch}},
      // The same ones a cycle later: nothing.
      {10, "bad header", {}},
      // Another text for the same table begins anew.
      {10, "bad footer", {"error 4 Convert: in/b.dbf\nERROR: bad footer"}},
      // A success ends b's run; its next failure begins one.
      {10, "", {}},
      {10, "bad footer", {"error 4 Convert: in/b.dbf\nERROR: bad footer"}},
      // Just under an hour after the first reports: still nothing.
      {3600 - 41, "bad footer", {}},
      // An hour after them: a and the watch directory once more; b's last
      // report came 40 seconds later, so it waits for that hour.
      {1, "bad footer", {a, watch}},
      {40, "bad footer", {"error 4 Convert: in/b.dbf\nERROR: bad footer"}},
      {10, "bad footer", {}},
  };
  int number = 0;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(++number);
    now += step.advance;
    log.events.clear();
    cycle(step.bError);
    EXPECT_EQ(step.events, log.events);
  }
}

}  // namespace
}  // namespace quessel
