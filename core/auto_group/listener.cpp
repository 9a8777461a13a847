/*
 * Follows the automatic groups' events for one tunnel run in a single coroutine. Each received
 * event is logged, a switch may be written as the group's last good member, and then the event and
 * a refresh request go to the links. The steps run one after the other, so an event is finished
 * before the next is taken. Starting and stopping go through a strand and a cancellation signal
 * shared with the task.
 */
#include "core/auto_group/listener.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/auto_group/blocking.hpp"
#include "core/auto_group/state_files.hpp"
#include "base/log/log.hpp"

namespace vexo::core::auto_group {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kLog{"vexo_wg_core::auto_group::listener"};

// std::visit needs an overload for each alternative, so a new kind of event does not compile until
// it has its text here.
struct EventText {
  std::string operator()(const events::SwitchedEvent& e) const {
    return fmt::format("event=switched from={} to={} reason={}", e.from ? *e.from : "none", e.to,
                       events::auto_switch_reason_text(e.reason));
  }
  std::string operator()(const events::PausedEvent& e) const {
    return fmt::format("event=paused member={} until_ms={} reason={}", e.member, e.until_ms,
                       events::auto_pause_reason_text(e.reason));
  }
  std::string operator()(const events::ResumedEvent& e) const { return "event=resumed member=" + e.member; }
  std::string operator()(const events::NoLiveEvent&) const { return "event=no-live"; }
};

}  // namespace

std::string auto_group_event_text(const events::GroupEventKind& kind) { return std::visit(EventText{}, kind); }

asio::awaitable<void> run_auto_group_listener(events::GroupEventReceiver receiver, ListenerLinks links) {
  for (;;) {
    auto item = co_await receiver.recv();
    // No item means that the wait has ended for good, which is how a stop reaches the loop.
    if (!item) co_return;
    if (const auto* lost = std::get_if<events::EventsLost>(&*item)) {
      kLog.warn("vexo-auto: the listener fell behind and missed events", {{"missed", lost->count}});
      continue;
    }
    const auto& event = std::get<events::GroupEvent>(*item);
    kLog.info(fmt::format("vexo-auto key={} {}", event.key, auto_group_event_text(event.kind)));
    const auto* switched = std::get_if<events::SwitchedEvent>(&event.kind);
    // Groups whose key begins with "server-" are logged and forwarded but keep no last good
    // member.
    if (switched != nullptr && !event.key.starts_with("server-")) {
      // Named, not a temporary of the co_await: GCC 12 may destroy those twice.
      auto store = [&] { return store_last_good(event.key, switched->to); };
      // Waiting here keeps the writes in the order of the switches, so the latest one is what
      // remains. The references in `store` stay valid because the coroutine's frame lives on while
      // it is suspended.
      auto stored = co_await run_blocking(links.blocking, std::move(store));
      if (!stored) {
        kLog.warn("vexo-auto: could not keep the last good server",
                  {{"key", event.key}, {"error", stored.error().display()}});
      }
    }
    if (links.send_event) links.send_event(event);
    if (links.send_refresh) links.send_refresh(RefreshReason::AutoEvent);
  }
}

ListenerTask start_auto_group_listener(asio::any_io_executor runtime, ListenerLinks links) {
  // Subscribing before the spawn keeps the events published before the task first runs.
  auto receiver = events::subscribe_auto_group_events();
  auto strand = asio::make_strand(runtime);
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, run_auto_group_listener(std::move(receiver), std::move(links)),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  // A cancellation signal is not thread-safe, so it is emitted on the task's own strand. The stop
  // therefore returns before the task has ended. A coroutine started by co_spawn accepts only
  // terminal cancellation by default.
  return ListenerTask{
      [strand, signal] { asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); }); }};
}

}  // namespace vexo::core::auto_group
