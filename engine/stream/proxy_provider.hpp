#pragma once
// ProxyProvider: a named source of outbound handlers, either a list fixed
// at construction (the plain provider of a group) or a set read from a
// file or a download and refreshed on an interval. Groups take their
// members from providers.
//
// Providers are shared between the outbound manager, the groups and the
// control API and are called from many tasks at once: each implementation
// guards its own state, so callers hold no lock of theirs around a call.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/outbound_handler.hpp"
#include "engine/stream/vehicle_type.hpp"

namespace vexo::engine::stream {

enum class ProviderType : std::uint8_t { Proxy = 0, Rule = 1 };
// "Proxy", "Rule".
constexpr std::string_view provider_type_text(ProviderType type) {
  return type == ProviderType::Proxy ? "Proxy" : "Rule";
}

class ProxyProvider {
 public:
  virtual ~ProxyProvider() = default;

  virtual std::string_view provider_name() const = 0;
  virtual VehicleType vehicle_type() const = 0;
  virtual ProviderType provider_type() const = 0;
  // First load of the set; an error carries its text.
  virtual boost::asio::awaitable<std::expected<void, std::string>> initialize() = 0;
  // Reloads the set now.
  virtual boost::asio::awaitable<std::expected<void, std::string>> refresh() = 0;
  // The provider's object for the control API.
  virtual boost::asio::awaitable<nlohmann::ordered_json> provider_json() const = 0;
  // The current members, in the provider's order.
  virtual boost::asio::awaitable<std::vector<OutboundHandlerPtr>> proxies() const = 0;
  // Tells the provider's health check that a group is being used.
  virtual boost::asio::awaitable<void> touch() const = 0;
  // Runs the health check now.
  virtual boost::asio::awaitable<void> healthcheck() const = 0;
};

using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

}  // namespace vexo::engine::stream
