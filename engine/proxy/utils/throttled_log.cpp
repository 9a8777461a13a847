#include "engine/proxy/utils/throttled_log.hpp"

#include <fmt/format.h>

#include "core/log/log.hpp"

namespace vexo::engine::proxy::utils {

namespace {
constexpr log::Logger kLog("vexo_wg_core::proxy");
constexpr auto kQuietSeconds = 59;
}  // namespace

bool ThrottleTable::try_mark(std::string_view outbound) {
  const Clock::time_point now = now_ ? now_() : Clock::now();
  std::lock_guard lock(mutex_);
  auto it = last_warned_.find(outbound);
  if (it != last_warned_.end()) {
    // A clock that reads earlier than the stored instant counts as no time.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() <= kQuietSeconds) return false;
    it->second = now;
    return true;
  }
  last_warned_.emplace(std::string(outbound), now);
  return true;
}

void log_throttled(ThrottleTable& table, std::string_view who, std::string_view outbound) {
  if (!table.try_mark(outbound)) return;
  kLog.warn(fmt::format("{} is routed to outbound `{}`, which is not loaded (it failed to load — see the error "
                        "at startup — or is not defined); rejecting instead of going DIRECT. Repeats at most "
                        "once a minute.",
                        who, outbound),
            {{"outbound", outbound}});
}

}  // namespace vexo::engine::proxy::utils
