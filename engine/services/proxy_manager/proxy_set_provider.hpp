#pragma once
// The proxy-set provider: members loaded from a provider document (a YAML
// mapping whose "proxies" lists proxy definitions) through the provider
// fetcher, from a file or an HTTP source, and reloaded when it changes.
// Its health checker is kicked off after the first load, so the periodic
// checks test the loaded members; both end with the provider.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/services/provider/fetcher.hpp"
#include "engine/services/proxy_manager/health_checker.hpp"
#include "engine/schema/yaml_value.hpp"
#include "engine/stream/proxy_provider.hpp"

namespace vexo::engine::proxy_manager {

// The engine's converters over a document's entries: entries that are no
// proxy definition are skipped, a converter error fails the whole list.
using ProxyEntryConverter =
    std::function<std::expected<std::vector<OutboundHandlerPtr>, std::string>(std::span<const schema::YamlValue>)>;

// A provider document's members. Fails with "proxy provider parse error
// NAME: ERROR" for bytes that are no YAML and "NAME: proxies is empty"
// without a "proxies" list; an empty list gives no members.
std::expected<std::vector<OutboundHandlerPtr>, std::string> parse_proxy_document(std::string_view name,
                                                                                 std::string_view bytes,
                                                                                 const ProxyEntryConverter& convert);

// `interval` is the fetcher's reload period (0: no reloads); the checker's
// own interval decides its periodic checks. Without `check_loads` a load
// or reload tests nothing (a disabled health check); healthcheck() still
// tests when asked.
stream::ProxyProviderPtr create_proxy_set_provider(std::string name, std::chrono::seconds interval,
                                                   provider::ProviderVehiclePtr vehicle, HealthCheckerPtr checker,
                                                   ProxyEntryConverter convert, bool check_loads = true);

}  // namespace vexo::engine::proxy_manager
