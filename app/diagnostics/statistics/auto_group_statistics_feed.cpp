/*
 * Holds automatic-group events until a receiver exists and turns each one into a call on the
 * statistics recorder. The queue hands an event straight to its consumer or, without one, buffers
 * it until attaching a consumer drains the buffer. The feed becomes that consumer, filters by
 * group name, brings the time into signed range and lets the event's variant pick the recorder
 * call.
 */
#include "app/diagnostics/statistics/auto_group_statistics_feed.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "app/bridge/value_codec.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::diagnostics {

namespace {

// A value outside the enum's known range gives empty text instead of reaching the name lookup.
template <class E>
std::string reasonText(E reason) {
  const auto index = static_cast<std::int32_t>(reason);
  if (index < 0 || index >= bridge::enum_count<E>()) return {};
  return std::string(bridge::enum_value_name(reason));
}

}  // namespace

std::string autoMemberKey(const std::string& memberName) {
  constexpr std::string_view prefix = "PROXY-";
  // The strict comparison keeps the key non-empty: "PROXY-a" becomes "a", while a bare "PROXY-"
  // stays whole.
  if (memberName.size() > prefix.size() && std::string_view(memberName).starts_with(prefix))
    return memberName.substr(prefix.size());
  return memberName;
}

void AutoGroupEventQueue::push(const bridge::AutoGroupEvent& event) {
  if (consumer_) {
    consumer_(event);
    return;
  }
  buffer_.push_back(event);
  while (buffer_.size() > kCapacity) buffer_.pop_front();
}

void AutoGroupEventQueue::attach(Consumer consumer) {
  // Set before the draining, so an event pushed from inside the loop goes to the consumer and not
  // into the buffer.
  consumer_ = std::move(consumer);
  // Taken out first: a consumer that pushes again must not see them twice.
  std::deque<bridge::AutoGroupEvent> waiting;
  waiting.swap(buffer_);
  for (const bridge::AutoGroupEvent& event : waiting)
    if (consumer_) consumer_(event);
}

void AutoGroupStatisticsFeed::attachQueue(AutoGroupEventQueue& queue) const {
  // The feed must be owned by a shared_ptr here; otherwise the weak pointer is empty and the
  // events are dropped.
  queue.attach([feed = weak_from_this()](const bridge::AutoGroupEvent& event) {
    if (const auto alive = feed.lock()) (void)alive->onEvent(event);
  });
}

bridge::Future<void> AutoGroupStatisticsFeed::onEvent(const bridge::AutoGroupEvent& event) const {
  if (!recorder_ || std::string_view(event.group).starts_with("server-")) return shell::settledFuture();
  // Larger times are capped, since a plain cast would make them negative.
  const std::int64_t at = event.at_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                              ? std::numeric_limits<std::int64_t>::max()
                              : static_cast<std::int64_t>(event.at_ms);
  using Kind = bridge::AutoGroupEventKind;
  const StatisticsRecorder& r = *recorder_;
  return std::visit(
      [&](const auto& kind) -> bridge::Future<void> {
        using T = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<T, Kind::Switched>) {
          return r.recordAutoSwitch(at, reasonText(kind.reason), autoMemberKey(kind.to));
        } else if constexpr (std::is_same_v<T, Kind::Paused>) {
          return r.recordAutoPause(at, reasonText(kind.reason), autoMemberKey(kind.member));
        } else if constexpr (std::is_same_v<T, Kind::Resumed>) {
          return r.recordAutoResume(at, autoMemberKey(kind.member));
        } else {
          return r.recordAutoNoLive(at);
        }
      },
      event.kind.value);
}

}  // namespace vexo::app::diagnostics
