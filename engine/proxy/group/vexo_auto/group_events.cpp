#include "engine/proxy/group/vexo_auto/group_events.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <mutex>
#include <vector>

namespace vexo::engine::proxy::group::vexo_auto {

namespace asio = boost::asio;

std::string_view auto_switch_reason_text(AutoSwitchReason reason) {
  switch (reason) {
    case AutoSwitchReason::Connect:
      return "connect";
    case AutoSwitchReason::Paused:
      return "paused";
    case AutoSwitchReason::Slow:
      return "slow";
    case AutoSwitchReason::Suspect:
      return "suspect";
    case AutoSwitchReason::Marked:
      return "marked";
  }
  return "connect";
}

std::string_view auto_pause_reason_text(AutoPauseReason reason) {
  return reason == AutoPauseReason::Freeze ? "freeze" : "handshake";
}

namespace {

// A receiver's doorbell: one pending ring is enough, the receiver reads
// the ring until it is empty before it waits again.
using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Bus {
  std::mutex mutex;
  std::array<GroupEvent, kGroupEventCapacity> ring;
  std::uint64_t published = 0;  // sequence number of the next event
  std::vector<std::weak_ptr<GroupEventReceiver::State>> receivers;
};

Bus& bus() {
  static Bus* instance = new Bus;  // never destroyed: receivers may outlive static destruction
  return *instance;
}

}  // namespace

struct GroupEventReceiver::State {
  std::uint64_t next = 0;              // guarded by the bus mutex
  std::shared_ptr<Doorbell> doorbell;  // made by the first wait, under the bus mutex
};

GroupEventReceiver::GroupEventReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
GroupEventReceiver::GroupEventReceiver(GroupEventReceiver&&) noexcept = default;
GroupEventReceiver& GroupEventReceiver::operator=(GroupEventReceiver&&) noexcept = default;
GroupEventReceiver::~GroupEventReceiver() = default;

GroupEventReceiver subscribe_auto_group_events() {
  auto state = std::make_shared<GroupEventReceiver::State>();
  Bus& b = bus();
  std::lock_guard lock(b.mutex);
  state->next = b.published;
  std::erase_if(b.receivers, [](const auto& weak) { return weak.expired(); });
  b.receivers.push_back(state);
  return GroupEventReceiver(std::move(state));
}

void publish_group_event(std::string key, std::uint64_t time_ms, GroupEventKind kind) {
  Bus& b = bus();
  std::vector<std::shared_ptr<Doorbell>> ring;
  {
    std::lock_guard lock(b.mutex);
    b.ring[b.published % kGroupEventCapacity] = GroupEvent{std::move(key), time_ms, std::move(kind)};
    ++b.published;
    for (const auto& weak : b.receivers) {
      if (auto state = weak.lock(); state && state->doorbell) ring.push_back(state->doorbell);
    }
  }
  // Outside the bus lock; a full doorbell has already been rung.
  for (const auto& doorbell : ring) (void)doorbell->try_send(boost::system::error_code{});
}

std::optional<ReceivedEvent> GroupEventReceiver::try_recv() {
  Bus& b = bus();
  std::lock_guard lock(b.mutex);
  State& s = *state_;
  if (s.next == b.published) return std::nullopt;
  if (b.published - s.next > kGroupEventCapacity) {
    std::uint64_t oldest = b.published - kGroupEventCapacity;
    EventsLost lost{oldest - s.next};
    s.next = oldest;
    return lost;
  }
  return b.ring[s.next++ % kGroupEventCapacity];
}

asio::awaitable<std::optional<ReceivedEvent>> GroupEventReceiver::recv() {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Doorbell> doorbell;
  {
    Bus& b = bus();
    std::lock_guard lock(b.mutex);
    if (!state_->doorbell) state_->doorbell = std::make_shared<Doorbell>(executor, 1);
    doorbell = state_->doorbell;
  }
  for (;;) {
    if (auto item = try_recv()) co_return item;
    // A publish between the check and the wait leaves the doorbell rung.
    auto [error] = co_await doorbell->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) co_return std::nullopt;
  }
}

}  // namespace vexo::engine::proxy::group::vexo_auto
