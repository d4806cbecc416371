// An event log that keeps every event as "<type> <id> <text>", for the
// tests of what a service reports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/event_log.h"

namespace quessel::test {

class RecordingEventLog final : public EventLog {
 public:
  void Report(EventType type, EventId id, std::string_view text) override {
    std::string event = type == EventType::error ? "error " : "information ";
    event += std::to_string(static_cast<uint32_t>(id));
    event += ' ';
    event += text;
    events.push_back(std::move(event));
  }
  std::vector<std::string> events;
};

}  // namespace quessel::test
