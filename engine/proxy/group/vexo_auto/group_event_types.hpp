#pragma once
// The automatic groups' events as records, apart from the bus that
// carries them, so that code without an event loop can make them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vexo::engine::proxy::group::vexo_auto {

inline constexpr std::size_t kGroupEventCapacity = 256;

enum class AutoSwitchReason : std::uint8_t { Connect = 0, Paused = 1, Slow = 2, Suspect = 3, Marked = 4 };
enum class AutoPauseReason : std::uint8_t { Handshake = 0, Freeze = 1 };
// "connect", "paused", "slow", "suspect", "marked"; "handshake", "freeze".
std::string_view auto_switch_reason_text(AutoSwitchReason reason);
std::string_view auto_pause_reason_text(AutoPauseReason reason);

struct SwitchedEvent {
  std::optional<std::string> from;
  std::string to;
  AutoSwitchReason reason = AutoSwitchReason::Connect;
  bool operator==(const SwitchedEvent&) const = default;
};
struct PausedEvent {
  std::string member;
  std::uint64_t until_ms = 0;  // Unix milliseconds
  AutoPauseReason reason = AutoPauseReason::Handshake;
  bool operator==(const PausedEvent&) const = default;
};
struct ResumedEvent {
  std::string member;
  bool operator==(const ResumedEvent&) const = default;
};
struct NoLiveEvent {
  bool operator==(const NoLiveEvent&) const = default;
};
using GroupEventKind = std::variant<SwitchedEvent, PausedEvent, ResumedEvent, NoLiveEvent>;

struct GroupEvent {
  std::string key;            // the group's key
  std::uint64_t time_ms = 0;  // Unix milliseconds when it was made
  GroupEventKind kind;
  bool operator==(const GroupEvent&) const = default;
};

}  // namespace vexo::engine::proxy::group::vexo_auto
