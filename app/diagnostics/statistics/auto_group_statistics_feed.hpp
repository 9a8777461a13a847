#pragma once
// The automatic-choice tracker's event half: each automatic-group event of
// the running tunnel becomes one recorder operation (switched, paused,
// resumed, no live member). One-server groups ("server-...") are not
// counted. Members are counted by their key: the name without "PROXY-".
//
//   controller.autoGroupEventHook = [feed](const auto& e) { feed->onEvent(e); };
#include <memory>
#include <string>

#include "app/bridge/future.hpp"
#include "app/bridge/types_tunnel.hpp"
#include "app/diagnostics/statistics/statistics_recorder.hpp"

namespace vexo::app::diagnostics {

// The member key of an engine member name: "PROXY-" dropped from names
// longer than 6 characters.
std::string autoMemberKey(const std::string& memberName);

class AutoGroupStatisticsFeed {
 public:
  explicit AutoGroupStatisticsFeed(std::shared_ptr<const StatisticsRecorder> recorder)
      : recorder_(std::move(recorder)) {}

  // The recorder's step (settled at once for an event not counted).
  bridge::Future<void> onEvent(const bridge::AutoGroupEvent& event) const;

 private:
  std::shared_ptr<const StatisticsRecorder> recorder_;
};

}  // namespace vexo::app::diagnostics
