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

#include "engine/proxy/group/vexo_auto/group_event_types.hpp"

namespace vexo::engine::proxy::group::vexo_auto {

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
