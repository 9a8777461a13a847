#pragma once
// The process-wide bus of the automatic groups' events: switches of the
// current member, pauses, resumes and the loss of every member. The
// product's listener follows it.
//
// The bus is a lossy broadcast of the last 256 events: a publisher never
// waits for a receiver (groups publish under their own lock), and a
// receiver that falls more than 256 events behind loses the oldest and is
// told how many.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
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
  std::string key;         // the group's key
  std::uint64_t time_ms = 0;  // Unix milliseconds when it was made
  GroupEventKind kind;
  bool operator==(const GroupEvent&) const = default;
};

// What a receiver gets: the next event, or how many it lost by falling
// behind (the next call gives the oldest event still kept).
struct EventsLost {
  std::uint64_t count = 0;
  bool operator==(const EventsLost&) const = default;
};
using ReceivedEvent = std::variant<GroupEvent, EventsLost>;

class GroupEventReceiver {
 public:
  struct State;
  explicit GroupEventReceiver(std::shared_ptr<State> state);
  GroupEventReceiver(GroupEventReceiver&&) noexcept;
  GroupEventReceiver& operator=(GroupEventReceiver&&) noexcept;
  ~GroupEventReceiver();

  // The next item without waiting; none when nothing new was published.
  std::optional<ReceivedEvent> try_recv();
  // Waits for the next item on the awaiting coroutine's executor; none
  // when the wait was cancelled. One wait at a time per receiver.
  boost::asio::awaitable<std::optional<ReceivedEvent>> recv();

 private:
  std::shared_ptr<State> state_;
};

// A receiver of the events published from now on (the bus is made on
// first use and never closed).
GroupEventReceiver subscribe_auto_group_events();

// Sends one event to every receiver; without receivers it is dropped.
void publish_group_event(std::string key, std::uint64_t time_ms, GroupEventKind kind);

}  // namespace vexo::engine::proxy::group::vexo_auto
