/*
 * Passes every line to the next console, then sorts it by its prefix. Before Started, lines are
 * the banner: settings are gathered after its first empty line, and "ERROR: " lines are reported
 * as start failures. Started reports the settings and frees them. After that, "Convert: " sets the
 * current table, and "ERROR: " goes through reportTableError, which limits repeats by a key of
 * table, line feed and text. "OK: " forgets that table's keys.
 */
#include "event_console.h"

#include <chrono>
#include <utility>

namespace quessel {

namespace {

constexpr std::string_view kError = "ERROR: ";
constexpr std::string_view kConvert = "Convert: ";
constexpr std::string_view kOK = "OK: ";

bool startsWith(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The steady clock keeps changes to the wall clock from stretching or shortening the repeat
// window.
int64_t MonotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

EventConsole::EventConsole(Console& next, EventLog& events,
                           std::function<int64_t()> seconds)
    : next_(next), events_(events), seconds_(std::move(seconds)) {}

void EventConsole::WriteLine(std::string_view line) {
  next_.WriteLine(line);
  if (!started_) {
    if (startsWith(line, kError)) {
      startError_ = std::string(line.substr(kError.size()));
      events_.Report(EventType::error, EventId::startFailed, startError_);
    } else if (line.empty()) {
      // Every empty line lands here, so empty lines are never kept among the settings.
      inSettings_ = true;
    } else if (inSettings_) {
      settings_.append(line).push_back('\n');
    }
    return;
  }
  if (startsWith(line, kConvert)) {
    table_ = std::string(line.substr(kConvert.size()));
  } else if (startsWith(line, kError)) {
    reportTableError(line.substr(kError.size()));
    // An error line with no "Convert: " line before it is then reported and keyed without a table.
    table_.clear();
  } else if (startsWith(line, kOK)) {
    // A failure after a success begins anew, and is worth an event again.
    if (!reported_.empty()) {
      // Keys hold the table up to a line feed, so this prefix matches that table alone; with no
      // current table, the prefix "\n" clears errors reported without one.
      const std::string prefix = table_ + '\n';
      for (auto it = reported_.begin(); it != reported_.end();) {
        it =
            startsWith(it->first, prefix) ? reported_.erase(it) : std::next(it);
      }
    }
    table_.clear();
  }
}

void EventConsole::Started() {
  started_ = true;
  // Drops the final line feed, so the event text ends with the last setting.
  if (!settings_.empty()) settings_.pop_back();
  events_.Report(EventType::information, EventId::started, settings_);
  settings_.clear();
  settings_.shrink_to_fit();
}

void EventConsole::reportTableError(std::string_view text) {
  const int64_t now = seconds_();
  // Entries older than the limit say nothing more than no entry, so they
  // go once per period: a tree whose errors keep changing their text does
  // not grow the map for the months the service runs.
  if (now - lastPrune_ >= kRepeatSeconds) {
    for (auto it = reported_.begin(); it != reported_.end();) {
      it = now - it->second >= kRepeatSeconds ? reported_.erase(it)
                                              : std::next(it);
    }
    lastPrune_ = now;
  }
  std::string key = table_;
  key.push_back('\n');
  key.append(text);
  auto found = reported_.find(key);
  // Reported at 100, the same key is skipped at 1000 (900 < 3600) and reported again at 3700.
  if (found != reported_.end() && now - found->second < kRepeatSeconds) return;
  reported_[key] = now;
  std::string message;
  if (!table_.empty()) {
    message.append(kConvert).append(table_).push_back('\n');
  }
  message.append(kError).append(text);
  events_.Report(EventType::error, EventId::tableError, message);
}

}  // namespace quessel
