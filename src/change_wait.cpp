/*
 * Decides which file-system notices matter and uses them to end the sleep between cycles early.
 * ChangeFilter reduces the output directory to a path relative to the watch directory and pairs it
 * with the exclude patterns. ChangeWait::Open keeps its own copy of the filter in filter_ and
 * gives the source a folder test that points at that copy. Sleep then waits on the source in
 * slices and tracks the first and last counted notice. Once the source is gone, or was never
 * opened, Sleep only calls the plain sleep function.
 */
#include "change_wait.h"

#include <algorithm>
#include <utility>

#include "decimal.h"
#include "utils.h"

namespace quessel {

namespace {

// True only for a final element with a three-character extension. For "a/T.DBF", dot is 3 and size
// 7, so 7-3=4 and "dbf" matches. "a.b/c" passes the length test but is refused at the slash check.
bool countedExtension(std::string_view relative) {
  const size_t dot = relative.rfind('.');
  if (dot == std::string_view::npos || relative.size() - dot != 4) return false;
  const size_t slash = relative.rfind('/');
  if (slash != std::string_view::npos && slash > dot) return false;
  std::string ext(relative.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == "dbf" || ext == "dbt" || ext == "fpt" || ext == "cpg";
}

// Turns each separator of the style into '/', so the prefix test in the constructor sees one
// separator only.
std::string withSlashes(std::string_view path, PathStyle style) {
  std::string out(path);
  for (char& c : out) {
    if (IsSeparator(c, style)) c = '/';
  }
  return out;
}

}  // namespace

ChangeFilter::ChangeFilter(const std::string& watchDir,
                           const std::string& outputDir,
                           const std::vector<std::string>& exclude,
                           PathStyle style)
    : exclude_(exclude, style) {
  const std::string watch = PathIdentity(withSlashes(watchDir, style));
  const std::string output = PathIdentity(withSlashes(outputDir, style));
  // The output must start with the watch path and be strictly longer. Equal or unrelated
  // directories leave outputIdentity_ empty, so no folder is refused as the output.
  if (output.size() <= watch.size() ||
      output.compare(0, watch.size(), watch) != 0) {
    return;
  }
  // "/data" holds "/data/out" but not "/database"; a root such as "/" or
  // "C:/" ends in its separator.
  std::string rest = output.substr(watch.size());
  if (watch.back() != '/' && rest.front() != '/') return;
  // For "/data/" plus "/out/", rest "/out/" becomes "out", the form a relative folder takes.
  rest.erase(0, rest.find_first_not_of('/'));
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  outputIdentity_ = std::move(rest);
}

bool ChangeFilter::WatchesFolder(const std::string& relative) const {
  // Refuses only the output folder itself. Counts applies this test to each ancestor of a file.
  if (!outputIdentity_.empty() && PathIdentity(relative) == outputIdentity_) {
    return false;
  }
  return exclude_.empty() || !exclude_.Excludes(relative, true);
}

bool ChangeFilter::Counts(const std::string& relative) const {
  if (!countedExtension(relative)) return false;
  // For "a/b/t.dbf" this tests "a", then "a/b". A table at any depth below the output folder or an
  // excluded folder does not count.
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1)) {
    if (!WatchesFolder(relative.substr(0, slash))) return false;
  }
  return exclude_.empty() || !exclude_.Excludes(relative, false);
}

Result<std::unique_ptr<ChangeSource>> WatchTreeUntilStop(
    const std::string& root, const FolderFilter& watchFolder) {
  return WatchTree(root, watchFolder, /*endAtStop=*/true);
}

ChangeWait::ChangeWait(Console& console, const StopToken& stop,
                       std::function<void(int64_t seconds)> sleep,
                       std::function<int64_t()> clock)
    : console_(console),
      stop_(stop),
      sleep_(std::move(sleep)),
      clock_(std::move(clock)) {}

void ChangeWait::Open(const OpenChangeSource& open, const std::string& root,
                      const ChangeFilter& filter, int64_t interval) {
  interval_ = interval;
  // The lambda captures the address of this copy, not of the caller's filter. Emplacing again
  // replaces the filter in the same storage.
  filter_.emplace(filter);
  const ChangeFilter* folders = &*filter_;
  Result<std::unique_ptr<ChangeSource>> source =
      open(root, [folders](const std::string& relative) {
        return folders->WatchesFolder(relative);
      });
  // On failure source_ stays empty, so every later Sleep falls back to sleep_.
  if (!source.ok()) {
    lose(source.error());
    return;
  }
  source_ = std::move(source.value());
}

void ChangeWait::lose(const Error& e) {
  // Resetting source_ is what makes every later Sleep use sleep_. The message names interval_,
  // which Open sets before opening.
  source_.reset();
  std::string line = "Watch events: " + e.Text() + "; polling every ";
  AppendDecimal(line, interval_);
  line += " seconds";
  console_.WriteLine(line);
}

void ChangeWait::Sleep(int64_t seconds) {
  if (!source_) {
    sleep_(seconds);
    return;
  }
  // Far beyond any interval, and far from overflowing the clock's sums.
  constexpr int64_t kLongest = int64_t{1} << 40;
  const int64_t start = clock_();
  // Negative seconds count as zero, so the first pass returns at once.
  const int64_t end = start + std::clamp<int64_t>(seconds, 0, kLongest) * 1000;
  std::optional<int64_t> first;
  int64_t last = 0;
  for (;;) {
    // Checked before every wait, so a stop or reload ends the sleep within one wait.
    if (stop_.WakeRequested()) return;
    int64_t now = clock_();
    int64_t until = end;
    // With first=1000 and last=1300, until = min(end, 1800, 6000) = 1800. A notice at 1700 moves
    // it to 2200, but never past 6000.
    if (first) {
      until = std::min(
          {end, last + kQuietMilliseconds, *first + kMostMilliseconds});
    }
    if (now >= until) return;
    // A day at a time keeps each wait well inside its 32 bits.
    constexpr int64_t kDay = 24 * 60 * 60 * 1000;
    // The vector is reused across waits. Clearing it means only this wait's notices are read.
    notices_.clear();
    if (Error e = source_->Wait(
            static_cast<uint32_t>(std::min(until - now, kDay)), notices_)) {
      lose(e);
      const int64_t left = end - clock_();
      // The rest of the time is slept in whole seconds, rounded up: 1500 ms left becomes 2.
      if (left > 0) sleep_((left + 999) / 1000);
      return;
    }
    // Counted notices are stamped with the time the wait returned, not the time of the change.
    now = clock_();
    for (const ChangeNotice& notice : notices_) {
      // What changed is unknown: the cycle finds it.
      if (notice.overflow) return;
      // Notices that do not count neither start nor extend the quiet period.
      if (!filter_->Counts(notice.relative)) continue;
      if (!first) first = now;
      last = now;
    }
  }
}

}  // namespace quessel
