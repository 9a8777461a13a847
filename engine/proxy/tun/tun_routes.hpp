#pragma once
// The TUN adapter's routes and, with all traffic routed and DNS hijack on,
// its name servers (which the hijack then answers).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/proxy/tun/tun_settings.hpp"
#include "engine/session/io_error.hpp"
#include "platform/network_interfaces.hpp"

namespace vexo::engine::proxy::tun {

// The name servers given to the adapter on the route-all path with DNS
// hijack on. Never contacted: with all traffic routed into the TUN, the
// questions to them arrive at the hijack.
inline constexpr std::array<std::uint8_t, 4> kHijackDnsV4{1, 1, 1, 1};
inline constexpr std::array<std::uint8_t, 16> kHijackDnsV6{0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0,    0,
                                                           0,    0,    0,    0,    0,    0,    0x11, 0x11};

// Adds the routes of `route-all` (0.0.0.0/1 and 128.0.0.0/1, then ::/1 and
// 8000::/1 when the adapter has an IPv6 address) or of `routes` onto the
// adapter `device`, and sets its name servers on the route-all path with
// DNS hijack on. A route failing partway removes the ones this call added.
// When the name servers were set, `dns_set_on` (if given) gets the
// adapter's index, for release_tun_dns at the end of the run.
std::expected<void, session::IoError> setup_tun_routes(const TunRunnerSettings& settings, const std::string& device,
                                                       std::optional<std::uint32_t>* dns_set_on = nullptr);

// Takes the name servers set by setup_tun_routes off the adapter again.
void release_tun_dns(std::uint32_t ifindex, const std::string& device);

// The platform's error as an I/O error: its text, and the kind of its code.
session::IoError io_error_of(const platform::SocketError& error);

}  // namespace vexo::engine::proxy::tun
