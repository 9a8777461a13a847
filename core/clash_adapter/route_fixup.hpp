#pragma once
// The route fix-up of a TUN run: /32 routes that send the tunnel's own
// servers (and addresses other parts ask for) through the real default
// gateway, and the upper half route 128.0.0.0/1 when the engine put only
// 0.0.0.0/1 onto the TUN. One task per run (start_route_fixup in
// run_parts.hpp); it removes what it added when the run is cancelled.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/clash_adapter/run_types.hpp"
#include "core/routes/route_table.hpp"

namespace vexo::core::clash_adapter {

struct RouteFixupCommand {
  enum class Kind : std::uint8_t { Exclude, Release };
  Kind kind = Kind::Exclude;
  platform::IpBytes ip;
};

// The waits of the task; tests shorten them.
struct RouteFixupTiming {
  // The TUN interface is looked up this many times, this far apart.
  unsigned tun_attempts = 50;
  std::chrono::milliseconds tun_retry{200};
  // How long the upper-half supply watches for the engine's 0.0.0.0/1, and
  // how often it looks.
  std::chrono::milliseconds half_route_budget{30000};
  std::chrono::milliseconds half_route_pass{250};
};
// For the fix-ups started after the call.
void set_route_fixup_timing(const RouteFixupTiming& timing);

// Ask the running fix-up to route `ip` around the tunnel while the run
// lasts, or to drop one such request. Counted per address; dropped without
// a word when no fix-up runs.
void request_route_exclusion(const platform::IpBytes& ip);
void release_route_exclusion(const platform::IpBytes& ip);

// Adds the /32 route of `ip` through the gateway's next hop and interface;
// `purpose` ("endpoint" or "runtime") goes to the log. The route added, or
// none (an IPv6 address, a route that already existed, a failed add).
std::optional<routes::RouteEntry> install_host_exclusion(const routes::RouteTable& table, const platform::IpBytes& ip,
                                                         const routes::RouteEntry& gateway, std::string_view purpose);

// Watches for the engine's 0.0.0.0/1 on a routing adapter and, when it
// stays without 128.0.0.0/1 beside it for two passes on one interface,
// adds that. The route added, or none.
boost::asio::awaitable<std::optional<routes::RouteEntry>> supply_missing_half_route(const routes::RouteTable& table,
                                                                                    RunToken cancel,
                                                                                    RouteFixupTiming timing);

}  // namespace vexo::core::clash_adapter
