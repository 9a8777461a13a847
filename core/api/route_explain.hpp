#pragma once
// The route explanation and the direct-DNS status behind their API
// functions, with the seams the tests replace: the geo data the walk reads
// and the pool it runs on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/bridge/api_types.hpp"
#include "core/bridge/wire_types.hpp"
#include "core/records/wg_error.hpp"
#include "core/stub_check/stub_check.hpp"

namespace vexo::core::geoip_dat {
class GeoLookups;
}

namespace vexo::core::api {

// The preset converted as a save converts it (its failure unchanged), then
// the walk on `blocking`; a walk that throws or is cancelled gives GeoFetch
// "address check panicked" or "address check was cancelled".
boost::asio::awaitable<std::expected<bridge::RouteExplanation, records::WgError>> explain_route_on(
    bridge::Preset preset, std::string target, std::optional<std::uint16_t> port, bool ai_experiment,
    const geoip_dat::GeoLookups& geo, boost::asio::any_io_executor blocking);

// The stub check's status in the bridge's form.
bridge::DirectDnsStatus direct_dns_status_to_bridge(const stub_check::DirectDnsStatus& status);

}  // namespace vexo::core::api
