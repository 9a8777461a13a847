#include "core/kill_switch/sweep.hpp"

#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "platform/packet_filter.hpp"

namespace vexo::core::kill_switch {
namespace {

constexpr log::Logger kLog{"vexo_wg_core::kill_switch"};

records::WgError sweep_failure(const std::string& cause) {
  return records::WgError::KillSwitchUnavailable("sweep: " + cause);
}

}  // namespace

std::expected<SweepCounts, records::WgError> sweep() {
  auto opened = platform::packet_filters()->open_sweep_session();
  if (!opened) return std::unexpected(sweep_failure(opened.error()));
  auto& session = **opened;
  SweepCounts counts;
  for (const auto layer : platform::kPacketFilterLayers) {
    auto listed = session.list_filters(layer);
    if (!listed) return std::unexpected(sweep_failure(listed.error()));
    std::vector<platform::LeftoverPacketFilter> queued;
    for (const auto& filter : *listed) {
      if (filter.persistent) {
        queued.push_back(filter);
      } else {
        ++counts.live;
      }
    }
    for (const auto& filter : queued) {
      auto deleted = session.delete_filter(filter);
      if (deleted) {
        ++counts.deleted;
      } else {
        kLog.warn("kill switch sweep: delete failed: " + deleted.error(), {{"id", filter.id}});
      }
    }
  }
  session.remove_persistent_containers();
  kLog.info("kill switch startup sweep",
            {{"deleted", static_cast<unsigned>(counts.deleted)}, {"live", static_cast<unsigned>(counts.live)}});
  return counts;
}

}  // namespace vexo::core::kill_switch
