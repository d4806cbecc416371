/*
 * Tests ChangeFilter, which decides from a relative path whether a change counts and whether a
 * folder is watched, and ChangeWait, which sleeps up to an interval but wakes once counted notices
 * fall quiet. FakeSource plays a script of timed notices, overflows, stops and errors on a clock
 * that only its waits and the fallback sleep advance, so every wake time is exact. Harness builds
 * a ChangeWait, opens it through a factory that checks the root and folder filter handed to it,
 * and captures console lines and polling sleeps.
 */
#include "change_wait.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace quessel {
namespace {

// The watch directory below which every notice of these tests lies, in
// the running target's own path form.
std::string Root() {
  // The tests compare paths in the native form, so the root differs by platform.
  return NativePathStyle() == PathStyle::windows ? "C:\\data" : "/data";
}
// Turns a part written with forward slashes into a native path below Root(): Below("/out") gives
// "/data/out", or "C:\data\out" on Windows, where each '/' becomes a backslash.
std::string Below(std::string_view relative) {
  std::string path = Root();
  for (char c : relative) {
    path += c == '/' && NativePathStyle() == PathStyle::windows ? '\\' : c;
  }
  return path;
}

// Counted names end in .dbf, .dbt, .fpt or .cpg in any case, and a folder named like a table does
// not make its contents count. The output is matched by whole component, so "outer" still counts.
// "tmp/" excludes that folder at any depth, and "old*.dbf" excludes a matching file name at any
// depth.
TEST(ChangeFilter, CountsTablesMemosAndCodePagesOutsideTheOutputAndExcluded) {
  const ChangeFilter filter(Root(), Below("/out"), {"tmp/", "old*.dbf"},
                            NativePathStyle());
  const std::pair<const char*, bool> kCases[] = {
      {"a.dbf", true},
      {"sub/deeper/A.DBF", true},
      {"a.Dbt", true},
      {"a.fpt", true},
      {"a.cpg", true},
      {"a.csv", false},
      {"a.dbf.tmp", false},
      {"a.cdx", false},
      {"dbf", false},
      {".dbf", true},
      {"sub.dbf/readme", false},
      // The output directory and what lies below it.
      {"out/a.dbf", false},
      {"out/sub/a.dbf", false},
      {"outer/a.dbf", true},
      // Excluded folders, anywhere, and an excluded table.
      {"tmp/a.dbf", false},
      {"sub/tmp/a.dbf", false},
      {"old1.dbf", false},
      {"sub/old1.dbf", false},
      {"older/a.dbf", true},
  };
  for (const auto& [relative, counts] : kCases) {
    SCOPED_TRACE(relative);
    // Counts takes root-relative paths with forward slashes on either platform.
    EXPECT_EQ(counts, filter.Counts(relative));
  }
  // Folders hidden by the output or an exclusion are also left out of watching, not only filtered.
  EXPECT_TRUE(filter.WatchesFolder("sub"));
  EXPECT_FALSE(filter.WatchesFolder("out"));
  EXPECT_FALSE(filter.WatchesFolder("sub/tmp"));
}

TEST(ChangeFilter, AnOutputDirectoryOutsideTheTreeHidesNothing) {
  // Root()+"base" shares only a string prefix with the root. An output that holds the watch root,
  // or equals it, hides nothing either, so "base" and "sub" stay counted and watched.
  const std::pair<std::string, std::string> kCases[] = {
      // A name that only begins like the watch directory.
      {Root(), Root() + "base"},
      {Below("/sub"), Root()},
      {Root(), Root()},
  };
  for (const auto& [watch, output] : kCases) {
    SCOPED_TRACE(watch + " " + output);
    const ChangeFilter filter(watch, output, {}, NativePathStyle());
    EXPECT_TRUE(filter.Counts("base/a.dbf"));
    EXPECT_TRUE(filter.WatchesFolder("base"));
    EXPECT_TRUE(filter.WatchesFolder("sub"));
  }
  // A root that ends in its separator holds its output directory too.
  const std::string top =
      NativePathStyle() == PathStyle::windows ? "C:\\" : "/";
  // With the root "/", the output "/out" lies below it, even though no separator follows the
  // root's own.
  const ChangeFilter filter(top, top + "out", {}, NativePathStyle());
  EXPECT_FALSE(filter.Counts("out/a.dbf"));
}

// A scripted tree of notifications on a clock that only the waits move.
struct Scripted {
  int64_t at = 0;
  ChangeNotice notice;
  Error error;
  bool stop = false;
};

// Each Wait records its length. If no scripted entry falls inside the wait, it runs the clock to
// the wait's end. Otherwise it jumps to the next entry's time and hands over every entry due at
// that same instant.
class FakeSource : public ChangeSource {
 public:
  FakeSource(int64_t& now, StopToken& stop, std::vector<Scripted> script)
      : now_(now), stop_(stop), script_(std::move(script)) {}

  Error Wait(uint32_t milliseconds,
             std::vector<ChangeNotice>& notices) override {
    waits.push_back(milliseconds);
    const int64_t until = now_ + milliseconds;
    // Example: at 100000, a 500 ms wait with the next entry at 101000 ends with the clock at
    // 100500 and no notices.
    if (next_ == script_.size() || script_[next_].at > until) {
      now_ = until;
      return Error();
    }
    now_ = std::max(now_, script_[next_].at);
    for (; next_ < script_.size() && script_[next_].at == now_; ++next_) {
      const Scripted& s = script_[next_];
      // An error or a stop ends the wait at once. A stop also requests the shared token, and the
      // rest of that instant's entries stay undelivered.
      if (s.error) return s.error;
      if (s.stop) {
        stop_.Request();
        return Error();
      }
      notices.push_back(s.notice);
    }
    return Error();
  }

  std::vector<uint32_t> waits;

 private:
  int64_t& now_;
  StopToken& stop_;
  std::vector<Scripted> script_;
  size_t next_ = 0;
};

Scripted Table(int64_t at, const char* relative = "a.dbf") {
  Scripted s;
  s.at = at;
  s.notice.relative = relative;
  return s;
}
Scripted Overflow(int64_t at) {
  Scripted s;
  s.at = at;
  s.notice.overflow = true;
  return s;
}
Scripted Stop(int64_t at) {
  Scripted s;
  s.at = at;
  s.stop = true;
  return s;
}
Scripted Lost(int64_t at, const Error& e) {
  Scripted s;
  s.at = at;
  s.error = e;
  return s;
}

// One wait over a script: its clock, stop and console, with a fallback
// sleep that moves the clock.
struct Harness {
  // The fallback sleep is what ChangeWait uses once it polls. It records the seconds and moves the
  // clock by that many thousand milliseconds, so polling time shows in now.
  explicit Harness(std::vector<Scripted> script,
                   const Error& openError = Error())
      : wait(
            console, stop,
            [this](int64_t seconds) {
              slept.push_back(seconds);
              now += seconds * 1000;
            },
            [this] { return now; }) {
    wait.Open(
        [&](const std::string& root, const FolderFilter& folders)
            -> Result<std::unique_ptr<ChangeSource>> {
          EXPECT_EQ(Root(), root);
          EXPECT_TRUE(folders("sub"));
          EXPECT_FALSE(folders("out"));
          // A set-up error makes ChangeWait fall back to polling and print its one console line
          // before any sleep.
          if (openError) return openError;
          auto fake = std::make_unique<FakeSource>(now, stop, script);
          source = fake.get();
          return std::unique_ptr<ChangeSource>(std::move(fake));
        },
        Root(), ChangeFilter(Root(), Below("/out"), {}, NativePathStyle()), 10);
  }

  static constexpr int64_t kStart = 100000;
  int64_t now = kStart;
  StopToken stop;
  test::CapturingConsole console;
  std::vector<int64_t> slept;
  FakeSource* source = nullptr;
  // Declared last so the console, stop token and clock it is given are already constructed when it
  // is.
  ChangeWait wait;
};

TEST(ChangeWait, ACountedNoticeEndsTheSleepOnceTheTreeIsQuiet) {
  const int64_t t = Harness::kStart;
  struct Case {
    const char* name;
    std::vector<Scripted> script;
    int64_t wakes;  // after the sleep's start
  };
  // Each counted notice restarts a 500 ms quiet time: one save at 1000 wakes at 1500, and a burst
  // ending at 1400 wakes at 1900. Notices every 400 ms never leave it quiet, and the wake at 6000
  // is 5000 after the first notice. An overflow wakes at once, and a save at 9800 is cut off by
  // the 10000 ms interval.
  const Case kCases[] = {
      {"nothing", {}, 10000},
      {"one save", {Table(t + 1000)}, 1500},
      {"a burst",
       {Table(t + 1000), Table(t + 1000, "b.fpt"), Table(t + 1400)},
       1900},
      // Written to without pause: the most a notice waits.
      {"no pause",
       {Table(t + 1000), Table(t + 1400), Table(t + 1800), Table(t + 2200),
        Table(t + 2600), Table(t + 3000), Table(t + 3400), Table(t + 3800),
        Table(t + 4200), Table(t + 4600), Table(t + 5000), Table(t + 5400),
        Table(t + 5800), Table(t + 6200)},
       6000},
      {"other files",
       {Table(t + 1000, "a.csv"), Table(t + 2000, "out/a.dbf")},
       10000},
      // Uncounted notices neither start nor extend the quiet time.
      {"other files after", {Table(t + 1000), Table(t + 1300, "a.txt")}, 1500},
      {"an overflow", {Overflow(t + 2000)}, 2000},
      // The interval stays the longest sleep.
      {"late", {Table(t + 9800)}, 10000},
      {"a stop", {Table(t + 1000), Stop(t + 1200)}, 1200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Harness h(c.script);
    ASSERT_NE(nullptr, h.source);
    // Sleep(10) is a ten-second interval, the 10000 ms of the "nothing" case.
    h.wait.Sleep(10);
    EXPECT_EQ(t + c.wakes, h.now);
    // A working watch never falls back to polling and never writes to the console.
    EXPECT_TRUE(h.slept.empty());
    EXPECT_TRUE(h.console.lines.empty());
  }
}

TEST(ChangeWait, EachSleepStartsAfreshAndAStopBeforeItReturnsAtOnce) {
  const int64_t t = Harness::kStart;
  Harness h({Table(t + 9900), Table(t + 10200)});
  h.wait.Sleep(10);
  EXPECT_EQ(t + 10000, h.now);
  // What the last sleep heard is forgotten; this one's own notice ends it.
  h.wait.Sleep(10);
  // The notice at 10200 falls after the first sleep's end, so it ends the second: 10200 plus the
  // 500 ms quiet time is 10700.
  EXPECT_EQ(t + 10700, h.now);
  h.stop.Request();
  // With the stop already requested, Sleep returns without waiting, so the clock stays put.
  h.wait.Sleep(10);
  EXPECT_EQ(t + 10700, h.now);
}

TEST(ChangeWait, AWatchThatCannotBeSetUpOrIsLostFallsBackToPollingOnce) {
  const int64_t t = Harness::kStart;
  const std::string kLine =
      "Watch events: watch /data: No space left; polling every 10 seconds";
  {
    SCOPED_TRACE("set up");
    // The open error is reported once at construction, and each later Sleep polls the full 10
    // seconds without another line.
    Harness h({}, Error("watch /data: No space left"));
    EXPECT_EQ(std::vector<std::string>{kLine}, h.console.lines);
    h.wait.Sleep(10);
    h.wait.Sleep(10);
    EXPECT_EQ((std::vector<int64_t>{10, 10}), h.slept);
    EXPECT_EQ(1u, h.console.lines.size());
  }
  {
    SCOPED_TRACE("lost");
    Harness h(
        {Table(t + 1000), Lost(t + 1200, Error("watch /data: No space left"))});
    // The loss at 1200 leaves 8800 ms of the interval, which rounds up to the 9 seconds slept; the
    // next sleep polls the full 10.
    h.wait.Sleep(10);
    EXPECT_EQ(std::vector<std::string>{kLine}, h.console.lines);
    // The rest of the interval, rounded up, as the polling sleep.
    EXPECT_EQ(std::vector<int64_t>{9}, h.slept);
    h.wait.Sleep(10);
    EXPECT_EQ((std::vector<int64_t>{9, 10}), h.slept);
    EXPECT_EQ(1u, h.console.lines.size());
  }
}

}  // namespace
}  // namespace quessel
