#pragma once
// The outbound manager's seams onto the proxy manager: health checks of
// the plain providers, the configured proxy providers, and each name's
// alive flag and delay history for the control API.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "engine/app/outbound/outbound_manager.hpp"
#include "engine/services/proxy_manager/proxy_manager.hpp"

namespace vexo::engine::lib {

// A checker over the handlers; one with an interval is kicked off on
// `executor` at once and stops when its provider goes.
outbound::HealthCheckFactory make_health_check_factory(boost::asio::any_io_executor executor,
                                                       proxy_manager::ProxyManager manager);

// The configured proxy providers: proxy-set providers over a file or an
// HTTP vehicle, each with a health checker that starts after its first load.
outbound::ProviderFactory make_provider_factory(proxy_manager::ProxyManager manager, stream::ResolverPtr resolver);

std::shared_ptr<outbound::ProxyStatus> make_proxy_status(proxy_manager::ProxyManager manager);

}  // namespace vexo::engine::lib
