#pragma once
// The plain provider: a fixed list of handlers under a name, made by the
// outbound manager for each group that lists proxies and for "GLOBAL".

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "engine/stream/handler_map.hpp"
#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/proxy_provider.hpp"

namespace vexo::engine::outbound {

// The handler interface this manager's tables hold.
using stream::ConnectorPtr;
using stream::HandlerMap;
using stream::HandlerMapPtr;
using stream::OutboundHandler;
using stream::OutboundHandlerPtr;
using stream::OutboundType;
using stream::ProxyProvider;
using stream::ProxyProviderPtr;
using stream::ProviderType;
using stream::VehicleType;

// What a provider's health check is made with.
struct HealthCheckSettings {
  std::string url;
  std::uint64_t interval = 0;  // seconds; 0: no periodic check
  bool lazy = false;
  // A provider's "enable: false": its members are never tested on their
  // own, neither periodically nor after a load.
  bool enable = true;
  bool operator==(const HealthCheckSettings&) const = default;
};

// The periodic delay test over a provider's handlers, kept by the provider.
class ProviderHealthCheck {
 public:
  virtual ~ProviderHealthCheck() = default;
  // A group using the provider was used (a lazy check waits for this).
  virtual boost::asio::awaitable<void> touch() = 0;
  // Tests every handler now.
  virtual boost::asio::awaitable<void> check() = 0;
};
using ProviderHealthCheckPtr = std::shared_ptr<ProviderHealthCheck>;

// Fails with "NAME: proxies is empty" for an empty list. `health_check` may
// be null: touch and healthcheck then do nothing.
std::expected<ProxyProviderPtr, std::string> create_plain_provider(std::string name,
                                                                   std::vector<OutboundHandlerPtr> handlers,
                                                                   ProviderHealthCheckPtr health_check);

}  // namespace vexo::engine::outbound
