#pragma once
// The product's follower of the automatic groups' events during a tunnel
// run: logs each event, keeps the member a group switched to as its last
// good member, forwards the event to the user interface and asks for a
// refresh of the engine's proxies.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "engine/proxy/group/vexo_auto/group_events.hpp"

namespace vexo::core::auto_group {

namespace events = engine::proxy::group::vexo_auto;

// The reasons of a request to the proxies refresher.
enum class RefreshReason : std::uint8_t { AfterPut = 0, Reconnect = 1, AutoEvent = 2, Test = 3 };

// What the run hands the listener. A closed stream or refresher drops what
// is sent; the senders never fail.
struct ListenerLinks {
  std::function<void(const events::GroupEvent&)> send_event;
  std::function<void(RefreshReason)> send_refresh;
  // Where the last good member is written (the file lock may wait).
  boost::asio::any_io_executor blocking;
};

// "event=switched from=a to=b reason=slow" and the like.
std::string auto_group_event_text(const events::GroupEventKind& kind);

// The task body; ends when its wait is cancelled.
boost::asio::awaitable<void> run_auto_group_listener(events::GroupEventReceiver receiver, ListenerLinks links);

// Subscribes now (earlier events are not seen) and starts the task on
// `runtime`; cancelling `stop` ends it.
struct ListenerTask {
  std::function<void()> stop;
};
ListenerTask start_auto_group_listener(boost::asio::any_io_executor runtime, ListenerLinks links);

}  // namespace vexo::core::auto_group
