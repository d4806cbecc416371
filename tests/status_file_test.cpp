#include "status_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <thread>

#include "json.h"
#include "support/dbf_builder.h"
#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"
#include "watch_loop.h"

namespace quessel {
namespace {

using test::CapturingConsole;
using test::MemoryFileSystem;
using test::NativePath;

// A JSON value as a monitoring tool would read it: members in their order.
struct Value {
  json::Kind kind = json::Kind::null;
  std::string text;  // of a string, number or boolean
  std::vector<std::pair<std::string, Value>> members;
  std::vector<Value> elements;

  const Value& operator[](const std::string& name) const {
    for (const auto& member : members) {
      if (member.first == name) return member.second;
    }
    ADD_FAILURE() << "no member " << name;
    static const Value none;
    return none;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& member : members) names.push_back(member.first);
    return names;
  }
  bool IsNull() const { return kind == json::Kind::null; }
};

Value Read(json::Reader& reader) {
  Value value;
  value.kind = reader.Peek();
  switch (value.kind) {
    case json::Kind::object: {
      reader.EnterObject();
      std::string name;
      while (reader.NextMember(name)) {
        value.members.emplace_back(name, Read(reader));
      }
      break;
    }
    case json::Kind::array:
      reader.EnterArray();
      while (reader.NextElement()) value.elements.push_back(Read(reader));
      break;
    case json::Kind::string:
      value.text = reader.ReadString();
      break;
    case json::Kind::number:
      value.text = std::string(reader.ReadNumber());
      break;
    case json::Kind::boolean:
      value.text = reader.ReadBool() ? "true" : "false";
      break;
    case json::Kind::null:
      reader.ReadNull();
      break;
  }
  return value;
}

// Parses a whole document; a syntax error fails the test.
Value Parse(const std::string& text) {
  Error e = json::Validate(text);
  EXPECT_FALSE(e) << e.Text() << "\n" << text;
  if (e) return Value();
  json::Reader reader(text);
  return Read(reader);
}

const std::vector<std::string> kMembers = {
    "version",     "pid",        "started", "cycle",      "cycle_started",
    "cycle_ended", "next_cycle", "tables",  "converted",  "failed",
    "watch_error", "failures",   "stopped", "shared_csv", "interval",
    "once",        "running"};

TEST(StatusJSON, TimesAndTextsAsMonitoringToolsReadThem) {
  StatusDocument doc;
  doc.version = "1.2.3";
  doc.pid = 4242;
  doc.started = LocalTime{2026, 12, 14, 15, 4, 5, 60};
  doc.cycle = 7;
  doc.cycleStarted = LocalTime{2026, 1, 2, 3, 4, 5, -330};
  doc.cycleEnded = LocalTime{999, 12, 31, 23, 59, 60, 0};
  doc.tables = 3;
  doc.converted = 1;
  doc.watchError = std::string("a\"b\\c\n\x01\xff\xC3\xA4");
  doc.failures.push_back(
      FailingTable{"in\\t\x81.dbf", "read x: denied", *doc.cycleStarted, 2});
  const Value v = Parse(StatusJSON(doc));
  EXPECT_EQ(kMembers, v.Names());
  EXPECT_EQ("1.2.3", v["version"].text);
  EXPECT_EQ("4242", v["pid"].text);
  EXPECT_EQ("2026-12-14T15:04:05+01:00", v["started"].text);
  EXPECT_EQ("7", v["cycle"].text);
  EXPECT_EQ("2026-01-02T03:04:05-05:30", v["cycle_started"].text);
  EXPECT_EQ("0999-12-31T23:59:60+00:00", v["cycle_ended"].text);
  EXPECT_TRUE(v["next_cycle"].IsNull());
  EXPECT_EQ("1", v["failed"].text);
  // Bytes that are not UTF-8 become U+FFFD; the rest comes back as it was.
  EXPECT_EQ("a\"b\\c\n\x01\xEF\xBF\xBD\xC3\xA4", v["watch_error"].text);
  ASSERT_EQ(1u, v["failures"].elements.size());
  const Value& failure = v["failures"].elements[0];
  EXPECT_EQ((std::vector<std::string>{"table", "error", "since", "cycles"}),
            failure.Names());
  EXPECT_EQ("in\\t\xEF\xBF\xBD.dbf", failure["table"].text);
  EXPECT_EQ("2026-01-02T03:04:05-05:30", failure["since"].text);
  EXPECT_EQ("2", failure["cycles"].text);
  EXPECT_TRUE(v["stopped"].IsNull());
  EXPECT_TRUE(v["shared_csv"].elements.empty());
  EXPECT_EQ("0", v["interval"].text);
  EXPECT_EQ("false", v["once"].text);
  EXPECT_TRUE(v["running"].IsNull());

  // A cycle running, tables sharing a CSV, a one-shot run.
  doc.sharedCSV = {{"in\\b\\S.DBF", "csv\\S.csv", "in\\a\\S.DBF"},
                   {"c\xff", "csv\\S.csv", "in\\a\\S.DBF"}};
  doc.interval = 86400;
  doc.once = true;
  doc.running = RunningCycle{*doc.cycleStarted, doc.started, 310, 42};
  const Value w = Parse(StatusJSON(doc));
  EXPECT_EQ(kMembers, w.Names());
  ASSERT_EQ(2u, w["shared_csv"].elements.size());
  const Value& shared = w["shared_csv"].elements[0];
  EXPECT_EQ((std::vector<std::string>{"table", "csv", "with"}), shared.Names());
  EXPECT_EQ("in\\b\\S.DBF", shared["table"].text);
  EXPECT_EQ("csv\\S.csv", shared["csv"].text);
  EXPECT_EQ("in\\a\\S.DBF", shared["with"].text);
  EXPECT_EQ("c\xEF\xBF\xBD", w["shared_csv"].elements[1]["table"].text);
  EXPECT_EQ("86400", w["interval"].text);
  EXPECT_EQ("true", w["once"].text);
  const Value& running = w["running"];
  EXPECT_EQ((std::vector<std::string>{"since", "updated", "tables", "done"}),
            running.Names());
  EXPECT_EQ("2026-01-02T03:04:05-05:30", running["since"].text);
  EXPECT_EQ("2026-12-14T15:04:05+01:00", running["updated"].text);
  EXPECT_EQ("310", running["tables"].text);
  EXPECT_EQ("42", running["done"].text);
}

TEST(AddSeconds, CrossesDaysMonthsAndYears) {
  const LocalTime base{2026, 12, 31, 23, 59, 50, 60};
  std::string out;
  AppendRFC3339(out, AddSeconds(base, 10));
  EXPECT_EQ("2027-01-01T00:00:00+01:00", out);
  out.clear();
  AppendRFC3339(out, AddSeconds(LocalTime{2028, 2, 28, 12, 0, 0, 0}, 86400));
  EXPECT_EQ("2028-02-29T12:00:00+00:00", out);
  out.clear();
  AppendRFC3339(out, AddSeconds(LocalTime{2026, 3, 1, 0, 0, 0, 0}, -1));
  EXPECT_EQ("2026-02-28T23:59:59+00:00", out);
  // The longest interval does not overflow.
  out.clear();
  AppendRFC3339(out, AddSeconds(base, INT64_MAX));
  EXPECT_EQ("2127-03-", out.substr(0, 8));
}

// The service's life with a status file in memory, read as the sleeps come
// (after each cycle) and at the end, with a clock that moves on a second
// at each reading.
class StatusLife : public ::testing::Test {
 protected:
  static std::string At(std::string_view relative) {
    return NativePath("/t/" + std::string(relative));
  }
  static std::string Time(int64_t second) {
    std::string out;
    AppendRFC3339(out, AddSeconds(kStart, second));
    return out;
  }
  Value Document() { return Parse(disk.Read(At("status.json"))); }
  int Run(int cycles, bool once = false) {
    return RunService(
        fs, console, cfg, stop,
        [&](int64_t) {
          seen.push_back(Document());
          if (static_cast<int>(seen.size()) == cycles) stop.Request();
          if (between) between(static_cast<int>(seen.size()));
        },
        [&] { return AddSeconds(kStart, clock++); },
        [&] { first = Document(); }, once);
  }

  static constexpr LocalTime kStart{2026, 12, 14, 15, 4, 5, 60};
  MemoryFileSystem disk;
  test::FaultFileSystem fs{disk};
  Config cfg{At("in"), At("out"), 30, false};
  CapturingConsole console;
  StopToken stop;
  int64_t clock = 0;
  Value first;
  std::vector<Value> seen;
  std::function<void(int)> between;

  void SetUp() override {
    cfg.StatusFile = At("status.json");
    cfg.StateDir = At("state");
  }
};

TEST_F(StatusLife, FirstWriteGoodCycleAndStop) {
  disk.WriteFile(At("in/a.dbf"),
                 test::DBFBuilder().Field("A", 'C', 4).Record({"x"}).Bytes());
  EXPECT_EQ(0, Run(1));
  EXPECT_NE(console.lines.end(),
            std::find(console.lines.begin(), console.lines.end(),
                      "Status: " + At("status.json")));
  // The start: nothing counted yet, the first cycle due at once.
  EXPECT_EQ(kMembers, first.Names());
  EXPECT_EQ(QUESSEL_VERSION, first["version"].text);
  EXPECT_EQ(std::to_string(ProcessId()), first["pid"].text);
  EXPECT_EQ(Time(0), first["started"].text);
  EXPECT_EQ("0", first["cycle"].text);
  EXPECT_TRUE(first["cycle_started"].IsNull());
  EXPECT_TRUE(first["cycle_ended"].IsNull());
  EXPECT_EQ(Time(0), first["next_cycle"].text);
  for (const char* count : {"tables", "converted", "failed"}) {
    EXPECT_EQ("0", first[count].text) << count;
  }
  EXPECT_TRUE(first["watch_error"].IsNull());
  EXPECT_TRUE(first["failures"].elements.empty());
  EXPECT_TRUE(first["stopped"].IsNull());
  EXPECT_EQ("30", first["interval"].text);
  EXPECT_EQ("false", first["once"].text);
  EXPECT_TRUE(first["running"].IsNull());

  // After the cycle: its times, its counts, the next cycle an interval on.
  ASSERT_EQ(1u, seen.size());
  const Value& cycle = seen[0];
  EXPECT_EQ("1", cycle["cycle"].text);
  EXPECT_EQ(Time(1), cycle["cycle_started"].text);
  EXPECT_EQ(Time(2), cycle["cycle_ended"].text);
  EXPECT_EQ(Time(32), cycle["next_cycle"].text);
  EXPECT_EQ("1", cycle["tables"].text);
  EXPECT_EQ("1", cycle["converted"].text);
  EXPECT_EQ("0", cycle["failed"].text);
  EXPECT_TRUE(cycle["stopped"].IsNull());
  EXPECT_TRUE(cycle["running"].IsNull());
  EXPECT_TRUE(cycle["shared_csv"].elements.empty());

  // The stop: its time, no next cycle, the last cycle's figures kept.
  const Value last = Document();
  EXPECT_EQ(Time(3), last["stopped"].text);
  EXPECT_TRUE(last["next_cycle"].IsNull());
  EXPECT_EQ("1", last["converted"].text);
  EXPECT_EQ(Time(0), last["started"].text);
}

TEST_F(StatusLife, FailingTablesAcrossCyclesAndARecovery) {
  const std::string good =
      test::DBFBuilder().Field("A", 'C', 4).Record({"x"}).Bytes();
  disk.WriteFile(At("in/a.dbf"), "broken");
  disk.WriteFile(At("in/b.dbf"), "broken");
  disk.WriteFile(At("in/c.dbf"), good);
  // a.dbf is mended after the second cycle, b.dbf stays broken.
  between = [&](int cycle) {
    if (cycle == 2) disk.WriteFile(At("in/a.dbf"), good);
  };
  EXPECT_EQ(0, Run(3));
  ASSERT_EQ(3u, seen.size());
  struct Expected {
    std::string converted;
    std::vector<std::string> tables;
    std::vector<std::string> since;
    std::vector<std::string> cycles;
  };
  // Cycle n starts at the clock's reading 1 + 2 * (n - 1).
  const Expected expected[] = {
      {"1", {"in/a.dbf", "in/b.dbf"}, {Time(1), Time(1)}, {"1", "1"}},
      {"0", {"in/a.dbf", "in/b.dbf"}, {Time(1), Time(1)}, {"2", "2"}},
      {"1", {"in/b.dbf"}, {Time(1)}, {"3"}},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("cycle " + std::to_string(i + 1));
    const Value& doc = seen[i];
    EXPECT_EQ("3", doc["tables"].text);
    EXPECT_EQ(expected[i].converted, doc["converted"].text);
    EXPECT_EQ(std::to_string(expected[i].tables.size()), doc["failed"].text);
    const std::vector<Value>& failures = doc["failures"].elements;
    ASSERT_EQ(expected[i].tables.size(), failures.size());
    for (size_t j = 0; j < failures.size(); ++j) {
      EXPECT_EQ(At(expected[i].tables[j]), failures[j]["table"].text);
      EXPECT_EQ(expected[i].since[j], failures[j]["since"].text);
      EXPECT_EQ(expected[i].cycles[j], failures[j]["cycles"].text);
      // The text of the table's ERROR line.
      const std::string line = "ERROR: " + failures[j]["error"].text;
      EXPECT_NE(console.lines.end(),
                std::find(console.lines.begin(), console.lines.end(), line))
          << line;
    }
  }
}

// Tables that share a CSV are listed after every cycle that finds them,
// though their line is printed once; the cycle's start shows it running.
TEST_F(StatusLife, SharedCSVsAndTheCycleRunning) {
  const std::string table =
      test::DBFBuilder().Field("A", 'C', 4).Record({"x"}).Bytes();
  disk.WriteFile(At("in/a/S.dbf"), table);
  disk.WriteFile(At("in/b/S.dbf"), table);
  Value atWalk;
  fs.arrive = [&](std::string_view op, const std::string& path) {
    if (op == "list" && path == At("in") && atWalk.IsNull()) {
      atWalk = Document();
    }
  };
  EXPECT_EQ(0, Run(2));
  fs.arrive = nullptr;
  EXPECT_EQ(1, std::count_if(console.lines.begin(), console.lines.end(),
                             [](const std::string& line) {
                               return line.rfind("Skipped: ", 0) == 0;
                             }));
  // The first cycle begins at the clock's second reading.
  const Value& running = atWalk["running"];
  EXPECT_EQ(Time(1), running["since"].text);
  EXPECT_EQ(Time(1), running["updated"].text);
  EXPECT_EQ("0", running["tables"].text);
  EXPECT_EQ("0", running["done"].text);
  EXPECT_EQ("0", atWalk["cycle"].text);
  ASSERT_EQ(2u, seen.size());
  for (const Value& doc : seen) {
    ASSERT_EQ(1u, doc["shared_csv"].elements.size());
    const Value& shared = doc["shared_csv"].elements[0];
    EXPECT_EQ(At("in/b/S.dbf"), shared["table"].text);
    EXPECT_EQ(At("out/S.csv"), shared["csv"].text);
    EXPECT_EQ(At("in/a/S.dbf"), shared["with"].text);
    EXPECT_TRUE(doc["running"].IsNull());
  }
}

TEST_F(StatusLife, WatchDirectoryError) {
  EXPECT_EQ(0, Run(1));
  ASSERT_EQ(1u, seen.size());
  const std::string printed = "ERROR: watch directory: ";
  auto line = std::find_if(
      console.lines.begin(), console.lines.end(),
      [&](const std::string& l) { return l.rfind(printed, 0) == 0; });
  ASSERT_NE(console.lines.end(), line);
  EXPECT_EQ(line->substr(printed.size()), seen[0]["watch_error"].text);
  EXPECT_EQ("0", seen[0]["tables"].text);
  EXPECT_EQ("0", seen[0]["failed"].text);
}

TEST_F(StatusLife, OnceEndsAfterItsStatusWithTheExitStatusOfItsLines) {
  struct Case {
    const char* name;
    std::string table;
    int status;
  };
  const Case cases[] = {
      {"good", test::DBFBuilder().Field("A", 'C', 4).Record({"x"}).Bytes(), 0},
      {"broken", "broken", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk.RemoveAll(At("out"));
    disk.WriteFile(At("in/a.dbf"), c.table);
    seen.clear();
    EXPECT_EQ(c.status, Run(1, true));
    EXPECT_TRUE(seen.empty()) << "a one-shot run never sleeps";
    const Value doc = Document();
    EXPECT_EQ("1", doc["cycle"].text);
    EXPECT_EQ("true", doc["once"].text);
    EXPECT_TRUE(doc["next_cycle"].IsNull());
    EXPECT_TRUE(doc["stopped"].IsNull());
    EXPECT_EQ(c.status == 0 ? "1" : "0", doc["converted"].text);
  }
  // A watch directory that cannot be walked fails a one-shot run too.
  disk.RemoveAll(At("in"));
  EXPECT_EQ(3, Run(1, true));
}

// A stop that comes before a one-shot run's cycle ended gives status 4,
// whatever its tables printed until then; one that comes after, while the
// status is written, leaves the cycle's own status.
TEST_F(StatusLife, OnceStoppedBeforeItsCycleEndedEndsWithStatus4) {
  const std::string good =
      test::DBFBuilder().Field("A", 'C', 4).Record({"x"}).Bytes();
  struct Case {
    const char* name;
    std::string first;  // a.dbf; b.dbf is good
    const char* op;     // the stop comes at this call
    std::string path;   // of this path (the n-th such call)
    int nth;
    int status;
  };
  const Case cases[] = {
      {"at the walk", good, "list", At("in"), 1, 4},
      {"during a conversion", good, "read", At("in/b.dbf"), 1, 4},
      {"after a failing table", "broken", "open", At("in/b.dbf"), 1, 4},
      // The start's write, the cycle's start, then its end.
      {"after the cycle, good", good, "create", At("status.json"), 3, 0},
      {"after the cycle, failing", "broken", "create", At("status.json"), 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk.RemoveAll(At("out"));
    disk.WriteFile(At("in/a.dbf"), c.first);
    disk.WriteFile(At("in/b.dbf"), good);
    StopToken stopping;
    int calls = 0;
    fs.arrive = [&](std::string_view op, const std::string& path) {
      if (op == c.op && path == c.path && ++calls == c.nth) stopping.Request();
    };
    const int status = RunService(
        fs, console, cfg, stopping, [](int64_t) {},
        [&] { return AddSeconds(kStart, clock++); }, {}, true);
    fs.arrive = nullptr;
    EXPECT_TRUE(stopping.Requested());
    EXPECT_EQ(c.status, status);
  }
}

TEST_F(StatusLife, AFileThatCannotBeWrittenIsReportedOnceUntilItWorks) {
  disk.MakeDirs(At("in"));
  disk.MakeDirs(At("status.json"));  // a directory in its place
  between = [&](int cycle) {
    if (cycle == 2) disk.RemoveAll(At("status.json"));
    if (cycle == 3) disk.MakeDirs(At("status.json/x"));
  };
  auto errors = [&] {
    return std::count_if(console.lines.begin(), console.lines.end(),
                         [](const std::string& l) {
                           return l.rfind("ERROR: status file: ", 0) == 0;
                         });
  };
  // Four cycles: the start and two cycles fail (one line), the third cycle
  // writes, the fourth and the stop fail again (one more line).
  seen.clear();
  EXPECT_EQ(0, RunService(
                   fs, console, cfg, stop,
                   [&](int64_t) {
                     const int cycle = static_cast<int>(++clock);
                     if (cycle == 4) stop.Request();
                     if (cycle == 1) {
                       EXPECT_EQ(1, errors());
                     }
                     if (cycle == 3) {
                       EXPECT_EQ(1, errors());
                       EXPECT_EQ(
                           "3",
                           Parse(disk.Read(At("status.json")))["cycle"].text);
                     }
                     between(cycle);
                   },
                   [&] { return kStart; }));
  EXPECT_EQ(2, errors());
  // The service went on through every cycle.
  EXPECT_EQ(4, clock);
}

// A monitoring tool that reads the file in a tight loop while cycles
// replace it never sees a part of a document, on the real disk of each
// target.
TEST(StatusFileOnDisk, ATightLoopReaderNeverSeesAPartialDocument) {
  test::ScopedTempDir dir;
  const std::string path = dir.Path("status.json");
  CapturingConsole console;
  StatusFile file(RealFileSystem(), console, path);
  StatusDocument doc;
  doc.version = "1";
  file.Write(doc);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> partial{0};
  // On Windows a reader that holds the file without sharing its deletion
  // (as most tools open files) keeps a rename from replacing it: the write
  // waits for a moment between reads. One that never leaves a moment
  // between them would hold every write off for good.
  const bool windows = NativePathStyle() == PathStyle::windows;
  std::thread reader([&] {
    while (!done) {
      Result<std::string> text = RealFileSystem().ReadWholeFile(path);
      if (windows) SleepMilliseconds(1);
      if (!text.ok()) continue;
      ++reads;
      if (json::Validate(*text) || text->back() != '\n') ++partial;
    }
  });
  const int writes = windows ? 100 : 300;
  for (int i = 0; i < writes; ++i) {
    doc.cycle = i;
    // Documents of different lengths, as failures come and go.
    doc.failures.assign(static_cast<size_t>(i % 7),
                        FailingTable{std::string(200, 'x'), "e", {}, 1});
    file.Write(doc);
  }
  done = true;
  reader.join();
  EXPECT_EQ(0, partial.load());
  EXPECT_GT(reads.load(), 0);
  EXPECT_TRUE(console.lines.empty())
      << console.lines.front() << " (a reader must not cost a write)";
  EXPECT_EQ(std::to_string(writes - 1),
            Parse(test::ReadFileBytes(path))["cycle"].text);
  // Nothing is left beside it.
  EXPECT_EQ(std::vector<std::string>{"status.json"},
            test::ListNames(dir.path()));
}

// A long cycle keeps the file current: a monitoring tool that reads it
// while a conversion is held finds the cycle running, its progress, and a
// newer "updated" every period; the last finished cycle's figures stay.
TEST(StatusFileOnDisk, ALongCycleShowsItselfRunning) {
  test::ScopedTempDir dir;
  const std::string table =
      test::DBFBuilder().Field("A", 'C', 4).Record({"x"}).Bytes();
  test::WriteFileBytes(dir.Path("in/a.dbf"), table);
  test::WriteFileBytes(dir.Path("in/b.dbf"), table);
  test::FaultFileSystem fs(RealFileSystem());
  Config cfg{dir.Path("in"), dir.Path("out"), 30, false};
  cfg.StatusFile = dir.Path("status.json");
  cfg.StateDir = dir.Path("state");
  CapturingConsole console;
  StopToken stop;
  // The clock moves on a second at each reading, from the start's.
  std::atomic<int64_t> clock{0};
  const LocalTime start{2026, 12, 14, 15, 4, 5, 60};
  auto time = [&](int64_t second) {
    std::string out;
    AppendRFC3339(out, AddSeconds(start, second));
    return out;
  };
  // While b.dbf's conversion is held, the reader waits for three documents
  // with a cycle running, each newer than the one before.
  std::vector<Value> runningSeen;
  fs.arrive = [&](std::string_view op, const std::string& path) {
    if (op != "open" || path != dir.Path("in/b.dbf") || !runningSeen.empty())
      return;
    std::string last;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (runningSeen.size() < 3 &&
           std::chrono::steady_clock::now() < deadline) {
      Result<std::string> text = RealFileSystem().ReadWholeFile(cfg.StatusFile);
      if (text.ok() && *text != last && !json::Validate(*text)) {
        last = *text;
        Value doc = Parse(*text);
        if (!doc["running"].IsNull() && doc["running"]["done"].text == "1") {
          runningSeen.push_back(doc);
        }
      }
      SleepMilliseconds(2);
    }
  };
  EXPECT_EQ(0, RunService(
                   fs, console, cfg, stop, [&](int64_t) { stop.Request(); },
                   [&] { return AddSeconds(start, clock++); }, {}, false,
                   WatchTreeUntilStop, std::chrono::milliseconds(20)));
  ASSERT_EQ(3u, runningSeen.size());
  std::set<std::string> updated;
  for (const Value& doc : runningSeen) {
    const Value& running = doc["running"];
    EXPECT_EQ(time(1), running["since"].text);
    updated.insert(running["updated"].text);
    EXPECT_EQ("2", running["tables"].text);
    // The last finished cycle: none yet.
    EXPECT_EQ("0", doc["cycle"].text);
    EXPECT_TRUE(doc["cycle_ended"].IsNull());
  }
  EXPECT_EQ(3u, updated.size()) << "each write is a newer one";
  // Once ended, the cycle is no longer running, and the writes stopped.
  const Value last = Parse(test::ReadFileBytes(cfg.StatusFile));
  EXPECT_TRUE(last["running"].IsNull());
  EXPECT_EQ("1", last["cycle"].text);
  EXPECT_EQ("2", last["converted"].text);
}

}  // namespace
}  // namespace quessel
