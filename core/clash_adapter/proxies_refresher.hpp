#pragma once
// The run's picture of the engine's proxies and groups: "/proxies" read at
// start, every period and on demand, sent to the user interface as
// `proxiesUpdated`; the automatic groups' measurements go to their memory
// on the way. The task and the two fixed requests are declared in
// run_parts.hpp.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/clash_adapter/run_parts.hpp"
#include "core/clash_adapter/run_types.hpp"

namespace vexo::core::clash_adapter {

inline constexpr std::chrono::milliseconds kProxiesRefreshPeriod{5000};

// The "/proxies" answer as the snapshot: every record in the proxies list,
// those with "all" and "now" also as groups, both sorted by name; an
// automatic block that does not read costs only itself.
std::expected<ProxiesSnapshot, std::string> get_proxies(std::string_view body);

// One read of "/proxies": its snapshot sent, its automatic blocks stored;
// failures logged.
boost::asio::awaitable<void> refresh_proxies_once(std::string pipe_name, std::string secret, EventChannel events);

boost::asio::awaitable<void> run_proxies_refresher(RefresherInputs inputs, std::chrono::milliseconds period);

}  // namespace vexo::core::clash_adapter
