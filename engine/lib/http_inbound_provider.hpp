#pragma once
// HTTP inbound providers: listener lists downloaded through the same
// Fetcher and HttpVehicle as rule providers, so they share its cache file
// handling, error-status refusal, bounded reads and update loop.

#include "engine/app/inbound/inbound_provider.hpp"
#include "engine/stream/connector.hpp"

namespace vexo::engine {

// The creator that set_http_inbound_provider_factory installs; every
// provider it makes downloads DIRECT over `resolver`. The source's path is
// the cache file (already placed in the working folder).
inbound::InboundProviderFactory http_inbound_provider_factory(stream::ResolverPtr resolver);

}  // namespace vexo::engine
