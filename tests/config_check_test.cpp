/*
 * Tests the check command, which loads the configuration and reports what a run would do without
 * writing anything. The `Check` fixture puts an in-memory disk behind a fault-injecting file
 * system, captures console lines in `out` and error text in `errors`, and builds config.json from
 * the test's own paths. Its `Run` wraps `RunCheck` and also fails the test if any writing
 * operation reached the file system or the tree changed in any way. A final test covers
 * `EditDistance`, which supplies the "did you mean" suggestions for unknown keys.
 */
#include "config_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "support/dbf_builder.h"
#include "support/fault_file_system.h"
#include "support/memory_file_system.h"
#include "support/test_util.h"

namespace quessel {
namespace {

using test::CapturingConsole;
using test::FaultFileSystem;
using test::MemoryFileSystem;
using test::NativePath;

// Puts every test path under /t in the form NativePath gives, so the fixture's calls and the
// expected texts spell each path the same way.
std::string At(std::string_view relative) {
  return NativePath("/t/" + std::string(relative));
}

// `path` as a JSON string.
std::string Quoted(const std::string& path) {
  // Only backslashes are doubled. At() paths hold no quotes or control characters, so this is
  // enough for a valid JSON string: for example C:\t\in becomes "C:\\t\\in".
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string Table() {
  // A one-record table with a single character field "A" of width 4. Its CSV is "A\nx\n", the
  // bytes the up-to-date case writes by hand.
  return test::DBFBuilder().Field("A", 'C', 4).Record({"x"}).Bytes();
}

// Every path of the tree below `dir`, with its bytes for files.
void Listing(MemoryFileSystem& disk, const std::string& dir,
             std::vector<std::string>& out) {
  for (const std::string& name : disk.Names(dir)) {
    // A separator is added only when `dir` does not already end in one. At("") already ends in a
    // separator, and without this check its children would get a doubled one.
    const std::string path =
        dir + (dir.back() == '/' || dir.back() == '\\' ? "" : NativePath("/")) +
        name;
    Result<FileStatus> status = disk.Stat(path);
    // An ASSERT inside a void helper returns only from this call of Listing. The failure is still
    // recorded for the test.
    ASSERT_TRUE(status.ok());
    if (status->isDirectory) {
      // The trailing slash marks a directory, so replacing a directory with a file of the same
      // name still changes the listing.
      out.push_back(path + "/");
      Listing(disk, path, out);
    } else {
      out.push_back(path + "=" + disk.Read(path));
    }
  }
}

class Check : public ::testing::Test {
 protected:
  // The members of config.json after watch_dir, output_dir and state_dir.
  void Configure(const std::string& members) {
    // Quoted escapes the native paths for JSON. A non-empty `members` must therefore begin with a
    // comma, as the cases do.
    disk.WriteFile(At("config.json"),
                   "{\"watch_dir\": " + Quoted(At("in")) +
                       ", \"output_dir\": " + Quoted(At("out")) +
                       ", \"state_dir\": " + Quoted(At("state")) + members +
                       "}");
  }
  // Runs the check, and shows that it wrote nothing: no call that writes
  // reached the file system, and the tree is as it was.
  int Run() {
    // The listing holds every path and every file's bytes. A change that bypasses the counted
    // operations still makes `before` and `after` differ.
    std::vector<std::string> before;
    Listing(disk, At(""), before);
    const int status = RunCheck(
        fs, out, [this](std::string_view text) { errors += text; },
        At("config.json"));
    // These are the operation names the fault file system counts. Reads, stats and listings are
    // allowed during a check.
    for (const char* op :
         {"mkdir", "create", "write", "overwrite", "rename", "remove",
          "abandoned", "settime", "append", "move"}) {
      EXPECT_EQ(0u, fs.Count(op)) << op;
    }
    std::vector<std::string> after;
    Listing(disk, At(""), after);
    EXPECT_EQ(before, after);
    return status;
  }

  MemoryFileSystem disk;
  // RunCheck sees only `fs`, while Listing reads `disk` directly. The test's own before/after
  // listings therefore add nothing to the counts.
  FaultFileSystem fs{disk};
  CapturingConsole out;
  std::string errors;
};

// A configuration that cannot be loaded: the start's own report, then
// where the error lies (columns in characters), and for a byte-order mark
// how to save the file without one.
TEST_F(Check, ConfigurationErrorsWithTheirPlace) {
  // Expected only for the byte-order-mark case, after that case's error line.
  const std::string bomAdvice =
      At("config.json") +
      " begins with a UTF-8 byte-order mark: save it as UTF-8 without one "
      "(Notepad: \"UTF-8\", not \"UTF-8 with BOM\")\n";
  struct Case {
    const char* name;
    std::string text;
    std::string place;  // after the file's name
    bool bom;
  };
  // `place` is ":line:column: " for syntax errors and ":line: " for errors tied to a key. In the
  // second case, ä and ö take two bytes each, but the error at the "2" is reported at column 14 in
  // characters, not byte 16.
  const Case cases[] = {
      {"a character out of place", "{\n  \"w\": 1,\n  \"interval\": 5,,\n}",
       ":3:17: ", false},
      {"columns in characters", "{\"\xC3\xA4\": 1, \"\xC3\xB6\" 2}",
       ":1:14: ", false},
      {"the text ends early", "{\n  \"interval\": 5", ":2:16: ", false},
      {"a byte-order mark", "\xEF\xBB\xBF{}", ":1:1: ", true},
      {"a mismatch names its key's line",
       "{\n  \"bom\": false,\n\n  \"Interval\": \"5\"\n}", ":4: ", false},
      {"an unknown value names its key's line",
       "{\"watch_dir\": \"in\",\n\"delimiter\": \"x\"}", ":2: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    disk.WriteFile(At("config.json"), c.text);
    errors.clear();
    out.lines.clear();
    // Status 2 means the configuration could not be loaded, and nothing goes to standard output.
    EXPECT_EQ(2, Run());
    // The expected text is built from ConfigFromText's own error, so only the layout around it is
    // fixed here: panic report, then file name, place and message.
    Result<Config> loaded = ConfigFromText(c.text);
    ASSERT_FALSE(loaded.ok());
    const std::string text = loaded.error().Text();
    EXPECT_EQ(PanicReport(text, At("config.json")) + At("config.json") +
                  c.place + text + "\n" + (c.bom ? bomAdvice : ""),
              errors);
    EXPECT_TRUE(out.lines.empty());
  }
  // A file that cannot be read has no place to show.
  disk.RemoveAll(At("config.json"));
  // With config.json removed, the only report is the panic report for the read failure, with no
  // place line after it.
  errors.clear();
  EXPECT_EQ(2, Run());
  EXPECT_EQ(PanicReport(disk.ReadWholeFile(At("config.json")).error().Text(),
                        At("config.json")),
            errors);
}

// What a run would do, table by table, with the summary and the exit
// status; keys that select nothing are named without changing it.
TEST_F(Check, WhatARunWouldDo) {
  // These settings lines follow any warnings. The interval reads 10 because Configure sets none
  // and the default applies.
  const std::string settings[] = {"Watch: " + At("in"), "Output: " + At("out"),
                                  "Interval: 10 seconds"};
  // Builds the full expected output: warning lines first, then the three settings, a blank line,
  // and the table lines with the summary.
  auto expect = [&](std::vector<std::string> head,
                    std::vector<std::string> tail) {
    std::vector<std::string> lines = std::move(head);
    lines.insert(lines.end(), std::begin(settings), std::end(settings));
    lines.push_back("");
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
  };
  struct Case {
    const char* name;
    std::string members;
    std::function<void()> tree;
    int status;
    std::vector<std::string> head;
    std::vector<std::string> lines;
  };
  // Status is 0 when every table converts or is up to date, and 3 when a table shares a CSV,
  // cannot be read, or any error line appears. Unknown keys only add warnings.
  const Case cases[] = {
      {"convert and up to date",
       "",
       [&] {
         disk.WriteFile(At("in/a.dbf"), Table());
         disk.WriteFile(At("in/b.dbf"), Table());
         // These bytes equal Table()'s CSV, so b.dbf is reported up to date while a.dbf, which has
         // no CSV, is to convert.
         disk.WriteFile(At("out/b.csv"), "A\nx\n");
       },
       0,
       {},
       {At("in/a.dbf") + ": convert", At("in/b.dbf") + ": up to date",
        "Tables: 2; to convert: 1; up to date: 1; sharing a CSV: 0; errors: "
        "0"}},
      {"unknown keys, with and without a suggestion",
       ", \"watchdir\": 1, \"Output_Dirs\": 2, \"colour\": 3",
       [&] { disk.MakeDirs(At("in")); },
       0,
       {"unknown key \"watchdir\" (did you mean \"watch_dir\"?)",
        "unknown key \"Output_Dirs\" (did you mean \"output_dir\"?)",
        "unknown key \"colour\""},
       {"Tables: 0; to convert: 0; up to date: 0; sharing a CSV: 0; errors: "
        "0"}},
      {"tables that share a CSV",
       "",
       [&] {
         disk.WriteFile(At("in/a/S.dbf"), Table());
         // Both tables map to out/S.csv. The first one reported converts, and the second is named
         // as sharing that CSV with it.
         disk.WriteFile(At("in/b/S.dbf"), Table());
       },
       3,
       {},
       {At("in/a/S.dbf") + ": convert",
        At("in/b/S.dbf") + ": shares " + At("out/S.csv") + " with " +
            At("in/a/S.dbf"),
        "Tables: 2; to convert: 1; up to date: 0; sharing a CSV: 1; errors: "
        "0"}},
      {"a table that cannot be read",
       "",
       [&] { disk.WriteFile(At("in/a.dbf"), "bad"); },
       3,
       {},
       {At("in/a.dbf") + ": cannot be read: invalid DBF header: unexpected EOF",
        "Tables: 1; to convert: 0; up to date: 0; sharing a CSV: 0; errors: "
        "1"}},
      {"an output directory that could not be made",
       "",
       [&] {
         disk.WriteFile(At("in/a.dbf"), Table());
         // A file stands where the output directory should be. The directory error is reported
         // first and counted, yet the table is still listed as to convert.
         disk.WriteFile(At("out"), "a file in its place");
       },
       3,
       {},
       {"ERROR: create output directory: " +
            PathNotFoundError("mkdir", At("out")).Text(),
        At("in/a.dbf") + ": convert",
        "Tables: 1; to convert: 1; up to date: 0; sharing a CSV: 0; errors: "
        "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty tree, so files from earlier cases cannot change its counts.
    disk.RemoveAll(At(""));
    Configure(c.members);
    c.tree();
    out.lines.clear();
    EXPECT_EQ(c.status, Run());
    EXPECT_EQ(expect(c.head, c.lines), out.lines);
    EXPECT_EQ("", errors);
  }

  // A folder that cannot be listed, with the cycle's own line.
  disk.RemoveAll(At(""));
  Configure("");
  disk.WriteFile(At("in/a.dbf"), Table());
  disk.MakeDirs(At("in/locked"));
  // An empty Error lets the operation through. Only listing in/locked fails, so its sibling table
  // is still found.
  fs.fail = [](std::string_view op, const std::string& path) {
    return op == "list" && path == At("in/locked") ? Error("denied") : Error();
  };
  out.lines.clear();
  EXPECT_EQ(3, Run());
  // The listing error appears before the table lines and counts as one error, giving status 3.
  EXPECT_EQ(expect({}, {"ERROR: list " + At("in/locked") + ": denied",
                        At("in/a.dbf") + ": convert",
                        "Tables: 1; to convert: 1; up to date: 0; sharing a "
                        "CSV: 0; errors: 1"}),
            out.lines);
}

// "intreval" against "interval" costs 2, so swapping two adjacent letters is counted as two
// substitutions, not one move.
TEST(EditDistance, CountsEditsIgnoringASCIILetterCase) {
  EXPECT_EQ(0u, EditDistance("Watch_Dir", "watch_dir"));
  EXPECT_EQ(1u, EditDistance("watchdir", "watch_dir"));
  EXPECT_EQ(2u, EditDistance("intreval", "interval"));
  EXPECT_EQ(3u, EditDistance("", "bom"));
  EXPECT_EQ(3u, EditDistance("bom", ""));
}

}  // namespace
}  // namespace quessel
