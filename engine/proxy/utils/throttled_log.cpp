/*
 * Asks the caller's table first and formats the warning only when the table lets this outbound
 * through, so a suppressed repeat builds no string.
 */
#include "engine/proxy/utils/throttled_log.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace vexo::engine::proxy::utils {

namespace {
constexpr log::Logger kLog("vexo_wg_core::proxy");
}  // namespace

void log_throttled(ThrottleTable& table, std::string_view who, std::string_view outbound) {
  // `who` is not part of the key: two kinds of caller sharing one table silence each other for the
  // same outbound.
  if (!table.try_mark(outbound)) return;
  kLog.warn(fmt::format("{} is routed to outbound `{}`, which is not loaded (it failed to load — see the error "
                        "at startup — or is not defined); rejecting instead of going DIRECT. Repeats at most "
                        "once a minute.",
                        who, outbound),
            {{"outbound", outbound}});
}

}  // namespace vexo::engine::proxy::utils
