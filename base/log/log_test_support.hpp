#pragma once
// Test support: looking into the events a CaptureSink collected.
// Header-only; only test executables include it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"

namespace vexo::log::testing {

// The value of the event's field, or "<none>".
inline std::string field_value(const Event& event, std::string_view key) {
  for (const auto& f : event.fields) {
    if (f.key == key) return f.value;
  }
  return "<none>";
}

// The events whose message equals `message`, in order.
inline std::vector<Event> events_with(const CaptureSink& logs, std::string_view message) {
  std::vector<Event> out;
  for (auto& e : logs.events()) {
    if (e.message == message) out.push_back(e);
  }
  return out;
}

// The first event whose message begins with `prefix`.
inline std::optional<Event> first_starting(const CaptureSink& logs, std::string_view prefix) {
  for (auto& e : logs.events()) {
    if (e.message.starts_with(prefix)) return e;
  }
  return std::nullopt;
}

}  // namespace vexo::log::testing
