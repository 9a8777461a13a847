#include "app/diagnostics/statistics/auto_group_statistics_feed.hpp"

#include <cstdint>
#include <limits>
#include <string_view>
#include <variant>

#include "app/bridge/value_codec.hpp"
#include "app/shell/model_support.hpp"

namespace vexo::app::diagnostics {

namespace {

template <class E>
std::string reasonText(E reason) {
  const auto index = static_cast<std::int32_t>(reason);
  if (index < 0 || index >= bridge::enum_count<E>()) return {};
  return std::string(bridge::enum_value_name(reason));
}

}  // namespace

std::string autoMemberKey(const std::string& memberName) {
  constexpr std::string_view prefix = "PROXY-";
  if (memberName.size() > prefix.size() && std::string_view(memberName).starts_with(prefix))
    return memberName.substr(prefix.size());
  return memberName;
}

bridge::Future<void> AutoGroupStatisticsFeed::onEvent(const bridge::AutoGroupEvent& event) const {
  if (!recorder_ || std::string_view(event.group).starts_with("server-")) return shell::settledFuture();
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
